/*
** A small recording stand-in for Excel's callbacks, for the unit tests: it
** exports "MdCallBack12" (unless built with FAKE_EXCEL_NO_EXPORT12) and
** "MdCallBack", records every request in both forms and answers the basic
** requests as Excel does. A test can replace the answer of any request.
** Separate from xllhost on purpose, so that each checks the other.
*/
#ifndef QUIBLON_TESTS_FAKE_EXCEL_H
#define QUIBLON_TESTS_FAKE_EXCEL_H

#include <functional>
#include <string>
#include <vector>

#include "xlapi/xlcall.h"

namespace fake_excel {

/* The id that the stand-in gives the active sheet and the calling sheet. */
constexpr uint32_t kActiveSheetId = 0x51;

/* The add-in path that xlGetName answers with. */
inline const std::u16string kAddinPath = u"C:\\addins\\QUIBLON.xll";

/* One argument as it arrived: the record copied, and its string (if any)
** copied out so that it survives scratch memory being reused. */
struct Argument {
  uint32_t xltype = 0;
  XLOPER12 record12{};
  XLOPER record4{};
  std::u16string text12; /* xltypeStr in the XLOPER12 form */
  std::string text4;     /* xltypeStr in the XLOPER form */
  bool hasRect = false;  /* xltypeRef/SRef: the first rectangle */
  uint32_t sheetId = 0;
  int32_t rwFirst = 0, rwLast = 0, colFirst = 0, colLast = 0;
  int32_t number = 0; /* xltypeInt value */
};

/* One request: its form, function number, argument count and copies,
** whether a result record was given, and the code it returned. */
struct Call {
  bool form12 = true;
  int xlfn = 0;
  int count = 0;
  bool resultGiven = false;
  void *argsPointer = nullptr;
  std::vector<Argument> args;
  int returned = 0;
};

/* Answers one request in the XLOPER12 or the XLOPER form and returns its
** code; the default answers as described above. */
using Handler12 = std::function<int(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result)>;
using Handler4 = std::function<int(int xlfn, int count, LPXLOPER *args, LPXLOPER result)>;

/* Forgets every recorded call, restores the default answers, clears the
** cells and resumes recording. Memory handed out and not yet freed stays
** counted: a test that wants all of it back checks OutstandingAllocations
** before it resets. */
void Reset();

/* Every request made since the last Reset, in order. */
const std::vector<Call> &Calls();

/* The requests with function number `xlfn`. */
std::vector<Call> CallsOf(int xlfn);

/* Replace the answers; an empty handler restores the default. */
void SetHandler12(Handler12 handler);
void SetHandler4(Handler4 handler);

/* The default answers, for a handler that changes only some requests. */
int DefaultAnswer12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result);
int DefaultAnswer4(int xlfn, int count, LPXLOPER *args, LPXLOPER result);

/* Cell texts that coercion of a one-cell reference to xltypeStr yields,
** keyed by (row, column) on any sheet; a missing cell is empty (xltypeNil
** coerces to the empty text). */
void SetCellText(int32_t row, int32_t column, const std::u16string &text);

/* Memory handed out by the stand-in and not yet freed with xlFree. */
int OutstandingAllocations();

/* Stops (false) or resumes (true) recording calls, for loops of millions of
** requests; answers are unchanged. Reset resumes recording. */
void SetRecording(bool on);

/* Fill `result` as Excel fills an answer in the XLOPER form: with a text or
** a one-rectangle reference in memory that the stand-in allocated, counted
** by OutstandingAllocations until xlFree (or ReadReturned4) takes it back. */
void SetText4(LPXLOPER result, const std::string &text);
void SetRef4(LPXLOPER result, uint32_t sheetId, const XLREF &rect);

/* What Excel does after reading a record that a worksheet procedure returned:
** when its type carries xlbitXLFree, frees the memory in it that the stand-in
** allocated. Other records are left alone. */
void ReadReturned4(LPXLOPER returned);

/* The XLOPER12 callback, for SetExcel12EntryPt. */
int XLSTDCALL Callback12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result);

}  // namespace fake_excel

#endif
