// The event schema of the JSON reader: which members of a line are read,
// where each goes, and the checks of the event they make (the table in
// json_event_reader.h), over the lexer of json_lexer.h.
#include <algorithm>
#include <array>
#include <optional>

#include "records/civil_date.h"
#include "records/event_time.h"
#include "records/field_text.h"
#include "records/json_event_reader.h"
#include "records/json_lexer.h"
#include "records/sensor_name.h"

namespace varnholt::records {

namespace {

using json::IsDigit;
using json::TextOut;

// The members that are read, by the object they belong to.
enum class Level : std::uint8_t {
  kRoot,
  kEvent,
  kSource,
  kDestination,
  kObserver,
  kLog,
  kLogFile,
  kVarnholt,
  kScan,   // varnholt.scan
  kOther,  // inside any other member: nothing there is read
};

// The form a read member's value must have. kPorts stands for two JSON types, a string or an
// array; Parser::Read chooses the handling by this value and NotShape words the complaint.
enum class Shape : std::uint8_t { kObject, kString, kNumber, kBool, kPorts, kKinds };

// One bit for each member that is read, gathered in Parser::seen. It serves twice: a second sight
// of a member is a fault, and the checks can tell a missing member from one read as zero or empty.
// Objects have bits too, so two "source" objects are refused even when their members differ.
enum Bit : unsigned {
  kTimestampBit = 1u << 0,
  kEventBit = 1u << 1,
  kActionBit = 1u << 2,
  kSourceBit = 1u << 3,
  kIpBit = 1u << 4,
  kDestinationBit = 1u << 5,
  kPortBit = 1u << 6,
  kObserverBit = 1u << 7,
  kHostnameBit = 1u << 8,
  kLogBit = 1u << 9,
  kFileBit = 1u << 10,
  kPathBit = 1u << 11,
  kOffsetBit = 1u << 12,
  kMessageBit = 1u << 13,
  kVarnholtBit = 1u << 14,
  kScanBit = 1u << 15,
  kPortsBit = 1u << 16,
  kKindsBit = 1u << 17,
  kProbesBit = 1u << 18,
  kFirstBit = 1u << 19,
  kLastBit = 1u << 20,
  kSourcesBit = 1u << 21,
  kVerifiedBit = 1u << 22,
  kCutBit = 1u << 23,
};

// A member read, and the object it opens when it is one.
struct MemberRow {
  Level level;
  std::string_view key;
  Bit bit;
  Shape shape;
  Level inner;  // kObject: the level of its members
};

// The reason texts and kMembers are built from these rows. A new scalar row also needs its own
// case in Parser::Read or ReadString: the default branches there store a number as log.offset and
// a string as log.file.path, and a boolean other than kVerifiedBit lands in ports_cut.
constexpr MemberRow kRows[] = {
    {Level::kRoot, "@timestamp", kTimestampBit, Shape::kString, Level::kOther},
    {Level::kRoot, "event", kEventBit, Shape::kObject, Level::kEvent},
    {Level::kEvent, "action", kActionBit, Shape::kString, Level::kOther},
    {Level::kRoot, "source", kSourceBit, Shape::kObject, Level::kSource},
    {Level::kSource, "ip", kIpBit, Shape::kString, Level::kOther},
    {Level::kRoot, "destination", kDestinationBit, Shape::kObject, Level::kDestination},
    {Level::kDestination, "port", kPortBit, Shape::kNumber, Level::kOther},
    {Level::kRoot, "observer", kObserverBit, Shape::kObject, Level::kObserver},
    {Level::kObserver, "hostname", kHostnameBit, Shape::kString, Level::kOther},
    {Level::kRoot, "log", kLogBit, Shape::kObject, Level::kLog},
    {Level::kLog, "file", kFileBit, Shape::kObject, Level::kLogFile},
    {Level::kLogFile, "path", kPathBit, Shape::kString, Level::kOther},
    {Level::kLog, "offset", kOffsetBit, Shape::kNumber, Level::kOther},
    {Level::kRoot, "message", kMessageBit, Shape::kString, Level::kOther},
    {Level::kRoot, "varnholt", kVarnholtBit, Shape::kObject, Level::kVarnholt},
    {Level::kVarnholt, "scan", kScanBit, Shape::kObject, Level::kScan},
    {Level::kScan, "ports", kPortsBit, Shape::kPorts, Level::kOther},
    {Level::kScan, "kind", kKindsBit, Shape::kKinds, Level::kOther},
    {Level::kScan, "probes", kProbesBit, Shape::kNumber, Level::kOther},
    {Level::kScan, "first", kFirstBit, Shape::kString, Level::kOther},
    {Level::kScan, "last", kLastBit, Shape::kString, Level::kOther},
    {Level::kScan, "sources", kSourcesBit, Shape::kNumber, Level::kOther},
    {Level::kScan, "verified", kVerifiedBit, Shape::kBool, Level::kOther},
    {Level::kScan, "ports_cut", kCutBit, Shape::kBool, Level::kOther},
};

// The fault of a member that has another shape, after its path.
constexpr std::string_view NotShape(Shape shape) {
  switch (shape) {
    case Shape::kObject:
      return " is not an object";
    case Shape::kString:
      return " is not a string";
    case Shape::kNumber:
      return " is not a number";
    case Shape::kBool:
      return " is not a boolean";
    case Shape::kPorts:
      return " is neither a string of port ranges nor an array";
    case Shape::kKinds:
      return " is not an array";
  }
  return {};
}

constexpr std::string_view kTwice = " appears twice";

// The dotted path of a level's members ("varnholt.scan."): the path of
// the member that opens it.
constexpr std::size_t AppendPrefix(Level level, char* out) {
  // Recurses from the level up to the root and writes on the way back: kScan is opened by "scan"
  // in kVarnholt, which "varnholt" opens in kRoot, so the result is "varnholt." and then "scan.",
  // 14 bytes. No object row opens kRoot, which ends the recursion with 0.
  for (const MemberRow& r : kRows) {
    if (r.shape == Shape::kObject && r.inner == level) {
      std::size_t n = AppendPrefix(r.level, out);
      for (char c : r.key) {
        if (out != nullptr) out[n] = c;
        ++n;
      }
      if (out != nullptr) out[n] = '.';
      return n + 1;
    }
  }
  return 0;
}

// With a null buffer AppendPrefix only counts, so sizes and texts come from the same walk and
// cannot drift apart.
constexpr std::size_t PathSize(const MemberRow& r) {
  return AppendPrefix(r.level, nullptr) + r.key.size();
}

// A member's two faults, each its path and what is wrong, written once
// at compile time so that the reasons stay static text.
constexpr std::size_t kReasonBytes = [] {
  // Each row contributes its path twice, once for each fault. For varnholt.scan.kind that is 2 *
  // 18 bytes of path, 14 of " appears twice" and 16 of " is not an array", 66 in all.
  std::size_t n = 0;
  for (const MemberRow& r : kRows) n += 2 * PathSize(r) + kTwice.size() + NotShape(r.shape).size();
  return n;
}();

constexpr auto kReasonText = [] {
  std::array<char, kReasonBytes> text{};
  std::size_t at = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) text[at++] = c;
  };
  for (const MemberRow& r : kRows) {
    // The "appears twice" text goes first and the shape text second, row after row with nothing
    // between them. kMembers cuts the texts out again by length alone, so both must keep this
    // order.
    for (int i = 0; i < 2; ++i) {
      // The longest prefix now is 14 bytes. A path that overran this buffer would stop the build,
      // because the lambda runs in a constant expression.
      char path[64] = {};
      const std::size_t prefix = AppendPrefix(r.level, path);
      put(std::string_view(path, prefix));
      put(r.key);
      put(i == 0 ? kTwice : NotShape(r.shape));
    }
  }
  return text;
}();

