/*
 * Boils a stream of visits and scan records down to one report without keeping the visits. Each
 * visit in the period goes through Track, which widens the time span and drops timelines grown too
 * fine; a connection then updates its buckets, source, sensors and ports, and may mark its source
 * as scanner or repeater. A source stays a small entry until a second port or sensor calls for a
 * wide one. Finish sorts and cuts the totals; it moves them out, so it comes once, after the last
 * Add.
 */
#include "report/aggregator.h"

#include <algorithm>
#include <map>
#include <queue>

namespace varnholt::report {

namespace {

constexpr std::uint8_t kAgeUnknown = 255;

// Ages stop at 255 instead of wrapping: 250 + 10 gives 255, where a plain byte would give 4 and
// make an old port look recent.
std::uint8_t AddAge(std::uint8_t age, LocalSeconds more) {
  const LocalSeconds sum = age + more;
  return sum >= kAgeUnknown ? kAgeUnknown : static_cast<std::uint8_t>(sum);
}

Behaviour BehaviourOf(const SourceEntry& e) {
  // Scanner is tested first, so a source with both flags counts once, as a scanner.
  if (e.flags & SourceEntry::kScanner) return Behaviour::kScanner;
  if (e.flags & SourceEntry::kRepeater) return Behaviour::kRepeater;
  return Behaviour::kOther;
}

// More connections first, then the lower address or network.
template <typename Row>
bool Busier(const Row& a, std::uint64_t a_key, const Row& b, std::uint64_t b_key) {
  if (a.connections != b.connections) return a.connections > b.connections;
  return a_key < b_key;
}

}  // namespace

Aggregator::Aggregator(Period period)
    : period_(period), port_connections_(65536, 0), port_sources_(65536, 0) {}

SensorRow& Aggregator::SensorOf(std::uint16_t sensor) {
  // Sensors numbered past kOthers share its slot, which keeps the index within the arrays.
  const std::size_t i = std::min<std::size_t>(sensor, SensorNames::kOthers);
  sensor_seen_[i] = true;
  sensors_[i].sensor = static_cast<std::uint16_t>(i);
  return sensors_[i];
}

void Aggregator::Track(LocalSeconds t, std::uint16_t sensor) {
  SensorRow& s = SensorOf(sensor);
  // Track has to run before the caller counts the visit: a sum of 0 is how a sensor's first visit
  // is known, whose unset times must not enter min and max.
  if (s.connections + s.disconnects == 0) {
    s.first = s.last = t;
  } else {
    s.first = std::min(s.first, t);
    s.last = std::max(s.last, t);
  }
  if (!first_ || t < *first_) first_ = t;
  if (!last_ || t > *last_) last_ = t;
  // A finer timeline is dropped as soon as the period outgrows it.
  const LocalSeconds span = period_.until.value_or(*last_) - period_.since.value_or(*first_);
  // The span never shrinks as visits come in, and Finish works out the same span from the same
  // values, so the series it picks is one that was left live here.
  const Bucket coarsest_needed = ChooseBucket(span);
  for (std::size_t g = 0; g < static_cast<std::size_t>(coarsest_needed); ++g) {
    if (series_[g].live) {
      series_[g].live = false;
      std::unordered_map<std::int64_t, Count>().swap(series_[g].buckets);
    }
  }
}

void Aggregator::Add(const Visit& v) {
  if ((period_.since && v.time < *period_.since) || (period_.until && v.time > *period_.until)) {
    ++data_.outside_period;
    return;
  }
  if (v.kind == VisitKind::kDisconnect) {
    Track(v.time, v.sensor);
    ++data_.disconnects;
    ++SensorOf(v.sensor).disconnects;
    return;
  }
  AddConnect(v);
}

// A scan is placed by its first second alone. It does not go through Track, so scans do not
// stretch the period that the visits span.
void Aggregator::Add(const ScanRecord& scan) {
  if ((period_.since && scan.first < *period_.since) ||
      (period_.until && scan.first > *period_.until)) {
    ++data_.outside_period;
    return;
  }
  scans_.Add(scan);
}

void Aggregator::AddConnect(const Visit& v) {
  Track(v.time, v.sensor);
  ++data_.connections;
  ++SensorOf(v.sensor).connections;
  bool created = false;
  SourceEntry& e = sources_.Entry(sources_.FindOrAdd(v.address, created));
  // The times before this visit, which the bucket test and the port window compare with; a known
  // source's own times move only at the end.
  const LocalSeconds prev_first = created ? v.time : e.First();
  const LocalSeconds prev_last = created ? v.time : e.Last();

  for (std::size_t g = 0; g < series_.size(); ++g) {
    if (!series_[g].live) continue;
    const auto bucket = static_cast<Bucket>(g);
    const std::int64_t b = BucketOf(bucket, v.time);
    Count& c = series_[g].buckets[b];
    ++c.connections;
    // A source seen on day 3, again on day 3 and then on day 4 adds one, nothing and one.
    // Comparing with the buckets of its first and last visit saves a set of sources per bucket,
    // and is exact for visits in time order.
    if (created || (b != BucketOf(bucket, prev_last) && b != BucketOf(bucket, prev_first))) {
      ++c.sources;
    }
  }
  ++hours_[v.time / 3600];
  ++data_.heat[static_cast<std::size_t>(DayOfWeek(v.time))]
              [static_cast<std::size_t>(v.time % kSecondsPerDay / 3600)];

  if (created) {
    e.SetFirst(v.time);
    e.SetLast(v.time);
    e.sensor = static_cast<std::uint8_t>(std::min<std::uint16_t>(v.sensor, SensorNames::kOthers));
  }
  TouchSensor(e, v, created);
  TouchPort(e, v, prev_last, created);
  // Counted only now because TouchSensor and TouchPort read connections as the number before this
  // visit.
  ++e.connections;
  if (v.time < prev_first) e.SetFirst(v.time);
  // The window's ages count back from Last, and UpdateWindow has just aged them to v.time, so Last
  // has to follow.
  if (v.time > prev_last) e.SetLast(v.time);
}

// Gives e its wide entry and, on first use, fills in what the small one implies: one port and one
// sensor so far, the port last seen at Last and so of age 0. It must run before the current visit
// is counted, or port0 would get that hit too.
WideEntry& Aggregator::MakeWide(SourceEntry& e) {
  const bool made = e.wide == SourceEntry::kNone;
  WideEntry& w = sources_.Wide(e);
  if (made) {
    // Until now every connection went to port0.
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(e.connections, 15); ++i) w.AddHit(0);
    w.recent_ports[0] = e.port0;
    w.recent_age[0] = 0;
    w.recent_count = 1;
    w.sensors = 1u << e.sensor;
  }
  return w;
}

