// varnholt-export: turns the decoy's log.log into JSON lines, CSV or CEF
// for a file, standard output or a syslog collector.
#include <cstdio>
#include <memory>
#include <string>

#include "app/manual_page.h"
#include "export/command_line.h"
#include "export/destination.h"
#include "export/exporter.h"
#include "export/file_sink.h"
#include "export/formats.h"
#include "export/network_sink.h"
#include "export/sensor_name.h"
#include "platform/file_identity.h"
#include "platform/host_name.h"
#include "platform/stop_signals.h"
#include "platform/text_encoding.h"

namespace {

using namespace varnholt;
using namespace varnholt::exporter;

void Say(const std::string& text) {
  std::string line = "varnholt-export: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int Fail(int status, const std::string& text) {
  Say(text);
  return status;
}

// True when both names stand for one existing file.
bool SameFile(const std::string& a, const std::string& b) {
  if (a == kStandardInputLog || b == kStandardInputLog) return false;
  if (a == b) return true;
  auto fa = platform::QueryRegularFile(a.c_str());
  auto fb = platform::QueryRegularFile(b.c_str());
  return fa && fb && fa->identity == fb->identity;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl;
  std::string error;
  switch (ParseCommandLine(argc, argv, cl, error)) {
    case CommandLineOutcome::kHelp:
      std::fputs(ManualPageText(), stdout);
      return kExitOk;
    case CommandLineOutcome::kError:
      return Fail(kExitUsage, error + " (see --help)");
    case CommandLineOutcome::kRun:
      break;
  }
  Destination destination;
  if (!ParseDestination(cl.to, destination, error)) return Fail(kExitUsage, error);
  // Writing into LOG, or the cursor over LOG or the output, would feed on
  // itself or destroy data.
  if (destination.kind == Destination::Kind::kFile && SameFile(destination.path, cl.log)) {
    return Fail(kExitUsage, "--to " + destination.path + " is LOG itself");
  }
  if (!cl.state.empty() && SameFile(cl.state, cl.log)) {
    return Fail(kExitUsage, "--state " + cl.state + " is LOG itself");
  }
  if (!cl.state.empty() && destination.kind == Destination::Kind::kFile &&
      SameFile(cl.state, destination.path)) {
    return Fail(kExitUsage, "--state " + cl.state + " is the --to file itself");
  }

  platform::InstallStopSignals();
  std::optional<MessageTexts> texts = LoadMessageTexts();
  if (!texts) return Fail(kExitDeliveryFailed, "this system cannot convert GBK text to UTF-8");
  std::string sensor;
  if (cl.sensor) {
    sensor = platform::CommandLineTextToUtf8(*cl.sensor);
  } else if (platform::Result<std::string> host = platform::HostName(); host) {
    sensor = *host;
  } else {
    Say(host.error() + "; the sensor is called localhost (--sensor names it)");
    sensor = "localhost";
  }
  sensor = CleanSensorName(sensor);
  EventFormatter formatter(cl.format, std::move(*texts), sensor,
                           platform::CommandLineTextToUtf8(cl.log));

  std::unique_ptr<Sink> sink;
  std::string name;
  if (destination.kind == Destination::Kind::kNetwork) {
    sink = MakeNetworkSink(destination.network, sensor);
    name = cl.to;
  } else {
    // RFC 4180 ends rows with CR LF; JSON lines and CEF with LF.
    auto file = std::make_unique<FileSink>(destination.path,
                                           cl.format == Format::kCsv ? "\r\n" : "\n",
                                           formatter.Header(),
                                           LineShape{cl.format, formatter.LongestLine()});
    name = file->Name();
    // Opened now, so that the header of an empty CSV file and a file that
    // cannot be opened show at once; in --follow, delivery tries again.
    if (!file->Open() && !cl.follow) return Fail(kExitDeliveryFailed, file->Error());
    sink = std::move(file);
  }
  ExportSettings settings{cl.log, cl.follow, cl.state, name};
  return RunExport(settings, formatter, *sink);
}
