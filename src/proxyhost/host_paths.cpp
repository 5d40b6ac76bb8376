/*
 * Writes each diagnostic with its newline in one flushed call.
 */
#include "proxyhost/host_paths.h"

#include <cstdio>

#include "base/failure.h"
#include "base/go_format.h"

namespace zundra {

void writeDiagnosticLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void reportCaught(std::exception_ptr failure) {
  try {
    // Rethrowing makes the stored exception current, which currentFailureText needs; the pointer
    // must not be null.
    std::rethrow_exception(failure);
  } catch (...) {
    writeDiagnosticLine(goFormat("转发异常已拦截: %v", currentFailureText()));
  }
}

}  // namespace zundra
