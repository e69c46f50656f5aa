// Every client of the exporter (the TCP and RELP sinks, the HTTP client)
// against the same peers on loopback: one that answers, one that closes
// without answering, one that resets, one that never answers (the client's
// time limit ends it) and the same with a stop. They share the client
// sockets, so each ends the same way: the time limit says "in time", a stop
// says "stopped", a reset names the reset.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "export/sinks/network_sink.h"
#include "export/sinks/relp_frame.h"
#include "export/sinks/relp_session.h"
#include "export/sinks/sink.h"
#include "http/http_client.h"
#include "loopback_server.h"
#include "platform/net_client.h"

namespace varnholt::exporter {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Protocol { kTcp, kRelp, kHttp };
enum class Peer { kAnswers, kCloses, kResets, kSilent };

class StopAfter final : public DeliveryControl {
 public:
  explicit StopAfter(std::chrono::milliseconds after) : at_(Clock::now() + after) {}
  bool StopRequested() override { return Clock::now() >= at_; }
  void Delivered(std::size_t) override {}

 private:
  Clock::time_point at_;
};

// One receive on the peer's side; kNothing after 20 ms.
platform::Result<platform::Receipt> Receive(const platform::Socket& s, std::string& in) {
  std::array<char, 65536> buffer;
  platform::Result<platform::Receipt> r =
      platform::ReceiveAnswer(s, buffer.data(), buffer.size(), 20);
  if (r && r->what == platform::Received::kData) in.append(buffer.data(), r->bytes);
  return r;
}

// Answers each request as the protocol's server would, until the client
// closes.
void Answer(Protocol protocol, const std::atomic<bool>& done, const platform::Socket& s) {
  std::string in;
  while (!done) {
    platform::Result<platform::Receipt> r = Receive(s, in);
    if (!r || r->what == platform::Received::kClosed) return;
    std::string out;
    if (protocol == Protocol::kRelp) {
      bool closing = false;
      for (platform::Result<std::optional<RelpFrame>> frame = ParseRelpFrame(in); frame && *frame;
           frame = ParseRelpFrame(in)) {
        AppendRelpFrame(out, (*frame)->txnr, "rsp", "200 OK");
        closing = closing || (*frame)->command == "close";
        in.erase(0, (*frame)->length);
      }
      if (!out.empty() && !platform::SendAll(s, out, 2000)) return;
      if (closing) return;
    } else if (protocol == Protocol::kHttp) {
      std::size_t end = in.find("\r\n\r\n");
      std::size_t length_at = in.find("Content-Length: ");
      if (end == std::string::npos || length_at == std::string::npos) continue;
      std::size_t length = std::stoul(in.substr(length_at + 16));
      if (in.size() < end + 4 + length) continue;
      in.erase(0, end + 4 + length);
      if (!platform::SendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 2000)) return;
    }
    // TCP: read on until the client's end of stream, then close in order.
  }
}

// Plays peer to one connection until the client is done with it.
void Play(Protocol protocol, Peer peer, const std::atomic<bool>& done, const platform::Socket& s) {
  std::string in;
  switch (peer) {
    case Peer::kAnswers:
      Answer(protocol, done, s);
      return;
    case Peer::kCloses:
    case Peer::kResets:
      // Some of what the client sends, then the end: in order, or with a
      // reset when asked (or when unread bytes are left, as TCP's rule is).
      while (in.empty() && !done && Receive(s, in)) {
      }
      if (peer == Peer::kResets) {
        linger hard{1, 0};
        ::setsockopt(static_cast<int>(s.Native()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      return;
    case Peer::kSilent:
      while (!done && Receive(s, in)) {
      }
      return;
  }
}

struct Outcome {
  bool ok = false;
  std::string error;
};

// A batch large enough that a TCP peer which closes after its first read
// leaves some of it unread.
std::vector<SinkMessage> Batch(std::vector<std::string>& bodies) {
  for (int i = 0; i < 2000; ++i) bodies.push_back("event " + std::to_string(i) + ";");
  std::vector<SinkMessage> messages;
  for (const std::string& b : bodies) messages.push_back({"connect", "-", b});
  return messages;
}

Outcome RunClient(Protocol protocol, std::uint16_t port, int limit_ms, DeliveryControl& control) {
  if (protocol == Protocol::kHttp) {
    http::HttpClient client(http::HttpEndpoint{"127.0.0.1", port},
                            http::HttpLimits{limit_ms, limit_ms});
    auto answer =
        client.Post("/api/v2/alerts", "[]", [&control] { return control.StopRequested(); });
    return Outcome{answer && answer->status == 200, answer ? "" : answer.error()};
  }
  std::vector<std::string> bodies;
  std::vector<SinkMessage> messages = Batch(bodies);
  std::unique_ptr<Sink> sink =
      protocol == Protocol::kTcp ? MakeNetworkSink({Transport::kTcp, "127.0.0.1", port}, "h",
                                                   TcpLimits{limit_ms, limit_ms, limit_ms})
                                 : MakeRelpSink("127.0.0.1", port, "h",
                                                RelpLimits{limit_ms, limit_ms, limit_ms, 300, 128});
  std::size_t delivered = sink->Deliver(messages, control);
  return Outcome{delivered == messages.size(), sink->Error()};
}

TEST(ClientExchange, EveryClientEndsTheSameWayAgainstEachPeer) {
  const struct {
    const char* name;
    Peer peer;
    int limit_ms;
    std::chrono::milliseconds stop_after;
    bool ok;
    const char* reason;  // a part of the failure; empty: any reason
  } peers[] = {
      {"answers", Peer::kAnswers, 5000, 1h, true, ""},
      {"closes", Peer::kCloses, 5000, 1h, false, ""},
      {"resets", Peer::kResets, 5000, 1h, false, "reset"},
      {"never answers", Peer::kSilent, 300, 1h, false, "in time"},
      // The limit would take 10 s: the stop ends it first.
      {"never answers, and a stop comes", Peer::kSilent, 10000, 200ms, false, "stopped"},
  };
  const struct {
    const char* name;
    Protocol protocol;
  } clients[] = {{"TCP", Protocol::kTcp}, {"RELP", Protocol::kRelp}, {"HTTP", Protocol::kHttp}};
  for (const auto& client : clients) {
    for (const auto& peer : peers) {
      SCOPED_TRACE(std::string(client.name) + " against a peer that " + peer.name);
      std::atomic<bool> done{false};
      test::LoopbackServer server(
          [&](const platform::Socket& s, int) { Play(client.protocol, peer.peer, done, s); });
      ASSERT_TRUE(server.Listening());
      StopAfter control(peer.stop_after);
      Outcome outcome = RunClient(client.protocol, server.Port(), peer.limit_ms, control);
      done = true;
      EXPECT_EQ(outcome.ok, peer.ok) << outcome.error;
      if (peer.ok) continue;
      EXPECT_FALSE(outcome.error.empty());
      EXPECT_NE(outcome.error.find(peer.reason), std::string::npos) << outcome.error;
    }
  }
}

}  // namespace
}  // namespace varnholt::exporter
