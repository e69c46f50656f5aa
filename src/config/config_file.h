// config.ini: a positional text file. Position 11 "0" hides the console,
// position 19 "1" rings the alarm, and from position 26 on comes the port
// list, each entry followed by "-".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt::config {

// The ports in file order, each the value atoi gives for its entry; a
// listener uses the low 16 bits.
using PortList = std::vector<int>;

struct StartupConfig {
  bool hide_console = false;
  PortList ports;
};

inline constexpr const char* kConfigFileName = "config.ini";
inline constexpr std::size_t kStartupTextLimit = 500;
inline constexpr std::size_t kAlarmTextLimit = 30;

// Reads the settings once at start. A missing or unreadable file reads as
// an empty one: console visible, no ports.
StartupConfig LoadStartupConfig();

// Reads the alarm flag afresh; called for every accepted connection.
bool ReadAlarmFlag();

// The pure steps, for any text already read in text mode.
// The text up to its first NUL, at most limit characters: what the readers
// look at. An empty read gives "0".
std::string ConfigText(std::string_view translated, std::size_t limit);
StartupConfig ParseStartupConfig(std::string_view text);
bool ParseAlarmFlag(std::string_view text);
PortList SplitPortList(std::string_view list);
// atoi without undefined behaviour: a value beyond int wraps to its low 32
// bits, which keeps the low 16 bits of the digits.
int AtoiWrapping(std::string_view text);

}  // namespace varnholt::config
