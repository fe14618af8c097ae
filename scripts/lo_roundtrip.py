# The comparison behind scripts/lo-roundtrip.sh: every cell that
# LibreOffice read from the .xlsx our writer wrote, against what xllhost
# computed from the original books. Values: LibreOffice's CSV of each sheet
# (saved results, not recalculated) against `calc --out DIR`; formulas: its
# CSV with formulas against the `calc` listing. Prints each difference.
#   lo_roundtrip.py excel-copy SRC.xlsx DST.xlsx
#   lo_roundtrip.py compare OUT.xlsx LISTING OUR_VALUES_DIR LO_VALUES_DIR LO_FORMULAS_DIR
import csv
import datetime
import os
import posixpath
import re
import sys
import xml.etree.ElementTree as ElementTree
import zipfile
from decimal import Decimal, InvalidOperation

SIGNIFICANT_DIGITS = 15
APP_PART = "docProps/app.xml"
APPLICATION = re.compile(rb"<Application>[^<]*</Application>")
EXCEL = b"<Application>Microsoft Excel</Application>"
MAIN_NS = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
REL_ID = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id"
ERROR_NAMES = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A",
               "#GETTING_DATA", "#SPILL!", "#CALC!"}
# LibreOffice keeps logical and error constants as formulas.
CONSTANT_FORMULAS = {"=TRUE()": "TRUE", "=FALSE()": "FALSE", **{"=" + e: e for e in ERROR_NAMES}}
# Functions that LibreOffice writes under its own names in Excel's syntax.
LIBREOFFICE_NAMES = {"CEILING.XCL": "CEILING", "FLOOR.XCL": "FLOOR", "FORMULA": "FORMULATEXT"}
# A string literal, a function name with its prefixes, or a bare logical.
FORMULA_TOKEN = re.compile(
    r'"[^"]*"|(?:_xlfn\.|_xlws\.)*([A-Za-z][A-Za-z0-9.]*)(?=\()|\b(TRUE|FALSE)\b(?!\()')
# Date and time forms LibreOffice shows for results it formats as dates,
# each with the precision it shows, in days.
SECOND = 1 / 86400
DATE_FORMS = [("%m/%d/%Y", 0.5), ("%m/%d/%Y %H:%M:%S", SECOND / 2),
              ("%m/%d/%y %I:%M %p", SECOND * 30), ("%I:%M:%S %p", SECOND / 2),
              ("%H:%M:%S.%f", SECOND / 200), ("%H:%M:%S", SECOND / 2), ("%H:%M", SECOND * 30)]
EPOCH_1900 = datetime.datetime(1899, 12, 30)  # serial 0 for dates after February 1900


def excel_copy(src, dst):
    """Copies the package `src` to `dst` naming Microsoft Excel as the
    application that saved it. LibreOffice (7.4) keeps the saved text
    results of formulas only in files Excel saved; from other applications
    it recalculates them, and a function it does not know (an add-in's)
    shows #NAME? instead of the saved result."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            data = zin.read(item.filename)
            if item.filename == APP_PART:
                data = APPLICATION.sub(EXCEL, data)
            zout.writestr(item, data)


def parse_address(a1):
    """'B3' -> (2, 1)."""
    i = 0
    column = 0
    while i < len(a1) and a1[i].isalpha():
        column = column * 26 + ord(a1[i].upper()) - ord("A") + 1
        i += 1
    return int(a1[i:]) - 1, column - 1


def cell_name(row, column):
    """0-based (row, column) in A1 form."""
    letters = ""
    column += 1
    while column:
        column, rest = divmod(column - 1, 26)
        letters = chr(ord("A") + rest) + letters
    return f"{letters}{row + 1}"


def shared_cells(package):
    """{sheet name: set of (row, column)} of the cells of shared formulas in
    the .xlsx `package`. LibreOffice recalculates these on load."""
    out = {}
    with zipfile.ZipFile(package) as z:
        workbook = ElementTree.fromstring(z.read("xl/workbook.xml"))
        rels = ElementTree.fromstring(z.read("xl/_rels/workbook.xml.rels"))
        targets = {r.get("Id"): r.get("Target") for r in rels}
        for sheet in workbook.iter(MAIN_NS + "sheet"):
            part = posixpath.normpath(posixpath.join("xl", targets[sheet.get(REL_ID)]))
            cells = out.setdefault(sheet.get("name"), set())
            with z.open(part) as f:
                for _, element in ElementTree.iterparse(f):
                    if element.tag != MAIN_NS + "c":
                        continue
                    formula = element.find(MAIN_NS + "f")
                    if formula is not None and formula.get("t") == "shared":
                        cells.add(parse_address(element.get("r")))
                    element.clear()
    return out


def read_grid(path):
    """The rows of a CSV file as lists of texts; a missing file is None."""
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", newline="") as f:
        return [row for row in csv.reader(f)]


def read_listing(path):
    """`calc`'s listing: {sheet: {(row, column): formula with "="}}."""
    formulas = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3:
                continue
            formulas.setdefault(parts[0], {})[parse_address(parts[1])] = parts[2]
    return formulas


