#include "records/field_text.h"

#include <cstdint>

namespace varnholt::records {

// Numbers are appended for every field of every record: digits written
// backwards into a small buffer and appended at once.
void AppendDecimal(std::uint64_t value, std::string& out) {
  char digits[20];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

// The runs between escaped bytes go out whole: the text of a field is
// mostly plain.
void AppendEscaped(std::string_view text, const EscapeTable& table, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (table.size[b] == 0) continue;
    out.append(text.data() + run, i - run);
    out.append(table.with[b].data(), table.size[b]);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

namespace {

// The control characters and DEL as \u00XX, but those with a short form.
constexpr EscapeTable kJsonEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  EscapeTable table;
  auto control = [&](unsigned b) {
    const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
    table.Set(static_cast<unsigned char>(b), std::string_view(u, sizeof u));
  };
  for (unsigned b = 0; b < 0x20; ++b) control(b);
  control(0x7f);
  table.Set('"', "\\\"");
  table.Set('\\', "\\\\");
  table.Set('\n', "\\n");
  table.Set('\r', "\\r");
  table.Set('\t', "\\t");
  return table;
}();

}  // namespace

void AppendJsonString(std::string_view utf8, std::string& out) {
  out.push_back('"');
  AppendEscaped(utf8, kJsonEscapes, out);
  out.push_back('"');
}

namespace {

void AppendRange(PortRange range, bool first, std::string& out) {
  if (!first) out.push_back(',');
  AppendDecimal(range.first, out);
  if (range.last != range.first) {
    out.push_back('-');
    AppendDecimal(range.last, out);
  }
}

// A port at text[at...]: 1 to 5 digits, no leading zero, at most 65535.
bool ParsePort(std::string_view text, std::size_t& at, std::uint16_t& port) {
  std::size_t begin = at;
  std::uint32_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 5) {
    value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
    ++at;
  }
  const std::size_t digits = at - begin;
  if (digits == 0 || value > 65535 || (digits > 1 && text[begin] == '0')) return false;
  if (at < text.size() && text[at] >= '0' && text[at] <= '9') return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

void AppendPortRanges(std::span<const std::uint16_t> ports, std::string& out) {
  AppendPortRanges(ports, SIZE_MAX, out);
}

bool AppendPortRanges(std::span<const std::uint16_t> ports, std::size_t limit, std::string& out) {
  for (std::size_t i = 0; i < ports.size();) {
    std::size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    const std::size_t before = out.size();
    AppendRange({ports[i], ports[j]}, i == 0, out);
    if (out.size() > limit) {
      out.resize(before);
      return false;
    }
    i = j + 1;
  }
  return true;
}

void AppendPortRanges(std::span<const PortRange> ranges, std::string& out) {
  for (std::size_t i = 0; i < ranges.size(); ++i) AppendRange(ranges[i], i == 0, out);
}

bool ParsePortRanges(std::string_view text, std::vector<PortRange>& out) {
  std::size_t at = 0;
  bool any = false;
  std::uint32_t next = 0;  // the lowest port the next range may start at
  while (at < text.size()) {
    if (any) {
      if (text[at] != ',') return false;
      ++at;
    }
    PortRange range;
    if (!ParsePort(text, at, range.first)) return false;
    range.last = range.first;
    if (at < text.size() && text[at] == '-') {
      ++at;
      if (!ParsePort(text, at, range.last) || range.last <= range.first) return false;
    }
    if (range.first < next) return false;
    next = std::uint32_t{range.last} + 1;
    out.push_back(range);
    any = true;
  }
  return true;
}

std::uint32_t PortCount(std::span<const PortRange> ranges) {
  std::uint32_t count = 0;
  for (const PortRange& r : ranges) count += std::uint32_t{r.last} - r.first + 1;
  return count;
}

}  // namespace varnholt::records
