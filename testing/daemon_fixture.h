// Test support: the fixture of tests that run the real kestrune binary, and
// the move of a daemon from clear text to mutual TLS that several of them
// walk through.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "testing/daemon.h"
#include "testing/fake_systemctl/fake_systemctl.h"
#include "testing/testpki.h"

namespace kestrune::testing {

// One fake systemctl for the whole test program, made by the first suite that
// starts (before any test starts a thread); every test starts with an empty
// /etc/kubernetes, a reset fake and a fresh scratch directory named after it.
class DaemonTest : public ::testing::Test {
 protected:
  // Makes the program's fake systemctl on first use.
  static void SetUpTestSuite();
  // Empties /etc/kubernetes, resets the fake and makes the scratch directory.
  void SetUp() override;
  // Releases calls that a test left held.
  void TearDown() override;

  // The program's fake systemctl.
  static FakeSystemctl& Systemctl();

  // The test's scratch directory.
  const std::string& Dir() const { return dir_; }

  // Starts a daemon with `opts` (in Dir() when its dir is empty, with debug
  // lines) and waits up to 30 seconds until it accepts connections.
  std::unique_ptr<Daemon> Start(DaemonOpts opts = {.debug = true});

  // Stops `daemon` with SIGTERM and expects an orderly exit with status 0.
  static void Stop(Daemon& daemon);

 private:
  std::string dir_;
};

// Walks `daemon`, serving clear text, over to mutual TLS: checks that it
// logged the clear-text start, runs `deliver` (which delivers a tree with
// mutual-TLS material over clear text), stops it with SIGTERM (status 0),
// restarts it on the same configuration, and checks that it logged the secure
// start, answers SERVING over mutual TLS to `client` and refuses every one of
// RefusedClients(`ca`, `ca_cn`). Records test failures.
void DeliverThenServeMutualTLS(Daemon& daemon, const std::function<void()>& deliver,
                               const KeyPair& ca, std::string_view ca_cn, const KeyPair& client);

}  // namespace kestrune::testing
