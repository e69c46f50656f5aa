// Reads every input of a report into the aggregator, one after another.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"
#include "report/aggregator.h"
#include "report/page.h"
#include "report/sensor_names.h"

namespace varnholt::report {

// Opens every input first (so that a missing one is found before any
// work), then reads each to its end. "-" is standard input. Fills one
// summary per input. A failure, naming the input and saying why, on one
// that cannot be opened or read.
platform::Status ReadInputs(const std::vector<std::string>& names, std::uint16_t log_sensor,
                            SensorNames& sensors, Aggregator& aggregator,
                            std::vector<InputSummary>& summaries);

}  // namespace varnholt::report
