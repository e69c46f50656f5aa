// Small files that must never be seen half written (the exporter's cursor):
// replaced as a whole, and read whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace varnholt::platform {

// Writes contents to a new file "<name>.tmp", pushes it to the disk, and
// renames it over name (then pushes the directory entry to the disk on
// POSIX). After a crash name holds either the old or the new contents. The
// temporary file is always created anew: whatever stood at its name (a file
// a crash left, a link planted there) is removed, never opened or followed.
// A failure names the step and its file ("cannot create x.tmp: ..."); name
// then still holds the old contents.
Status ReplaceFileAtomically(const char* name, std::string_view contents);

// The whole regular file when it holds at most max_size bytes; nullopt when
// there is no such file. A failure names the file and says why (too large,
// not a regular file, unreadable).
Result<std::optional<std::string>> ReadSmallFile(const char* name, std::size_t max_size);

}  // namespace varnholt::platform
