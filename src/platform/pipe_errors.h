#pragma once
// The pipe's own failure texts, shared by every platform's pipe so each names a failure alike.
#include "base/error.h"

namespace zundra::platform {

// Creation failed: "创建命名管道失败: %w".
Error pipeCreateError(const Error& cause);
// The connection wait itself failed: "等待管道连接事件失败".
Error pipeConnectWaitError();
// A read or write wait itself failed: "等待 I/O 事件失败".
Error pipeIoWaitError();
// The client's identity could not be checked: "无法校验客户端身份: %w".
Error clientIdentityError(const Error& cause);
// The client is neither the superuser / SYSTEM nor an administrator.
Error clientNotAdminError();

}  // namespace zundra::platform
