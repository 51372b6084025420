#pragma once
// Waiting until a device's own keys are on the homeserver, for the tests that run a crypto session
// against a real server (the in-process devserver).

#include <gtest/gtest.h>

#include <chrono>

#include "kit/main_loop.h"
#include "matrix/crypto/crypto_session.h"

namespace brelo::testing {

// Drives `crypto` until this device's keys are on the server: its identity keys, its one-time keys
// and its fallback key, which its first upload carries together. A peer that looks for this device
// (to encrypt to it, verify it or open an Olm session with it) finds it from then on.
//
// Sending the session's outgoing requests once is not enough: the session starts its upload on its
// own, and while that upload is on its way, a send of the outgoing requests leaves it out and ends
// at once. A failed upload is sent again here.
inline ::testing::AssertionResult ownKeysOnServer(matrix::crypto::CryptoSession& crypto,
                                                  std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto& machine = crypto.machine();
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!machine.deviceKeysUploaded()) {
    if (std::chrono::steady_clock::now() > end)
      return ::testing::AssertionFailure() << "the keys of device " << machine.deviceId() << " of "
                                           << machine.userId() << " were still not on the server after "
                                           << deadline.count() << " s";
    kit::runUntilDone(crypto.sendOutgoingRequests());
    kit::runUntil([&] { return machine.deviceKeysUploaded(); }, 500);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace brelo::testing
