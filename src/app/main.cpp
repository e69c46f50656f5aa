// Varnholt: a TCP decoy. Listens on the ports of config.ini, shows each
// visitor Message.ini or a Telnet login imitation, and records every visit.
#include <string>

#include "config/config_file.h"
#include "config/product.h"
#include "decoy/listener.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

constexpr int kEscKey = 27;

// 32 asterisks, 14 bytes of text, 34 asterisks: 80 bytes.
std::string BannerLine() {
  return std::string(32, '*') + " Varnholt 1.0 " + std::string(34, '*');
}

void WaitForEsc() {
  for (;;) {
    auto key = varnholt::platform::ReadKey();
    if (!key || *key == kEscKey) return;
  }
}

}  // namespace

int main() {
  namespace platform = varnholt::platform;
  platform::InitializePlatform();
  platform::SetConsoleTitleText(varnholt::ConsoleTitle());
  platform::WriteConsoleLine(BannerLine());
  platform::WriteConsoleLine("Listening...........");
  varnholt::StartupConfig config = varnholt::LoadStartupConfig();
  if (config.hide_console) platform::HideConsole();
  varnholt::StartListeners(config.ports);
  WaitForEsc();
  platform::EndProcess(0);
}
