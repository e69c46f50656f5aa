// The bare minimum a decoy port must do per connection, as a yardstick for
// the real program: one thread per port, connections one after another,
// and per connection only the file and socket work that cannot be left
// out (read 30 bytes of config.ini, stat Message.ini, append the connect
// record to log.log with open/write/close and print it, send the prompt,
// read the answer, on "y" send the welcome and do the final read, close).
//
//   varnholt_baseline [--wait-ms MS] [--one-writer] PORT[-PORT] ...
//
// --one-writer puts one process-wide lock around each record's console
// line and log append, to show what such a lock costs under load.
//
// Runs in the current directory; ends on SIGTERM or SIGINT, or when the
// byte 0x1B arrives on its standard input.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "texts.h"

namespace {

using varnholt::bench::kPromptBlockSize;
using varnholt::bench::kWelcomeBlockSize;

int g_wait_ms = 30'000;
bool g_one_writer = false;
std::mutex g_writer;
char g_prompt_block[kPromptBlockSize];
char g_welcome_block[kWelcomeBlockSize];

// Waits for input, then one receive; <0 error or timeout, 0 closed, >0 data.
ssize_t ReceiveWithin(int fd, char* buffer, std::size_t size) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, g_wait_ms);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return -1;
  ssize_t got;
  do {
    got = ::recv(fd, buffer, size, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got;
}

void SendAll(int fd, const char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

bool ReadAlarmFlag() {
  char text[31] = "0";
  int fd = ::open("config.ini", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, text, 30);
  ::close(fd);
  return n > 19 && text[19] == '1';
}

bool MessageFilePresent() {
  struct stat st {};
  return ::stat("Message.ini", &st) == 0 && st.st_size > 0;
}

void Append(const char* text, std::size_t size) {
  int fd = ::open("log.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, text, size);
  ::close(fd);
}

// The record goes to standard output as one line, like the decoy's console.
void Print(const char* text, std::size_t size) {
  char line[160];
  std::memcpy(line, text, size);
  line[size] = '\n';
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line, size + 1);
}

void Record(const char* text, std::size_t size) {
  if (!g_one_writer) {
    // One write each: the kernel keeps an O_APPEND write whole.
    Append(text, size);
    Print(text, size);
    return;
  }
  std::lock_guard<std::mutex> lock(g_writer);
  Print(text, size);
  Append(text, size);
}

std::tm Now() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

void Serve(int fd, const sockaddr_in& client, int port) {
  // The flag is read as the decoy reads it; the baseline never rings.
  [[maybe_unused]] bool alarm = ReadAlarmFlag();
  char address[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &client.sin_addr, address, sizeof address);
  std::tm t = Now();
  char record[128];
  int len = std::snprintf(record, sizeof record, varnholt::bench::kConnectRecordFormat, address,
                          port, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                          t.tm_sec);
  auto size = static_cast<std::size_t>(len);
  Record(record, size);
  // The message-file mode is not measured; the check for it is.
  [[maybe_unused]] bool message = MessageFilePresent();
  SendAll(fd, g_prompt_block, sizeof g_prompt_block);
  char answer = 0;
  if (ReceiveWithin(fd, &answer, 1) != 1 || (answer != 'y' && answer != 'Y')) return;
  SendAll(fd, g_welcome_block, sizeof g_welcome_block);
  char rest[256];
  if (ReceiveWithin(fd, rest, sizeof rest) != 0) return;
  t = Now();
  len = std::snprintf(record, sizeof record, varnholt::bench::kDisconnectRecordFormat, address,
                      t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  size = static_cast<std::size_t>(len);
  Record(record, size);
}

void Listen(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 200) != 0) {
    ::close(s);
    return;
  }
  for (;;) {
    sockaddr_in client{};
    socklen_t len = sizeof client;
    int fd = ::accept4(s, reinterpret_cast<sockaddr*>(&client), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) ::usleep(10'000);
      continue;
    }
    Serve(fd, client, port);
    ::close(fd);
  }
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: varnholt_baseline [--wait-ms MS] [--one-writer] PORT[-PORT] ...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> ports;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--wait-ms" && i + 1 < argc) {
      g_wait_ms = std::atoi(argv[++i]);
      if (g_wait_ms <= 0) Usage();
      continue;
    }
    if (arg == "--one-writer") {
      g_one_writer = true;
      continue;
    }
    int lo = 0, hi = 0;
    char dash = 0;
    int fields = std::sscanf(argv[i], "%d%c%d", &lo, &dash, &hi);
    if (fields == 1) hi = lo;
    if ((fields != 1 && (fields != 3 || dash != '-')) || lo < 1 || hi > 65535 || hi < lo) Usage();
    for (int p = lo; p <= hi; ++p) ports.push_back(p);
  }
  if (ports.empty()) Usage();
  varnholt::bench::FillPromptBlock(g_prompt_block);
  varnholt::bench::FillWelcomeBlock(g_welcome_block, "VARNHOLT-BENCH1");

  // Signals go to the waiting main thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  for (int port : ports) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    // Small stacks keep ten thousand listeners cheap.
    ::pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    auto* arg = new int(port);
    int rc = ::pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          int value = *static_cast<int*>(p);
          delete static_cast<int*>(p);
          Listen(value);
          return nullptr;
        },
        arg);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete arg;
      std::fprintf(stderr, "varnholt_baseline: cannot start a thread for port %d\n", port);
    } else {
      ::pthread_detach(thread);
    }
  }

  // Esc on standard input, or a stop signal.
  std::thread([] {
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
      if (c == 0x1B) {
        ::kill(::getpid(), SIGTERM);
        return;
      }
    }
  }).detach();
  int sig = 0;
  sigdelset(&stop, SIGPIPE);
  sigwait(&stop, &sig);
  std::_Exit(0);
}
