// The RELP sink: a client session with a collector such as rsyslog's
// imrelp. The session opens with "open" (RELP version 0, the syslog
// command), sends each event as a "syslog" frame and counts it delivered
// when the collector answers "rsp 200". Up to a window of frames are in
// flight at once. A broken session is given up; the next Deliver connects
// and opens again and sends whatever the caller passes, which includes every
// event not yet acknowledged. The leading run of acknowledged events is
// reported to the caller's control as it grows, and a stop request ends the
// call within a quarter of a second. More than a few frames that answer
// nothing of ours while an answer is awaited end the session as a protocol
// error. Destruction closes the session with "close".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "export/sinks/sink.h"

namespace varnholt::exporter {

struct RelpLimits {
  int connect_ms = 5000;     // to connect and to have "open" answered
  int send_ms = 10000;       // for the collector to take what we send
  int answer_ms = 10000;     // without any answer while frames are in flight
  int close_ms = 1000;       // for the answer to "close"
  std::size_t window = 128;  // frames in flight without an answer
};

// hostname is the syslog HOSTNAME (see SyslogHostname).
std::unique_ptr<Sink> MakeRelpSink(const std::string& host, std::uint16_t port,
                                   const std::string& hostname, const RelpLimits& limits = {});

}  // namespace varnholt::exporter
