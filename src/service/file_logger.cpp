/*
 * Builds a record in full before taking the lock, then opens, appends to and closes the day's file
 * while holding it, so threads sharing one logger don't interleave their records. The clock is
 * read once per record, which keeps the date in the file name and the timestamp in the text in
 * agreement around midnight. Exceptions from the directory and clock callbacks end in the same
 * catch-all as the rest.
 */
#include "service/file_logger.h"

#include <exception>
#include <string>

#include "base/paths.h"
#include "platform/files.h"
#include "service/app_paths.h"
#include "common/local_clock.h"

namespace zundra {
namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}

FileLogger::FileLogger() : FileLogger(&LogDirectory, &localNow) {}

FileLogger::FileLogger(std::function<std::string()> logDirectory, std::function<LocalTime()> clock)
    : logDirectory_(std::move(logDirectory)), clock_(std::move(clock)) {}

void FileLogger::write(std::string_view level, std::string_view message, const std::optional<Error>& error) {
  try {
    const LocalTime now = clock_();
    const std::string path = joinPath({logDirectory_(), "service-" + formatCompactDate(now) + ".log"});
    std::string record;
    record.reserve(48 + level.size() + message.size() + (error ? error->text().size() + 1 : 0));
    record.append("[").append(formatLocalTimestamp(now)).append("] [").append(level).append("] ");
    record.append(message).append("\n");
    if (error) record.append(error->text()).append("\n");

    std::lock_guard lock(mu_);
    // A record whose file can't be opened is dropped, with no retry.
    auto file = platform::AppendFile::Open(path);
    if (!file.ok()) return;
    // Only one writer at a time can find the file empty, so the mark is written exactly once.
    if (auto size = file->Size(); size.ok() && *size == 0) (void)file->Write(kByteOrderMark);
    (void)file->Write(record);
    (void)file->Close();
  } catch (...) {
    // Logging never stops or fails its caller.
  }
}

}  // namespace zundra
