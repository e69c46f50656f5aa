// RFC 5424 messages and destination parsing of the network sinks.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "export/network_sink.h"
#include "export/syslog_message.h"
#include "platform/sockets.h"

namespace varnholt::exporter {
namespace {

// These sinks are driven with nothing to stop them.
NoDeliveryControl control;

// The number in angle brackets is facility * 8 + severity: 37 is 4 * 8 + 5 and 38 is 4 * 8 + 6, so
// a connect is sent as a notice and the other kinds here as informational. A field that is empty
// or broken becomes "-", which keeps the later fields in their places. A bad timestamp leaves the
// priority alone, but a bad kind is no longer a connect and gets 38.
TEST(SyslogMessage, HeaderCarriesPriorityTimeSensorAndKind) {
  struct Case {
    SinkMessage message;
    std::string expected;
  };
  const Case cases[] = {
      {{"connect", "2026-12-21T02:16:39+08:00", R"({"a":1})"},
       R"(<37>1 2026-12-21T02:16:39+08:00 sensor-7 varnholt - connect - {"a":1})"},
      {{"disconnect", "2026-12-21T02:16:40Z", "x,y"},
       "<38>1 2026-12-21T02:16:40Z sensor-7 varnholt - disconnect - x,y"},
      // A broken timestamp or kind is sent as unknown, never as a header
      // that would shift the fields after it.
      {{"connect", "2026-12-21 02:16:39", "m"}, "<37>1 - sensor-7 varnholt - connect - m"},
      {{"", "", ""}, "<38>1 - sensor-7 varnholt - - - "},
      {{"con nect", "t\n", "m"}, "<38>1 - sensor-7 varnholt - - - m"},
  };
  for (const Case& c : cases) {
    // The text already in the buffer shows that the message is appended and does not replace what
    // a caller has gathered.
    std::string out = "kept:";
    AppendSyslogMessage(out, c.message, "sensor-7");
    EXPECT_EQ(out, "kept:" + c.expected);
  }
}

TEST(SyslogMessage, BodyBytesGoUnchanged) {
  // UTF-8, a space at the end and bytes a header may not hold are all MSG.
  std::string body = "{\"message\":\"\xe5\x8f\x91\xe7\x8e\xb0 \\r\\n\"} \x01";
  std::string out;
  AppendSyslogMessage(out, {"connect", "2026-01-01T00:00:00+00:00", body}, "h");
  // This has to be an ASSERT: with a shorter output the unsigned subtraction below would wrap and
  // substr would throw.
  ASSERT_GE(out.size(), body.size());
  EXPECT_EQ(out.substr(out.size() - body.size()), body);
  // RFC 5424 lets a UTF-8 body start with a byte order mark, whose first byte is 0xEF. The body
  // itself holds no such byte, so finding one would mean that it was added.
  EXPECT_EQ(out.find('\xef'), std::string::npos) << "no BOM";
}

TEST(SyslogHostname, SanitisedToPrintableAsciiAndBounded) {
  EXPECT_EQ(SyslogHostname("sensor-7.example"), "sensor-7.example");
  EXPECT_EQ(SyslogHostname(""), "-");
  EXPECT_EQ(SyslogHostname("two words"), "two_words");
  // The length 5 is given because the string would otherwise end at its zero byte. One '_'
  // replaces one byte, so the length stays the same.
  EXPECT_EQ(SyslogHostname(std::string("a\0b\x7f\xe5", 5)), "a_b__");
  EXPECT_EQ(SyslogHostname(std::string(300, 'h')), std::string(255, 'h'));
}

TEST(OctetCount, CountsBytesNotCharacters) {
  std::string out;
  // The character is three bytes long in UTF-8, and the receiver needs the byte count to find the
  // end of the message. The space after the number belongs to the frame.
  AppendOctetCount(out, std::string("\xe5\x8f\x91").size());
  EXPECT_EQ(out, "3 ");
  out.clear();
  AppendOctetCount(out, 0);
  EXPECT_EQ(out, "0 ");
}

TEST(NetworkDestination, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    Transport transport;
    const char* host;
    std::uint16_t port;
  };
  // Brackets around an IPv6 address separate its colons from the one before the port; they are not
  // part of the host. A zone such as %eth0 stays in it.
  const Case cases[] = {
      {"udp://collector:514", Transport::kUdp, "collector", 514},
      {"tcp://10.0.0.7:6514", Transport::kTcp, "10.0.0.7", 6514},
      {"relp://logs.example.org:2514", Transport::kRelp, "logs.example.org", 2514},
      {"relp://[::1]:2514", Transport::kRelp, "::1", 2514},
      {"tcp://[fe80::1%eth0]:1", Transport::kTcp, "fe80::1%eth0", 1},
      {"udp://h:65535", Transport::kUdp, "h", 65535},
  };
  for (const Case& c : cases) {
    NetworkDestination d;
    std::string error;
    ASSERT_TRUE(ParseNetworkDestination(c.text, d, error)) << c.text << ": " << error;
    EXPECT_EQ(d.transport, c.transport) << c.text;
    EXPECT_EQ(d.host, c.host) << c.text;
    EXPECT_EQ(d.port, c.port) << c.text;
  }
}

TEST(NetworkDestination, RefusesOtherTextWithAReason) {
  // Without brackets "::1:514" does not show where the port begins, so it is refused instead of
  // guessed. Signs, trailing letters and port 0 are refused as well, and the scheme has to be in
  // lower case.
  const char* cases[] = {
      "collector:514", "http://h:80",      "udp://",           "udp://h",          "udp://h:",
      "udp://:514",    "udp://h:0",        "udp://h:65536",    "udp://h:99999999", "udp://h:51a",
      "udp://h:-1",    "tcp://::1:514",    "tcp://[::1]514",   "tcp://[::1",       "tcp://[]:514",
      "tcp://a b:514", "tcp://user@h:514", "tcp://h:514/path", "UDP://h:514",      "relp://h:+514",
  };
  for (const char* text : cases) {
    NetworkDestination d;
    d.host = "untouched";
    std::string error;
    EXPECT_FALSE(ParseNetworkDestination(text, d, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    // A refused text leaves the destination as it was, so a caller never sees one that is half
    // filled.
    EXPECT_EQ(d.host, "untouched") << text;
  }
}

// --- the TCP sink against a loopback listener ---------------------------------

platform::Socket ListenSomewhere(std::uint16_t& port) {
  std::mt19937 rng(std::random_device{}());
  platform::Socket listener;
  // A random port may be in use, so up to 200 are tried. If none opens, the socket returned is not
  // valid and port holds the last one tried, so the caller has to check Valid() first.
  for (int attempt = 0; attempt < 200 && !listener.Valid(); ++attempt) {
    port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(40000, 60000)(rng));
    if (auto opened = platform::ListenTcp(port, 4)) listener = std::move(*opened);
  }
  return listener;
}

platform::Socket AcceptWithin(const platform::Socket& listener, int limit_ms) {
  const platform::Socket* sockets[] = {&listener};
  bool ready[1] = {false};
  // Waiting with a limit keeps a sink that never connects from hanging the test; the caller then
  // gets a socket that is not valid.
  platform::WaitReadable(sockets, ready, limit_ms);
  if (!ready[0]) return platform::Socket();
  return std::move(platform::AcceptConnection(listener, 1000).connection);
}

// Reads exactly size bytes, or what came within two seconds.
std::string ReadBytes(const platform::Socket& s, std::size_t size) {
  std::string out;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
    // Asking for no more than the missing bytes keeps out from growing past size. The short wait
    // of 100 ms lets the loop look at its deadline again.
    auto r = platform::ReceiveWithin(s, buffer, std::min(sizeof buffer, size - out.size()), 100);
    if (r.status == platform::ReceiveStatus::kData) out.append(buffer, r.bytes);
    // Other results, such as a wait that ran out, just go round again until the deadline.
    if (r.status == platform::ReceiveStatus::kClosed ||
        r.status == platform::ReceiveStatus::kFailed)
      break;
  }
  return out;
}

// The expected bytes are built with AppendSyslogMessage itself, so this checks the framing and not
// the header, which has its own test. The host name has to be passed as it appears on the wire.
std::string Framed(const SinkMessage& m, std::string_view hostname) {
  std::string message;
  AppendSyslogMessage(message, m, hostname);
  return std::to_string(message.size()) + " " + message;
}

TEST(TcpSink, OctetCountedMessagesAndANewConnectionAfterTheCollectorHungUp) {
  std::uint16_t port = 0;
  platform::Socket listener = ListenSomewhere(port);
  ASSERT_TRUE(listener.Valid());
  // The bodies cover a multi-byte character, where a count of characters would be too small, and
  // an empty one, whose frame still carries a header.
  const std::string bodies[] = {"{\"m\":\"\xe5\x8f\x91\"}", "a,b,,c", "CEF:0|x|y", "", "last"};
  std::vector<SinkMessage> messages;
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    messages.push_back({i % 2 ? "disconnect" : "connect", "2026-12-21T02:16:39+08:00", bodies[i]});
  }
  auto sink = MakeNetworkSink({Transport::kTcp, "127.0.0.1", port}, "sensor one");
  std::string expected;
  for (std::size_t i = 0; i < 3; ++i) expected += Framed(messages[i], "sensor_one");

