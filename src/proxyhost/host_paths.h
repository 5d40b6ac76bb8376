#pragma once
// Where the proxy host keeps its files, and its version text.

#include <exception>
#include <string>
#include <string_view>

#include "common/proxy_host_data_dir.h"

namespace zundra {

inline constexpr const char* kProxyHostVersion = "2.1.9";

// Writes one diagnostic line to standard error (the service captures and logs it).
void writeDiagnosticLine(std::string_view text);

// A failure caught at the top of a relay task, as the line "转发异常已拦截: %v".
void reportCaught(std::exception_ptr failure);

}  // namespace zundra
