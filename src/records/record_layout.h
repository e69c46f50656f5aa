// The layout of the two connection records, written down once as a table of
// pieces: the decoy's formatter writes records by it, the exporter's reader
// parses them by it and rebuilds their text by it, so the three cannot
// drift apart. The tables are walked at compile time (ForEachPiece), so a
// record costs what hand-written code for it would.
//
// connect:    kConnectHead ADDRESS kPortLabel PORT kDateLabel Y-M-D kTimeLabel H:M:S kConnectTail
// disconnect: kDisconnectHead ADDRESS kGoneLabel kDateLabel Y-M-D kTimeLabel H:M:S
//
// ADDRESS is dotted decimal; every number is plain decimal without leading
// zeros. The texts are GBK. In log.log each LF is stored as CR LF, so the
// connect record's line ends read CR CR LF there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/clock.h"

namespace varnholt::records::layout {

inline constexpr std::string_view kConnectHead =
    "\r\n\xb7\xa2\xcf\xd6\xc4\xbf\xb1\xea:";  // \r\n发现目标:
inline constexpr std::string_view kPortLabel =
    " \xb9\xa5\xbb\xf7\xb6\xcf\xbf\xda:";  // " 攻击断口:"
inline constexpr std::string_view kConnectTail = "\r\n";

inline constexpr std::string_view kDisconnectHead = "\xc4\xbf\xb1\xea:";  // 目标:
inline constexpr std::string_view kGoneLabel =
    " \xd2\xd1\xbe\xad\xb6\xcf\xbf\xaa\xc1\xac\xbd\xd3";  // " 已经断开连接"

inline constexpr std::string_view kDateLabel = " \xc8\xd5\xc6\xda ";  // " 日期 "
inline constexpr std::string_view kTimeLabel = " \xca\xb1\xbc\xe4 ";  // " 时间 "
inline constexpr std::string_view kAddressSeparator = ".";
inline constexpr std::string_view kDateSeparator = "-";
inline constexpr std::string_view kTimeSeparator = ":";

// What a piece holds: fixed text, or one of the record's numbers.
enum class Field : unsigned char {
  kText,
  kOctet1,
  kOctet2,
  kOctet3,
  kOctet4,
  kPort,
  kYear,
  kMonth,
  kDay,
  kHour,
  kMinute,
  kSecond,
};

struct Piece {
  Field field = Field::kText;
  std::string_view text;  // kText only
};

constexpr Piece Text(std::string_view text) { return {Field::kText, text}; }
constexpr Piece Number(Field field) { return {field, {}}; }

// The tables joined from their parts.
template <std::size_t... N>
constexpr std::array<Piece, (N + ...)> Join(const std::array<Piece, N>&... parts) {
  std::array<Piece, (N + ...)> all{};
  std::size_t at = 0;
  auto put = [&](const auto& part) {
    for (const Piece& piece : part) all[at++] = piece;
  };
  (put(parts), ...);
  return all;
}

inline constexpr std::array<Piece, 7> kAddress = {
    Number(Field::kOctet1),  Text(kAddressSeparator), Number(Field::kOctet2),
    Text(kAddressSeparator), Number(Field::kOctet3),  Text(kAddressSeparator),
    Number(Field::kOctet4),
};
inline constexpr std::array<Piece, 12> kDateAndTime = {
    Text(kDateLabel),     Number(Field::kYear),   Text(kDateSeparator), Number(Field::kMonth),
    Text(kDateSeparator), Number(Field::kDay),    Text(kTimeLabel),     Number(Field::kHour),
    Text(kTimeSeparator), Number(Field::kMinute), Text(kTimeSeparator), Number(Field::kSecond),
};

inline constexpr auto kConnect = Join(std::array{Text(kConnectHead)}, kAddress,
                                      std::array{Text(kPortLabel), Number(Field::kPort)},
                                      kDateAndTime, std::array{Text(kConnectTail)});
inline constexpr auto kDisconnect =
    Join(std::array{Text(kDisconnectHead)}, kAddress, std::array{Text(kGoneLabel)}, kDateAndTime);

// The number that field kField of a record holds: an octet of the
// visitor's address, the listener's port or a part of the local time.
template <Field kField, typename Octets>
constexpr unsigned NumberOf(const Octets& address, unsigned port,
                            const platform::LocalTimestamp& t) {
  if constexpr (kField == Field::kOctet1) return address[0];
  if constexpr (kField == Field::kOctet2) return address[1];
  if constexpr (kField == Field::kOctet3) return address[2];
  if constexpr (kField == Field::kOctet4) return address[3];
  if constexpr (kField == Field::kPort) return port;
  if constexpr (kField == Field::kYear) return t.year;
  if constexpr (kField == Field::kMonth) return t.month;
  if constexpr (kField == Field::kDay) return t.day;
  if constexpr (kField == Field::kHour) return t.hour;
  if constexpr (kField == Field::kMinute) return t.minute;
  if constexpr (kField == Field::kSecond) return t.second;
  return 0;
}

// Writes value at p as the records write numbers, by hand rather than
// through printf's machinery since it runs for every number of every
// record; returns the count of digits (at most 10).
constexpr std::size_t PutDigits(unsigned value, char* p) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10u);
    value /= 10u;
  } while (value != 0);
  const std::size_t count = n;
  while (n > 0) *p++ = digits[--n];
  return count;
}

// Calls visit(std::integral_constant<std::size_t, I>{}) for each piece I of
// the table in order, unrolled at compile time: the visitor reads
// kPieces[I] as a constant.
template <const auto& kPieces, typename Visit>
constexpr void ForEachPiece(Visit&& visit) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<std::size(kPieces)>{});
}

// The most digits that a number of the field has in a record that the
// reader takes: octet 255, port 65535, year 9999, the rest two digits.
constexpr std::size_t WidestDigits(Field field) {
  switch (field) {
    case Field::kText:
      return 0;
    case Field::kOctet1:
    case Field::kOctet2:
    case Field::kOctet3:
    case Field::kOctet4:
      return 3;
    case Field::kPort:
      return 5;
    case Field::kYear:
      return 4;
    default:
      return 2;
  }
}

// The longest record that the table allows, as written (LF, not CR LF).
template <const auto& kPieces>
constexpr std::size_t LongestRecord() {
  std::size_t size = 0;
  for (const Piece& piece : kPieces) size += piece.text.size() + WidestDigits(piece.field);
  return size;
}

// The longest records that the reader takes: 73 and 63 bytes.
inline constexpr std::size_t kMaxConnectRecord = LongestRecord<kConnect>();
inline constexpr std::size_t kMaxDisconnectRecord = LongestRecord<kDisconnect>();
static_assert(kMaxConnectRecord == 73 && kMaxDisconnectRecord == 63);

}  // namespace varnholt::records::layout
