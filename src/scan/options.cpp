// CLI11 parses the command line, as in the other tools (cli/arguments.h).
#include "scan/options.h"

#include <algorithm>
#include <charconv>

#include "cli/arguments.h"
#include "config/config_file.h"
#include "records/ip_address.h"

namespace varnholt::scan {

namespace {

// Takes digits only: from_chars reads no sign or leading space for an unsigned value, and the end
// check refuses a tail as in "80x". Ten digits always fit 64 bits, so the comparison with max sees
// the true number. Leading zeros pass: "0080" is 80.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 10) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Hands over the pieces between commas and stops at the first one refused. Empty text is a list of
// no items, but "22," yields "22" and then an empty item.
template <typename F>
bool ForEachItem(std::string_view text, F&& each) {
  if (text.empty()) return true;
  for (;;) {
    std::size_t comma = text.find(',');
    if (!each(text.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

bool Cidr::Contains(const records::IpAddress& address) const {
  if (address.v6 != network.v6) return false;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned byte = bit / 8, mask = 0x80u >> (bit % 8);
    if ((address.bytes[byte] & mask) != (network.bytes[byte] & mask)) return false;
  }
  return true;
}

// One bad item refuses the whole list. The ranges keep the order of the text and may overlap, so a
// caller that needs distinct ports goes through ExpandPorts.
std::optional<std::vector<PortRange>> ParsePortList(std::string_view text) {
  std::vector<PortRange> ranges;
  bool ok = ForEachItem(text, [&](std::string_view item) {
    std::size_t dash = item.find('-');
    auto first = ParseNumber(item.substr(0, dash), 65535);
    // Without a dash the item is a range of one port. In "1-2-3" the second half is "2-3", which
    // ParseNumber refuses.
    auto last = dash == std::string_view::npos ? first : ParseNumber(item.substr(dash + 1), 65535);
    if (!first || !last || *first == 0 || *last < *first) return false;
    ranges.push_back({static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last)});
    return true;
  });
  if (!ok) return std::nullopt;
  return ranges;
}

std::optional<Cidr> ParseCidr(std::string_view text) {
  std::optional<unsigned> prefix;
  std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    auto number = ParseNumber(digits, 128);
    // ParseNumber lets leading zeros through, so "/08" is refused here, while "/0" is a valid
    // prefix.
    if (!number || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
    prefix = static_cast<unsigned>(*number);
    text = text.substr(0, slash);
  }
  std::optional<records::IpAddress> address = records::ParseIpAddress(text);
  if (!address) return std::nullopt;
  Cidr cidr;
  cidr.network = *address;
  // An address without a slash stands for that one host.
  cidr.prefix = prefix.value_or(address->v6 ? 128 : 32);
  // Only now is the family known: 33 passed the limit of 128 above but is too long for IPv4.
  if (cidr.prefix > (address->v6 ? 128u : 32u)) return std::nullopt;
  // No bit set past the prefix.
  const unsigned bits = address->v6 ? 128 : 32;
  for (unsigned bit = cidr.prefix; bit < bits; ++bit) {
    if (address->bytes[bit / 8] & (0x80u >> (bit % 8))) return std::nullopt;
  }
  return cidr;
}

// Empty text gives an empty list, not a failure; one bad network refuses them all.
std::optional<std::vector<Cidr>> ParseCidrList(std::string_view text) {
  std::vector<Cidr> list;
  bool ok = ForEachItem(text, [&](std::string_view item) {
    std::optional<Cidr> cidr = ParseCidr(item);
    if (cidr) list.push_back(*cidr);
    return cidr.has_value();
  });
  if (!ok) return std::nullopt;
  return list;
}

IgnoreList::IgnoreList(const std::vector<PortRange>& ports, std::vector<Cidr> sources)
    : sources_(std::move(sources)) {
  for (const PortRange& range : ports) {
    // The 32-bit counter lets a range that ends at 65535 finish. Overlapping ranges only set the
    // same bits again.
    for (std::uint32_t p = range.first; p <= range.last; ++p) ports_.set(p);
  }
}

bool IgnoreList::Ignores(const records::IpAddress& source,
                         std::optional<std::uint16_t> port) const {
  // Either match is enough. The port costs one bit test, so it goes before the walk through the
  // networks.
  if (port && ports_.test(*port)) return true;
  return std::any_of(sources_.begin(), sources_.end(),
                     [&source](const Cidr& cidr) { return cidr.Contains(source); });
}

// CLI11 writes some options straight into out and the others into locals, which are checked and
// converted afterwards. An option not given keeps the default out came with. After a failure out
// may be partly filled, so use it only when the result is kRun.
platform::Result<cli::CommandLineOutcome> ParseCommandLine(int argc, const char* const* argv,
                                                           CommandLine& out) {
  using platform::Failure;
  CLI::App app("varnholt-scan", "varnholt-scan");
  cli::PrepareArguments(app);
  std::string decoy_ports, ignore_ports, ignore_sources = "127.0.0.0/8,::1/128", sensor;
  double quiet_s = 60, max_scan_s = 3600, noise_every_s = 600;
  app.add_option("--out", out.out);
  app.add_option("--rules", out.rules);
  app.add_option("--config", out.config);
  app.add_option("--nft", out.nft);
  CLI::Option* decoy_option = app.add_option("--decoy-ports", decoy_ports);
  app.add_option("--ignore-ports", ignore_ports);
  app.add_option("--ignore-sources", ignore_sources);
  CLI::Option* sensor_option = app.add_option("--sensor", sensor);
  app.add_option("--group", out.group);
  app.add_option("--quiet", quiet_s);
  app.add_option("--max-scan", max_scan_s);
  app.add_option("--noise-every", noise_every_s);
  std::string threshold = "5";
  app.add_option("--threshold", threshold);
  app.add_option("--max-sources", out.max_sources);
  app.add_option("--status-every", out.status_every_s);
  platform::Result<cli::CommandLineOutcome> parsed = cli::ParseArguments(app, argc, argv);
  if (!parsed || *parsed == cli::CommandLineOutcome::kHelp) return parsed;

  auto fail = [](std::string text) { return Failure{std::move(text)}; };
  for (const std::string* name : {&out.out, &out.rules, &out.config, &out.nft}) {
    if (name->empty()) return fail("a file name is empty");
  }
  // The count tells an absent option from an empty one: absent leaves decoy_ports unset, while an
  // empty value sets it to a list of no ports.
  if (decoy_option->count() > 0) {
    out.decoy_ports = ParsePortList(decoy_ports);
    if (!out.decoy_ports)
      return fail("--decoy-ports: not a list of ports (1-65535): " + decoy_ports);
  }
  auto ports = ParsePortList(ignore_ports);
  if (!ports) return fail("--ignore-ports: not a list of ports (1-65535): " + ignore_ports);
  out.ignore_ports = *ports;
  auto sources = ParseCidrList(ignore_sources);
  if (!sources)
    return fail("--ignore-sources: not a list of networks (a.b.c.d/n or IPv6/n): " +
                ignore_sources);
  out.ignore_sources = *sources;
  if (sensor_option->count() > 0) {
    if (sensor.empty()) return fail("--sensor: the name is empty");
    out.sensor = sensor;
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The check must come before the conversion to an integer, which is undefined for a value out of
  // range.
  if (!(quiet_s >= 1 && quiet_s <= 3600)) return fail("--quiet: not in 1 to 3600 seconds");
  out.quiet_ms = static_cast<std::int64_t>(quiet_s * 1000);
  // The lower bound is quiet_s, already checked above: --quiet 120 with --max-scan 60 fails. The
  // default of 3600 fits every --quiet that is accepted.
  if (!(max_scan_s >= quiet_s && max_scan_s <= 86400))
    return fail("--max-scan: not in --quiet to 86400 seconds");
  out.max_scan_ms = static_cast<std::int64_t>(max_scan_s * 1000);
  if (!(noise_every_s >= 1 && noise_every_s <= 86400))
    return fail("--noise-every: not in 1 to 86400 seconds");
  out.noise_every_ms = static_cast<std::int64_t>(noise_every_s * 1000);
  // "canary": one probe is already worth a record.
  if (threshold == "canary") threshold = "1";
  std::optional<std::uint64_t> weight = ParseNumber(threshold, 1000);
  if (!weight || *weight == 0) return fail("--threshold: not in 1 to 1000, nor canary");
  out.threshold = static_cast<std::uint32_t>(*weight);
  if (out.group == 0) return fail("--group: 0 is not a log group the watcher can read");
  if (out.max_sources < 1 || out.max_sources > 1000000)
    return fail("--max-sources: not in 1 to 1000000");
  if (out.status_every_s < 0 || out.status_every_s > 86400)
    return fail("--status-every: not in 0 to 86400 seconds");
  return cli::CommandLineOutcome::kRun;
}

// Gives each port once and ascending, whatever the order or overlap of the ranges: 81-83 and 80-82
// become 80, 81, 82, 83.
std::vector<std::uint16_t> ExpandPorts(const std::vector<PortRange>& ranges) {
  std::vector<std::uint16_t> ports;
  for (const PortRange& range : ranges) {
    for (std::uint32_t p = range.first; p <= range.last; ++p)
      ports.push_back(static_cast<std::uint16_t>(p));
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::vector<std::uint16_t> DecoyPortsFromConfig(std::string_view config_text) {
  config::StartupConfig config =
      config::ParseStartupConfig(config::ConfigText(config_text, config::kStartupTextLimit));
  std::vector<std::uint16_t> ports;
  for (int entry : config.ports) {
    // A listener uses the low 16 bits, and so does the rule.
    auto port = static_cast<std::uint16_t>(static_cast<unsigned>(entry) & 0xffffu);
    // Tested after the cut to 16 bits, so an entry of 65536 is left out as well.
    if (port != 0) ports.push_back(port);
  }
  // Different entries can end up as the same port: 80 and 65616 both give 80. unique drops only
  // equal neighbours, hence the sort before it.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// Writes one line per set that has elements, such as "add element inet varnholt_scan decoy_ports {
// 22, 80 }".
std::string FormatSetElements(const std::vector<std::uint16_t>& decoy_ports,
                              const std::vector<PortRange>& ignore_ports,
                              const std::vector<Cidr>& ignore_sources) {
  std::string script;
  const std::string table = std::string(kTableFamily) + " " + std::string(kTableName);
  auto start = [&](const char* set) { script += "add element " + table + " " + set + " { "; };
  if (!decoy_ports.empty()) {
    start("decoy_ports");
    for (std::size_t i = 0; i < decoy_ports.size(); ++i) {
      script += (i ? ", " : "") + std::to_string(decoy_ports[i]);
    }
    script += " }\n";
  }
  if (!ignore_ports.empty()) {
    // Ranges that overlap would be refused by an interval set: merged first.
    std::vector<std::uint16_t> ports = ExpandPorts(ignore_ports);
    start("ignore_ports");
    // Each turn takes the longest run of consecutive ports from i to j: 80, 81, 82, 443 is written
    // as 80-82, 443. A run of one has no dash.
    for (std::size_t i = 0; i < ports.size();) {
      std::size_t j = i;
      while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
      script += (i ? ", " : "") + std::to_string(ports[i]);
      if (j > i) script += "-" + std::to_string(ports[j]);
      i = j + 1;
    }
    script += " }\n";
  }
  // One pass per family, as each has its own set. The line is opened at the first network that
  // matches, so a family without any leaves nothing behind.
  for (bool v6 : {false, true}) {
    bool first = true;
    for (const Cidr& cidr : ignore_sources) {
      if (cidr.network.v6 != v6) continue;
      if (first) start(v6 ? "ignore_sources6" : "ignore_sources");
      script += first ? "" : ", ";
      first = false;
      records::AppendIpAddress(script, cidr.network);
      script += "/" + std::to_string(cidr.prefix);
    }
    if (!first) script += " }\n";
  }
  return script;
}

}  // namespace varnholt::scan
