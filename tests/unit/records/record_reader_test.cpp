/*
 * Checks how RecordScanner turns log bytes into records and junk stretches, whatever the size of
 * the pieces they arrive in. The tests build stored bytes by formatting a record and passing it
 * through the text-mode encoding, copy them into the span from Space(), and give the count to
 * Scan(), which appends to a ScanOutput kept across calls. Finish() and Settle() deal with what is
 * left at the end: a record cut short stays held, while a disconnect record, which has no line
 * end, is taken once settled.
 */
#include "records/record_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/text_mode.h"
#include "records/records.h"

namespace varnholt::records {
namespace {

// Records as the decoy stores them in log.log.
std::string Connect(ConnectionInfo info, platform::LocalTimestamp t) {
  return platform::EncodeTextMode(FormatConnectRecord(info, t));
}
std::string Disconnect(ConnectionInfo info, platform::LocalTimestamp t) {
  return platform::EncodeTextMode(FormatDisconnectRecord(info, t));
}

struct Scanned {
  std::vector<Record> records;
  std::vector<JunkStretch> junk;
  // What Finish() returned: the number of bytes at the end that begin a record but do not complete
  // it.
  std::size_t cut = 0;
};

// Scans bytes from offset 0 in pieces of at most piece bytes, then
// finishes.
Scanned ScanAll(const std::string& bytes, std::size_t piece = RecordScanner::kChunkSize) {
  RecordScanner scanner;
  ScanOutput out;
  Scanned all;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Asked for anew in each round, since the free room may change after a Scan(). The count n is
    // capped by that room too, so a piece larger than the buffer is fed in parts.
    std::span<char> space = scanner.Space();
    std::size_t n = std::min({piece, space.size(), bytes.size() - at});
    std::memcpy(space.data(), bytes.data() + at, n);
    at += n;
    scanner.Scan(n, out);
    // Between calls no more than one stored record may stay held, whatever the input; this bound
    // keeps junk from piling up in memory.
    EXPECT_LE(scanner.Held(), kMaxStoredRecord);
  }
  all.cut = scanner.Finish(out);
  all.records = out.records;
  all.junk = out.junk;
  return all;
}

// Compares offset and length as well as the values, so a piece size that shifts a record's place
// in the file fails too.
bool SameRecord(const Record& a, const Record& b) {
  return a.kind == b.kind && a.address == b.address && a.port == b.port &&
         a.time.year == b.time.year && a.time.month == b.time.month && a.time.day == b.time.day &&
         a.time.hour == b.time.hour && a.time.minute == b.time.minute &&
         a.time.second == b.time.second && a.offset == b.offset && a.length == b.length;
}

TEST(RecordScanner, ReadsWhatTheDecoyWritesInAnyPieces) {
  const ConnectionInfo a{{192, 0, 2, 5}, 23};
  const ConnectionInfo b{{255, 255, 255, 255}, 65535};
  const ConnectionInfo c{{0, 0, 0, 0}, 0};
  const platform::LocalTimestamp t1{2026, 1, 5, 7, 3, 9};
  const platform::LocalTimestamp t2{2024, 2, 29, 23, 59, 59};
  const platform::LocalTimestamp t3{1970, 12, 31, 0, 0, 0};
  // Each disconnect record is followed by a connect record, whose leading CR ends the seconds, and
  // the log closes with a connect record, which has its own line end. So nothing is left over and
  // cut is 0.
  std::string log = Connect(a, t1) + Disconnect(a, t1) + Connect(b, t2) + Connect(c, t3) +
                    Disconnect(b, t2) + Connect(a, t3);

  Scanned whole = ScanAll(log);
  ASSERT_EQ(whole.records.size(), 6u);
  EXPECT_TRUE(whole.junk.empty());
  EXPECT_EQ(whole.cut, 0u);
  const Record& first = whole.records[0];
  EXPECT_EQ(first.kind, RecordKind::kConnect);
  EXPECT_EQ(first.address, Ipv4Address(a.client_address));
  EXPECT_EQ(first.port, 23);
  EXPECT_EQ(first.time.second, 9);
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.length, Connect(a, t1).size());
  const Record& second = whole.records[1];
  EXPECT_EQ(second.kind, RecordKind::kDisconnect);
  EXPECT_EQ(second.offset, Connect(a, t1).size());
  EXPECT_EQ(whole.records[2].time.day, 29);
  EXPECT_EQ(whole.records[2].address, Ipv4Address(b.client_address));
  // The records cover the file without gaps.
  std::uint64_t end = 0;
  for (const Record& r : whole.records) {
    EXPECT_EQ(r.offset, end);
    end += r.length;
  }
  EXPECT_EQ(end, log.size());

