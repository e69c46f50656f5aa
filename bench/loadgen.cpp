// Load generator for the decoy: many visitors at once against 127.0.0.1,
// each following one behaviour, every received byte checked against what a
// visitor of the Telnet imitation must get. Bounded in time and in count.
//
//   varnholt_loadgen --ports 62001-62008 --behaviour prompt --concurrency 32
//                    [--duration 5] [--connections N] [--threads T]
//                    [--rate R] [--timeout-ms 10000] [--silent-hold-ms 100]
//                    [--mix prompt:4,refuse:3,accept:2,silent:1] [--label TEXT]
//
// Prints one JSON line on standard output and a human summary on standard
// error.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "texts.h"

namespace {

using varnholt::bench::kPromptBlockSize;
using varnholt::bench::kPromptText;
using varnholt::bench::kWelcomeBlockSize;

using Clock = std::chrono::steady_clock;

// Steady-clock time in nanoseconds. Its zero point means nothing by itself, so use only
// differences and comparisons. Every deadline and latency here comes from it, so a change of the
// wall clock cannot end a run early or distort a sample.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The numeric values index kBehaviourNames, mix_weights and per_behaviour, so their order must
// match. Those arrays have a literal size of 4 and do not grow with the enum.
enum class Behaviour : int { kPrompt, kRefuse, kAccept, kSilent, kCount };
constexpr std::array<const char*, 4> kBehaviourNames = {"prompt", "refuse", "accept", "silent"};

// What a visitor must receive, in bytes.
std::size_t ExpectedBytes(Behaviour b) {
  // Only an accepting visitor gets a second block. Refusing and silent visitors, like prompt ones,
  // are due the prompt block alone.
  return b == Behaviour::kAccept ? kPromptBlockSize + kWelcomeBlockSize : kPromptBlockSize;
}

// The values index Results::outcomes and kOutcomeNames, so both lists must keep the same order.
// kOk has to stay at 0 because the reports list errors by looping from 1.
enum class Outcome : int {
  kOk,
  kConnectRefused,  // nothing listens on the port
  kConnectFailed,   // another connect error
  kNoSocket,        // socket() or connect() could not start (descriptors, source ports)
  kReset,           // the server reset the connection
  kEarlyClose,      // the server closed before everything expected had arrived
  kTimeout,         // nothing more within the visitor's time limit
  kMismatch,        // a received byte differs from what was expected
  kExtraBytes,      // more bytes than a visitor of this behaviour gets
  kSendFailed,      // the one-byte answer could not be sent
  kCount
};
constexpr std::array<const char*, 10> kOutcomeNames = {
    "ok",          "connect_refused", "connect_failed", "no_socket",   "reset",
    "early_close", "timeout",         "mismatch",       "extra_bytes", "send_failed"};

// Early close belongs here because expected bytes are missing. Resets and timeouts are left out
// and show up only under their own names in the error counts.
bool IsByteMismatch(Outcome o) {
  return o == Outcome::kMismatch || o == Outcome::kExtraBytes || o == Outcome::kEarlyClose;
}

// The defaults apply where ParseOptions sees no option. The weights stand in Behaviour order, so
// 4, 3, 2, 1 means prompt 4, refuse 3, accept 2, silent 1.
struct Options {
  std::vector<std::uint16_t> ports;
  Behaviour behaviour = Behaviour::kPrompt;
  bool mix = false;
  std::array<int, 4> mix_weights = {4, 3, 2, 1};
  int concurrency = 1;
  double duration_s = 5.0;
  std::int64_t max_connections = 2'000'000;
  int threads = 0;  // 0: chosen from concurrency and ports
  double rate = 0;  // connections per second in total; 0: as fast as answers come
  int timeout_ms = 10'000;
  int silent_hold_ms = 100;
  std::string label;
};

// Hard ceilings, so that no option can make the run unbounded.
constexpr double kMaxDurationS = 600;
constexpr std::int64_t kMaxConnections = 50'000'000;
constexpr int kMaxConcurrency = 20'000;
constexpr int kMaxThreads = 64;
// Limits both the visitor timeout and the silent hold. With the duration ceiling, the latest
// possible hard stop is 600 + 120 + 120 + 0.5 = 840.5 seconds after the start.
constexpr int kMaxTimeoutMs = 120'000;

// Never returns, so callers can treat everything after a failed check as valid input and need no
// fallback return value.
[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "varnholt_loadgen: %s\n"
               "usage: varnholt_loadgen --ports P[,P-Q...] [--behaviour prompt|refuse|accept|"
               "silent|mix]\n"
               "  [--concurrency C] [--duration S] [--connections N] [--threads T] [--rate R]\n"
               "  [--timeout-ms MS] [--silent-hold-ms MS] [--mix prompt:W,refuse:W,accept:W,"
               "silent:W]\n"
               "  [--label TEXT]\n",
               why);
  std::exit(2);
}

