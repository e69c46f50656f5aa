// A backend's half of the text reader (files.h): a file read as raw bytes,
// which the portable reader translates. Not for use outside src/platform.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file_handle.h"
#include "platform/result.h"

namespace varnholt::platform {

// Opens a regular file on disk for reading; a failure, naming it, for
// anything else (missing, a directory, a device or pipe, which could block
// or never end).
Result<FileHandle> OpenRegularForReading(const char* name);

// At most size bytes from the file's current position; 0 at the end. A
// failure names the file (name, as it was opened): "x: cannot read: ...".
Result<std::size_t> ReadSome(const FileHandle& file, const std::string& name, char* buffer,
                             std::size_t size);

}  // namespace varnholt::platform
