/*
 * Rebuilds a name sequence by sequence with whatever is unfit replaced, and separately picks this
 * machine's own name, with a fixed one to fall back on.
 */
#include "records/sensor_name.h"

#include <cstdint>
#include <cstdio>

#include "platform/host_name.h"
#include "platform/utf8.h"

namespace varnholt::records {

namespace {

bool Control(std::uint32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::string CleanSensorName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    std::uint32_t code_point = 0;
    std::size_t length = platform::Utf8SequenceAt(name, code_point);
    if (length == 0 || Control(code_point)) {
      out.append(platform::kUtf8Replacement);
      // Length 0 means that no valid sequence starts here: one byte is dropped so that the loop
      // moves on. Two stray bytes give two replacements, U+0085 (two bytes) only one.
      name.remove_prefix(length == 0 ? 1 : length);
    } else {
      out.append(name.substr(0, length));
      name.remove_prefix(length);
    }
  }
  return out;
}

std::string HostSensorName(std::string_view program) {
  platform::Result<std::string> host = platform::HostName();
  if (host) return *host;
  // As the programs' voice (cli/voice.h) writes: the bytes as they are.
  const std::string line =
      std::string(program) + ": " + host.error() + "; the sensor is called localhost\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return "localhost";
}

}  // namespace varnholt::records
