// The report as one HTML file that needs nothing else: styles inline, the
// charts drawn as inline SVG by this program (no script at all), and a
// Content-Security-Policy that lets the page load nothing. Every chart has
// its numbers in a table, and the figures are embedded once more as JSON
// (<script type="application/json" id="report-data">, never run) for
// tools. Every text from the input or the command line is HTML-escaped and
// cut to a bounded length, every name from the input sits in an element of
// its own (<bdi>), and every table is bounded, so that the page stays well
// under 2 MB whatever the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/input_reader.h"
#include "report/report_data.h"
#include "report/sensor_names.h"

namespace varnholt::report {

struct InputSummary {
  std::string name;  // UTF-8
  InputKind kind = InputKind::kAuto;
  std::uint64_t records = 0;
  std::uint64_t skipped = 0;
};

struct PageInfo {
  std::string title;  // UTF-8
  std::vector<InputSummary> inputs;
  std::string made_at;  // local date and time
  std::optional<LocalSeconds> since, until;
};

// Appends text with & < > " ' written as character references.
void AppendHtmlEscaped(std::string_view text, std::string& out);

// text cut to at most max_bytes on a UTF-8 character boundary, with an
// ellipsis when cut.
std::string Shorten(std::string_view text, std::size_t max_bytes);

std::string RenderPage(const ReportData& data, const SensorNames& sensors, const PageInfo& info);

}  // namespace varnholt::report
