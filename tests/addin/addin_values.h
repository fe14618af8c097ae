/*
** Argument records for the add-in's tests: values in both record forms that
** own their strings and rectangle lists, and readers of returned texts.
*/
#ifndef QUIBLON_TESTS_ADDIN_VALUES_H
#define QUIBLON_TESTS_ADDIN_VALUES_H

#include <cstring>
#include <string>
#include <vector>

#include "xlapi/xlcall.h"

namespace addin_test {

/* A number argument in either form. */
inline XLOPER Num4(double number) {
  XLOPER op{};
  op.xltype = xltypeNum;
  op.val.num = number;
  return op;
}

inline XLOPER12 Num12(double number) {
  XLOPER12 op{};
  op.xltype = xltypeNum;
  op.val.num = number;
  return op;
}

/* A record of the given type and nothing else set (zero value), in either
** form: missing, nil, or a type the add-in must refuse. */
inline XLOPER Typed4(uint16_t type) {
  XLOPER op{};
  op.xltype = type;
  return op;
}

inline XLOPER12 Typed12(uint32_t type) {
  XLOPER12 op{};
  op.xltype = type;
  return op;
}

/* A byte-counted string argument; not copyable, its record points into it. */
struct Text4 {
  std::string counted;
  XLOPER op{};
  explicit Text4(const std::string &text) : counted(1, (char)text.size()) {
    counted += text;
    op.xltype = xltypeStr;
    op.val.str = (unsigned char *)counted.data();
  }
  Text4(const Text4 &) = delete;
  LPXLOPER operator&() { return &op; }
};

/* The XLOPER12 form of Text4. */
struct Text12 {
  std::u16string counted;
  XLOPER12 op{};
  explicit Text12(const std::u16string &text) : counted(1, (char16_t)text.size()) {
    counted += text;
    op.xltype = xltypeStr;
    op.val.str = (XCHAR *)counted.data();
  }
  Text12(const Text12 &) = delete;
  LPXLOPER12 operator&() { return &op; }
};

/* An xltypeRef of one or more rectangles in the XLOPER12 form. */
struct Ref12 {
  std::vector<uint32_t> storage;
  XLOPER12 op{};
  Ref12(uint32_t sheetId, std::vector<XLREF12> rects) : storage(1 + 4 * rects.size()) {
    XLMREF12 *m = (XLMREF12 *)storage.data();
    m->count = (uint16_t)rects.size();
    std::memcpy(m->reftbl, rects.data(), rects.size() * sizeof(XLREF12));
    op.xltype = xltypeRef;
    op.val.mref.idSheet = sheetId;
    op.val.mref.lpmref = m;
  }
  Ref12(const Ref12 &) = delete;
  LPXLOPER12 operator&() { return &op; }
};

/* An xltypeRef in the XLOPER form; XLREF is 6 bytes, the list 2 + 6n. */
struct Ref4 {
  std::vector<uint16_t> storage;
  XLOPER op{};
  Ref4(uint32_t sheetId, std::vector<XLREF> rects) : storage(1 + 3 * rects.size()) {
    XLMREF *m = (XLMREF *)storage.data();
    m->count = (uint16_t)rects.size();
    std::memcpy(m->reftbl, rects.data(), rects.size() * sizeof(XLREF));
    op.xltype = xltypeRef;
    op.val.mref.idSheet = sheetId;
    op.val.mref.lpmref = m;
  }
  Ref4(const Ref4 &) = delete;
  LPXLOPER operator&() { return &op; }
};

/* A single-sheet reference to one rectangle, in either form. */
inline XLOPER12 SRef12(XLREF12 rect) {
  XLOPER12 op{};
  op.xltype = xltypeSRef;
  op.val.sref.count = 1;
  op.val.sref.ref = rect;
  return op;
}

inline XLOPER SRef4(XLREF rect) {
  XLOPER op{};
  op.xltype = xltypeSRef;
  op.val.sref.count = 1;
  op.val.sref.ref = rect;
  return op;
}

/* The text of a string record, read by its count. */
inline std::u16string TextOf(const XLOPER12 &op) {
  if (op.val.str == nullptr) return u"<null string>";
  return std::u16string(op.val.str + 1, op.val.str[0]);
}

/* The XLOPER form of TextOf. */
inline std::string TextOf(const XLOPER &op) {
  if (op.val.str == nullptr) return "<null string>";
  return std::string((const char *)op.val.str + 1, op.val.str[0]);
}

}  // namespace addin_test

#endif