  // 61 is the length of the first record, so the first piece ends exactly where that record does.
  // The small sizes split the two-byte characters and the line ends, and 200 bytes hold the first
  // three records and the start of the fourth.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 61u, 200u}) {
    SCOPED_TRACE(piece);
    Scanned pieces = ScanAll(log, piece);
    ASSERT_EQ(pieces.records.size(), whole.records.size());
    for (std::size_t i = 0; i < pieces.records.size(); ++i) {
      EXPECT_TRUE(SameRecord(pieces.records[i], whole.records[i])) << i;
    }
  }
}

TEST(RecordScanner, SkipsWhatIsNoRecordAndSaysWhere) {
  const ConnectionInfo v{{10, 1, 2, 3}, 80};
  const platform::LocalTimestamp t{2026, 3, 4, 5, 6, 7};
  const std::string good = Connect(v, t);
  const std::string head = "\r\r\n\xb7\xa2\xcf\xd6\xc4\xbf\xb1\xea:";  // connect head as stored
  const std::string port = " \xb9\xa5\xbb\xf7\xb6\xcf\xbf\xda:";
  const std::string date = " \xc8\xd5\xc6\xda ";
  const std::string time = " \xca\xb1\xbc\xe4 ";
  auto connect = [&](const std::string& addr, const std::string& p, const std::string& ymd,
                     const std::string& hms) {
    return head + addr + port + p + date + ymd + time + hms + "\r\r\n";
  };
  // Each junk text sits between two good records and must be skipped whole.
  const std::pair<const char*, std::string> cases[] = {
      {"month 13", connect("1.2.3.4", "80", "2026-13-1", "1:1:1")},
      {"port 99999", connect("1.2.3.4", "99999", "2026-1-1", "1:1:1")},
      {"port 65536", connect("1.2.3.4", "65536", "2026-1-1", "1:1:1")},
      {"octet 999", connect("999.1.1.1", "80", "2026-1-1", "1:1:1")},
      {"octet 256", connect("1.2.3.256", "80", "2026-1-1", "1:1:1")},
      {"three octets", connect("1.2.3", "80", "2026-1-1", "1:1:1")},
      {"leading zero", connect("1.2.3.04", "80", "2026-1-1", "1:1:1")},
      {"30 February", connect("1.2.3.4", "80", "2026-2-30", "1:1:1")},
      {"29 February 2025", connect("1.2.3.4", "80", "2025-2-29", "1:1:1")},
      {"day 0", connect("1.2.3.4", "80", "2026-1-0", "1:1:1")},
      {"year 1969", connect("1.2.3.4", "80", "1969-1-1", "1:1:1")},
      {"year 65535", connect("1.2.3.4", "80", "65535-1-1", "1:1:1")},
      {"hour 24", connect("1.2.3.4", "80", "2026-1-1", "24:1:1")},
      {"second 60", connect("1.2.3.4", "80", "2026-1-1", "1:1:60")},
      {"LF only", "\r\n" + connect("1.2.3.4", "80", "2026-1-1", "1:1:1").substr(3)},
      {"NUL in the address", connect(std::string("1.2\0.3.4", 8), "80", "2026-1-1", "1:1:1")},
      {"no tail", connect("1.2.3.4", "80", "2026-1-1", "1:1:1").substr(0, 50)},
      {"invalid GBK", std::string("\xff\xfe\x80\xc4\xbf\xb1", 6)},
      {"disconnect head alone", "\xc4\xbf\xb1\xea:x"},
      {"plain text", "hello\r\nworld\n"},
  };
  // The connect word ends in C4 BF B1 EA, the bytes that begin a disconnect record, so a refused
  // connect record holds a second false start inside it. The "invalid GBK" bytes break off after
  // three of those four. Neither may split the junk in two. "no tail" stops after 50 bytes, behind
  // the time word and before its space.
  for (const auto& [what, junk] : cases) {
    SCOPED_TRACE(what);
    // The second good record shows that scanning picks up again on the first byte after the junk,
    // even where the junk ends in the same CR CR LF that a connect record begins with.
    Scanned s = ScanAll(good + junk + good);
    ASSERT_EQ(s.records.size(), 2u);
    EXPECT_EQ(s.records[1].offset, good.size() + junk.size());
    ASSERT_EQ(s.junk.size(), 1u);
    EXPECT_EQ(s.junk[0].offset, good.size());
    EXPECT_EQ(s.junk[0].length, junk.size());
  }
}