void Aggregator::TouchSensor(SourceEntry& e, const Visit& v, bool created) {
  const auto s = static_cast<std::uint8_t>(std::min<std::uint16_t>(v.sensor, SensorNames::kOthers));
  if (created) {
    ++SensorOf(s).sources;
    return;
  }
  if (s == e.sensor && e.wide == SourceEntry::kNone) return;
  WideEntry& w = MakeWide(e);
  if ((w.sensors & (1u << s)) == 0) {
    w.sensors |= 1u << s;
    ++SensorOf(s).sources;
  }
}

void Aggregator::TouchPort(SourceEntry& e, const Visit& v, LocalSeconds prev_last, bool created) {
  const std::uint16_t p = v.port;
  if (created) {
    e.port0 = p;
    ++port_connections_[p];
    ++port_sources_[p];
    return;
  }
  ++port_connections_[p];
  // The window needs no update in this case, since MakeWide seeds it from port0 once a second port
  // or sensor turns up.
  if (e.wide == SourceEntry::kNone && p == e.port0) {
    // One port only so far: its hits are the source's connections.
    if (e.connections + 1 >= kRepeatConnections) e.flags |= SourceEntry::kRepeater;
    return;
  }
  WideEntry& w = MakeWide(e);
  const std::size_t kept = std::min<std::size_t>(w.port_count, kFirstPortsKept);
  // Slot 0 is port0 and slot i is ports[i - 1], so with port0 80 and ports[0] 22, port 22 is slot
  // 1. A slot still equal to kept means that the port is not among the kept ones.
  std::size_t slot = kept;
  if (p == e.port0) {
    slot = 0;
  } else {
    for (std::size_t i = 1; i < kept; ++i) {
      if (w.ports[i - 1] == p) slot = i;
    }
  }
  if (slot < kept) {
    w.AddHit(slot);
    if (w.Hits(slot) >= kRepeatConnections) e.flags |= SourceEntry::kRepeater;
  } else if (kept < kFirstPortsKept) {
    w.ports[kept - 1] = p;
    ++w.port_count;
    w.AddHit(kept);
    ++port_sources_[p];
  } else {
    // Ports beyond the kept ones are counted by address and port, and a count of 0 shows a new
    // pair. port_count stops at 65535 rather than wrap to 0.
    std::uint32_t& hits = sources_.ExtraPort(e.address, p);
    if (hits == 0) {
      ++port_sources_[p];
      if (w.port_count < 0xffff) ++w.port_count;
    }
    ++hits;
    if (hits >= kRepeatConnections) e.flags |= SourceEntry::kRepeater;
  }
  UpdateWindow(w, e, v, prev_last);
}

