// Probe-side helpers shared by the test XLLs: finding the host's two
// callbacks (MdCallBack12, MdCallBack) in the process that loaded the probe,
// making number, integer and counted text records, registering functions, commands and event
// handlers, alerts, and narrowing staged XLOPER12 records (scalars, texts, references, arrays) to
// the XLOPER form. Header only: each probe module gets copies of its own (and its own static room).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "xlapi/xlcall.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace probe {

// The host's callbacks, null until FindHost found them.
inline EXCEL12PROC Host12 = nullptr;
inline EXCEL4PROC Host4 = nullptr;

// Looks up MdCallBack12 and MdCallBack among the exports of the program that
// loaded the probe and keeps them in Host12 and Host4. Failure: either stays
// null when the program does not export it.
inline void FindHost() {
#if defined(_WIN32)
  FARPROC p12 = GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack12");
  FARPROC p4 = GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack");
#else
  void *p12 = dlsym(RTLD_DEFAULT, "MdCallBack12");
  void *p4 = dlsym(RTLD_DEFAULT, "MdCallBack");
#endif
  memcpy(&Host12, &p12, sizeof Host12);
  memcpy(&Host4, &p4, sizeof Host4);
}

// The request numbers these helpers make, named apart from xlcall.h's so
// that a wrong number there shows; and the two calculation events.
constexpr int kFree = 0x4000, kGetName = 0x4009, kEventRegister = 0x4011, kRegister = 149,
              kAlert = 0x8076;
constexpr int kEventEnded = 1, kEventCancelled = 2;

// Units of room of each text these helpers keep (a text slot, the module's path).
constexpr size_t kTextUnits = 512;

// A number record of n in the record form R (XLOPER12 or XLOPER).
template <class R>
R Num(double n) {
  R x;
  memset(&x, 0, sizeof x);
  x.xltype = xltypeNum;
  x.val.num = n;
  return x;
}

// A number record of n.
inline XLOPER12 Num12(double n) { return Num<XLOPER12>(n); }

// An integer record of n.
inline XLOPER12 Int12(int n) {
  XLOPER12 x;
  memset(&x, 0, sizeof x);
  x.xltype = xltypeInt;
  x.val.w = n;
  return x;
}

// A text record of the first n bytes of s (each byte one unit, as Latin-1),
// written into units as a counted text. units has room for n + 1 units; the
// caller keeps units alive as long as the record.
inline XLOPER12 CountedText12(XCHAR *units, const char *s, size_t n) {
  units[0] = XCHAR(n);
  for (size_t i = 0; i < n; i++) units[i + 1] = XCHAR(static_cast<unsigned char>(s[i]));
  XLOPER12 x;
  memset(&x, 0, sizeof x);
  x.xltype = xltypeStr;
  x.val.str = units;
  return x;
}

// CountedText12 of the whole NUL-ended text s.
inline XLOPER12 Text12In(XCHAR *units, const char *s) { return CountedText12(units, s, strlen(s)); }

// A counted XLOPER12 text of s (cut to kTextUnits - 1 bytes) in one of
// kTextSlots rotating static slots: it stays valid for the next
// kTextSlots - 1 calls (a registration needs six at once). Main thread only.
inline LPXLOPER12 Text12(const char *s) {
  constexpr int kTextSlots = 8;
  static XCHAR units[kTextSlots][kTextUnits];
  static XLOPER12 records[kTextSlots];
  static int next = 0;
  int slot = next++ % kTextSlots;
  size_t n = strlen(s);
  records[slot] = CountedText12(units[slot], s, n < kTextUnits ? n : kTextUnits - 1);
  return &records[slot];
}

// The probe's path as the host names it (xlGetName's answer, copied by
// FindModule), for its registrations; a record of no type until then.
inline XCHAR ModuleText[kTextUnits];
inline XLOPER12 Module;

// Copies xlGetName's answer (cut to kTextUnits - 1 units) into Module and
// frees the host's record. Failure: Module stays as it was when the request
// fails or answers no text. Needs Host12 (FindHost first).
inline void FindModule() {
  XLOPER12 name;
  memset(&name, 0, sizeof name);
  if (Host12(kGetName, 0, nullptr, &name) != xlretSuccess || name.xltype != xltypeStr) return;
  size_t n = size_t(name.val.str[0]) < kTextUnits - 1 ? size_t(name.val.str[0]) : kTextUnits - 1;
  memcpy(ModuleText, name.val.str, (n + 1) * sizeof(XCHAR));
  ModuleText[0] = XCHAR(n);
  Module.xltype = xltypeStr;
  Module.val.str = ModuleText;
  LPXLOPER12 r = &name;
  Host12(kFree, 1, &r, nullptr);
}

// Registers the export procedure of the probe (Module) under the name
// function with the type text type; macroType 1 makes a worksheet function,
// 2 a command. Result: xlfRegister's code (its answer, a number, needs no freeing).
inline int Register(const char *procedure, const char *type, const char *function, int macroType) {
  XLOPER12 macro = Num12(macroType);
  LPXLOPER12 args[] = {&Module,          Text12(procedure), Text12(type),
                       Text12(function), Text12(""),        &macro};
  XLOPER12 id;
  return Host12(kRegister, 6, args, &id);
}

