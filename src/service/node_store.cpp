/*
 * Keeps nodes and settings in one SQLite database and guards the connection with a mutex. Creation
 * opens the file, checks its integrity and brings the schema up to date; a damaged file is moved
 * aside and replaced by an empty one, while other failures leave it in place. Load, save and close
 * take the mutex, and the helpers ending in Locked expect it held. Passwords are stored protected,
 * and ciphertext that can't be decrypted is remembered by node id so that the next save writes it
 * back unchanged.
 */
#include "service/node_store.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/go_format.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/local_clock.h"
#include "contracts/date_only.h"
#include "core/node_normalization.h"
#include "platform/credential.h"
#include "service/app_paths.h"

namespace zundra {
namespace {

// Most of these settings belong to the connection, not the file, so they run on every open. SQLite
// reads the file lazily, so damage may first show up here and not in the open call.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA synchronous=FULL;",
    "PRAGMA busy_timeout=5000;",
    "PRAGMA foreign_keys=ON;",
};

// Each statement can be repeated on an existing database. The version row is inserted only into an
// empty table, and the CHECK keeps the profile to a single row.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL);",
    "INSERT INTO schema_version(version) SELECT 1 WHERE NOT EXISTS(SELECT 1 FROM schema_version);",
    "CREATE TABLE IF NOT EXISTS nodes("
    "id TEXT PRIMARY KEY NOT NULL,"
    "enabled INTEGER NOT NULL,"
    "host TEXT NOT NULL,"
    "port INTEGER NOT NULL,"
    "username TEXT NOT NULL,"
    "password TEXT NOT NULL,"
    "region TEXT NOT NULL,"
    "expires_on TEXT NOT NULL,"
    "simulator_numbers TEXT NOT NULL,"
    "mac_address TEXT NOT NULL,"
    "latency INTEGER NOT NULL,"
    "health TEXT NOT NULL,"
    "protocol TEXT NOT NULL DEFAULT '',"
    "method TEXT NOT NULL DEFAULT '',"
    "udp_capable INTEGER NOT NULL DEFAULT 0);",
    "CREATE TABLE IF NOT EXISTS profile(id INTEGER PRIMARY KEY CHECK(id=1), json TEXT NOT NULL);",
};

struct Migration {
  const char* column;
  const char* sql;
};
// The defaults let existing rows meet NOT NULL. A freshly created table already has these columns,
// so all of these are skipped for it.
constexpr Migration kMigrations[] = {
    {"protocol", "ALTER TABLE nodes ADD COLUMN protocol TEXT NOT NULL DEFAULT '';"},
    {"method", "ALTER TABLE nodes ADD COLUMN method TEXT NOT NULL DEFAULT '';"},
    {"udp_capable", "ALTER TABLE nodes ADD COLUMN udp_capable INTEGER NOT NULL DEFAULT 0;"},
};

// The cast sorts id "2" before "10"; ids with no leading number count as 0, and ties fall back to
// text order. The column order must match the indexes 0 to 14 read in loadNodesLocked.
constexpr std::string_view kSelectNodes =
    "SELECT id,enabled,host,port,username,password,region,expires_on,simulator_numbers,mac_address,latency,health,"
    "protocol,method,udp_capable FROM nodes ORDER BY CAST(id AS INTEGER),id";
// The column order must match the order of the binds in insertNodesLocked.
constexpr std::string_view kInsertNode =
    "INSERT INTO nodes(id,enabled,host,port,username,password,region,expires_on,simulator_numbers,mac_address,"
    "latency,health,protocol,method,udp_capable) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

Error closedError() { return Error("sql: database is closed", ErrorKind::Closed); }

