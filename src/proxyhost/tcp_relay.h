#pragma once
// The TCP relay: intercepted connections, awaited from the driver's traffic source and carried
// through their processes' nodes on the engine's loops; and the engine's housekeeping of
// unclaimed records, idle relays and closed endpoints.

#include <asio/any_io_executor.hpp>

#include <stop_token>
#include <vector>

#include "base/bounded_queue.h"
#include "proxyhost/interception_events.h"
#include "proxyhost/relay_context.h"
#include "proxyhost/traffic_source.h"

namespace zundra {

// Starts an accept loop for each of the source's listeners, on that listener's loop of `loops`
// (the ones the source was opened with), and the cleanup loop on the first; each is counted in
// the context's workers and ends when the stop token fires.
void startTcpRelay(RelayContext& context, TrafficSource& source, std::stop_token stop,
                   const std::vector<asio::any_io_executor>& loops);

// Takes close notices of the driver until the stop token fires (a thread of its own: the
// notices come through a blocking queue).
void closedLoop(BoundedQueue<ClosedEvent>& events, RelayContext& context, TrafficSource& source, std::stop_token stop);

}  // namespace zundra
