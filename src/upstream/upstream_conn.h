#pragma once
// A connection to a node: plain TCP for SOCKS5, or the Shadowsocks AEAD stream over TCP.
// All of a connection's operations run on its socket's executor (one event loop's thread), one
// coroutine per direction at most.

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssproxy/method.h"

namespace zundra {

// One direction's copy buffer of a relayed connection: 32 KiB, held only while bytes pass
// through it. It is taken from the thread's free list when a read has something to read into,
// and given back once the bytes are out and nothing undecoded is kept, so an idle connection
// holds no buffer at all, and short connections reuse the same warm memory instead of making the
// heap grow, shrink and fault fresh pages in. An encrypted stream keeps the bytes it could not
// decode yet in it between reads; it grows only when a node sends a chunk larger than any
// standard sender makes (a grown buffer is freed, not listed).
class RelayBuffer {
 public:
  static constexpr size_t kSize = 32768;
  static constexpr size_t kPooled = 64;  // free buffers kept per thread
  RelayBuffer() = default;
  ~RelayBuffer();
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;
  // The whole buffer, taken first when not held.
  std::span<uint8_t> bytes() {
    hold();
    return {data_.get(), capacity_};
  }
  // Gives the memory back unless it keeps undecoded bytes.
  void release();
  bool held() const { return data_ != nullptr; }

 private:
  friend class UpstreamConn;
  void hold();
  void grow(size_t capacity);

  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = kSize;
  size_t begin_ = 0;  // undecoded bytes kept at [begin_, end_)
  size_t end_ = 0;
};

// Limits of a node connection: the connect, then the handshake and request after it.
inline constexpr auto kNodeConnectLimit = std::chrono::seconds(5);
inline constexpr auto kNodeHandshakeLimit = std::chrono::seconds(5);

// Keep-alive with a 30 s period, for the connections of a relay.
Status enableKeepAlive(asio::ip::tcp::socket& socket);
// The same for a listener whose accepted connections take its settings over.
Status enableKeepAlive(asio::ip::tcp::acceptor& listener);

class UpstreamConn {
 public:
  using Socket = asio::ip::tcp::socket;
  static constexpr size_t kMaxPieces = 16;

  // A plain connection (SOCKS5).
  explicit UpstreamConn(Socket socket);
  // The Shadowsocks stream of the method with the node's password; nothing is sent yet.
  UpstreamConn(Socket socket, const ssproxy::MethodSpec& method, std::string_view password);
  ~UpstreamConn();
  UpstreamConn(const UpstreamConn&) = delete;
  UpstreamConn& operator=(const UpstreamConn&) = delete;

  // The TCP connection underneath.
  Socket& socket() { return socket_; }
  bool isShadowsocks() const { return stream_ != nullptr; }

  // Resolves host and port and connects, within the deadline.
  asio::awaitable<Status> connect(const std::string& host, int port);

  // Operations still waiting when the deadline passes, and any started after it, fail with
  // the time-out error.
  void setDeadline(std::chrono::steady_clock::duration fromNow);
  void clearDeadline();

  // Writes all bytes: as they are on a plain connection, as stream chunks on Shadowsocks
  // (the salt goes first, with the first write).
  asio::awaitable<Status> writeAll(std::span<const uint8_t> data);
  // Reads exactly buffer.size() raw bytes of the TCP connection (the SOCKS5 handshake).
  asio::awaitable<Status> readExactly(std::span<uint8_t> buffer);

  // ---- relay I/O: no copies and no allocation per transfer ----

  // Where the process's bytes are read into so that sending needs no copy: the whole buffer
  // for a plain connection; for a stream, two regions of 16256 bytes that leave room for the
  // framing of two chunks. Takes the buffer when it is not held; the caller releases it once
  // the bytes were sent.
  std::array<asio::mutable_buffer, 2> sendRegions(RelayBuffer& buffer) const;
  struct SendOutcome {
    size_t taken = 0;  // process bytes that reached the node (whole chunks on a stream)
    Status status;
  };
  // Sends the first `n` bytes read into sendRegions(buffer).
  asio::awaitable<SendOutcome> sendRead(RelayBuffer& buffer, size_t n);
  // A Shadowsocks stream's request together with the process's first bytes: the target address
  // sealed as the first chunk, then the first `n` bytes read into sendRegions(buffer), all in
  // one write with the salt. The node gets the same stream as from writeAll(target) followed by
  // sendRead(buffer, n), in one segment instead of two. `requestSent` tells whether the request
  // itself went out; `data` counts the process bytes as sendRead does.
  struct RequestOutcome {
    bool requestSent = false;
    SendOutcome data;
  };
  asio::awaitable<RequestOutcome> sendRequestWith(std::span<const uint8_t> target, RelayBuffer& buffer, size_t n);

  // The node's next bytes for the process, as pieces inside `buffer`. The same buffer must be
  // passed on every call: a stream keeps partial chunks in it. While it waits for the node, the
  // buffer is released unless it keeps such a chunk; the pieces stay valid until the next call.
  struct Received {
    std::array<asio::const_buffer, kMaxPieces> pieces{};
    size_t count = 0;
    size_t bytes = 0;
    std::span<const asio::const_buffer> view() const { return {pieces.data(), count}; }
  };
  asio::awaitable<Result<Received>> receive(RelayBuffer& buffer);

  // Ends the sending side (plain connections; a stream is never half-closed).
  void shutdownSend();
  void close();
  std::string remoteAddress() const;

 private:
  struct Deadline;
  struct Stream;

  Error ioError(const std::error_code& ec) const;
  bool expired() const;
  asio::awaitable<Status> writeBuffers(std::span<const asio::const_buffer> buffers, size_t* written);
  // Seals the read bytes in place and writes them after the pending salt and `before` (sealed
  // already); tells through `beforeSent` whether those went out whole.
  asio::awaitable<SendOutcome> sendSealed(asio::const_buffer before, RelayBuffer& buffer, size_t n, bool* beforeSent);

  Socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<Deadline> deadline_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace zundra
