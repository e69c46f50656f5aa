// TCP sockets over IPv4: the listening socket, accepted connections and
// the waits on them, and what a receive gets on any socket. Every call
// retries interrupted system calls itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/result.h"

namespace varnholt::platform {

// Owns one native socket and closes it on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t native) : native_(native) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : native_(other.native_) { other.native_ = kInvalid; }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      native_ = other.native_;
      other.native_ = kInvalid;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const { return native_ != kInvalid; }
  std::intptr_t Native() const { return native_; }
  // Closes the socket now; a no-op on an invalid one.
  void Close();

  static constexpr std::intptr_t kInvalid = -1;

 private:
  std::intptr_t native_ = kInvalid;
};

// Prepares the calling thread's use of sockets (Windows Sockets 1.1 on
// Windows, nothing elsewhere). A failure, with the system's reason, when
// sockets cannot be used.
Status StartSockets();

// socket + bind to 0.0.0.0:port + listen(backlog). A failure, with the
// system's words for it, when any step fails (port taken, no permission, no
// descriptors).
Result<Socket> ListenTcp(std::uint16_t port, int backlog);

enum class AcceptStatus {
  kAccepted,
  kNone,              // no visitor within the time limit: call again
  kOutOfDescriptors,  // the caller should pause before trying again
  kFailed,            // this attempt failed; the next one may succeed
};

struct AcceptResult {
  AcceptStatus status = AcceptStatus::kFailed;
  Socket connection;                            // valid only when accepted
  std::array<std::uint8_t, 4> client_octets{};  // the peer's IPv4 address
};

// Waits for the next connection. A send or a receive on the accepted
// connection that cannot finish within limit_ms gives up (SendBlock,
// ReceiveInTime). On Linux the limits are set once on the listener, which
// the accepted sockets inherit; they bound the accept as well, which then
// ends with kNone after limit_ms without a visitor (call again).
AcceptResult AcceptConnection(const Socket& listener, int limit_ms);

// One send of the whole buffer. True when every byte was handed to the
// system. A failed or short send is not retried: the caller moves on.
// A vanished peer makes it fail; it never raises a signal.
bool SendBlock(const Socket& connection, const char* data, std::size_t size);

// What one receive got: the same for every socket call that receives.
enum class Received {
  kData,     // bytes > 0 of them
  kNothing,  // nothing there yet, or the time ran out
  kClosed,   // the peer's orderly close
};

struct Receipt {
  Received what = Received::kNothing;
  std::size_t bytes = 0;  // > 0 only with kData
};

// One receive of at most size bytes on a connection from AcceptConnection,
// waiting at most its time limit for data or the peer's close (kNothing
// when the time ran out). A reset or another error is a failure. On Linux
// the socket itself carries the limit, so this costs no wait of its own.
Result<Receipt> ReceiveInTime(const Socket& connection, char* buffer, std::size_t size);

// Waits at most limit_ms until some of the sockets can be read without
// blocking (data, close or error). ready[i] tells for sockets[i]; both spans
// have the same length. An empty set just waits.
void WaitReadable(std::span<const Socket* const> sockets, std::span<bool> ready, int limit_ms);

}  // namespace varnholt::platform
