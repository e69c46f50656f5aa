// RELP frames: what we send, and what we make of whatever a collector (or
// something posing as one) sends back.
#include "export/sinks/relp_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export/sinks/relp_frame.h"
#include "export/sinks/sink.h"
#include "loopback_server.h"
#include "platform/sockets.h"

namespace varnholt::exporter {
namespace {

// These sinks are driven with nothing to stop them.
NoDeliveryControl control;

// --- the session, against a scripted collector on loopback ----------------

struct Seen {
  int connection;  // 0 for the first connection, 1 for the next ...
  std::uint32_t txnr;
  std::string command;
  std::string data;
};

// A collector that answers each frame as its script says. The script gets
// the frame and returns the bytes to send back; "" sends nothing, and
// kHangUp at the end closes the connection after sending what precedes it;
// kPause splits the reply into two sends 30 ms apart.
class ScriptedCollector {
 public:
  static constexpr const char* kHangUp = "<hang up>";
  static constexpr const char* kPause = "<pause>";
  using Script = std::function<std::string(const Seen&)>;

  explicit ScriptedCollector(Script script)
      : script_(std::move(script)),
        server_([this](const platform::Socket& s, int connection) { Serve(s, connection); }) {}

  std::uint16_t Port() const { return server_.Port(); }
  bool Listening() const { return server_.Listening(); }
  std::vector<Seen> Frames() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Serve(const platform::Socket& s, int connection) {
    std::string input;
    char buffer[4096];
    while (!server_.Stopping()) {
      platform::Result<platform::Receipt> r = platform::ReceiveAnswer(s, buffer, sizeof buffer, 20);
      if (r && r->what == platform::Received::kNothing) continue;
      if (!r || r->what != platform::Received::kData) return;
      input.append(buffer, r->bytes);
      for (platform::Result<std::optional<RelpFrame>> frame = ParseRelpFrame(input, 1 << 20);
           frame && *frame; frame = ParseRelpFrame(input, 1 << 20)) {
        Seen seen{connection, (*frame)->txnr, std::string((*frame)->command),
                  std::string((*frame)->data)};
        input.erase(0, (*frame)->length);
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(seen);
        }
        std::string reply = script_(seen);
        bool hang_up = reply.ends_with(kHangUp);
        if (hang_up) reply.resize(reply.size() - std::string_view(kHangUp).size());
        std::size_t pause = reply.find(kPause);
        if (pause != std::string::npos) {
          if (!platform::SendBlock(s, reply.data(), pause)) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          reply.erase(0, pause + std::string_view(kPause).size());
        }
        if (!reply.empty() && !platform::SendBlock(s, reply.data(), reply.size())) return;
        if (hang_up) return;
      }
    }
  }

  Script script_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  test::LoopbackServer server_;  // last: its thread uses the members above
};

std::string Rsp(std::uint32_t txnr, std::string_view status) {
  std::string out;
  AppendRelpFrame(out, txnr, "rsp", status);
  return out;
}

// Answers open and close as rsyslog does, and every syslog frame with 200.
std::string Friendly(const Seen& f) {
  if (f.command == "open") return Rsp(f.txnr, "200 OK\nrelp_version=0\ncommands=syslog");
  if (f.command == "close") return Rsp(f.txnr, "") + "0 serverclose 0\n";
  return Rsp(f.txnr, "200 OK");
}

struct Events {
  explicit Events(int count) {
    for (int i = 0; i < count; ++i) bodies.push_back("event " + std::to_string(i));
    for (const std::string& b : bodies) {
      messages.push_back({"connect", "2026-12-21T02:16:39+08:00", b});
    }
  }
  std::span<const SinkMessage> From(std::size_t first) const {
    return std::span<const SinkMessage>(messages).subspan(first);
  }
  std::vector<std::string> bodies;
  std::vector<SinkMessage> messages;
};

RelpLimits ShortLimits() {
  RelpLimits limits;
  limits.connect_ms = 2000;
  limits.send_ms = 2000;
  limits.answer_ms = 300;
  limits.close_ms = 300;
  limits.window = 8;
  return limits;
}

// The event bodies of the syslog frames the collector saw, in order.
std::vector<std::string> Bodies(const std::vector<Seen>& frames) {
  std::vector<std::string> out;
  for (const Seen& f : frames) {
    if (f.command == "syslog") out.push_back(f.data.substr(f.data.find(" connect - ") + 11));
  }
  return out;
}

TEST(RelpSession, OpensSendsEveryEventInOrderAndCloses) {
  ScriptedCollector collector(Friendly);
  ASSERT_TRUE(collector.Listening());
  Events events(50);
  {
    auto sink = MakeRelpSink("127.0.0.1", collector.Port(), "h", ShortLimits());
    EXPECT_EQ(sink->Deliver(events.From(0), control), 50u) << sink->Error();
    EXPECT_EQ(sink->Deliver(events.From(40), control), 10u) << sink->Error();
  }
  std::vector<Seen> frames = collector.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().command, "open");
  EXPECT_EQ(frames.front().txnr, 1u);
  EXPECT_EQ(frames.front().data, RelpOpenOffers());
  EXPECT_EQ(frames.back().command, "close");
  EXPECT_EQ(frames[1].data, "<37>1 2026-12-21T02:16:39+08:00 h varnholt - connect - event 0");
  std::vector<std::string> expected = events.bodies;
  expected.insert(expected.end(), events.bodies.begin() + 40, events.bodies.end());
  EXPECT_EQ(Bodies(frames), expected);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].txnr, i + 1) << "transaction numbers count up by one";
    EXPECT_EQ(frames[i].connection, 0);
  }
}