// The ports of the last connections within the window, newest first. A
// source is a scanner once the connection just made and those before it
// within kScanWindow seconds name kScanPorts distinct ports.
void Aggregator::UpdateWindow(WideEntry& w, SourceEntry& e, const Visit& v,
                              LocalSeconds prev_last) {
  if (e.flags & SourceEntry::kScanner) return;
  if (v.time < prev_last) {
    // Out of order: count the recent ports that lie within the window of
    // this connection; remember nothing.
    const LocalSeconds back = prev_last - v.time;
    // The 1 is v.port itself. Ages count back from prev_last, so for a visit 30 s before it, ports
    // aged 10 and 70 lie 20 and 40 s away.
    unsigned distinct = 1;
    for (std::size_t i = 0; i < w.recent_count; ++i) {
      const LocalSeconds gap =
          w.recent_age[i] > back ? w.recent_age[i] - back : back - w.recent_age[i];
      if (w.recent_ports[i] != v.port && w.recent_age[i] != kAgeUnknown && gap <= kScanWindow)
        ++distinct;
    }
    if (distinct >= kScanPorts) e.flags |= SourceEntry::kScanner;
    return;
  }
  const LocalSeconds shift = v.time - prev_last;
  std::size_t n = 0;
  std::array<std::uint16_t, 4> ports{};
  std::array<std::uint8_t, 4> ages{};
  for (std::size_t i = 0; i < w.recent_count; ++i) {
    const std::uint8_t age = AddAge(w.recent_age[i], shift);
    // An older entry for this same port goes too, since the port is put in front again with age 0;
    // no port is held twice, so n + 1 counts distinct ports.
    if (age > kScanWindow || w.recent_ports[i] == v.port) continue;
    ports[n] = w.recent_ports[i];
    ages[n] = age;
    ++n;
  }
  // Returning here also bounds the window: at most kScanPorts - 1 ports are ever stored below.
  if (n + 1 >= kScanPorts) {
    e.flags |= SourceEntry::kScanner;
    w.recent_count = 0;
    return;
  }
  w.recent_ports[0] = v.port;
  w.recent_age[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    w.recent_ports[i + 1] = ports[i];
    w.recent_age[i + 1] = ages[i];
  }
  w.recent_count = static_cast<std::uint8_t>(n + 1);
}

