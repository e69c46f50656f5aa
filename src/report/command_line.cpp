// CLI11 parses the command line, as in varnholt-export (cli/arguments.h).
#include "report/command_line.h"

#include "cli/arguments.h"

namespace varnholt::report {

// CLI11 writes title, top, output and inputs straight into out, so out may be partly filled when a
// failure comes back. The two dates are taken as text first and converted afterwards.
platform::Result<cli::CommandLineOutcome> ParseCommandLine(int argc, const char* const* argv,
                                                           CommandLine& out) {
  using platform::Failure;
  CLI::App app("varnholt-report", "varnholt-report");
  cli::PrepareArguments(app);
  std::string since, until;
  app.add_option("--since", since);
  app.add_option("--until", until);
  app.add_option("--title", out.title);
  app.add_option("--top", out.top);
  app.add_option("-o,--output", out.output);
  app.add_option("INPUT", out.inputs);
  platform::Result<cli::CommandLineOutcome> parsed = cli::ParseArguments(app, argc, argv);
  if (!parsed || *parsed == cli::CommandLineOutcome::kHelp) return parsed;
  auto date = [&](const char* name, const std::string& text, bool end_of_day,
                  std::optional<LocalSeconds>& to) -> platform::Status {
    // Asks whether the option was given, not whether its text is empty: --since "" goes on to the
    // parser and is refused.
    if (app.get_option(name)->count() == 0) return {};
    to = ParseIsoDateTime(text, end_of_day);
    if (to) return {};
    return Failure{std::string(name) +
                   ": not a date (YYYY-MM-DD) or date-time (YYYY-MM-DDTHH:MM:SS): " + text};
  };
  platform::Status dates = date("--since", since, false, out.period.since);
  // With end_of_day, so the same date for --since and --until covers that whole day, 00:00:00 to
  // 23:59:59.
  if (dates) dates = date("--until", until, true, out.period.until);
  if (!dates) return dates.failure();
  if (out.period.since && out.period.until && *out.period.since > *out.period.until) {
    return Failure{"--since " + since + " is after --until " + until};
  }
  if (out.top < 1 || out.top > kMaxTop) {
    return Failure{"--top: " + std::to_string(out.top) + " is not in 1 to " +
                   std::to_string(kMaxTop)};
  }
  if (out.output.empty()) {
    return Failure{"-o: the name is empty"};
  }
  // Set after parsing, so a run has at least one input; the loop below then refuses empty names.
  if (out.inputs.empty()) out.inputs.push_back("log.log");
  for (const std::string& in : out.inputs) {
    if (in.empty()) {
      return Failure{"INPUT: a name is empty"};
    }
  }
  return cli::CommandLineOutcome::kRun;
}

}  // namespace varnholt::report
