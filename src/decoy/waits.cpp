/*
 * Defines the two waits in milliseconds, 30 s and 60 s unless the build sets the macros itself.
 */
#include "decoy/waits.h"

#ifndef VARNHOLT_CLIENT_WAIT_MS
#define VARNHOLT_CLIENT_WAIT_MS 30000
#endif
#ifndef VARNHOLT_RELEASE_AFTER_MS
#define VARNHOLT_RELEASE_AFTER_MS 60000
#endif

namespace varnholt::decoy {

extern const int kClientWaitMs = VARNHOLT_CLIENT_WAIT_MS;
extern const int kReleaseAfterMs = VARNHOLT_RELEASE_AFTER_MS;

}  // namespace varnholt::decoy
