// Local wall-clock time to an instant, by the time-zone rules in force at
// that moment (on POSIX the TZ environment variable is honoured).
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/result.h"

namespace varnholt::platform {

// Seconds since 1970-01-01T00:00:00Z for that local time; a failure with
// the system's reason when it cannot convert it. A local time that occurs twice (the hour a
// clock is turned back) gives the system's choice; one that does not occur
// gives an instant near it.
Result<std::int64_t> LocalTimeToEpochSeconds(const LocalTimestamp& local);

// The local time at the instant epoch_seconds; a failure with the system's
// reason when it cannot convert it.
Result<LocalTimestamp> LocalTimeAt(std::int64_t epoch_seconds);

}  // namespace varnholt::platform
