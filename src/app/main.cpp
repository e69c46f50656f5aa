// Varnholt: a TCP decoy. Listens on the ports of config.ini, shows each
// visitor Message.ini or a Telnet login imitation, and records every visit.
#include <string>
#include <string_view>

#include "config/config_file.h"
#include "config/product.h"
#include "decoy/listener.h"
#include "generated/version.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

constexpr int kEscKey = 27;

// 80 bytes: 32 asterisks, the text (14 bytes with version 1.0), and
// asterisks to fill the rest (34).
std::string BannerLine() {
  constexpr std::string_view kText = " Varnholt " VARNHOLT_VERSION " ";
  constexpr std::size_t kLeft = 32;
  static_assert(kLeft + kText.size() < 80, "the banner's text is too long for its line");
  return std::string(kLeft, '*') + std::string(kText) + std::string(80 - kLeft - kText.size(), '*');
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
  platform::SetConsoleTitleText(varnholt::config::ConsoleTitle());
  platform::WriteConsoleLine(BannerLine());
  platform::WriteConsoleLine("Listening...........");
  varnholt::config::StartupConfig config = varnholt::config::LoadStartupConfig();
  if (config.hide_console) platform::HideConsole();
  varnholt::decoy::StartListeners(config.ports);
  WaitForEsc();
  platform::EndProcess(0);
}