TEST(RecordScanner, AJunkStretchAcrossPiecesIsOneStretchAndCostsNoMemory) {
  const std::string good = Connect({{1, 2, 3, 4}, 5}, {2026, 1, 1, 0, 0, 0});
  // An endless line: far more than a chunk, with bytes that look like the
  // start of a record now and then.
  std::string junk;
  while (junk.size() < 3 * RecordScanner::kChunkSize)
    junk +=
        "xxxxxxxx\r\xc4\xbf"
        "yyyyyyyyyy";
  // One round of the pattern is 21 bytes, with a lone CR and the first half of the disconnect word
  // in it. As 5000 is not a multiple of 21, the ends of such pieces shift through the pattern.
  Scanned s = ScanAll(junk + good, 5000);
  ASSERT_EQ(s.junk.size(), 1u);
  EXPECT_EQ(s.junk[0].offset, 0u);
  EXPECT_EQ(s.junk[0].length, junk.size());
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].offset, junk.size());
}

TEST(RecordScanner, ARecordCutAtTheEndWaitsAndResumesWhereItBegins) {
  const std::string first = Connect({{1, 2, 3, 4}, 5}, {2026, 1, 1, 0, 0, 0});
  const std::string second = Connect({{5, 6, 7, 8}, 9}, {2026, 1, 1, 0, 0, 1});
  // Cuts after the first CR, after the whole CR CR LF, in the middle, and one byte short of the
  // final LF.
  for (std::size_t keep : {std::size_t{1}, std::size_t{3}, second.size() / 2, second.size() - 1}) {
    SCOPED_TRACE(keep);
    RecordScanner scanner;
    ScanOutput out;
    std::string part = first + second.substr(0, keep);
    std::memcpy(scanner.Space().data(), part.data(), part.size());
    scanner.Scan(part.size(), out);
    EXPECT_FALSE(scanner.CanSettle());
    // Finish() reports the cut bytes without consuming them, which is why the Scan() further down
    // can still complete the record.
    EXPECT_EQ(scanner.Finish(out), keep);
    EXPECT_EQ(scanner.Held(), keep);  // kept, not dropped
    EXPECT_EQ(out.records.size(), 1u);
    EXPECT_TRUE(out.junk.empty());
    EXPECT_EQ(scanner.Position(), first.size());  // a cursor stops before the cut record
    // The rest arrives: the record is whole.
    std::string rest = second.substr(keep);
    // Only the missing bytes are supplied. The scanner joins them to the held ones, so offset and
    // length come out as if the record had arrived in one piece.
    std::memcpy(scanner.Space().data(), rest.data(), rest.size());
    scanner.Scan(rest.size(), out);
    ASSERT_EQ(out.records.size(), 2u);
    EXPECT_EQ(out.records[1].offset, first.size());
    EXPECT_EQ(out.records[1].length, second.size());
  }
}

TEST(RecordScanner, ADisconnectRecordAtTheEndIsTakenOnlyWhenSettled) {
  // Its seconds could still gain a digit ("1:2:5" may become "1:2:59").
  const std::string d = Disconnect({{1, 2, 3, 4}, 5}, {2026, 1, 1, 1, 2, 5});
  RecordScanner scanner;
  ScanOutput out;
  std::memcpy(scanner.Space().data(), d.data(), d.size());
  scanner.Scan(d.size(), out);
  EXPECT_TRUE(out.records.empty());
  EXPECT_EQ(scanner.Held(), d.size());
  std::memcpy(scanner.Space().data(), "9", 1);
  scanner.Scan(1, out);
  EXPECT_TRUE(out.records.empty());
  // Even with two digits in the seconds, Scan() leaves the record alone. Settle() then takes the
  // held bytes as a complete record and leaves nothing held.
  EXPECT_TRUE(scanner.CanSettle());
  scanner.Settle(out);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0].time.second, 59);
  EXPECT_EQ(out.records[0].length, d.size() + 1);
  EXPECT_EQ(scanner.Position(), d.size() + 1);
  EXPECT_EQ(scanner.Held(), 0u);
}

TEST(RecordScanner, StartsAtAnOffsetAndCountsFromThere) {
  const std::string c = Connect({{1, 2, 3, 4}, 5}, {2026, 1, 1, 0, 0, 0});
  // The first byte fed counts as byte 1000, so reading can resume in the middle of a file and
  // still report places in that file.
  RecordScanner scanner(1000);
  ScanOutput out;
  std::memcpy(scanner.Space().data(), c.data(), c.size());
  scanner.Scan(c.size(), out);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0].offset, 1000u);
  EXPECT_EQ(scanner.Position(), 1000u + c.size());
  scanner.Reset(0);
  EXPECT_EQ(scanner.Position(), 0u);
}

}  // namespace
}  // namespace varnholt::records
