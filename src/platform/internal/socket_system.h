// The system calls under the portable socket files net_client.cpp and
// stream_io.cpp, one set per backend (posix/socket_system.cpp,
// win32/socket_system.cpp, beside the public SendSome, ReceiveSome and
// WaitSockets of stream_io.h). Each call does one thing once: the
// deadlines, the stops, the walk over addresses and the bookkeeping of
// partial sends are the portable files', written once. Not for use outside
// src/platform.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_client.h"
#include "platform/result.h"
#include "platform/sockets.h"
#include "platform/stream_io.h"

namespace varnholt::platform::socket_system {

// One resolved address as the system's socket calls take it.
struct SocketAddress {
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::array<unsigned char, 128> bytes{};  // the system's address structure
  std::size_t length = 0;
};

enum class SocketType { kStream, kDatagram };
// What the addresses are for: connecting to a peer, or listening on one of
// our own.
enum class AddressUse { kConnect, kListen };

// Readies the process for these sockets (Windows Sockets 2.2); cheap after
// the first call.
Status StartNetworking();

// The system's words for a socket error code: errno's on POSIX, a Windows
// Sockets code on Windows. Every socket call of a backend words its
// failures with it.
Failure SocketError(int code);

// How far a lookup may go: kNumeric takes only an address written out and
// never waits; kAny asks the system's resolver, which may wait long.
enum class Lookup { kNumeric, kAny };

// The addresses of host for port, in the resolver's order; the failure
// reads "cannot resolve HOST: reason".
Result<std::vector<SocketAddress>> Resolve(const std::string& host, std::uint16_t port,
                                           SocketType type, AddressUse use, Lookup lookup);

// Portable, in net_client.cpp: Resolve, with a name looked up on a thread
// of its own so that the caller waits no longer than deadline and ends its
// wait at a stop ("stopped"). A resolver that gives no answer in time makes
// "cannot resolve HOST: no answer in time"; its lookup goes on, and later
// callers for the same name wait for that one instead of starting another.
Result<std::vector<SocketAddress>> ResolveWithin(const std::string& host, std::uint16_t port,
                                                 SocketType type, AddressUse use,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 const StopCheck& stop);

// The addresses of a list from getaddrinfo, whose entries have the same
// fields on every system; an address too long for SocketAddress is left
// out. A template so that no system type reaches this header.
template <typename AddressInfo>
std::vector<SocketAddress> AddressesOf(const AddressInfo* head) {
  std::vector<SocketAddress> out;
  for (const AddressInfo* a = head; a != nullptr; a = a->ai_next) {
    SocketAddress address;
    if (a->ai_addrlen > address.bytes.size()) continue;
    address.family = a->ai_family;
    address.type = a->ai_socktype;
    address.protocol = a->ai_protocol;
    std::memcpy(address.bytes.data(), a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    out.push_back(address);
  }
  return out;
}

// A non-blocking socket for address, not inherited by child processes.
Result<Socket> NewSocket(const SocketAddress& address);

// Binds the socket to address and listens with that backlog. A port that
// another socket listens on is refused, never shared; on POSIX one whose
// old connections still wait out their close is taken, so that a restart
// is not refused.
Status Listen(const Socket& socket, const SocketAddress& address, int backlog);

// Starts connecting: true when connected at once, false when it is under
// way (wait until writable, then ask PendingError).
Result<bool> BeginConnect(const Socket& socket, const SocketAddress& address);

// The error the socket holds, if any: how a connect under way ended once
// the socket is writable, or a reset that the system noticed while the
// caller was not reading (some systems then read an end of stream).
Status PendingError(const Socket& socket);

// No Nagle delay: batches go out whole and answers are awaited.
void SetNoDelay(const Socket& socket);

// Asks for incoming data to be acknowledged at once; a no-op where the
// system has no such switch.
void AckPromptly(const Socket& socket);

// Makes the socket's calls return at once instead of waiting.
Status MakeNonBlocking(const Socket& socket);

// Shuts down the sending side; the peer reads an end of stream after the
// data sent so far.
Status ShutdownSending(const Socket& socket);

}  // namespace varnholt::platform::socket_system