TEST(RelpSession, AnswersInAnyOrderCountOnlyTheLeadingRun) {
  // Answers come back in reverse order of each pair; event 5 is never
  // answered, so only 0..4 count even though later ones are answered.
  std::mutex m;
  std::uint32_t held = 0;
  ScriptedCollector collector([&](const Seen& f) -> std::string {
    if (f.command != "syslog") return Friendly(f);
    std::lock_guard lock(m);
    if (f.data.ends_with("event 5")) return "";
    if (held == 0) {
      held = f.txnr;
      return "";
    }
    std::string out = Rsp(f.txnr, "200 OK") + Rsp(held, "200 OK");
    held = 0;
    return out;
  });
  Events events(12);
  auto sink = MakeRelpSink("127.0.0.1", collector.Port(), "h", ShortLimits());
  EXPECT_EQ(sink->Deliver(events.From(0), control), 5u);
  EXPECT_NE(sink->Error().find("no answer"), std::string::npos) << sink->Error();
}

TEST(RelpSession, ABrokenConnectionIsReopenedAndTheRestSentAgain) {
  // The first connection dies at event 20, after answering 0..19.
  ScriptedCollector collector([](const Seen& f) -> std::string {
    if (f.connection == 0 && f.data.ends_with("event 20")) return ScriptedCollector::kHangUp;
    return Friendly(f);
  });
  Events events(30);
  auto sink = MakeRelpSink("127.0.0.1", collector.Port(), "h", ShortLimits());
  // Usually 20; fewer when the hang-up's reset overtakes the last answers,
  // but never an event that was not answered.
  std::size_t first = sink->Deliver(events.From(0), control);
  EXPECT_LE(first, 20u);
  EXPECT_FALSE(sink->Error().empty());
  EXPECT_EQ(sink->Deliver(events.From(first), control), 30 - first) << sink->Error();
  sink.reset();

  std::vector<Seen> second;
  for (const Seen& f : collector.Frames()) {
    if (f.connection == 1) second.push_back(f);
  }
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().command, "open");
  EXPECT_EQ(second.front().txnr, 1u) << "a new session counts from 1";
  std::vector<std::string> rest(events.bodies.begin() + static_cast<std::ptrdiff_t>(first),
                                events.bodies.end());
  EXPECT_EQ(Bodies(second), rest);
}

TEST(RelpSession, ACollectorThatSaidGoodbyeBetweenCallsIsNotSentTo) {
  // As rsyslog does when it shuts down: serverclose, then the close. The
  // next call must go to a new session at once, not fail on the old one
  // and cost the caller a retry; whether the goodbye came with the last
  // answer or after it, and before the close or with it.
  const struct {
    const char* name;
    bool apart;    // serverclose in a send of its own
    bool hang_up;  // and the connection closed
  } cases[] = {{"with the answer", false, false},
               {"with the answer, then closed", false, true},
               {"after the answer", true, false},
               {"after the answer, then closed", true, true}};
  for (const auto& c : cases) {
    ScriptedCollector collector([&](const Seen& f) -> std::string {
      if (f.connection == 0 && f.data.ends_with("event 4")) {
        return Rsp(f.txnr, "200 OK") + (c.apart ? ScriptedCollector::kPause : "") +
               "0 serverclose 0\n" + (c.hang_up ? ScriptedCollector::kHangUp : "");
      }
      return Friendly(f);
    });
    Events events(10);
    auto sink = MakeRelpSink("127.0.0.1", collector.Port(), "h", ShortLimits());
    ASSERT_EQ(sink->Deliver(events.From(0).first(5), control), 5u)
        << c.name << ": " << sink->Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the goodbye arrives
    EXPECT_EQ(sink->Deliver(events.From(5), control), 5u) << c.name << ": " << sink->Error();
  }
}

