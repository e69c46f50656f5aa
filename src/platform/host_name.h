// The machine's own name.
#pragma once

#include <string>

#include "platform/result.h"

namespace varnholt::platform {

// The host name as the system knows it, in UTF-8 (on Windows converted from
// the system's wide form, so that no name is squeezed through a code
// page); a failure with the reason when the system cannot say. The bytes
// are the system's: a caller that shows them cleans them first.
Result<std::string> HostName();

}  // namespace varnholt::platform
