#include "http/metrics_server.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "platform/stream_io.h"

namespace varnholt::exporter {

namespace {

using Clock = std::chrono::steady_clock;
using platform::IoOutcome;

constexpr int kLookMs = 100;
constexpr auto kAcceptPause = std::chrono::milliseconds(250);
constexpr std::size_t kReadChunk = 4096;

struct Client {
  platform::Socket socket;
  std::string in;
  std::string out;
  std::size_t out_at = 0;
  bool close_after = false;
  Clock::time_point last_activity;
};

}  // namespace

platform::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(
    const std::string& host, std::uint16_t port, std::function<std::string()> render) {
  platform::Result<platform::Socket> listener =
      platform::ListenOn(host, port, static_cast<int>(kMetricsConnections));
  if (!listener) return platform::Failure{"--metrics: " + listener.error()};
  try {
    return std::unique_ptr<MetricsServer>(
        new MetricsServer(std::move(*listener), std::move(render)));
  } catch (const std::system_error& e) {
    return platform::Failure{std::string("--metrics: cannot start its thread: ") + e.what()};
  }
}

MetricsServer::MetricsServer(platform::Socket listener, std::function<std::string()> render)
    : listener_(std::move(listener)), render_(std::move(render)) {
  thread_ = std::thread([this] { Serve(); });
}

MetricsServer::~MetricsServer() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void MetricsServer::Serve() {
  std::vector<Client> clients;
  std::vector<platform::WaitEntry> waits;
  std::vector<char> chunk(kReadChunk);
  Clock::time_point accept_after{};

  // Answers the whole requests waiting in a client's input, one at a time
  // while no answer is on its way; a head over the limit gets 431 and ends
  // the connection.
  auto process = [&](Client& c) {
    while (c.out_at == c.out.size() && !c.close_after) {
      std::size_t end = c.in.find("\r\n\r\n");
      std::size_t skip = 4;
      if (end == std::string::npos) {
        end = c.in.find("\n\n");
        skip = 2;
      }
      if (end == std::string::npos || end + skip > kMetricsRequestLimit) {
        if (c.in.size() > kMetricsRequestLimit || end != std::string::npos) {
          c.out = RequestTooLargeReply();
          c.out_at = 0;
          c.close_after = true;
          c.in.clear();
        }
        return;
      }
      MetricsReply reply = AnswerMetricsRequest(std::string_view(c.in).substr(0, end), render_);
      c.in.erase(0, end + skip);
      c.out = std::move(reply.bytes);
      c.out_at = 0;
      c.close_after = reply.close;
    }
  };

  while (!stop_.load()) {
    Clock::time_point now = Clock::now();
    waits.clear();
    bool accepting = now >= accept_after;
    waits.push_back(platform::WaitEntry{&listener_, accepting, false});
    for (Client& c : clients) {
      bool sending = c.out_at < c.out.size();
      waits.push_back(platform::WaitEntry{&c.socket, !sending && !c.close_after, sending});
    }
    platform::WaitSockets(waits, kLookMs);
    now = Clock::now();

    // Serve the clients first: the wait's entries follow clients' order.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const platform::WaitEntry& w = waits[i + 1];
      bool drop = false;
      if (w.readable) {
        platform::IoResult r = platform::ReceiveSome(c.socket, chunk.data(), chunk.size());
        if (r.outcome == IoOutcome::kDone) {
          c.last_activity = now;
          // Bytes past the limit are not kept: the head is refused anyway.
          std::size_t room = kMetricsRequestLimit + 8 > c.in.size()
                                 ? kMetricsRequestLimit + 8 - c.in.size()
                                 : 0;
          c.in.append(chunk.data(), std::min(r.bytes, room));
          process(c);
        } else if (r.outcome != IoOutcome::kWouldBlock) {
          drop = true;
        }
      }
      if (!drop && w.writable && c.out_at < c.out.size()) {
        platform::IoResult r =
            platform::SendSome(c.socket, std::string_view(c.out).substr(c.out_at));
        if (r.outcome == IoOutcome::kDone) {
          c.out_at += r.bytes;
          if (r.bytes > 0) c.last_activity = now;
          if (c.out_at == c.out.size()) {
            c.out.clear();
            c.out_at = 0;
            if (c.close_after) {
              drop = true;
            } else {
              process(c);
            }
          }
        } else if (r.outcome != IoOutcome::kWouldBlock) {
          drop = true;
        }
      }
      if (now - c.last_activity > std::chrono::milliseconds(kMetricsIdleMs)) drop = true;
      if (drop) c.socket.Close();
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [](const Client& c) { return !c.socket.Valid(); }),
                  clients.end());

    if (accepting && waits[0].readable) {
      // Take what waits, a bounded number per round.
      for (std::size_t n = 0; n < kMetricsConnections; ++n) {
        platform::Accepted a = platform::AcceptWaiting(listener_);
        if (a.outcome == platform::AcceptOutcome::kNone) break;
        if (a.outcome == platform::AcceptOutcome::kOutOfDescriptors) {
          accept_after = now + kAcceptPause;
          break;
        }
        if (a.outcome != platform::AcceptOutcome::kAccepted) break;
        if (clients.size() == kMetricsConnections) {
          // Full: the connection idle longest makes room, so that a crowd
          // of silent ones cannot keep the scraper out.
          auto oldest = std::min_element(clients.begin(), clients.end(),
                                         [](const Client& x, const Client& y) {
                                           return x.last_activity < y.last_activity;
                                         });
          clients.erase(oldest);
        }
        Client c;
        c.socket = std::move(a.connection);
        c.last_activity = now;
        clients.push_back(std::move(c));
      }
    }
  }
}

}  // namespace varnholt::exporter
