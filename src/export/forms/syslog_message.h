// RFC 5424 syslog messages for the network sinks, and RFC 6587 octet
// counting for streams.
//
//   <PRI>1 TIMESTAMP HOSTNAME varnholt - MSGID - MSG
//
// PRI is facility 4 (security/authorization, "auth") with severity 5
// (notice) for a connect, 6 (informational) for a disconnect: <37> and <38>.
// MSG is the formatted line as it is, with no BOM, so a collector stores
// the same bytes that a file destination gets.
#pragma once

#include <string>
#include <string_view>

#include "export/forms/sink_message.h"

namespace varnholt::exporter {

inline constexpr int kSyslogFacility = 4;         // security/authorization
inline constexpr int kSyslogSeverityConnect = 5;  // notice
inline constexpr int kSyslogSeverityOther = 6;    // informational
inline constexpr std::size_t kMaxSyslogHostname = 255;

// HOSTNAME as RFC 5424 allows it: every byte outside printable US-ASCII
// (33..126) becomes '_', at most 255 bytes, "-" when empty.
std::string SyslogHostname(std::string_view sensor);

// Appends one message to out. hostname must come from SyslogHostname; the
// message's own hostname, when it has one, goes in its place. A
// timestamp that is empty or holds a byte outside printable US-ASCII is
// sent as "-" (unknown), an msgid likewise; the body goes as it is.
void AppendSyslogMessage(std::string& out, const SinkMessage& message, std::string_view hostname);

// Appends "LEN SP" for a message of size bytes, the frame head of octet
// counting; the message follows it directly.
void AppendOctetCount(std::string& out, std::size_t size);

}  // namespace varnholt::exporter
