// The portable half of the client sockets: deadlines, the walk over a host's
// addresses and the bookkeeping of sends and receives. Each backend's
// socket_system.cpp supplies the system calls (socket_system.h).
#include "platform/net_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/internal/socket_system.h"
#include "platform/stream_io.h"

namespace varnholt::platform {

namespace {

namespace sys = socket_system;
using Clock = std::chrono::steady_clock;

// A datagram that the system cannot take at once is waited for this long.
constexpr int kDatagramLimitMs = 5000;

// A negative limit counts as 0, which makes the deadline now; the callers still make their first
// attempt before they look at it.
Clock::time_point After(int limit_ms) {
  return Clock::now() + std::chrono::milliseconds(std::max(limit_ms, 0));
}

// An empty StopCheck means that nobody can stop the wait; calling an empty std::function would
// throw.
bool Stopped(const StopCheck& stop) { return stop && stop(); }

enum class Wait { kReady, kTimedOut, kStopped };
enum class Direction { kRead, kWrite };

// Waits until the socket is ready in direction (or has failed: the next
// call on it says why), until deadline or a stop. The stop check is asked
// between slices of kStopLookMs.
Wait WaitUntil(const Socket& socket, Direction direction, Clock::time_point deadline,
               const StopCheck& stop) {
  for (;;) {
    if (Stopped(stop)) return Wait::kStopped;
    // With 600 ms left and a stop check, the waits are at most 250, 250 and 100 ms. The deadline
    // is tested only after a wait, so the socket is looked at once even when no time is left.
    int left = MsLeft(deadline);
    WaitEntry entry{&socket, direction == Direction::kRead, direction == Direction::kWrite};
    WaitSockets(std::span<WaitEntry>(&entry, 1), stop ? std::min(left, kStopLookMs) : left);
    if (entry.readable || entry.writable) return Wait::kReady;
    if (MsLeft(deadline) == 0) return Wait::kTimedOut;
  }
}

Result<Socket> ConnectTo(const sys::SocketAddress& address, Clock::time_point deadline,
                         const StopCheck& stop) {
  Result<Socket> socket = sys::NewSocket(address);
  if (!socket) return socket;
  Result<bool> at_once = sys::BeginConnect(*socket, address);
  if (!at_once) return at_once.failure();
  // True means connected already. Otherwise the attempt is still under way, and the socket becomes
  // writable when it ends, whether it succeeded or not; PendingError then tells which.
  if (*at_once) return socket;
  Wait wait = WaitUntil(*socket, Direction::kWrite, deadline, stop);
  if (wait == Wait::kStopped) return Failure{"stopped"};
  if (wait == Wait::kTimedOut) return Failure{"no answer in time"};
  if (Status outcome = sys::PendingError(*socket); !outcome) return outcome.failure();
  return socket;
}

// The name lookups under way, each on a thread of its own. Never destroyed:
// a lookup that the resolver holds up may outlive the caller, and main.
struct Lookups {
  // One lookup, shared by its thread and every caller that waits for it. Both fields are read and
  // written only under the mutex of Lookups.
  struct Pending {
    bool done = false;
    std::optional<Result<std::vector<sys::SocketAddress>>> result;
  };
  std::mutex mutex;
  std::condition_variable done;
  // Holds only lookups still running: the thread removes its entry when it finishes, so this is no
  // cache and a later call resolves the name anew.
  std::map<std::string, std::shared_ptr<Pending>> pending;
};

Lookups& TheLookups() {
  static Lookups* lookups = new Lookups;
  return *lookups;
}

}  // namespace

namespace socket_system {

Result<std::vector<SocketAddress>> ResolveWithin(const std::string& host, std::uint16_t port,
                                                 SocketType type, AddressUse use,
                                                 Clock::time_point deadline,
                                                 const StopCheck& stop) {
  // An address written out needs no resolver.
  Result<std::vector<SocketAddress>> numeric = Resolve(host, port, type, use, Lookup::kNumeric);
  // A failure here only means that host is not a written-out address, so its reason is dropped.
  if (numeric) return numeric;
  // Everything that shapes the answer is in the key. The newline keeps host "h1" with port 23
  // apart from host "h" with port 123, which would both read "h123".
  std::string key = host + '\n' + std::to_string(port) + (type == SocketType::kStream ? "s" : "d") +
                    (use == AddressUse::kConnect ? "c" : "l");
  Lookups& lookups = TheLookups();
  std::unique_lock<std::mutex> lock(lookups.mutex);
  // Creates an empty slot when the key is new; otherwise this caller joins the lookup already
  // running and starts no second thread.
  std::shared_ptr<Lookups::Pending>& slot = lookups.pending[key];
  if (!slot) {
    slot = std::make_shared<Lookups::Pending>();
    try {
      // The thread owns copies of all it uses, since the caller may give up and return first. It
      // resolves without the mutex and takes it only to publish, so other lookups are not held up.
      std::thread([pending = slot, key, host, port, type, use] {
        Result<std::vector<SocketAddress>> result = Resolve(host, port, type, use, Lookup::kAny);
        Lookups& all = TheLookups();
        std::lock_guard<std::mutex> guard(all.mutex);
        pending->result = std::move(result);
        pending->done = true;
        auto it = all.pending.find(key);
        // The comparison makes sure that the thread removes its own entry and not a newer one
        // under the same key.
        if (it != all.pending.end() && it->second == pending) all.pending.erase(it);
        // All lookups share one condition variable, so everyone is woken and each waiter checks
        // its own done flag.
        all.done.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // An entry left behind without a thread would make later callers with this key wait for an
      // answer that never comes. The reference slot is dead after the erase.
      lookups.pending.erase(key);
      return Failure{"cannot resolve " + host + ": no thread for the lookup (" + e.what() + ")"};
    }
  }
  // The copy is needed before the first wait: waiting releases the mutex, and the thread may then
  // erase the map entry that slot refers to.
  std::shared_ptr<Lookups::Pending> pending = slot;
  // A finished result wins over a stop or a passed deadline, because done is tested first. Giving
  // up leaves the lookup running for others.
  while (!pending->done) {
    if (Stopped(stop)) return Failure{"stopped"};
    int left = MsLeft(deadline);
    if (left == 0) return Failure{"cannot resolve " + host + ": no answer in time"};
    lookups.done.wait_for(lock,
                          std::chrono::milliseconds(stop ? std::min(left, kStopLookMs) : left));
  }
  // Copied, not moved, while the lock is still held: other callers may be about to read the same
  // result.
  return *pending->result;
}

}  // namespace socket_system

std::string PeerName(const std::string& host, std::uint16_t port) {
  return host + " port " + std::to_string(port);
}

int MsLeft(std::chrono::steady_clock::time_point deadline) {
  // The cast cuts off fractions: 1.9 ms left gives 1, and 0.9 ms gives 0, which counts as passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Result<Socket> ConnectTcp(const std::string& host, std::uint16_t port, int limit_ms,
                          const StopCheck& stop) {
  if (Status started = sys::StartNetworking(); !started) return started.failure();
  Clock::time_point deadline = After(limit_ms);
  Result<std::vector<sys::SocketAddress>> addresses = sys::ResolveWithin(
      host, port, sys::SocketType::kStream, sys::AddressUse::kConnect, deadline, stop);
  if (!addresses) return addresses.failure();
  std::string reason = "no address";
  // All addresses share one deadline: of 3000 ms, a first attempt that took 2900 leaves 100 for
  // the next. The failure reports the reason of the last address tried.
  for (const sys::SocketAddress& address : *addresses) {
    Result<Socket> socket = ConnectTo(address, deadline, stop);
    if (socket) {
      sys::SetNoDelay(*socket);
      return socket;
    }
    reason = socket.error();
    if (MsLeft(deadline) == 0 || Stopped(stop)) break;
  }
  return Failure{"cannot connect to " + PeerName(host, port) + ": " + reason};
}

Status SendAll(const Socket& connection, std::string_view data, int limit_ms,
               const StopCheck& stop) {
  Clock::time_point deadline = After(limit_ms);
  std::size_t done = 0;
  while (done < data.size()) {
    Result<std::size_t> n = SendSome(connection, data.substr(done));
    if (!n) return Failure{"send failed: " + n.error()};
    done += *n;
    // Sending comes first and waiting only when the system took nothing. If 6000 of 10000 bytes
    // are taken, the other 4000 are offered at once; a 0 then leads to the wait. Empty data
    // succeeds without a call.
    if (*n > 0 || done == data.size()) continue;
    Wait wait = WaitUntil(connection, Direction::kWrite, deadline, stop);
    if (wait == Wait::kStopped) return Failure{"stopped"};
    if (wait == Wait::kTimedOut) return Failure{"send timed out"};
  }
  return {};
}

Result<Receipt> ReceiveAnswer(const Socket& connection, char* buffer, std::size_t size,
                              int limit_ms, const StopCheck& stop) {
  Clock::time_point deadline = After(limit_ms);
  for (;;) {
    // Linux drops quick-ack mode again by itself, so it is asked for anew
    // around every receive.
    sys::AckPromptly(connection);
    Result<Receipt> got = ReceiveSome(connection, buffer, size);
    if (!got || got->what != Received::kNothing) {
      sys::AckPromptly(connection);
      return got;
    }
    // Ready does not promise data, so the loop goes back to ReceiveSome, which decides.
    Wait wait = WaitUntil(connection, Direction::kRead, deadline, stop);
    if (wait == Wait::kStopped) return Failure{"stopped"};
    // Running out of time is no failure here: the caller gets a default Receipt, whereas a stop is
    // a failure.
    if (wait == Wait::kTimedOut) return Receipt{};
  }
}

Status CloseOrderly(Socket& connection, int limit_ms, const StopCheck& stop) {
  Clock::time_point deadline = After(limit_ms);
  Status outcome = sys::ShutdownSending(connection);
  // A connection that the peer reset already cannot be shut down; the reset
  // is the reason, not the shutdown's "not connected".
  if (!outcome) {
    if (Status pending = sys::PendingError(connection); !pending) {
      outcome = Failure{"the peer reset the connection (" + pending.error() + ")"};
    }
  }
  std::array<char, 4096> discard;
  // Each pass either leaves outcome good and goes on, sets a failure that ends the loop, or breaks
  // at the end of the stream. There is no early return, so every path reaches the Close below.
  while (outcome) {
    Result<Receipt> got = ReceiveSome(connection, discard.data(), discard.size());
    if (!got) {
      outcome = Failure{"the peer reset the connection (" + got.error() + ")"};
    } else if (got->what == Received::kClosed) {
      // An end of stream is the peer's close only when no reset came first.
      if (Status pending = sys::PendingError(connection); !pending) {
        outcome = Failure{"the peer reset the connection (" + pending.error() + ")"};
      }
      break;
    } else if (got->what == Received::kData) {
      // A peer that keeps talking is held to the same limit and stop as a
      // silent one.
      if (Stopped(stop)) {
        outcome = Failure{"stopped"};
      } else if (MsLeft(deadline) == 0) {
        outcome = Failure{"the peer did not close the connection in time"};
      }
    } else {
      Wait wait = WaitUntil(connection, Direction::kRead, deadline, stop);
      if (wait == Wait::kStopped) {
        outcome = Failure{"stopped"};
      } else if (wait == Wait::kTimedOut) {
        outcome = Failure{"the peer did not close the connection in time"};
      }
    }
  }
  connection.Close();
  return outcome;
}

Result<Socket> OpenUdp(const std::string& host, std::uint16_t port, int limit_ms,
                       const StopCheck& stop) {
  if (Status started = sys::StartNetworking(); !started) return started.failure();
  // The limit covers the name lookup alone; connecting a UDP socket only fixes its peer and
  // exchanges nothing with it.
  Result<std::vector<sys::SocketAddress>> addresses = sys::ResolveWithin(
      host, port, sys::SocketType::kDatagram, sys::AddressUse::kConnect, After(limit_ms), stop);
  if (!addresses) return addresses.failure();
  if (addresses->empty()) return Failure{"cannot resolve " + host + ": no address"};
  const sys::SocketAddress& address = addresses->front();
  Result<Socket> socket = sys::NewSocket(address);
  // A failure to make the socket is carried over into bound, so that both steps share one message.
  Result<bool> bound = socket ? sys::BeginConnect(*socket, address) : socket.failure();
  if (!bound) return Failure{"cannot open UDP to " + PeerName(host, port) + ": " + bound.error()};
  return socket;
}

Status SendDatagram(const Socket& socket, std::string_view data) {
  Clock::time_point deadline = After(kDatagramLimitMs);
  for (;;) {
    Result<std::size_t> n = SendSome(socket, data);
    if (!n) return Failure{"UDP send failed: " + n.error()};
    // Tested before the wait, so an empty datagram, where 0 bytes taken is the whole of it, counts
    // as sent.
    if (*n == data.size()) return {};
    // The rest cannot be sent afterwards: it would arrive as a datagram of its own.
    if (*n > 0) return Failure{"UDP send failed: datagram cut"};
    // No stop check is passed, so this wait can last until the deadline.
    if (WaitUntil(socket, Direction::kWrite, deadline, {}) != Wait::kReady) {
      return Failure{"UDP send failed: the system took nothing in time"};
    }
  }
}

}  // namespace varnholt::platform
