// A decoy's connect record as the reader gives it, for the tests of what
// turns records into lines and reads those lines back: 192.0.2.5 to port
// 23 at 2026-12-21 02:16:39 local time, at a given offset in log.log.
#pragma once

#include <cstdint>

#include "records/input_scanner.h"

namespace varnholt::test {

inline records::Record ConnectRecordAt(std::uint64_t offset) {
  records::Record r;
  r.kind = records::RecordKind::kConnect;
  r.address = {192, 0, 2, 5};
  r.port = 23;
  r.time = {2026, 12, 21, 2, 16, 39};
  r.offset = offset;
  return r;
}

}  // namespace varnholt::test
