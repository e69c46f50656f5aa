// How many visitors' connections may be held open at once: as many as the
// descriptor limit leaves once every listener can still serve a visitor and
// store its record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnholt::decoy {

// However many descriptors are free, at most this many connections are held.
inline constexpr std::size_t kMaxHeldConnections = 1000;

// What the process needs open besides its held connections, so that every
// accepted visitor can still be served and recorded: the descriptors open
// at start (standard streams and the like); per listener its listening
// socket, the connection it serves and the one file it has open at a time
// while serving (log.log, config.ini or Message.ini); and a few that the
// runtime opens by itself (time zone data on the first local time). The
// reaper needs none of its own.
inline constexpr std::uint64_t kDescriptorsPerListener = 3;
inline constexpr std::uint64_t kRuntimeDescriptors = 4;

struct HoldBudget {
  std::size_t holds = 0;      // connections held at once, at most
  std::uint64_t reserve = 0;  // descriptors kept for everything else
  bool reserve_kept = true;   // false when the limit is below the reserve
};

// The holds get what the descriptor limit leaves after the reserve, at most
// kMaxHeldConnections, and none when the limit is below the reserve.
HoldBudget PlanHoldBudget(std::uint64_t descriptor_limit, std::uint64_t open_at_start,
                          std::size_t listeners);

}  // namespace varnholt::decoy