// Accepts a number only if it fills the whole text: "12x" leaves end at the x and is rejected. The
// copy supplies the terminating zero that strtol needs and a string_view does not promise.
// Clearing errno first makes an overflow distinguishable from an error left by an earlier call.
long ParseLong(std::string_view text, long lo, long hi, const char* what) {
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
    std::string why = std::string("bad ") + what + ": " + s;
    Usage(why.c_str());
  }
  return v;
}

double ParseDouble(std::string_view text, double lo, double hi, const char* what) {
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Written as a negated range test so that NaN, for which both comparisons are false, is rejected
  // too. An overflow becomes infinity and falls outside hi, so errno is not consulted.
  if (s.empty() || *end != '\0' || !(v >= lo && v <= hi)) {
    std::string why = std::string("bad ") + what + ": " + s;
    Usage(why.c_str());
  }
  return v;
}

// Keeps empty parts: "a,,b" gives three and an empty text gives one, which leaves the callers'
// parsers to reject them. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// "62001,62003-62010" -> the ports in that order.
std::vector<std::uint16_t> ParsePorts(std::string_view text) {
  std::vector<std::uint16_t> ports;
  for (std::string_view item : Split(text, ',')) {
    std::size_t dash = item.find('-');
    long lo = ParseLong(item.substr(0, dash), 1, 65535, "port");
    // The range's first port is the lower bound for its last, so "62010-62003" is refused. For
    // "62003-62010" the dash is at 5, and lo and hi become 62003 and 62010, both included.
    long hi = dash == std::string_view::npos ? lo : ParseLong(item.substr(dash + 1), lo, 65535, "port");
    // Checked before the range is expanded. Repeated ports are kept, so listing a port twice gives
    // it two turns in the round robin.
    if (ports.size() + static_cast<std::size_t>(hi - lo + 1) > 65535) Usage("too many ports");
    for (long p = lo; p <= hi; ++p) ports.push_back(static_cast<std::uint16_t>(p));
  }
  return ports;
}

Behaviour ParseBehaviour(std::string_view name) {
  for (std::size_t i = 0; i < kBehaviourNames.size(); ++i) {
    if (name == kBehaviourNames[i]) return static_cast<Behaviour>(i);
  }
  std::string why = "unknown behaviour: " + std::string(name);
  Usage(why.c_str());
}

// Applies options from left to right, so a later one overrides an earlier one. A named behaviour
// after --mix switches the mix off again, while "--behaviour mix" alone uses the default weights.
// The thread count is settled last, since it depends on ports and concurrency in whatever order
// they came.
Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Captures i by reference and advances it, so the loop skips the value it has consumed. Call
    // it exactly once per option.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) Usage("missing value");
      return argv[++i];
    };
    if (arg == "--ports") {
      o.ports = ParsePorts(value());
    } else if (arg == "--behaviour" || arg == "--behavior") {
      std::string_view v = value();
      o.mix = v == "mix";
      if (!o.mix) o.behaviour = ParseBehaviour(v);
    } else if (arg == "--mix") {
      o.mix = true;
      // Names missing from the list get weight 0 instead of their default. A name given twice
      // keeps its last weight.
      o.mix_weights = {0, 0, 0, 0};
      for (std::string_view item : Split(value(), ',')) {
        std::size_t colon = item.find(':');
        if (colon == std::string_view::npos) Usage("mix items are name:weight");
        Behaviour b = ParseBehaviour(item.substr(0, colon));
        o.mix_weights[static_cast<std::size_t>(b)] =
            static_cast<int>(ParseLong(item.substr(colon + 1), 0, 1000, "mix weight"));
      }
      // Pick takes a random number modulo this sum, so a sum of 0 would divide by zero.
      if (o.mix_weights[0] + o.mix_weights[1] + o.mix_weights[2] + o.mix_weights[3] == 0) {
        Usage("mix weights are all 0");
      }
    } else if (arg == "--concurrency") {
      o.concurrency = static_cast<int>(ParseLong(value(), 1, kMaxConcurrency, "concurrency"));
    } else if (arg == "--duration") {
      o.duration_s = ParseDouble(value(), 0.01, kMaxDurationS, "duration");
    } else if (arg == "--connections") {
      o.max_connections = ParseLong(value(), 1, kMaxConnections, "connections");
    } else if (arg == "--threads") {
      o.threads = static_cast<int>(ParseLong(value(), 1, kMaxThreads, "threads"));
    } else if (arg == "--rate") {
      o.rate = ParseDouble(value(), 0, 1e7, "rate");
    } else if (arg == "--timeout-ms") {
      o.timeout_ms = static_cast<int>(ParseLong(value(), 1, kMaxTimeoutMs, "timeout"));
    } else if (arg == "--silent-hold-ms") {
      o.silent_hold_ms = static_cast<int>(ParseLong(value(), 0, kMaxTimeoutMs, "silent hold"));
    } else if (arg == "--label") {
      o.label = std::string(value());
    } else {
      std::string why = "unknown option: " + std::string(arg);
      Usage(why.c_str());
    }
  }
  if (o.ports.empty()) Usage("no ports given");
  if (o.threads == 0) {
    // One event loop keeps up with a few busy ports; beyond that the
    // generator itself would become the limit being measured.
    int by_ports = static_cast<int>(std::min<std::size_t>(o.ports.size(), 8));
    // With 3 ports and concurrency 32 this gives 3 threads; with 20 ports it gives 8, the cap on
    // by_ports.
    o.threads = std::max(1, std::min({by_ports, o.concurrency, kMaxThreads}));
  }
  // Also limits an explicit --threads, so that main can give every worker at least one slot.
  o.threads = std::min(o.threads, o.concurrency);
  return o;
}