// Registers the command named handler (registered already) for the event
// (kEventEnded, kEventCancelled) with xlEventRegister. Result: the request's code.
inline int RegisterEventHandler(const char *handler, int event) {
  XLOPER12 code = Int12(event);
  LPXLOPER12 args[] = {Text12(handler), &code};
  XLOPER12 result;
  return Host12(kEventRegister, 2, args, &result);
}

// An information alert of text (xlcAlert in the XLOPER12 form), which the
// host reports. Result: the request's code.
inline int Alert12(const char *text) {
  LPXLOPER12 args[] = {Text12(text)};
  XLOPER12 result;
  return Host12(kAlert, 1, args, &result);
}

// Copies the counted XLOPER12 text s into out as a counted byte text: at
// most 255 units, each above 0xFF as '?'. out has room for 256 bytes.
inline void NarrowText(const XCHAR *s, unsigned char *out) {
  unsigned n = unsigned(s[0]) > 255 ? 255 : unsigned(s[0]);
  out[0] = static_cast<unsigned char>(n);
  for (unsigned i = 0; i < n; i++)
    out[i + 1] = static_cast<unsigned char>(s[i + 1] > 0xFF ? '?' : s[i + 1]);
}

// The rectangle r in the XLOPER form's narrower fields (truncated, not
// checked: the tests stage rectangles that fit).
inline XLREF NarrowRect(const XLREF12 &r) {
  return XLREF{uint16_t(r.rwFirst), uint16_t(r.rwLast), uint8_t(r.colFirst), uint8_t(r.colLast)};
}

// Writes into x the XLOPER form of the scalar w (number, text, boolean,
// error, integer; any other type keeps only its type bits). A text goes
// into text (room for 256 bytes), which x then points at: the caller keeps
// text alive as long as x.
inline void NarrowScalar(const XLOPER12 &w, XLOPER &x, unsigned char *text) {
  memset(&x, 0, sizeof x);
  x.xltype = uint16_t(w.xltype);
  switch (w.xltype) {
    case xltypeNum:
      x.val.num = w.val.num;
      break;
    case xltypeStr:
      NarrowText(w.val.str, text);
      x.val.str = text;
      break;
    case xltypeBool:
      x.val.xbool = uint16_t(w.val.xbool);
      break;
    case xltypeErr:
      x.val.err = uint16_t(w.val.err);
      break;
    case xltypeInt:
      x.val.w = int16_t(w.val.w);
      break;
    default:
      break;
  }
}

// The XLOPER form of up to kRecords staged XLOPER12 records, in static room:
// texts cut to 255 bytes (Latin-1), arrays of up to kElements scalars,
// references of up to kAreas areas (laid out as an XLMREF with a longer
// table). narrow() rewrites the room; the records point into it, so they
// stay valid until the next narrow().
template <int kRecords, int kElements, int kAreas>
struct NarrowedRecords {
  struct Areas {
    uint16_t count;
    XLREF reftbl[kAreas];
  };
  static_assert(offsetof(Areas, reftbl) == offsetof(XLMREF, reftbl), "an XLMREF's layout");

  XLOPER record[kRecords];
  unsigned char text[kRecords][257];
  XLOPER elements[kRecords][kElements];
  unsigned char elementText[kRecords][kElements][257];
  Areas areas[kRecords];

  // Narrows staged[0..count) (count at most kRecords) into record[0..count).
  void narrow(const LPXLOPER12 *staged, int count) {
    for (int i = 0; i < count; i++) {
      const XLOPER12 &w = *staged[i];
      XLOPER &x = record[i];
      NarrowScalar(w, x, text[i]);
      if (w.xltype == xltypeSRef) {
        x.val.sref.count = 1;
        x.val.sref.ref = NarrowRect(w.val.sref.ref);
      } else if (w.xltype == xltypeRef) {
        Areas &a = areas[i];
        a.count = w.val.mref.lpmref->count < kAreas ? w.val.mref.lpmref->count : kAreas;
        for (unsigned k = 0; k < a.count; k++)
          a.reftbl[k] = NarrowRect(w.val.mref.lpmref->reftbl[k]);
        x.val.mref.lpmref = reinterpret_cast<XLMREF *>(&a);
        x.val.mref.idSheet = uint32_t(w.val.mref.idSheet);
      } else if (w.xltype == xltypeMulti) {
        int n = w.val.array.rows * w.val.array.columns;
        if (n > kElements) n = kElements;
        for (int e = 0; e < n; e++)
          NarrowScalar(w.val.array.lparray[e], elements[i][e], elementText[i][e]);
        x.val.array.lparray = elements[i];
        x.val.array.rows = uint16_t(w.val.array.rows);
        x.val.array.columns = uint16_t(w.val.array.columns);
      }
    }
  }
};

}  // namespace probe
