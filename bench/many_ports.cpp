// The decoy's own start-up and listeners, with the port list taken from the
// command line instead of config.ini. config.ini is read for 500 bytes, so
// it names at most 79 five-digit ports; this lets the benchmark measure the
// same listeners on thousands of ports. Everything else (config.ini for the
// alarm flag, Message.ini, log.log, the console) is the decoy's.
//
//   varnholt_many_ports PORT[-PORT] ...
#include <cstdio>
#include <cstdlib>

#include "config/config_file.h"
#include "decoy/listener.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

constexpr int kEscKey = 27;

varnholt::config::PortList ParsePorts(int argc, char** argv) {
  varnholt::config::PortList ports;
  for (int i = 1; i < argc; ++i) {
    int lo = 0, hi = 0;
    char dash = 0;
    int fields = std::sscanf(argv[i], "%d%c%d", &lo, &dash, &hi);
    if (fields == 1) hi = lo;
    if ((fields != 1 && (fields != 3 || dash != '-')) || lo < 1 || hi > 65535 || hi < lo) {
      std::fprintf(stderr, "usage: varnholt_many_ports PORT[-PORT] ...\n");
      std::exit(2);
    }
    for (int p = lo; p <= hi; ++p) ports.push_back(p);
  }
  return ports;
}

}  // namespace

int main(int argc, char** argv) {
  namespace platform = varnholt::platform;
  varnholt::config::PortList ports = ParsePorts(argc, argv);
  platform::InitializePlatform();
  platform::WriteConsoleLine("Listening...........");
  varnholt::decoy::StartListeners(ports);
  for (;;) {
    auto key = platform::ReadKey();
    if (!key || *key == kEscKey) break;
  }
  platform::EndProcess(0);
}
