// varnholt-export: turns the decoy's log.log into JSON lines, CSV or CEF
// for a file, standard output or a syslog collector, or into alerts for
// Alertmanager; optionally with a metrics endpoint for Prometheus.
#include <cstdio>
#include <memory>
#include <string>

#include "app/manual_page.h"
#include "export/command_line.h"
#include "export/export_metrics.h"
#include "export/follow/exporter.h"
#include "export/follow/notices.h"
#include "export/follow/stop_source.h"
#include "export/forms/formats.h"
#include "export/sinks/alertmanager_sink.h"
#include "export/sinks/destination.h"
#include "export/sinks/file_sink.h"
#include "export/sinks/network_sink.h"
#include "http/metrics_server.h"
#include "platform/file_identity.h"
#include "platform/stop_signals.h"
#include "platform/text_encoding.h"
#include "records/json_event_reader.h"
#include "records/sensor_name.h"

namespace {

using namespace varnholt;
using namespace varnholt::exporter;

// True when writing path would change LOG: the same file or, for LOG "-",
// the file that standard input reads when redirected from one with <.
bool IsLog(const std::string& path, const std::string& log) {
  if (log == kStandardInputLog) return platform::IsStandardInputFile(path);
  return platform::SameRegularFile(path, log);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl;
  if (std::optional<int> status = cli::EndAtCommandLine(ParseCommandLine(argc, argv, cl),
                                                        cli::kExportVoice, ManualPageText())) {
    return *status;
  }
  platform::Result<Destination> parsed = ParseDestination(cl.to);
  if (!parsed) return cli::kExportVoice.Fail(kExitUsage, parsed.error());
  const Destination& destination = *parsed;
  // Writing into LOG, or the cursor over LOG or the output, would feed on
  // itself or destroy data.
  if (destination.kind == Destination::Kind::kFile && IsLog(destination.path, cl.log)) {
    return cli::kExportVoice.Fail(kExitUsage, "--to " + destination.path + " is LOG itself");
  }
  if (!cl.state.empty() && IsLog(cl.state, cl.log)) {
    return cli::kExportVoice.Fail(kExitUsage, "--state " + cl.state + " is LOG itself");
  }
  if (!cl.state.empty() && destination.kind == Destination::Kind::kFile &&
      platform::SameRegularFile(cl.state, destination.path)) {
    return cli::kExportVoice.Fail(kExitUsage, "--state " + cl.state + " is the --to file itself");
  }

  const bool alerts = destination.kind == Destination::Kind::kAlertmanager;
  if (alerts && cl.format_given) {
    return cli::kExportVoice.Fail(kExitUsage,
                                  "--format does not apply to alertmanager://, which takes alerts");
  }
  if (!alerts && cl.resolve_after) {
    return cli::kExportVoice.Fail(kExitUsage,
                                  "--resolve-after applies only to --to alertmanager://");
  }
  platform::Result<HostPort> metrics_address = HostPort{};
  if (!cl.metrics.empty()) metrics_address = ParseHostPort(cl.metrics);
  if (!metrics_address)
    return cli::kExportVoice.Fail(kExitUsage, "--metrics: " + metrics_address.error());

  platform::InstallStopSignals();
  std::optional<MessageTexts> texts = LoadMessageTexts();
  if (!texts) {
    return cli::kExportVoice.Fail(kExitDeliveryFailed,
                                  "this system cannot convert GBK text to UTF-8");
  }
  std::string sensor;
  if (cl.sensor) {
    sensor = platform::CommandLineTextToUtf8(*cl.sensor);
  } else {
    sensor = records::HostSensorName("varnholt-export");
  }
  sensor = records::CleanSensorName(sensor);
  const std::string log_name = platform::CommandLineTextToUtf8(cl.log);
  // Both go into every JSON line, which the exporter reads back only
  // within these limits.
  if (sensor.size() > records::kMaxSensorName) {
    return cli::kExportVoice.Fail(
        kExitUsage,
        "the sensor's name is longer than " + std::to_string(records::kMaxSensorName) + " bytes");
  }
  if (log_name.size() > records::kMaxLogPath) {
    return cli::kExportVoice.Fail(
        kExitUsage, "LOG's name is longer than " + std::to_string(records::kMaxLogPath) + " bytes");
  }
  EventFormatter formatter(alerts ? Format::kAlertmanager : cl.format, std::move(*texts), sensor,
                           log_name, cl.resolve_after.value_or(kDefaultResolveAfterSeconds));

  // The metrics outlive their server, whose thread reads them. Only made
  // when asked for: the counters by port take half a megabyte.
  std::unique_ptr<ExportMetrics> metrics;
  std::unique_ptr<http::MetricsServer> metrics_server;
  if (!cl.metrics.empty()) {
    metrics = std::make_unique<ExportMetrics>();
    auto started = http::MetricsServer::Start(metrics_address->host, metrics_address->port,
                                              [m = metrics.get()] { return m->Render(); });
    if (!started) return cli::kExportVoice.Fail(kExitUsage, started.error());
    metrics_server = std::move(*started);
  }

  std::unique_ptr<Sink> sink;
  std::string name;
  if (alerts) {
    // The sink's threads count a host's failures as they happen; the
    // metrics are atomics, safe from any thread.
    AlertmanagerCalls calls{[] { return ProgramStop().StopRequested(); },
                            [m = metrics.get()] {
                              if (m != nullptr) m->DeliveryFailed();
                            }};
    sink = MakeAlertmanagerSink(destination.alertmanagers, std::move(calls));
    name = cl.to;
  } else if (destination.kind == Destination::Kind::kNetwork) {
    sink = MakeNetworkSink(destination.network, sensor);
    name = cl.to;
  } else {
    // RFC 4180 ends rows with CR LF; JSON lines and CEF with LF.
    auto file = std::make_unique<FileSink>(
        destination.path, cl.format == Format::kCsv ? "\r\n" : "\n", formatter.Header(),
        LineShape{cl.format, formatter.LongestLine()});
    name = file->Name();
    // Opened now, so that the header of an empty CSV file and a file that
    // cannot be opened show at once; in --follow, delivery tries again.
    if (!file->Open() && !cl.follow)
      return cli::kExportVoice.Fail(kExitDeliveryFailed, file->Error());
    sink = std::move(file);
  }
  ExportSettings settings{cl.log, cl.input, cl.follow, cl.state, name, metrics.get()};
  return RunExport(settings, formatter, *sink);
}