// A row of kRows with its two reasons ready-made. Both views point into kReasonText, so a reason
// handed out as why outlives the parser and the line.
struct Member {
  Level level;
  std::string_view key;
  Bit bit;
  Shape shape;
  Level inner;
  std::string_view twice;
  std::string_view not_shape;
};

// Walks the rows in the order in which kReasonText was written, with at moving over each text. For
// "@timestamp" the first text takes bytes 0 to 23 and the second 24 to 49, so the texts of "event"
// begin at 50.
constexpr auto kMembers = [] {
  std::array<Member, std::size(kRows)> members{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const MemberRow& r = kRows[i];
    const std::size_t path = PathSize(r);
    const std::string_view twice(kReasonText.data() + at, path + kTwice.size());
    at += twice.size();
    const std::string_view not_shape(kReasonText.data() + at, path + NotShape(r.shape).size());
    at += not_shape.size();
    members[i] = {r.level, r.key, r.bit, r.shape, r.inner, twice, not_shape};
  }
  return members;
}();

// A name counts only at its own level: "port" inside "destination" is read, while a "port" at the
// root gives null and is merely checked as JSON. Comparing size and first character first rejects
// most names cheaply; key[0] is in range because the sizes are equal by then and no row has an
// empty key.
const Member* FindMember(Level level, std::string_view key) {
  if (level == Level::kOther) return nullptr;
  for (const Member& m : kMembers) {
    if (m.level == level && m.key.size() == key.size() && m.key[0] == key[0] && m.key == key) {
      return &m;
    }
  }
  return nullptr;
}

