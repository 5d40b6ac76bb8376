// Node files and links come from wherever people copy them: a JSON list or one link per line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ctl/node_import.h"
#include "ctl/node_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto imported = zundra::ctl::parseNodeImport(text);
  if (imported.ok()) {
    for (const auto& problem : imported->problems) {
      if (problem.line == 0 || problem.text.empty()) std::abort();
    }
  }
  // An accepted link names a usable address.
  auto node = zundra::ctl::parseNodeUri(text);
  if (node.ok() && (node->host.empty() || node->host.size() > zundra::ctl::kMaxHostLength || node->port < 1 ||
                    node->port > 65535)) {
    std::abort();
  }
  return 0;
}
