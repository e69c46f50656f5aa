// The console: standard output, standard error and the keyboard. Texts
// given here are GBK; a backend whose console expects another encoding
// converts them. Every call writes whole and flushes before it returns, and
// calls from different threads never mix within one call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnholt::platform {

// Sets the console window's title (a terminal's title escape on POSIX, only
// when standard output is a terminal).
void SetConsoleTitleText(const char* title);

// Writes text and a line end to standard output.
void WriteConsoleLine(std::string_view gbk_text);

// A line made ready for standard output ahead of time: converted for the
// console and ended. A caller that orders its lines under a lock of its own
// prepares them first, so that only the write happens under that lock.
struct ConsoleLine {
  std::string text;
};
ConsoleLine PrepareConsoleLine(std::string_view gbk_text);

// Writes a prepared line to standard output.
void WritePreparedLine(const ConsoleLine& line);

// Writes text to standard output with no line end after it.
void WriteConsoleText(std::string_view gbk_text);

// Writes text and a line end to standard error.
void WriteErrorLine(std::string_view gbk_text);

// Waits for the next key and returns its code, 27 for Esc. A terminal's
// multi-byte key sequences (arrows, function keys) come back as one code
// other than 27. nullopt when the process has been asked to stop (Ctrl-C,
// a termination request); at the end of input it waits for such a request.
std::optional<int> ReadKey();

}  // namespace varnholt::platform
