#include "records/records.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "records/record_layout.h"

namespace varnholt::records {

namespace {

// Room for the widest records that the numbers' types allow (89 and 79
// bytes, every number 65535) and a NUL.
constexpr std::size_t kConnectBufferSize = 126;
constexpr std::size_t kDisconnectBufferSize = 100;
static_assert(layout::kMaxConnectRecord < kConnectBufferSize);
static_assert(layout::kMaxDisconnectRecord < kDisconnectBufferSize);

// Builds a record in a fixed buffer.
template <std::size_t N>
class RecordBuffer {
 public:
  void Put(std::string_view text) {
    std::memcpy(text_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  // Every piece of the table in order; numbers from info and t.
  template <const auto& kPieces>
  void PutRecord(const ConnectionInfo& info, const platform::LocalTimestamp& t) {
    layout::ForEachPiece<kPieces>([&](auto i) {
      constexpr layout::Piece piece = kPieces[i];
      if constexpr (piece.field == layout::Field::kText && piece.text.size() == 1) {
        text_[used_++] = piece.text[0];
      } else if constexpr (piece.field == layout::Field::kText) {
        Put(piece.text);
      } else {
        used_ += layout::PutDigits(
            layout::NumberOf<piece.field>(info.client_address, info.listen_port, t), text_ + used_);
      }
    });
  }
  std::string Text() const { return std::string(text_, used_); }

 private:
  char text_[N]{};
  std::size_t used_ = 0;
};

}  // namespace

std::string FormatConnectRecord(const ConnectionInfo& info, const platform::LocalTimestamp& t) {
  RecordBuffer<kConnectBufferSize> text;
  text.PutRecord<layout::kConnect>(info, t);
  return text.Text();
}

std::string FormatDisconnectRecord(const ConnectionInfo& info, const platform::LocalTimestamp& t) {
  RecordBuffer<kDisconnectBufferSize> text;
  text.PutRecord<layout::kDisconnect>(info, t);
  return text.Text();
}

}  // namespace varnholt::records
