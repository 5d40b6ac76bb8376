#pragma once
// The bookkeeping every platform's PipeConn shares: operations are admitted one at a time and
// counted until they leave, none is admitted once Close has begun, and Close waits a bounded
// time for those still in progress; beside it the two deadlines, read when an operation starts
// to wait.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/sync.h"
#include "platform/pipe.h"

namespace zundra::platform {

class PipeGate {
 public:
  // Nothing to run on yet (a server instance that no client has opened, where the platform
  // learns the connection only then).
  static constexpr intptr_t kNoConnection = -1;
  // How long Close waits for the operations in progress.
  static constexpr std::chrono::seconds kCloseGrace{3};

  // One admitted operation and the connection it runs on; it leaves the count when destroyed.
  class Pass {
   public:
    Pass(WaitGroup& operations, intptr_t connection) : operations_(&operations), connection_(connection) {}
    Pass(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass();
    intptr_t connection() const { return connection_; }

   private:
    WaitGroup* operations_;
    intptr_t connection_;
  };

  explicit PipeGate(intptr_t connection = kNoConnection) : connection_(connection) {}

  // Admits an operation, or nothing once Close has begun.
  std::optional<Pass> enter();
  // Records the connection a waiting server instance got; false when Close began meanwhile
  // (the caller then drops the connection itself).
  bool connect(intptr_t connection);
  // The first call refuses every later operation and returns the connection (kNoConnection
  // when there is none); later calls return nothing.
  std::optional<intptr_t> beginClose();
  // Returns when the admitted operations have left, or after kCloseGrace.
  void awaitOperations();

  void setReadDeadline(PipeDeadline deadline);
  void setWriteDeadline(PipeDeadline deadline);
  PipeDeadline readDeadline() const;
  PipeDeadline writeDeadline() const;

 private:
  mutable std::mutex mu_;
  bool closing_ = false;
  intptr_t connection_;
  WaitGroup operations_;

  mutable std::mutex deadlineMu_;
  PipeDeadline readDeadline_{};
  PipeDeadline writeDeadline_{};
};

}  // namespace zundra::platform
