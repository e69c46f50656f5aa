#include "notify/records.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "notify/record_layout.h"

namespace varnholt {

namespace {

namespace layout = record_layout;

// Room for the widest records that the numbers' types allow (89 and 79
// bytes, every number 65535) and a NUL.
constexpr std::size_t kConnectBufferSize = 126;
constexpr std::size_t kDisconnectBufferSize = 100;
static_assert(layout::kMaxConnectRecord < kConnectBufferSize);
static_assert(layout::kMaxDisconnectRecord < kDisconnectBufferSize);

template <layout::Field kField>
unsigned ValueOf(const ConnectionInfo& info, const LocalTimestamp& t) {
  using F = layout::Field;
  if constexpr (kField == F::kOctet1) return info.client_address[0];
  if constexpr (kField == F::kOctet2) return info.client_address[1];
  if constexpr (kField == F::kOctet3) return info.client_address[2];
  if constexpr (kField == F::kOctet4) return info.client_address[3];
  if constexpr (kField == F::kPort) return info.listen_port;
  if constexpr (kField == F::kYear) return t.year;
  if constexpr (kField == F::kMonth) return t.month;
  if constexpr (kField == F::kDay) return t.day;
  if constexpr (kField == F::kHour) return t.hour;
  if constexpr (kField == F::kMinute) return t.minute;
  if constexpr (kField == F::kSecond) return t.second;
  return 0;
}

// Builds a record in a fixed buffer. Records are formatted for every visitor,
// so numbers are written by hand rather than through printf's machinery.
template <std::size_t N>
class RecordBuffer {
 public:
  void Put(std::string_view text) {
    std::memcpy(text_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  // Plain decimal, no leading zeros.
  void PutNumber(unsigned value) {
    char digits[10];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10u);
      value /= 10u;
    } while (value != 0);
    while (n > 0) text_[used_++] = digits[--n];
  }
  // Every piece of the table in order; numbers from info and t.
  template <const auto& kPieces>
  void PutRecord(const ConnectionInfo& info, const LocalTimestamp& t) {
    layout::ForEachPiece<kPieces>([&](auto i) {
      constexpr layout::Piece piece = kPieces[i];
      if constexpr (piece.field == layout::Field::kText && piece.text.size() == 1) {
        text_[used_++] = piece.text[0];
      } else if constexpr (piece.field == layout::Field::kText) {
        Put(piece.text);
      } else {
        PutNumber(ValueOf<piece.field>(info, t));
      }
    });
  }
  std::string Text() const { return std::string(text_, used_); }

 private:
  char text_[N]{};
  std::size_t used_ = 0;
};

}  // namespace

std::string FormatConnectRecord(const ConnectionInfo& info, const LocalTimestamp& t) {
  RecordBuffer<kConnectBufferSize> text;
  text.PutRecord<layout::kConnect>(info, t);
  return text.Text();
}

std::string FormatDisconnectRecord(const ConnectionInfo& info, const LocalTimestamp& t) {
  RecordBuffer<kDisconnectBufferSize> text;
  text.PutRecord<layout::kDisconnect>(info, t);
  return text.Text();
}

}  // namespace varnholt
