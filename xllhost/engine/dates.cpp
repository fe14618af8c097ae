// Excel's serial dates and times: the two date systems and their calendar
// parts through std::chrono's civil calendar, and the reader of the en-US
// date and time texts that DATEVALUE, TIMEVALUE and arithmetic on texts use.
#include "xllhost/engine/dates.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int32_t kFirstYear1900 = 1900, kFirstYear1904 = 1904, kLastYear = 9999;
// The 1900 system's serial of 29 February 1900, a day that never was.
constexpr int64_t kFictitiousLeapDay = 60;
constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a real Gregorian date.
int64_t DaysSinceEpoch(int64_t year, int32_t month, int32_t day) {
  year_month_day ymd{std::chrono::year(int(year)), std::chrono::month(unsigned(month)),
                     std::chrono::day(unsigned(day))};
  return sys_days(ymd).time_since_epoch().count();
}

// Day 0 of each system as days since 1970-01-01: 1899-12-30 (the 1900
// system from 1 March 1900 on, the fictitious day absorbed) and 1904-01-01.
int64_t SystemEpoch(bool date1904) {
  return date1904 ? DaysSinceEpoch(1904, 1, 1) : DaysSinceEpoch(1899, 12, 30);
}

// The serial of the first day of a month (year already in 1..9999 or near).
int64_t FirstOfMonthSerial(int64_t year, int32_t month, bool date1904) {
  int64_t serial = DaysSinceEpoch(year, month, 1) - SystemEpoch(date1904);
  // Before March 1900 the 1900 system counts one day fewer than the calendar.
  if (!date1904 && serial < kFictitiousLeapDay + 1) serial -= 1;
  return serial;
}

}  // namespace

double LastSerial(bool date1904) { return date1904 ? kLastSerial1904 : kLastSerial1900; }

bool IsLeapYear(int32_t year) { return std::chrono::year(year).is_leap(); }

int32_t DaysInMonth(int32_t year, int32_t month, bool excel1900) {
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  assert(month >= 1 && month <= 12);
  if (month == 2 && (IsLeapYear(year) || (excel1900 && year == 1900))) return 29;
  return kDays[month - 1];
}

std::optional<CivilDate> SerialToDate(double serial, bool date1904) {
  if (!(serial >= 0) || serial >= LastSerial(date1904) + 1) return std::nullopt;
  int64_t day = int64_t(std::floor(serial));
  if (!date1904) {
    if (day == 0) return CivilDate{1900, 1, 0};
    if (day == kFictitiousLeapDay) return CivilDate{1900, 2, 29};
    if (day < kFictitiousLeapDay) day += 1;  // counted from 1899-12-31
  }
  year_month_day ymd{sys_days(std::chrono::days(day + SystemEpoch(date1904)))};
  return CivilDate{int32_t(ymd.year()), int32_t(unsigned(ymd.month())),
                   int32_t(unsigned(ymd.day()))};
}

std::optional<double> DateToSerial(int64_t year, int64_t month, int64_t day, bool date1904) {
  // Months carry into years first; far-out values are out of range anyway.
  constexpr int64_t kFar = 1'000'000'000;
  if (std::abs(year) > kFar || std::abs(month) > kFar || std::abs(day) > kFar) return std::nullopt;
  int64_t months = year * 12 + (month - 1);
  int64_t y = months >= 0 ? months / 12 : -((-months + 11) / 12);
  int32_t m = int32_t(months - y * 12) + 1;
  if (y < (date1904 ? kFirstYear1904 : kFirstYear1900) - 1 || y > kLastYear) return std::nullopt;
  int64_t serial = FirstOfMonthSerial(y, m, date1904) + day - 1;
  if (serial < 0 || double(serial) > LastSerial(date1904)) return std::nullopt;
  return double(serial);
}

std::optional<double> CalendarDateToSerial(int32_t year, int32_t month, int32_t day,
                                           bool date1904) {
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > DaysInMonth(year, month, !date1904)) return std::nullopt;
  return DateToSerial(year, month, day, date1904);
}

ClockTime SerialToClock(double serial) {
  assert(std::isfinite(serial) && serial >= 0);
  double fraction = serial - std::floor(serial);
  int64_t seconds = int64_t(std::llround(fraction * kSecondsPerDay)) % kSecondsPerDay;
  return ClockTime{int32_t(seconds / 3600), int32_t(seconds / 60 % 60), int32_t(seconds % 60)};
}