// Room for the short values, each a little longer than its longest valid
// form so that a longer one shows as too long.
constexpr std::size_t kShortText = 32;
// An IPv6 address with leading zeros and a dotted quad is 45 bytes.
constexpr std::size_t kIpText = 48;

// The walk over the line's objects: the read members unescaped into
// their places, the rest left to the lexer.
class Parser : public json::Lexer {
 public:
  Parser(std::string_view line, JsonEvent& event) : Lexer(line), event_(event) {}

  // Blank space may surround the object, but a second value after it makes the line a fault. The
  // root object counts as nesting depth 1.
  bool Run() {
    SkipBlank();
    if (AtEnd() || *p_ != '{') return Fail("not a JSON object");
    if (!Object(Level::kRoot, 1)) return false;
    SkipBlank();
    if (!AtEnd()) return Fail("more than one JSON value on the line");
    return true;
  }

  // What the walk leaves for Check and CheckScan. The character buffers start uninitialized, so
  // their content means something only up to their size and once the member's bit is set in seen;
  // the _over flags mark values that did not fit.
  unsigned seen = 0;
  char timestamp[kShortText];
  std::size_t timestamp_size = 0;
  char ip[kIpText];
  std::size_t ip_size = 0;
  char action[kShortText];
  std::size_t action_size = 0;
  bool timestamp_over = false, ip_over = false, action_over = false;
  bool hostname_over = false, path_over = false, message_over = false;
  bool port_whole = false, offset_whole = false;
  std::uint64_t port = 0, offset = 0;
  char first[kShortText];
  std::size_t first_size = 0;
  char last[kShortText];
  std::size_t last_size = 0;
  bool first_over = false, last_over = false;
  bool probes_whole = false, sources_whole = false;
  std::uint64_t probes = 0, sources = 0;
  bool verified = false, ports_cut = false;

 private:
  bool Object(Level level, int depth) {
    char key[kShortText];
    // A key too long for the buffer cannot be a member that is read, so it is treated as unknown
    // and not looked up by a cut-off name. Unknown members go through Value, which still requires
    // valid JSON of them.
    return WalkObject(depth, key, sizeof key,
                      [this, level](std::string_view name, bool over, int d) {
                        const Member* member = over ? nullptr : FindMember(level, name);
                        return member ? Read(*member, d) : Value(d);
                      });
  }

  // The first byte of the value decides whether its shape is right, and the lexer then reads the
  // rest. Only faults of form end the walk here; ranges, missing members and most values that are
  // too long wait for Check, when the whole line is known.
  bool Read(const Member& m, int depth) {
    if (seen & m.bit) return Fail(m.twice);
    seen |= m.bit;
    if (AtEnd()) return Fail("not valid JSON");
    switch (m.shape) {
      case Shape::kObject:
        if (*p_ != '{') return Fail(m.not_shape);
        return Object(m.inner, depth + 1);
      case Shape::kString:
        if (*p_ != '"') return Fail(m.not_shape);
        return ReadString(m.bit);
      case Shape::kNumber:
        // A minus sign passes because it begins a valid JSON number; whether the value is
        // acceptable is decided later, from the whole flag and the range.
        if (*p_ != '-' && !IsDigit(*p_)) return Fail(m.not_shape);
        switch (m.bit) {
          case kPortBit:
            return Number(&port, &port_whole);
          case kProbesBit:
            return Number(&probes, &probes_whole);
          case kSourcesBit:
            return Number(&sources, &sources_whole);
          default:
            return Number(&offset, &offset_whole);
        }
      case Shape::kBool: {
        bool& value = m.bit == kVerifiedBit ? verified : ports_cut;
        if (*p_ == 't') {
          value = true;
          return Literal("true");
        }
        if (*p_ == 'f') {
          value = false;
          return Literal("false");
        }
        return Fail(m.not_shape);
      }
      case Shape::kPorts:
        if (*p_ == '"') return PortsText();
        if (*p_ != '[') return Fail(m.not_shape);
        return Ports();
      case Shape::kKinds:
        if (*p_ != '[') return Fail(m.not_shape);
        return Kinds();
    }
    return false;
  }

