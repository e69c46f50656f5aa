// The process's standard input read as raw bytes, in order, with no
// buffering and no line-end translation: a pipe (zcat log.log.2.gz | ...),
// a redirected file or a terminal alike.
#pragma once

#include <cstddef>

#include "platform/result.h"

namespace varnholt::platform {

// Waits for and reads at most size bytes; 0 at the end of the input (a
// closed pipe counts as its end). A failure says "cannot read standard
// input" and the system's reason.
Result<std::size_t> ReadStandardInput(char* buffer, std::size_t size);

}  // namespace varnholt::platform
