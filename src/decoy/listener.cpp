#include "decoy/listener.h"

#include <cstdint>
#include <string>
#include <utility>

#include "config/product.h"
#include "decoy/alarm.h"
#include "decoy/connection_log.h"
#include "decoy/dialogue.h"
#include "decoy/reaper.h"
#include "decoy/waits.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/descriptors.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "records/connection_info.h"

namespace varnholt::decoy {

namespace {

// Out of descriptors: wait for some to come free instead of spinning.
constexpr int kDescriptorPauseMs = 100;
constexpr std::size_t kFinalReadSize = 256;

// The final read: a visitor that has closed gets its disconnect record;
// one that is still there is held until it goes or the hold runs out.
void FinishConnection(platform::Socket connection, const records::ConnectionInfo& info) {
  char discard[kFinalReadSize];
  auto r = platform::ReceiveInTime(connection, discard, sizeof discard);
  if (!r) return;  // a reset: nothing to record, nothing to hold
  switch (r->what) {
    case platform::Received::kClosed:
      WriteDisconnectRecord(info, platform::ReadLocalTime());
      break;
    case platform::Received::kData:
    case platform::Received::kNothing:
      HoldConnection(std::move(connection));
      break;
  }
}

// Serves one accepted visitor; false when the listener must end.
bool ServeConnection(platform::Socket connection, const records::ConnectionInfo& info) {
  if (config::ReadAlarmFlag()) RingAlarm();
  platform::LocalTimestamp now = platform::ReadLocalTime();
  if (!config::ConsoleTitleIntact()) platform::EndProcess(1);
  WriteConnectRecord(info, now);
  switch (ServeDecoy(connection)) {
    case DecoyOutcome::kRefused:
      return true;
    case DecoyOutcome::kStop:
      // The visitor sees no close from us; the reaper releases it.
      HoldConnection(std::move(connection));
      return false;
    case DecoyOutcome::kFinished:
      break;
  }
  FinishConnection(std::move(connection), info);
  return true;
}

// Held connections get only the descriptors that the listeners can spare,
// so that every accepted visitor can still be served and recorded.
void BudgetHolds(std::size_t listeners) {
  platform::DescriptorUse use = platform::QueryDescriptorUse();
  HoldBudget budget = PlanHoldBudget(use.limit, use.open, listeners);
  SetHoldBudget(budget.holds);
  if (budget.reserve_kept) return;
  platform::WriteErrorLine("varnholt: the descriptor limit of " + std::to_string(use.limit) +
                           " is below the " + std::to_string(budget.reserve) + " needed with " +
                           std::to_string(listeners) + (listeners == 1 ? " port" : " ports") +
                           ": no connection is held open, and records may miss " + kLogFileName);
}

void ReportUnopenedPort(std::uint16_t port, const std::string& reason) {
  platform::WriteErrorLine("varnholt: port " + std::to_string(port) + ": cannot listen: " + reason);
}

}  // namespace

void StartListeners(const config::PortList& ports) {
  if (!ports.empty()) BudgetHolds(ports.size());
  for (int port : ports) platform::StartThread([port] { ListenerMain(port); });
}

int ListenerMain(int port) {
  auto port16 = static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xffffu);
  // A port that cannot be opened is only said on standard error: the
  // console's own lines and the other ports go on as before.
  if (platform::Status started = platform::StartSockets(); !started) {
    ReportUnopenedPort(port16, started.error());
    return 0;
  }
  platform::Result<platform::Socket> opened = platform::ListenTcp(port16, kListenBacklog);
  if (!opened) {
    ReportUnopenedPort(port16, opened.error());
    return 0;
  }
  platform::Socket listener = std::move(*opened);
  for (;;) {
    auto accepted = platform::AcceptConnection(listener, kClientWaitMs);
    if (accepted.status == platform::AcceptStatus::kOutOfDescriptors) {
      platform::SleepMilliseconds(kDescriptorPauseMs);
      continue;
    }
    // No visitor within the time limit (kNone), or one that went before it
    // was taken (kFailed): wait for the next.
    if (accepted.status != platform::AcceptStatus::kAccepted) continue;
    records::ConnectionInfo info{accepted.client_octets, port16};
    // Returning closes the listening socket: later visitors are refused at
    // once instead of waiting in a backlog nobody serves.
    if (!ServeConnection(std::move(accepted.connection), info)) return 0;
  }
}

}  // namespace varnholt::decoy
