/*
** A small stand-in for Excel's callbacks inside the fuzzers: exports
** "MdCallBack12" and "MdCallBack", reads every argument it is given in full
** (so that the sanitizers see a bad record), answers xlCoerce, xlFree,
** xlSheetId, xlGetName, xlfMatch, xlfIndex and the lifecycle requests
** plausibly, and fails requests at random as the fuzz input decides. It
** keeps every block it hands out until xlFree takes it back.
*/
#ifndef QUIBLON_FUZZ_EXCEL_STANDIN_H
#define QUIBLON_FUZZ_EXCEL_STANDIN_H

#include "fuzz/fuzz_input.h"
#include "xlapi/xlcall.h"

/* Starts one fuzz run: answers are drawn from `in` from now on. */
void StandinBegin(FuzzInput *in);

/* Ends the run: fails when a block handed out was never freed with xlFree. */
void StandinEnd(void);

/* Blocks handed out and not yet taken back. */
int StandinOutstanding(void);

/* What Excel does with a record that a procedure returned: reads it in full
** and, when its type carries xlbitXLFree, frees the stand-in's memory in it.
** A returned record that points at freed or foreign memory is reported. */
void StandinReadReturned12(const XLOPER12 *record);
void StandinReadReturned4(const XLOPER *record);

/* Reads a value in full: a string's units, a reference's rectangles, an
** array's elements. */
void StandinTouch12(const XLOPER12 *value);
void StandinTouch4(const XLOPER *value);

#endif
