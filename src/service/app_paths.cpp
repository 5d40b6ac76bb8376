/*
 * Resolves folders and files; where several sources could supply one, they are tried in a fixed
 * order and the first that answers wins. DataDirectory is the root of the database and log paths,
 * while ProxyHostPath and DataAssetPath build on baseDirectory. A changed variable, or a folder
 * that stops being writable, can therefore move the data paths between two calls.
 */
#include "service/app_paths.h"

#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "platform/system_paths.h"

namespace zundra {
namespace {

// Trimming makes a variable that holds only spaces count as unset in the callers' empty checks.
std::string trimmedEnv(std::string_view name) { return trim(platform::GetEnvOrEmpty(name)); }

// The path made absolute against the current directory and cleaned; unchanged if that fails.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return cleanPath(abs.string());
}

}  // namespace

std::string baseDirectory() {
  if (auto exe = platform::ExecutablePath()) return cleanPath(std::filesystem::path(*exe).parent_path().string());
  if (auto cwd = platform::CurrentDirectory()) return cleanPath(*cwd);
  return ".";
}

std::string commonAppData() {
  if (std::string v = trimmedEnv("ProgramData"); !v.empty()) return v;
  if (std::string v = trimmedEnv("ALLUSERSPROFILE"); !v.empty()) return v;
  return std::string(platform::DefaultCommonAppData());
}

std::string localAppDataDir(std::string_view name) {
  if (std::string v = trimmedEnv("LOCALAPPDATA"); !v.empty()) return joinPath({v, name});
  if (auto cache = platform::UserCacheDirectory(); cache && !cache->empty()) return joinPath({*cache, name});
  if (auto home = platform::UserHomeDirectory(); home && !home->empty()) return joinPath({*home, name});
  // The last resort ignores `name` and equals the third candidate of DataDirectory.
  return joinPath({baseDirectory(), "Data"});
}

// Creating the directory is not proof enough, since an existing one may be read-only; only a
// completed write counts. A probe file that cannot be removed does not change the answer.
bool ensureWritable(const std::string& dir) {
  if (!platform::CreateDirectories(dir).ok()) return false;
  std::string probe = joinPath({dir, ".writable-test"});
  if (!platform::WriteFileReplacing(probe, "1").ok()) return false;
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return true;
}

std::string DataDirectory() {
  // The override skips the writability probe: it is returned even when it cannot be created, and
  // no candidate is tried in its place.
  if (std::string explicitDir = trimmedEnv("ZUNDRA2_DATA_DIR"); !explicitDir.empty()) {
    std::string dir = absolutePath(explicitDir);
    (void)platform::CreateDirectories(dir);
    return dir;
  }
  const std::string candidates[] = {
      joinPath({commonAppData(), "ZUNDRA2"}),
      localAppDataDir("ZUNDRA2"),
      joinPath({baseDirectory(), "Data"}),
  };
  for (const auto& c : candidates)
    if (ensureWritable(c)) return c;
  // With no writable candidate the first is still returned, so callers get a path and meet the
  // error when they use it.
  return candidates[0];
}

std::string DatabasePath() { return joinPath({DataDirectory(), kDatabaseFileName}); }

std::string LogDirectory() {
  std::string dir = joinPath({DataDirectory(), "Logs"});
  (void)platform::CreateDirectories(dir);
  return dir;
}

std::string ProxyHostPath() {
  if (std::string v = trimmedEnv("ZUNDRA2_PROXY_HOST"); !v.empty()) return absolutePath(v);
  std::string program = "Zundra.ProxyHost";
  program.append(platform::ExecutableSuffix());
  return joinPath({baseDirectory(), "ProxyHost", program});
}

std::string DataAssetPath(std::initializer_list<std::string_view> parts) {
  std::string path = joinPath({baseDirectory(), "Data"});
  // The parts {"a", "b"} give Data/a/b under the program folder; an empty list gives Data itself.
  for (std::string_view p : parts) path = joinPath({path, p});
  return path;
}

std::string systemExe(std::string_view name) {
  std::string root = platform::GetEnvOrEmpty("SystemRoot");
  if (root.empty()) root = platform::GetEnvOrEmpty("windir");
  // With neither variable set the path still comes out absolute, so finding the program does not
  // depend on the search path.
  if (root.empty()) root = "C:\\Windows";
  return joinPath({root, "System32", name});
}

Result<int> runHidden(std::stop_token stop, const std::string& program, const std::vector<std::string>& arguments) {
  return platform::RunHidden(std::move(stop), program, arguments);
}

}  // namespace zundra
