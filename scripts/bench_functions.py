# The everyday-functions benchmark behind scripts/bench-functions.sh: generates
# a workbook of 100000 rows, each with nine formulas (IF, VLOOKUP, XLOOKUP,
# SUMIFS, COUNTIF, ROUND, TEXT, DATE, LEFT and &) into a 1000-row Lookup sheet,
# recalculates it with xllhost and with LibreOffice, compares every formula
# cell's value and prints the times with their bound.
import argparse
import math
import os
import random
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
import zipfile

import bench_package
from xml.sax.saxutils import escape

ROWS = 100000  # data rows of the sheet Data, below one header row
LOOKUP_ROWS = 1000  # rows of the sheet Lookup, below one header row
DISTINCT_KEYS = 800  # keys of Lookup: some repeat, so SUMIFS and COUNTIF see several rows
MISSING_KEYS = 200  # keys that are nowhere in Lookup
MISS_SHARE = 0.05  # share of Data keys missing from Lookup (#N/A for the lookups)
SEED = 20261222
TIMED_RUNS = 3  # best of, for xllhost; LibreOffice runs once, it takes seconds per run
BOUND_VS_LIBREOFFICE = 10.0  # xllhost at least this many times faster
DIGITS = 15  # numbers agree when equal at this many significant digits
DIFFERENCES_SHOWN = 10
DATA, LOOKUP = "Data", "Lookup"
UNUSABLE_INPUT = 3  # xllhost's exit code for a problem in a workbook or formula
LAST = LOOKUP_ROWS + 1

# The formula columns of Data: (column, header, formula of row 2 as stored in the file).
FORMULAS = [
    ("D", "if", 'IF(C2>50,"hi","lo")'),
    ("E", "vlookup", "VLOOKUP(B2,Lookup!A:B,2,FALSE)"),
    ("F", "xlookup", "_xlfn.XLOOKUP(B2,Lookup!A:A,Lookup!B:B)"),
    ("G", "sumifs", f"SUMIFS(Lookup!B$2:B${LAST},Lookup!A$2:A${LAST},B2)"),
    ("H", "countif", f"COUNTIF(Lookup!A$2:A${LAST},B2)"),
    ("I", "round", "ROUND(C2*1.07,2)"),
    ("J", "text", 'TEXT(C2,"0.00")'),
    ("K", "date", "DATE(2024,1+MOD(A2,12),1)"),
    ("L", "left", 'LEFT(B2,3)&"-"&A2'),
]
# XLOOKUP and VLOOKUP(...,FALSE) find the same first exact match: where
# LibreOffice lacks XLOOKUP (before 24.8) its VLOOKUP column is the reference.
XLOOKUP_COLUMN, VLOOKUP_COLUMN = "F", "E"

MAIN_NS, REL_NS = bench_package.MAIN_NS, bench_package.REL_NS


def sheet_part(dimension, rows):
    """A worksheet part around `rows` (each a string of <c> elements)."""
    body = "".join(f'<row r="{r}">{cells}</row>' for r, cells in enumerate(rows, start=1))
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            f'<worksheet xmlns="{MAIN_NS}"><dimension ref="{dimension}"/>'
            f"<sheetData>{body}</sheetData></worksheet>")


def make_keys(rng):
    """The Lookup keys (DISTINCT_KEYS of them, some in several rows) and
    keys that are not in the table."""
    def key(n):
        prefix = "".join(rng.choice("ABCDEFGHJKLMNPQRSTUVWXYZ") for _ in range(3))
        return f"{prefix}{n:05d}"
    distinct = [key(n) for n in range(DISTINCT_KEYS)]
    rows = distinct + [rng.choice(distinct) for _ in range(LOOKUP_ROWS - DISTINCT_KEYS)]
    rng.shuffle(rows)
    missing = [key(n) for n in range(DISTINCT_KEYS, DISTINCT_KEYS + MISSING_KEYS)]
    return rows, missing


