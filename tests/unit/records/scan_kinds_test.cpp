/*
 * Checks that scan kinds translate both ways between value and name, and that a mask with one bit
 * for each kind is written out as a list of names.
 */
#include "records/scan_kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt::records {
namespace {

TEST(ScanKinds, ListsAndBitsFollowTheOneTable) {
  EXPECT_EQ(ScanKindName(ScanKind::kIcmpMask), "icmp-mask");
  EXPECT_EQ(ParseScanKind("sctp-cookie-echo"), ScanKind::kSctpCookieEcho);
  EXPECT_FALSE(ParseScanKind("SYN").has_value());
  std::string list;
  AppendScanKinds(list, ScanKindBit(ScanKind::kSyn) | ScanKindBit(ScanKind::kUdp) |
                            ScanKindBit(ScanKind::kIcmpEcho));
  EXPECT_EQ(list, "syn,udp,icmp-echo");
  list.clear();
  // The call appends, so the list has to be cleared first; the third argument replaces the default
  // comma.
  AppendScanKinds(list, kAllScanKinds, ", ");
  EXPECT_EQ(list,
            "syn, fin, null, xmas, maimon, ack, os, other, udp, sctp-init, sctp-cookie-echo, "
            "icmp-echo, icmp-timestamp, icmp-mask");
  EXPECT_TRUE(OnlyIcmpKinds(ScanKindBit(ScanKind::kIcmpEcho)));
  EXPECT_FALSE(OnlyIcmpKinds(ScanKindBit(ScanKind::kIcmpEcho) | ScanKindBit(ScanKind::kSyn)));
  // An empty mask does not count as ICMP only.
  EXPECT_FALSE(OnlyIcmpKinds(0));
}

}  // namespace
}  // namespace varnholt::records
