# The comparison behind scripts/lo-roundtrip.sh: every cell that
# LibreOffice read from the .xlsx our writer wrote, against what xllhost
# computed from the original books. Values: LibreOffice's CSV of each sheet
# (saved results, not recalculated) against `calc --out DIR`; formulas: its
# CSV with formulas against the `calc` listing. Prints each difference.
#   lo_roundtrip.py excel-copy SRC.xlsx DST.xlsx
#   lo_roundtrip.py compare LISTING OUR_VALUES_DIR LO_VALUES_DIR LO_FORMULAS_DIR
import csv
import os
import re
import sys
import zipfile
from decimal import Decimal, InvalidOperation

SIGNIFICANT_DIGITS = 15
APP_PART = "docProps/app.xml"
APPLICATION = re.compile(rb"<Application>[^<]*</Application>")
EXCEL = b"<Application>Microsoft Excel</Application>"
ERROR_NAMES = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A",
               "#GETTING_DATA", "#SPILL!", "#CALC!"}
# LibreOffice keeps logical and error constants as formulas.
CONSTANT_FORMULAS = {"=TRUE()": "TRUE", "=FALSE()": "FALSE", **{"=" + e: e for e in ERROR_NAMES}}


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


def read_grid(path):
    """The rows of a CSV file as lists of texts; a missing file is None."""
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", newline="") as f:
        return [row for row in csv.reader(f)]


def lo_sheet_file(folder, sheet):
    """LibreOffice's CSV of `sheet` in `folder`: out-SHEET.csv, or the one
    file out-SHEET*.csv (LibreOffice 7.4 names a lone sheet "sheet1" as
    "out-sheet1 -1.csv"); None when there is none."""
    exact = os.path.join(folder, "out-" + sheet + ".csv")
    if os.path.exists(exact) or not os.path.isdir(folder):
        return exact
    near = [f for f in os.listdir(folder) if f.startswith("out-" + sheet) and f.endswith(".csv")]
    return os.path.join(folder, near[0]) if len(near) == 1 else exact


def cell_name(row, column):
    """0-based (row, column) in A1 form."""
    letters = ""
    column += 1
    while column:
        column, rest = divmod(column - 1, 26)
        letters = chr(ord("A") + rest) + letters
    return f"{letters}{row + 1}"


def same_value(ours, theirs):
    """Texts agree when equal; numbers when equal at 15 significant digits
    or one unit of the 15th apart (LibreOffice rounds the shortest 17-digit
    form to 15 digits, so a number just under a half can come out one unit
    higher than its correct 15-digit form)."""
    if ours == theirs:
        return True
    try:
        a, b = Decimal(ours), Decimal(theirs)
    except InvalidOperation:
        return False
    if not (a.is_finite() and b.is_finite()):
        return False
    if a == b:
        return True
    unit = Decimal(1).scaleb(max(a.adjusted(), b.adjusted()) - (SIGNIFICANT_DIGITS - 1))
    return abs(a - b) <= unit


def at(grid, row, column):
    """The text of a cell of a grid; "" outside it."""
    if row < len(grid) and column < len(grid[row]):
        return grid[row][column]
    return ""


def parse_address(a1):
    """'B3' -> (2, 1)."""
    i = 0
    column = 0
    while i < len(a1) and a1[i].isalpha():
        column = column * 26 + ord(a1[i].upper()) - ord("A") + 1
        i += 1
    return int(a1[i:]) - 1, column - 1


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


def grid_size(*grids):
    """(rows, columns) that cover every grid."""
    rows = max(len(g) for g in grids)
    columns = max([len(r) for g in grids for r in g] or [0])
    return rows, columns


def compare_formulas(sheet, listing, values, theirs, report):
    """Formula cells must hold our formula ("{=...}" in array ranges), with
    function names in any case: LibreOffice writes those it does not know in
    lower case. The other cells must hold our value. Returns the number of
    formulas calling a function unknown to LibreOffice."""
    arrays = {"{" + f.lower() + "}" for f in listing.values()}
    unknown = 0
    rows, columns = grid_size(values, theirs)
    for r in range(rows):
        for c in range(columns):
            b = at(theirs, r, c)
            formula = listing.get((r, c))
            if formula is not None:
                if b.lower() not in (formula.lower(), "{" + formula.lower() + "}"):
                    report(f"formula {sheet}!{cell_name(r, c)}: ours {formula!r}, "
                           f"LibreOffice {b!r}")
                elif b not in (formula, "{" + formula + "}"):
                    unknown += 1
            elif b.startswith("{="):
                if b.lower() not in arrays:
                    report(f"formula {sheet}!{cell_name(r, c)}: LibreOffice has {b!r}")
            elif not same_value(at(values, r, c), CONSTANT_FORMULAS.get(b, b)):
                report(f"constant {sheet}!{cell_name(r, c)}: ours {at(values, r, c)!r}, "
                       f"LibreOffice {b!r}")
    return unknown


def compare_values(sheet, ours, theirs, listing, report):
    """Every cell of the two value grids of `sheet`, except formula cells
    whose saved value is an error: LibreOffice recalculates those on load
    whatever its setting, so it shows its own result. Returns (cells
    compared, cells not compared)."""
    rows, columns = grid_size(ours, theirs)
    skipped = 0
    for r in range(rows):
        for c in range(columns):
            a, b = at(ours, r, c), at(theirs, r, c)
            if (r, c) in listing and a in ERROR_NAMES:
                skipped += 1
            elif not same_value(a, b):
                report(f"value {sheet}!{cell_name(r, c)}: ours {a!r}, LibreOffice {b!r}")
    return rows * columns - skipped, skipped


def compare(listing_path, ours_dir, lo_values_dir, lo_formulas_dir):
    """Compares every sheet; prints the differences and a summary line.
    Returns 1 when anything differs."""
    listing = read_listing(listing_path)
    differences = []
    cells = formulas = skipped = unknown = 0
    sheets = sorted(f[:-4] for f in os.listdir(ours_dir) if f.endswith(".csv"))
    for sheet in sheets:
        ours = read_grid(os.path.join(ours_dir, sheet + ".csv"))
        theirs = read_grid(lo_sheet_file(lo_values_dir, sheet))
        lo_formulas = read_grid(lo_sheet_file(lo_formulas_dir, sheet))
        if theirs is None or lo_formulas is None:
            differences.append(f"sheet {sheet}: LibreOffice wrote no out-{sheet}.csv")
            continue
        sheet_listing = listing.get(sheet, {})
        unknown += compare_formulas(sheet, sheet_listing, ours, lo_formulas, differences.append)
        compared, not_compared = compare_values(sheet, ours, theirs, sheet_listing,
                                                differences.append)
        cells += compared
        skipped += not_compared
        formulas += len(sheet_listing)
    for d in differences:
        print(d)
    print(f"{len(sheets)} sheet(s), {cells} cell value(s) and {formulas} formula(s) compared: "
          f"{len(differences)} difference(s); not compared: {skipped} saved error(s), which "
          f"LibreOffice recalculates; {unknown} formula(s) call functions LibreOffice lacks")
    return 1 if differences else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "excel-copy":
        excel_copy(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 6 and sys.argv[1] == "compare":
        return compare(*sys.argv[2:])
    sys.exit("usage: lo_roundtrip.py excel-copy SRC DST\n"
             "       lo_roundtrip.py compare LISTING OURS LO_VALUES LO_FORMULAS")


if __name__ == "__main__":
    sys.exit(main())
