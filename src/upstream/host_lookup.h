#pragma once
// Node host names looked up away from the event loops. The system's resolver blocks and cannot
// be interrupted, so each lookup runs on a detached thread of its own that shares only a small
// state with the waiting relay: a relay that stops waiting (its deadline passed, or the engine
// is closing) walks away at once, and the late answer is dropped. Nothing the lookup touches
// belongs to an event loop, which may be gone by the time it returns.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zundra {

// Looks a host name up and blocks until it has the addresses, or fails with the system's text.
using BlockingHostResolver = std::function<Result<std::vector<asio::ip::address>>(const std::string& host)>;

// Puts `resolver` in the system resolver's place for later lookups (an empty one restores the
// system's); returns the one it replaces. Lookups already running keep theirs.
BlockingHostResolver replaceHostResolver(BlockingHostResolver resolver);

// One lookup at a time, awaited on `executor`'s loop; cancel() and the destructor, on that loop,
// end the wait at once.
class HostLookup {
 public:
  explicit HostLookup(const asio::any_io_executor& executor);
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // The host's addresses; after cancel() the error of kind Canceled.
  asio::awaitable<Result<std::vector<asio::ip::address>>> run(const std::string& host);
  void cancel();

 private:
  struct Shared;
  void abandon();

  asio::any_io_executor executor_;
  asio::steady_timer wake_;
  std::shared_ptr<Shared> shared_;
};

// The host name's first address with `port`, for datagrams; failures read "lookup HOST: ...".
asio::awaitable<Result<asio::ip::udp::endpoint>> lookupUdpEndpoint(const std::string& host, int port);

}  // namespace zundra
