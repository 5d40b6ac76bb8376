#include "platform/child_process.h"

#include <windows.h>

#include <utility>

#include "platform/win32/hidden_process.h"
#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

class OutputReader final : public ByteReader {
 public:
  explicit OutputReader(UniqueHandle h) : h_(std::move(h)) {}
  Result<size_t> read(std::span<uint8_t> buffer) override {
    if (buffer.empty()) return size_t{0};
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(h_.get(), buffer.data(), chunk, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return endOfStream();
      return SystemError("read", static_cast<uint32_t>(err));
    }
    if (n == 0) return endOfStream();
    return static_cast<size_t>(n);
  }

 private:
  UniqueHandle h_;
};

// Every child joins one job that closes with this process, so no child outlives it, however
// this process ends.
HANDLE childrenJob() {
  static const HANDLE job = [] {
    auto created = CreateKillOnCloseJob();
    return created ? created->release() : nullptr;
  }();
  return job;
}

}  // namespace

struct ChildProcess::Native {
  UniqueHandle process;
  UniqueHandle childStdout;  // write sides handed to the child, closed here once it runs
  UniqueHandle childStderr;
};

ChildProcess::ChildProcess(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)), native_(std::make_unique<Native>()) {}

ChildProcess::~ChildProcess() = default;

namespace {

Result<std::unique_ptr<ByteReader>> capturePipe(UniqueHandle& childEnd) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readSide = nullptr;
  HANDLE writeSide = nullptr;
  if (!::CreatePipe(&readSide, &writeSide, &inherit, 0)) return LastSystemError("pipe");
  // Only the child's end may be inherited.
  ::SetHandleInformation(readSide, HANDLE_FLAG_INHERIT, 0);
  childEnd.reset(writeSide);
  return std::unique_ptr<ByteReader>(std::make_unique<OutputReader>(UniqueHandle(readSide)));
}

}  // namespace

Result<std::unique_ptr<ByteReader>> ChildProcess::StdoutPipe() { return capturePipe(native_->childStdout); }

Result<std::unique_ptr<ByteReader>> ChildProcess::StderrPipe() { return capturePipe(native_->childStderr); }

Status ChildProcess::Start() {
  HiddenLaunch launch;
  launch.program = program_;
  launch.arguments = arguments_;
  launch.workingDirectory = workingDirectory_;
  if (customEnvironment_) launch.environment = &environment_;
  launch.stdoutHandle = native_->childStdout.get();
  launch.stderrHandle = native_->childStderr.get();
  launch.job = childrenJob();
  auto started = StartHidden(launch);
  // The child holds its own copies now; ours would keep the streams from ever ending.
  native_->childStdout.reset();
  native_->childStderr.reset();
  if (!started) return started.error();
  pid_ = started->pid;
  native_->process = std::move(started->process);
  return okStatus();
}

int ChildProcess::Wait() {
  {
    std::lock_guard lock(reapMu_);
    if (reaped_ || pid_ <= 0) return exitCode_;
  }
  // The handle keeps the id from being reused, so waiting needs no lock.
  ::WaitForSingleObject(native_->process.get(), INFINITE);
  std::lock_guard lock(reapMu_);
  if (reaped_) return exitCode_;
  DWORD code = 0;
  exitCode_ = ::GetExitCodeProcess(native_->process.get(), &code) ? static_cast<int>(code) : -1;
  reaped_ = true;
  return exitCode_;
}

}  // namespace zundra::platform
