/*
 * Keeps the ports in a sorted vector until a 257th distinct one arrives, then in a bitmap with one
 * bit per port. A non-null bits_ is the only mark of which form holds the data; after the switch
 * list_ stays empty, while size_ is right in both forms.
 */
#include "scan/port_set.h"

#include <algorithm>

#include "records/field_text.h"

namespace varnholt::scan {

// bits_ is a unique_ptr, so a copy has to allocate a bitmap of its own.
PortSet::PortSet(const PortSet& other)
    : list_(other.list_),
      bits_(other.bits_ ? std::make_unique<std::bitset<65536>>(*other.bits_) : nullptr),
      size_(other.size_) {}

PortSet& PortSet::operator=(const PortSet& other) {
  if (this != &other) *this = PortSet(other);
  return *this;
}

bool PortSet::Insert(std::uint16_t port) {
  if (bits_) {
    if (bits_->test(port)) return false;
    bits_->set(port);
    ++size_;
    return true;
  }
  // One search gives both the duplicate check and the place that keeps list_ sorted, which
  // Contains and Lowest rely on.
  auto at = std::lower_bound(list_.begin(), list_.end(), port);
  if (at != list_.end() && *at == port) return false;
  if (list_.size() < kListLimit) {
    list_.insert(at, port);
    ++size_;
    return true;
  }
  bits_ = std::make_unique<std::bitset<65536>>();
  for (std::uint16_t p : list_) bits_->set(p);
  list_.clear();
  list_.shrink_to_fit();
  bits_->set(port);
  ++size_;
  return true;
}

bool PortSet::Contains(std::uint16_t port) const {
  if (bits_) return bits_->test(port);
  return std::binary_search(list_.begin(), list_.end(), port);
}

std::uint16_t PortSet::Lowest() const {
  if (!bits_) return list_.empty() ? 0 : list_.front();
  for (std::size_t p = 0; p < 65536; ++p) {
    if (bits_->test(p)) return static_cast<std::uint16_t>(p);
  }
  return 0;
}

std::vector<std::uint16_t> PortSet::Ports() const {
  if (!bits_) return list_;
  std::vector<std::uint16_t> ports;
  ports.reserve(size_);
  for (std::size_t p = 0; p < 65536; ++p) {
    if (bits_->test(p)) ports.push_back(static_cast<std::uint16_t>(p));
  }
  return ports;
}

bool PortSet::AppendRanges(std::string& out, std::size_t limit) const {
  return records::AppendPortRanges(Ports(), limit, out);
}

}  // namespace varnholt::scan
