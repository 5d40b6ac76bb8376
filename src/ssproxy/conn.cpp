/*
 * Encrypts writes and decrypts reads over a connection it owns. Each direction has its own lock,
 * codec state and buffer, so a reader and a writer can work at the same time while calls in one
 * direction wait for each other. Writing sends the salt, then sealed chunks; reading feeds the
 * opener units of the size it asks for until a payload appears.
 */
#include "ssproxy/conn.h"

#include <algorithm>

#include "ssproxy/kdf.h"

namespace zundra::ssproxy {

ssConn::ssConn(std::unique_ptr<Conn> conn, const MethodSpec& method, std::string_view password)
    : conn_(std::move(conn)),
      key_(method, evpBytesToKey(password, method.KeyLen)),
      sealer_(key_),
      opener_(key_) {}

ssConn::WriteOutcome ssConn::writeCounted(std::span<const uint8_t> data) {
  std::lock_guard lock(writeMu_);
  if (!saltSent_) {
    // After a failed salt write the sealer is already started, so the retry sends the same salt,
    // which its key belongs to.
    if (!sealer_.started()) {
      if (auto s = sealer_.start(salt_); !s) return {0, s};
    }
    auto w = conn_->write(std::span<const uint8_t>(salt_.data(), sealer_.saltSize()));
    if (!w) return {0, w.error()};
    saltSent_ = true;
  }
  size_t taken = 0;
  while (taken < data.size()) {
    size_t n = std::min(data.size() - taken, kMaxChunkPayload);
    wBuf_.resize(n + kChunkOverhead);
    if (auto s = sealer_.seal(data.subspan(taken, n), wBuf_); !s) return {taken, s};
    // Length block and payload go out in one write.
    if (auto w = conn_->write(wBuf_); !w) return {taken, w.error()};
    // Counted only once the whole chunk is written, so a failure reports complete chunks alone.
    taken += n;
  }
  return {taken, {}};
}

Result<size_t> ssConn::write(std::span<const uint8_t> data) {
  auto out = writeCounted(data);
  if (!out.status) return out.status.error();
  return out.taken;
}

Result<size_t> ssConn::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  std::lock_guard lock(readMu_);
  // pending_ is a view, not a copy, so new units are read only after it has been drained.
  while (pending_.empty()) {
    // Units are read one at a time and exactly, so an end of input tells where the stream ended.
    const size_t need = opener_.needed();
    if (rBuf_.size() < need) rBuf_.resize(need);
    auto unit = std::span<uint8_t>(rBuf_).first(need);
    if (auto s = readFull(*conn_, unit); !s) return s.error();
    auto step = opener_.next(unit);
    if (step.kind == StreamOpener::Kind::Failed) return step.error;
    if (step.kind == StreamOpener::Kind::Payload) pending_ = step.payload;
  }
  size_t n = std::min(buffer.size(), pending_.size());
  std::copy_n(pending_.begin(), n, buffer.begin());
  // A 100-byte payload read into a 30-byte buffer leaves 70 bytes, which later calls return
  // without touching the connection.
  pending_ = pending_.subspan(n);
  return n;
}

std::unique_ptr<ssConn> NewConn(std::unique_ptr<Conn> conn, const MethodSpec& method, std::string_view password) {
  return std::make_unique<ssConn>(std::move(conn), method, password);
}

}  // namespace zundra::ssproxy
