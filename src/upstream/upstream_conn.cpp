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
#include "platform/thread_exit.h"
#include "upstream/host_lookup.h"
#include "upstream/net_error.h"
#include "upstream/owned_socket.h"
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

// Objects of this thread kept for reuse, at most kKept. A connection is made, used and ended on
// its loop's thread, so taking and giving back needs no lock; one given back on another thread
// joins that one's list.
template <typename T, size_t kKept>
class ThreadFreeList {
 public:
  static std::unique_ptr<T> take() {
    auto& list = platform::ThreadOwned<ThreadFreeList>().list_;
    if (list.empty()) return nullptr;
    std::unique_ptr<T> item = std::move(list.back());
    list.pop_back();
    return item;
  }
  static void giveBack(std::unique_ptr<T> item) {
    auto& list = platform::ThreadOwned<ThreadFreeList>().list_;
    if (list.size() >= kKept) return;
    if (list.capacity() == 0) list.reserve(kKept);
    list.push_back(std::move(item));
  }

 private:
  std::vector<std::unique_ptr<T>> list_;
};

using FreeBuffers = ThreadFreeList<uint8_t[], RelayBuffer::kPooled>;

}  // namespace

RelayBuffer::~RelayBuffer() { release(); }

void RelayBuffer::hold() {
  if (data_) return;
  data_ = FreeBuffers::take();
  if (!data_) data_.reset(new uint8_t[kSize]);
  capacity_ = kSize;
  begin_ = end_ = 0;
}

void RelayBuffer::release() {
  if (!data_ || begin_ != end_) return;
  begin_ = end_ = 0;
  if (capacity_ != kSize) {
    data_.reset();
    capacity_ = kSize;
    return;
  }
  FreeBuffers::giveBack(std::move(data_));
}

