// The kernel's NFLOG message batches as the watcher reads them: every
// packet handed over must lie inside the buffer, the count must match the
// calls, and each packet's headers must read to a bounded outcome; the
// scan table takes whatever probes come out, within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "platform/linux/nflog.h"
#include "scan/probe.h"
#include "scan/scan_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt;
  // The kernel's buffers are aligned for netlink headers; so is this copy.
  std::vector<std::uint32_t> aligned((size + 3) / 4);
  if (size > 0) std::memcpy(aligned.data(), data, size);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(aligned.data());
  std::span<const std::uint8_t> buffer(begin, size);

  scan::TableLimits limits;
  limits.quiet_ms = 1000;
  limits.max_sources = 8;
  limits.threshold = 2;
  scan::ScanTable table(limits);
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
          FUZZ_CHECK(packet.payload.size() >= 20);
          std::optional<std::uint16_t> port;
          if (probe.has_port) port = probe.port;
          table.Add({probe.source, port, probe.kind, false}, {tick, tick}, closed);
          tick += 300;
          table.CloseExpired({tick, tick}, closed);
          FUZZ_CHECK(table.HeldSources() <= 8);
        }
      });
  FUZZ_CHECK(batch.packets == calls);
  table.CloseAll({tick, tick}, closed);
  for (const scan::ScanWindow& window : closed) {
    FUZZ_CHECK(window.probes >= 1);
    const std::vector<std::uint16_t> ports = window.ports.Ports();
    FUZZ_CHECK(ports.size() == window.ports.Size());
    for (std::size_t i = 1; i < ports.size(); ++i) FUZZ_CHECK(ports[i - 1] < ports[i]);
  }
  return 0;
}
