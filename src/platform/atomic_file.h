// Small files that must never be seen half written (the exporter's cursor):
// replaced as a whole, and read whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::platform {

// Writes contents to "<name>.tmp", pushes it to the disk, and renames it over
// name (then pushes the directory entry to the disk on POSIX). After a crash
// name holds either the old or the new contents. False on any failure, with
// error saying which step failed; name then still holds the old contents.
bool ReplaceFileAtomically(const char* name, std::string_view contents, std::string& error);

enum class SmallFileStatus { kRead, kMissing, kTooLarge, kFailed };

// Reads the whole regular file into contents when it holds at most max_size
// bytes. error says why on kTooLarge and kFailed.
SmallFileStatus ReadSmallFile(const char* name, std::size_t max_size, std::string& contents,
                              std::string& error);

}  // namespace varnholt::platform
