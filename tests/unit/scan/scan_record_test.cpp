// A scan as the exporter's JSON line: valid JSON with the scan's fields
// where a collector looks for them, and read back by the exporter's reader.
#include "scan/scan_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "records/field_text.h"
#include "records/json_event_reader.h"
#include "scan/watcher.h"

namespace varnholt::scan {
namespace {

using records::ScanKindBit;

// The quotes in the host name make the formatter escape them, and the test reads them back after
// parsing. The three counters 3, 5 and 7 differ, so lost, merged and limited cannot be swapped
// unnoticed. The times are ready-made text, which keeps these tests independent of the machine's
// time zone.
const RecordContext kContext{
    "sensor \"1\"", "2026-12-21T02:16:39+08:00", "2026-12-21T02:16:41+08:00", {3, 5, 7}};

ScanWindow Scan(std::initializer_list<std::uint16_t> ports, ScanKinds kinds) {
  ScanWindow window;
  window.source = records::Ipv4Address(0xc0000202);
  for (std::uint16_t p : ports) window.ports.Insert(p);
  window.kinds = kinds;
  window.probes = 9;
  return window;
}

TEST(ScanRecord, AScanIsOneLineInTheExportersForm) {
  // The ports go in out of order, so the text "21-23,443" shows that they are sorted and joined,
  // and destination.port 21 that the lowest one is taken. The message counts ports and not ranges:
  // 4, not 2.
  std::string line = FormatScanRecord(
      Scan({443, 21, 22, 23}, ScanKindBit(ScanKind::kSyn) | ScanKindBit(ScanKind::kOs)), kContext);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The order of keys has to be checked on the raw text, because nlohmann::json sorts an object's
  // keys when it parses and the order is lost after that.
  EXPECT_TRUE(line.starts_with("{\"@timestamp\":\"2026-12-21T02:16:39+08:00\",\"event\":{"));
  nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["event"]["action"], "scan");
  EXPECT_EQ(j["event"]["dataset"], "varnholt.scan");
  EXPECT_EQ(j["source"]["ip"], "192.0.2.2");
  EXPECT_EQ(j["destination"]["port"], 21);
  EXPECT_EQ(j["observer"]["hostname"], "sensor \"1\"");
  EXPECT_EQ(j["observer"]["type"], "honeypot");
  EXPECT_EQ(j["varnholt"]["scan"]["ports"], "21-23,443");
  EXPECT_EQ(j["varnholt"]["scan"]["kind"], nlohmann::json::array({"syn", "os"}));
  EXPECT_EQ(j["varnholt"]["scan"]["probes"], 9);
  EXPECT_EQ(j["varnholt"]["scan"]["first"], "2026-12-21T02:16:39+08:00");
  EXPECT_EQ(j["varnholt"]["scan"]["last"], "2026-12-21T02:16:41+08:00");
  EXPECT_EQ(j["varnholt"]["scan"]["verified"], false);
  // The flag is left out when the list is whole, not written as false, so a reader has to take its
  // absence as "complete".
  EXPECT_FALSE(j["varnholt"]["scan"].contains("ports_cut"));
  EXPECT_EQ(j["varnholt"]["watcher"]["lost"], 3);
  EXPECT_EQ(j["varnholt"]["watcher"]["merged"], 5);
  EXPECT_EQ(j["varnholt"]["watcher"]["limited"], 7);
  EXPECT_EQ(j["message"], "Scan from 192.0.2.2: 9 probes to 4 ports (syn,os); unverified source");
}

TEST(ScanRecord, SourcesOfBothFamiliesAndScansWithoutPorts) {
  ScanWindow v6 = Scan({}, ScanKindBit(ScanKind::kIcmpEcho) | ScanKindBit(ScanKind::kIcmpMask));
  // Given in capitals with its zeros spelled out, so the expected "2001:db8::2" proves that the
  // record carries the canonical short form and not the input text.
  v6.source = *records::ParseIpAddress("2001:DB8:0:0:0::2");
  nlohmann::json j = nlohmann::json::parse(FormatScanRecord(v6, kContext));
  EXPECT_EQ(j["source"]["ip"], "2001:db8::2");
  EXPECT_EQ(j["varnholt"]["scan"]["ports"], "");
  EXPECT_FALSE(j.contains("destination"));
  EXPECT_EQ(j["varnholt"]["scan"]["kind"], nlohmann::json::array({"icmp-echo", "icmp-mask"}));
}

TEST(ScanRecord, OverflowAndNoiseNameNoSource) {
  for (ScanShape shape : {ScanShape::kOverflow, ScanShape::kNoise}) {
    // The helper fills in a source here too. The record must drop it because of the shape alone,
    // since a summary of 4000 sources has no single address to name.
    ScanWindow window = Scan({80, 23}, ScanKindBit(ScanKind::kSyn));
    window.shape = shape;
    window.sources = 4000;
    window.ports_cut = shape == ScanShape::kOverflow;
    nlohmann::json j = nlohmann::json::parse(FormatScanRecord(window, kContext));
    EXPECT_EQ(j["event"]["action"], shape == ScanShape::kNoise ? "scan-noise" : "scan-overflow");
    EXPECT_FALSE(j.contains("source"));
    EXPECT_EQ(j["varnholt"]["scan"]["sources"], 4000);
    EXPECT_EQ(j["varnholt"]["scan"]["ports"], "23,80");
    EXPECT_EQ(j["varnholt"]["scan"].contains("ports_cut"), shape == ScanShape::kOverflow);
  }
}

TEST(ScanRecord, AFullSweepIsOneShortLineAndALongListIsCutAtARange) {
  ScanWindow sweep = Scan({}, ScanKindBit(ScanKind::kSyn));
  // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and the
  // loop would never end.
  for (std::uint32_t p = 1; p <= 65535; ++p) sweep.ports.Insert(static_cast<std::uint16_t>(p));
  std::string line = FormatScanRecord(sweep, kContext);
  EXPECT_LT(line.size(), 1024u);
  EXPECT_EQ(nlohmann::json::parse(line)["varnholt"]["scan"]["ports"], "1-65535");
  ScanWindow odd = Scan({}, ScanKindBit(ScanKind::kSyn));
  // Odd ports have no neighbours, so none of the 32768 can be joined into a range and the text
  // outgrows its bound. The window's own ports_cut is not set here; the formatter has to report
  // the cut it makes itself.
  for (std::uint32_t p = 1; p <= 65535; p += 2) odd.ports.Insert(static_cast<std::uint16_t>(p));
  nlohmann::json j = nlohmann::json::parse(FormatScanRecord(odd, kContext));
  const std::string ports = j["varnholt"]["scan"]["ports"];
  EXPECT_LE(ports.size(), kMostPortText);
  EXPECT_NE(ports.back(), ',');
  EXPECT_EQ(j["varnholt"]["scan"]["ports_cut"], true);
}

TEST(ScanRecord, EachKindReadsBackAsItself) {
  // One kind per record: a name written in the wrong place of the table
  // reads back as another kind.
  for (std::size_t i = 0; i < records::kScanKindCount; ++i) {
    const auto kind = static_cast<ScanKind>(i);
    // ICMP kinds carry no port, so their window is left without any and must read back as an empty
    // list, while the other kinds must give "21-22".
    const bool icmp = (records::kIcmpScanKinds & ScanKindBit(kind)) != 0;
    ScanWindow window = icmp ? Scan({}, ScanKindBit(kind)) : Scan({21, 22}, ScanKindBit(kind));
    const std::string line = FormatScanRecord(window, kContext);
    records::JsonEvent e;
    std::string_view why;
    ASSERT_TRUE(records::ParseJsonEvent(line, e, why)) << why << "\n" << line;
    EXPECT_EQ(e.kinds, ScanKindBit(kind)) << records::ScanKindName(kind);
    std::string read;
    records::AppendPortRanges(e.ports, read);
    EXPECT_EQ(read, icmp ? "" : "21-22") << records::ScanKindName(kind);
  }
}

TEST(ScanRecord, TheExporterReadsEveryShapeTheWatcherWrites) {
  for (ScanShape shape : {ScanShape::kScan, ScanShape::kOverflow, ScanShape::kNoise}) {
    ScanWindow window = Scan({}, ScanKindBit(ScanKind::kSyn) | ScanKindBit(ScanKind::kUdp));
    window.source = *records::ParseIpAddress("2001:db8::2");
    for (std::uint32_t p = 1; p <= 65535; ++p) window.ports.Insert(static_cast<std::uint16_t>(p));
    window.shape = shape;
    // A plain scan stands for one source and the summaries for many. The reader must return the
    // same count for each shape, along with the full 65535 ports unpacked from a single range.
    window.sources = shape == ScanShape::kScan ? 1 : 77;
    const std::string line = FormatScanRecord(window, kContext);
    records::JsonEvent e;
    std::string_view why;
    ASSERT_TRUE(records::ParseJsonEvent(line, e, why)) << why << "\n" << line;
    EXPECT_EQ(e.sources, window.sources);
    EXPECT_EQ(records::PortCount(e.ports), 65535u);
    EXPECT_EQ(e.kinds, window.kinds);
  }
}

TEST(ScanRecord, ATimeTheSystemCannotTellIsAFailureNotAMadeUpDate) {
  // This instant is 22:13:20 UTC on 14 November 2023, so the local date is the 14th or the 15th
  // depending on the zone. The prefix stops before that digit and holds in both cases.
  platform::Result<std::string> now = Rfc3339(1'700'000'000'000);
  ASSERT_TRUE(now) << now.error();
  EXPECT_TRUE(now->starts_with("2023-11-1")) << *now;
  // One value lies far past the calendar dates in use and the other one second before 1970. Both
  // must come back as an error with a reason, never as a string.
  for (std::int64_t wall_ms : {std::int64_t{INT64_MAX}, std::int64_t{-1000}}) {
    platform::Result<std::string> far = Rfc3339(wall_ms);
    ASSERT_FALSE(far) << *far;
    EXPECT_NE(far.error().find("cannot read the local time"), std::string::npos) << far.error();
  }
}

}  // namespace
}  // namespace varnholt::scan
