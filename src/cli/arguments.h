// How the tools read their command lines with CLI11, which gives exact
// messages for unknown options, missing values and bad choices and is
// header-only, so the Windows build uses it as it is.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "cli/outcome.h"
#include "platform/result.h"

namespace varnholt::cli {

// Readies app for a tool: -h and --help ask for help, and CLI11 shows no
// help of its own (the help is the manual page, compiled in from man/);
// only POSIX-style options are taken, since a path may begin with '/'.
void PrepareArguments(CLI::App& app);

// Parses argv by app: kHelp when help was asked for; a failure with CLI11's
// message, on one line.
platform::Result<CommandLineOutcome> ParseArguments(CLI::App& app, int argc,
                                                    const char* const* argv);

}  // namespace varnholt::cli
