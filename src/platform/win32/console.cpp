// The Windows console. Its texts stay GBK: the console is switched to code
// page 936 instead, and a pipe or file gets the GBK bytes as they are.
#include "platform/console.h"

#include <conio.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/internal/console_state.h"
#include "platform/internal/stop_wakeup.h"
#include "platform/stop_signals.h"
#include "platform/threads.h"

namespace varnholt::platform {

namespace {

constexpr UINT kGbkCodePage = 936;
constexpr int kCtrlC = 3;
// _getch gives one of these first for a function or arrow key, then the
// key's own code.
constexpr int kExtendedKeyPrefix = 0x00;
constexpr int kExtendedKeyPrefix2 = 0xE0;
// _kbhit cannot be waited on, so a console is looked at this often; a stop
// request ends the wait at once.
constexpr int kKeyPollMs = 30;

std::mutex g_console_mutex;

void WriteWhole(std::FILE* stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void WriteLocked(std::FILE* stream, std::string_view gbk_text, bool line_end) {
  std::string text(gbk_text);
  if (line_end) text.push_back('\n');
  WriteWhole(stream, text);
}

bool IsConsole(DWORD std_handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(std_handle), &mode) != 0;
}

UINT g_saved_output_code_page = 0;

// Set once a stop is requested; null when it could not be made.
HANDLE StopEvent() { return reinterpret_cast<HANDLE>(StopWakeup()); }

// --- keys from the console ------------------------------------------------

std::optional<int> ReadConsoleKey() {
  for (;;) {
    if (StopRequested()) return std::nullopt;
    if (::_kbhit()) {
      int key = ::_getch();
      // _getch reads in raw mode, where Ctrl-C arrives as a key.
      if (key == kCtrlC) return std::nullopt;
      if (key == kExtendedKeyPrefix || key == kExtendedKeyPrefix2) {
        ::_getch();
        return 0;
      }
      return key;
    }
    if (PauseUnlessStopped(kKeyPollMs)) return std::nullopt;
  }
}

// --- keys from a pipe or file ---------------------------------------------

// A blocking read of a pipe cannot be woken by a stop request, so a thread
// of its own reads standard input and the key reader waits for its bytes or
// for the stop event, whichever comes first.
class InputBytes {
 public:
  InputBytes() : available_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~InputBytes() = delete;  // lives until the process ends; its thread reads on

  bool Start() {
    if (available_ == nullptr) return false;
    return StartThread([this] { Run(); });
  }

  // The next byte; -1 when stopped. At the end of input it waits for a stop.
  int Next() {
    for (;;) {
      if (StopRequested()) return -1;
      bool ended;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pos_ < bytes_.size()) return static_cast<unsigned char>(bytes_[pos_++]);
        bytes_.clear();
        pos_ = 0;
        ended = ended_;
        if (!ended) ::ResetEvent(available_);
      }
      if (ended) {
        PauseUnlessStopped(-1);
        continue;
      }
      HANDLE waits[2] = {available_, StopEvent()};
      ::WaitForMultipleObjects(waits[1] != nullptr ? 2 : 1, waits, FALSE, INFINITE);
    }
  }

 private:
  void Run() {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
      char chunk[256];
      DWORD n = 0;
      bool ok = ::ReadFile(input, chunk, sizeof chunk, &n, nullptr) != 0;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ok || n == 0) {
        ended_ = true;
      } else {
        bytes_.append(chunk, n);
      }
      ::SetEvent(available_);
      if (ended_) return;
    }
  }

  HANDLE available_;  // set while bytes_ holds bytes or the input has ended
  std::mutex mutex_;
  std::string bytes_;  // guarded by mutex_
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// Without a reader thread, bytes are read here; a stop then waits for the
// next byte or the end of input.
int ReadByteDirectly() {
  unsigned char b = 0;
  DWORD n = 0;
  static bool ended = false;
  if (!ended && ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &b, 1, &n, nullptr) && n == 1) {
    return StopRequested() ? -1 : b;
  }
  ended = true;
  PauseUnlessStopped(-1);
  return -1;
}

std::optional<int> ReadStreamKey() {
  static InputBytes* input = new InputBytes();
  static bool threaded = input->Start();
  int key = threaded ? input->Next() : ReadByteDirectly();
  if (key < 0) return std::nullopt;
  return key;
}

}  // namespace

void PrepareConsole() {
  // A parent may have started us with Ctrl-C ignored; take it back.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  InstallStopSignals();
  // The texts are GBK, whatever the system's own code page is.
  if (IsConsole(STD_OUTPUT_HANDLE)) {
    UINT current = ::GetConsoleOutputCP();
    if (current != kGbkCodePage && ::SetConsoleOutputCP(kGbkCodePage)) {
      g_saved_output_code_page = current;
    }
  }
}

void RestoreConsoleModes() {
  // The console may be shared with the shell that started us.
  UINT saved = g_saved_output_code_page;
  g_saved_output_code_page = 0;
  if (saved != 0) ::SetConsoleOutputCP(saved);
}

void SetConsoleTitleText(const char* title) { ::SetConsoleTitleA(title); }

void WriteConsoleLine(std::string_view gbk_text) { WriteLocked(stdout, gbk_text, true); }

ConsoleLine PrepareConsoleLine(std::string_view gbk_text) {
  ConsoleLine line{std::string(gbk_text)};
  line.text.push_back('\n');
  return line;
}

void WritePreparedLine(const ConsoleLine& line) { WriteWhole(stdout, line.text); }
void WriteConsoleText(std::string_view gbk_text) { WriteLocked(stdout, gbk_text, false); }
void WriteErrorLine(std::string_view gbk_text) { WriteLocked(stderr, gbk_text, true); }

std::optional<int> ReadKey() {
  static const bool console = IsConsole(STD_INPUT_HANDLE);
  return console ? ReadConsoleKey() : ReadStreamKey();
}

}  // namespace varnholt::platform
