// The kinds of scan a record lists (varnholt.scan.kind): one table, from
// which the watcher, the records, the export forms and the report all
// write their names and lists, so that a kind added here is added
// everywhere at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::records {

// In the order of kScanKindNames; the first eight are the TCP kinds.
enum class ScanKind : std::uint8_t {
  kSyn,
  kFin,
  kNull,
  kXmas,
  kMaimon,
  kAck,
  kOs,
  kOther,
  kUdp,
  kSctpInit,
  kSctpCookieEcho,
  kIcmpEcho,  // ICMPv6 echo requests too
  kIcmpTimestamp,
  kIcmpMask,
};

inline constexpr std::array<std::string_view, 14> kScanKindNames = {"syn",
                                                                    "fin",
                                                                    "null",
                                                                    "xmas",
                                                                    "maimon",
                                                                    "ack",
                                                                    "os",
                                                                    "other",
                                                                    "udp",
                                                                    "sctp-init",
                                                                    "sctp-cookie-echo",
                                                                    "icmp-echo",
                                                                    "icmp-timestamp",
                                                                    "icmp-mask"};

inline constexpr std::size_t kScanKindCount = kScanKindNames.size();

// A set of kinds: bit i is kind i.
using ScanKinds = std::uint16_t;
static_assert(kScanKindCount <= 8 * sizeof(ScanKinds));

inline constexpr ScanKinds ScanKindBit(ScanKind kind) {
  return static_cast<ScanKinds>(1u << static_cast<unsigned>(kind));
}

inline constexpr ScanKinds kAllScanKinds = static_cast<ScanKinds>((1u << kScanKindCount) - 1);

// The kinds that probe no port: a record of only these may list none.
inline constexpr ScanKinds kIcmpScanKinds = static_cast<ScanKinds>(
    ScanKindBit(ScanKind::kIcmpEcho) | ScanKindBit(ScanKind::kIcmpTimestamp) |
    ScanKindBit(ScanKind::kIcmpMask));

inline constexpr bool OnlyIcmpKinds(ScanKinds kinds) {
  return kinds != 0 && (kinds & ~kIcmpScanKinds) == 0;
}

inline constexpr std::string_view ScanKindName(ScanKind kind) {
  return kScanKindNames[static_cast<std::size_t>(kind)];
}

inline std::optional<ScanKind> ParseScanKind(std::string_view name) {
  for (std::size_t i = 0; i < kScanKindCount; ++i) {
    if (kScanKindNames[i] == name) return static_cast<ScanKind>(i);
  }
  return std::nullopt;
}

// The names of the kinds in kinds, in table order, separator between
// them: "syn,fin" (the records' and CSV's form), or ", " for people.
inline void AppendScanKinds(std::string& out, ScanKinds kinds, std::string_view separator = ",") {
  bool first = true;
  for (std::size_t i = 0; i < kScanKindCount; ++i) {
    if ((kinds & (1u << i)) == 0) continue;
    if (!first) out.append(separator);
    first = false;
    out.append(kScanKindNames[i]);
  }
}

}  // namespace varnholt::records
