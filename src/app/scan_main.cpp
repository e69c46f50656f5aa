// varnholt-scan: records the probes that never complete a handshake (SYN,
// FIN, NULL, Xmas, Maimon and stray ACK scans). Its own nftables table
// hands them to it through NFLOG; it writes one JSON line per source and
// window. Linux only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/manual_page.h"
#include "cli/voice.h"
#include "config/config_file.h"
#include "platform/files.h"
#include "platform/host_name.h"
#include "platform/linux/nflog.h"
#include "platform/linux/run_program.h"
#include "platform/local_time.h"
#include "platform/stop_signals.h"
#include "records/event_time.h"
#include "records/sensor_name.h"
#include "scan/options.h"
#include "scan/probe.h"
#include "scan/scan_record.h"
#include "scan/windows.h"

namespace {

using namespace varnholt;
using namespace varnholt::scan;

constexpr cli::Voice kVoice("varnholt-scan");
constexpr int kLongestWaitMs = 250;
// How often the rules' limit counters are read. nft lists the table's sets
// with them, which takes a good part of a second under a flood, so they
// are read on a thread of their own and never hold up the reader.
constexpr int kCounterReadEveryMs = 10000;

Instant Now() {
  using namespace std::chrono;
  return {duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(),
          duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()};
}

std::string TableName() { return std::string(kTableFamily) + " " + std::string(kTableName); }

std::string Rfc3339(std::int64_t wall_ms) {
  std::int64_t seconds = wall_ms / 1000;
  platform::Result<platform::LocalTimestamp> local = platform::LocalTimeAt(seconds);
  if (!local) return "1970-01-01T00:00:00+00:00";
  return std::string(records::MakeEventTime(*local, seconds).Text());
}

std::string PortText(const std::vector<std::uint16_t>& ports) {
  if (ports.empty()) return "none";
  std::string text;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(ports[i]);
  }
  return text;
}

// Runs nft with args; a failure that says what did not work.
platform::Status RunNft(const CommandLine& cl, std::vector<std::string> args,
                        std::string_view input, std::string_view what) {
  args.insert(args.begin(), cl.nft);
  platform::Result<platform::ProgramRun> run = platform::RunProgram(args, input, false);
  if (!run) return platform::Failure{std::string(what) + ": " + run.error()};
  if (run->exit_code != 0) {
    return platform::Failure{std::string(what) + ": nft ended with status " +
                             std::to_string(run->exit_code)};
  }
  return {};
}

// The packets that the rules' rate limits held back so far: the sum of the
// table's counters. nullopt when nft cannot say; table_gone when it ran
// and found no table (a `flush ruleset`, say, took it).
std::optional<std::uint64_t> ReadLimitCounters(const CommandLine& cl, bool& table_gone) {
  table_gone = false;
  platform::Result<platform::ProgramRun> run =
      platform::RunProgram({cl.nft, "-j", "list", "counters", "table", std::string(kTableFamily),
                            std::string(kTableName)},
                           "", true);
  if (!run) return std::nullopt;
  if (run->exit_code != 0) {
    table_gone = true;
    return std::nullopt;
  }
  nlohmann::json listing = nlohmann::json::parse(run->output, nullptr, false);
  if (!listing.is_object() || !listing["nftables"].is_array()) return std::nullopt;
  std::uint64_t sum = 0;
  for (const nlohmann::json& item : listing["nftables"]) {
    if (!item.is_object() || !item.contains("counter")) continue;
    const nlohmann::json& counter = item["counter"];
    if (counter.is_object() && counter.contains("packets") &&
        counter["packets"].is_number_unsigned()) {
      sum += counter["packets"].get<std::uint64_t>();
    }
  }
  return sum;
}

// Reads the limit counters now and then on a thread of its own; the last
// figure read is at hand at any time.
class CounterReader {
 public:
  explicit CounterReader(const CommandLine& cl) : cl_(cl), thread_([this] { Run(); }) {}
  ~CounterReader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  CounterReader(const CounterReader&) = delete;
  CounterReader& operator=(const CounterReader&) = delete;

  std::uint64_t Limited() const { return limited_.load(); }
  // True once a reading found the table gone.
  bool TableGone() const { return gone_.load(); }
  // Reads them now, on the caller's thread (at stop, before the table goes).
  void ReadNow() { Read(); }