std::string corruptSuffix() {
  CivilDateTime c = localNow().civil();
  // The time goes down to the second: 09:05:07 local time ends the suffix with 090507.
  return fmt::format(".corrupt-{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

bool fileExists(const std::string& p) {
  std::error_code ec;
  // With an error code the call doesn't throw, and a path that can't be examined counts as absent.
  return std::filesystem::exists(p, ec);
}

// The first line of a multi-line report.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

ProfileSettings DefaultProfileSettings() {
  ProfileSettings s;
  s.mode = ProxyMode::ModeSequential;
  s.windowsPerNode = 1;
  s.blockLocalIp = true;
  s.startUiWithWindows = false;
  s.isActive = false;
  return s;
}

Result<std::shared_ptr<NodeStore>> NewNodeStore(std::shared_ptr<FileLogger> logger) {
  return NewNodeStore(std::move(logger), DatabasePath());
}

Result<std::shared_ptr<NodeStore>> NewNodeStore(std::shared_ptr<FileLogger> logger, std::string path) {
  std::shared_ptr<NodeStore> store(new NodeStore(std::move(logger), std::move(path)));
  if (Status st = store->openWithRecovery(); !st.ok()) {
    (void)store->Close();
    // Callers get either a store that is ready for use or an error, never a half-opened store.
    return st.error();
  }
  return store;
}

NodeStore::NodeStore(std::shared_ptr<FileLogger> logger_, std::string path_)
    : logger(std::move(logger_)), path(std::move(path_)) {}

Status NodeStore::open(const std::string& file) {
  auto handle = SqliteDb::Open(file);
  if (!handle.ok()) return handle.error();
  for (const char* pragma : kPragmas) {
    if (Status st = handle->exec(pragma); !st.ok()) {
      // Closing normally would fold or delete the sidecars of a file that is about to be set aside.
      (void)handle->closeKeepingFiles();
      return st;
    }
  }
  db = std::move(*handle);
  return okStatus();
}

// Ends in one of three ways: a sound file goes on to the schema step, a failure that isn't damage
// is returned with the file untouched, and damage leads to a renamed file and a second open. It
// takes no lock, as the store has not been handed out yet.
Status NodeStore::openWithRecovery() {
  Status opened = open(path);
  std::optional<Error> checkFailure;
  if (opened.ok()) {
    auto check = queryScalar("PRAGMA integrity_check;");
    // SQLite answers a sound file with the single row "ok"; otherwise the rows describe problems,
    // and only the first is read.
    if (check.ok() && equalsIgnoreCase(*check, "ok")) return ensureSchema();
    if (!check.ok()) {
      checkFailure = check.error();
    } else {
      // A report of problems is not an error, so checkFailure stays empty and the test below lets
      // the file be set aside.
      logger->Fail("数据库完整性检查未通过：" + firstLine(*check));
    }
  }
  // A full disk, an I/O error, a lock held elsewhere or a read-only file says nothing about the
  // data: setting such a file aside would lose every node. The start ends and the file stays.
  if (const Error* failure = !opened.ok() ? &opened.error() : checkFailure ? &*checkFailure : nullptr;
      failure != nullptr && !failure->is(ErrorKind::Damaged)) {
    // Only a failed check gets here with an open handle.
    if (db) {
      (void)db->closeKeepingFiles();
      db.reset();
    }
    logger->Fail("数据库暂时无法使用，文件保持原样，服务无法启动。", *failure);
    return failure->wrap("打开数据库失败");
  }
  if (!opened.ok()) logger->Fail("数据库无法打开，正在备份并重建。", opened.error());
  if (checkFailure) logger->Fail("数据库完整性检查失败，正在备份并重建。", *checkFailure);

  // The handle has to be closed before the rename, because Windows can refuse to rename a file
  // that is open. Keeping the sidecars leaves the write-ahead log available to the backup.
  if (db) {
    (void)db->closeKeepingFiles();
    db.reset();
  }
  if (fileExists(path)) {
    const std::string backup = path + corruptSuffix();
    std::error_code ec;
    std::filesystem::rename(path, backup, ec);
    // Going on would open the damaged file again, so the start ends here.
    if (ec) {
      Error failure(goFormat("rename %s: %s", path, ec.message()));
      logger->Fail("损坏的数据库无法另存，服务无法启动。", failure);
      return failure.wrap("打开数据库失败");
    }
    // SQLite finds these files by database name plus suffix. Moving them keeps the log with its
    // backup and away from the new database.
    for (const char* suffix : {"-wal", "-shm"})
      if (fileExists(path + suffix)) moveSidecar(path + suffix, backup + suffix);
    logger->Fail(goFormat("损坏的数据库已另存为 %s，已新建空数据库。", backup));
  }
  // Recovery is tried once; a second failure is returned to the caller.
  if (Status st = open(path); !st.ok()) return st;
  return ensureSchema();
}

void NodeStore::moveSidecar(const std::string& from, const std::string& to) {
  std::error_code ec;
  // The error is dropped: a sidecar that won't move doesn't stop the rebuild.
  std::filesystem::rename(from, to, ec);
}

Result<std::string> NodeStore::queryScalar(const std::string& query) {
  auto stmt = db->prepare(query);
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->step();
  if (!row.ok()) return row.error();
  // An empty result is an error of its own kind, so callers can tell it from an empty text.
  if (!*row) return Error("sql: no rows in result set", ErrorKind::NotFound);
  return stmt->columnText(0);
}

Result<std::vector<std::string>> NodeStore::tableColumns(std::string_view table) {
  auto stmt = db->prepare("SELECT name FROM pragma_table_info(?);");
  if (!stmt.ok()) return stmt.error();
  if (Status st = stmt->bind(1, table); !st.ok()) return st.error();
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    names.push_back(stmt->columnText(0));
  }
  return names;
}

// Tables are created first, so the column list read next describes an existing table. Migrations
// go by missing columns and not by the version number, so one cut short resumes at the next start.
Status NodeStore::ensureSchema() {
  for (const char* sql : kSchema) {
    if (Status st = db->exec(sql); !st.ok()) return st.error().wrap("建表失败");
  }
  auto columns = tableColumns("nodes");
  if (!columns.ok()) return columns.error();
  for (const auto& m : kMigrations) {
    if (std::find(columns->begin(), columns->end(), m.column) != columns->end()) continue;
    if (Status st = db->exec(m.sql); !st.ok()) return st.error().wrap(goFormat("迁移列 %s 失败", m.column));
  }
  (void)db->exec("UPDATE schema_version SET version = 2 WHERE version < 2;");
  return okStatus();
}

Result<StoredProfile> NodeStore::Load() {
  std::lock_guard lock(mu);
  if (!db) return closedError();
  auto nodes = loadNodesLocked();
  if (!nodes.ok()) return nodes.error();
  // A failure to read nodes fails the load, whereas unreadable settings fall back to defaults.
  return StoredProfile{std::move(*nodes), validateSettings(loadSettingsLocked())};
}

Result<std::vector<NodeRecord>> NodeStore::loadNodesLocked() {
  auto stmt = db->prepare(kSelectNodes);
  if (!stmt.ok()) return stmt.error();
  std::vector<NodeRecord> nodes;
  std::map<std::string, std::string> unreadable;
  std::optional<Error> firstUnreadable;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    NodeRecord n;
    n.id = stmt->columnText(0);
    n.enabled = stmt->columnInt64(1) != 0;
    n.host = stmt->columnText(2);
    n.port = stmt->columnInt64(3);
    n.username = stmt->columnText(4);
    std::string storedPassword = stmt->columnText(5);
    auto password = platform::UnprotectCredential(storedPassword);
    if (password.ok()) {
      n.password = std::move(*password);
    } else {
      if (!firstUnreadable) firstUnreadable = password.error();
      // The node still loads, with an empty password, and its ciphertext is kept for the next
      // save.
      unreadable[n.id] = std::move(storedPassword);
    }
    n.region = stmt->columnText(6);
    // Empty or malformed text leaves the node without an expiry date.
    if (auto date = ParseDateOnly(stmt->columnText(7)); date.ok()) n.expiresOn = *date;
    n.simulatorNumbers = stmt->columnText(8);
    n.macAddress = stmt->columnText(9);
    // An absent latency is stored as -1, so negative values are read back as none.
    if (int64_t latency = stmt->columnInt64(10); latency >= 0) n.lastLatencyMs = latency;
    n.lastHealth = stmt->columnText(11);
    n.protocol = stmt->columnText(12);
    n.method = stmt->columnText(13);
    // The stored integer is the enumerator's value, so renumbering the enum changes the meaning of
    // existing rows.
    n.udpCapable = static_cast<UdpCapability>(stmt->columnInt64(14));
    nodes.push_back(std::move(n));
  }
  // Once per load: a lost secret fails every node the same way.
  if (firstUnreadable)
    logger->Fail("无法解密节点密码。",
                 firstUnreadable->wrap(goFormat("%d 个节点的密码已保留原密文，恢复原机器密钥或重新填写密码后可用",
                                                unreadable.size())));
  // Replaced only after every row was read; a load that fails earlier keeps the previous map.
  unreadablePasswords = std::move(unreadable);
  return nodes;
}

