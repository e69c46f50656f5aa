// The console bell that announces a new visitor.
#pragma once

namespace varnholt::decoy {

// Ten bells 100 ms apart, then ten 300 ms apart: about four seconds, on the
// calling thread. Each bell reaches the console before its pause.
void RingAlarm();

}  // namespace varnholt::decoy
