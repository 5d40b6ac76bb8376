#pragma once
// runEvery: a loop on a fixed beat for background tasks that poll.

#include <chrono>
#include <functional>
#include <stop_token>

namespace zundra {

// Runs `pass` on every tick of a beat of `period` until `stop` fires. The first tick comes one
// period after the call. Ticks keep to the beat: a tick that falls due while a pass runs waits
// and fires as soon as the pass ends, and any further ticks missed meanwhile are dropped, so a
// slow pass never causes a burst of catch-up passes. The token is checked before every pass.
void runEvery(std::stop_token stop, std::chrono::nanoseconds period, const std::function<void()>& pass);

}  // namespace zundra