size_t NodeStore::UnreadablePasswordCount() {
  std::lock_guard lock(mu);
  return unreadablePasswords.size();
}

ProfileSettings NodeStore::loadSettingsLocked() {
  ProfileSettings settings = DefaultProfileSettings();
  auto json = queryScalar("SELECT json FROM profile WHERE id=1");
  if (!json.ok()) return settings;  // no row (or no answer): defaults, silently
  // Decoding goes into a separate object, so a failure halfway can't leave partial values in the
  // defaults.
  ProfileSettings decoded;
  if (Status st = decodeJson(*json, decoded); !st.ok()) {
    logger->Warn("配置损坏，已使用默认配置。", st.error());
    return settings;
  }
  return decoded;
}

// Replaces the whole table in one transaction: nodes missing from the list are deleted, and a
// failure brings the old rows back.
Status NodeStore::SaveNodes(const std::vector<NodeRecord>& nodes) {
  std::lock_guard lock(mu);
  if (!db) return closedError();
  if (Status st = db->exec("BEGIN"); !st.ok()) return st;
  Status st = insertNodesLocked(nodes);
  if (st.ok()) st = db->exec("COMMIT");
  // A failed COMMIT leaves the transaction open; roll it back so the connection stays usable.
  if (!st.ok()) (void)db->exec("ROLLBACK");
  // Done only after the commit, because after a rollback the old rows, and the ciphertext kept for
  // them, still count.
  if (st.ok()) forgetReplacedPasswordsLocked(nodes);
  return st;
}