  // Nobody has accepted yet: the system completes the connection from the listener's queue and
  // buffers the bytes, so delivery and reading can take turns in one thread.
  ASSERT_EQ(sink->Deliver(std::span(messages).first(3), control), 3u) << sink->Error();
  {
    platform::Socket first = AcceptWithin(listener, 2000);
    ASSERT_TRUE(first.Valid());
    EXPECT_EQ(ReadBytes(first, expected.size()), expected);
  }  // the collector hangs up

  // The pause gives the hang-up time to reach the sink's socket. Without it the next messages
  // could be written to the old connection and be counted as delivered though nobody reads them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(sink->Deliver(std::span(messages).subspan(3), control), 2u) << sink->Error();
  platform::Socket second = AcceptWithin(listener, 2000);
  ASSERT_TRUE(second.Valid()) << "the sink did not connect again";
  expected = Framed(messages[3], "sensor_one") + Framed(messages[4], "sensor_one");
  EXPECT_EQ(ReadBytes(second, expected.size()), expected);

  second.Close();
  // With the listener closed as well, connecting again has to fail, so Deliver reports 0 messages
  // and the reason is left in Error().
  listener.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink->Deliver(std::span(messages).first(1), control), 0u);
  EXPECT_NE(sink->Error().find("cannot connect"), std::string::npos) << sink->Error();
}

}  // namespace
}  // namespace varnholt::exporter
