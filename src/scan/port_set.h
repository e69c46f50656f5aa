// The ports one source probed, each once: a short sorted list while there
// are few (most sources, and every background one), a bitmap of all 65 536
// once a sweep makes the list costly to keep sorted.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnholt::scan {

class PortSet {
 public:
  // Past this many ports the set turns into a bitmap (8 KiB).
  static constexpr std::size_t kListLimit = 256;

  PortSet() = default;
  PortSet(const PortSet& other);
  PortSet& operator=(const PortSet& other);
  PortSet(PortSet&&) noexcept = default;
  PortSet& operator=(PortSet&&) noexcept = default;

  // False when port was in the set already.
  bool Insert(std::uint16_t port);
  bool Contains(std::uint16_t port) const;
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  std::uint16_t Lowest() const;  // only when not empty

  // Ascending.
  std::vector<std::uint16_t> Ports() const;

  // The ranges string of the records ("20-22,80,443"): ascending, a run of
  // two or more written a-b. Stops at a range boundary before out would
  // pass limit bytes; false when it stopped so (some ports left out).
  bool AppendRanges(std::string& out, std::size_t limit) const;

 private:
  std::vector<std::uint16_t> list_;
  std::unique_ptr<std::bitset<65536>> bits_;
  std::size_t size_ = 0;
};

}  // namespace varnholt::scan