Result<std::string> NodeStore::storedPasswordLocked(const NodeRecord& node, bool holdsProtectedPasswords) {
  if (node.password.empty()) {
    // An empty password on such a node means "still unreadable", so the old ciphertext is written
    // back. A newly entered password skips this and is protected below.
    if (auto kept = unreadablePasswords.find(node.id); kept != unreadablePasswords.end()) return kept->second;
  }
  // A new machine secret would leave every password already stored unreadable for good.
  return platform::ProtectCredential(node.password, holdsProtectedPasswords ? platform::SecretCreation::Refused
                                                                            : platform::SecretCreation::Allowed);
}

void NodeStore::forgetReplacedPasswordsLocked(const std::vector<NodeRecord>& nodes) {
  std::map<std::string, std::string> stillKept;
  for (const auto& n : nodes) {
    auto kept = unreadablePasswords.find(n.id);
    // An entry survives only if its node is in the saved list and still has no password; deleting
    // the node or entering a password drops it.
    if (kept != unreadablePasswords.end() && n.password.empty()) stillKept.insert(*kept);
  }
  unreadablePasswords = std::move(stillKept);
}

Status NodeStore::insertNodesLocked(const std::vector<NodeRecord>& nodes) {
  // This must come before the DELETE, after which the answer would be "0" and a new secret would
  // be allowed.
  auto holds = queryScalar("SELECT EXISTS(SELECT 1 FROM nodes WHERE password<>'')");
  if (!holds.ok()) return holds.error();
  const bool holdsProtectedPasswords = *holds != "0";
  if (Status st = db->exec("DELETE FROM nodes"); !st.ok()) return st;
  auto stmt = db->prepare(kInsertNode);
  if (!stmt.ok()) return stmt.error();
  for (const auto& n : nodes) {
    auto password = storedPasswordLocked(n, holdsProtectedPasswords);
    if (!password.ok()) return password.error();
    const std::string expires = n.expiresOn ? n.expiresOn->String() : std::string();
    Status st = okStatus();
    auto bindAll = [&]() -> Status {
      int i = 0;
      // A braced list is evaluated left to right, so ++i numbers the parameters 1 to 15 in column
      // order. All binds run before the first failure is returned.
      for (Status s : {stmt->bind(++i, n.id), stmt->bind(++i, int64_t{n.enabled ? 1 : 0}), stmt->bind(++i, n.host),
                       stmt->bind(++i, n.port), stmt->bind(++i, n.username), stmt->bind(++i, *password),
                       stmt->bind(++i, n.region), stmt->bind(++i, expires), stmt->bind(++i, n.simulatorNumbers),
                       stmt->bind(++i, n.macAddress), stmt->bind(++i, n.lastLatencyMs.value_or(-1)),
                       stmt->bind(++i, n.lastHealth), stmt->bind(++i, n.protocol), stmt->bind(++i, n.method),
                       stmt->bind(++i, static_cast<int64_t>(n.udpCapable))})
        if (!s.ok()) return s;
      return okStatus();
    };
    if (st = bindAll(); !st.ok()) return st;
    if (auto done = stmt->step(); !done.ok()) return done.error();
    // The one prepared statement serves all nodes and must be reset before the next row is bound.
    if (st = stmt->reset(); !st.ok()) return st;
  }
  return okStatus();
}

Result<ProfileSettings> NodeStore::SaveSettings(const ProfileSettings& settings) {
  // Validation and encoding need no shared state, so they run before the lock. The validated copy
  // is what gets stored and returned, and it may differ from the argument.
  ProfileSettings validated = validateSettings(settings);
  const std::string json = encodeJson(validated);
  std::lock_guard lock(mu);
  if (!db) return closedError();
  // The fixed id makes each save replace the same row.
  auto stmt = db->prepare("INSERT OR REPLACE INTO profile(id,json) VALUES(1,?)");
  if (!stmt.ok()) return stmt.error();
  if (Status st = stmt->bind(1, json); !st.ok()) return st.error();
  if (auto done = stmt->step(); !done.ok()) return done.error();
  return validated;
}

Status NodeStore::Close() {
  std::lock_guard lock(mu);
  if (!db) return okStatus();
  Status st = db->close();
  // The handle is dropped even if closing failed, so a second call succeeds and later loads and
  // saves report a closed database.
  db.reset();
  return st;
}

}  // namespace zundra
