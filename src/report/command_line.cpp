// CLI11 parses the command line, as in varnholt-export (cli/arguments.h).
#include "report/command_line.h"

#include "cli/arguments.h"

namespace varnholt::report {

CommandLineOutcome ParseCommandLine(int argc, const char* const* argv, CommandLine& out,
                                    std::string& error) {
  CLI::App app("varnholt-report", "varnholt-report");
  bool help = false;
  cli::PrepareArguments(app, help);
  std::string since, until;
  app.add_option("--since", since);
  app.add_option("--until", until);
  app.add_option("--title", out.title);
  app.add_option("--top", out.top);
  app.add_option("-o,--output", out.output);
  app.add_option("INPUT", out.inputs);
  if (!cli::ParseArguments(app, argc, argv, error)) return CommandLineOutcome::kError;
  if (help) return CommandLineOutcome::kHelp;
  auto date = [&](const char* name, const std::string& text, bool end_of_day,
                  std::optional<LocalSeconds>& to) {
    if (app.get_option(name)->count() == 0) return true;
    to = ParseIsoDateTime(text, end_of_day);
    if (!to)
      error = std::string(name) +
              ": not a date (YYYY-MM-DD) or date-time (YYYY-MM-DDTHH:MM:SS): " + text;
    return to.has_value();
  };
  if (!date("--since", since, false, out.period.since) ||
      !date("--until", until, true, out.period.until)) {
    return CommandLineOutcome::kError;
  }
  if (out.period.since && out.period.until && *out.period.since > *out.period.until) {
    error = "--since " + since + " is after --until " + until;
    return CommandLineOutcome::kError;
  }
  if (out.top < 1 || out.top > kMaxTop) {
    error = "--top: " + std::to_string(out.top) + " is not in 1 to " + std::to_string(kMaxTop);
    return CommandLineOutcome::kError;
  }
  if (out.output.empty()) {
    error = "-o: the name is empty";
    return CommandLineOutcome::kError;
  }
  if (out.inputs.empty()) out.inputs.push_back("log.log");
  for (const std::string& in : out.inputs) {
    if (in.empty()) {
      error = "INPUT: a name is empty";
      return CommandLineOutcome::kError;
    }
  }
  return CommandLineOutcome::kRun;
}

}  // namespace varnholt::report