def lo_sheet_file(folder, sheet):
    """LibreOffice's CSV of `sheet` in `folder`: out-SHEET.csv, or the one
    file out-SHEET*.csv (LibreOffice 7.4 names a lone sheet "sheet1" as
    "out-sheet1 -1.csv")."""
    exact = os.path.join(folder, "out-" + sheet + ".csv")
    if os.path.exists(exact) or not os.path.isdir(folder):
        return exact
    near = [f for f in os.listdir(folder) if f.startswith("out-" + sheet) and f.endswith(".csv")]
    return os.path.join(folder, near[0]) if len(near) == 1 else exact


def same_number(a, b, unit_slack=1):
    """Decimal texts equal at 15 significant digits or `unit_slack` units of
    the 15th apart (LibreOffice rounds the shortest 17-digit form to 15
    digits, so a number just under a half can come out one unit higher)."""
    try:
        x, y = Decimal(a), Decimal(b)
    except InvalidOperation:
        return False
    if not (x.is_finite() and y.is_finite()):
        return False
    if x == y:
        return True
    unit = Decimal(1).scaleb(max(x.adjusted(), y.adjusted()) - (SIGNIFICANT_DIGITS - 1))
    return abs(x - y) <= unit * unit_slack


def date_serial(text):
    """The serial number (1900 system) and shown precision of a date or time
    as LibreOffice shows it, or None."""
    for form, precision in DATE_FORMS:
        try:
            moment = datetime.datetime.strptime(text, form)
        except ValueError:
            continue
        if "%m" not in form:  # a time of day alone
            moment = moment.replace(year=1899, month=12, day=30)
        return (moment - EPOCH_1900) / datetime.timedelta(days=1), precision
    return None


def same_value(ours, theirs):
    """Texts agree when equal; numbers as same_number(); a number and the
    date LibreOffice shows for it when equal to the shown precision."""
    if ours == theirs or same_number(ours, theirs):
        return True
    shown = date_serial(theirs)
    try:
        return shown is not None and abs(float(ours) - shown[0]) <= shown[1]
    except ValueError:
        return False


def normal_formula(text):
    """A formula with function names in upper case, without _xlfn./_xlws.
    prefixes, LibreOffice's own names replaced by Excel's, and TRUE and
    FALSE written as LibreOffice writes them, TRUE() and FALSE()."""
    def token(m):
        if m.group(2):
            return m.group(2) + "()"
        if m.group(1) is None:
            return m.group(0)  # a string literal
        upper = m.group(1).upper()
        return LIBREOFFICE_NAMES.get(upper, upper)
    return FORMULA_TOKEN.sub(token, text)


def at(grid, row, column):
    """The text of a cell of a grid; "" outside it."""
    if row < len(grid) and column < len(grid[row]):
        return grid[row][column]
    return ""


def grid_size(*grids):
    """(rows, columns) that cover every grid."""
    rows = max(len(g) for g in grids)
    columns = max([len(r) for g in grids for r in g] or [0])
    return rows, columns