  // "20-22,80": the ranges text as the watcher writes it (field_text.h).
  bool PortsText() {
    event_.ports.clear();
    event_.ports_text.clear();
    TextOut out(&event_.ports_text, kMaxPortsText);
    if (!String(out)) return false;
    // Unlike the short strings, a text over the limit fails at once, so that ParsePortRanges is
    // never given a cut-off list.
    if (out.Over()) return Fail("varnholt.scan.ports is longer than 16 KiB");
    if (!ParsePortRanges(event_.ports_text, event_.ports)) {
      return Fail("varnholt.scan.ports is not ascending port ranges (20-22,80)");
    }
    return true;
  }

  // [p, ...]: whole numbers 0 to 65535, ascending, each once (the form of
  // older records), taken as ranges.
  bool Ports() {
    event_.ports.clear();
    return WalkItems(']', [this] {
      if (AtEnd() || (*p_ != '-' && !IsDigit(*p_))) {
        return Fail("varnholt.scan.ports holds something other than a port number");
      }
      std::uint64_t value = 0;
      bool whole = false;
      // A false return means that the number is malformed and the lexer has given the reason. A
      // well-formed number that is not whole returns true with whole unset, and the next check
      // refuses it.
      if (!Number(&value, &whole)) return false;
      if (!whole || value > 65535) {
        return Fail("varnholt.scan.ports holds a number that is no port from 0 to 65535");
      }
      if (!event_.ports.empty() && value <= event_.ports.back().last) {
        return Fail("varnholt.scan.ports is not in ascending order, each port once");
      }
      const auto number = static_cast<std::uint16_t>(value);
      // Neighbouring numbers grow the last range: 20, 21, 22, 80 becomes 20-22 and 80-80. The sum
      // is computed as int, so after 65535 it is 65536 and does not wrap to 0.
      if (!event_.ports.empty() && number == event_.ports.back().last + 1) {
        event_.ports.back().last = number;
      } else {
        event_.ports.push_back({number, number});
      }
      return true;
    });
  }

  // ["syn", ...]: names of kScanKindNames, each once.
  bool Kinds() {
    event_.kinds = 0;
    return WalkItems(']', [this] {
      if (AtEnd() || *p_ != '"')
        return Fail("varnholt.scan.kind holds something other than a name");
      char name[kShortText];
      TextOut out(name, sizeof name);
      if (!String(out)) return false;
      // A name that did not fit is replaced by an empty one, so its kept beginning cannot pass for
      // a known kind.
      const std::string_view text =
          out.Over() ? std::string_view() : std::string_view(name, out.Size());
      const std::optional<ScanKind> kind = ParseScanKind(text);
      if (!kind) return Fail("varnholt.scan.kind holds an unknown kind");
      const ScanKinds bit = ScanKindBit(*kind);
      if (event_.kinds & bit) return Fail("varnholt.scan.kind names a kind twice");
      event_.kinds = static_cast<ScanKinds>(event_.kinds | bit);
      return true;
    });
  }

  bool ReadString(Bit bit) {
    switch (bit) {
      case kTimestampBit:
        return Short(timestamp, timestamp_size, timestamp_over);
      case kActionBit:
        return Short(action, action_size, action_over);
      case kIpBit:
        return Short(ip, ip_size, ip_over);
      case kFirstBit:
        return Short(first, first_size, first_over);
      case kLastBit:
        return Short(last, last_size, last_over);
      // The text is unescaped only to validate and measure it. The buffer is dropped on return,
      // and just the flag is kept for Check.
      case kMessageBit: {
        char message[kMaxJsonMessage];
        TextOut out(message, sizeof message);
        bool ok = String(out);
        message_over = out.Over();
        return ok;
      }
      case kHostnameBit: {
        event_.sensor.clear();
        TextOut out(&event_.sensor, kMaxSensorName);
        bool ok = String(out);
        hostname_over = out.Over();
        return ok;
      }
      default: {
        event_.log_path.clear();
        TextOut out(&event_.log_path, kMaxLogPath);
        bool ok = String(out);
        path_over = out.Over();
        return ok;
      }
    }
  }

