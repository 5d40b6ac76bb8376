/*
 * Admits pipe operations until closing begins and counts each one until its pass is destroyed.
 * Admission, recording a connection and starting the close share one mutex, so they agree on the
 * closing flag and the connection. A close calls beginClose first and awaitOperations after it;
 * the deadlines have a mutex of their own.
 */
#include "platform/pipe_gate.h"

#include <utility>

namespace zundra::platform {

// The moved-from pass is left with a null pointer, so its destructor does not count the operation
// out a second time.
PipeGate::Pass::Pass(Pass&& other) noexcept
    : operations_(std::exchange(other.operations_, nullptr)), connection_(other.connection_) {}

PipeGate::Pass::~Pass() {
  if (operations_ != nullptr) operations_->done();
}

std::optional<PipeGate::Pass> PipeGate::enter() {
  std::lock_guard lock(mu_);
  if (closing_) return std::nullopt;
  // Counted under the lock that beginClose takes, so an operation is either refused or already in
  // the count when the close starts to wait.
  operations_.add(1);
  return Pass(operations_, connection_);
}

bool PipeGate::connect(intptr_t connection) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  connection_ = connection;
  return true;
}

std::optional<intptr_t> PipeGate::beginClose() {
  std::lock_guard lock(mu_);
  if (closing_) return std::nullopt;
  closing_ = true;
  return connection_;
}

void PipeGate::awaitOperations() { operations_.waitFor(kCloseGrace); }

void PipeGate::setReadDeadline(PipeDeadline deadline) {
  std::lock_guard lock(deadlineMu_);
  readDeadline_ = deadline;
}

void PipeGate::setWriteDeadline(PipeDeadline deadline) {
  std::lock_guard lock(deadlineMu_);
  writeDeadline_ = deadline;
}

PipeDeadline PipeGate::readDeadline() const {
  std::lock_guard lock(deadlineMu_);
  return readDeadline_;
}

PipeDeadline PipeGate::writeDeadline() const {
  std::lock_guard lock(deadlineMu_);
  return writeDeadline_;
}

}  // namespace zundra::platform
