// Console set-up shared by a backend's console and process files; not for
// use outside the platform layer.
#pragma once

namespace varnholt::platform {

// Catches the stop signals and puts a terminal on standard input into
// key-at-a-time mode.
void PrepareConsole();

// Puts the terminal back as it was found; safe to call more than once.
void RestoreConsoleModes();

}  // namespace varnholt::platform