 private:
  void Read() {
    bool missing = false;
    std::optional<std::uint64_t> figure = ReadLimitCounters(cl_, missing);
    if (figure) limited_.store(std::max(limited_.load(), *figure));
    if (missing) gone_.store(true);
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      Read();
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(kCounterReadEveryMs),
                     [this] { return stopping_; });
    }
  }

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
  Watcher(const CommandLine& cl, std::string sensor, const CounterReader& counters)
      : cl_(cl),
        counters_(counters),
        sensor_(std::move(sensor)),
        ignore_(cl.ignore_ports, cl.ignore_sources),
        table_({cl.window_ms, cl.max_sources, cl.max_ports}) {}

  void OnPacket(const platform::LoggedPacket& packet) {
    if (packet.has_sequence) {
      if (has_sequence_) {
        // A gap in the group's numbering is packets the kernel could not
        // hand over; a step back (the group was bound afresh) is not.
        std::uint32_t gap = packet.sequence - (last_sequence_ + 1);
        if (gap < 0x80000000u) counts_.lost += gap;
      }
      last_sequence_ = packet.sequence;
      has_sequence_ = true;
    }
    Probe probe;
    if (ParseProbe(packet.payload, probe) != ParseOutcome::kProbe) {
      ++unreadable_;
      return;
    }
    ++probes_;
    if (ignore_.Ignores(probe.source, probe.port)) return;
    table_.Add(probe.source, probe.port, probe.kind, now_, closed_);
  }

  void SetNow(Instant now) { now_ = now; }
  void AddMalformed(std::size_t n) { unreadable_ += n; }
  void AddOverrun() { ++overruns_; }

  void CloseExpired() { table_.CloseExpired(now_.steady_ms, closed_); }
  void CloseAll() { table_.CloseAll(closed_); }

  // Writes the windows that ended, each record with one append.
  void WriteClosed() {
    if (closed_.empty()) return;
    counts_.limited = counters_.Limited();
    counts_.merged = table_.Counts().merged_probes;
    platform::Result<platform::AppendFile> out = platform::AppendFile::Open(cl_.out.c_str());
    std::size_t failed = 0;
    std::string error;
    for (const ScanWindow& window : closed_) {
      std::string first = Rfc3339(window.first_ms), last = Rfc3339(window.last_ms);
      std::string line = FormatScanRecord(window, {sensor_, first, last, counts_});
      line.push_back('\n');
      platform::Status appended = out ? out->AppendStored(line) : out.failure();
      if (appended) {
        ++records_;
      } else {
        ++failed;
        error = appended.error();
      }
    }
    if (out && failed == 0) {
      if (platform::Status closed = out->Close(); !closed) {
        failed = closed_.size();
        error = closed.error();
      }
    }
    if (failed > 0) {
      lost_records_ += failed;
      kVoice.Say(std::to_string(failed) + " record(s) not stored: " + error);
    }
    closed_.clear();
  }

  void SayStatus(std::string_view when) const {
    kVoice.Say(std::string(when) + ": " + std::to_string(probes_) + " probes, " +
               std::to_string(records_) + " records written, " + std::to_string(lost_records_) +
               " not stored; " + std::to_string(counts_.lost) + " probes lost before reading (" +
               std::to_string(overruns_) + " overruns), " +
               std::to_string(table_.Counts().merged_probes) + " merged into overflow records, " +
               std::to_string(counters_.Limited()) + " held back by the rate limits, " +
               std::to_string(unreadable_) + " unreadable; " +
               std::to_string(table_.OpenWindows()) + " windows open");
  }

  int WaitMs() const {
    std::optional<std::int64_t> next = table_.NextExpiry();
    if (!next) return kLongestWaitMs;
    std::int64_t wait = *next - now_.steady_ms;
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, kLongestWaitMs));
  }

 private:
  const CommandLine& cl_;
  const CounterReader& counters_;
  std::string sensor_;
  IgnoreList ignore_;
  WindowTable table_;
  std::vector<ScanWindow> closed_;
  Instant now_;
  WatcherCounts counts_;
  std::uint32_t last_sequence_ = 0;
  bool has_sequence_ = false;
  std::uint64_t probes_ = 0, records_ = 0, lost_records_ = 0, unreadable_ = 0, overruns_ = 0;
};