double RoundToSecond(double serial) {
  return std::round(serial * double(kSecondsPerDay)) / double(kSecondsPerDay);
}

int32_t SerialWeekday(double serial, bool date1904) {
  int64_t day = int64_t(std::floor(serial)) + (date1904 ? kDays1904Offset : 0);
  // Serial 1 of the 1900 system is a Sunday (0).
  return int32_t(((day + 6) % 7 + 7) % 7);
}

// ---- reading date and time texts ----------------------------------------------

namespace {

struct Token {
  enum Kind { Number, Word, Separator } kind;
  std::u16string_view text;
  int64_t number = 0;  // Number: its value (digits only)
};

// Splits into runs of digits, runs of letters and single other characters;
// spaces are kept as separators (runs of them collapsed). Returns false for
// a character no date or time form uses.
bool Tokenize(std::u16string_view s, std::vector<Token> &out) {
  size_t i = 0;
  while (i < s.size()) {
    char16_t c = s[i];
    size_t j = i + 1;
    if (c >= u'0' && c <= u'9') {
      int64_t n = c - u'0';
      while (j < s.size() && s[j] >= u'0' && s[j] <= u'9') {
        if (n < 1'000'000'000) n = n * 10 + (s[j] - u'0');
        ++j;
      }
      out.push_back(Token{Token::Number, s.substr(i, j - i), n});
    } else if ((c | 0x20) >= u'a' && (c | 0x20) <= u'z') {
      while (j < s.size() && (s[j] | 0x20) >= u'a' && (s[j] | 0x20) <= u'z') ++j;
      out.push_back(Token{Token::Word, s.substr(i, j - i)});
    } else if (c == u' ' || c == u'/' || c == u'-' || c == u':' || c == u',' || c == u'.') {
      if (c == u' ')
        while (j < s.size() && s[j] == u' ') ++j;
      out.push_back(Token{Token::Separator, s.substr(i, 1)});
    } else {
      return false;
    }
    i = j;
  }
  return true;
}

bool IsSeparator(const Token &t, char16_t c) {
  return t.kind == Token::Separator && t.text[0] == c;
}

// 1..12 for an English month name or its abbreviation ("Jan", "Sept"), 0 otherwise.
int32_t MonthOfName(std::u16string_view word) {
  static constexpr std::u16string_view kNames[] = {
      u"JANUARY", u"FEBRUARY", u"MARCH",     u"APRIL",   u"MAY",      u"JUNE",
      u"JULY",    u"AUGUST",   u"SEPTEMBER", u"OCTOBER", u"NOVEMBER", u"DECEMBER"};
  std::u16string folded = FoldText(word);
  if (folded.size() < 3) return 0;
  for (int32_t m = 0; m < 12; ++m) {
    std::u16string_view name = kNames[m];
    if (folded == name || folded == name.substr(0, 3) || (m == 8 && folded == u"SEPT"))
      return m + 1;
  }
  return 0;
}

// A year as written: two digits are 1930..2029 (Excel's window); four
// digits as they are. -1 for anything else.
int32_t YearOf(const Token &t) {
  constexpr int64_t kWindowPivot = 30;
  if (t.text.size() <= 2)
    return int32_t(t.number < kWindowPivot ? 2000 + t.number : 1900 + t.number);
  if (t.text.size() == 4) return int32_t(t.number);
  return -1;
}

struct Ymd {
  int32_t year, month, day;
};

bool ValidDay(const Ymd &d) {
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= DaysInMonth(d.year, d.month, true);
}

// The date of the items of a date part: numbers and at most one month name,
// each pair of items split by one separator ("/", "-", " ", "," or ", ").
std::optional<Ymd> ReadDate(const std::vector<Token> &tokens, int32_t currentYear) {
  std::vector<const Token *> items;
  std::vector<char16_t> separators;
  bool expectItem = true;
  for (const Token &t : tokens) {
    if (t.kind == Token::Separator) {
      if (expectItem) {
        // ", " counts as one separator.
        if (t.text[0] != u' ' || separators.empty() || separators.back() != u',')
          return std::nullopt;
        continue;
      }
      if (t.text[0] == u':' || t.text[0] == u'.') return std::nullopt;
      separators.push_back(t.text[0]);
      expectItem = true;
      continue;
    }
    if (!expectItem) return std::nullopt;
    items.push_back(&t);
    expectItem = false;
  }
  if (expectItem || items.size() < 2 || items.size() > 3) return std::nullopt;

  int32_t monthItem = -1;
  for (size_t k = 0; k < items.size(); ++k) {
    if (items[k]->kind != Token::Word) continue;
    if (monthItem >= 0 || MonthOfName(items[k]->text) == 0) return std::nullopt;
    monthItem = int32_t(k);
  }
  auto number = [&](size_t k) { return int32_t(items[k]->number); };
  Ymd d{currentYear, 0, 1};
  if (monthItem < 0) {
    // Numbers only, all split by '/' or all by '-'.
    for (char16_t s : separators)
      if (s != separators[0] || (s != u'/' && s != u'-')) return std::nullopt;
    bool yearFirst = items[0]->text.size() == 4;
    if (items.size() == 3) {
      d = yearFirst ? Ymd{number(0), number(1), number(2)}
                    : Ymd{YearOf(*items[2]), number(0), number(1)};
    } else if (yearFirst) {
      d = Ymd{number(0), number(1), 1};
    } else {
      d = Ymd{currentYear, number(0), number(1)};
      if (!ValidDay(d)) d = Ymd{YearOf(*items[1]), number(0), 1};
    }
  } else {
    for (char16_t s : separators)
      if (s == u'/') return std::nullopt;
    d.month = MonthOfName(items[monthItem]->text);
    if (items.size() == 3) {
      // "Jan 2, 2024" or "2-Jan-2024".
      if (monthItem == 2) return std::nullopt;
      d.day = number(monthItem == 0 ? 1 : 0);
      d.year = YearOf(*items[2]);
      if (monthItem == 1 && separators[0] == u',') return std::nullopt;
    } else {
      // "2-Jan", "Jan 2": a day of this year; "Jan 2024", "Jan-30": a year.
      const Token &other = *items[monthItem == 0 ? 1 : 0];
      d.day = int32_t(other.number);
      if (monthItem == 0 && (!ValidDay(d) || other.text.size() == 4)) {
        d.year = YearOf(other);
        d.day = 1;
      }
    }
  }
  if (d.year < 0 || !ValidDay(d)) return std::nullopt;
  return d;
}

// The time of the tokens of a time part: h:mm, h:mm:ss, h:mm:ss.f, m:ss.f,
// or h alone before AM/PM, each with an optional AM/PM (A/P). Seconds of the day.
std::optional<double> ReadTime(const std::vector<Token> &tokens) {
  size_t end = tokens.size();
  int32_t meridiem = -1;  // 0 AM, 1 PM
  if (end > 0 && tokens[end - 1].kind == Token::Word) {
    std::u16string word = FoldText(tokens[end - 1].text);
    if (word == u"AM" || word == u"A")
      meridiem = 0;
    else if (word == u"PM" || word == u"P")
      meridiem = 1;
    else
      return std::nullopt;
    --end;
    if (end > 0 && IsSeparator(tokens[end - 1], u' ')) --end;
  }
  std::vector<int64_t> parts;
  std::optional<double> fraction;
  for (size_t k = 0; k < end; ++k) {
    const Token &t = tokens[k];
    if (k % 2 == 1) {
      if (IsSeparator(t, u':') && !fraction && parts.size() < 3) continue;
      if (IsSeparator(t, u'.') && k + 1 < end && parts.size() >= 2 && !fraction) continue;
      return std::nullopt;
    }
    if (t.kind != Token::Number) return std::nullopt;
    if (k > 0 && IsSeparator(tokens[k - 1], u'.')) {
      fraction = double(t.number) / std::pow(10.0, double(t.text.size()));
      continue;
    }
    parts.push_back(t.number);
  }
  if (parts.empty() || (parts.size() == 1 && meridiem < 0)) return std::nullopt;
  for (size_t k = 1; k < parts.size(); ++k)
    if (parts[k] >= 60) return std::nullopt;
  // Two parts with a fraction are minutes and seconds ("30:15.5").
  bool minutesFirst = parts.size() == 2 && fraction;
  int64_t hours = minutesFirst ? 0 : parts[0];
  int64_t minutes = minutesFirst ? parts[0] : (parts.size() > 1 ? parts[1] : 0);
  int64_t seconds = minutesFirst ? parts[1] : (parts.size() > 2 ? parts[2] : 0);
  constexpr int64_t kMaxHours = 9999;
  if (meridiem >= 0) {
    if (hours > 12 || minutesFirst) return std::nullopt;
    hours = hours % 12 + 12 * meridiem;
  }
  if (hours > kMaxHours || (minutesFirst && minutes >= 60 * kMaxHours)) return std::nullopt;
  return double(hours * 3600 + minutes * 60 + seconds) + fraction.value_or(0);
}

// The local year now. Every text that is tried as a date asks for it, and the
// conversion to local time takes a lock in the C library: the year is kept
// for the minute it was found in (a local year starts on a whole minute in
// every time zone), in one atomic word as pool threads ask too.
int32_t SystemYear() {
  static std::atomic<int64_t> kept{-1};  // minute * kYearSpan + year - kFirstYear
  constexpr int64_t kFirstYear = 1900, kYearSpan = 1 << 16;
  std::time_t t = std::time(nullptr);
  int64_t minute = int64_t(t) / 60;
  int64_t k = kept.load(std::memory_order_relaxed);
  if (k >= 0 && k / kYearSpan == minute) return int32_t(k % kYearSpan + kFirstYear);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  int32_t year = local.tm_year + 1900;
  if (minute >= 0 && year >= kFirstYear && year - kFirstYear < kYearSpan)
    kept.store(minute * kYearSpan + (year - kFirstYear), std::memory_order_relaxed);
  return year;
}

// Where the time part begins: the number before the first ':', or before a
// closing AM/PM word; tokens.size() when there is no time part.
size_t TimeStart(const std::vector<Token> &tokens) {
  for (size_t k = 1; k < tokens.size(); ++k)
    if (IsSeparator(tokens[k], u':') && tokens[k - 1].kind == Token::Number) return k - 1;
  size_t n = tokens.size();
  if (n >= 2 && tokens[n - 1].kind == Token::Word && MonthOfName(tokens[n - 1].text) == 0) {
    size_t k = n - 2;
    if (IsSeparator(tokens[k], u' ') && k > 0) --k;
    if (tokens[k].kind == Token::Number) return k;
  }
  return n;
}

}  // namespace

std::optional<DateTimeText> ParseDateTimeParts(std::u16string_view text, bool date1904,
                                               std::optional<int32_t> currentYear) {
  // Spaces around a time are ignored (" 1:30 "); around a date they make
  // the text not a date (" 2024-01-10 " is #VALUE! in arithmetic).
  size_t first = text.find_first_not_of(u' '), last = text.find_last_not_of(u' ');
  bool padded = first != 0 || (last != std::u16string_view::npos && last + 1 != text.size());
  if (first == std::u16string_view::npos) return std::nullopt;
  text = text.substr(first, last + 1 - first);
  std::vector<Token> tokens;
  if (!Tokenize(text, tokens)) return std::nullopt;

  size_t split = TimeStart(tokens);
  std::vector<Token> datePart(tokens.begin(), tokens.begin() + split);
  std::vector<Token> timePart(tokens.begin() + split, tokens.end());
  if (!datePart.empty() && !timePart.empty()) {
    if (!IsSeparator(datePart.back(), u' ')) return std::nullopt;
    datePart.pop_back();
  }
  DateTimeText out;
  if (!datePart.empty()) {
    if (padded) return std::nullopt;
    std::optional<Ymd> d = ReadDate(datePart, currentYear ? *currentYear : SystemYear());
    if (!d) return std::nullopt;
    std::optional<double> serial = CalendarDateToSerial(d->year, d->month, d->day, date1904);
    if (!serial) return std::nullopt;
    out.serial = *serial;
    out.hasDate = true;
  }
  if (!timePart.empty()) {
    std::optional<double> seconds = ReadTime(timePart);
    if (!seconds) return std::nullopt;
    out.time = *seconds / double(kSecondsPerDay);
    out.serial += out.time;
    out.hasTime = true;
  }
  return out;
}

std::optional<double> ParseDateTimeText(std::u16string_view text, bool date1904) {
  std::optional<DateTimeText> parts = ParseDateTimeParts(text, date1904, std::nullopt);
  if (!parts) return std::nullopt;
  return parts->serial;
}

}  // namespace xllhost
