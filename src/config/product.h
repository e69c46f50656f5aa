// The product's name as the console title shows it.
#pragma once

namespace varnholt::config {

// "Varnholt1.0": the name immediately followed by the version.
const char* ConsoleTitle();

// True while the title text held by the program is still the product's
// own. Checked before each connection is recorded; a false answer means the
// program's memory can no longer be trusted.
bool ConsoleTitleIntact();

}  // namespace varnholt::config
