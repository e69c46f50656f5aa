// How the tools read their command lines with CLI11, which gives exact
// messages for unknown options, missing values and bad choices and is
// header-only, so the Windows build uses it as it is.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace varnholt::cli {

// Readies app for a tool: -h and --help set help and CLI11 shows no help of
// its own (the help is the manual page, compiled in from man/), and only
// POSIX-style options are taken, since a path may begin with '/'.
void PrepareArguments(CLI::App& app, bool& help);

// Parses argv by app; false with error set to CLI11's message, on one line.
bool ParseArguments(CLI::App& app, int argc, const char* const* argv, std::string& error);

}  // namespace varnholt::cli
