// CLI11 parses the command line (cli/arguments.h). The help text is the
// manual page, compiled in by the build (app/manual_page.h).
#include "export/command_line.h"

#include "cli/arguments.h"
#include "export/forms/alert_json.h"

namespace varnholt::exporter {

CommandLineOutcome ParseCommandLine(int argc, const char* const* argv, CommandLine& out,
                                    std::string& error) {
  CLI::App app("varnholt-export", "varnholt-export");
  bool help = false;
  cli::PrepareArguments(app, help);
  std::string input = "auto";
  std::string format = "jsonl";
  std::string sensor;
  std::string resolve_after;
  app.add_option("--input", input)->check(CLI::IsMember({"auto", "log", "jsonl"}));
  app.add_option("--format", format)->check(CLI::IsMember({"jsonl", "csv", "cef"}));
  app.add_option("--to", out.to);
  app.add_flag("--follow", out.follow);
  app.add_option("--state", out.state);
  CLI::Option* sensor_option = app.add_option("--sensor", sensor);
  CLI::Option* resolve_option = app.add_option("--resolve-after", resolve_after);
  CLI::Option* metrics_option = app.add_option("--metrics", out.metrics);
  app.add_option("LOG", out.log);
  if (!cli::ParseArguments(app, argc, argv, error)) return CommandLineOutcome::kError;
  if (help) return CommandLineOutcome::kHelp;
  out.input = *ParseInputKind(input);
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
  // Standard input has no name to follow, no identity and no offsets to
  // come back to.
  if (out.log == "-" && out.follow) {
    error = "LOG -: standard input cannot be followed (--follow needs a file)";
    return CommandLineOutcome::kError;
  }
  if (out.log == "-" && !out.state.empty()) {
    error = "LOG -: standard input cannot keep a cursor (--state needs a file)";
    return CommandLineOutcome::kError;
  }
  return CommandLineOutcome::kRun;
}

}  // namespace varnholt::exporter
