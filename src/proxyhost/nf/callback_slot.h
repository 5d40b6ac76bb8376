#pragma once
// The callback table is sixteen plain function addresses with no context argument, valid for
// the life of the process. Its entries find the binding through one process-wide slot and count
// themselves in while they run, so a binding can leave the slot and wait until no callback
// still uses it before it is destroyed.

#include "proxyhost/nf/sdk_api.h"

namespace zundra::nf {

class SdkDriver;

// The table handed to nf_init.
const Word* callbackTable();
// Makes `driver` the one the callbacks reach.
void enterCallbackSlot(SdkDriver* driver);
// Takes `driver` out of the slot (when it is there) and waits for callbacks still inside it.
void leaveCallbackSlot(SdkDriver* driver);

}  // namespace zundra::nf
