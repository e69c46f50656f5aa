// The metrics endpoint: GET /metrics over HTTP/1.1 on a thread of its own,
// so that no client can delay delivery. It is open to whoever reaches it
// and so is bounded: any other path gets 404, a request head over 8 KiB
// gets 431, a client silent for 5 s is dropped, and at most 64 connections
// are open (a new one pushes out the one idle longest among those already
// answered, the oldest of the others only when none has been, and never
// one being answered). A new connection is read at once, and each answer
// is sent as soon as its request is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/http_text.h"
#include "platform/result.h"
#include "platform/sockets.h"

namespace varnholt::http {

inline constexpr std::size_t kMetricsRequestLimit = 8 * 1024;
inline constexpr int kMetricsIdleMs = 5000;
inline constexpr std::size_t kMetricsConnections = 64;

class MetricsServer {
 public:
  // Listens on host:port and starts serving render's page. The failure
  // names the address and the reason.
  static platform::Result<std::unique_ptr<MetricsServer>> Start(
      const std::string& host, std::uint16_t port, std::function<std::string()> render);

  // Stops serving and closes every connection (within about 100 ms).
  ~MetricsServer();

  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  MetricsServer(platform::Socket listener, std::function<std::string()> render);
  void Serve();

  platform::Socket listener_;
  std::function<std::string()> render_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace varnholt::http
