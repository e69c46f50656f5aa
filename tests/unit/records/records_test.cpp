/*
 * Pins the exact bytes of the two record texts, the connect record framed by line ends and the
 * disconnect record without them, and then their stored form after text-mode encoding. The
 * expected strings are put together from GBK words written as byte escapes, so they do not depend
 * on the encoding of the source file.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text_mode.h"

namespace varnholt::records {
namespace {

// The GBK words of the records.
const std::string kFound = "\xb7\xa2\xcf\xd6\xc4\xbf\xb1\xea";                 // 发现目标
const std::string kPort = "\xb9\xa5\xbb\xf7\xb6\xcf\xbf\xda";                  // 攻击断口
const std::string kDate = "\xc8\xd5\xc6\xda";                                  // 日期
const std::string kTime = "\xca\xb1\xbc\xe4";                                  // 时间
// These four bytes are also the end of kFound, so a search for them alone finds connect records
// too.
const std::string kTarget = "\xc4\xbf\xb1\xea";                                // 目标
const std::string kGone = "\xd2\xd1\xbe\xad\xb6\xcf\xbf\xaa\xc1\xac\xbd\xd3";  // 已经断开连接

TEST(FormatConnectRecord, WritesPlainNumbers) {
  struct Case {
    ConnectionInfo info;
    platform::LocalTimestamp time;
    std::string fields;  // address, port, date, time as they must read
  };
  // Numbers get no leading zeros, and the last case shows that the formatter checks no ranges:
  // month 65535 is written as it stands.
  const Case cases[] = {
      {{{192, 0, 2, 5}, 23}, {2026, 1, 5, 7, 3, 9}, "192.0.2.5|23|2026-1-5|7:3:9"},
      {{{0, 0, 0, 0}, 0}, {2000, 10, 10, 0, 0, 0}, "0.0.0.0|0|2000-10-10|0:0:0"},
      {{{255, 255, 255, 255}, 65535},
       {65535, 65535, 65535, 65535, 65535, 65535},
       "255.255.255.255|65535|65535-65535-65535|65535:65535:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    std::string f = c.fields;
    // Returns field i, counted from 0. For part(1) of the first case, start is 10 and the next bar
    // is at 12, which gives "23". For the last field find() returns npos, and substr() cuts the
    // huge count down to the end of the string.
    auto part = [&f](int i) {
      std::size_t start = 0;
      for (int k = 0; k < i; ++k) start = f.find('|', start) + 1;
      return f.substr(start, f.find('|', start) - start);
    };
    std::string expected = "\r\n" + kFound + ":" + part(0) + " " + kPort + ":" + part(1) + " " +
                           kDate + " " + part(2) + " " + kTime + " " + part(3) + "\r\n";
    EXPECT_EQ(FormatConnectRecord(c.info, c.time), expected);
  }
}

TEST(FormatRecords, WidestRecordsFitTheirBuffers) {
  ConnectionInfo wide{{255, 255, 255, 255}, 65535};
  platform::LocalTimestamp max{65535, 65535, 65535, 65535, 65535, 65535};
  // Taking off two characters for each of eight values leaves 39 fixed bytes; 15 for the address,
  // 5 for the port and 30 for six five-digit numbers bring it to 89.
  EXPECT_EQ(FormatConnectRecord(wide, max).size(), 55u - 2 * 8 + 15 + 5 + 6 * 5);
  // Seven values here, as the port is not written: 34 + 15 + 30 = 79.
  EXPECT_EQ(FormatDisconnectRecord(wide, max).size(), 48u - 2 * 7 + 15 + 6 * 5);
}

TEST(FormatDisconnectRecord, HasNoLineEnd) {
  std::string record = FormatDisconnectRecord({{10, 1, 2, 3}, 80}, {2026, 12, 31, 23, 59, 59});
  EXPECT_EQ(record,
            kTarget + ":10.1.2.3 " + kGone + " " + kDate + " 2026-12-31 " + kTime + " 23:59:59");
}

TEST(FormatRecords, LandInTheFileWithCrCrLf) {
  ConnectionInfo info{{127, 0, 0, 1}, 61000};
  platform::LocalTimestamp t{2026, 3, 4, 5, 6, 7};
  std::string stored =
      platform::EncodeTextMode(FormatConnectRecord(info, t) + FormatDisconnectRecord(info, t));
  EXPECT_EQ(stored.substr(0, 3), "\r\r\n");
  EXPECT_NE(stored.find("5:6:7\r\r\n" + kTarget), std::string::npos);
}

}  // namespace
}  // namespace varnholt::records
