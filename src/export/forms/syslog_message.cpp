/*
 * Appends an event as one syslog message to the caller's buffer; the length prefix is a separate
 * call, since a sender has to build the message elsewhere first to know its size.
 */
#include "export/forms/syslog_message.h"

#include <algorithm>

namespace varnholt::exporter {

namespace {

bool PrintableAscii(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 33 && u <= 126;
}

// A header field as it is when it is non-empty printable US-ASCII of at
// most max bytes, "-" otherwise.
std::string_view HeaderField(std::string_view value, std::size_t max) {
  if (value.empty() || value.size() > max ||
      !std::all_of(value.begin(), value.end(), PrintableAscii)) {
    return "-";
  }
  return value;
}

}  // namespace

std::string SyslogHostname(std::string_view sensor) {
  if (sensor.empty()) return "-";
  // Cut first, then replaced byte by byte, so a two-byte UTF-8 letter becomes two underscores.
  std::string out(sensor.substr(0, kMaxSyslogHostname));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return !PrintableAscii(c); }, '_');
  return out;
}

void AppendSyslogMessage(std::string& out, const SinkMessage& message, std::string_view hostname) {
  int severity = message.msgid == "connect" ? kSyslogSeverityConnect : kSyslogSeverityOther;
  out += '<';
  out += std::to_string(kSyslogFacility * 8 + severity);
  out += ">1 ";
  out += HeaderField(message.timestamp, 64);
  out += ' ';
  // Neither name is checked here: a space in one would shift the fields after it.
  out += message.hostname.empty() ? hostname : message.hostname;
  out += " varnholt - ";
  out += HeaderField(message.msgid, 32);
  out += " - ";
  out += message.body;
}

void AppendOctetCount(std::string& out, std::size_t size) {
  out += std::to_string(size);
  out += ' ';
}

}  // namespace varnholt::exporter