  // Returns only whether the string was well formed. A value that is too long is still a success
  // here and is recorded in over, so that Check can report it in the order of its own checks.
  bool Short(char* buffer, std::size_t& size, bool& over) {
    TextOut out(buffer, kShortText);
    bool ok = String(out);
    size = out.Size();
    over = out.Over();
    return ok;
  }

  // The caller's event, written to directly during the walk. After a failed parse it may therefore
  // hold a mixture of this line and an earlier one.
  JsonEvent& event_;
};

// The digits at text[at, at + n) as a number; false unless all are digits.
bool Digits(std::string_view text, std::size_t at, std::size_t n, unsigned& value) {
  // The caller must make sure that at + n lies within text, since the index is not checked. With
  // four digits at most, as used here, value cannot overflow.
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!IsDigit(text[i])) return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

constexpr std::string_view kBadTimestamp =
    "@timestamp is not an RFC 3339 date and time as the exporter writes it "
    "(2026-12-21T02:16:39+08:00)";

// YYYY-MM-DDTHH:MM:SS then Z or +hh:mm / -hh:mm ('t' and 'z' in lower case
// too, as RFC 3339 allows).
bool ParseTimestamp(std::string_view t, platform::LocalTimestamp& local, std::int32_t& offset_s,
                    std::string_view& why) {
  // Set before any check so that the plain false returns below already carry a reason. It stays
  // set on success too, so only a false return gives it meaning.
  why = kBadTimestamp;
  if (t.size() > 19 && t[19] == '.') {
    why = "@timestamp has a fraction of a second, which the exporter does not write";
    return false;
  }
  // Only two lengths are possible, 20 with Z and 25 with a numeric offset. This test must come
  // before the field checks, which index up to t[24] without looking at the size again.
  if (t.size() != 20 && t.size() != 25) return false;
  unsigned y, mo, d, h, mi, s;
  if (!Digits(t, 0, 4, y) || t[4] != '-' || !Digits(t, 5, 2, mo) || t[7] != '-' ||
      !Digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !Digits(t, 11, 2, h) ||
      t[13] != ':' || !Digits(t, 14, 2, mi) || t[16] != ':' || !Digits(t, 17, 2, s)) {
    return false;
  }
  // The month is checked before DaysInMonth is called with it. A second of 60 is refused, so a
  // leap second makes the timestamp invalid.
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 ||
      s > 59) {
    return false;
  }
  std::int32_t offset = 0;
  if (t.size() == 20) {
    if (t[19] != 'Z' && t[19] != 'z') return false;
  } else {
    unsigned oh, om;
    if ((t[19] != '+' && t[19] != '-') || !Digits(t, 20, 2, oh) || t[22] != ':' ||
        !Digits(t, 23, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    // Seconds to subtract from the local reading to get UTC: +08:00 gives 28800, and -03:30 gives
    // -12600.
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
    if (t[19] == '-') offset = -offset;
  }
  auto field = [](unsigned v) { return static_cast<std::uint16_t>(v); };
  // The outputs are written only here, after every check, so a failed call leaves local and
  // offset_s as they were.
  local = {field(y), field(mo), field(d), field(h), field(mi), field(s)};
  offset_s = offset;
  return true;
}

// True when CleanSensorName would change name, which is valid UTF-8 here:
// only a control character (C0, DEL, C1) would.
bool NeedsCleaning(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080 to U+009F are encoded as c2 80 to c2 9f, while c2 a0 is already a no-break space. The
    // byte c2 must come first because 80 to 9f also occur as later bytes of ordinary characters.
    if (b == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0) {
      return true;
    }
  }
  return false;
}

