/*
** Excel C API records, codes and calling conventions, declared with fixed-width
** fields so that the Windows layout holds on every target (Windows and Linux,
** 32-bit and 64-bit). Everything that crosses the boundary between Excel (or a
** stand-in host) and an add-in is declared here and nowhere else.
*/
#ifndef QUIBLON_XLAPI_XLCALL_H
#define QUIBLON_XLAPI_XLCALL_H

#include <stddef.h>
#include <stdint.h>

/* Calling conventions. On 32-bit x86 Excel calls every exported procedure with
** __stdcall and its callbacks Excel4/Excel12 are __cdecl variadics; on x86-64
** there is a single convention and the attributes would only draw warnings. */
#if defined(__i386__) || defined(_M_IX86)
#define XLSTDCALL __attribute__((stdcall))
#define XLCDECL __attribute__((cdecl))
#else
#define XLSTDCALL
#define XLCDECL
#endif

/* Marks a procedure that the module exports under its undecorated C name. On
** Windows the 32-bit @N decoration is removed at link time (--kill-at). */
#if defined(_WIN32)
#define XLEXPORT extern "C" __declspec(dllexport)
#else
#define XLEXPORT extern "C" __attribute__((visibility("default")))
#endif

/* The 16-bit character unit of XLOPER12 strings: UTF-16 on every platform. */
typedef char16_t XCHAR;

/* Type codes, compared whole: a code carrying a memory bit matches none. */
enum {
  xltypeNum = 0x0001,
  xltypeStr = 0x0002,
  xltypeBool = 0x0004,
  xltypeRef = 0x0008,
  xltypeErr = 0x0010,
  xltypeFlow = 0x0020,
  xltypeMulti = 0x0040,
  xltypeMissing = 0x0080,
  xltypeNil = 0x0100,
  xltypeSRef = 0x0400,
  xltypeInt = 0x0800,
  xltypeBigData = 0x0802,
  xlbitXLFree = 0x1000,
  xlbitDLLFree = 0x4000
};

/* Error codes carried by xltypeErr values. */
enum {
  xlerrNull = 0,
  xlerrDiv0 = 7,
  xlerrValue = 15,
  xlerrRef = 23,
  xlerrName = 29,
  xlerrNum = 36,
  xlerrNA = 42
};

/* Return codes of Excel4 and the Excel12 callback. */
enum {
  xlretSuccess = 0,
  xlretAbort = 1,
  xlretInvXlfn = 2,
  xlretInvCount = 4,
  xlretInvXloper = 8,
  xlretStackOvfl = 16,
  xlretFailed = 32,
  xlretUncalced = 64,
  xlretNotThreadSafe = 128
};

/* Function-number bits and the function numbers this project uses. */
enum {
  xlIntl = 0x2000,
  xlSpecial = 0x4000,
  xlCommand = 0x8000,
  xlFree = 0x4000,
  xlStack = 0x4001,
  xlCoerce = 0x4002,
  xlSheetId = 0x4004,
  xlGetName = 0x4009,
  xlfIndex = 29,
  xlfMatch = 64,
  xlfSetName = 88,
  xlfRegister = 149,
  xlcAlert = 0x8076
};

/* The C API version that Excel 2007 and later report through XLCallVer. */
enum { xlCallVersion = 0x0C00 };

/* Rectangles of a reference, 0-based. */
typedef struct XLREF {
  uint16_t rwFirst;
  uint16_t rwLast;
  uint8_t colFirst;
  uint8_t colLast;
} XLREF, *LPXLREF;

typedef struct XLMREF {
  uint16_t count;
  XLREF reftbl[1];
} XLMREF, *LPXLMREF;

typedef struct XLREF12 {
  int32_t rwFirst;
  int32_t rwLast;
  int32_t colFirst;
  int32_t colLast;
} XLREF12, *LPXLREF12;

typedef struct XLMREF12 {
  uint16_t count;
  XLREF12 reftbl[1];
} XLMREF12, *LPXLMREF12;