def compare_formulas(sheet, listing, values, theirs, report):
    """Formula cells must hold our formula ("{=...}" in array ranges), up to
    normal_formula(); the other cells our value."""
    arrays = {"{" + normal_formula(f) + "}" for f in listing.values()}
    rows, columns = grid_size(values, theirs)
    for r in range(rows):
        for c in range(columns):
            b = at(theirs, r, c)
            formula = listing.get((r, c))
            if formula is not None:
                want = normal_formula(formula)
                if normal_formula(b) not in (want, "{" + want + "}"):
                    report(f"formula {sheet}!{cell_name(r, c)}: ours {formula!r}, "
                           f"LibreOffice {b!r}")
            elif b.startswith("{="):
                if normal_formula(b) not in arrays:
                    report(f"formula {sheet}!{cell_name(r, c)}: LibreOffice has {b!r}")
            elif not same_value(at(values, r, c), CONSTANT_FORMULAS.get(b, b)):
                report(f"constant {sheet}!{cell_name(r, c)}: ours {at(values, r, c)!r}, "
                       f"LibreOffice {b!r}")


def is_error(text):
    """An error value as xllhost or LibreOffice shows it ("Err:502" is one
    that Excel has no name for)."""
    return text in ERROR_NAMES or text.startswith("Err:")


def compare_values(sheet, ours, theirs, lo_formulas, listing, shared, report):
    """Every cell of the two value grids of `sheet`. LibreOffice shows its
    own result, not the saved one, for shared formulas and for saved errors
    (it recalculates them on load whatever its setting), and then for cells
    that depend on them: formula cells in a shared group, or with an error
    on either side, are counted, not compared. Returns (compared, counted)."""
    rows, columns = grid_size(ours, theirs)
    skipped = 0
    for r in range(rows):
        for c in range(columns):
            a, b = at(ours, r, c), at(theirs, r, c)
            if same_value(a, b):
                continue
            formula = (r, c) in listing or at(lo_formulas, r, c).startswith("{=")
            if formula and ((r, c) in shared or is_error(a) or is_error(b)):
                skipped += 1
            else:
                report(f"value {sheet}!{cell_name(r, c)}: ours {a!r}, LibreOffice {b!r}")
    return rows * columns - skipped, skipped


def compare(package, listing_path, ours_dir, lo_values_dir, lo_formulas_dir):
    """Compares every sheet; prints the differences and a summary line.
    Returns 1 when anything differs."""
    listing = read_listing(listing_path)
    shared = shared_cells(package)
    differences = []
    cells = formulas = skipped = 0
    sheets = sorted(f[:-4] for f in os.listdir(ours_dir) if f.endswith(".csv"))
    for sheet in sheets:
        ours = read_grid(os.path.join(ours_dir, sheet + ".csv"))
        theirs = read_grid(lo_sheet_file(lo_values_dir, sheet))
        lo_formulas = read_grid(lo_sheet_file(lo_formulas_dir, sheet))
        if theirs is None or lo_formulas is None:
            differences.append(f"sheet {sheet}: LibreOffice wrote no out-{sheet}.csv")
            continue
        sheet_listing = listing.get(sheet, {})
        compare_formulas(sheet, sheet_listing, ours, lo_formulas, differences.append)
        compared, counted = compare_values(sheet, ours, theirs, lo_formulas, sheet_listing,
                                           shared.get(sheet, set()), differences.append)
        cells += compared
        skipped += counted
        formulas += len(sheet_listing)
    for d in differences:
        print(d)
    print(f"{len(sheets)} sheet(s), {cells} cell value(s) and {formulas} formula(s) compared: "
          f"{len(differences)} difference(s); {skipped} differing value(s) that LibreOffice "
          f"recalculated (shared formulas, saved errors, their dependents) not counted")
    return 1 if differences else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "excel-copy":
        excel_copy(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 7 and sys.argv[1] == "compare":
        return compare(*sys.argv[2:])
    sys.exit("usage: lo_roundtrip.py excel-copy SRC DST\n"
             "       lo_roundtrip.py compare OUT.xlsx LISTING OURS LO_VALUES LO_FORMULAS")


if __name__ == "__main__":
    sys.exit(main())
