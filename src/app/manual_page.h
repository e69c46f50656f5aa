// A program's manual page as text, for its --help. Defined by a source
// that the build generates from the page in man/ (cmake/manual_page.cmake),
// so that the page is the one source of both.
#pragma once

namespace varnholt {

// The page as man shows it, in ASCII, ending with a line end.
const char* ManualPageText();

}  // namespace varnholt
