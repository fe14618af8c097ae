# The workbook packages the benchmarks generate: a minimal SpreadsheetML
# package of named sheets and a shared-string table, written the way Excel
# lays it out, for the benchmark scripts beside this file.
import zipfile
from xml.sax.saxutils import escape

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
SML = "application/vnd.openxmlformats-officedocument.spreadsheetml"


class SharedStrings:
    """The workbook's shared-string table, built as cells ask for texts."""

    def __init__(self):
        self.texts, self.index = [], {}

    def number(self, text):
        """The index of `text` in the table, added when new."""
        if text not in self.index:
            self.index[text] = len(self.texts)
            self.texts.append(text)
        return self.index[text]

    def cell(self, ref, text):
        """The <c> element of a text constant at `ref`."""
        return f'<c r="{ref}" t="s"><v>{self.number(text)}</v></c>'

    def part(self):
        """The xl/sharedStrings.xml part."""
        items = "".join(f"<si><t>{escape(t)}</t></si>" for t in self.texts)
        return (f'{XML_HEAD}<sst xmlns="{MAIN_NS}" count="{len(self.texts)}" '
                f'uniqueCount="{len(self.texts)}">{items}</sst>')


def sheet_path(n):
    """The part path of the n-th sheet (1-based)."""
    return f"xl/worksheets/sheet{n}.xml"


def write_package(path, sheets, strings):
    """Writes the package at `path`: `sheets` is a list of (name, worksheet
    part text) in order, `strings` the SharedStrings the sheets' cells used."""
    overrides = "".join(f'<Override PartName="/{sheet_path(n)}" ContentType="{SML}.worksheet+xml"/>'
                        for n in range(1, len(sheets) + 1))
    content_types = (
        f'{XML_HEAD}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" '
        'ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        f'<Override PartName="/xl/workbook.xml" ContentType="{SML}.sheet.main+xml"/>{overrides}'
        f'<Override PartName="/xl/sharedStrings.xml" ContentType="{SML}.sharedStrings+xml"/>'
        "</Types>")
    root_rels = (f'{XML_HEAD}<Relationships xmlns="{PKG_REL_NS}"><Relationship Id="rId1" '
                 f'Type="{REL_NS}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    entries = "".join(f'<sheet name="{escape(name)}" sheetId="{n}" r:id="rId{n}"/>'
                      for n, (name, _) in enumerate(sheets, start=1))
    workbook = (f'{XML_HEAD}<workbook xmlns="{MAIN_NS}" xmlns:r="{REL_NS}">'
                f"<sheets>{entries}</sheets></workbook>")
    links = "".join(f'<Relationship Id="rId{n}" Type="{REL_NS}/worksheet" '
                    f'Target="worksheets/sheet{n}.xml"/>' for n in range(1, len(sheets) + 1))
    workbook_rels = (f'{XML_HEAD}<Relationships xmlns="{PKG_REL_NS}">{links}'
                     f'<Relationship Id="rId{len(sheets) + 1}" Type="{REL_NS}/sharedStrings" '
                     'Target="sharedStrings.xml"/></Relationships>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types)
        z.writestr("_rels/.rels", root_rels)
        z.writestr("xl/workbook.xml", workbook)
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels)
        for n, (_, part) in enumerate(sheets, start=1):
            z.writestr(sheet_path(n), part)
        z.writestr("xl/sharedStrings.xml", strings.part())
