// What a visitor sees once connected: the lines of Message.ini, or an
// imitation of a Telnet login.
#pragma once

#include "platform/sockets.h"

namespace varnholt::decoy {

enum class DecoyOutcome {
  kFinished,  // the listener does its final read
  kRefused,   // the dialogue has closed the connection
  kStop,      // Message.ini cannot be opened: the listener ends
};

// Picks the mode afresh from Message.ini's status: present and not empty
// gives the message lines, otherwise the Telnet imitation.
DecoyOutcome ServeDecoy(platform::Socket& connection);

// One 9000-byte block per line of Message.ini.
DecoyOutcome SendMessageFile(const platform::Socket& connection);

// The prompt, one byte of answer, and on "y" or "Y" the welcome banner.
DecoyOutcome RunTelnetDecoy(platform::Socket& connection);

}  // namespace varnholt::decoy
