#include "config/product.h"

#include <cstring>

#include "generated/version.h"

namespace varnholt::config {

namespace {
constexpr char kProductName[] = "Varnholt";
// Written once at start, compared before every record.
char g_title[] = "Varnholt" VARNHOLT_VERSION;
}  // namespace

const char* ConsoleTitle() { return g_title; }

bool ConsoleTitleIntact() {
  std::size_t name = sizeof kProductName - 1;
  return std::strncmp(g_title, kProductName, name) == 0 &&
         std::strcmp(g_title + name, VARNHOLT_VERSION) == 0;
}

}  // namespace varnholt::config
