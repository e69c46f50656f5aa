#include "report/sensor_names.h"

namespace varnholt::report {

std::uint16_t SensorNames::Intern(std::string_view name) {
  if (last_ < names_.size() && names_[last_] == name) return last_;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return last_ = static_cast<std::uint16_t>(i);
  }
  if (names_.size() >= kMaxNamed) {
    others_ = true;
    return kOthers;
  }
  names_.emplace_back(name);
  return last_ = static_cast<std::uint16_t>(names_.size() - 1);
}

std::string SensorNames::Name(std::uint16_t index) const {
  if (index < names_.size()) return names_[index];
  return "(other sensors)";
}

}  // namespace varnholt::report
