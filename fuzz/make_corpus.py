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


def main():
    binary_seeds(random.Random(20261222))
    for name, data in CSV_SEEDS.items():
        write("fuzz_csv", name + ".csv", data)
    for name, text in FORMULA_SEEDS.items():
        write("fuzz_formula", name, b"\x00" + text.encode("latin-1"))
    write("fuzz_formula", "wide-surrogate", b"\x01" + "A1&\"".encode("utf-16-le") + b"\x00\xd8" +
          "\"".encode("utf-16-le"))


if __name__ == "__main__":
    main()
