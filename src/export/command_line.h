// The exporter's command line:
//   varnholt-export [--input auto|log|jsonl] [--format jsonl|csv|cef] [--to DEST] [--follow]
//                   [--state FILE] [--sensor NAME] [--resolve-after DURATION]
//                   [--metrics HOST:PORT] [LOG]
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/outcome.h"
#include "export/forms/formats.h"
#include "platform/result.h"
#include "records/input_scanner.h"

namespace varnholt::exporter {

struct CommandLine {
  records::InputKind input = records::InputKind::kAuto;
  Format format = Format::kJsonLines;
  std::string to = "-";
  bool follow = false;
  std::string state;                  // empty: none
  std::optional<std::string> sensor;  // default: the host name
  std::string log = "log.log";
  bool format_given = false;                  // --format was on the command line
  std::optional<std::int64_t> resolve_after;  // seconds; only with alertmanager://
  std::string metrics;                        // HOST:PORT, empty: no endpoint
};

// Parses argv[1..] into out. A failure with a one-line message that names
// the problem; kHelp when -h or --help was asked for.
platform::Result<cli::CommandLineOutcome> ParseCommandLine(int argc, const char* const* argv,
                                                           CommandLine& out);

}  // namespace varnholt::exporter