void RelayBuffer::grow(size_t capacity) {
  hold();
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

Status enableKeepAlive(asio::ip::tcp::acceptor& listener) {
  return platform::SetTcpKeepAlive(static_cast<platform::NativeSocket>(listener.native_handle()), kKeepAlivePeriod);
}

// Shared with the timer's handler, which may run after the connection is gone. One wait covers
// successive deadlines that end no earlier than it: a dial sets two (the connect, then the
// request) and clears them within moments, and re-arming the timer for each cost a cancelled
// wait and often a reprogrammed kernel timer per connection.
struct UpstreamConn::Deadline {
  using Clock = std::chrono::steady_clock;
  asio::ip::tcp::socket* socket = nullptr;
  HostLookup* lookup = nullptr;
  asio::steady_timer* timer = nullptr;
  Clock::time_point until = Clock::time_point::max();  // max: none
  uint64_t generation = 0;  // of the pending wait; a wait of another generation is stale
  bool armed = false;
  bool expired = false;

  static void arm(const std::shared_ptr<Deadline>& state) {
    const uint64_t generation = ++state->generation;
    state->armed = true;
    state->timer->expires_at(state->until);
    state->timer->async_wait([state, generation](const std::error_code& ec) {
      if (ec || state->socket == nullptr || state->generation != generation) return;
      state->armed = false;
      if (state->until == Clock::time_point::max()) return;
      if (Clock::now() < state->until) {
        arm(state);  // moved later meanwhile: wait for the rest
        return;
      }
      state->expired = true;
      std::error_code ignored;
      state->socket->cancel(ignored);
      if (state->lookup != nullptr) state->lookup->cancel();
    });
  }
};

namespace {

// The master key of the password last used on this thread: a relay dials the same node over and
// over, and deriving the key again costs two digests and two allocations per connection.
std::span<const uint8_t> masterKeyOf(const ssproxy::MethodSpec& method, std::string_view password) {
  struct Last {
    std::string password;
    std::vector<uint8_t> key;
  };
  Last& last = platform::ThreadOwned<Last>();
  if (last.key.size() != method.KeyLen || last.password != password) {
    last.key = ssproxy::evpBytesToKey(password, method.KeyLen);
    last.password.assign(password);
  }
  return last.key;
}

}  // namespace

struct UpstreamConn::Stream {
  Stream(const ssproxy::MethodSpec& method, std::string_view password)
      : key(method, masterKeyOf(method, password)), sealer(key), opener(key) {}

  // Ready for a new stream of the method and password; the ciphers of the last one are kept, to
  // be keyed again when the method is the same.
  void reuse(const ssproxy::MethodSpec& method, std::string_view password) {
    key.method = method;
    auto master = masterKeyOf(method, password);
    std::copy(master.begin(), master.end(), key.master.begin());
    sealer.reset();
    opener.reset();
    saltSent = false;
  }
  // The stream has ended: its keys are wiped before it waits for reuse.
  void retire() {
    ssproxy::wipe(key.master);
    ssproxy::wipe(salt);
  }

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
  deadline_->timer = &timer_;
}

namespace {
// Streams of ended connections: a relay makes one per connection, and its two cipher contexts
// cost more to make and wipe than to key again.
constexpr size_t kKeptStreams = 64;
}  // namespace

UpstreamConn::UpstreamConn(Socket socket, const ssproxy::MethodSpec& method, std::string_view password)
    : UpstreamConn(std::move(socket)) {
  stream_ = ThreadFreeList<Stream, kKeptStreams>::take();
  if (stream_) {
    stream_->reuse(method, password);
  } else {
    stream_ = std::make_unique<Stream>(method, password);
  }
}

UpstreamConn::~UpstreamConn() {
  deadline_->socket = nullptr;
  deadline_->lookup = nullptr;
  deadline_->timer = nullptr;
  if (stream_) {
    stream_->retire();
    ThreadFreeList<Stream, kKeptStreams>::giveBack(std::move(stream_));
  }
}

void UpstreamConn::setDeadline(std::chrono::steady_clock::duration fromNow) {
  auto& d = *deadline_;
  d.expired = false;
  d.until = Deadline::Clock::now() + fromNow;
  if (d.armed && timer_.expiry() <= d.until) return;  // that wait goes on for the rest
  Deadline::arm(deadline_);
}

void UpstreamConn::clearDeadline() {
  auto& d = *deadline_;
  d.until = Deadline::Clock::time_point::max();
  d.expired = false;
  if (!d.armed) return;
  d.armed = false;
  ++d.generation;
  timer_.cancel();
}

bool UpstreamConn::expired() const { return deadline_->expired; }

Error UpstreamConn::ioError(const std::error_code& ec) const {
  if (ec == asio::error::operation_aborted && expired()) return timeoutError();
  return netError(ec);
}

asio::awaitable<Status> UpstreamConn::connect(const std::string& host, int port) {
  auto failed = [&](const Error& e) { return e.wrap("connect " + joinHostPort(host, port)); };
  if (expired()) co_return failed(timeoutError());
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    // One address: the socket is opened here, non-blocking from the start, so the relay's reads
    // can be tried without waiting and no second mode switch is needed.
    const asio::ip::tcp::endpoint endpoint(literal, static_cast<uint16_t>(port));
    if (!socket_.is_open()) {
      if (auto oec = openNonBlocking(socket_, endpoint.protocol())) co_return failed(ioError(oec));
      if (auto cec = co_await connectNonBlocking(socket_, endpoint)) co_return failed(ioError(cec));
      co_return Status();
    }
    auto [cec] = co_await socket_.async_connect(endpoint, kNoThrow);
    if (cec) co_return failed(ioError(cec));
    co_return Status();
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  {
    HostLookup lookup(socket_.get_executor());
    deadline_->lookup = &lookup;
    auto addresses = co_await lookup.run(host);
    deadline_->lookup = nullptr;
    if (expired()) co_return timeoutError().wrap("lookup " + host);
    if (!addresses) co_return addresses.error().wrap("lookup " + host);
    for (const auto& ip : *addresses) endpoints.emplace_back(ip, static_cast<uint16_t>(port));
  }
  if (expired()) co_return failed(timeoutError());
  auto [cec, chosen] = co_await asio::async_connect(socket_, endpoints, kNoThrow);
  if (cec) co_return failed(ioError(cec));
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
  // A request (a target address) is sealed on the frame; only long writes take the heap.
  std::array<uint8_t, 320> small;
  std::vector<uint8_t> large;
  std::span<uint8_t> sealed;
  const size_t size = ssproxy::StreamSealer::sealedSize(data.size());
  if (size <= small.size()) {
    sealed = std::span<uint8_t>(small).first(size);
  } else {
    large.resize(size);
    sealed = large;
  }
  if (auto s = stream_->sealer.seal(data, sealed); !s) co_return s;
  const std::array<asio::const_buffer, 2> out{stream_->pendingSalt(), asio::buffer(sealed.data(), sealed.size())};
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
  buffer.hold();
  uint8_t* p = buffer.data_.get();
  if (!stream_) return {asio::buffer(p, RelayBuffer::kSize), asio::mutable_buffer()};
  return {asio::buffer(p + kFirstPayloadAt, kPieceSize), asio::buffer(p + kSecondPayloadAt, kSecondPayloadMax)};
}

asio::awaitable<UpstreamConn::SendOutcome> UpstreamConn::sendRead(RelayBuffer& buffer, size_t n) {
  if (!stream_) {
    size_t written = 0;
    const asio::const_buffer one = asio::buffer(buffer.data_.get(), n);
    auto s = co_await writeBuffers({&one, 1}, &written);
    co_return SendOutcome{written, s};
  }
  co_return co_await sendSealed(asio::const_buffer(), buffer, n, nullptr);
}

asio::awaitable<UpstreamConn::RequestOutcome> UpstreamConn::sendRequestWith(std::span<const uint8_t> target,
                                                                             RelayBuffer& buffer, size_t n) {
  RequestOutcome out;
  constexpr size_t kMaxTarget = 1 + 1 + 255 + 2;  // the longest address form
  std::array<uint8_t, kMaxTarget + ssproxy::kChunkOverhead> request;
  if (!stream_ || target.size() > kMaxTarget) {
    // Nothing to gain: the two writes as they are.
    out.data.status = co_await writeAll(target);
    if (!out.data.status) co_return out;
    out.requestSent = true;
    out.data = co_await sendRead(buffer, n);
    co_return out;
  }
  if (auto s = stream_->prepareSalt(); !s) {
    out.data.status = s;
    co_return out;
  }
  const size_t sealedSize = target.size() + ssproxy::kChunkOverhead;
  if (auto s = stream_->sealer.seal(target, std::span<uint8_t>(request).first(sealedSize)); !s) {
    out.data.status = s;
    co_return out;
  }
  out.data = co_await sendSealed(asio::buffer(request.data(), sealedSize), buffer, n, &out.requestSent);
  co_return out;
}

asio::awaitable<UpstreamConn::SendOutcome> UpstreamConn::sendSealed(asio::const_buffer before, RelayBuffer& buffer,
                                                                    size_t n, bool* beforeSent) {
  uint8_t* p = buffer.data_.get();
  size_t written = 0;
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
  const std::array<asio::const_buffer, 3> out{salt, before, asio::buffer(p, total)};
  auto s = co_await writeBuffers(out, &written);
  const size_t lead = salt.size() + before.size();
  if (written >= lead) stream_->saltSent = true;
  if (beforeSent != nullptr) *beforeSent = written >= lead;
  if (s) co_return SendOutcome{n, s};
  // Only whole chunks count as taken.
  const size_t chunkBytes = written > lead ? written - lead : 0;
  co_return SendOutcome{chunkBytes >= total ? n : (chunkBytes >= firstChunk ? first : 0), s};
}

asio::awaitable<Result<UpstreamConn::Received>> UpstreamConn::receive(RelayBuffer& buffer) {
  Received out;
  // Reads are tried at once and awaited only when nothing is there, so the buffer is held
  // only while bytes are on hand.
  if (!socket_.non_blocking()) {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) co_return ioError(ec);
  }
  buffer.release();  // the pieces handed out last time have been written
  for (;;) {
    if (expired()) co_return timeoutError();
    size_t kept = 0;
    if (stream_) {
      auto& opener = stream_->opener;
      while (buffer.held() && out.count < kMaxPieces) {
        auto step = opener.next({buffer.data_.get() + buffer.begin_, buffer.end_ - buffer.begin_});
        buffer.begin_ += step.consumed;
        if (step.kind == ssproxy::StreamOpener::Kind::Failed) co_return step.error;
        if (step.kind == ssproxy::StreamOpener::Kind::NeedMore) break;
        out.pieces[out.count++] = asio::const_buffer(step.payload.data(), step.payload.size());
        out.bytes += step.payload.size();
      }
      if (out.count > 0) co_return out;
      // Keep the partial unit at the front and read behind it.
      kept = buffer.end_ - buffer.begin_;
      if (buffer.begin_ > 0) {
        std::memmove(buffer.data_.get(), buffer.data_.get() + buffer.begin_, kept);
        buffer.begin_ = 0;
        buffer.end_ = kept;
      }
      buffer.grow(opener.needed());
    } else {
      buffer.hold();
    }
    std::error_code ec;
    const size_t n = socket_.read_some(
        asio::buffer(buffer.data_.get() + buffer.end_, buffer.capacity_ - buffer.end_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      buffer.release();
      auto [wec] = co_await socket_.async_wait(Socket::wait_read, kNoThrow);
      if (wec) co_return ioError(wec);
      continue;
    }
    if (ec) {
      buffer.release();  // kept only with a partial unit in it
      if (ec == asio::error::eof && stream_) co_return endError(kept);
      co_return ioError(ec);
    }
    if (!stream_) {
      out.pieces[0] = asio::const_buffer(buffer.data_.get(), n);
      out.count = 1;
      out.bytes = n;
      co_return out;
    }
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
