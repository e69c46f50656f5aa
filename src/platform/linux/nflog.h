// Packets that the kernel's rules hand to a log group (NFLOG), read over
// netlink with libmnl. Linux only: built into a library of its own that only
// the scan watcher links, so that the decoy never depends on libmnl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/result.h"

namespace varnholt::platform {

// One logged packet as the kernel sent it: its network-layer bytes, cut to
// the copy range, and the group's sequence number when it came with one.
struct LoggedPacket {
  std::span<const std::uint8_t> payload;
  std::uint32_t sequence = 0;
  bool has_sequence = false;
};

// What one buffer of netlink messages held.
struct NflogBatch {
  std::size_t packets = 0;    // handed to the callback
  std::size_t malformed = 0;  // messages (or a rest of the buffer) that could not be read
};

using PacketCallback = std::function<void(const LoggedPacket&)>;

// Reads every packet message in data and calls on_packet for each; the
// payload points into data. Anything the kernel would not send (a message
// cut short, an attribute longer than its message, a packet message without
// its header) is counted as malformed and skipped, or ends the buffer when
// the messages' own lengths cannot be trusted.
NflogBatch ParseNflogMessages(std::span<const std::uint8_t> data, const PacketCallback& on_packet);

struct NflogSettings {
  std::uint16_t group = 0;
  // Bytes of each packet, from its IP header on: IPv6 with an extension
  // header or two and TCP with its options.
  std::uint32_t copy_range = 160;
  std::uint32_t queue_threshold = 256;    // packets the kernel gathers into one message batch
  std::uint32_t flush_centiseconds = 10;  // the longest a packet waits in a batch
  std::uint32_t kernel_buffer = 131072;   // the size of one batch, in bytes (the kernel's most)
  // The socket's receive buffer, in bytes: a fast sweep's and a flood's
  // bursts while records are written.
  int receive_buffer = 32 << 20;
};

// Why a bind failed: the capability is missing, or the kernel cannot log to
// userspace at all. Anything else is kOther.
enum class NflogFailure { kNone, kNotPermitted, kUnsupported, kOther };

// What one Receive saw.
struct NflogReceive {
  NflogBatch batch;
  bool overrun = false;    // the socket was full and the kernel dropped messages
  bool timed_out = false;  // nothing arrived in time (or a stop was signalled)
};

// A netlink socket bound to one NFLOG group; unbound and closed on
// destruction. Move-only.
class NflogSocket {
 public:
  // Binds the group in copy-packet mode with sequence numbers. On failure,
  // kind tells why (see NflogFailure) and the failure says so in words.
  static Result<NflogSocket> Open(const NflogSettings& settings, NflogFailure& kind);

  NflogSocket() = default;
  NflogSocket(NflogSocket&& other) noexcept;
  NflogSocket& operator=(NflogSocket&& other) noexcept;
  NflogSocket(const NflogSocket&) = delete;
  NflogSocket& operator=(const NflogSocket&) = delete;
  ~NflogSocket();

  // Waits up to timeout_ms for messages and hands each packet in them to
  // on_packet. A full socket (ENOBUFS) is an overrun, not a failure; a stop
  // request (stop_signals.h) ends the wait early, unless the wait is to
  // drain what the kernel still holds after one.
  Result<NflogReceive> Receive(int timeout_ms, const PacketCallback& on_packet,
                               bool end_on_stop = true);

 private:
  void Release();

  void* socket_ = nullptr;  // struct mnl_socket
  std::uint16_t group_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace varnholt::platform
