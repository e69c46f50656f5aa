// A closed window as the exporter's JSON line: valid JSON with the scan's
// fields where a collector looks for them.
#include "scan/scan_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "records/json_event_reader.h"

namespace varnholt::scan {
namespace {

const RecordContext kContext{
    "sensor \"1\"", "2026-12-21T02:16:39+08:00", "2026-12-21T02:16:41+08:00", {3, 5, 7}};

TEST(ScanRecord, AWindowIsOneLineInTheExportersForm) {
  ScanWindow window;
  window.source = 0xc0000202;
  window.ports = {21, 22, 443};
  window.kinds = KindBit(ScanKind::kSyn) | KindBit(ScanKind::kOs);
  window.probes = 9;
  std::string line = FormatScanRecord(window, kContext);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.starts_with("{\"@timestamp\":\"2026-12-21T02:16:39+08:00\",\"event\":{"));
  nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["event"]["action"], "scan");
  EXPECT_EQ(j["event"]["dataset"], "varnholt.scan");
  EXPECT_EQ(j["source"]["ip"], "192.0.2.2");
  EXPECT_EQ(j["destination"]["port"], 21);
  EXPECT_EQ(j["observer"]["hostname"], "sensor \"1\"");
  EXPECT_EQ(j["observer"]["type"], "honeypot");
  EXPECT_EQ(j["varnholt"]["scan"]["ports"], nlohmann::json::array({21, 22, 443}));
  EXPECT_EQ(j["varnholt"]["scan"]["kind"], nlohmann::json::array({"syn", "os"}));
  EXPECT_EQ(j["varnholt"]["scan"]["probes"], 9);
  EXPECT_EQ(j["varnholt"]["scan"]["first"], "2026-12-21T02:16:39+08:00");
  EXPECT_EQ(j["varnholt"]["scan"]["last"], "2026-12-21T02:16:41+08:00");
  EXPECT_EQ(j["varnholt"]["scan"]["verified"], false);
  EXPECT_EQ(j["varnholt"]["watcher"]["lost"], 3);
  EXPECT_EQ(j["varnholt"]["watcher"]["merged"], 5);
  EXPECT_EQ(j["varnholt"]["watcher"]["limited"], 7);
  EXPECT_EQ(j["message"], "Scan from 192.0.2.2: 9 probes to 3 ports (syn,os); unverified source");
}

TEST(ScanRecord, TheOverflowWindowNamesNoSource) {
  ScanWindow window;
  window.overflow = true;
  window.sources = 4000;
  window.ports = {80};
  window.ports_cut = true;
  window.kinds = KindBit(ScanKind::kSyn);
  window.probes = 4000;
  nlohmann::json j = nlohmann::json::parse(FormatScanRecord(window, kContext));
  EXPECT_EQ(j["event"]["action"], "scan-overflow");
  EXPECT_FALSE(j.contains("source"));
  EXPECT_EQ(j["varnholt"]["scan"]["sources"], 4000);
  EXPECT_EQ(j["varnholt"]["scan"]["ports_cut"], true);
  EXPECT_EQ(KindList(KindBit(ScanKind::kAck) | KindBit(ScanKind::kFin)), "fin,ack");
}

TEST(ScanRecord, TheExporterReadsEveryKindOfRecordTheWatcherWrites) {
  ScanWindow one;
  one.source = 0xc0000202;
  one.ports = {0, 21, 65535};
  for (std::size_t i = 0; i < kScanKinds; ++i) one.kinds |= KindBit(static_cast<ScanKind>(i));
  one.probes = 1;
  ScanWindow merged = one;
  merged.overflow = true;
  merged.sources = 4096;
  merged.ports_cut = true;
  for (const ScanWindow& w : {one, merged}) {
    const std::string line = FormatScanRecord(w, kContext);
    records::JsonEvent e;
    std::string_view why;
    ASSERT_TRUE(records::ParseJsonEvent(line, e, why)) << why << "\n" << line;
    std::string read, written;
    records::AppendPortRanges(e.ports, read);
    records::AppendPortRanges(w.ports, written);
    EXPECT_EQ(read, written);
    EXPECT_EQ(e.kinds, w.kinds);  // the same names in the same order
    EXPECT_EQ(e.sources, w.sources);
    EXPECT_EQ(e.ports_cut, w.ports_cut);
  }
}

}  // namespace
}  // namespace varnholt::scan
