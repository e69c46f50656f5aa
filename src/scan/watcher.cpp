/*
 * Turns logged packets into probes, collects them in a scan table and appends one line per ended
 * scan to the output file, while a second thread polls nft for the rule counters. OnPacket and the
 * two Close calls move finished windows into closed_, and WriteClosed empties it, so it has to run
 * after them for records to reach the file. Table times come from the moment last given to SetNow,
 * so that is set before packets are handed in or windows are closed. The reader thread shares only
 * two atomics with the watcher, so a slow nft run does not delay packets.
 */
#include "scan/watcher.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/linux/run_program.h"
#include "platform/local_time.h"
#include "records/event_time.h"

namespace varnholt::scan {

namespace {

constexpr int kLongestWaitMs = 250;
// How often the rules' counters are read. nft lists the table's counters,
// which takes a good part of a second under a flood, so they are read on a
// thread of their own and never hold up the reader.
constexpr int kCounterReadEveryMs = 10000;

// Puts the program in front and the table's family and name behind, so head must end where nft
// expects a table: {"-j", "list", "counters", "table"} becomes nft -j list counters table, then
// family and name.
std::vector<std::string> TableArgs(const CommandLine& cl, std::vector<std::string> head) {
  head.insert(head.begin(), cl.nft);
  head.emplace_back(kTableFamily);
  head.emplace_back(kTableName);
  return head;
}

}  // namespace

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

TableReading ReadTable(const CommandLine& cl) {
  TableReading reading;
  platform::Result<platform::ProgramRun> run =
      platform::RunProgram(TableArgs(cl, {"-j", "list", "counters", "table"}), "", true);
  // An nft that could not be run says nothing about the table, so gone stays false and limited
  // stays empty; only a non-zero exit counts as a missing table.
  if (!run) return reading;
  if (run->exit_code != 0) {
    reading.gone = true;
    return reading;
  }
  // With exceptions off, bad JSON gives a discarded value that fails is_object(), and limited
  // stays unset. That differs from a sum of 0, which is a real reading.
  nlohmann::json listing = nlohmann::json::parse(run->output, nullptr, false);
  if (listing.is_object() && listing["nftables"].is_array()) {
    std::uint64_t sum = 0;
    for (const nlohmann::json& item : listing["nftables"]) {
      if (!item.is_object() || !item.contains("counter")) continue;
      const nlohmann::json& counter = item["counter"];
      if (counter.is_object() && counter.contains("packets") &&
          counter["packets"].is_number_unsigned()) {
        sum = SaturatingAdd(sum, counter["packets"].get<std::uint64_t>());
      }
    }
    reading.limited = sum;
  }
  // The probe chain ends in the log statement: without it (the table's
  // chains were flushed) nothing reaches the watcher any more.
  std::vector<std::string> chain = {
      cl.nft, "-j", "list", "chain", std::string(kTableFamily), std::string(kTableName), "probe"};
  platform::Result<platform::ProgramRun> rules = platform::RunProgram(chain, "", true);
  if (rules && (rules->exit_code != 0 || rules->output.find("\"log\"") == std::string::npos))
    reading.gone = true;
  return reading;
}

CounterReader::CounterReader(const CommandLine& cl) : cl_(cl), thread_([this] { Run(); }) {}

CounterReader::~CounterReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The join waits for a reading in progress, so stopping can take as long as the nft runs it is
  // in.
  thread_.join();
}

void CounterReader::Read() {
  TableReading reading = ReadTable(cl_);
  if (reading.limited) limited_.store(std::max(limited_.load(), *reading.limited));
  // Nothing sets this back to false: one reading that found the table gone holds for the life of
  // the reader.
  if (reading.gone) gone_.store(true);
}

void CounterReader::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The mutex is free while nft runs, so the destructor can set stopping_ meanwhile. The wait
    // tests the flag under the lock before it sleeps, so a notify sent during a reading is not
    // missed.
    lock.unlock();
    Read();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(kCounterReadEveryMs),
                   [this] { return stopping_; });
  }
}

platform::Result<std::string> Rfc3339(std::int64_t wall_ms) {
  const std::int64_t seconds = wall_ms / 1000;
  // RFC 3339 has four-digit years from 1970 on here: a clock outside them
  // is as unreadable as one that fails.
  constexpr std::int64_t kLastSecondOf9999 = 253402300799;
  if (seconds < 0 || seconds > kLastSecondOf9999)
    return platform::Failure{"cannot read the local time: the clock says " +
                             std::to_string(seconds) + " s since 1970"};
  platform::Result<platform::LocalTimestamp> local = platform::LocalTimeAt(seconds);
  if (!local) return platform::Failure{"cannot read the local time: " + local.error()};
  return std::string(records::MakeEventTime(*local, seconds).Text());
}

// cl and counters are kept by reference and must outlive the watcher. decoy_ has a place for each
// 16-bit port, so no port can index past its end.
Watcher::Watcher(const CommandLine& cl, std::string sensor,
                 const std::vector<std::uint16_t>& decoy_ports, const CounterReader& counters,
                 Instant start)
    : cl_(cl),
      counters_(counters),
      sensor_(std::move(sensor)),
      ignore_(cl.ignore_ports, cl.ignore_sources),
      decoy_(65536, false),
      table_({cl.quiet_ms, cl.max_scan_ms, cl.noise_every_ms, cl.threshold, cl.max_sources},
             start.steady_ms, start.wall_ms),
      now_(start) {
  for (std::uint16_t port : decoy_ports) decoy_[port] = true;
}

