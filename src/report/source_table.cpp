/*
 * Finds a source's entry by address through a hash index with linear probing. The index holds only
 * entry numbers, so growing it rebuilds the slots while the entries, and references to them, stay
 * in place.
 */
#include "report/source_table.h"

namespace varnholt::report {

namespace {

// Fibonacci hashing: addresses of one network differ in their low bits,
// which the multiplication spreads over the high ones.
std::size_t Slot(std::uint32_t address, std::size_t mask, int shift) {
  return static_cast<std::size_t>((std::uint64_t{address} * 0x9E3779B97F4A7C15ull) >> shift) & mask;
}

// Leaves just the top bits that number the slots: capacity 1024 gives 10 bits and a shift of 54.
int ShiftFor(std::size_t capacity) {
  int bits = 0;
  while ((std::size_t{1} << bits) < capacity) ++bits;
  return 64 - bits;
}

}  // namespace

SourceTable::SourceTable() : slots_(1024, kEmpty), mask_(1023) {}

std::uint32_t SourceTable::FindOrAdd(std::uint32_t address, bool& created) {
  const int shift = ShiftFor(slots_.size());
  for (std::size_t i = Slot(address, mask_, shift);; i = (i + 1) & mask_) {
    const std::uint32_t index = slots_[i];
    if (index == kEmpty) {
      // Kept at most 70 % full, so that probes stay short.
      if ((entries_.Size() + 1) * 10 > slots_.size() * 7) {
        // Growing moves every slot, so the search restarts. With 1024 slots, the 717th source
        // triggers it.
        Grow();
        return FindOrAdd(address, created);
      }
      const std::uint32_t added = entries_.Add();
      entries_[added] = SourceEntry{};
      entries_[added].address = address;
      slots_[i] = added;
      created = true;
      return added;
    }
    if (entries_[index].address == address) {
      created = false;
      return index;
    }
  }
}

void SourceTable::Grow() {
  std::vector<std::uint32_t> old;
  old.swap(slots_);
  // Doubling keeps the size a power of two, which masking with size - 1 relies on.
  slots_.assign(old.size() * 2, kEmpty);
  mask_ = slots_.size() - 1;
  const int shift = ShiftFor(slots_.size());
  for (std::uint32_t index : old) {
    if (index == kEmpty) continue;
    std::size_t i = Slot(entries_[index].address, mask_, shift);
    while (slots_[i] != kEmpty) i = (i + 1) & mask_;
    slots_[i] = index;
  }
}

WideEntry& SourceTable::Wide(SourceEntry& entry) {
  if (entry.wide == SourceEntry::kNone) {
    entry.wide = wides_.Add();
    wides_[entry.wide] = WideEntry{};
  }
  return wides_[entry.wide];
}

// FindOrAdd must not be called afterwards, as no slot is left to probe; access by entry index
// still works.
void SourceTable::DropIndex() {
  std::vector<std::uint32_t>().swap(slots_);
  mask_ = 0;
}

}  // namespace varnholt::report
