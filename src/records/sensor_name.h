// The sensor's name as every format and transport carries it. It comes
// from --sensor or from the host name, and either may hold any bytes: it is
// cleaned once, before any format sees it, so that JSON lines stay valid
// UTF-8 and no control character reaches CEF, CSV or syslog raw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnholt::records {

// The longest name, cleaned, that the exporter writes (as many bytes as a
// syslog HOSTNAME may have).
inline constexpr std::size_t kMaxSensorName = 255;

// name with every byte that is not part of valid UTF-8 (overlong forms and
// surrogates included), and every control character (U+0000..U+001F,
// U+007F..U+009F), replaced by U+FFFD. Everything else is kept as it is.
std::string CleanSensorName(std::string_view name);

// This machine's name as a sensor, where none is given: its host name, or
// "localhost" when the system cannot tell it, which program (the name it
// speaks under) says in one line on standard error. The same rule for
// every program, so a fleet's sensor is called alike by each of them. Not
// cleaned: the caller cleans whichever name it ends up with.
std::string HostSensorName(std::string_view program);

}  // namespace varnholt::records