/* The value union is aligned to 8 explicitly: the SysV i386 ABI aligns double
** to 4 inside structs, which would shrink the records below their Windows
** sizes. On every other target the attribute changes nothing. */
typedef struct XLOPER {
  union alignas(8) {
    double num;
    unsigned char *str;
    uint16_t xbool;
    uint16_t err;
    int16_t w;
    struct {
      uint16_t count;
      XLREF ref;
    } sref;
    struct {
      XLMREF *lpmref;
      uint32_t idSheet;
    } mref;
    struct {
      struct XLOPER *lparray;
      uint16_t rows;
      uint16_t columns;
    } array;
    struct {
      union {
        int16_t level;
        int16_t tbctrl;
        uint32_t idSheet;
      } valflow;
      uint16_t rw;
      uint8_t col;
      uint8_t xlflow;
    } flow;
    struct {
      union {
        unsigned char *lpbData;
        void *hdata;
      } h;
      int32_t cbData;
    } bigdata;
  } val;
  uint16_t xltype;
} XLOPER, *LPXLOPER;

typedef struct XLOPER12 {
  union alignas(8) {
    double num;
    XCHAR *str;
    int32_t xbool;
    int32_t err;
    int32_t w;
    struct {
      uint16_t count;
      XLREF12 ref;
    } sref;
    struct {
      XLMREF12 *lpmref;
      uintptr_t idSheet;
    } mref;
    struct {
      struct XLOPER12 *lparray;
      int32_t rows;
      int32_t columns;
    } array;
    struct {
      union {
        int32_t level;
        int32_t tbctrl;
        uintptr_t idSheet;
      } valflow;
      int32_t rw;
      int32_t col;
      uint8_t xlflow;
    } flow;
    struct {
      union {
        unsigned char *lpbData;
        void *hdata;
      } h;
      int32_t cbData;
    } bigdata;
  } val;
  uint32_t xltype;
} XLOPER12, *LPXLOPER12;

static_assert(sizeof(XLREF) == 6, "XLREF layout");
static_assert(sizeof(XLMREF) == 8, "XLMREF layout");
static_assert(sizeof(XLREF12) == 16, "XLREF12 layout");
static_assert(sizeof(XLMREF12) == 20, "XLMREF12 layout");
static_assert(offsetof(XLMREF12, reftbl) == 4, "XLMREF12 padding");
static_assert(sizeof(XCHAR) == 2, "16-bit character unit");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(XLOPER) == 16, "XLOPER layout, 32-bit");
static_assert(offsetof(XLOPER, xltype) == 8, "XLOPER type field, 32-bit");
#else
static_assert(sizeof(XLOPER) == 24, "XLOPER layout, 64-bit");
static_assert(offsetof(XLOPER, xltype) == 16, "XLOPER type field, 64-bit");
#endif
static_assert(sizeof(XLOPER12) == 32, "XLOPER12 layout");
static_assert(offsetof(XLOPER12, xltype) == 24, "XLOPER12 type field");

/* The host's Excel12 callback, as exported under the name "MdCallBack12":
** (function number, count, array of count argument pointers, result). */
typedef int(XLSTDCALL *EXCEL12PROC)(int xlfn, int coper, LPXLOPER12 *rgpxloper12,
                                    LPXLOPER12 xloper12Res);

/* The XLOPER-form twin that a substitute host exports as "MdCallBack", to
** which its XLCall32 library forwards Excel4; same argument order. */
typedef int(XLSTDCALL *EXCEL4PROC)(int xlfn, int coper, LPXLOPER *rgpxloper, LPXLOPER xloperRes);

/* The XLOPER form of the callback, imported at load time from XLCall32.
** Returns Excel's code, or xlretFailed when no host answers. */
extern "C" int XLCDECL Excel4(int xlfn, LPXLOPER operRes, int count, ...);

/* The array form of Excel4, for add-ins that hold their arguments in an
** array; same request, same return codes. */
extern "C" int XLSTDCALL Excel4v(int xlfn, LPXLOPER operRes, int count, LPXLOPER opers[]);

/* The C API version that the host implements (xlCallVersion). */
extern "C" int XLSTDCALL XLCallVer(void);

#endif