def lookup_rows(strings, keys, rng):
    """The rows of the sheet Lookup: a header, then key and value."""
    rows = [strings.cell("A1", "key") + strings.cell("B1", "value")]
    for r, key in enumerate(keys, start=2):
        value = rng.randint(1, 99999) / 100
        rows.append(strings.cell(f"A{r}", key) + f'<c r="B{r}"><v>{value!r}</v></c>')
    return rows


def data_rows(strings, keys, missing, rng, formulas):
    """The rows of the sheet Data: a header, then A a number, B a key, C a
    number, and `formulas` (entries of FORMULAS), one shared formula per
    column without saved values (both programs recalculate every cell)."""
    rows = [strings.cell("A1", "id") + strings.cell("B1", "key") + strings.cell("C1", "amount")
            + "".join(strings.cell(f"{c}1", h) for c, h, _ in formulas)]
    last = ROWS + 1
    for r in range(2, last + 1):
        key = rng.choice(missing) if rng.random() < MISS_SHARE else rng.choice(keys)
        cells = [f'<c r="A{r}"><v>{rng.randint(1, 10**6)}</v></c>', strings.cell(f"B{r}", key),
                 f'<c r="C{r}"><v>{rng.randint(0, 10000) / 100!r}</v></c>']
        for si, (column, _, formula) in enumerate(formulas):
            if r == 2:
                f = f'<f t="shared" ref="{column}2:{column}{last}" si="{si}">{escape(formula)}</f>'
            else:
                f = f'<f t="shared" si="{si}"/>'
            cells.append(f'<c r="{column}{r}">{f}</c>')
        rows.append("".join(cells))
    return rows


def write_book(path, formulas=FORMULAS):
    """Writes the generated workbook with the formula columns `formulas` to
    `path`; the constants are the same whichever columns are chosen."""
    rng = random.Random(SEED)
    strings = bench_package.SharedStrings()
    keys, missing = make_keys(rng)
    lookup = sheet_part(f"A1:B{LAST}", lookup_rows(strings, keys, rng))
    data = sheet_part(f"A1:{formulas[-1][0]}{ROWS + 1}",
                      data_rows(strings, keys, missing, rng, formulas))
    bench_package.write_package(path, [(DATA, data), (LOOKUP, lookup)], strings)


def sheet_paths(z):
    """Sheet name -> part path of the package open in `z`."""
    targets = {}
    for rel in ET.fromstring(z.read("xl/_rels/workbook.xml.rels")):
        target = rel.get("Target")
        targets[rel.get("Id")] = target.lstrip("/") if target.startswith("/") else "xl/" + target
    sheets = ET.fromstring(z.read("xl/workbook.xml")).find(f"{{{MAIN_NS}}}sheets")
    return {s.get("name"): targets[s.get(f"{{{REL_NS}}}id")] for s in sheets}


def shared_strings(z):
    """The package's shared-string table, as a list of texts."""
    if "xl/sharedStrings.xml" not in z.namelist():
        return []
    items = ET.fromstring(z.read("xl/sharedStrings.xml"))
    return ["".join(t.text or "" for t in si.iter(f"{{{MAIN_NS}}}t")) for si in items]


def formula_values(path, sheet):
    """Cell reference -> saved value of every formula cell of `sheet` in
    the package at `path`: a float, a str, a bool, or ('error', '#N/A')."""
    values = {}
    with zipfile.ZipFile(path) as z:
        strings = shared_strings(z)
        with z.open(sheet_paths(z)[sheet]) as part:
            for _, c in ET.iterparse(part):
                if c.tag != f"{{{MAIN_NS}}}c":
                    continue
                if c.find(f"{{{MAIN_NS}}}f") is not None:
                    values[c.get("r")] = cell_value(c, strings)
                c.clear()
    return values


def cell_value(c, strings):
    """The saved value of the <c> element `c`, typed as formula_values says;
    None when it has none."""
    v = c.find(f"{{{MAIN_NS}}}v")
    kind = c.get("t", "n")
    if kind == "inlineStr":
        return "".join(t.text or "" for t in c.iter(f"{{{MAIN_NS}}}t"))
    if v is None:
        return None
    text = v.text or ""
    return {"n": lambda: float(text), "s": lambda: strings[int(text)], "str": lambda: text,
            "b": lambda: text == "1", "e": lambda: ("error", text)}[kind]()


