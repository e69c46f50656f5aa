// RELP frames: what we send, and what we make of whatever a collector (or
// something posing as one) sends back.
#include "export/sinks/relp_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export/sinks/relp_session.h"
#include "export/sinks/sink.h"
#include "loopback_server.h"
#include "platform/sockets.h"

namespace varnholt::exporter {
namespace {

// These sinks are driven with nothing to stop them.
NoDeliveryControl control;

// The length counts the bytes of the data alone, inner line feeds included but not the one that
// closes the frame. The syslog data is 31 ASCII bytes and one three-byte UTF-8 character, so its
// length is 34, not 32.
TEST(RelpFrameBuild, DataFollowsItsLengthAndNoSpaceWhenEmpty) {
  std::string out;
  AppendRelpFrame(out, 1, "open", RelpOpenOffers());
  AppendRelpFrame(out, 2, "syslog", "<37>1 - h varnholt - connect - \xe5\x8f\x91");
  AppendRelpFrame(out, 3, "close", "");
  EXPECT_EQ(out,
            "1 open 66 relp_version=0\nrelp_software=varnholt-export,1.0,-\ncommands=syslog\n"
            "2 syslog 34 <37>1 - h varnholt - connect - \xe5\x8f\x91\n"
            "3 close 0\n");
}

// The count goes past 0 when it wraps, since 0 is the number a serverclose frame carries.
TEST(RelpFrameBuild, TransactionNumbersWrapToOne) {
  EXPECT_EQ(NextRelpTxnr(1), 2u);
  EXPECT_EQ(NextRelpTxnr(kRelpMaxTxnr - 1), kRelpMaxTxnr);
  EXPECT_EQ(NextRelpTxnr(kRelpMaxTxnr), 1u);
}

TEST(RelpFrameParse, WhatWeBuildParsesBack) {
  std::string out;
  // The data holds line feeds and what looks like a whole frame, so it comes back intact only if
  // the parser finds the end by the length and not by searching for a line feed.
  std::string data = "line one\nline two\n with a frame inside: 9 rsp 6 200 OK\n";
  AppendRelpFrame(out, 123456789, "rsp", data);
  AppendRelpFrame(out, 0, "serverclose", "");
  platform::Result<std::optional<RelpFrame>> frame = ParseRelpFrame(out);
  ASSERT_TRUE(frame && *frame) << frame.error();
  EXPECT_EQ((*frame)->txnr, 123456789u);
  EXPECT_EQ((*frame)->command, "rsp");
  EXPECT_EQ((*frame)->data, data);
  // The frame's length covers header, data and closing line feed, so cutting that many bytes puts
  // the next frame at the front.
  std::string_view rest = std::string_view(out).substr((*frame)->length);
  frame = ParseRelpFrame(rest);
  ASSERT_TRUE(frame && *frame) << frame.error();
  EXPECT_EQ((*frame)->txnr, 0u);
  EXPECT_EQ((*frame)->command, "serverclose");
  EXPECT_EQ((*frame)->data, "");
  EXPECT_EQ((*frame)->length, rest.size());
}

// A cut frame is no error: the result succeeds but holds no frame. The cuts run from 0 to 15 of
// the 16 bytes; at 15 the data is complete and only the closing line feed is missing.
TEST(RelpFrameParse, EveryCutOfAFrameAsksForMore) {
  const std::string frame_bytes = "17 rsp 6 200 OK\n";
  for (std::size_t n = 0; n < frame_bytes.size(); ++n) {
    platform::Result<std::optional<RelpFrame>> frame =
        ParseRelpFrame(std::string_view(frame_bytes).substr(0, n));
    EXPECT_TRUE(frame && !*frame) << n << " bytes: " << frame.error();
  }
}

// Some rows are unfinished, yet waiting for more could never make them valid, or would mean
// buffering far too much. The NUL row gives its size, 8, because the string would otherwise end
// before the NUL and be a merely cut frame.
TEST(RelpFrameParse, JunkAndHugeFramesAreRefusedAtOnce) {
  const struct {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"rsp 6 200 OK\n", "no transaction number"},
      {" 1 rsp 0\n", "leading space"},
      {"01 rsp 0\n", "leading zero"},
      {"1234567890 rsp 0\n", "ten-digit transaction number"},
      {"1  rsp 0\n", "two spaces"},
      {"1 r5p 0\n", "digit in the command"},
      {"1 " + std::string(33, 'a') + " 0\n", "command too long"},
      {"1 " + std::string(100000, 'a'), "endless command, cut"},
      {"1 rsp\n", "no length"},
      {"1 rsp x\n", "letter for a length"},
      {"1 rsp 06 200 OK\n", "leading zero in the length"},
      {"1 rsp 1234567890 x", "ten-digit length"},
      {"1 rsp 999999999 ", "huge length, nothing buffered yet"},
      {"1 rsp 65537 ", "just over the limit"},
      {"1 rsp 2\nOK\n", "LF for the space before the data"},
      {"1 rsp 6 200 OKX", "data longer than its length"},
      {"1 rsp 0 \n", "space after a zero length"},
      {"1 rsp 3 abc\r\n", "CR before the LF"},
      {std::string("1 rsp 0\0", 8), "NUL for the LF"},
      {"\xff\xfe\n", "binary"},
      {"HTTP/1.1 400 Bad Request\r\n", "another protocol"},
  };
  for (const auto& c : cases) {
    platform::Result<std::optional<RelpFrame>> frame = ParseRelpFrame(c.bytes);
    EXPECT_FALSE(frame) << c.why;
    EXPECT_FALSE(frame.error().empty()) << c.why;
  }
}

// The limit is inclusive and applies to the data alone; header and closing line feed come on top.
TEST(RelpFrameParse, DataUpToTheLimitIsTaken) {
  std::string data(kRelpMaxIncomingData, 'd');
  std::string bytes;
  AppendRelpFrame(bytes, 5, "rsp", data);
  platform::Result<std::optional<RelpFrame>> frame = ParseRelpFrame(bytes);
  ASSERT_TRUE(frame && *frame) << frame.error();
  EXPECT_EQ((*frame)->data.size(), kRelpMaxIncomingData);
  EXPECT_EQ((*frame)->length, bytes.size());
}

// A status is exactly three digits, then a space or the end, so both "20 OK" and "2000 OK" give
// -1. The text stops at the first line feed, which keeps the offers after "200 OK" out of it.
TEST(RelpResponse, StatusCodeAndText) {
  const struct {
    const char* data;
    int code;
    const char* text;
  } cases[] = {
      {"200 OK", 200, "OK"}, {"200 OK\nrelp_version=0\ncommands=syslog", 200, "OK"},
      {"200", 200, ""},      {"500 error: message too long", 500, "error: message too long"},
      {"2000 OK", -1, ""},   {"OK", -1, ""},
      {"", -1, ""},          {"20 OK", -1, ""},
  };
  for (const auto& c : cases) {
    RelpResponse r = ParseRelpResponse(c.data);
    EXPECT_EQ(r.code, c.code) << c.data;
    if (c.code >= 0) {
      EXPECT_EQ(r.text, c.text) << c.data;
    }
  }
}

}  // namespace
}  // namespace varnholt::exporter
