// The export itself: reads LOG from the cursor (or its beginning), delivers
// each record's event through the sink, and moves the cursor past what is
// delivered. A plain run reads to the end of the file (or of standard
// input, for LOG "-"); a follow run goes on like tail -F until a stop.
#pragma once

#include <string>

#include "cli/outcome.h"
#include "export/follow/export_observer.h"
#include "export/follow/stop_source.h"
#include "export/forms/formats.h"
#include "export/sinks/sink.h"
#include "records/input_scanner.h"

namespace varnholt::exporter {

struct ExportSettings {
  std::string log_path;  // as given, for opening; "-": standard input (plain runs only)
  records::InputKind input = records::InputKind::kAuto;  // what LOG holds
  bool follow = false;
  std::string state_path;              // empty: no cursor is kept
  std::string destination_name;        // for messages
  ExportObserver* observer = nullptr;  // told of reads, deliveries and failures
  StopSource* stop = nullptr;          // null: the program's stop signals
};

// LOG's name for standard input.
inline constexpr const char* kStandardInputLog = "-";

// Exit statuses, the tools' own (cli/outcome.h).
using cli::kExitOk;
using cli::kExitUsage;
inline constexpr int kExitDeliveryFailed = cli::kExitFailed;

// Runs the export and returns the exit status; what goes wrong is said on
// standard error. The sink is synced before each cursor save. A stop ends
// the run within about a second (the sink's own wait included), after the
// cursor is saved where the delivered events end; it is no failure.
int RunExport(const ExportSettings& settings, const EventFormatter& formatter, Sink& sink);

}  // namespace varnholt::exporter
