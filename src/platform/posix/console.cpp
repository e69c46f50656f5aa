#include "platform/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/internal/console_state.h"
#include "platform/internal/gbk_runs.h"
#include "platform/internal/stop_wakeup.h"
#include "platform/stop_signals.h"

namespace varnholt::platform {

namespace {

constexpr int kEsc = 27;
// After an Esc, bytes that follow within this time belong to a key sequence.
constexpr int kSequenceGapMs = 30;

std::mutex g_console_mutex;
constexpr std::size_t kKeptLineCapacity = 1024;

// One per thread, so that converting needs no lock; the line buffer keeps
// its room from one line to the next.
struct ConsoleConverter {
  // The system's texts are GBK; a POSIX terminal, pipe or file gets UTF-8.
  std::unique_ptr<GbkDecoder> decoder = MakeIconvGbkDecoder();
  GbkRunConverter runs;
  std::string line;
};

ConsoleConverter& Converter() {
  thread_local ConsoleConverter converter;
  return converter;
}

void ConvertInto(std::string& text, std::string_view gbk_text, bool line_end) {
  ConsoleConverter& c = Converter();
  c.runs.Append(gbk_text, *c.decoder, text);
  if (line_end) text.push_back('\n');
}

void WriteWhole(std::FILE* stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void WriteLocked(std::FILE* stream, std::string_view gbk_text, bool line_end) {
  std::string& text = Converter().line;
  text.clear();
  ConvertInto(text, gbk_text, line_end);
  WriteWhole(stream, text);
  // A rare long line (an error message) need not keep its room.
  if (text.capacity() > kKeptLineCapacity) text = std::string();
}

// --- keys ----------------------------------------------------------------

termios g_saved_termios;
std::atomic<bool> g_termios_saved{false};

// Keys one at a time, no echo; Ctrl-C still raises SIGINT.
void EnterKeyMode() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
  termios raw = g_saved_termios;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_termios_saved.store(true);
}

// Waits for stdin or a stop request; -1 means stop, 0 timeout, 1 readable.
int WaitForInput(int limit_ms, bool watch_stdin) {
  pollfd fds[2] = {{static_cast<int>(StopWakeup()), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (StopRequested()) return -1;
    int n = ::poll(fds, watch_stdin ? 2 : 1, limit_ms);
    if (StopRequested()) return -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    return fds[1].revents != 0 ? 1 : 0;
  }
}

// -1 at the end of input or on an error.
int ReadByte() {
  unsigned char b;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &b, 1);
  } while (n < 0 && errno == EINTR && !StopRequested());
  return n == 1 ? b : -1;
}

// Swallows the rest of a terminal key sequence that began with Esc.
void DiscardSequence() {
  while (WaitForInput(kSequenceGapMs, true) == 1 && ReadByte() >= 0) {
  }
}

}  // namespace

void RestoreConsoleModes() {
  if (g_termios_saved.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

void PrepareConsole() {
  InstallStopSignals();
  // Closing the terminal ends the decoy as a stop, like Ctrl-C.
  StopOnHangUp();
  EnterKeyMode();
}

void SetConsoleTitleText(const char* title) {
  if (!::isatty(STDOUT_FILENO)) return;
  std::string seq = std::string("\x1b]0;") + title + "\x07";
  std::lock_guard<std::mutex> lock(g_console_mutex);
  std::fwrite(seq.data(), 1, seq.size(), stdout);
  std::fflush(stdout);
}

void WriteConsoleLine(std::string_view gbk_text) { WriteLocked(stdout, gbk_text, true); }

ConsoleLine PrepareConsoleLine(std::string_view gbk_text) {
  ConsoleLine line;
  line.text.reserve(gbk_text.size() + gbk_text.size() / 2 + 1);
  ConvertInto(line.text, gbk_text, true);
  return line;
}

void WritePreparedLine(const ConsoleLine& line) { WriteWhole(stdout, line.text); }
void WriteConsoleText(std::string_view gbk_text) { WriteLocked(stdout, gbk_text, false); }
void WriteErrorLine(std::string_view gbk_text) { WriteLocked(stderr, gbk_text, true); }

std::optional<int> ReadKey() {
  static bool input_ended = false;
  bool terminal = g_termios_saved.load();
  for (;;) {
    int ready = WaitForInput(-1, !input_ended);
    if (ready < 0) return std::nullopt;
    if (ready == 0) continue;
    int key = ReadByte();
    if (key < 0) {
      // End of input: keep running until asked to stop.
      input_ended = true;
      continue;
    }
    if (key == kEsc && terminal && WaitForInput(kSequenceGapMs, true) == 1) {
      DiscardSequence();
      return 0;
    }
    return key;
  }
}

}  // namespace varnholt::platform
