/*
 * Builds the pipe errors in one place, so their texts and kinds agree wherever they are raised;
 * wrapped ones keep their cause behind the prefix.
 */
#include "platform/pipe.h"

#include <string>

#include "platform/pipe_errors.h"

namespace zundra::platform {

Error pipeClosedError() { return Error(std::string(kPipeClosedText), ErrorKind::Closed); }

Error pipeListeningError() { return Error("pipe not connected", ErrorKind::NotConnected); }

// Goes by kind, not text, so any NotConnected error counts.
bool IsPipeListeningError(const Error& error) { return error.is(ErrorKind::NotConnected); }

Error shortWriteError() { return Error("short write"); }

Error pipeCreateError(const Error& cause) { return cause.wrap("创建命名管道失败"); }

Error pipeConnectWaitError() { return Error("等待管道连接事件失败"); }

Error pipeIoWaitError() { return Error("等待 I/O 事件失败"); }

Error clientIdentityError(const Error& cause) { return cause.wrap("无法校验客户端身份"); }

Error clientNotAdminError() { return Error(std::string(kPipeNotAdminText)); }

}  // namespace zundra::platform
