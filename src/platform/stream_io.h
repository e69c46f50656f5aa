// Non-blocking stream sockets for servers and clients that serve many
// peers from one thread: a listener on a named address, accepts that never
// wait, sends and receives that take what is there, and one wait over many
// sockets. Every call retries interrupted system calls itself and none
// raises a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/sockets.h"

namespace varnholt::platform {

// Listens on host:port (host a name, an IPv4 or an IPv6 address; the first
// address it resolves to is used) with a non-blocking listening socket. A
// name is looked up within 2 s. The failure names the address and the
// system's reason (port taken, no answer from the resolver...).
Result<Socket> ListenOn(const std::string& host, std::uint16_t port, int backlog);

enum class AcceptOutcome { kAccepted, kNone, kOutOfDescriptors, kFailed };

struct Accepted {
  AcceptOutcome outcome = AcceptOutcome::kNone;
  Socket connection;  // non-blocking; valid only with kAccepted
};

// Takes one waiting connection from a listener of ListenOn without waiting:
// kNone when none waits.
Accepted AcceptWaiting(const Socket& listener);

// One receive of at most size bytes that does not wait: kNothing when
// nothing is there yet. On Windows the socket must be non-blocking (from
// ListenOn, AcceptWaiting or net_client.h), or known to be readable.
Result<Receipt> ReceiveSome(const Socket& socket, char* buffer, std::size_t size);

// One send of as much of data as the system takes now, without waiting: 0
// when it would block.
Result<std::size_t> SendSome(const Socket& socket, std::string_view data);

// One socket of a wait: what is asked, and what came of it.
struct WaitEntry {
  const Socket* socket = nullptr;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // data, a close or an error: the next call tells
  bool writable = false;
};

// Waits at most limit_ms (0: just looks; below 0: without end) until some
// socket of entries is ready as asked, and sets readable/writable. A wait
// that a signal interrupts goes on with the time left. Entries with an
// invalid socket are left out; an empty set just waits. This is each
// backend's one wait on sockets: every other wait is made of it.
void WaitSockets(std::span<WaitEntry> entries, int limit_ms);

}  // namespace varnholt::platform