void Watcher::OnPacket(const platform::LoggedPacket& packet) {
  if (packet.has_sequence) {
    if (has_sequence_) {
      // A gap in the group's numbering is packets the kernel could not
      // hand over; a step back (the group was bound afresh) is not.
      std::uint32_t gap = packet.sequence - (last_sequence_ + 1);
      // Unsigned arithmetic makes this hold across the wrap. After 7, packet 11 gives a gap of 3
      // and packet 8 gives 0; packet 5 gives 4294967293, which is in the upper half and so is
      // taken as a step back. After 4294967295, packet 0 gives 0.
      if (gap < 0x80000000u) counts_.lost = SaturatingAdd(counts_.lost, gap);
    }
    last_sequence_ = packet.sequence;
    has_sequence_ = true;
  }
  Probe probe;
  const ParseOutcome outcome = ParseProbe(packet.payload, probe);
  if (outcome == ParseOutcome::kCarriesData || outcome == ParseOutcome::kNotAProbe) {
    data_ = SaturatingAdd(data_, 1);
    return;
  }
  if (outcome != ParseOutcome::kProbe) {
    unreadable_ = SaturatingAdd(unreadable_, 1);
    return;
  }
  probes_ = SaturatingAdd(probes_, 1);
  std::optional<std::uint16_t> port;
  if (probe.has_port) port = probe.port;
  // Ignored probes are already in probes_, so the status line counts them although they never
  // reach the table.
  if (ignore_.Ignores(probe.source, port)) return;
  table_.Add({probe.source, port, probe.kind, probe.has_port && decoy_[probe.port]}, now_, closed_);
}

platform::Status Watcher::WriteClosed(const std::function<void(std::string_view)>& say) {
  if (closed_.empty()) return {};
  // Refreshed once per batch, so all records written together carry the same counts.
  counts_.limited = counters_.Limited();
  counts_.merged = table_.Counts().merged_probes;
  std::vector<std::string> lines;
  lines.reserve(closed_.size());
  for (const ScanWindow& window : closed_) {
    platform::Result<std::string> first = Rfc3339(window.first_ms);
    platform::Result<std::string> last = Rfc3339(window.last_ms);
    // Leaves before closed_ is cleared, so the windows stay held and a later call tries them
    // again.
    if (!first) return first.failure();
    if (!last) return last.failure();
    lines.push_back(FormatScanRecord(window, {sensor_, *first, *last, counts_}));
    lines.back().push_back('\n');
  }
  // From here on the windows exist only as lines: those that cannot be stored are counted as lost,
  // not retried.
  closed_.clear();
  platform::Result<platform::AppendFile> out = platform::AppendFile::OpenRegular(cl_.out.c_str());
  std::size_t stored = 0;
  std::string error;
  for (const std::string& line : lines) {
    // A failed append does not end the loop; the later lines are still tried, and the message
    // carries the last error.
    platform::Status appended = out ? out->AppendStored(line) : out.failure();
    if (appended) {
      ++stored;
    } else {
      error = appended.error();
    }
  }
  if (out && stored == lines.size()) {
    // A failed close may have lost what the writes took: none counts as stored.
    if (platform::Status closed = out->Close(); !closed) {
      stored = 0;
      error = closed.error();
    }
  }
  records_ = SaturatingAdd(records_, stored);
  const std::size_t failed = lines.size() - stored;
  if (failed > 0) {
    lost_records_ = SaturatingAdd(lost_records_, failed);
    say(std::to_string(failed) + " record(s) not stored: " + error);
  }
  return {};
}

std::string Watcher::Status(std::string_view when) const {
  const TableCounts& t = table_.Counts();
  return std::string(when) + ": " + std::to_string(probes_) + " probes, " +
         std::to_string(records_) + " records written, " + std::to_string(lost_records_) +
         " not stored; " + std::to_string(t.noise_sources) + " background sources (" +
         std::to_string(t.noise_probes) + " probes) below the threshold; " +
         std::to_string(counts_.lost) + " probes lost before reading (" +
         std::to_string(overruns_) + " overruns), " + std::to_string(t.merged_probes) +
         " merged into overflow records, " + std::to_string(counters_.Limited()) +
         " held back by the rate limits, " + std::to_string(data_) + " not probes, " +
         std::to_string(unreadable_) + " unreadable; " + std::to_string(table_.HeldSources()) +
         " sources held";
}

int Watcher::WaitMs() const {
  std::optional<std::int64_t> next = table_.NextExpiry();
  if (!next) return kLongestWaitMs;
  std::int64_t wait = *next - now_.steady_ms;
  // An expiry already past gives 0, and one 400 ms ahead gives 250. Clamping comes before the
  // cast, so a distant expiry cannot overflow int.
  return static_cast<int>(std::clamp<std::int64_t>(wait, 0, kLongestWaitMs));
}

}  // namespace varnholt::scan
