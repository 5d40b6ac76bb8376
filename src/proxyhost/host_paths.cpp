#include "proxyhost/host_paths.h"

#include <cstdio>

namespace zundra {

void writeDiagnosticLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zundra
