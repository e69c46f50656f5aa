// The system's own conversion, by the time-zone rules of the machine for
// the year in question.
#include "platform/local_time.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

Result<std::int64_t> LocalTimeToEpochSeconds(const LocalTimestamp& local) {
  SYSTEMTIME local_time{};
  local_time.wYear = local.year;
  local_time.wMonth = local.month;
  local_time.wDay = local.day;
  local_time.wHour = local.hour;
  local_time.wMinute = local.minute;
  local_time.wSecond = local.second;
  SYSTEMTIME utc{};
  // A null zone means the machine's current one. A date or time that the system rejects ends here
  // as a failure.
  if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local_time, &utc)) {
    return Failure{ErrorText(::GetLastError())};
  }
  FILETIME file_time{};
  if (!::SystemTimeToFileTime(&utc, &file_time)) return Failure{ErrorText(::GetLastError())};
  // 100 ns steps since 1601-01-01.
  std::uint64_t ticks =
      (static_cast<std::uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
  constexpr std::uint64_t kTicksPerSecond = 10000000u;
  constexpr std::int64_t kEpochFrom1601 = 11644473600;
  // Times before 1970 come out negative. For 1970-01-01 00:00:00 UTC, 116444736000000000 ticks /
  // 10000000 = 11644473600, less the same number, gives 0.
  return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kEpochFrom1601;
}

Result<LocalTimestamp> LocalTimeAt(std::int64_t epoch_seconds) {
  constexpr std::int64_t kTicksPerSecond = 10000000;
  constexpr std::int64_t kEpochFrom1601 = 11644473600;
  // Keeps the sum below from going negative, which the unsigned cast would turn into a huge tick
  // count. Exactly -11644473600 passes and gives tick 0, the start of 1601.
  if (epoch_seconds < -kEpochFrom1601) return Failure{"before the range of this system's time"};
  auto ticks = static_cast<std::uint64_t>((epoch_seconds + kEpochFrom1601) * kTicksPerSecond);
  FILETIME file_time{};
  // FILETIME holds the count as two 32-bit halves: epoch second 0 is 116444736000000000 ticks, so
  // low is 0xD53E8000 and high is 0x019DB1DE.
  file_time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  file_time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!::FileTimeToSystemTime(&file_time, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return WindowsError("cannot convert the time to local time", ::GetLastError());
  }
  return LocalTimestamp{local.wYear, local.wMonth,  local.wDay,
                        local.wHour, local.wMinute, local.wSecond};
}

}  // namespace varnholt::platform
