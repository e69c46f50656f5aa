/*
 * Streams the named inputs, in order, through one 256 KiB buffer into a shared aggregator. Each
 * chunk goes to the input's own InputReader, which yields visits and scan records, and both
 * batches are handed on and emptied before the next read. The sensor table is shared by all
 * readers, so one index means the same sensor across inputs.
 */
#include "report/read_inputs.h"

#include <optional>

#include "platform/positioned_file.h"
#include "platform/standard_input.h"
#include "platform/text_encoding.h"
#include "report/input_reader.h"

namespace varnholt::report {

namespace {

constexpr std::size_t kReadSize = 256 * 1024;

struct Source {
  std::string name;
  platform::PositionedFile file;  // invalid for standard input
  // Where the next ReadAt starts; ReadSome moves it on by the bytes really read, so a short read
  // skips nothing.
  std::uint64_t offset = 0;
};

// The next bytes of an input: 0 at its end, or a failure naming it.
platform::Result<std::size_t> ReadSome(Source& s, char* buffer) {
  if (!s.file.Valid()) return platform::ReadStandardInput(buffer, kReadSize);
  platform::Result<std::size_t> n = s.file.ReadAt(s.offset, buffer, kReadSize);
  if (n) s.offset += *n;
  return n;
}

}  // namespace

platform::Status ReadInputs(const std::vector<std::string>& names, std::uint16_t log_sensor,
                            SensorNames& sensors, Aggregator& aggregator,
                            std::vector<InputSummary>& summaries) {
  std::vector<Source> sources;
  for (const std::string& name : names) {
    Source s{name, {}, 0};
    if (name != "-") {
      platform::Result<platform::PositionedFile> file =
          platform::PositionedFile::Open(name.c_str());
      if (!file) return file.failure();
      s.file = std::move(*file);
    }
    sources.push_back(std::move(s));
  }
  std::string buffer(kReadSize, '\0');
  std::vector<Visit> visits;
  for (Source& s : sources) {
    // A fresh reader per input keeps the kind and the counts of one input out of the next one's
    // summary.
    InputReader reader(sensors, log_sensor);
    for (;;) {
      platform::Result<std::size_t> n = ReadSome(s, buffer.data());
      // Inputs read before the failure stay counted in the aggregator and the summaries.
      if (!n) return n.failure();
      if (*n == 0) break;
      reader.Feed(std::string_view(buffer.data(), *n), visits);
      aggregator.Add(visits);
      visits.clear();
      aggregator.Add(reader.Scans());
      reader.Scans().clear();
    }
    // Finish can still yield records once the bytes have ended, so both batches are drained once
    // more.
    reader.Finish(visits);
    aggregator.Add(visits);
    visits.clear();
    aggregator.Add(reader.Scans());
    reader.Scans().clear();
    InputSummary summary;
    summary.name =
        s.name == "-" ? std::string("standard input") : platform::CommandLineTextToUtf8(s.name);
    summary.kind = reader.Kind();
    summary.records = reader.Records();
    summary.skipped = reader.SkippedBytes();
    summaries.push_back(std::move(summary));
  }
  return {};
}

}  // namespace varnholt::report