// varnholt.scan of a scan record, after the fields every event has.
bool CheckScan(Parser& p, JsonEvent& event, std::string_view& why) {
  // Runs after Check has set kind, time and utc_offset_s, which are used below. Event fields are
  // filled along the way, so they count only when the result is true.
  auto fail = [&](std::string_view reason) {
    why = reason;
    return false;
  };
  const bool many = !HasSource(event.kind);  // overflow and noise sum up many sources
  if (!(p.seen & kScanBit)) return fail("a scan event has no varnholt.scan");
  if (!(p.seen & kPortsBit)) return fail("varnholt.scan.ports is missing");
  if (!(p.seen & kKindsBit)) return fail("varnholt.scan.kind is missing");
  if (event.kinds == 0) return fail("varnholt.scan.kind is empty");
  if (event.ports.empty()) {
    // Echo, timestamp and mask requests probe no port.
    if (!OnlyIcmpKinds(event.kinds)) return fail("varnholt.scan.ports is empty");
    if (p.seen & kPortBit) return fail("a scan event without ports has a destination.port");
    event.port = 0;
  } else {
    if (!(p.seen & kPortBit)) return fail("a scan event has no destination.port");
    // The port is compared with the list, not with a range from 1, so port 0 is valid for a scan.
    // For "20-22,80" it must be 20.
    if (!p.port_whole || p.port != event.ports.front().first) {
      return fail("destination.port is not the first of varnholt.scan.ports");
    }
    event.port = event.ports.front().first;
  }
  event.port_count = PortCount(event.ports);
  if (!(p.seen & kProbesBit)) return fail("varnholt.scan.probes is missing");
  if (!p.probes_whole || p.probes < 1) {
    return fail("varnholt.scan.probes is not a whole number from 1 to 2^64 - 1");
  }
  event.probes = p.probes;
  if (!(p.seen & kFirstBit)) return fail("varnholt.scan.first is missing");
  event.first.assign(p.first, p.first_size);
  // The texts are compared, not the moments: 02:16:39Z and 10:16:39+08:00 on the same date are the
  // same time but fail. Equality also means that first needs no parse of its own, as event.time
  // already holds it.
  if (p.first_over || event.first != std::string_view(p.timestamp, p.timestamp_size)) {
    return fail("varnholt.scan.first is not @timestamp");
  }
  if (!(p.seen & kLastBit)) return fail("varnholt.scan.last is missing");
  // ParseTimestamp words its reasons for @timestamp, so its text is dropped and one that names
  // varnholt.scan.last is given instead.
  std::string_view ignored;
  if (p.last_over || !ParseTimestamp(std::string_view(p.last, p.last_size), event.last_time,
                                     event.last_utc_offset_s, ignored)) {
    return fail("varnholt.scan.last is not an RFC 3339 date and time as @timestamp is");
  }
  // Both sides are brought to UTC first, because the two offsets may differ: a last of
  // 10:00:00+08:00 is 02:00:00 UTC and so lies before a first of 03:00:00Z on the same date. Equal
  // times pass, as for a single probe.
  if (SecondsAsIfUtc(event.last_time) - event.last_utc_offset_s <
      SecondsAsIfUtc(event.time) - event.utc_offset_s) {
    return fail("varnholt.scan.last is before varnholt.scan.first");
  }
  event.last.assign(p.last, p.last_size);
  if (!(p.seen & kSourcesBit)) return fail("varnholt.scan.sources is missing");
  if (!p.sources_whole || p.sources < 1 || (!many && p.sources != 1)) {
    return fail(many ? "varnholt.scan.sources is not a whole number from 1"
                     : "varnholt.scan.sources of a scan from one source is not 1");
  }
  event.sources = p.sources;
  // The member must be present as well as false; parser.verified starts as false, so without the
  // test of the bit a missing one would pass.
  if (!(p.seen & kVerifiedBit) || p.verified) {
    return fail("varnholt.scan.verified is not false");
  }
  // Any scan record may list fewer ports than were probed: the watcher
  // bounds the list and says so.
  event.ports_cut = p.ports_cut;
  return true;
}