// Sorted-sample statistics, in microseconds.
struct Summary {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t count = 0;
};

// Sorts the caller's vector in place, so the order of arrival is lost. With no samples all figures
// stay 0, and count is what tells that apart from real zeros.
Summary Summarise(std::vector<std::int64_t>& ns) {
  Summary s;
  s.count = ns.size();
  if (ns.empty()) return s;
  std::sort(ns.begin(), ns.end());
  auto rank = [&](double q) {
    // Rounds to the nearest rank without interpolating. For 4 samples p50 is 0.5 * 3 + 0.5 = 2,
    // the third smallest, and p99 is 3.47, cut to 3, the largest. The division turns nanoseconds
    // into microseconds.
    auto idx = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[std::min(idx, ns.size() - 1)]) / 1000.0;
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.max = static_cast<double>(ns.back()) / 1000.0;
  return s;
}

// The one object all workers share. Options and times are set before the threads start and only
// read afterwards; just the two atomics change during the run. They guard no other data, so
// relaxed ordering is enough.
struct Shared {
  const Options* options = nullptr;
  // May fall below zero, because workers keep subtracting after the last ticket. Judge by the
  // value before the subtraction: above 0 grants a start.
  std::atomic<std::int64_t> tickets{0};        // connections still allowed to start
  std::atomic<std::uint64_t> next_port{0};     // round robin over the ports
  std::int64_t start_ns = 0;
  std::int64_t stop_starting_ns = 0;           // no new connection after this
  std::int64_t hard_stop_ns = 0;               // everything in flight is abandoned
};

// Each worker fills its own copy without locks, and main adds them up after the join. Every
// started connection ends in exactly one outcome, so the outcomes sum to started.
struct Results {
  std::array<std::int64_t, static_cast<std::size_t>(Outcome::kCount)> outcomes{};
  std::array<std::int64_t, 4> per_behaviour{};
  std::int64_t started = 0;
  std::int64_t silent_served = 0;  // silent visitors that got the whole prompt
  std::int64_t late_starts = 0;    // paced starts that found no free slot
  std::int64_t bytes_received = 0;
  std::int64_t bytes_expected = 0;
  std::int64_t last_finish_ns = 0;
  std::vector<std::int64_t> first_byte_ns;
  std::vector<std::int64_t> complete_ns;
};

// A visit begins in kPrompt or kSilent. After a full prompt, an accepting visitor moves to
// kWelcome and a refusing one to kAwaitClose, while a prompt visitor finishes at once. A silent
// visitor stays in kSilent until its hold ends. kIdle marks a slot without a connection.
enum class Phase { kIdle, kPrompt, kWelcome, kAwaitClose, kSilent };

// State of one connection, reused for many visits. The generation goes up at each start so that an
// event can be matched to the visit it was registered for.
struct Slot {
  int fd = -1;
  std::uint32_t generation = 0;
  Phase phase = Phase::kIdle;
  Behaviour behaviour = Behaviour::kPrompt;
  std::int64_t start_ns = 0;
  std::int64_t first_ns = 0;
  std::int64_t deadline_ns = 0;
  std::size_t got = 0;  // bytes of the current block
  // Bytes over the whole visit, unlike got, which restarts with each block. Zero tells OnReadable
  // that a receive error may really be a failed connect.
  std::size_t total = 0;
  // Collects the welcome across several receives, because it is checked as a complete block and
  // not byte by byte like the prompt.
  char welcome[kWelcomeBlockSize];
};

