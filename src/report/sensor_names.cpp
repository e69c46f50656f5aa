/*
 * Gives each sensor name a small index, trying the index found last before it cleans the name and
 * searches the table in order.
 */
#include "report/sensor_names.h"

#include "records/sensor_name.h"

namespace varnholt::report {

std::uint16_t SensorNames::Intern(std::string_view name) {
  // A name kept is clean: one that equals it needs no cleaning.
  if (last_ < names_.size() && names_[last_] == name) return last_;
  std::string clean = records::CleanSensorName(name);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == clean) return last_ = static_cast<std::uint16_t>(i);
  }
  // last_ stays as it was here, since kOthers is no index into names_.
  if (names_.size() >= kMaxNamed) {
    others_ = true;
    return kOthers;
  }
  names_.push_back(std::move(clean));
  return last_ = static_cast<std::uint16_t>(names_.size() - 1);
}

std::string SensorNames::Name(std::uint16_t index) const {
  if (index < names_.size()) return names_[index];
  return "(other sensors)";
}

}  // namespace varnholt::report
