// RELP frames, built and parsed without any socket:
//
//   TXNR SP COMMAND SP DATALEN [SP DATA] LF
//
// TXNR is 1..999999999 (0 only in the collector's "serverclose"), COMMAND
// 1..32 letters, DATALEN the byte count of DATA in at most 9 digits; the
// SP before DATA is absent when DATALEN is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace varnholt::exporter {

inline constexpr std::uint32_t kRelpMaxTxnr = 999999999;
inline constexpr std::size_t kRelpMaxCommand = 32;

// The frames a collector sends us are short answers; anything that claims
// more data than this is refused at once instead of being buffered.
inline constexpr std::size_t kRelpMaxIncomingData = 64 * 1024;

// The transaction number after txnr: 1 follows 999999999.
std::uint32_t NextRelpTxnr(std::uint32_t txnr);

// Appends one frame to out.
void AppendRelpFrame(std::string& out, std::uint32_t txnr, std::string_view command,
                     std::string_view data);

// The "open" data we offer: RELP version 0, our software, the syslog command.
std::string RelpOpenOffers();

struct RelpFrame {
  std::uint32_t txnr = 0;
  std::string_view command;  // views into the parsed buffer
  std::string_view data;
  std::size_t length = 0;  // the bytes the whole frame took
};

// Parses the frame at the start of buffer, refusing data longer than
// max_data: the frame; nullopt when buffer holds only a valid beginning
// (more bytes are needed); a failure saying why when it begins no frame (the
// stream cannot go on). Never reads beyond buffer; the frame's views point
// into it.
platform::Result<std::optional<RelpFrame>> ParseRelpFrame(
    std::string_view buffer, std::size_t max_data = kRelpMaxIncomingData);

// The status of an "rsp" frame's data: "200 OK", possibly followed by LF
// and more lines. code is the three-digit number; -1 when data does not
// start with one. text is the rest of the first line.
struct RelpResponse {
  int code = -1;
  std::string_view text;
};
RelpResponse ParseRelpResponse(std::string_view data);

}  // namespace varnholt::exporter
