// The report's --since and --until: the dates and times it takes.
#include "report/calendar.h"

#include <gtest/gtest.h>

#include <optional>

#include "visits.h"

namespace varnholt::report {
namespace {

// Runs ParseIsoDateTime over a table of texts and compares each result with the second it should
// name, counted from kT0, 2026-12-21 00:00:00.
TEST(ReportPeriod, ParsesDates) {
  const struct {
    const char* text;
    // Matters just for a bare date, which then means its last second, kT0 + 86399; a text with a
    // time of its own gives that time.
    bool end_of_day;
    std::optional<LocalSeconds> value;
  } dates[] = {
      {"2026-12-21", false, kT0},
      {"2026-12-21", true, kT0 + kDay - 1},
      {"2026-12-21T08:30", false, kT0 + 8 * kHour + 30 * 60},
      {"2026-12-21 08:30:05", true, kT0 + 8 * kHour + 30 * 60 + 5},
      {"2026-02-30", false, std::nullopt},
      {"2026-12-21T24:00", false, std::nullopt},
      {"1969-12-31", false, std::nullopt},
      {"2026-12-21T08", false, std::nullopt},
      {"21.12.2026", false, std::nullopt},
      {"2026-12-21Z", false, std::nullopt},
  };
  for (const auto& c : dates) EXPECT_EQ(ParseIsoDateTime(c.text, c.end_of_day), c.value) << c.text;
}

}  // namespace
}  // namespace varnholt::report