// One epoll loop run by one thread, which alone touches its slots and results. Start and
// OnReadable can both end a visit through Finish. Finish only marks the slot idle; Run has to put
// it back on the free list, once per visit, or the slot would be lost or handed out twice.
class Worker {
 public:
  Worker(Shared& shared, int index, int slots, double rate)
      : shared_(shared), index_(index), slots_(static_cast<std::size_t>(slots)), rate_(rate) {
    // The generator in Pick would stay at 0 forever if seeded with 0. An odd factor times index +
    // 1 cannot give 0, and each worker gets its own sequence, the same in every run.
    rng_ = std::uint64_t{0x9E3779B97F4A7C15} * static_cast<std::uint64_t>(index + 1);
  }

  void Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::perror("epoll_create1");
      std::exit(1);
    }
    const Options& o = *shared_.options;
    // An interval of 0 selects the closed loop, where a free slot is refilled at once. A total
    // rate of 1000 over 4 threads gives each worker 250 per second, an interval of 4,000,000 ns.
    std::int64_t interval_ns = rate_ > 0 ? static_cast<std::int64_t>(1e9 / rate_) : 0;
    // Spreads the workers across one interval so they do not all connect together. With 4 threads
    // and 4 ms, the first starts fall at 0, 1, 2 and 3 ms.
    std::int64_t next_start = shared_.start_ns + interval_ns * index_ / std::max(1, o.threads);
    std::vector<std::size_t> free_slots;
    // Filled backwards so that slot 0 is at the back and gets used first.
    for (std::size_t i = slots_.size(); i-- > 0;) free_slots.push_back(i);
    std::array<epoll_event, 256> events{};
    std::int64_t next_sweep = 0;
    // A quarter of the silent hold, kept between 1 and 5 ms, so that holds end near their time
    // without scanning the slots on every pass. A hold of 8 ms gives 2 ms; the default 100 ms
    // would give 25 and is capped at 5.
    const std::int64_t sweep_ns =
        std::min<std::int64_t>(5'000'000, std::max<std::int64_t>(1'000'000, o.silent_hold_ms * 250'000LL));

    for (;;) {
      std::int64_t now = NowNs();
      bool may_start = now < shared_.stop_starting_ns;
      // Start what the schedule (or the closed loop) allows.
      while (may_start && !free_slots.empty() && (interval_ns == 0 || now >= next_start)) {
        // A ticket is taken only once a slot is free and the start is due, so none is spent on a
        // connection that cannot begin.
        if (shared_.tickets.fetch_sub(1, std::memory_order_relaxed) <= 0) {
          may_start = false;
          break;
        }
        std::size_t s = free_slots.back();
        free_slots.pop_back();
        Start(s, now);
        // Start can fail on the spot, for example on a refused connect. The slot is then idle
        // already and goes straight back.
        if (slots_[s].phase == Phase::kIdle) free_slots.push_back(s);
        // Advances from the planned time and not from now, so small delays in the loop do not add
        // up and lower the offered rate.
        if (interval_ns != 0) next_start += interval_ns;
        now = NowNs();
      }
      if (interval_ns != 0 && may_start && free_slots.empty() && now >= next_start) {
        // Behind schedule: all slots busy. Count it and skip the missed starts
        // rather than bursting later.
        while (next_start <= now) {
          // With a 4 ms interval, a start planned for 0 and a clock at 10 ms, the plan moves to 4,
          // 8 and then 12, and 3 late starts are counted.
          next_start += interval_ns;
          ++results_.late_starts;
        }
      }
      // The normal end: nothing is in flight and nothing more may start, because either the time
      // window or the tickets ran out.
      if (free_slots.size() == slots_.size() && (!may_start || now >= shared_.hard_stop_ns)) {
        break;
      }
      if (now >= shared_.hard_stop_ns) {
        for (std::size_t s = 0; s < slots_.size(); ++s) {
          // Visits still open get an outcome as well, which keeps the sum of outcomes equal to
          // started.
          if (slots_[s].phase != Phase::kIdle) Finish(s, Outcome::kTimeout, now);
        }
        break;
      }
      // A short wait even when no socket is ready, because deadlines, sweeps and the stop times
      // are noticed only when the loop comes round.
      int wait_ms = 5;
      if (interval_ns != 0 && may_start && !free_slots.empty()) {
        std::int64_t until = next_start - now;
        // Rounds up to whole milliseconds: 1,200,000 ns becomes 2 ms. Rounding down would turn the
        // last fraction of a millisecond into a wait of 0 and spin until the start is due.
        wait_ms = until <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(5, (until + 999'999) / 1'000'000));
      }
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
      // An interrupted wait leaves n at -1. The event loop below then runs zero times and the pass
      // goes on with the sweep.
      if (n < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        std::exit(1);
      }
      now = NowNs();
      for (int i = 0; i < n; ++i) {
        std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
        auto s = static_cast<std::size_t>(data & 0xFFFFFFFFu);
        auto gen = static_cast<std::uint32_t>(data >> 32);
        if (s >= slots_.size() || slots_[s].generation != gen || slots_[s].phase == Phase::kIdle) {
          continue;  // an event of a connection already finished in this batch
        }
        // One receive per event is enough. The registration is level-triggered, so unread data
        // makes the next epoll_wait report the socket again.
        OnReadable(s, now);
        if (slots_[s].phase == Phase::kIdle) free_slots.push_back(s);
      }
      if (now >= next_sweep) {
        next_sweep = now + sweep_ns;
        // Time limits are enforced here alone, as a silent server raises no event. A slot can
        // overrun its deadline by about one sweep interval plus one wait.
        for (std::size_t s = 0; s < slots_.size(); ++s) {
          Slot& c = slots_[s];
          if (c.phase == Phase::kIdle || now < c.deadline_ns) continue;
          if (c.phase == Phase::kSilent) {
            // The hold is over: what arrived so far was checked as it came.
            if (c.got == kPromptBlockSize) ++results_.silent_served;
            Finish(s, Outcome::kOk, now);
          } else {
            Finish(s, Outcome::kTimeout, now);
          }
          free_slots.push_back(s);
        }
      }
    }
    ::close(epoll_);
  }

  Results& results() { return results_; }

 private:
  // Draws from the weights by subtraction. With 4, 3, 2, 1 the total is 10; for r = 8, taking off
  // 4 and then 3 leaves 1, which is below 2, so the visitor accepts. Since r is below the total,
  // the loop always returns and the last line only completes the function.
  Behaviour Pick() {
    const Options& o = *shared_.options;
    if (!o.mix) return o.behaviour;
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    int total = o.mix_weights[0] + o.mix_weights[1] + o.mix_weights[2] + o.mix_weights[3];
    auto r = static_cast<int>(rng_ % static_cast<std::uint64_t>(total));
    for (std::size_t i = 0; i < 4; ++i) {
      if (r < o.mix_weights[i]) return static_cast<Behaviour>(i);
      r -= o.mix_weights[i];
    }
    return Behaviour::kPrompt;
  }

  // Opens a visit in a free slot. The counters go up before the socket exists, so an attempt that
  // fails at once still counts as started and still adds its expected bytes. On failure it calls
  // Finish and leaves the slot idle for Run to see.
  void Start(std::size_t s, std::int64_t now) {
    const Options& o = *shared_.options;
    Slot& c = slots_[s];
    c.behaviour = Pick();
    c.generation++;
    c.start_ns = now;
    c.first_ns = 0;
    c.got = 0;
    c.total = 0;
    c.phase = Phase::kPrompt;
    // One limit for the whole visit, from connect to the last byte. It is not renewed when the
    // prompt is complete or the answer is sent.
    c.deadline_ns = now + static_cast<std::int64_t>(o.timeout_ms) * 1'000'000;
    if (c.behaviour == Behaviour::kSilent) {
      c.phase = Phase::kSilent;
      c.deadline_ns = now + static_cast<std::int64_t>(o.silent_hold_ms) * 1'000'000;
    }
    ++results_.started;
    ++results_.per_behaviour[static_cast<std::size_t>(c.behaviour)];
    results_.bytes_expected += static_cast<std::int64_t>(ExpectedBytes(c.behaviour));

    // The counter is shared by all workers, so the ports are loaded evenly across the whole run
    // and not just per thread. With 3 ports, k = 7 picks index 1.
    std::uint64_t k = shared_.next_port.fetch_add(1, std::memory_order_relaxed);
    std::uint16_t port = o.ports[k % o.ports.size()];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      Finish(s, Outcome::kNoSocket, now);
      return;
    }
    int on = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a non-blocking socket EINPROGRESS is the usual answer and no failure; the result arrives
    // later through epoll.
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      // errno is evaluated before Finish runs, whose close could overwrite it.
      Finish(s, errno == ECONNREFUSED ? Outcome::kConnectRefused
                : (errno == EADDRNOTAVAIL || errno == EAGAIN) ? Outcome::kNoSocket
                                                              : Outcome::kConnectFailed,
             now);
      return;
    }
    // Waiting for input alone is enough: the first byte proves the
    // connection, and a failed connect shows as an error event.
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Packs generation and slot into one value that Run takes apart again: generation 2 in slot 3
    // becomes 0x0000000200000003.
    ev.data.u64 = (static_cast<std::uint64_t>(c.generation) << 32) | s;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
      Finish(s, Outcome::kNoSocket, now);
    }
  }

  // Advances one visit by a single receive. The phase decides how much to read and how to check
  // it, and each path either ends the visit through Finish or leaves it waiting for the next
  // event.
  void OnReadable(std::size_t s, std::int64_t now) {
    Slot& c = slots_[s];
    char buf[kPromptBlockSize + 1];
    std::size_t want = sizeof buf;  // one more than a block shows extra bytes
    // Reads no further than the current block, so bytes of the following block stay in the socket
    // for the next phase.
    if (c.phase == Phase::kPrompt || c.phase == Phase::kSilent) want = kPromptBlockSize - c.got;
    if (c.phase == Phase::kWelcome) want = kWelcomeBlockSize - c.got;
    // A receive of 0 bytes would return 0 and look like a close by the server. Asking for more
    // here also reveals bytes sent after the complete prompt.
    if (c.phase == Phase::kSilent && want == 0) want = sizeof buf;
    ssize_t n = ::recv(c.fd, buf, want, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      Outcome o = Outcome::kReset;
      // Nothing received yet means the error may be the delayed result of connect. A reset keeps
      // its own outcome even then, by the next line.
      if (c.total == 0) o = errno == ECONNREFUSED ? Outcome::kConnectRefused : Outcome::kConnectFailed;
      if (c.total == 0 && errno == ECONNRESET) o = Outcome::kReset;
      Finish(s, o, now);
      return;
    }
    if (n == 0) {
      // An orderly close is the expected end only after the refusal.
      Finish(s, c.phase == Phase::kAwaitClose ? Outcome::kOk : Outcome::kEarlyClose, now);
      return;
    }
    auto got = static_cast<std::size_t>(n);
    // The value now was taken once after epoll_wait, so all events of a batch share it. Latencies
    // therefore measure when the loop woke up, not when this receive returned.
    if (c.first_ns == 0) c.first_ns = now;
    c.total += got;
    results_.bytes_received += n;
    switch (c.phase) {
      case Phase::kPrompt:
      case Phase::kSilent: {
        // Only a silent visitor with the full prompt can get here, since every other read in these
        // two phases is limited to what the block still lacks.
        if (c.got + got > kPromptBlockSize) {
          Finish(s, Outcome::kExtraBytes, now);
          return;
        }
        for (std::size_t i = 0; i < got; ++i) {
          std::size_t at = c.got + i;
          // The block is the prompt text padded with zero bytes up to its fixed size, and the
          // padding is checked like the text.
          char want_byte = at < kPromptText.size() ? kPromptText[at] : '\0';
          if (buf[i] != want_byte) {
            Finish(s, Outcome::kMismatch, now);
            return;
          }
        }
        c.got += got;
        // A full prompt does not end a silent visit. The sweep in Run does that when the hold is
        // over.
        if (c.got < kPromptBlockSize || c.phase == Phase::kSilent) return;
        if (c.behaviour == Behaviour::kPrompt) {
          Finish(s, Outcome::kOk, now);
          return;
        }
        char answer = c.behaviour == Behaviour::kAccept ? 'y' : 'n';
        // Sent only after the whole prompt has been verified. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the process.
        if (::send(c.fd, &answer, 1, MSG_NOSIGNAL) != 1) {
          Finish(s, Outcome::kSendFailed, now);
          return;
        }
        c.got = 0;
        c.phase = c.behaviour == Behaviour::kAccept ? Phase::kWelcome : Phase::kAwaitClose;
        return;
      }
      case Phase::kWelcome:
        // The read size was limited to what the welcome still lacks, so this copy cannot run past
        // the array.
        std::memcpy(c.welcome + c.got, buf, got);
        c.got += got;
        if (c.got < kWelcomeBlockSize) return;
        Finish(s, varnholt::bench::IsWelcomeBlock(c.welcome, c.got) ? Outcome::kOk : Outcome::kMismatch,
               now);
        return;
      case Phase::kAwaitClose:
        // After a refusal only a close is expected, so any byte counts as extra.
        Finish(s, Outcome::kExtraBytes, now);
        return;
      case Phase::kIdle:
        return;
    }
  }

  // The single exit of every visit: closes the socket, which also takes it out of the epoll set,
  // and records the outcome. fd may be -1 when socket() failed. A first-byte time is kept even if
  // the visit failed later; a completion time only for successes.
  void Finish(std::size_t s, Outcome outcome, std::int64_t now) {
    Slot& c = slots_[s];
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.phase = Phase::kIdle;
    results_.outcomes[static_cast<std::size_t>(outcome)]++;
    results_.last_finish_ns = std::max(results_.last_finish_ns, now);
    if (c.first_ns != 0) results_.first_byte_ns.push_back(c.first_ns - c.start_ns);
    // A silent visitor's end is its own hold, not the server's answer.
    if (outcome == Outcome::kOk && c.behaviour != Behaviour::kSilent) {
      results_.complete_ns.push_back(now - c.start_ns);
    }
  }

  Shared& shared_;
  int index_;
  std::vector<Slot> slots_;
  double rate_;
  int epoll_ = -1;
  std::uint64_t rng_;
  Results results_;
};

