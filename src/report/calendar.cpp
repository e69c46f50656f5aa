/*
 * Converts local date-times to seconds counted from 1970 and back, and checks values read from
 * text. Days and time of day are split by floor division, so that a time before 1970 still gets
 * the right day and a second from 0 to 86399. Parsing reads fixed digit positions, then checks the
 * ranges, and only then does the arithmetic; the two shorter formats are cut from the text of the
 * longest one.
 */
#include "report/calendar.h"

#include <cstdio>

#include "records/event_time.h"

namespace varnholt::report {

namespace {

// Rounds down where C++ division rounds toward zero: FloorDiv(-1, 86400) is -1, not 0. b must not
// be 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads exactly n digits at text[pos]; -1 when they are not there.
int Digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

bool ValidDateTime(int year, int month, int day, int hour, int minute, int second) {
  // The month is checked before DaysInMonth is asked about it. Second 60 is refused.
  return year >= 1970 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= static_cast<int>(records::DaysInMonth(year, static_cast<unsigned>(month))) &&
         hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

LocalSeconds ToLocalSeconds(const platform::LocalTimestamp& t) {
  return records::SecondsAsIfUtc(t);
}

int DayOfWeek(LocalSeconds t) {
  // 1970-01-01 was a Thursday (3 when Monday is 0).
  return static_cast<int>((FloorDiv(t, kSecondsPerDay) % 7 + 7 + 3) % 7);
}

std::string FormatDateTime(LocalSeconds t) {
  const std::int64_t days = FloorDiv(t, kSecondsPerDay);
  // For t = -1, days is -1 and s is 86399, which prints as 1969-12-31 23:59:59.
  const auto s = static_cast<int>(t - days * kSecondsPerDay);
  const CivilDate d = CivilFromDays(days);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02d:%02d:%02d",
                static_cast<long long>(d.year), d.month, d.day, s / 3600, s / 60 % 60, s % 60);
  return text;
}

std::string FormatMinute(LocalSeconds t) { return FormatDateTime(t).substr(0, 16); }
std::string FormatDate(LocalSeconds t) { return FormatDateTime(t).substr(0, 10); }

std::optional<LocalSeconds> ParseIsoDateTime(std::string_view text, bool end_of_day) {
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  // Once the day has been read, the text has at least ten characters, so text[4] and text[7] exist
  // when they are looked at.
  if (year < 0 || month < 0 || day < 0 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  if (text.size() == 10) {
    if (end_of_day) hour = 23, minute = 59, second = 59;
  } else {
    if ((text.size() != 16 && text.size() != 19) || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':') {
      return std::nullopt;
    }
    hour = Digits(text, 11, 2);
    minute = Digits(text, 14, 2);
    if (text.size() == 19) {
      if (text[16] != ':') return std::nullopt;
      second = Digits(text, 17, 2);
    }
    if (hour < 0 || minute < 0 || second < 0) return std::nullopt;
  }
  if (!ValidDateTime(year, month, day, hour, minute, second)) return std::nullopt;
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
             kSecondsPerDay +
         hour * 3600 + minute * 60 + second;
}

}  // namespace varnholt::report
