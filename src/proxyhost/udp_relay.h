#pragma once
// The UDP relay: intercepted datagrams, taken from the driver's traffic source one at a time and
// in order, sent through their processes' nodes on one association per process socket (a UDP
// socket aimed at a Shadowsocks node, or a SOCKS5 node's UDP relay granted on a control
// connection that lives as long as the association); the nodes' replies go back to the process
// through the source.

#include <asio/any_io_executor.hpp>

#include <stop_token>

#include "proxyhost/relay_context.h"
#include "proxyhost/traffic_source.h"

namespace zundra {

// Starts the send loop on `executor`, counted in the context's workers; it ends when the stop
// token fires or the source closes. Associations and their reader tasks live on the same loop.
void startUdpRelay(RelayContext& context, TrafficSource& source, std::stop_token stop,
                   const asio::any_io_executor& executor);

}  // namespace zundra