// Raises the soft limit as far as the hard limit allows and never lowers it. Failure is not
// reported; missing descriptors then appear as no_socket outcomes.
void RaiseDescriptorLimit(std::size_t needed) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur >= needed) return;
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, needed);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

std::string JsonEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (u < 0x20) {
      char tmp[8];
      std::snprintf(tmp, sizeof tmp, "\\u%04x", u);
      out += tmp;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string JsonSummary(const Summary& s) {
  char tmp[160];
  std::snprintf(tmp, sizeof tmp, "{\"p50\":%.1f,\"p99\":%.1f,\"max\":%.1f,\"n\":%zu}", s.p50, s.p99,
                s.max, s.count);
  return tmp;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  // The extra 64 leave room for the standard streams and one epoll descriptor per worker.
  RaiseDescriptorLimit(static_cast<std::size_t>(o.concurrency) + 64);

  Shared shared;
  shared.options = &o;
  shared.tickets = o.max_connections;
  shared.start_ns = NowNs();
  shared.stop_starting_ns = shared.start_ns + static_cast<std::int64_t>(o.duration_s * 1e9);
  // Leaves time for the last visitor to use its full timeout or hold, plus half a second. With the
  // defaults this is 5 + 10 + 0.1 + 0.5 = 15.6 seconds after the start.
  shared.hard_stop_ns = shared.stop_starting_ns + static_cast<std::int64_t>(o.timeout_ms) * 1'000'000 +
                        static_cast<std::int64_t>(o.silent_hold_ms) * 1'000'000 + 500'000'000;

  std::vector<Worker> workers;
  workers.reserve(static_cast<std::size_t>(o.threads));
  for (int t = 0; t < o.threads; ++t) {
    // Hands the remainder to the first workers: 10 connections over 4 threads become 3, 3, 2 and
    // 2.
    int slots = o.concurrency / o.threads + (t < o.concurrency % o.threads ? 1 : 0);
    workers.emplace_back(shared, t, slots, o.rate / o.threads);
  }
  std::vector<std::thread> threads;
  // The threads hold references into the vector, so it must not grow or be destroyed before they
  // are joined.
  for (auto& w : workers) threads.emplace_back([&w] { w.Run(); });
  for (auto& t : threads) t.join();

  Results all;
  for (auto& w : workers) {
    Results& r = w.results();
    for (std::size_t i = 0; i < all.outcomes.size(); ++i) all.outcomes[i] += r.outcomes[i];
    for (std::size_t i = 0; i < all.per_behaviour.size(); ++i) all.per_behaviour[i] += r.per_behaviour[i];
    all.started += r.started;
    all.silent_served += r.silent_served;
    all.late_starts += r.late_starts;
    all.bytes_received += r.bytes_received;
    all.bytes_expected += r.bytes_expected;
    all.last_finish_ns = std::max(all.last_finish_ns, r.last_finish_ns);
    all.first_byte_ns.insert(all.first_byte_ns.end(), r.first_byte_ns.begin(), r.first_byte_ns.end());
    all.complete_ns.insert(all.complete_ns.end(), r.complete_ns.begin(), r.complete_ns.end());
  }

  std::int64_t ok = all.outcomes[static_cast<std::size_t>(Outcome::kOk)];
  // Works because each start is finished exactly once, so whatever is not kOk is an error of some
  // kind.
  std::int64_t errors = all.started - ok;
  std::int64_t mismatches = 0;
  for (std::size_t i = 0; i < all.outcomes.size(); ++i) {
    if (IsByteMismatch(static_cast<Outcome>(i))) mismatches += all.outcomes[i];
  }
  // Measured up to the last finished visit, not the end of the window. The floor of 1 ns keeps the
  // division below valid when nothing was started.
  double elapsed = static_cast<double>(std::max<std::int64_t>(all.last_finish_ns - shared.start_ns, 1)) / 1e9;
  // A paced run's last start falls up to one interval before the end of
  // its window; the window is the time the rate was offered over.
  if (o.rate > 0 && all.started < o.max_connections) elapsed = std::max(elapsed, o.duration_s);
  // Only successful visits count towards the throughput.
  double rate = static_cast<double>(ok) / elapsed;
  double started = static_cast<double>(std::max<std::int64_t>(all.started, 1));
  Summary first = Summarise(all.first_byte_ns);
  Summary complete = Summarise(all.complete_ns);

  std::string behaviour = o.mix ? "mix" : kBehaviourNames[static_cast<std::size_t>(o.behaviour)];
  // The label goes through a std::string because its length is up to the caller; the fixed buffer
  // holds just numbers and known names.
  std::string json = "{\"tool\":\"varnholt_loadgen\",\"label\":\"" + JsonEscape(o.label) + "\"";
  char tmp[512];
  std::snprintf(tmp, sizeof tmp,
                ",\"behaviour\":\"%s\",\"ports\":%zu,\"concurrency\":%d,\"threads\":%d,"
                "\"rate_target\":%.1f,\"duration_s\":%.3f,\"elapsed_s\":%.3f,"
                "\"started\":%" PRId64 ",\"ok\":%" PRId64 ",\"errors_total\":%" PRId64
                ",\"conn_per_s\":%.1f,\"conn_per_s_per_port\":%.2f,"
                "\"bytes_per_conn\":{\"expected\":%.1f,\"received\":%.1f},\"mismatches\":%" PRId64
                ",\"silent_served\":%" PRId64 ",\"late_starts\":%" PRId64,
                behaviour.c_str(), o.ports.size(), o.concurrency, o.threads, o.rate, o.duration_s,
                elapsed, all.started, ok, errors, rate, rate / static_cast<double>(o.ports.size()),
                static_cast<double>(all.bytes_expected) / started,
                static_cast<double>(all.bytes_received) / started, mismatches, all.silent_served,
                all.late_starts);
  json += tmp;
  json += ",\"first_byte_us\":" + JsonSummary(first) + ",\"complete_us\":" + JsonSummary(complete);
  json += ",\"errors\":{";
  bool comma = false;
  // Starts at 1 to leave out kOk. Errors with a count of 0 are still printed, so the JSON has the
  // same keys in every run.
  for (std::size_t i = 1; i < all.outcomes.size(); ++i) {
    std::snprintf(tmp, sizeof tmp, "%s\"%s\":%" PRId64, comma ? "," : "", kOutcomeNames[i], all.outcomes[i]);
    json += tmp;
    comma = true;
  }
  json += "},\"visitors\":{";
  for (std::size_t i = 0; i < all.per_behaviour.size(); ++i) {
    std::snprintf(tmp, sizeof tmp, "%s\"%s\":%" PRId64, i ? "," : "", kBehaviourNames[i], all.per_behaviour[i]);
    json += tmp;
  }
  json += "}}";
  std::printf("%s\n", json.c_str());
  std::fflush(stdout);

  std::string error_text;
  for (std::size_t i = 1; i < all.outcomes.size(); ++i) {
    if (all.outcomes[i] == 0) continue;
    std::snprintf(tmp, sizeof tmp, " %s=%" PRId64, kOutcomeNames[i], all.outcomes[i]);
    error_text += tmp;
  }
  std::fprintf(stderr,
               "%s%s%s %zu port(s) x%d: %.0f conn/s (%.1f/port), %" PRId64 " ok of %" PRId64
               ", mismatches %" PRId64 ", first byte p50/p99/max %.0f/%.0f/%.0f us, "
               "complete p50/p99/max %.0f/%.0f/%.0f us, errors:%s\n",
               o.label.empty() ? "" : o.label.c_str(), o.label.empty() ? "" : ": ", behaviour.c_str(),
               o.ports.size(), o.concurrency, rate, rate / static_cast<double>(o.ports.size()), ok,
               all.started, mismatches, first.p50, first.p99, first.max, complete.p50, complete.p99,
               complete.max, error_text.empty() ? " none" : error_text.c_str());
  // Failed visits do not change the exit status, so a script has to read the counts in the JSON
  // line. Bad options exit with 2 and a failing epoll with 1.
  return 0;
}
