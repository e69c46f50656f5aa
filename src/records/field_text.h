// The small writers and readers of a record's fields that every form
// shares: numbers, escaped and JSON strings and port ranges. They live with the
// records so that the exporter, the report and the scan watcher write
// them one way without reaching into one another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt::records {

// Plain decimal, appended to out.
void AppendDecimal(std::uint64_t value, std::string& out);

// What an escaper writes for each byte: the byte itself (size 0) or up
// to six bytes in its place. Each form's escaper is one of these tables.
struct EscapeTable {
  std::array<std::array<char, 6>, 256> with{};
  std::array<std::uint8_t, 256> size{};

  constexpr void Set(unsigned char byte, std::string_view replacement) {
    for (std::size_t i = 0; i < replacement.size(); ++i) with[byte][i] = replacement[i];
    size[byte] = static_cast<std::uint8_t>(replacement.size());
  }
};

struct Escape {
  char byte;
  std::string_view with;  // at most six bytes
};

constexpr EscapeTable MakeEscapeTable(std::initializer_list<Escape> escapes) {
  EscapeTable table;
  for (const Escape& e : escapes) table.Set(static_cast<unsigned char>(e.byte), e.with);
  return table;
}

// text appended to out, each byte as table says.
void AppendEscaped(std::string_view text, const EscapeTable& table, std::string& out);

// A JSON string with its quotes: the quote, the backslash and the control
// characters escaped, everything else (UTF-8) as it is.
void AppendJsonString(std::string_view utf8, std::string& out);

// Ports first to last, both included.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// "20-22,80,443": ascending ports, a run of two or more as first-last.
void AppendPortRanges(std::span<const std::uint16_t> ports, std::string& out);
// The same, stopping at a range boundary before out would pass limit
// bytes: false when it stopped so (some ports left out).
bool AppendPortRanges(std::span<const std::uint16_t> ports, std::size_t limit, std::string& out);
void AppendPortRanges(std::span<const PortRange> ranges, std::string& out);

// The ranges text above, strictly: ascending ranges that do not overlap,
// first below last in each "a-b", decimal 0 to 65535 without leading
// zeros, no spaces. An empty text is no ranges. Appends to out; false on
// the first fault (out then holds what came before it).
bool ParsePortRanges(std::string_view text, std::vector<PortRange>& out);

// How many ports the ranges hold.
std::uint32_t PortCount(std::span<const PortRange> ranges);

}  // namespace varnholt::records
