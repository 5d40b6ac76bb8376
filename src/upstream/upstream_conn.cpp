#include "upstream/upstream_conn.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/socket_options.h"
#include "upstream/net_error.h"
#include "upstream/proxy_address.h"
#include "ssproxy/kdf.h"
#include "ssproxy/stream_codec.h"

namespace zundra {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kKeepAlivePeriod = std::chrono::seconds(30);

// Layout of a send buffer on a stream: two chunks sealed in place, so the process's bytes are
// read straight into the payload slots.
constexpr size_t kPieceSize = ssproxy::kRelayChunkPayload;
constexpr size_t kFirstPayloadAt = ssproxy::kLengthBlockSize;
constexpr size_t kSecondChunkAt = kPieceSize + ssproxy::kChunkOverhead;
constexpr size_t kSecondPayloadAt = kSecondChunkAt + ssproxy::kLengthBlockSize;
constexpr size_t kSecondPayloadMax = kPieceSize;
static_assert(kSecondChunkAt + kSecondPayloadMax + ssproxy::kChunkOverhead <= RelayBuffer::kSize);

Error endError(size_t got) { return got == 0 ? endOfStream() : unexpectedEnd(); }

}  // namespace

namespace {

// Buffers of ended connections, for the next ones.
struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<uint8_t[]>> free;
};
BufferPool& bufferPool() {
  static BufferPool* const pool = new BufferPool();  // outlives every connection
  return *pool;
}

}  // namespace

RelayBuffer::RelayBuffer() : capacity_(kSize) {
  auto& pool = bufferPool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      data_ = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  if (!data_) data_.reset(new uint8_t[kSize]);
}

RelayBuffer::~RelayBuffer() {
  if (capacity_ != kSize) return;  // a grown buffer is not kept
  auto& pool = bufferPool();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < kPooled) pool.free.push_back(std::move(data_));
}

void RelayBuffer::grow(size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
  std::memcpy(bigger.get(), data_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  data_ = std::move(bigger);
  capacity_ = capacity;
}

Status enableKeepAlive(asio::ip::tcp::socket& socket) {
  return platform::SetTcpKeepAlive(static_cast<platform::NativeSocket>(socket.native_handle()), kKeepAlivePeriod);
}

// Shared with the timer's handler, which may run after the connection is gone.
struct UpstreamConn::Deadline {
  asio::ip::tcp::socket* socket = nullptr;
  asio::ip::tcp::resolver* resolver = nullptr;
  uint64_t generation = 0;
  bool expired = false;
};

struct UpstreamConn::Stream {
  Stream(const ssproxy::MethodSpec& method, std::string_view password)
      : key(method, ssproxy::evpBytesToKey(password, method.KeyLen)), sealer(key), opener(key) {}

  ssproxy::StreamKey key;
  ssproxy::StreamSealer sealer;
  ssproxy::StreamOpener opener;
  std::array<uint8_t, ssproxy::kMaxSaltLen> salt{};
  bool saltSent = false;

  // The salt as the prefix of the next write, until one succeeded.
  Status prepareSalt() {
    if (sealer.started()) return {};
    return sealer.start(salt);
  }
  asio::const_buffer pendingSalt() const {
    return saltSent ? asio::const_buffer() : asio::const_buffer(salt.data(), sealer.saltSize());
  }
};

UpstreamConn::UpstreamConn(Socket socket)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), deadline_(std::make_shared<Deadline>()) {
  deadline_->socket = &socket_;
}

UpstreamConn::UpstreamConn(Socket socket, const ssproxy::MethodSpec& method, std::string_view password)
    : UpstreamConn(std::move(socket)) {
  stream_ = std::make_unique<Stream>(method, password);
}

UpstreamConn::~UpstreamConn() {
  deadline_->socket = nullptr;
  deadline_->resolver = nullptr;
}

void UpstreamConn::setDeadline(std::chrono::steady_clock::duration fromNow) {
  const uint64_t generation = ++deadline_->generation;
  deadline_->expired = false;
  timer_.expires_after(fromNow);
  timer_.async_wait([state = deadline_, generation](const std::error_code& ec) {
    if (ec || state->socket == nullptr || state->generation != generation) return;
    state->expired = true;
    std::error_code ignored;
    state->socket->cancel(ignored);
    if (state->resolver != nullptr) state->resolver->cancel();
  });
}

void UpstreamConn::clearDeadline() {
  ++deadline_->generation;
  deadline_->expired = false;
  timer_.cancel();
}

bool UpstreamConn::expired() const { return deadline_->expired; }

Error UpstreamConn::ioError(const std::error_code& ec) const {
  if (ec == asio::error::operation_aborted && expired()) return timeoutError();
  return netError(ec);
}

asio::awaitable<Status> UpstreamConn::connect(const std::string& host, int port) {
  const std::string address = joinHostPort(host, port);
  if (expired()) co_return timeoutError().wrap("connect " + address);
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<uint16_t>(port));
  } else {
    asio::ip::tcp::resolver resolver(socket_.get_executor());
    deadline_->resolver = &resolver;
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kNoThrow);
    deadline_->resolver = nullptr;
    if (rec) co_return ioError(rec).wrap("lookup " + host);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (expired()) co_return timeoutError().wrap("connect " + address);
  auto [cec, chosen] = co_await asio::async_connect(socket_, endpoints, kNoThrow);
  if (cec) co_return ioError(cec).wrap("connect " + address);
  co_return Status();
}

