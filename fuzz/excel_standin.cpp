/*
** The fuzzers' stand-in for Excel's callbacks (excel_standin.h). One
** template answers both record forms; Form<> names what differs.
*/
#include "fuzz/excel_standin.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <set>

#include "fuzz/record_form.h"
#include "gateway/requests.h"

namespace {

using fuzzform::Form;

// Answers the add-in's callback requests from fuzz input bytes and keeps account of the memory it
// hands over. Both exported callbacks lead to Answer, which reads the arguments with Touch and
// then picks a handler by request number; the handlers draw bytes to choose between failure,
// result type and content. Blocks made by Hand stay in Handed until a free request, or
// ReadReturned on a flagged record, passes them to TakeBack. StandinBegin sets the input and the
// text budget before a run, and StandinEnd demands that Handed is empty after it.
enum {
  kSheetId = 0x51,
  kFailThreshold = 232,  /* answer bytes at or above it fail the request */
  kTextBudget = 1 << 21, /* units of answer text per run */
  kMaxTouchDepth = 3,
  kMaxIndexArrayCells = 4,
  kRegisterArguments = 10,
  kAlertArguments = 2,
  kLookupArguments = 3
};

// Null outside a run; the code that draws input tests for that and falls back to fixed answers.
FuzzInput *Input = nullptr;
std::set<void *> Handed;
int32_t TextBudget = kTextBudget;
// Volatile, so the compiler must keep the reads that Touch adds into it.
volatile uint32_t Sink;

// Ownership flags that may sit beside the type; they are masked off where the bare type is needed.
const uint32_t kFlagBits = xlbitXLFree | xlbitDLLFree;

// Gives a zeroed block and records its address. A size of 0 becomes 1 byte, and a failed
// allocation aborts, so callers need no null test.
void *Hand(size_t bytes) {
  void *block = calloc(1, bytes == 0 ? 1 : bytes);
  if (block == nullptr) abort();
  Handed.insert(block);
  return block;
}

// Null passes, because AnswerFree clears a pointer after taking its block back and the same record
// may come again. An address not in the set, such as a block already returned through another copy
// of the record, fails the check.
void TakeBack(void *block) {
  if (block == nullptr) return;
  FUZZ_CHECK(Handed.erase(block) == 1, "xlFree of memory that Excel did not hand out");
  free(block);
}

// The 0 given without input lies below the failure threshold, so such requests get past
// FailureCode.
uint8_t AnswerByte(void) { return Input == nullptr ? 0 : FuzzByte(Input); }

/* Whether this request fails, and with which code. */
int FailureCode(void) {
  // Bytes 232 to 255 fail, 24 of 256, and the remainder by 6 picks the code: 232 % 6 is 4, which
  // is xlretStackOvfl.
  static const int kCodes[] = {xlretFailed,   xlretAbort,     xlretInvXloper,
                               xlretUncalced, xlretStackOvfl, xlretInvCount};
  uint8_t b = AnswerByte();
  if (b < kFailThreshold) return xlretSuccess;
  return kCodes[b % (sizeof kCodes / sizeof kCodes[0])];
}

// Reads the memory behind a value, so that a stale pointer or a wrong count shows up as a bad read
// here. The type comes separately because ReadReturned strips the flag bits without changing the
// record; a type with a flag still set falls to the default and is not followed.
template <typename Oper>
void Touch(const Oper *value, uint32_t type, int depth) {
  using Ref = typename Form<Oper>::Ref;
  switch (type) {
    case xltypeStr:
      if (value->val.str != nullptr) {
        uint32_t n = value->val.str[0];
        for (uint32_t i = 1; i <= n; i++) Sink = Sink + (uint32_t)(value->val.str[i]);
      }
      break;
    case xltypeRef:
      if (value->val.mref.lpmref != nullptr) {
        uint16_t count = value->val.mref.lpmref->count;
        // A count of 0 still reads one rectangle, which matches AnswerRef: it lays out at least
        // one.
        for (uint16_t i = 0; i < (count > 1 ? count : 1); i++) {
          const Ref &r = value->val.mref.lpmref->reftbl[i];
          Sink = Sink + (uint32_t)r.rwFirst + (uint32_t)r.rwLast + (uint32_t)r.colFirst +
                 (uint32_t)r.colLast;
        }
      }
      break;
    case xltypeMulti:
      // Arrays at depth 0, 1 and 2 are walked and one at depth 3 is not, so an array that contains
      // itself cannot recurse without end.
      if (value->val.array.lparray != nullptr && depth < kMaxTouchDepth &&
          value->val.array.rows > 0 && value->val.array.columns > 0) {
        size_t cells = (size_t)value->val.array.rows * (size_t)value->val.array.columns;
        for (size_t i = 0; i < cells; i++) {
          const Oper *e = &value->val.array.lparray[i];
          Touch(e, e->xltype, depth + 1);
        }
      }
      break;
    default:
      break;
  }
}

template <typename Oper>
void SetError(Oper *result, int code) {
  if (result == nullptr) return;
  memset(result, 0, sizeof *result);
  result->xltype = xltypeErr;
  // The error field is 16 bits wide in one record form and wider in the other; the cast takes the
  // type from the field.
  result->val.err = (decltype(result->val.err))code;
}

/* Fails a request: #VALUE! in the result, or (now and then) the result left
** as it was, as a host without Excel behind it does. */
template <typename Oper>
int Fail(Oper *result, int code) {
  // Bytes 192 to 255 leave the record untouched, so an add-in that ignores the return code meets
  // its own old content.
  if (AnswerByte() < 192) SetError(result, xlerrValue);
  return code;
}

// Picks a text length: bytes below 200 give 0 to 11, 200 to 239 give 256 when even and 255 when
// odd, on both sides of what a byte can count, and the rest range up to `max`.
int32_t AnswerLength(int32_t max) {
  uint8_t kind = AnswerByte();
  int32_t n;
  if (kind < 200)
    n = kind % 12;
  else if (kind < 240)
    n = kind % 2 ? 255 : 256;
  else
    n = Input == nullptr ? 0 : (int32_t)FuzzBelow(Input, (uint32_t)max + 1);
  if (n > max) n = max;
  // A length beyond the remaining budget shrinks to 8, or to 0 when fewer than 8 units are left,
  // so the budget cannot go negative.
  if (n > TextBudget) n = TextBudget < 8 ? 0 : 8;
  TextBudget -= n;
  return n;
}

/* A text in Excel's memory: letters, digits, zero units, lone surrogates,
** characters beyond eight bits. */
template <typename Oper>
void AnswerText(Oper *result) {
  using Char = typename Form<Oper>::Char;
  int32_t n = AnswerLength(Form<Oper>::kMaxChars);
  // Room for the count and the characters, with no terminating zero: code that looks for one runs
  // past the block.
  Char *str = (Char *)Hand(sizeof(Char) * (size_t)(n + 1));
  str[0] = (Char)n;
  uint8_t seed = AnswerByte();
  for (int32_t i = 1; i <= n; i++) {
    // The first 16 characters cost an input byte each; later ones derive from the seed and wrap at
    // 256, so a long text does not drain the input.
    uint8_t b = i <= 16 ? AnswerByte() : (uint8_t)(seed + i);
    // Byte 65 gives 'A' + 7, an 'H'; 210 gives the high surrogate 0xD8D2, 220 the low surrogate
    // 0xDCDC and 230 the unit 0x01E6. The 8-bit form keeps the low byte of these.
    uint16_t unit = b < 200   ? (uint16_t)('A' + b % 58)
                    : b < 210 ? 0
                    : b < 220 ? 0xD800 + b
                    : b < 230 ? 0xDC00 + b
                              : 0x100 + b;
    str[i] = (Char)unit;
  }
  memset(result, 0, sizeof *result);
  result->xltype = xltypeStr;
  result->val.str = str;
}

// Most answers name the same sheet; bytes 224 to 231 give 0 and higher ones a different id, for
// example 0x1E8 for 232, so sheet comparisons can also come out unequal.
uint32_t AnswerSheet(void) {
  uint8_t kind = AnswerByte();
  if (kind < 224) return kSheetId;
  if (kind < 232) return 0;
  return 0x100u + kind;
}

template <typename Oper>
void AnswerRef(Oper *result, const typename Form<Oper>::Ref *rects, uint16_t count,
               uint32_t sheet) {
  using MRef = typename Form<Oper>::MRef;
  using Ref = typename Form<Oper>::Ref;
  // The MRef type already contains one rectangle, so three rectangles need room for two more. With
  // a count of 0 the stored count stays 0 but one rectangle is still copied, hence `rects` must
  // point at one at least.
  uint16_t kept = count > 1 ? count : 1;
  MRef *mref = (MRef *)Hand(sizeof(MRef) + sizeof(Ref) * (size_t)(kept - 1));
  mref->count = count;
  memcpy(mref->reftbl, rects, sizeof(Ref) * kept);
  memset(result, 0, sizeof *result);
  result->xltype = xltypeRef;
  result->val.mref.lpmref = mref;
  result->val.mref.idSheet = sheet;
}

/* The integer that coercion to xltypeInt gives, or 0 when it fails. */
template <typename Oper>
int CoerceToInt(const Oper *source, int32_t *out) {
  switch (source->xltype) {
    case xltypeInt:
      *out = source->val.w;
      return 1;
    case xltypeBool:
      *out = source->val.xbool != 0;
      return 1;
    case xltypeNum:
      // Written as a negated comparison so that NaN fails too. The largest values that pass round
      // to 2147483647, which still fits.
      if (!(fabs(source->val.num) < 2147483647.0)) return 0;
      *out = (int32_t)nearbyint(source->val.num);
      return 1;
    case xltypeStr:
      return 0;
    default:
      /* References and the rest: what the cell holds, as the input says. */
      *out = Input == nullptr ? 1 : FuzzBound(Input);
      return 1;
  }
}

template <typename Oper>
int AnswerCoerce(int count, Oper **args, Oper *result) {
  FUZZ_CHECK(count >= 1 && count <= 2, "xlCoerce takes one or two arguments");
  const Oper *source = args[0];
  // Stays 0 when the type argument is absent or is neither an integer nor a number; the switch
  // then ends in its default and the request fails.
  int32_t target = 0;
  if (count == 2 && args[1]->xltype == xltypeInt) target = args[1]->val.w;
  if (count == 2 && args[1]->xltype == xltypeNum) target = (int32_t)args[1]->val.num;
  FUZZ_CHECK(result != nullptr, "xlCoerce without a result");
  int code = FailureCode();
  if (code != xlretSuccess) return Fail(result, code);

  switch (target) {
    case xltypeRef:
      // A single-sheet reference carries a rectangle but no sheet id, so the id is drawn from the
      // input.
      if (source->xltype == xltypeSRef) {
        AnswerRef(result, &source->val.sref.ref, 1, AnswerSheet());
        return xlretSuccess;
      }
      if (source->xltype == xltypeRef && source->val.mref.lpmref != nullptr) {
        const auto *mref = source->val.mref.lpmref;
        // Copies the rectangles into a new block, so the answer has to be freed apart from the
        // source.
        AnswerRef(result, mref->reftbl, mref->count, (uint32_t)source->val.mref.idSheet);
        return xlretSuccess;
      }
      return Fail(result, xlretInvXloper);
    case xltypeStr:
      // The text comes from the input and has no relation to the source, even when the source is
      // itself a text.
      AnswerText(result);
      return xlretSuccess;
    case xltypeInt: {
      int32_t value = 0;
      if (!CoerceToInt(source, &value)) return Fail(result, xlretInvXloper);
      memset(result, 0, sizeof *result);
      result->xltype = xltypeInt;
      result->val.w = (decltype(result->val.w))value;
      return xlretSuccess;
    }
    default:
      return Fail(result, xlretInvXloper);
  }
}

// Takes back the block behind each argument, whether or not flag bits are set, and clears the
// pointer. Types without a block are accepted and ignored. For an array just the element block is
// returned, which is enough for the arrays of numbers that AnswerIndex makes. This request draws
// no input and does not fail.
template <typename Oper>
int AnswerFree(int count, Oper **args) {
  for (int i = 0; i < count; i++) {
    Oper *v = args[i];
    switch (v->xltype & ~kFlagBits) {
      case xltypeStr:
        TakeBack(v->val.str);
        v->val.str = nullptr;
        break;
      case xltypeRef:
        TakeBack(v->val.mref.lpmref);
        v->val.mref.lpmref = nullptr;
        break;
      case xltypeMulti:
        TakeBack(v->val.array.lparray);
        v->val.array.lparray = nullptr;
        break;
      default:
        break;
    }
  }
  return xlretSuccess;
}

template <typename Oper>
int AnswerSheetId(Oper *result) {
  if (result == nullptr) return xlretSuccess;
  int code = FailureCode();
  if (code != xlretSuccess) return Fail(result, code);
  // Zeroing leaves the rectangle pointer null: this answer carries a sheet id and no area.
  memset(result, 0, sizeof *result);
  result->xltype = xltypeRef;
  result->val.mref.idSheet = AnswerSheet();
  return xlretSuccess;
}

/* MATCH of a value in one column: a 1-based position or #N/A. */
template <typename Oper>
int AnswerMatch(int count, Oper **args, Oper *result) {
  FUZZ_CHECK(count == kLookupArguments, "xlfMatch takes three arguments");
  FUZZ_CHECK(args[1]->xltype == xltypeRef && args[1]->val.mref.lpmref != nullptr,
             "xlfMatch searches a reference");
  FUZZ_CHECK(result != nullptr, "xlfMatch without a result");
  int code = FailureCode();
  if (code != xlretSuccess) return Fail(result, code);
  uint8_t kind = AnswerByte();
  // A value that is not found is a successful call with #N/A in the result, so the caller must
  // look at the result type as well as the return code.
  if (kind >= 200) {
    SetError(result, xlerrNA);
    return xlretSuccess;
  }
  memset(result, 0, sizeof *result);
  result->xltype = xltypeNum;
  // Positions run from 1 to 16, 37 giving 1 + 5 = 6, and are not tied to the rows of the searched
  // reference.
  result->val.num = 1 + kind % 16;
  return xlretSuccess;
}

/* INDEX of the table: a reference to the cell, as a value of any kind the
** engine may give back. The table must be a reference. */
template <typename Oper>
int AnswerIndex(int count, Oper **args, Oper *result) {
  using Ref = typename Form<Oper>::Ref;
  FUZZ_CHECK(count == kLookupArguments, "xlfIndex takes three arguments");
  FUZZ_CHECK(args[0]->xltype == xltypeRef || args[0]->xltype == xltypeSRef,
             "xlfIndex of a reference");
  FUZZ_CHECK(result != nullptr, "xlfIndex without a result");
  int code = FailureCode();
  if (code != xlretSuccess) return Fail(result, code);
  memset(result, 0, sizeof *result);
  uint8_t kind = AnswerByte();
  // One byte picks both the type and its details: 20 % 9 is 2, a reference, whose row is then 20 %
  // 7 = 6.
  switch (kind % 9) {
    case 0:
      result->xltype = xltypeNum;
      result->val.num = Input == nullptr ? 0.0 : FuzzDouble(Input);
      break;
    case 1:
      AnswerText(result);
      break;
    case 2: {
      Ref rect;
      memset(&rect, 0, sizeof rect);
      rect.rwFirst = rect.rwLast = (decltype(rect.rwFirst))(kind % 7);
      AnswerRef(result, &rect, 1, kSheetId);
      break;
    }
    case 3: {
      // One to four numbers in a single column: byte 21 selects this case and gives 1 + 21 % 4 = 2
      // cells.
      int32_t cells = 1 + kind % kMaxIndexArrayCells;
      Oper *elements = (Oper *)Hand(sizeof(Oper) * (size_t)cells);
      for (int32_t i = 0; i < cells; i++) {
        elements[i].xltype = xltypeNum;
        elements[i].val.num = i;
      }
      result->xltype = xltypeMulti;
      result->val.array.lparray = elements;
      result->val.array.rows = (decltype(result->val.array.rows))cells;
      result->val.array.columns = 1;
      break;
    }
    case 4:
      result->xltype = xltypeBool;
      result->val.xbool = kind & 1;
      break;
    case 5:
      // An error value under a successful return code, unlike the failures above.
      SetError(result, kind & 1 ? xlerrRef : xlerrValue);
      break;
    case 6:
      result->xltype = xltypeNil;
      break;
    case 7:
      result->xltype = xltypeMissing;
      break;
    default:
      result->xltype = xltypeInt;
      result->val.w = (decltype(result->val.w))kind;
      break;
  }
  return xlretSuccess;
}

template <typename Oper>
int AnswerName(Oper *result) {
  using Char = typename Form<Oper>::Char;
  static const char kPath[] = "C:\\addins\\QUIBLON.xll";
  if (result == nullptr) return xlretSuccess;
  int code = FailureCode();
  if (code != xlretSuccess) return Fail(result, code);
  // Leaves out the terminating zero: the path has 21 characters, so the block holds 22 units with
  // the count in front.
  size_t n = sizeof kPath - 1;
  Char *str = (Char *)Hand(sizeof(Char) * (n + 1));
  str[0] = (Char)n;
  for (size_t i = 0; i < n; i++) str[1 + i] = (Char)kPath[i];
  memset(result, 0, sizeof *result);
  result->xltype = xltypeStr;
  result->val.str = str;
  return xlretSuccess;
}

/* Registration, name deletion and alerts: read, then a plain answer. */
template <typename Oper>
int AnswerPlain(Oper *result) {
  int code = FailureCode();
  if (code != xlretSuccess) return Fail(result, code);
  // The result is optional here, and the failure path copes as well since SetError returns on
  // null.
  if (result != nullptr) {
    memset(result, 0, sizeof *result);
    result->xltype = xltypeBool;
    result->val.xbool = 1;
  }
  return xlretSuccess;
}

// Common entry for both record forms. Arguments are read before the request is chosen, so a bad
// one shows even when the handler would ignore it. An unknown number gets xlretInvXlfn, with the
// result left untouched and no input drawn.
template <typename Oper>
int Answer(int xlfn, int count, Oper **args, Oper *result) {
  FUZZ_CHECK(count >= 0 && count <= 255, "argument count");
  FUZZ_CHECK(count == 0 || args != nullptr, "argument array");
  for (int i = 0; i < count; i++) {
    FUZZ_CHECK(args[i] != nullptr, "null argument record");
    Touch(args[i], args[i]->xltype, 0);
  }
  switch (xlfn) {
    case RequestCoerce:
    case RequestCoerceAction:
      return AnswerCoerce(count, args, result);
    case RequestFree:
    case xlFree:
      return AnswerFree(count, args);
    case RequestSheetId:
      return AnswerSheetId(result);
    case RequestGetName:
      return AnswerName(result);
    case RequestMatch:
      return AnswerMatch(count, args, result);
    case RequestIndex:
      return AnswerIndex(count, args, result);
    case RequestRegister:
      FUZZ_CHECK(count == kRegisterArguments, "xlfRegister takes the path and nine texts");
      return AnswerPlain(result);
    case RequestSetName:
      FUZZ_CHECK(count == 1, "xlfSetName without a value takes the name alone");
      return AnswerPlain(result);
    case RequestAlert:
      FUZZ_CHECK(count == kAlertArguments, "xlcAlert takes a text and a type");
      return AnswerPlain(result);
    default:
      return xlretInvXlfn;
  }
}

// Plays Excel's part after a worksheet procedure returns: reads the record, then frees its memory
// if xlbitXLFree is set. A record with xlbitDLLFree is refused.
template <typename Oper>
void ReadReturned(const Oper *record) {
  if (record == nullptr) return;
  uint32_t type = record->xltype;
  FUZZ_CHECK((type & xlbitDLLFree) == 0, "a returned record asks the add-in to free it");
  Touch(record, type & ~kFlagBits, 0);
  if (type & xlbitXLFree) {
    // AnswerFree clears the pointer it frees, so it works on a copy and the add-in's record stays
    // as returned, now with the address of freed memory.
    Oper copy = *record;
    Oper *args[1] = {&copy};
    AnswerFree(1, args);
  }
}

}  // namespace

