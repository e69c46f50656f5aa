// The client sockets' waits: a signal that interrupts one does not make it
// start over.
#include "platform/net_client.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "loopback_server.h"

namespace varnholt::platform {
namespace {

void Ignore(int) {}

TEST(NetClient, ASignalDuringAWaitGoesOnWithTheTimeLeft) {
  // A handler without SA_RESTART: every signal interrupts the wait.
  struct sigaction action {};
  action.sa_handler = Ignore;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &before), 0);

  std::uint16_t port = 0;
  Socket listener = test::ListenOnFreePort(port, 4);
  ASSERT_TRUE(listener.Valid());
  Result<Socket> connection = ConnectTcp("127.0.0.1", port, 2000);
  ASSERT_TRUE(connection) << connection.error();
  AcceptResult silent = AcceptConnection(listener, 1000);  // never says a word
  ASSERT_EQ(silent.status, AcceptStatus::kAccepted);

  // Signals every 20 ms for up to 5 s, far longer than the wait's 400 ms.
  std::atomic<bool> done{false};
  std::atomic<bool> signalling{true};
  pthread_t waiter = ::pthread_self();
  std::thread signaller([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < end) {
      ::pthread_kill(waiter, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    signalling = false;
  });
  char buffer[16];
  Result<Receipt> got = ReceiveAnswer(*connection, buffer, sizeof buffer, 400);
  bool returned_while_signalled = signalling;
  done = true;
  signaller.join();
  ::sigaction(SIGUSR2, &before, nullptr);

  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->what, Received::kNothing);
  EXPECT_TRUE(returned_while_signalled) << "the wait started over after each signal";
}

}  // namespace
}  // namespace varnholt::platform
