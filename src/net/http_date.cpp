/*
 * Turns Unix times into HTTP date text and back, with its own calendar arithmetic. Formatting
 * splits the time into a day number and a second of the day, then gets the date from the day
 * number. Parsing tries three readers in turn; each steps a DateReader through the text and gives
 * fields not yet checked for range. Those checks come in one place, just before the fields become
 * seconds.
 */
#include "net/http_date.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/result.hpp"

namespace palaverly::net {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(CivilDate date) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day falls at the very end, where it shifts no later month.
  const std::int64_t y = date.month <= 2 ? date.year - 1 : date.year;
  // Division truncates toward zero, so 399 is taken off first for negative years: -1 gives era -1
  // and yearOfEra 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t m = date.month;
  // The fraction gives the days before a month counted from March: May is 2, and (153 * 2 + 2) / 5
  // = 61, the 31 days of March plus the 30 of April.
  const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days; 719468 is the count from 0000-03-01 to 1970-01-01, so the
  // latter comes out as 0.
  return era * 146097 + dayOfEra - 719468;
}

// Inverse of daysFromCivil. Day 0 becomes 719468, which is era 4 and dayOfEra 135080, then
// yearOfEra 369, dayOfYear 306 and mp 10: 1 January 1970.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // The leap days are taken out before dividing by 365. The last term matters only on the final
  // day of an era: 146096 gives 145999 / 365 = 399, where 400 would come out without it.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds down where plain division rounds toward zero: -1 / 86400 gives -1, so a second before
// 1970 falls on the day before, at second 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned daysInMonth(std::int64_t year, unsigned month) {
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// A left-to-right reader over the text; every step fails without moving past the end.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  bool atEnd() const { return rest_.empty(); }

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // True either way, so it can stand in a chain of conditions that must hold.
  bool optionalBlank() {
    literal(" ");
    return true;
  }

  // Index of the name that starts the text; names match without regard to ASCII case.
  template <std::size_t N>
  std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
    for (unsigned i = 0; i < N; ++i) {
      if (base::startsWithIgnoringAsciiCase(rest_, names[i])) {
        rest_.remove_prefix(names[i].size());
        return i;
      }
    }
    return std::nullopt;
  }

  // A number of exactly `minDigits` digits, or up to `maxDigits` when more are allowed.
  std::optional<unsigned> number(std::size_t minDigits, std::size_t maxDigits) {
    unsigned value = 0;
    std::size_t count = 0;
    // Digits beyond maxDigits stay in the text, so a five-digit year fails at the step that
    // follows it.
    while (count < maxDigits && count < rest_.size() && rest_[count] >= '0' && rest_[count] <= '9') {
      value = value * 10 + static_cast<unsigned>(rest_[count] - '0');
      ++count;
    }
    if (count < minDigits) return std::nullopt;
    rest_.remove_prefix(count);
    return value;
  }

 private:
  std::string_view rest_;
};

