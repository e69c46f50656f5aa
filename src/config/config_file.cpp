#include "config/config_file.h"

#include <cstdint>

#include "platform/console.h"
#include "platform/files.h"

namespace varnholt::config {

namespace {

constexpr std::size_t kConsoleFlagPos = 11;
constexpr std::size_t kAlarmFlagPos = 19;
constexpr std::size_t kPortListPos = 26;

// Reads at most limit translated characters of config.ini into buffer. A
// file that cannot be read is taken as one that cannot be opened: it yields
// nothing, rather than the torn part read before the error, which is said.
std::size_t ReadConfigChars(char* buffer, std::size_t limit) {
  auto reader = platform::TextReader::Open(kConfigFileName);
  if (!reader) return 0;
  platform::Result<std::size_t> read = reader->Read(buffer, limit);
  if (!read) platform::WriteErrorLine("varnholt: " + read.error() + "; read as if missing");
  return read ? *read : 0;
}

// What ConfigText gives, as a view into translated or of a literal.
std::string_view ConfigTextView(std::string_view translated, std::size_t limit) {
  // The read buffer starts out as "0": a file that yields nothing reads so.
  if (translated.empty()) return "0";
  std::string_view text = translated.substr(0, limit);
  return text.substr(0, text.find('\0'));
}

bool IsAtoiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string ConfigText(std::string_view translated, std::size_t limit) {
  return std::string(ConfigTextView(translated, limit));
}

int AtoiWrapping(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsAtoiSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}

PortList SplitPortList(std::string_view list) {
  PortList ports;
  std::size_t cursor = 0;
  for (;;) {
    std::size_t dash = list.find('-', cursor);
    if (dash == std::string_view::npos || dash == cursor) break;
    ports.push_back(AtoiWrapping(list.substr(cursor, dash - cursor)));
    cursor = dash + 1;
  }
  return ports;
}

StartupConfig ParseStartupConfig(std::string_view text) {
  StartupConfig config;
  config.hide_console = text.size() > kConsoleFlagPos && text[kConsoleFlagPos] == '0';
  if (text.size() > kPortListPos) config.ports = SplitPortList(text.substr(kPortListPos));
  return config;
}

bool ParseAlarmFlag(std::string_view text) {
  return text.size() > kAlarmFlagPos && text[kAlarmFlagPos] == '1';
}

StartupConfig LoadStartupConfig() {
  std::string raw(kStartupTextLimit, '\0');
  raw.resize(ReadConfigChars(raw.data(), kStartupTextLimit));
  return ParseStartupConfig(ConfigText(raw, kStartupTextLimit));
}

bool ReadAlarmFlag() {
  // Read for every visitor: a buffer on the stack, no copy.
  char raw[kAlarmTextLimit];
  std::size_t got = ReadConfigChars(raw, kAlarmTextLimit);
  return ParseAlarmFlag(ConfigTextView(std::string_view(raw, got), kAlarmTextLimit));
}

}  // namespace varnholt::config
