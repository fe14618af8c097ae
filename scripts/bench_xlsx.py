# The .xlsx benchmark behind scripts/bench-xlsx.sh: generates a workbook of
# 100000 rows x 10 columns (numbers, texts, and the formulas =C2+D2 and
# =B2&"-"&F2 filled down as Excel stores them: shared formulas, with saved
# results) and the same data as CSV, then times xllhost on it against
# LibreOffice and against the floor (unzip plus one bare expat pass), and
# compares peak memory per cell with the CSV path. Prints one table.
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time
import zipfile
from xml.sax.saxutils import escape

import bench_package

ROWS = 100000
COLUMNS = 10
CELLS = ROWS * COLUMNS
SEED = 20261222
HEADERS = ["id", "name", "price", "qty", "category", "code", "ratio", "score", "total", "label"]
CATEGORIES = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
              "juliett", "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo",
              "sierra", "tango"]
SHEET = "Data"
TIMED_RUNS = 3  # best of; LibreOffice runs once, it takes seconds per run
BOUND_VS_LIBREOFFICE = 5.0  # xllhost at least this many times faster
BOUND_VS_FLOOR = 2.0  # xllhost at most this many times the floor

MAIN_NS = bench_package.MAIN_NS


def column_letter(index):
    """'A' for 0 .. 'J' for 9: the benchmark's columns need one letter."""
    return chr(ord("A") + index)


def generate_rows():
    """The data rows, each a list of 10 values: numbers as float/int, texts
    as str; the two formula columns hold their results."""
    rng = random.Random(SEED)
    for n in range(1, ROWS + 1):
        price = round(rng.uniform(0, 1000), 2)
        qty = rng.randint(1, 500)
        name = "item-%06d" % n
        code = "C%03d" % rng.randint(0, 999)
        yield [n, name, price, qty, rng.choice(CATEGORIES), code, rng.random(),
               rng.randint(-1000, 1000), price + qty, name + "-" + code]


def number_text(x):
    """The shortest text that reads back as the same double."""
    return repr(x) if isinstance(x, float) else str(x)


def write_book(xlsx_path, csv_path):
    """Writes the workbook and the CSV of the same sheet; returns the path
    of the sheet part inside the package."""
    strings = bench_package.SharedStrings()
    sst = strings.number

    sheet = [f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
             f'<worksheet xmlns="{MAIN_NS}"><dimension ref="A1:J{ROWS + 1}"/><sheetData>']
    csv = [",".join(HEADERS)]
    sheet.append('<row r="1">' + "".join(
        f'<c r="{column_letter(i)}1" t="s"><v>{sst(h)}</v></c>' for i, h in enumerate(HEADERS))
        + "</row>")
    for n, values in enumerate(generate_rows()):
        r = n + 2
        cells = []
        for i in range(8):
            v = values[i]
            ref = f"{column_letter(i)}{r}"
            if isinstance(v, str):
                cells.append(f'<c r="{ref}" t="s"><v>{sst(v)}</v></c>')
            else:
                cells.append(f'<c r="{ref}"><v>{number_text(v)}</v></c>')
        if n == 0:
            total_f = f'<f t="shared" ref="I2:I{ROWS + 1}" si="0">C2+D2</f>'
            label_f = f'<f t="shared" ref="J2:J{ROWS + 1}" si="1">B2&amp;"-"&amp;F2</f>'
        else:
            total_f, label_f = '<f t="shared" si="0"/>', '<f t="shared" si="1"/>'
        cells.append(f'<c r="I{r}">{total_f}<v>{number_text(values[8])}</v></c>')
        cells.append(f'<c r="J{r}" t="str">{label_f}<v>{escape(values[9])}</v></c>')
        sheet.append(f'<row r="{r}">' + "".join(cells) + "</row>")
        csv.append(",".join(number_text(v) if not isinstance(v, str) else v for v in values[:8])
                   + f',=C{r}+D{r},"=B{r}&""-""&F{r}"')
    sheet.append("</sheetData></worksheet>")
    sheet_part = bench_package.sheet_path(1)
    bench_package.write_package(xlsx_path, [(SHEET, "".join(sheet))], strings)
    with open(csv_path, "w", encoding="utf-8", newline="") as f:
        f.write("\r\n".join(csv) + "\r\n")
    return sheet_part


