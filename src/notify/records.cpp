#include "notify/records.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "notify/record_layout.h"

namespace varnholt {

namespace {

namespace layout = record_layout;

// Room for the longest records (74 and 64 bytes) and their NUL.
constexpr std::size_t kConnectBufferSize = 126;
constexpr std::size_t kDisconnectBufferSize = 100;
static_assert(layout::kMaxConnectRecord < kConnectBufferSize);
static_assert(layout::kMaxDisconnectRecord < kDisconnectBufferSize);

// Builds a record in a fixed buffer. Records are formatted for every visitor,
// so numbers are written by hand rather than through printf's machinery.
template <std::size_t N>
class RecordBuffer {
 public:
  void Put(std::string_view text) {
    std::memcpy(text_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void Put(char c) { text_[used_++] = c; }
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
  void PutAddress(const ConnectionInfo& info) {
    const auto& a = info.client_address;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) Put(layout::kAddressSeparator);
      PutNumber(a[i]);
    }
  }
  void PutDateAndTime(const LocalTimestamp& t) {
    Put(layout::kDateLabel);
    PutNumber(t.year);
    Put(layout::kDateSeparator);
    PutNumber(t.month);
    Put(layout::kDateSeparator);
    PutNumber(t.day);
    Put(layout::kTimeLabel);
    PutNumber(t.hour);
    Put(layout::kTimeSeparator);
    PutNumber(t.minute);
    Put(layout::kTimeSeparator);
    PutNumber(t.second);
  }
  std::string Text() const { return std::string(text_, used_); }

 private:
  char text_[N]{};
  std::size_t used_ = 0;
};

}  // namespace

std::string FormatConnectRecord(const ConnectionInfo& info, const LocalTimestamp& t) {
  RecordBuffer<kConnectBufferSize> text;
  text.Put(layout::kConnectHead);
  text.PutAddress(info);
  text.Put(layout::kPortLabel);
  text.PutNumber(info.listen_port);
  text.PutDateAndTime(t);
  text.Put(layout::kConnectTail);
  return text.Text();
}

std::string FormatDisconnectRecord(const ConnectionInfo& info, const LocalTimestamp& t) {
  RecordBuffer<kDisconnectBufferSize> text;
  text.Put(layout::kDisconnectHead);
  text.PutAddress(info);
  text.Put(layout::kGoneLabel);
  text.PutDateAndTime(t);
  return text.Text();
}

}  // namespace varnholt
