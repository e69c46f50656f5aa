// CLI11 parses the command line (cli/arguments.h). The help text is the
// manual page, compiled in by the build (app/manual_page.h).
#include "export/command_line.h"

#include "cli/arguments.h"
#include "export/forms/alert_json.h"

namespace varnholt::exporter {

// CLI11 writes some options straight into out and the others into local strings, which are
// converted and checked after the parse. A failure can therefore leave out partly filled.
platform::Result<cli::CommandLineOutcome> ParseCommandLine(int argc, const char* const* argv,
                                                           CommandLine& out) {
  using platform::Failure;
  CLI::App app("varnholt-export", "varnholt-export");
  cli::PrepareArguments(app);
  std::string input = "auto";
  std::string format = "jsonl";
  std::string sensor;
  std::string resolve_after;
  // The check limits the text to these names, so the parsed kind is dereferenced below without a
  // test; --format relies on the same.
  app.add_option("--input", input)->check(CLI::IsMember({"auto", "log", "jsonl"}));
  app.add_option("--format", format)->check(CLI::IsMember({"jsonl", "csv", "cef"}));
  app.add_option("--to", out.to);
  app.add_flag("--follow", out.follow);
  app.add_option("--state", out.state);
  CLI::Option* sensor_option = app.add_option("--sensor", sensor);
  CLI::Option* resolve_option = app.add_option("--resolve-after", resolve_after);
  CLI::Option* metrics_option = app.add_option("--metrics", out.metrics);
  app.add_option("LOG", out.log);
  platform::Result<cli::CommandLineOutcome> parsed = cli::ParseArguments(app, argc, argv);
  // Help and parse errors leave here, before the local strings are converted.
  if (!parsed || *parsed == cli::CommandLineOutcome::kHelp) return parsed;
  out.input = *records::ParseInputKind(input);
  out.format = *ParseFormat(format);
  // The text alone cannot tell: "jsonl" is also the default.
  out.format_given = app.get_option("--format")->count() > 0;
  if (resolve_option->count() > 0) {
    out.resolve_after = ParseDuration(resolve_after);
    if (!out.resolve_after) {
      return Failure{"--resolve-after: '" + resolve_after +
                     "' is not a duration such as 30s, 5m or 1h (at most 7 days)"};
    }
  }
  // An empty metrics means no endpoint, so an empty value given by hand would silently switch it
  // off.
  if (metrics_option->count() > 0 && out.metrics.empty()) {
    return Failure{"--metrics: the address is empty (HOST:PORT)"};
  }
  if (sensor_option->count() > 0) {
    if (sensor.empty()) {
      return Failure{"--sensor: the name is empty"};
    }
    out.sensor = sensor;
  }
  // The default is log.log, so the name is empty only when an empty argument was passed.
  if (out.log.empty()) {
    return Failure{"LOG: the name is empty"};
  }
  // As with --metrics, an empty value would otherwise pass for an option not given.
  if (app.get_option("--state")->count() > 0 && out.state.empty()) {
    return Failure{"--state: the name is empty"};
  }
  // Standard input has no name to follow, no identity and no offsets to
  // come back to.
  if (out.log == "-" && out.follow) {
    return Failure{"LOG -: standard input cannot be followed (--follow needs a file)"};
  }
  if (out.log == "-" && !out.state.empty()) {
    return Failure{"LOG -: standard input cannot keep a cursor (--state needs a file)"};
  }
  return cli::CommandLineOutcome::kRun;
}

}  // namespace varnholt::exporter
