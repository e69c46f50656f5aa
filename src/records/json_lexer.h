// The JSON lexer of the event reader: the grammar of RFC 8259 over one
// line, UTF-8 checked inside strings (outside them only ASCII is valid
// anyway), strings unescaped into a TextOut, numbers read as whole ones
// when they are. The schema (json_event_schema.cpp) walks the objects it
// reads; everything else is only checked. Inline: it runs for every byte
// of every line, and the schema's walk calls it in its inner loops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "platform/utf8.h"
#include "records/json_event_reader.h"

namespace varnholt::records::json {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where an unescaped string goes: nowhere (only checked), a short buffer
// of the parser's own, or a string of the event. Past its limit it takes
// nothing more and remembers that it was too long.
class TextOut {
 public:
  TextOut() = default;
  TextOut(char* buffer, std::size_t limit) : buffer_(buffer), limit_(limit) {}
  TextOut(std::string* text, std::size_t limit) : text_(text), limit_(limit) {}

  void Append(const char* p, std::size_t n) {
    if (buffer_ == nullptr && text_ == nullptr) return;
    if (size_ + n > limit_) {
      over_ = true;
      return;
    }
    if (buffer_ != nullptr) std::memcpy(buffer_ + size_, p, n);
    if (text_ != nullptr) text_->append(p, n);
    size_ += n;
  }
  std::size_t Size() const { return size_; }
  bool Over() const { return over_; }

 private:
  char* buffer_ = nullptr;
  std::string* text_ = nullptr;
  std::size_t limit_ = 0;
  std::size_t size_ = 0;
  bool over_ = false;
};

// The bytes that a string holds as they are: printable ASCII but the quote
// and the backslash. Strings are most of a line, so the loop over them
// looks each byte up once.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

// A line's bytes and the first fault found in them. The first fault ends
// the pass.
class Lexer {
 public:
  explicit Lexer(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  std::string_view why;

 protected:
  bool AtEnd() const { return p_ == end_; }
  bool Fail(std::string_view reason) {
    if (why.empty()) why = reason;
    return false;
  }
  void SkipBlank() {
    while (!AtEnd() && IsBlank(*p_)) ++p_;
  }
  bool Expect(char c) {
    SkipBlank();
    if (AtEnd() || *p_ != c) return Fail("not valid JSON");
    ++p_;
    return true;
  }

  bool Value(int depth) {
    if (AtEnd()) return Fail("not valid JSON");
    switch (*p_) {
      case '{':
        return SkipObject(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"': {
        TextOut none;
        return String(none);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number(nullptr, nullptr);
    }
  }

  // {...}: for each member, its key (unescaped into key, which holds the
  // key's bytes when they fit in key_room) then the member's value, which
  // member(key, over, depth) reads and checks. The walk of every object,
  // read or not.
  template <typename OnMember>
  bool WalkObject(int depth, char* key, std::size_t key_room, OnMember member) {
    if (depth > kMaxJsonDepth) return Fail("nested deeper than 32 levels");
    return WalkItems('}', [&] {
      if (AtEnd() || *p_ != '"') return Fail("not valid JSON");
      TextOut key_out(key, key_room);
      if (!String(key_out)) return false;
      if (!Expect(':')) return false;
      SkipBlank();
      return member(std::string_view(key, key_out.Size()), key_out.Over(), depth);
    });
  }

  // The items of an object or array from its opening byte at p_ to close:
  // item() reads each, from its first byte after blanks; the commas
  // between them and the close are checked here.
  template <typename OnItem>
  bool WalkItems(char close, OnItem item) {
    ++p_;  // '{' or '['
    SkipBlank();
    if (!AtEnd() && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      SkipBlank();
      if (!item()) return false;
      SkipBlank();
      if (AtEnd()) return Fail("not valid JSON");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != close) return Fail("not valid JSON");
      ++p_;
      return true;
    }
  }

  // {...} whose members are not read: each key and value only checked.
  bool SkipObject(int depth) {
    return WalkObject(depth, nullptr, 0,
                      [this](std::string_view, bool, int d) { return Value(d); });
  }

  bool Array(int depth) {
    if (depth > kMaxJsonDepth) return Fail("nested deeper than 32 levels");
    return WalkItems(']', [this, depth] { return Value(depth); });
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return Fail("not valid JSON");
    }
    p_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; value and whole (when
  // asked for): the number when it is a whole one without sign, fraction
  // or exponent that fits 64 bits.
  bool Number(std::uint64_t* value, bool* whole) {
    bool plain = true;
    std::uint64_t v = 0;
    if (*p_ == '-') {
      plain = false;
      ++p_;
    }
    if (AtEnd() || !IsDigit(*p_)) return Fail("not valid JSON");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (!AtEnd() && IsDigit(*p_)) {
        auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) plain = false;
        v = v * 10 + d;
        ++p_;
      }
    }
    if (!AtEnd() && *p_ == '.') {
      plain = false;
      ++p_;
      if (AtEnd() || !IsDigit(*p_)) return Fail("not valid JSON");
      while (!AtEnd() && IsDigit(*p_)) ++p_;
    }
    if (!AtEnd() && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (!AtEnd() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (AtEnd() || !IsDigit(*p_)) return Fail("not valid JSON");
      while (!AtEnd() && IsDigit(*p_)) ++p_;
    }
    if (value != nullptr) *value = v;
    if (whole != nullptr) *whole = plain;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Hex4(std::uint32_t& unit) {
    if (end_ - p_ < 4) return Fail("a string holds an invalid escape");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(p_[i]);
      if (h < 0) return Fail("a string holds an invalid escape");
      unit = unit << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  static std::size_t PutUtf8(std::uint32_t c, char* out) {
    if (c < 0x80) {
      out[0] = static_cast<char>(c);
      return 1;
    }
    if (c < 0x800) {
      out[0] = static_cast<char>(0xc0 | c >> 6);
      out[1] = static_cast<char>(0x80 | (c & 0x3f));
      return 2;
    }
    if (c < 0x10000) {
      out[0] = static_cast<char>(0xe0 | c >> 12);
      out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3f));
      out[2] = static_cast<char>(0x80 | (c & 0x3f));
      return 3;
    }
    out[0] = static_cast<char>(0xf0 | c >> 18);
    out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3f));
    out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out[3] = static_cast<char>(0x80 | (c & 0x3f));
    return 4;
  }

