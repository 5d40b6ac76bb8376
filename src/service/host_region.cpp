/*
 * Turns a host into raw address bytes and looks those up in the region database. Text that parses
 * as an address skips the resolver; other text is resolved on a private io_context that blocks the
 * calling thread until an answer or a stop. No database, a failed resolve and a stop all give the
 * unknown region.
 */
#include "service/host_region.h"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "service/app_paths.h"

namespace zundra {

namespace {

std::string lookupAddress(const IPRegionDatabase& db, const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    return db.Lookup(bytes);
  }
  const auto bytes = ip.to_v6().to_bytes();
  return db.Lookup(bytes);
}

// The first IPv4 address among the host's addresses, else the first address.
std::optional<asio::ip::address> resolveHost(std::stop_token stop, const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::optional<asio::ip::address> chosen;
  resolver.async_resolve(host, "", asio::ip::resolver_base::flags(), [&](const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
    if (ec) return;
    for (const auto& entry : results) {
      auto ip = entry.endpoint().address();
      // An IPv4-mapped IPv6 address counts as IPv4 here, but keeps its 16-byte form for the
      // lookup.
      const bool v4 = ip.is_v4() || ip.to_v6().is_v4_mapped();
      if (v4) {
        chosen = ip;
        return;
      }
      if (!chosen) chosen = ip;
    }
  });
  // The callback may run on the thread that requests the stop, so it posts the cancellation to the
  // io_context instead of touching the resolver directly. Declared last, it is destroyed before
  // the objects it refers to.
  std::stop_callback onStop(stop, [&] { asio::post(io, [&] { resolver.cancel(); io.stop(); }); });
  io.run();
  if (stop.stop_requested()) return std::nullopt;
  return chosen;
}

}  // namespace

const IPRegionDatabase* defaultRegionDatabase() {
  // Concurrent first callers wait for this one initialisation. The static keeps ownership, so
  // callers must not delete the pointer.
  static const std::unique_ptr<IPRegionDatabase> db = []() -> std::unique_ptr<IPRegionDatabase> {
    const std::string path = DataAssetPath({kRegionDatabaseFileName});
    std::error_code ec;
    // A file whose attributes cannot be read is no database.
    if (!std::filesystem::exists(path, ec) || ec) return nullptr;
    auto loaded = LoadIPRegionDatabase(path);
    if (!loaded) return nullptr;
    return std::make_unique<IPRegionDatabase>(std::move(*loaded));
  }();
  return db.get();
}

std::string LookupHostRegion(std::stop_token stop, std::string_view host, const IPRegionDatabase* db) {
  if (db == nullptr) return std::string(kUnknownRegion);
  // Brackets are stripped for the literal test only: "[::1]" parses as "::1", while the resolver
  // gets the original text.
  std::string_view literal = host;
  while (!literal.empty() && (literal.front() == '[' || literal.front() == ']')) literal.remove_prefix(1);
  while (!literal.empty() && (literal.back() == '[' || literal.back() == ']')) literal.remove_suffix(1);
  std::error_code ec;
  const auto ip = asio::ip::make_address(std::string(literal), ec);
  if (!ec) return lookupAddress(*db, ip);
  auto resolved = resolveHost(std::move(stop), std::string(host));
  if (!resolved) return std::string(kUnknownRegion);
  return lookupAddress(*db, *resolved);
}

}  // namespace zundra
