#pragma once
// Polls a condition until it holds or the limit passes: for state that other
// threads change where there is nothing to await. Bounded in time always.
#include <chrono>
#include <thread>

namespace p2p::testing {

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace p2p::testing
