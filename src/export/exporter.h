// The export itself: reads LOG from the cursor (or its beginning), delivers
// each record's event through the sink, and moves the cursor past what is
// delivered. A plain run reads to the end of the file; a follow run goes on
// like tail -F until a stop signal.
#pragma once

#include <string>

#include "export/export_observer.h"
#include "export/formats.h"
#include "export/sink.h"

namespace varnholt::exporter {

struct ExportSettings {
  std::string log_path;    // as given, for opening
  bool follow = false;
  std::string state_path;  // empty: no cursor is kept
  std::string destination_name;  // for messages
  ExportObserver* observer = nullptr;  // told of the export's progress; may be null
};

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDeliveryFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs the export and returns the exit status; what goes wrong is said on
// standard error. The sink is synced before each cursor save.
int RunExport(const ExportSettings& settings, const EventFormatter& formatter, Sink& sink);

}  // namespace varnholt::exporter