  // The length of the valid UTF-8 sequence at p_, 0 when there is none
  // (the platform's rule: no overlong forms, surrogates or code points
  // past U+10FFFF).
  std::size_t Utf8Length() const {
    std::uint32_t code_point = 0;
    return platform::Utf8SequenceAt(std::string_view(p_, static_cast<std::size_t>(end_ - p_)),
                                    code_point);
  }

  // Skips the plain bytes at p_, eight at a time: a word's special bytes
  // (below 0x20, a quote, a backslash, above 0x7f) get their high bit set,
  // the lowest of them exactly (a borrow only runs upwards from a true
  // one), so that on a little-endian machine the first is found at once.
  void SkipPlain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v; };
    const char* p = p_;
    while (end_ - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      std::uint64_t special = (((w - kOnes * 0x20) & ~w) | zero_byte(w ^ (kOnes * '"')) |
                               zero_byte(w ^ (kOnes * '\\')) | w) &
                              kHigh;
      if (special == 0) {
        p += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        p_ = p + std::countr_zero(special) / 8;
        return;
      }
      break;
    }
    while (p != end_ && kPlain[static_cast<unsigned char>(*p)]) ++p;
    p_ = p;
  }

  bool String(TextOut& out) {
    ++p_;  // '"'
    for (;;) {
      const char* run = p_;
      SkipPlain();
      out.Append(run, static_cast<std::size_t>(p_ - run));
      if (AtEnd()) return Fail("not valid JSON");
      auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b < 0x20) return Fail("a string holds a control character");
      if (b >= 0x80) {
        std::size_t n = Utf8Length();
        if (n == 0) return Fail("not valid UTF-8");
        out.Append(p_, n);
        p_ += n;
        continue;
      }
      if (!Escape(out)) return false;
    }
  }

  bool Escape(TextOut& out) {
    ++p_;  // '\'
    if (AtEnd()) return Fail("not valid JSON");
    char c = *p_++;
    char simple = 0;
    switch (c) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return Fail("a string holds an invalid escape");
    }
    if (simple != 0) {
      out.Append(&simple, 1);
      return true;
    }
    std::uint32_t unit = 0;
    if (!Hex4(unit)) return false;
    if (unit >= 0xdc00 && unit <= 0xdfff) return Fail("a string holds a lone surrogate escape");
    if (unit >= 0xd800 && unit <= 0xdbff) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        return Fail("a string holds a lone surrogate escape");
      }
      p_ += 2;
      if (!Hex4(low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return Fail("a string holds a lone surrogate escape");
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    }
    char bytes[4];
    out.Append(bytes, PutUtf8(unit, bytes));
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace varnholt::records::json
