/*
 * Sums scan records one at a time, then turns the sums into the figures of a report. Add sends a
 * record down one of three paths: noise touches only the noise totals, an overflow record counts
 * toward the general totals, kinds and ports, and any other record also reaches the entry of its
 * address. The port lists stay ascending and apart, which the next merge relies on. Finish ranks
 * ports and sources and empties the tally, so it comes after the last Add.
 */
#include "report/scan_tally.h"

#include <algorithm>

#include "report/sensor_names.h"

namespace varnholt::report {

namespace {

// Probe counts come from the input: a sum stops at the largest count.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

}  // namespace

std::vector<PortRange> PortRanges(std::span<const std::uint16_t> ports) {
  std::vector<PortRange> out;
  for (std::uint16_t p : ports) {
    // The sum is an int, so 65535 + 1 does not wrap to 0. Ports 22, 80, 81, 82 give 22-22 and
    // 80-82.
    if (!out.empty() && out.back().second + 1 == p) {
      out.back().second = p;
    } else {
      out.emplace_back(p, p);
    }
  }
  return out;
}

bool MergeRanges(std::vector<PortRange>& into, const std::vector<PortRange>& add, std::size_t max) {
  std::vector<PortRange> all;
  all.reserve(into.size() + add.size());
  std::merge(into.begin(), into.end(), add.begin(), add.end(), std::back_inserter(all));
  std::vector<PortRange> joined;
  for (const PortRange& r : all) {
    // A range that overlaps or touches the last one extends it: 83-90 after 80-82 passes as 83 <=
    // 82 + 1 and gives 80-90.
    if (!joined.empty() && std::uint32_t{r.first} <= std::uint32_t{joined.back().second} + 1) {
      joined.back().second = std::max(joined.back().second, r.second);
    } else {
      joined.push_back(r);
    }
  }
  const bool cut = joined.size() > max;
  if (cut) joined.resize(max);
  into = std::move(joined);
  return cut;
}

void ScanTally::Add(const ScanRecord& r) {
  if (r.noise) {
    ++data_.noise_records;
    data_.noise_sources = SaturatingAdd(data_.noise_sources, r.sources);
    data_.noise_probes = SaturatingAdd(data_.noise_probes, r.probes);
    return;
  }
  ++data_.records;
  data_.probes = SaturatingAdd(data_.probes, r.probes);
  for (std::size_t k = 0; k < data_.kinds.size(); ++k) {
    if (r.kinds & (1u << k)) ++data_.kinds[k];
  }
  if (port_records_.empty()) port_records_.assign(65536, 0);
  for (const PortRange& range : r.ports) {
    // The counter is wider than a port, or a range ending at 65535 would never end the loop.
    for (std::uint32_t p = range.first; p <= range.second; ++p) ++port_records_[p];
  }
  if (r.overflow) {
    ++data_.overflow_records;
    data_.overflow_sources = SaturatingAdd(data_.overflow_sources, r.sources);
    data_.overflow_probes = SaturatingAdd(data_.overflow_probes, r.probes);
    return;
  }
  auto [it, created] = sources_.try_emplace(r.address);
  Source& s = it->second;
  // A new entry holds 0 as its first time, which std::min would keep for good.
  if (created) {
    s.first = r.first;
    s.last = r.last;
  } else {
    s.first = std::min(s.first, r.first);
    s.last = std::max(s.last, r.last);
  }
  if (s.records < 0xffffffffu) ++s.records;
  s.probes = SaturatingAdd(s.probes, r.probes);
  s.kinds |= r.kinds;
  s.sensors |= 1u << std::min<std::uint16_t>(r.sensor, SensorNames::kOthers);
  // The flag stays set even when a later merge drops nothing, since ports lost earlier are still
  // absent.
  if (MergeRanges(s.ports, r.ports, kRangesKept)) s.cut = true;
}

ScanData ScanTally::Finish(std::size_t top) {
  ScanData d = std::move(data_);
  d.sources = sources_.size();

  std::vector<ScanPortRow> ports;
  for (std::uint32_t p = 0; p < port_records_.size(); ++p) {
    if (port_records_[p] > 0) ports.push_back({p, port_records_[p]});
  }
  std::vector<std::uint64_t>().swap(port_records_);
  // Taken before the list shrinks to kPortsShown.
  d.ports = ports.size();
  const auto busier_port = [](const ScanPortRow& a, const ScanPortRow& b) {
    return a.records != b.records ? a.records > b.records : a.port < b.port;
  };
  const std::size_t shown_ports = std::min(kPortsShown, ports.size());
  std::partial_sort(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(shown_ports),
                    ports.end(), busier_port);
  ports.resize(shown_ports);
  d.ports_top = std::move(ports);

  std::vector<std::pair<records::IpAddress, const Source*>> order;
  order.reserve(sources_.size());
  // The pointers stay valid because the map is not changed until the rows are filled.
  for (const auto& [address, s] : sources_) order.emplace_back(address, &s);
  const auto busier = [](const auto& a, const auto& b) {
    if (a.second->probes != b.second->probes) return a.second->probes > b.second->probes;
    if (a.second->records != b.second->records) return a.second->records > b.second->records;
    return a.first < b.first;
  };
  const std::size_t k = std::min({top, kSourcesShown, order.size()});
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    busier);
  for (std::size_t i = 0; i < k; ++i) {
    const Source& s = *order[i].second;
    ScanSourceRow row;
    row.address = order[i].first;
    row.records = s.records;
    row.probes = s.probes;
    row.first = s.first;
    row.last = s.last;
    row.kinds = s.kinds;
    row.ports = s.ports;
    row.ports_cut = s.cut;
    // Both ends count: 22-22 and 80-82 add 1 + 3. Ports that were cut are not in this figure.
    for (const PortRange& p : s.ports) row.port_count += std::uint32_t{p.second} - p.first + 1;
    for (std::uint16_t n = 0; n <= SensorNames::kOthers; ++n) {
      if (s.sensors & (1u << n)) row.sensors.push_back(n);
    }
    d.top_sources.push_back(std::move(row));
  }
  sources_.clear();
  return d;
}

}  // namespace varnholt::report
