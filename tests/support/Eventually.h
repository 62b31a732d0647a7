#pragma once

#include <chrono>
#include <thread>

// Polls cond every 5 ms until it holds; false when wait passes first. For conditions another
// thread makes true; a window test polls with a loop that runs the event loop (WaitUntil in
// tests/client/ClientTestSupport.h). Not with QTRY_ macros: they report to QtTest, and under
// GoogleTest one that times out returns from the test without any failure.
template <typename TCond>
bool Eventually(TCond cond, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
