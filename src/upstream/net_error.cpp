#include "upstream/net_error.h"

#include <asio/error.hpp>

namespace zundra {

bool isDescriptorShortage(const std::error_code& ec) {
  // Windows runs out of socket buffers where other systems run out of descriptors.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == std::errc::too_many_files_open_in_system;
}

Error netError(const std::error_code& ec) {
  if (ec == asio::error::eof) return endOfStream();
  if (ec == asio::error::timed_out) return timeoutError();
  if (ec == asio::error::operation_aborted) return Error("use of closed network connection", ErrorKind::Closed);
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  // Windows' messages end with a full stop; the texts they are wrapped into do not expect one.
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  return Error(std::move(text), isDescriptorShortage(ec) ? ErrorKind::Exhausted : ErrorKind::Generic);
}

}  // namespace zundra