// The argument types choose the record form: this entry runs the XLOPER12 instance of Answer, the
// next one the XLOPER instance.
XLEXPORT int XLSTDCALL MdCallBack12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  return Answer(xlfn, count, args, result);
}

XLEXPORT int XLSTDCALL MdCallBack(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  return Answer(xlfn, count, args, result);
}

// Handed is not cleared, so a block handed out before this call still counts at StandinEnd.
void StandinBegin(FuzzInput *in) {
  Input = in;
  TextBudget = kTextBudget;
}

// Call it once the add-in has given everything back, including results that ReadReturned frees.
// The input is dropped first, so later requests get the fixed answers.
void StandinEnd(void) {
  Input = nullptr;
  FUZZ_CHECK(Handed.empty(), "memory that Excel handed out was not given back with xlFree");
}

// Blocks not yet given back; lets a caller compare the number before and after a step without
// ending the run.
int StandinOutstanding(void) { return (int)Handed.size(); }

void StandinReadReturned12(const XLOPER12 *record) { ReadReturned(record); }
void StandinReadReturned4(const XLOPER *record) { ReadReturned(record); }
// Passes the type with its flag bits, so memory behind a flagged record is not read, unlike in
// ReadReturned.
void StandinTouch12(const XLOPER12 *value) { Touch(value, value->xltype, 0); }
void StandinTouch4(const XLOPER *value) { Touch(value, value->xltype, 0); }
