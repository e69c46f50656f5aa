// The RELP frames a collector (or anyone on its port) sends back: read as a
// stream of frames, every whole frame must be exactly what our own builder
// makes of its parts, every shorter cut of it must ask for more, and no
// view may point outside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "export/sinks/relp_frame.h"
#include "fuzz_support.h"

namespace varnholt {
namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace
}  // namespace varnholt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt;
  using namespace varnholt::exporter;
  fuzz::Random random(data, size);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A small limit now and then, so that the refusal of long data is reached.
  std::size_t max_data = random.Below(4) == 0 ? random.Below(64) : kRelpMaxIncomingData;

  std::string_view rest = input;
  while (!rest.empty()) {
    platform::Result<std::optional<RelpFrame>> result = ParseRelpFrame(rest, max_data);
    if (!result) {
      FUZZ_CHECK(!result.error().empty());
      break;
    }
    if (!*result) {
      // Bounded: an incomplete frame never claims more than the limit.
      FUZZ_CHECK(rest.size() <= 9 + 1 + kRelpMaxCommand + 1 + 9 + 1 + max_data + 1);
      break;
    }
    const RelpFrame& frame = **result;
    const std::size_t used = frame.length;
    FUZZ_CHECK(used > 0 && used <= rest.size());
    FUZZ_CHECK(Inside(frame.command, rest.substr(0, used)));
    FUZZ_CHECK(Inside(frame.data, rest.substr(0, used)));
    FUZZ_CHECK(frame.txnr <= kRelpMaxTxnr);
    FUZZ_CHECK(!frame.command.empty() && frame.command.size() <= kRelpMaxCommand);
    FUZZ_CHECK(frame.data.size() <= max_data);
    std::string rebuilt;
    AppendRelpFrame(rebuilt, frame.txnr, frame.command, frame.data);
    FUZZ_CHECK(rebuilt == rest.substr(0, used));

    std::size_t cut = random.Below(used);
    platform::Result<std::optional<RelpFrame>> partial =
        ParseRelpFrame(rest.substr(0, cut), max_data);
    FUZZ_CHECK(partial && !*partial);

    RelpResponse response = ParseRelpResponse(frame.data);
    FUZZ_CHECK(response.code >= -1 && response.code <= 999);
    FUZZ_CHECK(Inside(response.text, frame.data));
    rest.remove_prefix(used);
  }
  return 0;
}
