// How long the decoy waits for a visitor. Fixed in the program; the test
// build shortens them so that the tests can watch them run out.
#pragma once

namespace varnholt::decoy {

// The one-byte answer to the prompt and the final read each wait this long;
// a send that cannot finish in this time gives up as well.
extern const int kClientWaitMs;
// A connection left open after the final read is closed this long after it.
extern const int kReleaseAfterMs;

}  // namespace varnholt::decoy
