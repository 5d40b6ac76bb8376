#pragma once
// The user's proxy nodes and the profile settings, kept in one SQLite file in write-ahead-log
// mode so they survive restarts. Passwords are stored only in their protected form; one that the
// machine secret cannot open (the secret was lost, moved or belongs to another account) loads as
// empty but keeps its stored form until the user gives that node a new password, so restoring the
// secret brings it back. A damaged file is set aside (with its sidecars) and replaced by an empty
// database.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "contracts/service_protocol.h"
#include "service/file_logger.h"
#include "service/sqlite_db.h"

namespace zundra {

inline constexpr int kSchemaVersion = 2;

// Used when the profile row is missing or unreadable.
ProfileSettings DefaultProfileSettings();

struct StoredProfile {
  std::vector<NodeRecord> nodes;  // ordered by numeric id, then by id text
  ProfileSettings settings;       // validated
};

class NodeStore;
// Opens DatabasePath() (or `path`), recovering from a damaged file.
Result<std::shared_ptr<NodeStore>> NewNodeStore(std::shared_ptr<FileLogger> logger);
Result<std::shared_ptr<NodeStore>> NewNodeStore(std::shared_ptr<FileLogger> logger, std::string path);

class NodeStore {
 public:
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  Result<StoredProfile> Load();
  // Replaces the whole node table in one transaction; on any failure nothing changes. A node
  // whose password could not be opened at load and comes back empty keeps its stored form.
  Status SaveNodes(const std::vector<NodeRecord>& nodes);
  // How many nodes hold a stored password the machine secret could not open.
  size_t UnreadablePasswordCount();
  // Stores the settings as validated; the caller uses the returned record.
  Result<ProfileSettings> SaveSettings(const ProfileSettings& settings);
  // Closes the database; later calls do nothing.
  Status Close();

 private:
  friend Result<std::shared_ptr<NodeStore>> NewNodeStore(std::shared_ptr<FileLogger>, std::string);
  NodeStore(std::shared_ptr<FileLogger> logger, std::string path);

  Status openWithRecovery();
  Status open(const std::string& path);
  Status ensureSchema();
  Result<std::vector<std::string>> tableColumns(std::string_view table);
  Result<std::string> queryScalar(const std::string& query);
  Result<std::vector<NodeRecord>> loadNodesLocked();
  ProfileSettings loadSettingsLocked();
  Status insertNodesLocked(const std::vector<NodeRecord>& nodes);
  Result<std::string> storedPasswordLocked(const NodeRecord& node, bool holdsProtectedPasswords);
  void forgetReplacedPasswordsLocked(const std::vector<NodeRecord>& nodes);
  static void moveSidecar(const std::string& from, const std::string& to);

  std::mutex mu;
  std::shared_ptr<FileLogger> logger;
  std::optional<SqliteDb> db;
  const std::string path;
  // Node id -> stored form of a password that could not be opened at the last load.
  std::map<std::string, std::string> unreadablePasswords;
};

}  // namespace zundra
