#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under fuzz/corpus/<target>/.

The inputs of the binary targets are streams of choices (fuzz_input.h): the
first byte picks the operation or the number of calls, the rest decodes into
arguments and answers of the stand-in for Excel. Fixed pseudo-random bytes
keep the seeds the same on every run. Crash inputs added by hand as
regression cases (names starting with "regress-") are left alone.
"""
import os
import random

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def noise(rng, n):
    return bytes(rng.randrange(256) for _ in range(n))


def binary_seeds(rng):
    # fuzz_addin: one call of each procedure, then a few calls in a row.
    procedures = ["myfirst", "sumrange", "circlearea", "fastlookup", "fldstostring",
                  "managerinfo", "autoopen", "autoclose", "autoadd", "autoremove"]
    for p, name in enumerate(procedures):
        write("fuzz_addin", name, bytes([0, p]) + noise(rng, 48))
    # MyFirstFunction of the text "hello"; Sumrange of a 3 x 1 array.
    write("fuzz_addin", "myfirst-text", bytes([0, 0, 1, 5]) + b"\x07\x04\x0b\x0b\x0e")
    write("fuzz_addin", "sumrange-array", bytes([0, 1, 12, 200, 2, 0, 0, 150, 0, 160, 0, 170]))
    # FldsToString of a single-sheet reference of a few cells.
    write("fuzz_addin", "fldstostring-sref", bytes([0, 4, 8, 0, 1, 1, 2, 2]) + noise(rng, 64))
    write("fuzz_addin", "sequence", bytes([7]) + bytes(range(10)) + noise(rng, 120))

    for op in range(12):
        write("fuzz_values", "op%02d" % op, bytes([op]) + noise(rng, 40))
    write("fuzz_values", "release-array", bytes([0, 12, 200, 3, 2]) + noise(rng, 60))
    for op in range(6):
        write("fuzz_references", "op%02d" % op, bytes([op]) + noise(rng, 40))
    for op in range(9):
        write("fuzz_arrays", "op%02d" % op, bytes([op]) + noise(rng, 60))
    # Two columns of three numbers each, start 1, never dimensioned.
    write("fuzz_arrays", "two-columns", bytes([0, 1, 2, 1, 2, 3, 1, 2, 4, 5, 6, 0, 1]))

    # fuzz_requests: the options byte, then rounds: no call, a command, a
    # worksheet function's and a # function's frame, a recalculation.
    for kind, frame in enumerate(["nocall", "command", "function", "macro", "recalc"]):
        for options in range(2):
            write("fuzz_requests", "%s-%d" % (frame, options),
                  bytes([options, kind]) + noise(rng, 160))


CSV_SEEDS = {
    "plain": b"1,2,3\n4,5,6\n",
    "quoted": b'"a ""quoted"" text","multi\nline",x\r\n,,\r\n',
    "formulas": b"1,=A1*2,=SUM(A1:B1)\nabc,=MATCH(\"a*\",A2:A3,0),=C1+C2\n",
    "types": b"TRUE,false,#N/A,1E+16,-0.5,  7 ,'text\n",
    "bad-utf8": b"\xff\xfe\x80,\xc3(,\x00,\"unterminated\n",
    "cycle": b"=B1,=A1\n=A2+1\n",
}

FORMULA_SEEDS = {
    "sum": "SUM(A1:B3)",
    "match": 'MATCH("a*",A1:A3,0)',
    "index": "INDEX(A1:C3,2,2)",
    "other-sheet": "'My sheet'!A1*2",
    "operators": "1+2*3^-4%&\"x\"<>TRUE",
    "textjoin": 'TEXTJOIN(",",TRUE,A1:A3)',
    "union": "SUM((A1:A3,B1:B3))",
    "cells": "A1\nC1+1\nC2*2\nC1",
    "nested": "SUM(SUM(SUM(SUM(1,2),3),4),ROWS(A1:C9),COLUMNS(A1:C9),PI())",
}


MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_RELS = "http://schemas.openxmlformats.org/package/2006/relationships"


def xlsx(sheets, book_extra="", rels_extra="", parts=None, deflate=False, names=""):
    """An .xlsx package: sheets as (name, sheetData XML, XML after it)."""
    import io
    import zipfile
    members = {"_rels/.rels": '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/'
               'officeDocument" Target="xl/workbook.xml"/></Relationships>' % (PKG_RELS, REL_NS)}
    book = '<workbook xmlns="%s" xmlns:r="%s">%s<sheets>' % (MAIN_NS, REL_NS, book_extra)
    rels = '<Relationships xmlns="%s">' % PKG_RELS
    for i, (name, rows, after) in enumerate(sheets, 1):
        book += '<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (name, i, i)
        rels += ('<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/sheet%d.xml"/>'
                 % (i, REL_NS, i))
        members["xl/worksheets/sheet%d.xml" % i] = (
            '<worksheet xmlns="%s" xmlns:r="%s"><sheetData>%s</sheetData>%s</worksheet>'
            % (MAIN_NS, REL_NS, rows, after))
    members["xl/workbook.xml"] = book + "</sheets>" + names + "</workbook>"
    members["xl/_rels/workbook.xml.rels"] = rels + rels_extra + "</Relationships>"
    members.update(parts or {})
    out = io.BytesIO()
    method = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
    with zipfile.ZipFile(out, "w", method) as z:
        for name in sorted(members):
            z.writestr(zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0)), members[name],
                       compress_type=method)
    return out.getvalue()


def xlsx_seeds():
    sst = ('<Relationship Id="rIdS" Type="%s/sharedStrings" Target="sharedStrings.xml"/>'
           % REL_NS)
    meta = ('<Relationship Id="rIdM" Type="%s/sheetMetadata" Target="metadata.xml"/>' % REL_NS)
    cells = ('<row r="1"><c r="A1"><v>1.5</v></c><c r="B1" t="s"><v>0</v></c>'
             '<c r="C1" t="inlineStr"><is><t>x_x0009_</t></is></c><c r="D1" t="b"><v>1</v></c>'
             '<c r="E1" t="e"><v>#N/A</v></c><c r="F1" t="d"><v>2024-01-15T06:00:00</v></c>'
             '<c r="G1" t="str"><f>_xlfn.CONCAT("a",B1)</f><v>ab</v></c></row>'
             '<row r="2" hidden="1"><c r="A2"><f>A1*2</f><v>3</v></c></row>')
    strings = {"xl/sharedStrings.xml": '<sst xmlns="%s"><si><t xml:space="preserve"> b</t></si>'
               '<si><r><t>ri</t></r><r><t>ch</t></r><rPh><t>x</t></rPh></si></sst>' % MAIN_NS}
    write("fuzz_xlsx", "types.xlsx", xlsx([("Types", cells, "")], rels_extra=sst, parts=strings))
    write("fuzz_xlsx", "types-deflated.xlsx",
          xlsx([("Types", cells, "")], rels_extra=sst, parts=strings, deflate=True))
    shared = ('<row r="1"><c r="A1"><v>1</v></c><c r="B1"><f t="shared" ref="B1:B3" si="0">'
              'A1+$A$1+SUM(A$1:A1)</f><v>3</v></c></row><row r="2"><c r="B2"><f t="shared" '
              'si="0"/><v>2</v></c></row><row r="3"><c r="B3"><f t="shared" si="0"/></c></row>')
    write("fuzz_xlsx", "shared.xlsx", xlsx([("S", shared, ""), ("T", "", "")],
                                           book_extra='<workbookPr date1904="1"/>'))
    arrays = ('<row r="1"><c r="A1" cm="1"><f t="array" ref="A1:A2">_xlfn._xlws.SORT(B1:B2)</f>'
              '<v>1</v></c><c r="B1"><v>2</v></c><c r="C1"><f t="array" ref="C1:D1">B1:B2*2</f>'
              '<v>4</v></c><c r="D1"><v>2</v></c></row><row r="2"><c r="A2"><v>2</v></c>'
              '<c r="B2"><v>1</v></c></row>')
    metadata = {"xl/metadata.xml": (
        '<metadata xmlns="%s" xmlns:xda="http://schemas.microsoft.com/office/spreadsheetml/2017/'
        'dynamicarray"><metadataTypes count="1"><metadataType name="XLDAPR"/></metadataTypes>'
        '<futureMetadata name="XLDAPR" count="1"><bk><extLst><ext uri="x"><xda:dynamicArrayProperties'
        ' fDynamic="1" fCollapsed="0"/></ext></extLst></bk></futureMetadata><cellMetadata count="1">'
        '<bk><rc t="1" v="0"/></bk></cellMetadata></metadata>' % MAIN_NS)}
    write("fuzz_xlsx", "arrays.xlsx", xlsx([("A", arrays, "")], rels_extra=meta, parts=metadata))
    names = ('<definedNames><definedName name="Rate">0.5</definedName><definedName name="Loc" '
             'localSheetId="0">N!$A$1</definedName><definedName name="Far">[1]S!A1</definedName>'
             '</definedNames>')
    table = {"xl/worksheets/_rels/sheet1.xml.rels": (
        '<Relationships xmlns="%s"><Relationship Id="rIdT" Type="%s/table" '
        'Target="../tables/table1.xml"/></Relationships>' % (PKG_RELS, REL_NS)),
        "xl/tables/table1.xml": ('<table xmlns="%s" name="T1" displayName="T1" ref="A1:A2">'
                                 '<tableColumns count="1"><tableColumn id="1" name="Q"/>'
                                 '</tableColumns></table>' % MAIN_NS)}
    write("fuzz_xlsx", "names-table.xlsx",
          xlsx([("N", '<row r="1"><c r="A1" t="inlineStr"><is><t>Q</t></is></c></row>'
                 '<row r="2"><c r="A2"><f>Rate*[1]S!A1</f><v>1</v></c></row>',
                 '<tableParts count="1"><tablePart r:id="rIdT"/></tableParts>')],
               parts=table, names=names))


def main():
    binary_seeds(random.Random(20261222))
    for name, data in CSV_SEEDS.items():
        write("fuzz_csv", name + ".csv", data)
    for name, text in FORMULA_SEEDS.items():
        write("fuzz_formula", name, b"\x00" + text.encode("latin-1"))
    xlsx_seeds()
    write("fuzz_formula", "wide-surrogate", b"\x01" + "A1&\"".encode("utf-16-le") + b"\x00\xd8" +
          "\"".encode("utf-16-le"))


if __name__ == "__main__":
    main()
