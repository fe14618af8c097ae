# Dynamic arrays in whole runs: CSV sheets read with --dynamic-arrays spill
# (blocked ones show #SPILL!, A1# reads the spill, spills chain), the same
# sheet without it keeps the pre-dynamic rule, a spill feeds an XLL and an
# XLL's array result spills, spills go into an .xlsx with their range and
# values and read back as spills, and eval prints a dynamic result whole.
# Included by CMakeLists.txt (xllhost_e2e and ${tab} come from there).
xllhost_e2e(spill_dynamic ARGS "calc|--dynamic-arrays|e2e/Spill.csv|--expect|e2e/spill_dynamic.csv"
  EXIT 0
  STDOUT "Spill${tab}A1${tab}=SEQUENCE(3)${tab}1|Spill${tab}B1${tab}=SEQUENCE(3)${tab}#SPILL!|Spill${tab}F1${tab}=SUM(ANCHORARRAY(E1))${tab}15")
xllhost_e2e(spill_plain ARGS "calc|e2e/Spill.csv|--expect|e2e/spill_plain.csv" EXIT 0
  STDOUT "Spill${tab}B1${tab}=SEQUENCE(3)${tab}1|Spill${tab}D1${tab}=ANCHORARRAY(A1)*2${tab}#REF!")
xllhost_e2e(spill_xll
  ARGS "--addin|QUIBLON.xll|--addin|bridge_probe.xll|--check|calc|--dynamic-arrays|e2e/SpillXll.csv"
  EXIT 0
  STDOUT "SpillXll${tab}A1${tab}=Result(8)${tab}1|SpillXll${tab}A3${tab}=FldsToString(ANCHORARRAY(A2),\";\",\"'\")${tab}'a';'b';'c'")
xllhost_e2e(spill_xll_cells
  ARGS "--addin|QUIBLON.xll|--addin|bridge_probe.xll|calc|--dynamic-arrays|e2e/SpillXll.csv|--out|e2e/spill-xll"
  EXIT 0 FILE e2e/spill-xll/SpillXll.csv FILE_TEXT "1,abc,\na,b,c\n'a';'b';'c',,\n")
xllhost_e2e(spill_write
  ARGS "calc|--dynamic-arrays|e2e/Spill.csv|--out|e2e/spill.xlsx" EXIT 0)
xllhost_e2e(spill_read_back
  ARGS "calc|e2e/spill.xlsx|--expect-saved|--expect|e2e/spill_dynamic.csv" EXIT 0
  STDOUT "Spill${tab}A1${tab}=SEQUENCE(3)${tab}1|Spill${tab}E1${tab}=ANCHORARRAY(D1)+1${tab}3"
  STDERR "14 cells compared, 14 agree, 0 differ")
set_tests_properties(e2e_spill_write PROPERTIES FIXTURES_SETUP spill_book)
set_tests_properties(e2e_spill_read_back PROPERTIES FIXTURES_REQUIRED spill_book)
xllhost_e2e(eval_dynamic ARGS "eval|--dynamic-arrays|SEQUENCE(2,2)|SUM(SEQUENCE(3)*2)" EXIT 0
  STDOUT "{1,2;3,4}\n12\n")
xllhost_e2e(eval_plain_array ARGS "eval|SEQUENCE(2,2)" EXIT 0 STDOUT "1\n")
