#include "http/metrics_server.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/stream_io.h"

namespace varnholt::http {

namespace {

using Clock = std::chrono::steady_clock;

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
  std::uint64_t round = 0;  // the round of the serving loop that accepted it
  bool asked = false;       // a whole request has been read

  bool Sending() const { return out_at < out.size(); }
};

// Takes the whole requests waiting in a client's input, one at a time while
// no answer is on its way; a head over the limit gets 431 and ends the
// connection.
void TakeRequests(Client& c, const std::function<std::string()>& render) {
  while (!c.Sending() && !c.close_after) {
    std::optional<HeadEnd> end = FindHeadEnd(c.in);
    if (end ? end->body_at > kMetricsRequestLimit : c.in.size() > kMetricsRequestLimit) {
      c.out = RequestTooLargeReply();
      c.out_at = 0;
      c.close_after = true;
      c.in.clear();
      return;
    }
    if (!end) return;
    c.asked = true;
    MetricsReply reply = AnswerMetricsRequest(std::string_view(c.in).substr(0, end->head), render);
    c.in.erase(0, end->body_at);
    c.out = std::move(reply.bytes);
    c.out_at = 0;
    c.close_after = reply.close;
  }
}

// Reads once when readable, then sends what the system takes now, taking
// the next request in after each answer. False when the connection ends.
bool Exchange(Client& c, bool readable, std::vector<char>& chunk,
              const std::function<std::string()>& render, Clock::time_point now) {
  if (readable) {
    platform::Result<platform::Receipt> r =
        platform::ReceiveSome(c.socket, chunk.data(), chunk.size());
    if (!r || r->what == platform::Received::kClosed) return false;
    if (r->what == platform::Received::kData) {
      c.last_activity = now;
      // Bytes past the limit are not kept: the head is refused anyway.
      std::size_t room =
          kMetricsRequestLimit + 8 > c.in.size() ? kMetricsRequestLimit + 8 - c.in.size() : 0;
      c.in.append(chunk.data(), std::min(r->bytes, room));
      TakeRequests(c, render);
    }
  }
  while (c.Sending()) {
    platform::Result<std::size_t> sent =
        platform::SendSome(c.socket, std::string_view(c.out).substr(c.out_at));
    if (!sent) return false;
    if (*sent == 0) break;  // the system takes no more now
    c.out_at += *sent;
    c.last_activity = now;
    if (c.Sending()) continue;
    c.out.clear();
    c.out_at = 0;
    if (c.close_after) return false;
    TakeRequests(c, render);
  }
  return true;
}

// Full: the connection idle longest among those already answered goes, so
// that a crowd of silent ones cannot keep the scraper out, and a scraper is
// not pushed out before its request is read. Only when none has been
// answered (a flood of new connections) does the oldest of the others go.
// Never one whose answer is on its way, nor one accepted in this round
// that has not asked yet. clients.end() when none may go.
std::vector<Client>::iterator RoomMaker(std::vector<Client>& clients, std::uint64_t round) {
  auto answered = clients.end();
  auto unasked = clients.end();
  for (auto it = clients.begin(); it != clients.end(); ++it) {
    if (it->Sending() || (!it->asked && it->round == round)) continue;
    auto& pick = it->asked ? answered : unasked;
    if (pick == clients.end() || it->last_activity < pick->last_activity) pick = it;
  }
  return answered != clients.end() ? answered : unasked;
}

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
  std::uint64_t round = 0;

  while (!stop_.load()) {
    ++round;
    Clock::time_point now = Clock::now();
    waits.clear();
    bool accepting = now >= accept_after;
    waits.push_back(platform::WaitEntry{&listener_, accepting, false});
    for (Client& c : clients) {
      waits.push_back(platform::WaitEntry{&c.socket, !c.Sending() && !c.close_after, c.Sending()});
    }
    platform::WaitSockets(waits, kLookMs);
    now = Clock::now();

    // Serve the clients first: the wait's entries follow clients' order.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const platform::WaitEntry& w = waits[i + 1];
      bool keep = !(w.readable || w.writable) || Exchange(c, w.readable, chunk, render_, now);
      if (now - c.last_activity > std::chrono::milliseconds(kMetricsIdleMs)) keep = false;
      if (!keep) c.socket.Close();
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [](const Client& c) { return !c.socket.Valid(); }),
                  clients.end());

    if (accepting && waits[0].readable) {
      // Take what waits, a bounded number per round; what finds no room
      // waits in the backlog for the next round.
      for (std::size_t n = 0; n < kMetricsConnections; ++n) {
        auto leaving = clients.end();
        if (clients.size() == kMetricsConnections) {
          leaving = RoomMaker(clients, round);
          if (leaving == clients.end()) break;
        }
        platform::Accepted a = platform::AcceptWaiting(listener_);
        if (a.outcome == platform::AcceptOutcome::kNone) break;
        if (a.outcome == platform::AcceptOutcome::kOutOfDescriptors) {
          accept_after = now + kAcceptPause;
          break;
        }
        if (a.outcome != platform::AcceptOutcome::kAccepted) break;
        if (leaving != clients.end()) clients.erase(leaving);
        Client c;
        c.socket = std::move(a.connection);
        c.last_activity = now;
        c.round = round;
        // Read at once: a scraper's request comes with its connection.
        if (Exchange(c, true, chunk, render_, now)) clients.push_back(std::move(c));
      }
    }
  }
}

}  // namespace varnholt::http
