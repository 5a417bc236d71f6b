// Test support: waiting for a condition without a fixed sleep.
#pragma once

#include <chrono>
#include <functional>

namespace kestrune::testing {

// Polls `condition` every few milliseconds until it holds (true) or `bound`
// has passed (false). The bound is generous by default: it is there to end a
// test that would otherwise hang, not to time anything.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace kestrune::testing
