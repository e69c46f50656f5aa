// The proleptic Gregorian calendar as the records count it: leap years, the
// days of a month, and the days from 1970-01-01 to a date and back. The
// reader checks record dates by it, the exporter's event time and the
// report count days by it.
#pragma once

#include <cstdint>

namespace varnholt::records {

constexpr bool IsLeapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The days of month (1 to 12) in year.
constexpr unsigned DaysInMonth(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given date (negative before it), and the
// date of such a day.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};
CivilDate CivilFromDays(std::int64_t days);

}  // namespace varnholt::records
