/*
 * Sets up a CLI11 parser and runs it, turning its exceptions into results; PrepareArguments must
 * come first, because ParseArguments looks up the --help option that it adds.
 */
#include "cli/arguments.h"

namespace varnholt::cli {

void PrepareArguments(CLI::App& app) {
  // Drops CLI11's built-in help flag, which would otherwise clash with the one added below.
  app.set_help_flag();
  app.allow_windows_style_options(false);
  app.add_flag("-h,--help");
}

platform::Result<CommandLineOutcome> ParseArguments(CLI::App& app, int argc,
                                                    const char* const* argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::string error = e.what();
    for (char& c : error) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return platform::Failure{std::move(error)};
  }
  return app.get_option("--help")->count() > 0 ? CommandLineOutcome::kHelp
                                               : CommandLineOutcome::kRun;
}

}  // namespace varnholt::cli
