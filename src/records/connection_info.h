// What the listener knows of one accepted connection.
#pragma once

#include <array>
#include <cstdint>

namespace varnholt::records {

struct ConnectionInfo {
  std::array<std::uint8_t, 4> client_address{};  // the visitor's IPv4 address
  std::uint16_t listen_port = 0;                 // the listener's own port, as configured
};

}  // namespace varnholt::records