def same(ours, theirs):
    """True when two saved values agree: numbers at DIGITS significant
    digits, everything else exactly and of the same type. A cell without a
    value agrees with nothing."""
    if ours is None or theirs is None:
        return False
    if isinstance(ours, float) and isinstance(theirs, float):
        if math.isfinite(ours) and math.isfinite(theirs):
            return f"{ours:.{DIGITS - 1}e}" == f"{theirs:.{DIGITS - 1}e}"
    return type(ours) is type(theirs) and ours == theirs


def compare(ours_path, theirs_path):
    """Compares every formula cell of Data in the two packages; prints each
    column's count and the first differences; returns the number that differ."""
    ours, theirs = formula_values(ours_path, DATA), formula_values(theirs_path, DATA)
    no_xlookup = all(theirs.get(f"{XLOOKUP_COLUMN}{r}") == ("error", "#NAME?")
                     for r in range(2, ROWS + 2))
    differ, shown = 0, 0
    for column, header, _ in FORMULAS:
        reference = VLOOKUP_COLUMN if column == XLOOKUP_COLUMN and no_xlookup else column
        bad = 0
        for r in range(2, ROWS + 2):
            mine, want = ours.get(f"{column}{r}"), theirs.get(f"{reference}{r}")
            if not same(mine, want):
                bad += 1
                if shown < DIFFERENCES_SHOWN:
                    shown += 1
                    print(f"  differs at {DATA}!{column}{r}: xllhost {mine!r}, "
                          f"LibreOffice {want!r}")
        note = "" if reference == column else f" (against LibreOffice's {reference}: no XLOOKUP)"
        print(f"  {column} {header:<8} {ROWS - bad} of {ROWS} agree{note}")
        differ += bad
    return differ


def run(command, tolerated=(0,)):
    """Runs `command`; returns its wall time in seconds. Exits with the
    command's message when its exit code is not in `tolerated`; prints the
    first line of its standard error once when the code is a tolerated
    non-zero one."""
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    message = done.stderr.decode(errors="replace")
    if done.returncode not in tolerated:
        sys.exit(f"failed ({done.returncode}): {' '.join(command)}\n{message[-2000:]}")
    if done.returncode != 0 and command[0] not in run.noted:
        run.noted.add(command[0])
        print(f"note: {os.path.basename(command[0])} exited with {done.returncode}: "
              f"{message.splitlines()[0] if message else ''}")
    return seconds


run.noted = set()


def best(command, runs=TIMED_RUNS):
    """The fastest of `runs` runs of `command`, in seconds; xllhost's exit
    code 3 (a problem in a formula, e.g. an unknown function) is tolerated:
    the value check shows what it cost."""
    return min(run(command, tolerated=(0, UNUSABLE_INPUT)) for _ in range(runs))


class Runner:
    """Runs both programs on generated workbooks in the work folder: xllhost
    reads, recalculates and writes .xlsx (best of TIMED_RUNS), LibreOffice
    converts to .xlsx with recalculation forced (one run)."""

    def __init__(self, host, profile, work):
        self.host, self.work = host, work
        self.lo = ["soffice", profile, "--headless", "--norestore", "--convert-to", "xlsx",
                   "--outdir", os.path.join(work, "lo-out")]

    def ours(self, book):
        """xllhost's output path for `book`."""
        return os.path.join(self.work, "xllhost-" + os.path.basename(book))

    def theirs(self, book):
        """LibreOffice's output path for `book`."""
        return os.path.join(self.work, "lo-out", os.path.basename(book))

    def host_seconds(self, book, *options):
        """xllhost's best time on `book`, written to ours(book)."""
        return best([self.host, "calc", *options, book, "--out", self.ours(book)])

    def lo_seconds(self, book):
        """LibreOffice's time on `book`, written to theirs(book)."""
        return run(self.lo + [book])


