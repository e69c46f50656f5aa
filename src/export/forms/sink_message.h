// One formatted event, as the sinks deliver it and the syslog framing wraps
// it.
#pragma once

#include <string_view>

namespace varnholt::exporter {

// One event as a sink sees it.
struct SinkMessage {
  std::string_view msgid;      // event.action: "connect", "disconnect", "scan"...
  std::string_view timestamp;  // RFC 3339 with the local UTC offset
  std::string_view body;       // the formatted line (JSON, CSV row, CEF), no line end
  // The syslog HOSTNAME of an event that names its own sensor (read from
  // JSON lines), as SyslogHostname makes it; empty: the run's sensor.
  std::string_view hostname = {};
};

}  // namespace varnholt::exporter
