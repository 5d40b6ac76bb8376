#include "upstream/host_lookup.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "upstream/net_error.h"

namespace zundra {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

Result<std::vector<asio::ip::address>> systemLookup(const std::string& host) {
  // A context of the lookup's own: the resolver only needs one to exist, never to run.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  auto results = resolver.resolve(host, "0", ec);
  if (ec) return netError(ec);
  std::vector<asio::ip::address> addresses;
  for (const auto& r : results) addresses.push_back(r.endpoint().address());
  if (addresses.empty()) return Error("no such host");
  return addresses;
}

std::mutex resolverMu;
BlockingHostResolver& installedResolver() {
  static BlockingHostResolver resolver;
  return resolver;
}

BlockingHostResolver currentResolver() {
  std::lock_guard lock(resolverMu);
  return installedResolver() ? installedResolver() : BlockingHostResolver(systemLookup);
}

}  // namespace

BlockingHostResolver replaceHostResolver(BlockingHostResolver resolver) {
  std::lock_guard lock(resolverMu);
  return std::exchange(installedResolver(), std::move(resolver));
}

// What the lookup's thread and the waiting side share. The thread wakes the waiter only while it
// has not walked away, and does so under the lock, so the waiter's loop is known to be alive.
struct HostLookup::Shared {
  std::mutex mu;
  bool abandoned = false;
  std::optional<asio::any_io_executor> executor;  // the waiter's loop; dropped when abandoned
  asio::steady_timer* wake = nullptr;             // the waiter's timer; used on its loop only
  std::optional<Result<std::vector<asio::ip::address>>> answer;
};

HostLookup::HostLookup(const asio::any_io_executor& executor) : executor_(executor), wake_(executor) {}

HostLookup::~HostLookup() { abandon(); }

void HostLookup::abandon() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->abandoned = true;
  shared_->executor.reset();
  shared_->wake = nullptr;
}

void HostLookup::cancel() {
  abandon();
  wake_.cancel();
}

asio::awaitable<Result<std::vector<asio::ip::address>>> HostLookup::run(const std::string& host) {
  abandon();  // a lookup before this one is of no interest any more
  auto shared = std::make_shared<Shared>();
  shared->executor = executor_;
  shared->wake = &wake_;
  shared_ = shared;
  wake_.expires_at(asio::steady_timer::time_point::max());
  try {
    std::thread([shared, host, resolve = currentResolver()] {
      std::optional<Result<std::vector<asio::ip::address>>> answer;
      try {
        answer.emplace(resolve(host));
      } catch (const std::exception& e) {
        answer.emplace(Error(e.what()));
      }
      std::lock_guard lock(shared->mu);
      if (shared->abandoned) return;
      shared->answer = std::move(answer);
      asio::post(*shared->executor, [shared] {
        std::lock_guard onLoop(shared->mu);
        if (!shared->abandoned) shared->wake->cancel();
      });
    }).detach();
  } catch (const std::system_error& e) {
    co_return Error(e.what());
  }
  co_await wake_.async_wait(kNoThrow);
  std::lock_guard lock(shared->mu);
  if (shared->abandoned || !shared->answer) co_return canceledError();
  co_return std::move(*shared->answer);
}

asio::awaitable<Result<asio::ip::udp::endpoint>> lookupUdpEndpoint(const std::string& host, int port) {
  HostLookup lookup(co_await asio::this_coro::executor);
  auto addresses = co_await lookup.run(host);
  if (!addresses) co_return addresses.error().wrap("lookup " + host);
  co_return asio::ip::udp::endpoint(addresses->front(), static_cast<uint16_t>(port));
}

}  // namespace zundra
