// The watcher's work between the NFLOG socket and the records file: each
// logged packet read into a probe and held in the scan table, the scans
// that ended written one line each, and the rules' counters read now and
// then on a thread of their own. The program's entry only wires these.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/nflog.h"
#include "platform/result.h"
#include "scan/options.h"
#include "scan/probe.h"
#include "scan/scan_record.h"
#include "scan/scan_table.h"

namespace varnholt::scan {

// Runs nft with args; a failure that says what did not work.
platform::Status RunNft(const CommandLine& cl, std::vector<std::string> args,
                        std::string_view input, std::string_view what);

// What a reading of the table found.
struct TableReading {
  std::optional<std::uint64_t> limited;  // packets the rate limits held back, when nft said
  bool gone = false;                     // no table, or one whose chains were flushed
};

// Lists the table's counters and its probe chain: the sum of the
// counters, and whether the chain still logs (a `flush table` empties the
// chains and leaves the table).
TableReading ReadTable(const CommandLine& cl);

// Reads the table now and then on a thread of its own; the last figure
// read is at hand at any time.
class CounterReader {
 public:
  explicit CounterReader(const CommandLine& cl);
  ~CounterReader();
  CounterReader(const CounterReader&) = delete;
  CounterReader& operator=(const CounterReader&) = delete;

  std::uint64_t Limited() const { return limited_.load(); }
  // True once a reading found the table gone or emptied.
  bool TableGone() const { return gone_.load(); }
  // Reads it now, on the caller's thread (at stop, before the table goes).
  void ReadNow() { Read(); }

 private:
  void Read();
  void Run();

  const CommandLine& cl_;
  std::atomic<std::uint64_t> limited_{0};
  std::atomic<bool> gone_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

class Watcher {
 public:
  Watcher(const CommandLine& cl, std::string sensor, const std::vector<std::uint16_t>& decoy_ports,
          const CounterReader& counters, Instant start);

  void OnPacket(const platform::LoggedPacket& packet);

  void SetNow(Instant now) { now_ = now; }
  void AddMalformed(std::size_t n) { unreadable_ = SaturatingAdd(unreadable_, n); }
  void AddOverrun() { overruns_ = SaturatingAdd(overruns_, 1); }

  void CloseExpired() { table_.CloseExpired(now_, closed_); }
  void CloseAll() { table_.CloseAll(now_, closed_); }

  // Writes the scans that ended, each record with one append. A failure
  // only when the local time cannot be read: nothing is written then, for a
  // record must not carry a made-up time. A file that cannot be written
  // is said and counted, and the watcher goes on.
  platform::Status WriteClosed(const std::function<void(std::string_view)>& say);

  std::string Status(std::string_view when) const;
  int WaitMs() const;

 private:
  const CommandLine& cl_;
  const CounterReader& counters_;
  std::string sensor_;
  IgnoreList ignore_;
  std::vector<bool> decoy_;
  ScanTable table_;
  std::vector<ScanWindow> closed_;
  Instant now_;
  WatcherCounts counts_;
  std::uint32_t last_sequence_ = 0;
  bool has_sequence_ = false;
  std::uint64_t probes_ = 0, records_ = 0, lost_records_ = 0, unreadable_ = 0, overruns_ = 0,
                data_ = 0;
};

// The time of a record: RFC 3339 in local time, or a failure.
platform::Result<std::string> Rfc3339(std::int64_t wall_ms);

}  // namespace varnholt::scan
