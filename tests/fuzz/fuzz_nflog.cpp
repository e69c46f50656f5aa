// The kernel's NFLOG message batches as the watcher reads them: every
// packet handed over must lie inside the buffer, the count must match the
// calls, and each packet's headers must read to a bounded outcome; the
// window table takes whatever probes come out, within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "platform/linux/nflog.h"
#include "scan/probe.h"
#include "scan/windows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt;
  // The kernel's buffers are aligned for netlink headers; so is this copy.
  std::vector<std::uint32_t> aligned((size + 3) / 4);
  if (size > 0) std::memcpy(aligned.data(), data, size);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(aligned.data());
  std::span<const std::uint8_t> buffer(begin, size);

  scan::WindowTable table({1000, 8, 4});
  std::vector<scan::ScanWindow> closed;
  std::size_t calls = 0;
  std::int64_t tick = 0;
  platform::NflogBatch batch =
      platform::ParseNflogMessages(buffer, [&](const platform::LoggedPacket& packet) {
        ++calls;
        FUZZ_CHECK(packet.payload.empty() ||
                   (packet.payload.data() >= begin &&
                    packet.payload.data() + packet.payload.size() <= begin + size));
        scan::Probe probe;
        if (scan::ParseProbe(packet.payload, probe) == scan::ParseOutcome::kProbe) {
          FUZZ_CHECK(packet.payload.size() >= 36);
          table.Add(probe.source, probe.port, probe.kind, {tick, tick}, closed);
          tick += 300;
          table.CloseExpired(tick, closed);
          FUZZ_CHECK(table.OpenWindows() <= 8);
        }
      });
  FUZZ_CHECK(batch.packets == calls);
  table.CloseAll(closed);
  for (const scan::ScanWindow& window : closed) {
    FUZZ_CHECK(!window.ports.empty() && window.probes >= 1);
    for (std::size_t i = 1; i < window.ports.size(); ++i)
      FUZZ_CHECK(window.ports[i - 1] < window.ports[i]);
  }
  return 0;
}