ReportData Aggregator::Finish(std::size_t top) {
  ReportData d = std::move(data_);
  d.sources = sources_.Size();
  sources_.DropIndex();

  if (first_) {
    d.period_start = period_.since.value_or(*first_);
    d.period_end = period_.until.value_or(*last_);
  } else {
    d.period_start = period_.since;
    d.period_end = period_.until;
  }

  // The timeline, every bucket of the period.
  if (d.connections > 0) {
    d.bucket = ChooseBucket(*d.period_end - *d.period_start);
    const Series& s = series_[static_cast<std::size_t>(d.bucket)];
    const std::int64_t from = BucketOf(d.bucket, *d.period_start);
    const std::int64_t to = BucketOf(d.bucket, *d.period_end);
    for (std::int64_t b = from; b <= to; ++b) {
      TimelineRow row;
      row.start = BucketStart(d.bucket, b);
      auto it = s.buckets.find(b);
      if (it != s.buckets.end()) {
        row.connections = it->second.connections;
        row.sources = it->second.sources;
      }
      d.timeline.push_back(row);
    }
    for (const auto& [hour, count] : hours_) {
      if (count > d.busiest_hour_connections ||
          (count == d.busiest_hour_connections && hour * 3600 < *d.busiest_hour)) {
        d.busiest_hour = hour * 3600;
        d.busiest_hour_connections = count;
      }
    }
  }
  for (auto& s : series_) std::unordered_map<std::int64_t, Count>().swap(s.buckets);

  // Ports.
  std::vector<PortRow> ports;
  for (std::uint32_t p = 0; p < 65536; ++p) {
    if (port_connections_[p] == 0) continue;
    PortRow row;
    row.port = p;
    row.connections = port_connections_[p];
    row.sources = port_sources_[p];
    ports.push_back(row);
  }
  d.ports = ports.size();
  std::sort(ports.begin(), ports.end(),
            [](const PortRow& a, const PortRow& b) { return Busier(a, a.port, b, b.port); });
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i < kPortsShown) {
      d.ports_top.push_back(ports[i]);
    } else {
      // Here port holds how many ports are summed up, not a port number. The sources are added per
      // port, so one source on two of these ports counts as 2.
      ++d.other_ports.port;
      d.other_ports.connections += ports[i].connections;
      d.other_ports.sources += ports[i].sources;
    }
  }

  // Behaviour, and the busiest sources.
  const std::size_t n = sources_.Size();
  {
    std::vector<std::uint64_t> order;  // connections above, index below
    order.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const SourceEntry& e = sources_.Entry(i);
      BehaviourRow& row = BehaviourOf(e) == Behaviour::kScanner    ? d.scanners
                          : BehaviourOf(e) == Behaviour::kRepeater ? d.repeaters
                                                                   : d.others;
      ++row.sources;
      row.connections += e.connections;
      // Packed so that the sort moves single integers and looks up an entry only to break a tie: 3
      // connections at index 7 become 3 * 2^32 + 7.
      order.push_back(std::uint64_t{e.connections} << 32 | i);
    }
    const std::size_t k = std::min(top, order.size());
    auto busier = [this](std::uint64_t a, std::uint64_t b) {
      if ((a >> 32) != (b >> 32)) return (a >> 32) > (b >> 32);
      return sources_.Entry(static_cast<std::uint32_t>(a)).address <
             sources_.Entry(static_cast<std::uint32_t>(b)).address;
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      busier);
    for (std::size_t i = 0; i < k; ++i) {
      const SourceEntry& e = sources_.Entry(static_cast<std::uint32_t>(order[i]));
      const WideEntry* w = sources_.WideOf(e);
      SourceRow row;
      row.address = e.address;
      row.connections = e.connections;
      row.first = e.First();
      row.last = e.Last();
      row.behaviour = BehaviourOf(e);
      row.port_count = w ? w->port_count : 1;
      row.ports.push_back(e.port0);
      for (std::size_t j = 1; w && j < std::min<std::size_t>(w->port_count, kFirstPortsKept); ++j) {
        row.ports.push_back(w->ports[j - 1]);
      }
      const std::uint32_t mask = w ? w->sensors : 1u << e.sensor;
      for (std::uint16_t s = 0; s <= SensorNames::kOthers; ++s) {
        if (mask & (1u << s)) row.sensors.push_back(s);
      }
      d.top_sources.push_back(std::move(row));
    }
  }

  // /24 networks: sorted by network, then counted in runs.
  {
    std::vector<std::uint64_t> nets;  // network above, connections below
    nets.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const SourceEntry& e = sources_.Entry(i);
      nets.push_back(std::uint64_t{NetworkOf(e.address)} << 32 | e.connections);
    }
    std::sort(nets.begin(), nets.end());
    auto worse = [](const NetworkRow& a, const NetworkRow& b) {
      return Busier(a, a.network, b, b.network);
    };
    // Ordered by Busier, the queue has its least busy network on top, the one to give up for a
    // busier newcomer. With top 2 and counts 5, 9, 7, the 7 replaces the 5; popping yields 7, 9,
    // and the reverse makes it 9, 7.
    std::priority_queue<NetworkRow, std::vector<NetworkRow>, decltype(worse)> best(worse);
    for (std::size_t i = 0; i < nets.size();) {
      NetworkRow row;
      row.network = static_cast<std::uint32_t>(nets[i] >> 32);
      for (; i < nets.size() && (nets[i] >> 32) == row.network; ++i) {
        row.connections += nets[i] & 0xffffffffu;
        ++row.sources;
      }
      ++d.networks;
      // With top 0 the networks are still counted, but best stays empty and best.top() must not be
      // reached.
      if (top == 0) continue;
      if (best.size() < top) {
        best.push(row);
      } else if (Busier(row, row.network, best.top(), best.top().network)) {
        best.pop();
        best.push(row);
      }
    }
    for (; !best.empty(); best.pop()) d.top_networks.push_back(best.top());
    std::reverse(d.top_networks.begin(), d.top_networks.end());
  }

  // New sources: by the day (or the timeline's coarser bucket) first seen.
  {
    d.new_sources_bucket = std::max(d.bucket, Bucket::kDay);
    // The ordered map gives the rows in time order. Unlike in the timeline, a bucket without a new
    // source gets no row.
    std::map<std::int64_t, std::uint64_t> first_seen;
    for (std::uint32_t i = 0; i < n; ++i) {
      ++first_seen[BucketOf(d.new_sources_bucket, sources_.Entry(i).First())];
    }
    for (const auto& [b, count] : first_seen) {
      TimelineRow row;
      row.start = BucketStart(d.new_sources_bucket, b);
      row.sources = count;
      d.new_sources.push_back(row);
    }
  }

  for (std::size_t i = 0; i < sensors_.size(); ++i) {
    // Sensors without a visit in the period are left out; the others keep their numeric order.
    if (sensor_seen_[i]) d.sensors.push_back(sensors_[i]);
  }
  d.scans = scans_.Finish(top);
  return d;
}

}  // namespace varnholt::report
