/*
 * Turns RELP frames into bytes and back, and splits the status text of an answer. Parsing walks
 * one cursor over the buffer in frame order, and every step does nothing once an earlier one has
 * asked for more bytes or refused, so the steps run in sequence without checks between them.
 * Nothing is kept between calls: an incomplete frame is parsed again from its first byte when the
 * caller has more input.
 */
#include "export/sinks/relp_frame.h"

#include "generated/version.h"

namespace varnholt::exporter {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a frame's pieces in order; the first piece that does not read
// decides: more bytes needed, or no frame and why. Once it has decided,
// the later pieces read nothing.
class FrameReader {
 public:
  explicit FrameReader(std::string_view buffer) : buffer_(buffer) {}

  bool Going() const { return !incomplete_ && error_.empty(); }
  std::size_t Position() const { return pos_; }

  // Up to max_digits digits: none, too many, or a leading zero in a number
  // of several digits is no frame.
  std::uint64_t Number(std::size_t max_digits, const char* what) {
    if (!Going()) return 0;
    std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < buffer_.size() && Digit(buffer_[pos_])) {
      // Checked before the digit is taken, so value never exceeds max_digits digits; with 9 that
      // is 999999999, which fits the 32-bit txnr.
      if (pos_ - start == max_digits) {
        return Refuse(std::string(what) + " has more than " + std::to_string(max_digits) +
                      " digits");
      }
      value = value * 10 + static_cast<std::uint64_t>(buffer_[pos_] - '0');
      ++pos_;
    }
    // Digits that run up to the end of the buffer may go on in the next read: "12" could become
    // "123", so the number counts only once another byte follows it.
    if (pos_ == buffer_.size()) return NeedMore();
    if (pos_ == start) return Refuse(std::string(what) + " expected");
    if (buffer_[start] == '0' && pos_ - start > 1) {
      return Refuse(std::string(what) + " has a leading zero");
    }
    return value;
  }

  // 1 to max_letters letters.
  std::string_view Letters(std::size_t max_letters, const char* what) {
    if (!Going()) return {};
    std::size_t start = pos_;
    while (pos_ < buffer_.size() && Letter(buffer_[pos_])) {
      if (pos_ - start == max_letters) {
        Refuse(std::string(what) + " longer than " + std::to_string(max_letters) + " letters");
        return {};
      }
      ++pos_;
    }
    // The name may continue in bytes still to come. The partial view returned then is harmless, as
    // Finish hands out no frame.
    if (pos_ == buffer_.size()) NeedMore();
    if (Going() && pos_ == start) Refuse(std::string(what) + " expected");
    return buffer_.substr(start, pos_ - start);
  }

  void Expect(char c, const char* what) {
    if (!Going()) return;
    if (pos_ >= buffer_.size()) {
      NeedMore();
    } else if (buffer_[pos_] != c) {
      Refuse(std::string(what) + " expected");
    } else {
      ++pos_;
    }
  }

  std::string_view Bytes(std::size_t size) {
    if (!Going()) return {};
    // Subtracting cannot wrap because pos_ never passes the end of the buffer, whereas pos_ + size
    // could overflow for a huge size.
    if (buffer_.size() - pos_ < size) {
      NeedMore();
      return {};
    }
    pos_ += size;
    return buffer_.substr(pos_ - size, size);
  }

  std::uint64_t Refuse(std::string why) {
    if (Going()) error_ = std::move(why);
    return 0;
  }

  platform::Result<std::optional<RelpFrame>> Finish(const RelpFrame& frame) const {
    if (!error_.empty()) return platform::Failure{error_};
    if (incomplete_) return std::optional<RelpFrame>();
    return std::optional<RelpFrame>(frame);
  }

 private:
  std::uint64_t NeedMore() {
    incomplete_ = true;
    return 0;
  }

  std::string_view buffer_;
  std::size_t pos_ = 0;
  bool incomplete_ = false;
  std::string error_;
};

}  // namespace

// A txnr of 0 also gives 1, so 0 is never produced.
std::uint32_t NextRelpTxnr(std::uint32_t txnr) { return txnr >= kRelpMaxTxnr ? 1 : txnr + 1; }

void AppendRelpFrame(std::string& out, std::uint32_t txnr, std::string_view command,
                     std::string_view data) {
  out += std::to_string(txnr);
  out += ' ';
  out += command;
  out += ' ';
  out += std::to_string(data.size());
  // Empty data drops its space too: txnr 2 with "close" gives "2 close 0" and the line feed, the
  // form ParseRelpFrame expects.
  if (!data.empty()) {
    out += ' ';
    out += data;
  }
  out += '\n';
}

std::string RelpOpenOffers() {
  return "relp_version=0\nrelp_software=varnholt-export," VARNHOLT_VERSION ",-\ncommands=syslog";
}

platform::Result<std::optional<RelpFrame>> ParseRelpFrame(std::string_view buffer,
                                                          std::size_t max_data) {
  FrameReader r(buffer);
  RelpFrame frame;
  frame.txnr = static_cast<std::uint32_t>(r.Number(9, "transaction number"));
  r.Expect(' ', "space after the transaction number");
  frame.command = r.Letters(kRelpMaxCommand, "command");
  r.Expect(' ', "space after the command");
  const std::uint64_t length = r.Number(9, "data length");
  // Decided on the claimed length alone, before the data has arrived. An unfinished number reads
  // as 0 and passes here.
  if (length > max_data) {
    r.Refuse("frame data of " + std::to_string(length) + " bytes is too long");
  }
  if (length > 0) r.Expect(' ', "space before the data");
  frame.data = r.Bytes(static_cast<std::size_t>(length));
  r.Expect('\n', "line feed after the data");
  frame.length = r.Position();
  return r.Finish(frame);
}

RelpResponse ParseRelpResponse(std::string_view data) {
  RelpResponse response;
  if (data.size() < 3 || !Digit(data[0]) || !Digit(data[1]) || !Digit(data[2])) return response;
  // A fourth digit makes it no status: "2000" leaves code at -1, while "200" alone is accepted.
  if (data.size() > 3 && data[3] != ' ' && data[3] != '\n') return response;
  response.code = (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0');
  // "200 OK" gives the text "OK"; for "200" followed by a line feed, rest starts at that line feed
  // and the text is empty.
  std::string_view rest = data.substr(data.size() > 3 && data[3] == ' ' ? 4 : 3);
  response.text = rest.substr(0, rest.find('\n'));
  return response;
}

}  // namespace varnholt::exporter
