// CLI11 parses the command line: it gives exact messages for unknown
// options, missing values and bad choices, and is header-only, so the
// Windows build uses it as it is. The help text is our own, laid out like
// a manual page.
#include "export/command_line.h"

#include <CLI/CLI.hpp>

#include "export/alert_json.h"

namespace varnholt::exporter {

const char* UsageText() {
  return R"(NAME
    varnholt-export - turn the decoy's log.log into JSON lines, CSV or CEF

SYNOPSIS
    varnholt-export [--format jsonl|csv|cef] [--to DEST] [--follow]
                    [--state FILE] [--sensor NAME] [LOG]

DESCRIPTION
    Reads the connection records of LOG (default: log.log in the current
    directory) and writes one event per record: a connect record (visitor's
    address, probed port, local date and time) or a disconnect record. LOG
    is only read, never changed. Bytes that form no record are skipped, and
    standard error says where (the first ten stretches, then a count).

OPTIONS
    --format jsonl|csv|cef
        jsonl (default): one JSON object per line in the Elastic Common
        Schema's field names (@timestamp, event.*, source.ip,
        destination.port, observer.*, log.file.path, log.offset, message).
        csv: RFC 4180 rows under the header
        timestamp,action,source_ip,destination_port,sensor,offset (no
        header when appending to a file that is not empty).
        cef: CEF:0|Varnholt|Varnholt|1.0|connect|... lines, rt in
        milliseconds since the epoch.

    --to DEST
        -           standard output (default)
        PATH        a file, appended to, created when absent
        udp://HOST:PORT, tcp://HOST:PORT, relp://HOST:PORT
                    RFC 5424 syslog messages whose MSG is the formatted
                    line: one per datagram over UDP, octet-counted over TCP
                    (RFC 6587), each acknowledged by the collector over
                    RELP. HOSTNAME is the sensor name, APP-NAME varnholt,
                    MSGID connect or disconnect.

    --follow
        Keep reading records as they are appended, like tail -F: finish a
        file renamed away and go on with the new LOG; start again from the
        beginning of a truncated LOG; wait for a LOG that does not exist
        yet. A failed delivery is tried again after 1 s, doubling up to
        30 s. SIGINT or SIGTERM (Ctrl-C, Ctrl-Break) end it with status 0
        after delivering what was read.

    --state FILE
        Keep a cursor in FILE: which file LOG was (its identity) and the
        offset up to which every record has been delivered. Saved
        atomically, only after the events before it are delivered; a new
        run with the same FILE starts there. After a crash an event may be
        delivered twice, both copies with the same log.offset.

    --sensor NAME
        The observer's name in every event (default: the host name).

    -h, --help
        Print this text.

EXIT STATUS
    0   every record read was delivered
    1   delivery failed (in a run without --follow)
    2   a usage error, an unusable state file, or an unreadable LOG in a
        run without --follow

EXAMPLES
    varnholt-export --follow --state export.state --to events.jsonl
    varnholt-export --format csv log.log > events.csv
    varnholt-export --follow --state relp.state --to relp://collector:2514
)";
}

CommandLineOutcome ParseCommandLine(int argc, const char* const* argv, CommandLine& out,
                                    std::string& error) {
  CLI::App app("varnholt-export", "varnholt-export");
  app.set_help_flag();  // our own help text instead
  app.allow_windows_style_options(false);  // a LOG path may begin with '/'
  bool help = false;
  std::string format = "jsonl";
  std::string sensor;
  std::string resolve_after;
  app.add_flag("-h,--help", help);
  app.add_option("--format", format)->check(CLI::IsMember({"jsonl", "csv", "cef"}));
  app.add_option("--to", out.to);
  app.add_flag("--follow", out.follow);
  app.add_option("--state", out.state);
  CLI::Option* sensor_option = app.add_option("--sensor", sensor);
  CLI::Option* resolve_option = app.add_option("--resolve-after", resolve_after);
  CLI::Option* metrics_option = app.add_option("--metrics", out.metrics);
  app.add_option("LOG", out.log);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    error = e.what();
    for (char& c : error) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return CommandLineOutcome::kError;
  }
  if (help) return CommandLineOutcome::kHelp;
  out.format = *ParseFormat(format);
  out.format_given = app.get_option("--format")->count() > 0;
  if (resolve_option->count() > 0) {
    out.resolve_after = ParseDuration(resolve_after);
    if (!out.resolve_after) {
      error = "--resolve-after: '" + resolve_after +
              "' is not a duration such as 30s, 5m or 1h (at most 7 days)";
      return CommandLineOutcome::kError;
    }
  }
  if (metrics_option->count() > 0 && out.metrics.empty()) {
    error = "--metrics: the address is empty (HOST:PORT)";
    return CommandLineOutcome::kError;
  }
  if (sensor_option->count() > 0) {
    if (sensor.empty()) {
      error = "--sensor: the name is empty";
      return CommandLineOutcome::kError;
    }
    out.sensor = sensor;
  }
  if (out.log.empty()) {
    error = "LOG: the name is empty";
    return CommandLineOutcome::kError;
  }
  if (app.get_option("--state")->count() > 0 && out.state.empty()) {
    error = "--state: the name is empty";
    return CommandLineOutcome::kError;
  }
  return CommandLineOutcome::kRun;
}

}  // namespace varnholt::exporter
