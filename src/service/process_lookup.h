#pragma once
// The command ResolveProcess: the normalized executable name of a running process.

#include <functional>

#include "base/error.h"
#include "contracts/service_protocol.h"
#include "platform/process.h"

namespace zundra {

// Takes a snapshot of every running process (platform::CaptureProcesses in the service).
using ProcessCapture = std::function<Result<platform::ProcessMap>()>;

// "INVALID_PID" without a process id, "PROCESS_NOT_FOUND" for a process not running (a failed
// snapshot reads the same).
ServiceResponse resolveProcess(const ServiceRequest& request, const ProcessCapture& capture);

}  // namespace zundra
