#include "service/service_runtime.h"

// What a started or stopped process means for the assignments is decided by the change
// handling module, which replaces these bodies. Until it exists the consumer still drains the
// queue, so the scanner never stalls on a full queue.

namespace zundra {

void ServiceRuntime::handleStarted(std::stop_token, const ProcessSnapshot&) {}

void ServiceRuntime::handleStopped(std::stop_token, const ProcessSnapshot&) {}

}  // namespace zundra
