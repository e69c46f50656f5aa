// The quickest RELP collector there can be, for the exporter's benchmark:
// it answers "open" with the syslog command, acknowledges every "syslog"
// frame at once (all the answers to one read in one write), answers
// "close" and counts. So the exporter's own cost of RELP's framing is what
// the run measures, not a collector's.
//
//   varnholt_relp_acker PORT    listens on 127.0.0.1:PORT, one connection
//                               after another; after each prints
//                               "EVENTS BYTES" (syslog frames and their
//                               data bytes) on standard output
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Answer(std::string& out, std::string_view txnr, std::string_view data) {
  out.append(txnr);
  out.append(" rsp ");
  out.append(std::to_string(data.size()));
  if (!data.empty()) {
    out.push_back(' ');
    out.append(data);
  }
  out.push_back('\n');
}

// Serves one connection to its end.
void Serve(int fd) {
  std::string in;
  std::string out;
  char chunk[1 << 16];
  unsigned long long events = 0, bytes = 0;
  bool closing = false;
  while (!closing) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    in.append(chunk, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (;;) {
      // TXNR SP COMMAND SP DATALEN [SP DATA] LF
      std::size_t s1 = in.find(' ', at);
      if (s1 == std::string::npos) break;
      std::size_t s2 = in.find(' ', s1 + 1);
      if (s2 == std::string::npos) break;
      std::size_t len_end = s2 + 1;
      while (len_end < in.size() && in[len_end] >= '0' && in[len_end] <= '9') ++len_end;
      if (len_end == in.size()) break;
      std::size_t length = std::strtoul(in.c_str() + s2 + 1, nullptr, 10);
      std::size_t data_at = length > 0 ? len_end + 1 : len_end;
      if (in.size() < data_at + length + 1) break;
      std::string_view txnr(in.data() + at, s1 - at);
      std::string_view command(in.data() + s1 + 1, s2 - s1 - 1);
      if (command == "syslog") {
        ++events;
        bytes += length;
        Answer(out, txnr, "200 OK");
      } else if (command == "open") {
        Answer(out, txnr,
               "200 OK\nrelp_version=0\nrelp_software=varnholt_relp_acker\ncommands=syslog");
      } else if (command == "close") {
        Answer(out, txnr, "");
        closing = true;
      } else {
        Answer(out, txnr, "500 unknown command");
      }
      at = data_at + length + 1;
    }
    in.erase(0, at);
    if (!out.empty() && !WriteAll(fd, out)) break;
    out.clear();
  }
  ::close(fd);
  std::printf("%llu %llu\n", events, bytes);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varnholt_relp_acker PORT\n");
    return 2;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    std::perror("varnholt_relp_acker");
    return 1;
  }
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) Serve(fd);
  }
}