// The fields that the parse collected, checked in the order of the
// table in the header.
bool Check(Parser& p, JsonEvent& event, std::string_view& why, JsonEventRules rules) {
  auto fail = [&](std::string_view reason) {
    why = reason;
    return false;
  };
  if (!(p.seen & kTimestampBit)) return fail("@timestamp is missing");
  if (p.timestamp_over) return fail(kBadTimestamp);
  if (!ParseTimestamp(std::string_view(p.timestamp, p.timestamp_size), event.time,
                      event.utc_offset_s, why)) {
    return false;
  }
  if (!(p.seen & kActionBit)) return fail("event.action is missing");
  std::string_view action(p.action, p.action_size);
  // An action that is too long is emptied so that its kept beginning cannot match a name below.
  if (p.action_over) action = {};
  if (action == "connect") {
    event.kind = RecordKind::kConnect;
  } else if (action == "disconnect") {
    event.kind = RecordKind::kDisconnect;
  } else if (action == "scan") {
    event.kind = RecordKind::kScan;
  } else if (action == "scan-overflow") {
    event.kind = RecordKind::kScanOverflow;
  } else if (action == "scan-noise") {
    event.kind = RecordKind::kScanNoise;
  } else {
    return fail("event.action is none of connect, disconnect, scan, scan-overflow, scan-noise");
  }
  const bool scan = IsScan(event.kind);
  if (!HasSource(event.kind)) {
    // Its probes came from many sources, merged or summed up.
    if (p.seen & kSourceBit) {
      // The bit of the object is tested, not that of source.ip, so even a "source" without an ip
      // is refused.
      return fail(event.kind == RecordKind::kScanOverflow ? "a scan-overflow event has a source"
                                                          : "a scan-noise event has a source");
    }
    // The event is reused from line to line, so the address of an earlier one must be cleared.
    event.address = {};
  } else {
    if (!(p.seen & kIpBit)) return fail("source.ip is missing");
    std::optional<IpAddress> address;
    if (!p.ip_over) address = ParseIpAddress(std::string_view(p.ip, p.ip_size));
    // The decoy listens on IPv4 only; the watcher sees IPv6 too.
    if (!scan && (!address || address->v6)) return fail("source.ip is not a dotted IPv4 address");
    if (!address) return fail("source.ip is not an IPv4 or IPv6 address");
    event.address = *address;
  }
  if (event.kind == RecordKind::kConnect) {
    if (!(p.seen & kPortBit)) return fail("a connect event has no destination.port");
    if (!p.port_whole || p.port < 1 || p.port > 65535) {
      return fail("destination.port is not a whole number from 1 to 65535");
    }
    event.port = static_cast<std::uint16_t>(p.port);
  } else if (event.kind == RecordKind::kDisconnect) {
    if (p.seen & kPortBit) return fail("a disconnect event has a destination.port");
    event.port = 0;
  }
  if (!(p.seen & kHostnameBit)) return fail("observer.hostname is missing");
  if (p.hostname_over) return fail("observer.hostname is longer than 255 bytes");
  if (event.sensor.empty()) return fail("observer.hostname is empty");
  if (NeedsCleaning(event.sensor)) {
    // Cleaning may change the length, so the limit is applied again to the name that is actually
    // kept.
    event.sensor = CleanSensorName(event.sensor);
    if (event.sensor.size() > kMaxSensorName) {
      return fail("observer.hostname is longer than 255 bytes once cleaned");
    }
  }
  if (scan) {
    // No record of log.log: the watcher writes no log.*, and any there
    // names nothing that the forms of a scan use.
    event.log_path.clear();
    event.log_offset = 0;
  } else if (!rules.log_origin_required && !(p.seen & (kPathBit | kOffsetBit))) {
    // Reached only when both the path and the offset are absent. If just one of them is there, the
    // branch below reports the other as missing, even under the relaxed rules.
    event.log_path.clear();
    event.log_offset = 0;
    if (p.message_over) return fail("message is longer than 256 bytes");
    return true;
  } else {
    if (!(p.seen & kPathBit)) return fail("log.file.path is missing");
    if (p.path_over) return fail("log.file.path is longer than 4096 bytes");
    if (event.log_path.empty()) return fail("log.file.path is empty");
    if (!(p.seen & kOffsetBit)) return fail("log.offset is missing");
  }
  if (p.message_over) return fail("message is longer than 256 bytes");
  // A scan leaves before the test of log.offset, so an unsuitable number there does no harm; a
  // log.offset that is no number at all has already failed in Parser::Read.
  if (scan) return CheckScan(p, event, why);
  if (!p.offset_whole) return fail("log.offset is not a whole number from 0 to 2^64 - 1");
  event.log_offset = p.offset;
  return true;
}

}  // namespace

bool ParseJsonEvent(std::string_view line, JsonEvent& event, std::string_view& why,
                    JsonEventRules rules) {
  if (line.size() > kMaxJsonLine) {
    why = "longer than 64 KiB";
    return false;
  }
  // Clears what an earlier line may have left in the reused event, for lines that lack these
  // members.
  event.ports.clear();
  event.kinds = 0;
  Parser parser(line, event);
  if (!parser.Run()) {
    why = parser.why;
    return false;
  }
  // Checking begins only after the whole line has parsed, because the members may come in any
  // order and the rules for one depend on others, such as event.action.
  return Check(parser, event, why, rules);
}

}  // namespace varnholt::records
