/*
** The five worksheet procedures that the add-in registers, their static
** result records and the failure exit that answers bad input with a short
** message text.
*/
#ifndef QUIBLON_FUNCTIONS_MYFIRSTFUNCTIONS_H
#define QUIBLON_FUNCTIONS_MYFIRSTFUNCTIONS_H

#include "xlapi/xlcall.h"

/* One result record per procedure, zero at load. Excel receives the record's
** address and reads it before it calls the same procedure again. A record of
** type exactly xltypeStr owns its heap text, which the next result (or
** ReleaseResultRecords) frees. FastLookupResult holds what Excel's INDEX
** gave; memory in it belongs to Excel (xlbitXLFree), never to the add-in. */
extern XLOPER12 MyFirstResult;
extern XLOPER SumrangeResult;
extern XLOPER12 FldsToStringResult;
extern XLOPER FastLookupResult;
extern XLOPER CircleAreaResult;

/* Most characters of a message text; the message buffers hold one more for
** the terminating zero. */
enum { kMessageCharacters = 254 };

/* The failure exit: makes `record` the text `message` (cut to 254
** characters; a byte string of at most 255 in the XLOPER form), releasing
** the text the record held before, and returns `record`. When memory is
** short the record holds #VALUE! instead. */
LPXLOPER ReturnMessageText(LPXLOPER record, const char *message);
LPXLOPER12 ReturnMessageText(LPXLOPER12 record, const XCHAR *message);

/* MyFirstFunction(inString): the text argument, cut at its first zero
** character and after 254 characters; an empty text gives a text of length
** 0. A null pointer for an argument that is not exactly xltypeStr. #VALUE!
** when memory is short. */
XLEXPORT LPXLOPER12 XLSTDCALL XL_MYFIRST(LPXLOPER12 inString);

/* Sumrange(Range): the sum of the xltypeNum elements of an array, taken row
** by row with the running sum as the right operand; "Need array as input"
** for anything but xltypeMulti. */
XLEXPORT LPXLOPER XLSTDCALL XL_SUMRANGE(LPXLOPER range);

/* CircleArea(Radius): (r * r) * pi; "Need a number" for anything but
** xltypeNum. */
XLEXPORT LPXLOPER XLSTDCALL XL_CIRCLEAREA(LPXLOPER radius);

/* FASTLOOKUP(Lookup_Value, TableArray, [SearchColumn], ReturnColumn): Excel's
** MATCH of the lookup value in the table's search column (exact match),
** then Excel's INDEX of the whole table at that row and the return column.
** The search column counts from 1, rounded half to even, -2147483648 when
** out of range, 1 when not a number. A table that is not a reference, a
** failed MATCH or INDEX call, or an output that is no value gives #VALUE!.
** An INDEX result that holds memory Excel allocated is returned with
** xlbitXLFree set, so that Excel frees it after reading. */
XLEXPORT LPXLOPER XLSTDCALL XL_FASTLOOKUP(LPXLOPER lookupValue, LPXLOPER tableArray,
                                          LPXLOPER searchColumn, LPXLOPER returnColumn);

/* FldsToString(Range, Separator, [extra Quotes]): the texts of the range's
** cells (first area, row by row), each coerced by Excel and narrowed to 8
** bits, empty ones skipped, joined as q t1 s t2 ... s tn q and widened back;
** at most 32766 characters. Separator "," and quote "" unless given as
** texts, each cut to 24 bytes; with a quote the separator becomes q s q, cut
** to 24 bytes. "No range provided" for a range that is not a reference or
** cannot be resolved; "Nothing to join!" when no cell gives a text; #VALUE!
** when memory is short. */
XLEXPORT LPXLOPER12 XLSTDCALL XL_FLDSTOSTRING_UNICODE(LPXLOPER12 range, LPXLOPER separator,
                                                      LPXLOPER quotes);

/* Frees the texts that the result records still hold and zeroes those
** records; for module unload. */
void ReleaseResultRecords(void);

#endif