def saved_summary(host, book):
    """xllhost's summary line of `calc --expect-saved` on `book` (LibreOffice's
    output: its XLOOKUP cells hold #NAME? before 24.8, so they differ there)."""
    done = subprocess.run([host, "calc", "--expect-saved", book], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    lines = [l for l in done.stderr.decode(errors="replace").splitlines() if "expect-saved:" in l]
    return lines[-1].split("expect-saved:", 1)[1].strip() if lines else f"exit {done.returncode}"


def figure(name, ours, theirs, note=""):
    """Prints one line of the table; returns True when the bound is met."""
    ratio = theirs / ours
    met = ratio >= BOUND_VS_LIBREOFFICE
    print(f"{name:<40} {ours:>7.2f} s {theirs:>10.2f} s {ratio:>7.1f} "
          f"{'>= ' + format(BOUND_VS_LIBREOFFICE, '.0f'):>7}  {'ok' if met else 'MISSED'}{note}")
    return met


def each_function(runner):
    """Times each formula column alone (the same constants, one formula
    column) in both programs; prints a line per function; returns the
    number of missed bounds."""
    missed = 0
    for entry in FORMULAS:
        book = os.path.join(runner.work, f"Only-{entry[1]}.xlsx")
        write_book(book, [entry])
        ours, theirs = runner.host_seconds(book), runner.lo_seconds(book)
        note = " (LibreOffice: #NAME?, no XLOOKUP)" if entry[0] == XLOOKUP_COLUMN else ""
        missed += not figure(f"  only column {entry[0]}, {entry[1]}", ours, theirs, note)
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", required=True, help="folder with xllhost")
    parser.add_argument("--work", required=True, help="folder for the generated files")
    parser.add_argument("--profile", required=True, help="LibreOffice profile argument")
    parser.add_argument("--keep", action="store_true", help="keep the generated files")
    parser.add_argument("--each", action="store_true",
                        help="also time each formula column alone, in both programs")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    runner = Runner(os.path.join(args.bin, "xllhost"), args.profile, work)
    book = os.path.join(work, "Functions.xlsx")
    tiny = os.path.join(work, "Tiny.csv")

    start = time.perf_counter()
    write_book(book)
    with open(tiny, "w") as f:
        f.write("1,=A1+1\r\n")
    print(f"generated {book} ({os.path.getsize(book) / 1e6:.1f} MB, {ROWS} rows x "
          f"{len(FORMULAS)} formulas, {LOOKUP_ROWS}-row {LOOKUP}) in "
          f"{time.perf_counter() - start:.1f} s")

    ours = runner.host_seconds(book)
    twice = runner.host_seconds(book, "--repeat", "2")
    printing = best([runner.host, "calc", book])
    run(runner.lo + [tiny])  # the profile's first start sets it up: not timed
    lo_start = runner.lo_seconds(tiny)
    theirs = runner.lo_seconds(book)

    print("values, every formula cell of Data (xllhost calc --out vs LibreOffice's .xlsx):")
    differ = compare(runner.ours(book), runner.theirs(book))
    print(f"xllhost's own comparison, calc --expect-saved on LibreOffice's .xlsx: "
          f"{saved_summary(runner.host, runner.theirs(book))}")
    print(f"{'read, recalculate, write .xlsx':<40} {'xllhost':>9} {'LibreOffice':>12} "
          f"{'ratio':>7} {'bound':>7}")
    missed = int(not figure("all nine formula columns", ours, theirs))
    print(f"  xllhost: a second recalculation (--repeat 2) adds {twice - ours:.2f} s; without "
          f"--out, printing every formula cell: {printing:.2f} s. LibreOffice on a one-cell "
          f"book: {lo_start:.2f} s")
    if args.each:
        missed += each_function(runner)
    print(f"{differ} formula cell(s) differ; {missed} figure(s) missed their bound")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return (1 if differ else 0) + missed


if __name__ == "__main__":
    sys.exit(main())
