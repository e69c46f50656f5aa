// What the page shows, as plain numbers: the aggregator fills it, the page
// renders it, and the tests read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/ip_address.h"
#include "records/scan_kinds.h"
#include "report/calendar.h"

namespace varnholt::report {

enum class Bucket : std::uint8_t { kMinute, kHour, kDay, kMonth, kYear, kDecade };

inline constexpr std::size_t kBuckets = 6;

const char* BucketName(Bucket b);

// The bucket of a timeline over a period of span seconds (its last second
// minus its first): minutes up to 6 hours, hours up to 14 days, days up to
// 3 years (1096 days), months up to a century, years up to a thousand
// years, decades beyond (the records' years end at 9999), so that a
// timeline never has more than about 1 200 buckets.
Bucket ChooseBucket(LocalSeconds span);

// The number of a bucket that holds t, and the first second of a bucket.
std::int64_t BucketOf(Bucket b, LocalSeconds t);
LocalSeconds BucketStart(Bucket b, std::int64_t bucket);
std::string BucketLabel(Bucket b, LocalSeconds start);

// A /24 network: the address with its last octet cleared.
constexpr std::uint32_t NetworkOf(std::uint32_t address) { return address & 0xffffff00u; }

enum class Behaviour : std::uint8_t { kScanner, kRepeater, kOther };

// The rules, as the page states them.
inline constexpr unsigned kScanPorts = 5;
inline constexpr LocalSeconds kScanWindow = 60;
inline constexpr unsigned kRepeatConnections = 10;

// What most rows count: connections and the distinct sources that made
// them; each row adds what it counts them under.
struct Visits {
  std::uint64_t connections = 0;
  std::uint64_t sources = 0;
};

struct TimelineRow : Visits {
  LocalSeconds start = 0;
};

struct PortRow : Visits {
  std::uint32_t port = 0;
};

struct SourceRow {
  std::uint32_t address = 0;
  std::uint64_t connections = 0;
  LocalSeconds first = 0;
  LocalSeconds last = 0;
  std::uint32_t port_count = 0;
  std::vector<std::uint16_t> ports;    // the first ten, in order first touched
  std::vector<std::uint16_t> sensors;  // indices of SensorNames
  Behaviour behaviour = Behaviour::kOther;
};

struct NetworkRow : Visits {
  std::uint32_t network = 0;
};

using BehaviourRow = Visits;

struct SensorRow {
  std::uint16_t sensor = 0;
  std::uint64_t connections = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t sources = 0;
  LocalSeconds first = 0;
  LocalSeconds last = 0;
};

// The scan watcher's records, kept apart from the visits: their sources
// are not verified (anyone can forge them), so they count as no
// connection and no source of a visit.
struct ScanPortRow {
  std::uint32_t port = 0;
  std::uint64_t records = 0;  // scan records that name the port
};

// Ports as ranges, ascending: [first, last] each.
using PortRange = std::pair<std::uint16_t, std::uint16_t>;

struct ScanSourceRow {
  records::IpAddress address;  // IPv4 or IPv6
  std::uint64_t records = 0;
  std::uint64_t probes = 0;
  LocalSeconds first = 0;
  LocalSeconds last = 0;
  records::ScanKinds kinds = 0;
  std::uint32_t port_count = 0;
  bool ports_cut = false;  // more ports than the ranges kept: port_count is "at least"
  std::vector<PortRange> ports;
  std::vector<std::uint16_t> sensors;  // indices of SensorNames
};

struct ScanData {
  std::uint64_t records = 0;  // both kinds
  std::uint64_t probes = 0;   // both kinds
  std::uint64_t sources = 0;  // distinct addresses named
  std::uint64_t ports = 0;    // distinct ports probed
  // Records of many sources merged (under a flood), named under no address.
  std::uint64_t overflow_records = 0;
  std::uint64_t overflow_sources = 0;
  std::uint64_t overflow_probes = 0;
  // Summaries of background sources below the watcher's scan threshold:
  // counted here only, in no other figure.
  std::uint64_t noise_records = 0;
  std::uint64_t noise_sources = 0;
  std::uint64_t noise_probes = 0;
  std::array<std::uint64_t, records::kScanKindCount> kinds{};  // records per kind
  std::vector<ScanPortRow> ports_top;                          // by records
  std::vector<ScanSourceRow> top_sources;                      // by probes
};

struct ReportData {
  std::uint64_t connections = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t sources = 0;
  std::uint64_t networks = 0;
  std::uint64_t ports = 0;           // distinct ports probed
  std::uint64_t outside_period = 0;  // records left out by --since/--until

  // The period shown: from --since or the first record to --until or the
  // last; unset when there is neither.
  std::optional<LocalSeconds> period_start;
  std::optional<LocalSeconds> period_end;

  // The clock hour with the most connections (its first second).
  std::optional<LocalSeconds> busiest_hour;
  std::uint64_t busiest_hour_connections = 0;

  Bucket bucket = Bucket::kHour;
  std::vector<TimelineRow> timeline;  // every bucket of the period, empty ones too

  std::array<std::array<std::uint64_t, 24>, 7> heat{};  // [Monday..Sunday][hour]

  std::vector<PortRow> ports_top;  // by connections
  PortRow other_ports;             // the rest: port = how many ports

  std::vector<SourceRow> top_sources;
  std::vector<NetworkRow> top_networks;

  BehaviourRow scanners, repeaters, others;

  Bucket new_sources_bucket = Bucket::kDay;
  std::vector<TimelineRow> new_sources;  // buckets with new sources only; connections unused

  std::vector<SensorRow> sensors;

  ScanData scans;
};

}  // namespace varnholt::report