std::vector<std::uint16_t> DecoyPorts(const CommandLine& cl) {
  if (cl.decoy_ports) return ExpandPorts(*cl.decoy_ports);
  platform::Result<platform::TextReader> reader = platform::TextReader::Open(cl.config.c_str());
  if (!reader) {
    kVoice.Say(reader.error() + ": no decoy ports (a SYN counts only where nothing listens)");
    return {};
  }
  std::string text(config::kStartupTextLimit, '\0');
  platform::Result<std::size_t> read = reader->Read(text.data(), text.size());
  if (!read) {
    kVoice.Say(read.error() + ": no decoy ports (a SYN counts only where nothing listens)");
    return {};
  }
  text.resize(*read);
  return DecoyPortsFromConfig(text);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl;
  if (std::optional<int> status = cli::EndAtCommandLine(ParseCommandLine(argc, argv, cl), kVoice,
                                                        varnholt::ManualPageText())) {
    return *status;
  }
  platform::InstallStopSignals();
  std::string sensor = cl.sensor ? *cl.sensor : records::HostSensorName("varnholt-scan");
  sensor = records::CleanSensorName(sensor);
  const std::vector<std::uint16_t> decoy_ports = DecoyPorts(cl);

  // The socket first: without the capability nothing else is tried, and
  // no table is left behind that nobody reads.
  platform::NflogSettings settings;
  settings.group = cl.group;
  platform::NflogFailure why = platform::NflogFailure::kNone;
  platform::Result<platform::NflogSocket> socket = platform::NflogSocket::Open(settings, why);
  if (!socket) {
    if (why == platform::NflogFailure::kNotPermitted) {
      return kVoice.Fail(kExitNotPermitted, "needs CAP_NET_ADMIN: " + socket.error());
    }
    if (why == platform::NflogFailure::kUnsupported) {
      return kVoice.Fail(kExitNoKernelSupport, "this kernel has no NFLOG: " + socket.error());
    }
    return kVoice.Fail(kExitFailed, socket.error());
  }

  // The file replaces a table of that name left by an earlier run, in one
  // transaction.
  if (platform::Status loaded =
          RunNft(cl, {"-f", cl.rules}, "", "cannot load the rules in " + cl.rules);
      !loaded) {
    return kVoice.Fail(kExitNoKernelSupport, loaded.error());
  }
  const std::string elements = FormatSetElements(decoy_ports, cl.ignore_ports, cl.ignore_sources);
  if (!elements.empty()) {
    if (platform::Status filled = RunNft(cl, {"-f", "-"}, elements, "cannot fill the table's sets");
        !filled) {
      static_cast<void>(
          RunNft(cl, {"delete", "table", std::string(kTableFamily), std::string(kTableName)}, "",
                 "cannot remove the table"));
      return kVoice.Fail(kExitNoKernelSupport, filled.error());
    }
  }
  kVoice.Say("watching with table " + TableName() + " (NFLOG group " + std::to_string(cl.group) +
             "), decoy ports " + PortText(decoy_ports) + "; records to " + cl.out);

  CounterReader counters(cl);
  Watcher watcher(cl, sensor, counters);
  auto on_packet = [&watcher](const platform::LoggedPacket& packet) { watcher.OnPacket(packet); };
  int status = kExitOk;
  watcher.SetNow(Now());
  std::int64_t last_status_ms = Now().steady_ms;
  while (!platform::StopRequested()) {
    platform::Result<platform::NflogReceive> got = socket->Receive(watcher.WaitMs(), on_packet);
    watcher.SetNow(Now());
    if (!got) {
      kVoice.Say(got.error());
      status = kExitFailed;
      break;
    }
    if (got->overrun) watcher.AddOverrun();
    watcher.AddMalformed(got->batch.malformed);
    watcher.CloseExpired();
    watcher.WriteClosed();
    if (counters.TableGone()) {
      // Nothing reaches the watcher any more: end with a failure, so that
      // the service's restart loads the table again.
      kVoice.Say("table " + TableName() + " is gone (was the ruleset flushed?): stopping");
      status = kExitFailed;
      break;
    }
    Instant now = Now();
    if (cl.status_every_s > 0 && now.steady_ms - last_status_ms >= cl.status_every_s * 1000) {
      last_status_ms = now.steady_ms;
      watcher.SayStatus("so far");
    }
  }
  watcher.SetNow(Now());
  watcher.CloseAll();
  counters.ReadNow();
  watcher.WriteClosed();
  if (!counters.TableGone()) {
    if (platform::Status removed =
            RunNft(cl, {"delete", "table", std::string(kTableFamily), std::string(kTableName)}, "",
                   "cannot remove table " + TableName());
        !removed) {
      kVoice.Say(removed.error());
      status = kExitFailed;
    }
  }
  watcher.SayStatus("stopped");
  return status;
}