TEST(RelpSession, RefusalsJunkAndSilenceEndTheCallWithAReason) {
  const struct {
    const char* name;
    ScriptedCollector::Script script;
    std::size_t delivered;
    const char* error;
  } cases[] = {
      {"open refused", [](const Seen& f) { return Rsp(f.txnr, "500 not now"); }, 0,
       "refused the RELP session"},
      {"no syslog command",
       [](const Seen& f) {
         return f.command == "open" ? Rsp(f.txnr, "200 OK\nrelp_version=0\ncommands=eventlog")
                                    : Friendly(f);
       },
       0, "does not take"},
      {"event refused",
       [](const Seen& f) {
         return f.data.ends_with("event 3") ? Rsp(f.txnr, "500 error: too long") : Friendly(f);
       },
       3, "refused an event"},
      {"server close",
       [](const Seen& f) {
         return f.data.ends_with("event 2") ? std::string("0 serverclose 0\n") : Friendly(f);
       },
       2, "closed the RELP session"},
      {"junk",
       [](const Seen& f) {
         return f.data.ends_with("event 1") ? std::string("HTTP/1.1 400 Bad\r\n") : Friendly(f);
       },
       1, "no RELP"},
      {"huge frame",
       [](const Seen& f) {
         return f.data.ends_with("event 1") ? std::string("7 rsp 999999999 ") : Friendly(f);
       },
       1, "too long"},
      {"silence", [](const Seen&) { return std::string(); }, 0, "no answer"},
      {"a flood of hints with every answer",
       [](const Seen& f) {
         std::string hints;
         for (int i = 0; i < 100; ++i) AppendRelpFrame(hints, 77, "hint", "look here");
         return f.command == "syslog" ? hints + Friendly(f) : Friendly(f);
       },
       0, "answer nothing of ours"},
      {"a flood of answers to other transactions before the open answer",
       [](const Seen& f) {
         std::string others;
         for (std::uint32_t i = 0; i < 100; ++i) others += Rsp(500 + i, "200 OK");
         return f.command == "open" ? others + Friendly(f) : Friendly(f);
       },
       0, "answer nothing of ours"},
      {"a few hints are fine",
       [](const Seen& f) {
         std::string hints;
         for (int i = 0; i < 5; ++i) AppendRelpFrame(hints, 77, "hint", "look here");
         return f.command == "syslog" ? hints + Friendly(f) : Friendly(f);
       },
       6, ""},
      {"hang up at open", [](const Seen&) { return std::string(ScriptedCollector::kHangUp); }, 0,
       "closed the connection"},
  };
  for (const auto& c : cases) {
    ScriptedCollector collector(c.script);
    Events events(6);
    auto sink = MakeRelpSink("127.0.0.1", collector.Port(), "h", ShortLimits());
    EXPECT_EQ(sink->Deliver(events.From(0), control), c.delivered) << c.name;
    EXPECT_NE(sink->Error().find(c.error), std::string::npos) << c.name << ": " << sink->Error();
  }
}

// Asks to stop once after a while; keeps the progress reported.
class StopAfter final : public DeliveryControl {
 public:
  explicit StopAfter(std::chrono::milliseconds after)
      : at_(std::chrono::steady_clock::now() + after) {}
  bool StopRequested() override { return std::chrono::steady_clock::now() >= at_; }
  void Delivered(std::size_t count) override {
    EXPECT_GT(count, reported) << "progress only grows";
    reported = count;
  }
  std::size_t reported = 0;

 private:
  std::chrono::steady_clock::time_point at_;
};

TEST(RelpSession, AStopEndsASlowSessionThatKeepsMakingProgress) {
  // Every event is answered, slowly, except event 3: the session never
  // runs out of time, and only a stop ends it. Progress up to the gap is
  // reported as it comes.
  ScriptedCollector collector([](const Seen& f) -> std::string {
    if (f.command != "syslog") return Friendly(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return f.data.ends_with("event 3") ? std::string() : Friendly(f);
  });
  Events events(2000);
  auto sink = MakeRelpSink("127.0.0.1", collector.Port(), "h", ShortLimits());
  StopAfter stop(std::chrono::milliseconds(400));
  EXPECT_EQ(sink->Deliver(events.From(0), stop), 3u);
  EXPECT_EQ(stop.reported, 3u);
  EXPECT_NE(sink->Error().find("stopped"), std::string::npos) << sink->Error();
  sink.reset();
  // It stopped long before the collector had seen everything.
  EXPECT_LT(Bodies(collector.Frames()).size(), 1000u);
}

TEST(RelpSession, NoCollectorMeansNothingDelivered) {
  std::uint16_t port;
  {
    ScriptedCollector gone(Friendly);  // a port that was free a moment ago
    port = gone.Port();
  }
  Events events(3);
  auto sink = MakeRelpSink("127.0.0.1", port, "h", ShortLimits());
  EXPECT_EQ(sink->Deliver(events.From(0), control), 0u);
  EXPECT_NE(sink->Error().find("cannot connect"), std::string::npos) << sink->Error();
}

}  // namespace
}  // namespace varnholt::exporter
