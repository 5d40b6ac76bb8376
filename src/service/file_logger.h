#pragma once
// The service's daily log: one UTF-8 file per local day under the data directory's "Logs",
// opened, appended and closed per record. Logging never fails its caller.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zundra {

inline constexpr std::string_view kLogInfo = "INFO";
inline constexpr std::string_view kLogWarn = "WARN";
inline constexpr std::string_view kLogError = "ERROR";

class FileLogger {
 public:
  // Resolves LogDirectory() and reads the local clock for every record.
  FileLogger();
  // Test seam: a fixed directory provider and clock.
  FileLogger(std::function<std::string()> logDirectory, std::function<LocalTime()> clock);

  void write(std::string_view level, std::string_view message, const std::optional<Error>& error = std::nullopt);
  void Info(std::string_view message) { write(kLogInfo, message); }
  void Warn(std::string_view message, const std::optional<Error>& error = std::nullopt) {
    write(kLogWarn, message, error);
  }
  void Fail(std::string_view message, const std::optional<Error>& error = std::nullopt) {
    write(kLogError, message, error);
  }

 private:
  std::function<std::string()> logDirectory_;
  std::function<LocalTime()> clock_;
  std::mutex mu_;
};

}  // namespace zundra
