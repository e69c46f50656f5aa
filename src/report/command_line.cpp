// CLI11 parses the command line, as in varnholt-export: exact messages for
// unknown options and missing values, header-only for the Windows build.
#include "report/command_line.h"

#include <CLI/CLI.hpp>

namespace varnholt::report {

CommandLineOutcome ParseCommandLine(int argc, const char* const* argv, CommandLine& out,
                                    std::string& error) {
  CLI::App app("varnholt-report", "varnholt-report");
  app.set_help_flag();                     // the manual page instead
  app.allow_windows_style_options(false);  // an INPUT path may begin with '/'
  bool help = false;
  std::string since, until;
  app.add_flag("-h,--help", help);
  app.add_option("--since", since);
  app.add_option("--until", until);
  app.add_option("--title", out.title);
  app.add_option("--top", out.top);
  app.add_option("-o,--output", out.output);
  app.add_option("INPUT", out.inputs);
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
