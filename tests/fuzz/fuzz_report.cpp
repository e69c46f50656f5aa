// The report from raw bytes (log.log or JSON lines, told apart by their
// content) to its page: whatever the bytes, what is read and skipped does
// not depend on how they arrive in pieces, every record counts once, and
// no text from the input reaches the page unescaped (the page holds its
// one data block as its only script element, and no raw tag of ours).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "report/aggregator.h"
#include "report/input_reader.h"
#include "report/page.h"

namespace varnholt {
namespace {

using namespace report;

struct Read {
  std::vector<Visit> visits;
  std::vector<ScanRecord> scans;
  std::uint64_t skipped = 0;
  std::uint64_t records = 0;
  InputKind kind = InputKind::kAuto;
};

Read ReadInPieces(std::string_view raw, SensorNames& sensors, fuzz::Random* random) {
  InputReader reader(sensors, 0);
  Read r;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t n = random ? 1 + random->Below(300) : raw.size();
    n = std::min(n, raw.size() - at);
    reader.Feed(raw.substr(at, n), r.visits);
    at += n;
    r.scans.insert(r.scans.end(), reader.Scans().begin(), reader.Scans().end());
    reader.Scans().clear();
  }
  reader.Finish(r.visits);
  r.scans.insert(r.scans.end(), reader.Scans().begin(), reader.Scans().end());
  r.skipped = reader.SkippedBytes();
  r.records = reader.Records();
  r.kind = reader.Kind();
  return r;
}

bool SameVisit(const Visit& a, const Visit& b) {
  return a.kind == b.kind && a.address == b.address && a.port == b.port && a.sensor == b.sensor &&
         a.time == b.time;
}

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace
}  // namespace varnholt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt;
  using namespace varnholt::report;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  SensorNames sensors;
  sensors.Intern("here");
  Read whole = ReadInPieces(raw, sensors, nullptr);
  fuzz::Random random(data, size);
  SensorNames again = sensors;
  Read pieces = ReadInPieces(raw, again, &random);
  FUZZ_CHECK(pieces.kind == whole.kind);
  FUZZ_CHECK(pieces.skipped == whole.skipped && pieces.records == whole.records);
  FUZZ_CHECK(pieces.visits.size() == whole.visits.size() &&
             whole.visits.size() + whole.scans.size() == whole.records);
  FUZZ_CHECK(pieces.scans.size() == whole.scans.size());
  for (std::size_t i = 0; i < whole.visits.size(); ++i)
    FUZZ_CHECK(SameVisit(pieces.visits[i], whole.visits[i]));
  FUZZ_CHECK(whole.skipped <= size);

  Aggregator aggregator(Period{});
  aggregator.Add(whole.visits);
  aggregator.Add(whole.scans);
  ReportData d = aggregator.Finish(5);
  FUZZ_CHECK(d.connections + d.disconnects == whole.visits.size());
  // Noise records are counted apart from the scans, in a line of their own.
  FUZZ_CHECK(d.scans.records + d.scans.noise_records == whole.scans.size());
  FUZZ_CHECK(d.scanners.connections + d.repeaters.connections + d.others.connections ==
             d.connections);
  std::uint64_t in_timeline = 0;
  for (const TimelineRow& row : d.timeline) in_timeline += row.connections;
  FUZZ_CHECK(in_timeline == d.connections);

  PageInfo info;
  info.inputs.push_back(
      {std::string(raw.substr(0, 300)), whole.kind, whole.records, whole.skipped});
  const std::string page = RenderPage(d, sensors, info);
  FUZZ_CHECK(Count(page, "<script") == 1 && Count(page, "</script") == 1);
  FUZZ_CHECK(Count(page, "<body") == 1 && Count(page, "</body>") == 1);
  FUZZ_CHECK(page.size() < 2'000'000);
  return 0;
}
