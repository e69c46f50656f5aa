// Records every visit in log.log and on the console. Safe to call from any
// listener thread: each record lands whole, never mixed with another.
#pragma once

#include "platform/clock.h"
#include "records/connection_info.h"

namespace varnholt::decoy {

inline constexpr const char* kLogFileName = "log.log";

// Prints the connect record, then appends it to log.log.
void WriteConnectRecord(const records::ConnectionInfo& info, const platform::LocalTimestamp& time);

// Appends the disconnect record to log.log, then prints it.
void WriteDisconnectRecord(const records::ConnectionInfo& info,
                           const platform::LocalTimestamp& time);

}  // namespace varnholt::decoy