struct DateFields {
  std::int64_t year = 0;
  unsigned month = 0;  // 0..11 as read
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// "15:04:05"; the hour may have one digit.
bool readClock(DateReader& reader, DateFields& fields) {
  auto hour = reader.number(1, 2);
  if (!hour || !reader.literal(":")) return false;
  auto minute = reader.number(2, 2);
  if (!minute || !reader.literal(":")) return false;
  auto second = reader.number(2, 2);
  if (!second) return false;
  // Stored only after all three parts are read, so a failed clock leaves the fields as they were.
  fields.hour = *hour;
  fields.minute = *minute;
  fields.second = *second;
  return true;
}

// Each reader gives the fields of its one form, or none when the text is not in that form and
// the next form is to be tried.

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::optional<DateFields> readImfFixdate(std::string_view text) {
  DateReader reader(text);
  DateFields fields;
  if (!reader.name(kShortDays) || !reader.literal(", ")) return std::nullopt;
  auto day = reader.number(2, 2);
  if (!day || !reader.literal(" ")) return std::nullopt;
  auto month = reader.name(kMonths);
  if (!month || !reader.literal(" ")) return std::nullopt;
  auto year = reader.number(4, 4);
  if (!year || !reader.literal(" ") || !readClock(reader, fields)) return std::nullopt;
  if (!reader.literal(" GMT") || !reader.atEnd()) return std::nullopt;
  fields.year = *year;
  fields.month = *month;
  fields.day = *day;
  return fields;
}

// "Monday, 02-Jan-06 15:04:05 GMT"
std::optional<DateFields> readRfc850(std::string_view text) {
  DateReader reader(text);
  DateFields fields;
  if (!reader.name(kLongDays) || !reader.literal(", ")) return std::nullopt;
  auto day = reader.number(2, 2);
  if (!day || !reader.literal("-")) return std::nullopt;
  auto month = reader.name(kMonths);
  if (!month || !reader.literal("-")) return std::nullopt;
  auto year = reader.number(2, 2);
  if (!year || !reader.literal(" ") || !readClock(reader, fields)) return std::nullopt;
  if (!reader.literal(" GMT") || !reader.atEnd()) return std::nullopt;
  // Two-digit years from 69 are 1969 to 1999, below 69 they are 2000 to 2068.
  fields.year = *year >= 69 ? 1900 + *year : 2000 + *year;
  fields.month = *month;
  fields.day = *day;
  return fields;
}

// "Mon Jan  2 15:04:05 2006"
std::optional<DateFields> readAsctime(std::string_view text) {
  DateReader reader(text);
  DateFields fields;
  if (!reader.name(kShortDays) || !reader.literal(" ")) return std::nullopt;
  auto month = reader.name(kMonths);
  // A one-digit day is padded with a blank, so "Nov  6" has two blanks and "Nov 16" one.
  if (!month || !reader.literal(" ") || !reader.optionalBlank()) return std::nullopt;
  auto day = reader.number(1, 2);
  if (!day || !reader.literal(" ") || !readClock(reader, fields) || !reader.literal(" ")) return std::nullopt;
  auto year = reader.number(4, 4);
  if (!year || !reader.atEnd()) return std::nullopt;
  fields.year = *year;
  fields.month = *month;
  fields.day = *day;
  return fields;
}

// Checks the ranges the readers leave open, then counts seconds. For 6 November 1994 08:49:37 the
// day number is 9075, and 9075 * 86400 + 31777 = 784111777.
base::Result<std::time_t> toUnixTime(const DateFields& fields) {
  const unsigned month = fields.month + 1;
  if (fields.day < 1 || fields.day > daysInMonth(fields.year, month)) return base::failure("day out of range");
  if (fields.hour > 23 || fields.minute > 59 || fields.second > 59) return base::failure("time of day out of range");
  const std::int64_t days = daysFromCivil({fields.year, month, fields.day});
  return static_cast<std::time_t>(days * 86400 + fields.hour * 3600 + fields.minute * 60 + fields.second);
}

}  // namespace

std::string formatHttpDate(std::time_t when) {
  const std::int64_t seconds = when;
  const std::int64_t days = floorDiv(seconds, 86400);
  const std::int64_t secondOfDay = seconds - days * 86400;
  const CivilDate date = civilFromDays(days);
  // floorDiv keeps the index in 0 to 6 before 1970 too: day -5 gives -1 + 7 = 6, a Saturday.
  const auto weekday = static_cast<std::size_t>(days + 4 - floorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kShortDays[weekday].data(), date.day,
                kMonths[date.month - 1].data(), static_cast<long long>(date.year),
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60));
  return text;
}

base::Result<std::time_t> parseHttpDate(std::string_view text) {
  for (auto read : {readImfFixdate, readRfc850, readAsctime}) {
    // The first form that fits decides: 30 February in a valid form fails with "day out of range"
    // and no other form is tried.
    if (auto fields = read(text)) return toUnixTime(*fields);
  }
  return base::failure("not an HTTP date");
}

}  // namespace palaverly::net
