#include "config/product.h"

#include <cstring>

namespace varnholt {

namespace {
constexpr char kProductName[] = "Varnholt";
constexpr char kVersion[] = "1.0";
// Written once at start, compared before every record.
char g_title[] = "Varnholt1.0";
}  // namespace

const char* ConsoleTitle() { return g_title; }

bool ConsoleTitleIntact() {
  std::size_t name = sizeof kProductName - 1;
  return std::strncmp(g_title, kProductName, name) == 0 && std::strcmp(g_title + name, kVersion) == 0;
}

}  // namespace varnholt
