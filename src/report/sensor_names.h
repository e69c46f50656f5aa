// The sensors a report has met, by name. A fleet's merged events name a
// bounded set of sensors; past that bound, further names are counted
// together as one, so that a crafted input cannot grow the table (or the
// page) without end. Every name is kept as the exporter cleans a sensor's
// name (no control character, valid UTF-8), whatever input it came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt::report {

class SensorNames {
 public:
  static constexpr std::uint16_t kMaxNamed = 31;
  // The index that stands for every name past the first kMaxNamed.
  static constexpr std::uint16_t kOthers = kMaxNamed;

  // The index of name once cleaned, added when new (kOthers once the table
  // is full).
  std::uint16_t Intern(std::string_view name);

  // The names, in the order first met; Name(kOthers) describes the rest.
  std::size_t Count() const { return names_.size() + (others_ ? 1 : 0); }
  std::string Name(std::uint16_t index) const;
  bool HasOthers() const { return others_; }

 private:
  std::vector<std::string> names_;
  std::uint16_t last_ = 0xffff;  // the index found last: merged events repeat it
  bool others_ = false;
};

}  // namespace varnholt::report