asio::awaitable<Status> UpstreamConn::writeBuffers(std::span<const asio::const_buffer> buffers, size_t* written) {
  *written = 0;
  if (expired()) co_return timeoutError();
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kNoThrow);
  *written = n;
  if (ec) co_return ioError(ec);
  co_return Status();
}

asio::awaitable<Status> UpstreamConn::writeAll(std::span<const uint8_t> data) {
  size_t written = 0;
  if (!stream_) {
    const asio::const_buffer one = asio::buffer(data.data(), data.size());
    co_return co_await writeBuffers({&one, 1}, &written);
  }
  if (auto s = stream_->prepareSalt(); !s) co_return s;
  std::vector<uint8_t> sealed(ssproxy::StreamSealer::sealedSize(data.size()));
  if (auto s = stream_->sealer.seal(data, sealed); !s) co_return s;
  const std::array<asio::const_buffer, 2> out{stream_->pendingSalt(), asio::buffer(sealed)};
  auto s = co_await writeBuffers(out, &written);
  if (s) stream_->saltSent = true;
  co_return s;
}

asio::awaitable<Status> UpstreamConn::readExactly(std::span<uint8_t> buffer) {
  if (buffer.empty()) co_return Status();
  if (expired()) co_return timeoutError();
  auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(buffer.data(), buffer.size()), kNoThrow);
  if (ec == asio::error::eof) co_return endError(n);
  if (ec) co_return ioError(ec);
  co_return Status();
}

std::array<asio::mutable_buffer, 2> UpstreamConn::sendRegions(RelayBuffer& buffer) const {
  uint8_t* p = buffer.data_.get();
  if (!stream_) return {asio::buffer(p, RelayBuffer::kSize), asio::mutable_buffer()};
  return {asio::buffer(p + kFirstPayloadAt, kPieceSize), asio::buffer(p + kSecondPayloadAt, kSecondPayloadMax)};
}

asio::awaitable<UpstreamConn::SendOutcome> UpstreamConn::sendRead(RelayBuffer& buffer, size_t n) {
  uint8_t* p = buffer.data_.get();
  size_t written = 0;
  if (!stream_) {
    const asio::const_buffer one = asio::buffer(p, n);
    auto s = co_await writeBuffers({&one, 1}, &written);
    co_return SendOutcome{written, s};
  }
  if (auto s = stream_->prepareSalt(); !s) co_return SendOutcome{0, s};
  const size_t first = std::min(n, kPieceSize);
  const size_t second = n - first;
  const size_t firstChunk = first + ssproxy::kChunkOverhead;
  if (auto s = stream_->sealer.sealChunk({p, firstChunk}); !s) co_return SendOutcome{0, s};
  size_t total = firstChunk;
  if (second > 0) {
    const size_t secondChunk = second + ssproxy::kChunkOverhead;
    if (auto s = stream_->sealer.sealChunk({p + kSecondChunkAt, secondChunk}); !s) co_return SendOutcome{0, s};
    total += secondChunk;
  }
  const asio::const_buffer salt = stream_->pendingSalt();
  const std::array<asio::const_buffer, 2> out{salt, asio::buffer(p, total)};
  auto s = co_await writeBuffers(out, &written);
  if (s) {
    stream_->saltSent = true;
    co_return SendOutcome{n, s};
  }
  // Only whole chunks count as taken.
  const size_t chunkBytes = written > salt.size() ? written - salt.size() : 0;
  co_return SendOutcome{chunkBytes >= total ? n : (chunkBytes >= firstChunk ? first : 0), s};
}

asio::awaitable<Result<UpstreamConn::Received>> UpstreamConn::receive(RelayBuffer& buffer) {
  Received out;
  if (expired()) co_return timeoutError();
  if (!stream_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data_.get(), RelayBuffer::kSize), kNoThrow);
    if (ec) co_return ioError(ec);
    out.pieces[0] = asio::const_buffer(buffer.data_.get(), n);
    out.count = 1;
    out.bytes = n;
    co_return out;
  }
  auto& opener = stream_->opener;
  for (;;) {
    while (out.count < kMaxPieces) {
      auto step = opener.next({buffer.data_.get() + buffer.begin_, buffer.end_ - buffer.begin_});
      buffer.begin_ += step.consumed;
      if (step.kind == ssproxy::StreamOpener::Kind::Failed) co_return step.error;
      if (step.kind == ssproxy::StreamOpener::Kind::NeedMore) break;
      out.pieces[out.count++] = asio::const_buffer(step.payload.data(), step.payload.size());
      out.bytes += step.payload.size();
    }
    if (out.count > 0) co_return out;

    // Keep the partial unit at the front and read behind it.
    const size_t kept = buffer.end_ - buffer.begin_;
    if (buffer.begin_ > 0) {
      std::memmove(buffer.data_.get(), buffer.data_.get() + buffer.begin_, kept);
      buffer.begin_ = 0;
      buffer.end_ = kept;
    }
    buffer.grow(opener.needed());
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(buffer.data_.get() + buffer.end_, buffer.capacity_ - buffer.end_), kNoThrow);
    if (ec == asio::error::eof) co_return endError(kept);
    if (ec) co_return ioError(ec);
    buffer.end_ += n;
  }
}

void UpstreamConn::shutdownSend() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void UpstreamConn::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

std::string UpstreamConn::remoteAddress() const {
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return {};
  return joinHostPort(ep.address().to_string(), ep.port());
}

}  // namespace zundra
