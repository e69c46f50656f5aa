// Servers on loopback for the tests of the client sockets and the sinks: a
// listener on a free port, and a thread that serves each connection to it
// in turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

#include "platform/net_client.h"
#include "platform/sockets.h"

namespace varnholt::test {

// Listens on a free port of 40000 to 60000 and sets port to it; an invalid
// socket when 200 tries all found their port taken.
inline platform::Socket ListenOnFreePort(std::uint16_t& port, int backlog = 8) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(40000, 60000)(rng));
    if (auto opened = platform::ListenTcp(port, backlog)) return std::move(*opened);
  }
  return platform::Socket();
}

// Hands each connection, in turn, to serve with its number (0 for the
// first) on a thread of its own, until Stop.
class LoopbackServer {
 public:
  using Serve = std::function<void(const platform::Socket& connection, int number)>;

  explicit LoopbackServer(Serve serve)
      : serve_(std::move(serve)), listener_(ListenOnFreePort(port_)), thread_([this] { Run(); }) {}
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Ends the server, after the connection it serves.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // True once Stop was called: a serve that waits should look.
  bool Stopping() const { return stop_; }

  std::uint16_t Port() const { return port_; }
  bool Listening() const { return listener_.Valid(); }

 private:
  void Run() {
    int number = 0;
    while (!stop_) {
      const platform::Socket* sockets[] = {&listener_};
      bool ready[1] = {false};
      platform::WaitReadable(sockets, ready, 20);
      if (!ready[0]) continue;
      platform::AcceptResult accepted = platform::AcceptConnection(listener_, 2000);
      if (accepted.status != platform::AcceptStatus::kAccepted) continue;
      serve_(accepted.connection, number++);
    }
  }

  Serve serve_;
  std::uint16_t port_ = 0;
  platform::Socket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it runs on everything above
};

}  // namespace varnholt::test
