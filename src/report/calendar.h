// Times as the records give them: local wall-clock time with no zone. They
// are counted as plain seconds from 1970-01-01 00:00:00 of that same local
// clock, so that ordering, buckets and spans need no time-zone rules; a
// clock turned back simply repeats an hour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "records/civil_date.h"

namespace varnholt::report {

using LocalSeconds = std::int64_t;

inline constexpr LocalSeconds kSecondsPerDay = 86400;

// The calendar's days, as the records count them (records/civil_date.h).
using records::CivilDate;
using records::CivilFromDays;
using records::DaysFromCivil;

// True when the date exists and the time of day is 00:00:00 to 23:59:59.
bool ValidDateTime(int year, int month, int day, int hour, int minute, int second);

LocalSeconds ToLocalSeconds(const platform::LocalTimestamp& t);

// 0 for Monday to 6 for Sunday.
int DayOfWeek(LocalSeconds t);

// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD".
std::string FormatDateTime(LocalSeconds t);
std::string FormatMinute(LocalSeconds t);
std::string FormatDate(LocalSeconds t);

// Reads an ISO 8601 date (YYYY-MM-DD) or date-time (YYYY-MM-DDTHH:MM or
// YYYY-MM-DDTHH:MM:SS, a space in place of T allowed), years 1970 to 9999.
// A date alone stands for its first second, or with end_of_day for its
// last. nullopt for anything else, a date that does not exist included.
std::optional<LocalSeconds> ParseIsoDateTime(std::string_view text, bool end_of_day);

}  // namespace varnholt::report
