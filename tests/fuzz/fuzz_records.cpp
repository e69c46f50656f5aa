// log.log from raw bytes to records: whatever the bytes, every record
// handed out is exactly the bytes the decoy would write for its values,
// records, junk stretches and the cut-off rest cover the input in order
// without a gap, the result does not depend on how the bytes arrive in
// pieces, and the reader never holds more than one record's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/text_mode.h"
#include "records/record_reader.h"
#include "records/records.h"

namespace varnholt {
namespace {

using records::JunkStretch;
using records::Record;
using records::RecordKind;
using records::RecordScanner;
using records::ScanOutput;

struct Result {
  std::vector<Record> records;
  std::vector<JunkStretch> junk;
  std::uint64_t cut = 0;
  std::uint64_t cut_at = 0;
};

// Feeds the input in pieces whose sizes come from random (0: as large as
// the reader takes).
Result ScanInPieces(std::string_view raw, fuzz::Random* random) {
  RecordScanner scanner;
  ScanOutput out;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::span<char> space = scanner.Space();
    FUZZ_CHECK(!space.empty());
    std::size_t n = std::min(space.size(), raw.size() - at);
    if (random != nullptr) n = std::min(n, 1 + random->Below(200));
    std::memcpy(space.data(), raw.data() + at, n);
    at += n;
    scanner.Scan(n, out);
    FUZZ_CHECK(scanner.Held() <= records::kMaxStoredRecord);
    FUZZ_CHECK(scanner.Position() + scanner.Held() == at);
  }
  Result result;
  const bool can_settle = scanner.CanSettle();
  const std::size_t before = out.records.size();
  result.cut = scanner.Finish(out);
  FUZZ_CHECK(can_settle == (out.records.size() > before));
  result.cut_at = scanner.Position();
  result.records = out.records;
  result.junk = out.junk;
  return result;
}

std::string StoredForm(const Record& r) {
  records::ConnectionInfo info{
      {r.address.bytes[0], r.address.bytes[1], r.address.bytes[2], r.address.bytes[3]}, r.port};
  return platform::EncodeTextMode(r.kind == RecordKind::kConnect
                                      ? records::FormatConnectRecord(info, r.time)
                                      : records::FormatDisconnectRecord(info, r.time));
}

bool Same(const Record& a, const Record& b) {
  return a.kind == b.kind && a.address == b.address && a.port == b.port && a.offset == b.offset &&
         a.length == b.length && std::memcmp(&a.time, &b.time, sizeof a.time) == 0;
}

void CheckCoverage(std::string_view raw, const Result& result) {
  // Records and junk in file order, then the cut rest: no gap, no overlap.
  struct Piece {
    std::uint64_t offset, length;
  };
  std::vector<Piece> pieces;
  for (const Record& r : result.records) {
    FUZZ_CHECK(r.offset + r.length <= raw.size());
    FUZZ_CHECK(StoredForm(r) == raw.substr(r.offset, r.length));
    FUZZ_CHECK(r.time.year >= 1970 && r.time.month >= 1 && r.time.month <= 12 && r.time.day >= 1 &&
               r.time.hour <= 23 && r.time.minute <= 59 && r.time.second <= 59);
    FUZZ_CHECK(r.kind == RecordKind::kConnect || r.port == 0);
    pieces.push_back({r.offset, r.length});
  }
  for (const JunkStretch& j : result.junk) {
    FUZZ_CHECK(j.length > 0);
    pieces.push_back({j.offset, j.length});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  std::uint64_t end = 0;
  for (const Piece& p : pieces) {
    FUZZ_CHECK(p.offset == end);
    end += p.length;
  }
  FUZZ_CHECK(end == result.cut_at);
  FUZZ_CHECK(result.cut_at + result.cut == raw.size());
  FUZZ_CHECK(result.cut <= records::kMaxStoredRecord);
}

}  // namespace
}  // namespace varnholt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  Result whole = ScanInPieces(raw, nullptr);
  CheckCoverage(raw, whole);
  fuzz::Random random(data, size);
  Result pieces = ScanInPieces(raw, &random);
  FUZZ_CHECK(pieces.records.size() == whole.records.size());
  for (std::size_t i = 0; i < whole.records.size(); ++i) {
    FUZZ_CHECK(Same(pieces.records[i], whole.records[i]));
  }
  FUZZ_CHECK(pieces.cut == whole.cut && pieces.cut_at == whole.cut_at);
  // A junk stretch ends only where a record begins or at the end, so the
  // stretches match too.
  FUZZ_CHECK(pieces.junk.size() == whole.junk.size());
  for (std::size_t i = 0; i < whole.junk.size(); ++i) {
    FUZZ_CHECK(pieces.junk[i].offset == whole.junk[i].offset &&
               pieces.junk[i].length == whole.junk[i].length);
  }
  return 0;
}