def run(command, stdout=subprocess.DEVNULL):
    """Runs `command` under GNU time; returns (wall seconds, peak resident
    KiB). Fails loudly when the command fails."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command,
                              stdout=stdout, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"failed ({done.returncode}): {' '.join(command)}\n"
                     f"{done.stderr.decode(errors='replace')[-2000:]}")
        return seconds, int(report.read().split()[-1])


def best(command, runs=TIMED_RUNS, stdout=subprocess.DEVNULL):
    """The fastest of `runs` runs, and the largest peak memory seen."""
    results = [run(command, stdout) for _ in range(runs)]
    return min(s for s, _ in results), max(kib for _, kib in results)


class Table:
    """The figures, each with its bound; counts the missed ones."""

    def __init__(self):
        self.missed = 0
        print(f"{'figure':<52} {'measured':>12} {'against':>12} {'ratio':>8} {'bound':>8}")

    def row(self, figure, measured, against, ratio, bound_text, ok, note=""):
        verdict = "" if ok is None else ("ok" if ok else "MISSED")
        if ok is False:
            self.missed += 1
        print(f"{figure:<52} {measured:>12} {against:>12} {ratio:>8.2f} {bound_text:>8}  "
              f"{verdict} {note}".rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", required=True, help="folder with xllhost and quiblon_xml_floor")
    parser.add_argument("--work", required=True, help="folder for the generated files")
    parser.add_argument("--profile", required=True, help="LibreOffice profile argument")
    args = parser.parse_args()
    host = os.path.join(args.bin, "xllhost")
    floor = os.path.join(args.bin, "quiblon_xml_floor")
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    xlsx, csv = os.path.join(work, SHEET + ".xlsx"), os.path.join(work, SHEET + ".csv")
    tiny = os.path.join(work, "Tiny.csv")
    sheet_xml = os.path.join(work, "sheet1.xml")
    lo_out = os.path.join(work, "lo-out")

    start = time.perf_counter()
    sheet_part = write_book(xlsx, csv)
    with open(tiny, "w") as f:
        f.write("1,=A1+1\r\n")
    with zipfile.ZipFile(xlsx) as z, open(sheet_xml, "wb") as out:
        out.write(z.read(sheet_part))
    print(f"generated {xlsx} ({os.path.getsize(xlsx) / 1e6:.1f} MB; sheet part "
          f"{os.path.getsize(sheet_xml) / 1e6:.1f} MB) and {csv} "
          f"({os.path.getsize(csv) / 1e6:.1f} MB) in {time.perf_counter() - start:.1f} s")

    ours, ours_kib = best([host, "calc", xlsx])
    saved = run([host, "calc", "--expect-saved", xlsx])  # fails loudly if any value differs
    csv_seconds, csv_kib = best([host, "calc", csv])
    _, base_kib = best([host, "calc", tiny], runs=1)
    unzip_seconds, _ = best(["unzip", "-p", xlsx])
    expat_seconds, _ = best([floor, sheet_xml])
    lo_command = ["soffice", args.profile, "--headless", "--norestore", "--convert-to", "csv",
                  "--outdir", lo_out]
    run(lo_command + [tiny])  # the profile's first start sets it up: not timed
    lo_start_seconds, _ = best(lo_command + [tiny], runs=1)
    lo_seconds, _ = best(lo_command + [xlsx], runs=1)

    table = Table()
    table.row("xllhost calc .xlsx vs LibreOffice --convert-to csv", f"{ours:.2f} s",
              f"{lo_seconds:.2f} s", lo_seconds / ours, f">= {BOUND_VS_LIBREOFFICE:.0f}",
              lo_seconds / ours >= BOUND_VS_LIBREOFFICE,
              f"(x faster; LibreOffice recalculating; {lo_start_seconds:.2f} s on a one-cell "
              "book)")
    floor_seconds = unzip_seconds + expat_seconds
    table.row("xllhost calc .xlsx vs unzip -p + bare expat pass", f"{ours:.2f} s",
              f"{floor_seconds:.2f} s", ours / floor_seconds, f"<= {BOUND_VS_FLOOR:.0f}",
              ours / floor_seconds <= BOUND_VS_FLOOR,
              f"(unzip {unzip_seconds:.2f} s, expat {expat_seconds:.2f} s)")
    per_cell_xlsx = (ours_kib - base_kib) * 1024 / CELLS
    per_cell_csv = (csv_kib - base_kib) * 1024 / CELLS
    table.row("peak memory per cell, .xlsx vs the same CSV", f"{per_cell_xlsx:.0f} B",
              f"{per_cell_csv:.0f} B", per_cell_xlsx / per_cell_csv, "<= 1",
              per_cell_xlsx <= per_cell_csv,
              f"(peaks {ours_kib} / {csv_kib} KiB less {base_kib} KiB of a one-cell book)")
    table.row("xllhost calc .xlsx vs the same CSV (time)", f"{ours:.2f} s", f"{csv_seconds:.2f} s",
              ours / csv_seconds, "-", None)
    print(f"calc --expect-saved on the .xlsx: {saved[0]:.2f} s, every saved value agrees")
    print(f"{table.missed} figure(s) missed their bound")
    return table.missed


if __name__ == "__main__":
    sys.exit(main())
