#pragma once
// The Shadowsocks AEAD stream over a blocking connection (node tests use it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "ssproxy/method.h"
#include "ssproxy/stream_codec.h"

namespace zundra::ssproxy {

class ssConn final : public Conn {
 public:
  ssConn(std::unique_ptr<Conn> conn, const MethodSpec& method, std::string_view password);

  // Sends the salt before the first chunk; a first write of zero bytes sends the salt alone.
  Result<size_t> write(std::span<const uint8_t> data) override;
  struct WriteOutcome {
    size_t taken = 0;  // bytes of the complete chunks written before a failure
    Status status;
  };
  WriteOutcome writeCounted(std::span<const uint8_t> data);

  Result<size_t> read(std::span<uint8_t> buffer) override;

  Status close() override { return conn_->close(); }
  Status setDeadline(Deadline deadline) override { return conn_->setDeadline(deadline); }
  std::string remoteAddress() const override { return conn_->remoteAddress(); }
  Conn& unwrap() { return *conn_; }

 private:
  std::unique_ptr<Conn> conn_;
  StreamKey key_;
  std::mutex writeMu_;
  StreamSealer sealer_;
  std::array<uint8_t, kMaxSaltLen> salt_{};
  bool saltSent_ = false;  // set once a write of the salt succeeded; until then each write resends it
  std::vector<uint8_t> wBuf_;
  std::mutex readMu_;
  StreamOpener opener_;
  std::vector<uint8_t> rBuf_;
  std::span<uint8_t> pending_;  // decrypted payload not yet handed out
};

std::unique_ptr<ssConn> NewConn(std::unique_ptr<Conn> conn, const MethodSpec& method, std::string_view password);

}  // namespace zundra::ssproxy
