// The kernel's NFLOG batches, built here as the kernel lays them out: every
// packet of a batch comes out, and what the kernel would never send costs
// only itself.
#include "platform/linux/nflog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace varnholt::platform {
namespace {

// Grown first and copied into: GCC 12 at -O3 takes an insert of a small
// array for an overflow.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {  // host order, as netlink's lengths
  out.resize(out.size() + 2);
  std::memcpy(out.data() + out.size() - 2, &v, 2);
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  std::memcpy(out.data() + out.size() - 4, &v, 4);
}

void Attribute(std::vector<std::uint8_t>& out, std::uint16_t type,
               const std::vector<std::uint8_t>& payload) {
  // The length counts the 4 bytes of length and type and the payload, but not the zeros after it:
  // 3 bytes of payload give a length of 7 and take up 8. The padding goes by the size of out, so
  // out must hold a multiple of 4 bytes on entry.
  Put16(out, static_cast<std::uint16_t>(4 + payload.size()));
  Put16(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4) out.push_back(0);
}

constexpr std::uint16_t kPayload = 9, kSequence = 12;

// One packet message: the netlink header, the nfgenmsg, a payload and a
// sequence number (big-endian, as the kernel sends it).
std::vector<std::uint8_t> Message(std::vector<std::uint8_t> payload, std::uint32_t sequence,
                                  std::uint16_t type = 0x0400) {
  // These 4 bytes of nfgenmsg keep the body aligned for the attributes that follow.
  std::vector<std::uint8_t> body = {2, 0, 0x0a, 0x97};
  Attribute(body, kPayload, payload);
  Attribute(body, kSequence,
            {static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
             static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)});
  std::vector<std::uint8_t> out;
  // The length includes the netlink header's own 16 bytes. The body is padded already, so messages
  // can be joined end to end: a payload of 40 gives 16 + 4 + 44 + 8 = 72 bytes.
  Put32(out, static_cast<std::uint32_t>(16 + body.size()));
  // nfnetlink keeps the subsystem in the high byte of the type: 4 in the default 0x0400, 1 in the
  // 0x0101 used below.
  Put16(out, type);
  Put16(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Seen {
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<std::uint32_t> sequences;
};

NflogBatch Parse(const std::vector<std::uint8_t>& bytes, Seen& seen) {
  // As aligned as the kernel's buffers.
  static std::vector<std::uint32_t> aligned;
  // Rounded up to whole words, 10 bytes to 3, but the parser is given bytes.size(), so a cut
  // message still ends where it was cut.
  aligned.assign((bytes.size() + 3) / 4, 0);
  if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
  return ParseNflogMessages({reinterpret_cast<const std::uint8_t*>(aligned.data()), bytes.size()},
                            [&](const LoggedPacket& p) {
                              // Copied, so that Seen does not depend on the static buffer, which
                              // the next Parse overwrites.
                              seen.payloads.emplace_back(p.payload.begin(), p.payload.end());
                              seen.sequences.push_back(p.has_sequence ? p.sequence : 0);
                            });
}

TEST(NflogMessages, EveryPacketOfABatchComesOut) {
  std::vector<std::uint8_t> batch;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    // Payloads of 21, 22 and 23 bytes need 3, 2 and 1 bytes of padding, so a parser that skips
    // padding wrongly loses the next message, and one that keeps it fails the comparison with 23
    // bytes.
    std::vector<std::uint8_t> m =
        Message(std::vector<std::uint8_t>(20 + i, static_cast<std::uint8_t>(i)), 100 + i);
    batch.insert(batch.end(), m.begin(), m.end());
  }
  Seen seen;
  NflogBatch outcome = Parse(batch, seen);
  EXPECT_EQ(outcome.packets, 3u);
  EXPECT_EQ(outcome.malformed, 0u);
  ASSERT_EQ(seen.payloads.size(), 3u);
  EXPECT_EQ(seen.payloads[2], std::vector<std::uint8_t>(23, 3));
  EXPECT_EQ(seen.sequences, (std::vector<std::uint32_t>{101, 102, 103}));
}

TEST(NflogMessages, WhatTheKernelWouldNeverSendCostsOnlyItself) {
  const std::vector<std::uint8_t> good = Message(std::vector<std::uint8_t>(40, 7), 1);
  // The good message comes out only if the parser steps over the bad one by that one's stated
  // length.
  auto then_good = [&](std::vector<std::uint8_t> first) {
    first.insert(first.end(), good.begin(), good.end());
    return first;
  };
  std::vector<std::uint8_t> long_attribute = Message(std::vector<std::uint8_t>(8, 1), 2);
  // Past 16 bytes of header and 4 of nfgenmsg, this is the low byte (little-endian) of the
  // attribute's length: 12 becomes 200, with 20 bytes left in the message.
  long_attribute[20] = 200;  // the payload attribute claims more than its message
  std::vector<std::uint8_t> no_header = {20, 0, 0, 0, 0x00, 0x04, 0, 0, 0, 0,
                                         0,  0, 0, 0, 0,    0,    2, 0, 0, 0};
  // The stated length shrinks with the bytes; left at 20, it would reach 4 bytes into the good
  // message after it.
  no_header.resize(16);
  no_header[0] = 16;  // a packet message with no room for its nfgenmsg
  // Type 2 is NLMSG_ERROR: a 16-byte header and 20 bytes of nlmsgerr. It counts as malformed even
  // with an error code of 0.
  std::vector<std::uint8_t> error = {36, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  error.resize(36, 0);

  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t packets;
    std::size_t malformed;
  } cases[] = {
      {"empty", {}, 0, 0},
      {"cut inside the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 10), 0, 1},
      {"cut inside the message", std::vector<std::uint8_t>(good.begin(), good.end() - 4), 0, 1},
      {"a good one, then a cut one",
       [&] {
         std::vector<std::uint8_t> b = good;
         b.insert(b.end(), good.begin(), good.begin() + 30);
         return b;
       }(),
       1, 1},
      {"attribute longer than its message", then_good(long_attribute), 1, 1},
      {"packet message without nfgenmsg", then_good(no_header), 1, 1},
      {"an error report", then_good(error), 1, 1},
      {"another subsystem's message", then_good(Message({1, 2, 3}, 5, 0x0101)), 1, 0},
      {"length below a header", {4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 1},
      {"a good one, then a length of 2 GiB and more",
       [&] {
         std::vector<std::uint8_t> b = good;
         std::vector<std::uint8_t> huge = good;
         // Little-endian 0xbfbfc150: as a signed 32-bit number it is negative, and so less than
         // the bytes left.
         huge[0] = 0x50, huge[1] = 0xc1, huge[2] = 0xbf, huge[3] = 0xbf;
         b.insert(b.end(), huge.begin(), huge.end());
         return b;
       }(),
       1, 1},
  };
  for (const auto& c : cases) {
    Seen seen;
    NflogBatch outcome = Parse(c.bytes, seen);
    EXPECT_EQ(outcome.packets, c.packets) << c.name;
    // A length that cannot be stepped over ends the parse with one count: going on 4 bytes after
    // the length of 4 would find a cut header and count 2.
    EXPECT_EQ(outcome.malformed, c.malformed) << c.name;
    EXPECT_EQ(seen.payloads.size(), c.packets) << c.name;
  }
}

}  // namespace
}  // namespace varnholt::platform
