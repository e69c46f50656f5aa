// Standard input read as raw bytes (no line-end translation on Windows
// either), for programs that take `-` as an input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace varnholt::platform {

// Reads at most size bytes from standard input, waiting for at least one;
// 0 at its end (a closed pipe included). nullopt on a read error, with
// error saying why.
std::optional<std::size_t> ReadStandardInput(char* buffer, std::size_t size, std::string& error);

}  // namespace varnholt::platform
