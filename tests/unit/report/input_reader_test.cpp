// The report's inputs: log.log and JSON lines mixed, read in pieces of
// any size, and what forms no record.
#include "report/input_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_mode.h"
#include "records/records.h"
#include "visits.h"

namespace varnholt::report {
namespace {

// Feeds bytes to a reader in pieces of `piece` bytes.
std::vector<Visit> ReadAll(InputReader& reader, const std::string& bytes, std::size_t piece) {
  std::vector<Visit> out;
  // substr shortens the last piece to what is left, and empty bytes go straight to Finish without
  // a Feed. A piece of 0 would never end the loop.
  for (std::size_t i = 0; i < bytes.size(); i += piece)
    reader.Feed(std::string_view(bytes).substr(i, piece), out);
  // Tells the reader that no more bytes follow, so it can settle what is still open, such as a
  // last JSON line with no line end.
  reader.Finish(out);
  return out;
}

std::string LogRecord(records::ConnectionInfo info, platform::LocalTimestamp t) {
  return platform::EncodeTextMode(records::FormatConnectRecord(info, t));
}

// Reads the same two inputs in pieces of 1, 7 and 65536 bytes. The cut must change neither the
// records nor the skipped bytes, even where it falls inside a record or the byte order mark.
TEST(ReportInput, MixesLogAndJsonLinesAndCountsWhatFormsNoRecord) {
  SensorNames sensors;
  const std::uint16_t here = sensors.Intern("here");
  const platform::LocalTimestamp t{2026, 12, 21, 1, 2, 3};
  // A whole connect, 5 stray bytes, a whole disconnect and the first 20 bytes of a third record: 2
  // records, 25 bytes skipped.
  const std::string log =
      LogRecord({{192, 0, 2, 1}, 23}, t) + "junk!" +
      platform::EncodeTextMode(records::FormatDisconnectRecord({{192, 0, 2, 1}, 23}, t)) +
      LogRecord({{192, 0, 2, 9}, 80}, t).substr(0, 20);  // torn at the end
  const std::string jsonl =
      "\xef\xbb\xbf{\"@timestamp\":\"2026-12-21T01:02:04+08:00\",\"event\":{\"action\":\"connect\"}"
      ","
      "\"source\":{\"ip\":\"192.0.2.1\"},\"destination\":{\"port\":23},\"observer\":{\"hostname\":"
      "\"far\"}}\n"
      "not json\n"
      "\n"
      "{\"@timestamp\":\"2026-12-21T01:02:05+08:00\",\"event\":{\"action\":\"connect\"},"
      "\"source\":{\"ip\":\"192.0.2.01\"},\"destination\":{\"port\":23},\"observer\":{\"hostname\":"
      "\"far\"}}\n"
      "{\"@timestamp\":\"2026-12-21T01:02:06+08:00\",\"event\":{\"action\":\"disconnect\"},"
      "\"source\":{\"ip\":\"192.0.2.7\"},\"observer\":{\"hostname\":\"<b>\"}}";  // no line end
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
    // A fresh copy for each size, so names taken from the JSON lines in one round are not there in
    // the next; the index here stays valid in it.
    SensorNames names = sensors;
    InputReader from_log(names, here), from_json(names, here);
    std::vector<Visit> visits = ReadAll(from_log, log, piece);
    EXPECT_EQ(from_log.Kind(), InputKind::kLog);
    EXPECT_EQ(from_log.Records(), 2u);
    EXPECT_EQ(from_log.SkippedBytes(), 5u + 20u) << piece;
    std::vector<Visit> more = ReadAll(from_json, jsonl, piece);
    EXPECT_EQ(from_json.Kind(), InputKind::kJsonLines);
    EXPECT_EQ(from_json.Records(), 2u) << piece;
    const std::size_t bad = std::string("not json\n").size() +
                            jsonl.find("{\"@timestamp\":\"2026-12-21T01:02:06") -
                            jsonl.find("{\"@timestamp\":\"2026-12-21T01:02:05");
    EXPECT_EQ(from_json.SkippedBytes(), bad) << piece;
    visits.insert(visits.end(), more.begin(), more.end());
    ReportData d = Aggregate(visits);
    EXPECT_EQ(d.connections, 2u);
    EXPECT_EQ(d.disconnects, 2u);
    EXPECT_EQ(d.sources, 1u);
    ASSERT_EQ(d.sensors.size(), 3u);
    EXPECT_EQ(names.Name(d.sensors[1].sensor), "far");
    EXPECT_EQ(d.sensors[1].sources, 1u);
    EXPECT_EQ(d.sensors[0].sources, 1u);
    ASSERT_EQ(d.top_sources.size(), 1u);
    EXPECT_EQ(d.top_sources[0].sensors.size(), 2u);
  }
}

TEST(ReportInput, JsonLinesAreReadByTheExportersRulesButNeedNoLogFields) {
  // Left without its last brace so that a case can add a log object before closing it.
  const std::string base =
      "{\"@timestamp\":\"2026-12-21T01:02:04+08:00\",\"event\":{\"action\":\"connect\"},"
      "\"source\":{\"ip\":\"192.0.2.1\"},\"destination\":{\"port\":23},\"observer\":{"
      "\"hostname\":\"far\"}";
  // Swaps the first match of from in a complete line. from must occur in the line, or replace
  // throws for a position past the end.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string line = base + "}";
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  const struct {
    std::string line;
    bool read;
  } cases[] = {
      {base + "}", true},
      {base + ",\"log\":{\"file\":{\"path\":\"log.log\"},\"offset\":7}}", true},
      // log.* that are there are checked all the same.
      {base + ",\"log\":{\"file\":{\"path\":\"\"},\"offset\":7}}", false},
      {base + ",\"log\":{\"offset\":-7}}", false},
      // As the exporter refuses them: no fraction, port 0, a leading zero,
      // an action of its own, a field twice.
      {with("04+08:00", "04.5+08:00"), false},
      {with("\"port\":23", "\"port\":0"), false},
      {with("192.0.2.1", "192.0.2.01"), false},
      {with("\"connect\"", "\"Connect\""), false},
      {with("\"hostname\":\"far\"", "\"hostname\":\"far\",\"hostname\":\"near\""), false},
      // A scan record is no visit.
      {with("\"connect\"", "\"scan\""), false},
  };
  for (const auto& c : cases) {
    SensorNames sensors;
    Visit v;
    EXPECT_EQ(ParseEventLine(c.line, sensors, v), c.read) << c.line;
  }
  // The local reading of the time, whatever its offset.
  SensorNames sensors;
  Visit v;
  ASSERT_TRUE(ParseEventLine(with("+08:00", "-05:00"), sensors, v));
  EXPECT_EQ(v.time, ToLocalSeconds({2026, 12, 21, 1, 2, 4}));
  EXPECT_EQ(sensors.Name(v.sensor), "far");
  EXPECT_EQ(v.port, 23);
}

TEST(ReportInput, AnEmptyInputHasNoKindAndNoRecords) {
  SensorNames sensors;
  InputReader reader(sensors, sensors.Intern("here"));
  EXPECT_TRUE(ReadAll(reader, "", 1).empty());
  EXPECT_EQ(reader.Kind(), InputKind::kAuto);
  InputReader blank(sensors, 0);
  // Line ends alone form no record, and here their 4 bytes count as skipped.
  EXPECT_TRUE(ReadAll(blank, "\r\n\r\n", 1).empty());
  EXPECT_EQ(blank.SkippedBytes(), 4u);
}

}  // namespace
}  // namespace varnholt::report
