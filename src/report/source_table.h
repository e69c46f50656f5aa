// What the report keeps about each distinct source address, kept compact:
// a million sources must fit in well under 100 MiB. Each source has a
// 28-byte entry; one seen on more than one port or by more than one sensor
// gets a second entry of 44 bytes as well; a source past its tenth port
// keeps each further port in a shared table of (address, port) pairs, paid
// for by the records that named them. Entries sit in fixed-size blocks (no
// copy when the table grows), found through an open-addressing index of
// 4-byte slots.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "report/calendar.h"

namespace varnholt::report {

inline constexpr std::size_t kFirstPortsKept = 10;

// Times are stored in 40 bits (seconds to year 9999 need 38).
struct SourceEntry {
  std::uint32_t address = 0;
  std::uint32_t connections = 0;
  std::uint32_t first_low = 0;
  std::uint32_t last_low = 0;
  std::uint32_t wide = kNone;  // index of the WideEntry, or kNone
  std::uint16_t port0 = 0;     // the first port touched
  std::uint8_t first_high = 0;
  std::uint8_t last_high = 0;
  std::uint8_t flags = 0;
  std::uint8_t sensor = 0;  // the first sensor that saw it

  static constexpr std::uint32_t kNone = 0xffffffff;
  static constexpr std::uint8_t kScanner = 1;
  static constexpr std::uint8_t kRepeater = 2;

  LocalSeconds First() const {
    return static_cast<LocalSeconds>(std::uint64_t{first_high} << 32 | first_low);
  }
  LocalSeconds Last() const {
    return static_cast<LocalSeconds>(std::uint64_t{last_high} << 32 | last_low);
  }
  void SetFirst(LocalSeconds t) {
    first_low = static_cast<std::uint32_t>(t);
    first_high = static_cast<std::uint8_t>(static_cast<std::uint64_t>(t) >> 32);
  }
  void SetLast(LocalSeconds t) {
    last_low = static_cast<std::uint32_t>(t);
    last_high = static_cast<std::uint8_t>(static_cast<std::uint64_t>(t) >> 32);
  }
};

// For a source seen on several ports or by several sensors.
struct WideEntry {
  std::array<std::uint16_t, kFirstPortsKept - 1> ports{};  // after port0, in order first touched
  // The ports of the last few connections within the scan window, newest
  // first, with their age in seconds before the source's last connection.
  std::array<std::uint16_t, 4> recent_ports{};
  std::array<std::uint8_t, 4> recent_age{};
  // Connections to each of the first ten ports, 4 bits each, stopping at 15
  // (only "10 or more" matters).
  std::array<std::uint8_t, kFirstPortsKept / 2> hits{};
  std::uint16_t port_count = 1;  // distinct ports (65535 stands for 65535 or more)
  std::uint8_t recent_count = 0;
  std::uint8_t pad = 0;
  std::uint32_t sensors = 0;  // a bit per sensor index (SensorNames has at most 32)

  unsigned Hits(std::size_t slot) const { return (hits[slot / 2] >> (slot % 2 * 4)) & 15u; }
  void AddHit(std::size_t slot) {
    if (Hits(slot) < 15)
      hits[slot / 2] = static_cast<std::uint8_t>(hits[slot / 2] + (1u << (slot % 2 * 4)));
  }
};

// Blocks of entries that never move once made.
template <typename T>
class BlockStore {
 public:
  static constexpr std::size_t kBlock = 4096;
  std::uint32_t Add() {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<T[]>(kBlock));
    return static_cast<std::uint32_t>(size_++);
  }
  T& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  std::size_t Size() const { return size_; }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

class SourceTable {
 public:
  SourceTable();

  // The entry of address; created (zeroed but for the address) when absent,
  // with created set.
  std::uint32_t FindOrAdd(std::uint32_t address, bool& created);

  SourceEntry& Entry(std::uint32_t index) { return entries_[index]; }
  const SourceEntry& Entry(std::uint32_t index) const { return entries_[index]; }
  std::size_t Size() const { return entries_.Size(); }

  // The wide entry of a source, made when it has none.
  WideEntry& Wide(SourceEntry& entry);
  const WideEntry* WideOf(const SourceEntry& entry) const {
    return entry.wide == SourceEntry::kNone ? nullptr : &wides_[entry.wide];
  }

  // The count of connections by this source to a port past its first ten,
  // made (at 0) when absent.
  std::uint32_t& ExtraPort(std::uint32_t address, std::uint16_t port) {
    return extra_ports_[std::uint64_t{address} << 16 | port];
  }
  bool HasExtraPort(std::uint32_t address, std::uint16_t port) const {
    return extra_ports_.count(std::uint64_t{address} << 16 | port) != 0;
  }

  // Drops the index (lookups end): the entries stay for reading.
  void DropIndex();

 private:
  void Grow();

  BlockStore<SourceEntry> entries_;
  BlockStore<WideEntry> wides_;
  std::vector<std::uint32_t> slots_;  // entry index, or kEmpty
  std::size_t mask_ = 0;
  std::unordered_map<std::uint64_t, std::uint32_t> extra_ports_;

  static constexpr std::uint32_t kEmpty = 0xffffffff;
};

static_assert(sizeof(SourceEntry) == 28);
static_assert(sizeof(WideEntry) == 44);

}  // namespace varnholt::report
