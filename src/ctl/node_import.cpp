/*
 * Turns the text of an import into node records: text that opens with a bracket goes whole to the
 * JSON decoder, where an error refuses everything, while other text goes line by line through
 * parseNodeUri, with failures collected beside the good nodes.
 */
#include "ctl/node_import.h"

#include "base/strings.h"
#include "ctl/node_uri.h"

namespace zundra::ctl {

Result<ImportedNodes> parseNodeImport(std::string_view text) {
  if (text.size() > kMaxImportBytes) return Error("the file is larger than 4 MiB");
  // A UTF-8 byte order mark would otherwise hide the bracket or spoil the first link's scheme.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  ImportedNodes out;
  if (trimView(text).starts_with('[')) {
    if (Status s = decodeJson(text, out.nodes); !s) return Error("not a node list: " + s.error().text());
    return out;
  }
  size_t number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimView(text.substr(start, end - start));
    ++number;
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    auto node = parseNodeUri(line);
    if (node) {
      out.nodes.push_back(std::move(*node));
    } else {
      out.problems.push_back({number, node.error().text()});
    }
  }
  return out;
}

}  // namespace zundra::ctl
