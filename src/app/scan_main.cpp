// varnholt-scan: records the probes that never complete a handshake (TCP
// SYN, FIN, NULL, Xmas, Maimon and stray ACK scans, UDP, SCTP and ICMP
// probes, over IPv4 and IPv6). Its own nftables table hands them to it
// through NFLOG; it writes one JSON line per scan. Linux only. This entry
// only wires the parts of src/scan together.
#include <chrono>
#include <string>
#include <vector>

#include "app/manual_page.h"
#include "cli/voice.h"
#include "config/config_file.h"
#include "platform/files.h"
#include "platform/host_name.h"
#include "platform/linux/nflog.h"
#include "platform/stop_signals.h"
#include "records/field_text.h"
#include "records/sensor_name.h"
#include "scan/options.h"
#include "scan/watcher.h"

namespace {

using namespace varnholt;
using namespace varnholt::scan;

constexpr cli::Voice kVoice("varnholt-scan");
// At stop, how long to read on for the probes the kernel still holds: more
// than its batch timeout.
constexpr int kDrainMs = 300;

Instant Now() {
  using namespace std::chrono;
  return {duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(),
          duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()};
}

std::string TableName() { return std::string(kTableFamily) + " " + std::string(kTableName); }

std::string PortText(const std::vector<std::uint16_t>& ports) {
  if (ports.empty()) return "none";
  std::string text;
  records::AppendPortRanges(ports, text);
  return text;
}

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

  // The records file next: one that cannot be ours (a link, a FIFO) ends
  // the run before the table is loaded.
  if (platform::Result<platform::AppendFile> out =
          platform::AppendFile::OpenRegular(cl.out.c_str());
      !out) {
    return kVoice.Fail(kExitFailed, out.error());
  } else if (platform::Status closed = out->Close(); !closed) {
    return kVoice.Fail(kExitFailed, closed.error());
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
             "), decoy ports " + PortText(decoy_ports) + ", threshold " +
             std::to_string(cl.threshold) + "; records to " + cl.out);

  CounterReader counters(cl);
  Watcher watcher(cl, sensor, decoy_ports, counters, Now());
  auto on_packet = [&watcher](const platform::LoggedPacket& packet) { watcher.OnPacket(packet); };
  auto say = [](std::string_view text) { kVoice.Say(std::string(text)); };
  int status = kExitOk;
  bool clock_failed = false;  // then nothing more is written, and said once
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
    if (platform::Status written = watcher.WriteClosed(say); !written) {
      kVoice.Say(written.error() + ": stopping");
      status = kExitFailed;
      clock_failed = true;
      break;
    }
    if (counters.TableGone()) {
      // Nothing reaches the watcher any more: end with a failure, so that
      // the service's restart loads the table again.
      kVoice.Say("table " + TableName() +
                 " is gone or emptied (was the ruleset or the table flushed?): stopping");
      status = kExitFailed;
      break;
    }
    Instant now = Now();
    if (cl.status_every_s > 0 && now.steady_ms - last_status_ms >= cl.status_every_s * 1000) {
      last_status_ms = now.steady_ms;
      kVoice.Say(watcher.Status("so far"));
    }
  }
  // The probes the kernel still gathers in a batch (flushed within
  // flush_centiseconds) belong to the scans about to be written.
  const std::int64_t drain_until = Now().steady_ms + kDrainMs;
  while (status == kExitOk && Now().steady_ms < drain_until) {
    platform::Result<platform::NflogReceive> got = socket->Receive(kDrainMs, on_packet, false);
    if (!got || got->timed_out) break;
    watcher.AddMalformed(got->batch.malformed);
  }
  watcher.SetNow(Now());
  watcher.CloseAll();
  counters.ReadNow();
  if (platform::Status written = clock_failed ? platform::Status{} : watcher.WriteClosed(say);
      !written) {
    kVoice.Say(written.error());
    status = kExitFailed;
  }
  if (!counters.TableGone()) {
    if (platform::Status removed =
            RunNft(cl, {"delete", "table", std::string(kTableFamily), std::string(kTableName)}, "",
                   "cannot remove table " + TableName());
        !removed) {
      kVoice.Say(removed.error());
      status = kExitFailed;
    }
  } else {
    // An emptied table is still there: it goes, so the restart starts clean.
    static_cast<void>(
        RunNft(cl, {"delete", "table", std::string(kTableFamily), std::string(kTableName)}, "",
               "cannot remove table " + TableName()));
  }
  kVoice.Say(watcher.Status("stopped"));
  return status;
}
