// Syslog over TCP: a batch counts as delivered only when the collector has
// read all of it, whatever the collector sends back or does to the
// connection.
#include "export/sinks/network_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export/forms/syslog_message.h"
#include "export/sinks/sink.h"
#include "loopback_server.h"
#include "platform/sockets.h"

namespace varnholt::exporter {
namespace {

using namespace std::chrono_literals;

// What a collector does with one connection; it appends what it reads to
// received. Returning closes the connection.
using Behaviour = std::function<void(const platform::Socket&, std::string& received)>;

// Reads until the peer's end of stream (or 5 s of silence).
void ReadToTheEnd(const platform::Socket& s, std::string& received) {
  char buffer[65536];
  for (;;) {
    platform::Result<platform::Receipt> r = platform::ReceiveAnswer(s, buffer, sizeof buffer, 5000);
    if (!r || r->what != platform::Received::kData) return;
    received.append(buffer, r->bytes);
  }
}

// A collector on loopback that serves each connection in turn.
class Collector {
 public:
  explicit Collector(Behaviour behaviour)
      : behaviour_(std::move(behaviour)), server_([this](const platform::Socket& s, int) {
          std::string got;
          behaviour_(s, got);
          std::lock_guard lock(mutex_);
          received_ += got;
        }) {}

  // Ends the collector, after the connection it serves.
  void Stop() { server_.Stop(); }

  std::uint16_t Port() const { return server_.Port(); }
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  Behaviour behaviour_;
  std::mutex mutex_;
  std::string received_;
  test::LoopbackServer server_;  // last: its thread uses the members above
};

// Asks to stop once after milliseconds have passed; keeps the progress
// reported.
class StopAfter final : public DeliveryControl {
 public:
  explicit StopAfter(std::chrono::milliseconds after)
      : at_(std::chrono::steady_clock::now() + after) {}
  bool StopRequested() override { return std::chrono::steady_clock::now() >= at_; }
  void Delivered(std::size_t count) override { reported = count; }
  std::size_t reported = 0;

 private:
  std::chrono::steady_clock::time_point at_;
};

struct Batch {
  Batch(int first, int count) {
    for (int i = first; i < first + count; ++i)
      bodies.push_back("event " + std::to_string(i) + ";");
    for (const std::string& b : bodies) messages.push_back({"connect", "-", b});
  }
  std::vector<std::string> bodies;
  std::vector<SinkMessage> messages;
};

std::size_t Arrived(const std::string& received, const Batch& batch) {
  std::size_t n = 0;
  for (const std::string& b : batch.bodies) n += received.find(" - " + b) != std::string::npos;
  return n;
}

std::unique_ptr<Sink> TcpSinkTo(const Collector& collector) {
  return MakeNetworkSink({Transport::kTcp, "127.0.0.1", collector.Port()}, "h");
}

TEST(TcpSink, CountsABatchOnlyOnceTheCollectorHasReadAllOfIt) {
  const struct {
    const char* name;
    Behaviour behaviour;
    bool delivered;  // else: a failure with a reason, nothing counted
  } cases[] = {
      {"reads to the end", ReadToTheEnd, true},
      {"answers a byte and closes once it has read",
       [](const platform::Socket& s, std::string& received) {
         char buffer[65536];
         platform::Result<platform::Receipt> r =
             platform::ReceiveAnswer(s, buffer, sizeof buffer, 5000);
         if (r && r->what == platform::Received::kData) received.append(buffer, r->bytes);
         platform::SendBlock(s, "x", 1);
       },
       true},
      {"talks first and reads only later",
       [](const platform::Socket& s, std::string& received) {
         platform::SendBlock(s, "hello there\r\n", 13);
         std::this_thread::sleep_for(500ms);
         ReadToTheEnd(s, received);
       },
       true},
      {"resets without reading",
       [](const platform::Socket&, std::string&) {
         // Closing with our data unread makes the system reset the
         // connection.
         std::this_thread::sleep_for(100ms);
       },
       false},
  };
  for (const auto& c : cases) {
    Collector collector(c.behaviour);
    auto sink = TcpSinkTo(collector);
    // A first batch of one, then more, as --follow sends them.
    Batch first(0, 1);
    Batch more(1, 300);
    NoDeliveryControl control;
    std::size_t n1 = sink->Deliver(first.messages, control);
    std::size_t n2 = sink->Deliver(more.messages, control);
    std::string error = sink->Error();
    sink.reset();
    collector.Stop();
    std::string received = collector.Received();
    if (c.delivered) {
      EXPECT_EQ(n1, 1u) << c.name << ": " << error;
      EXPECT_EQ(n2, 300u) << c.name << ": " << error;
    } else {
      EXPECT_EQ(n1, 0u) << c.name;
      EXPECT_EQ(n2, 0u) << c.name;
      EXPECT_NE(error.find("syslog over TCP"), std::string::npos) << c.name << ": " << error;
    }
    // Whatever was counted arrived.
    EXPECT_EQ(Arrived(received, first), n1) << c.name;
    EXPECT_GE(Arrived(received, more), n2) << c.name;
  }
}

TEST(TcpSink, SendsOctetCountedMessagesOnAConnectionPerBatch) {
  Collector collector(ReadToTheEnd);
  const std::string bodies[] = {"{\"m\":\"\xe5\x8f\x91\"}", "a,b,,c", "CEF:0|x|y", "", "last"};
  std::vector<SinkMessage> messages;
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    messages.push_back({i % 2 ? "disconnect" : "connect", "2026-12-21T02:16:39+08:00", bodies[i]});
  }
  auto sink = MakeNetworkSink({Transport::kTcp, "127.0.0.1", collector.Port()}, "sensor one");
  NoDeliveryControl control;
  ASSERT_EQ(sink->Deliver(std::span(messages).first(3), control), 3u) << sink->Error();
  ASSERT_EQ(sink->Deliver(std::span(messages).subspan(3), control), 2u) << sink->Error();
  collector.Stop();
  std::string expected;
  for (const SinkMessage& m : messages) {
    std::string message;
    AppendSyslogMessage(message, m, "sensor_one");
    expected += std::to_string(message.size()) + " " + message;
  }
  EXPECT_EQ(collector.Received(), expected);
}

TEST(TcpSink, AStopEndsTheWaitForACollectorThatNeverCloses) {
  std::atomic<bool> release{false};
  Collector collector([&](const platform::Socket& s, std::string& received) {
    char buffer[65536];
    while (!release) {
      platform::Result<platform::Receipt> r = platform::ReceiveAnswer(s, buffer, sizeof buffer, 20);
      if (r && r->what == platform::Received::kData) received.append(buffer, r->bytes);
    }
  });
  auto sink = TcpSinkTo(collector);
  Batch batch(0, 10);
  StopAfter control(300ms);
  EXPECT_EQ(sink->Deliver(batch.messages, control), 0u);
  EXPECT_EQ(control.reported, 0u);
  EXPECT_NE(sink->Error().find("stopped"), std::string::npos) << sink->Error();
  release = true;
}

TEST(TcpSink, NoCollectorMeansNothingDelivered) {
  std::uint16_t port;
  {
    Collector gone(ReadToTheEnd);  // a port that was free a moment ago
    port = gone.Port();
  }
  auto sink = MakeNetworkSink({Transport::kTcp, "127.0.0.1", port}, "h");
  Batch batch(0, 3);
  NoDeliveryControl control;
  EXPECT_EQ(sink->Deliver(batch.messages, control), 0u);
  EXPECT_NE(sink->Error().find("cannot connect"), std::string::npos) << sink->Error();
}

}  // namespace
}  // namespace varnholt::exporter
