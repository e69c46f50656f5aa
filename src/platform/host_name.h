// The machine's own name.
#pragma once

#include <string>

namespace varnholt::platform {

// The host name as the system knows it; "localhost" when it cannot say.
std::string HostName();

}  // namespace varnholt::platform
