/*
 * Checks how nodes and profile settings survive in a SQLite file, and what the store does when
 * that file or the machine secret is damaged, missing or temporarily out of reach. Tests open a
 * store on a temp database, save, often close and open again as a restart would, and compare what
 * Load returns. A second connection looks at the stored columns, and the log is compared where the
 * outcome must be reported. The secret is chosen by an environment variable, which has to be set
 * before the store that should use it is opened.
 */
#include "service/node_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "service/sqlite_db.h"
#ifndef _WIN32
#include "support/small_file_system.h"
#endif
#include "support/temp_dir.h"
#include "common/local_clock.h"

namespace zundra {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;

// Each test gets its own directory with database, log and secret. tmp is declared first because
// dbPath and the logger's callback are built on it.
class NodeStoreTest : public ::testing::Test {
 protected:
  NodeStoreTest() {
    // The logs have a directory of their own, so that log() can read everything in it without
    // meeting database files.
    fs::create_directories(tmp.path() / "logs");
    // Keeps the tests away from the account's real secret file. It has no influence on Windows,
    // where the system's data protection seals the passwords.
    env.set("ZUNDRA2_MACHINE_KEY", tmp.file("machine.key"));
  }

  // A failure is recorded here and null returned, so callers must stop with ASSERT_TRUE before
  // they use the store.
  std::shared_ptr<NodeStore> openStore() {
    auto store = NewNodeStore(logger, dbPath);
    EXPECT_TRUE(store.ok()) << store.error().text();
    return store.ok() ? *store : nullptr;
  }

  // Every record written so far, across day boundaries.
  std::string log() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(tmp.path() / "logs")) all += readFile(e.path().string());
    return all;
  }

  // Runs a query on a separate connection and returns the first column of each row.
  std::vector<std::string> raw(const std::string& sql) const {
    // Opened anew on each call, so it sees just what the store has committed, even while the store
    // is still open.
    auto db = SqliteDb::Open(dbPath);
    EXPECT_TRUE(db.ok());
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().text();
    std::vector<std::string> rows;
    while (stmt.ok() && stmt->step().value()) rows.push_back(stmt->columnText(0));
    return rows;
  }

  std::vector<std::string> corruptBackups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      std::string name = e.path().filename().string();
      if (name.find(".corrupt-") != std::string::npos) names.push_back(name);
    }
    // Sorting puts the main file first, since its name is the beginning of the names ending in
    // -shm and -wal.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp;
  ScopedEnv env;
  std::string dbPath = tmp.file("zundra.db");
  std::shared_ptr<FileLogger> logger =
      std::make_shared<FileLogger>([this] { return tmp.file("logs"); }, [] { return localNow(); });
};

// The host is derived from the id, so a record that was mixed up with another shows in a
// comparison.
NodeRecord node(std::string id, std::string password = "") {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = true;
  n.host = "10.1.1." + n.id;
  n.port = 1080;
  n.username = "user";
  n.password = std::move(password);
  n.macAddress = "02-00-00-00-00-01";
  return n;
}

TEST_F(NodeStoreTest, NodesRoundTripInNumericIdOrder) {
  NodeRecord ten = node("10", "secret-ten");
  ten.enabled = false;
  ten.region = "日本 东京";
  ten.expiresOn = DateOnly{2030, 2, 28};
  ten.simulatorNumbers = "1-5";
  // Zero is a real measurement and must not be confused with no latency, which is stored as -1.
  ten.lastLatencyMs = 0;
  ten.lastHealth = "正常";
  ten.protocol = "shadowsocks";
  ten.method = "chacha20-ietf-poly1305";
  ten.udpCapable = UdpCapability::UdpSupported;
  NodeRecord two = node("2");  // empty password, no expiry, no latency
  NodeRecord one = node("1", "p1");
  one.expiresOn = DateOnly{0, 0, 0};  // the zero date is stored but is no valid date
  one.lastLatencyMs = 250;
  {
    auto store = openStore();
    ASSERT_TRUE(store);
    // Saved as 10, 2, 1. Sorted as text the ids would come back as 1, 10, 2; the loaded list must
    // be 1, 2, 10.
    ASSERT_TRUE(store->SaveNodes({ten, two, one}).ok());
    ASSERT_TRUE(store->Close().ok());
    EXPECT_TRUE(store->Close().ok()) << "closing twice does nothing";
    EXPECT_FALSE(store->SaveNodes({}).ok()) << "a closed store refuses work";
  }
  // The second row is node 2. Its empty password is stored empty and not sealed, its missing
  // expiry as an empty text and its missing latency as -1. A NULL in one of these columns would
  // make the whole joined text NULL.
  EXPECT_EQ(raw("SELECT id || '|' || password || '|' || expires_on || '|' || latency FROM nodes WHERE id IN ('1','2')"
                " ORDER BY id")[1],
            "2|||-1");
  EXPECT_EQ(raw("SELECT expires_on FROM nodes WHERE id='1'"), std::vector<std::string>{"0000-00-00"});
  EXPECT_EQ(raw("SELECT version FROM schema_version"), std::vector<std::string>{"2"});

  auto store = openStore();  // a restart
  ASSERT_TRUE(store);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_EQ(loaded->nodes.size(), 3u);
  NodeRecord wantOne = one;
  // The stored 0000-00-00 is read back as no expiry at all, so this one field differs from what
  // was saved.
  wantOne.expiresOn.reset();
  EXPECT_EQ(loaded->nodes[0], wantOne);
  EXPECT_EQ(loaded->nodes[1], two);
  EXPECT_EQ(loaded->nodes[2], ten);
  EXPECT_EQ(loaded->settings, DefaultProfileSettings()) << "no profile row: defaults";
  EXPECT_EQ(log(), "") << "nothing to report";
}

TEST_F(NodeStoreTest, PasswordsNeverReachTheFileInClear) {
  auto store = openStore();
  ASSERT_TRUE(store);
  const std::string password = "Very-Secret-Password-42";
  // The second password begins with the first, so the search below for the first one finds either.
  ASSERT_TRUE(store->SaveNodes({node("1", password), node("2", password + "-two")}).ok());
  auto stored = raw("SELECT password FROM nodes ORDER BY id");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_FALSE(stored[0].empty());
  EXPECT_NE(stored[0], stored[1]);
  // The store is still open, and fresh pages can sit in the write-ahead log before they reach the
  // main file. The side files are therefore searched as well.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string bytes = readFile(dbPath + suffix);
    EXPECT_EQ(bytes.find(password), std::string::npos) << "in zundra.db" << suffix;
  }
  EXPECT_EQ(store->Load()->nodes[0].password, password);
}

TEST_F(NodeStoreTest, DuplicateIdRollsBackTheWholeSave) {
  auto store = openStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveNodes({node("1", "a"), node("2", "b")}).ok());
  // The repeated id comes last, after two acceptable nodes. The error must undo the entire save: 1
  // and 2 are back and neither 3 nor 4 remains.
  Status st = store->SaveNodes({node("3"), node("4"), node("3")});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.text().find("UNIQUE constraint failed"), std::string::npos) << st.text();
  auto loaded = store->Load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->nodes.size(), 2u);
  EXPECT_EQ(loaded->nodes[0].password, "a");
  EXPECT_EQ(loaded->nodes[1].id, "2");
  // A transaction left open by the failed save would make the next one fail at its start.
  EXPECT_TRUE(store->SaveNodes({node("5")}).ok()) << "the connection stays usable";
}

// A password the machine secret cannot open loads empty but is never wiped: saves that carry the
// empty password keep its stored form, a new password replaces it, and a missing secret is not
// replaced by a new one while such passwords are stored.
TEST_F(NodeStoreTest, UnreadablePasswordsKeepTheirStoredForm) {
  // One row is one way for stored passwords to become unreadable. newPasswordSaves tells whether
  // there is still a secret with which a new password can be sealed.
  struct Case {
    const char* name;
    bool otherSecretExists;  // false: the secret is missing (moved, or another account's path)
    bool newPasswordSaves;
    // A regular expression for the cause at the end of the log record, not plain text.
    std::string why;
  };
#ifdef _WIN32
  // The system's data protection cannot be pointed at another machine's secret: sealed forms it
  // refuses (one character of their tail changed) stand in for such passwords.
  const Case cases[] = {{"forms the system refuses", false, true, "DPAPI 解密失败: CryptUnprotectData: [^\n]+"}};
  const bool tamper = true;
#else
  const Case cases[] = {
      {"another machine's secret", true, true, "DPAPI 解密失败: message authentication failed"},
      {"secret missing", false, false, "DPAPI 解密失败: open .*: no such file or directory"},
  };
  const bool tamper = false;
#endif
  // raw serves for updates too: the statement takes effect at its first step, which returns no
  // row.
  auto setStored = [&](const std::string& id, const std::string& form) {
    raw("UPDATE nodes SET password = '" + form + "' WHERE id = '" + id + "'");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ownSecret = tmp.file(std::string("own-") + c.name + ".key");
    const std::string otherSecret = tmp.file(std::string("other-") + c.name + ".key");
    // Each case needs its own database and an empty log, because the log is later matched as a
    // whole.
    fs::remove(dbPath);
    fs::remove_all(tmp.path() / "logs");
    fs::create_directories(tmp.path() / "logs");
    env.set("ZUNDRA2_MACHINE_KEY", ownSecret);
    {
      auto store = openStore();
      ASSERT_TRUE(store);
      // Node 2 has no password and therefore nothing to decrypt. That is why two, not three, are
      // counted as unreadable below.
      ASSERT_TRUE(store->SaveNodes({node("1", "mine"), node("2"), node("3", "three")}).ok());
    }
    const auto sealedOwn = raw("SELECT password FROM nodes ORDER BY id");
    if (tamper) {
      for (const char* id : {"1", "3"}) {
        // Maps the id to its row: "1" is row 0 and "3" is row 2.
        std::string form = sealedOwn.at(static_cast<size_t>(id[0] - '1'));
        ASSERT_GT(form.size(), 8u);
        char& changed = form[form.size() - 6];
        // Guarantees a real change: an 'A' turns into 'B' and everything else into 'A'.
        changed = changed == 'A' ? 'B' : 'A';
        setStored(id, form);
      }
    }
    // Read after the tampering, as this is the state that later saves have to preserve.
    const auto storedBefore = raw("SELECT password FROM nodes ORDER BY id");
    // A usable secret that didn't seal these passwords, so decryption fails at authentication and
    // not while the secret is read.
    if (c.otherSecretExists) testing::writeFile(otherSecret, std::string(32, '\x11'));
    env.set("ZUNDRA2_MACHINE_KEY", otherSecret);

    auto store = openStore();
    ASSERT_TRUE(store);
    auto loaded = store->Load();
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->nodes.size(), 3u);
    // An unreadable password doesn't fail the load; the nodes arrive complete except for an empty
    // password.
    for (const auto& n : loaded->nodes) EXPECT_EQ(n.password, "") << n.id;
    EXPECT_EQ(loaded->nodes[0].host, "10.1.1.1");
    EXPECT_EQ(store->UnreadablePasswordCount(), 2u);
    // Matched against the entire log, so two unreadable passwords must produce one record and
    // nothing else may be reported.
    EXPECT_TRUE(std::regex_match(
        log(), std::regex("\xEF\xBB\xBF" R"(\[[^\]]+\] \[ERROR\] 无法解密节点密码。\n2 个节点的密码已保留原密文，恢复原机器密钥或重新填写密码后可用: )" +
                          c.why + "\n")))
        << log();

    // Saving what was loaded (a client's save, a test result) keeps every stored form.
    ASSERT_TRUE(store->SaveNodes(loaded->nodes).ok());
    EXPECT_EQ(raw("SELECT password FROM nodes ORDER BY id"), storedBefore);
    EXPECT_EQ(fs::exists(otherSecret), c.otherSecretExists) << "no new secret beside stored passwords";

    // A new password for node 3 replaces its stored form, when a secret exists to protect it.
    auto edited = loaded->nodes;
    // Index 2 is node 3; node 1 keeps its empty password and so must keep its stored form in this
    // same save.
    edited[2].password = "fresh";
    Status st = store->SaveNodes(edited);
    // With the secret missing the save is refused, because creating a new one would leave two
    // secrets behind one table of passwords.
    EXPECT_EQ(st.ok(), c.newPasswordSaves) << st.text();
    auto storedAfter = raw("SELECT password FROM nodes ORDER BY id");
    EXPECT_EQ(storedAfter[0], storedBefore[0]);
    EXPECT_EQ(storedAfter[2] != storedBefore[2], c.newPasswordSaves);
    // A successful save takes node 3 off the unreadable ones and leaves node 1. A refused save
    // leaves the count at 2.
    EXPECT_EQ(store->UnreadablePasswordCount(), c.newPasswordSaves ? 1u : 2u);
    ASSERT_TRUE(store->Close().ok());

    // The own secret back in place opens what was kept.
    env.set("ZUNDRA2_MACHINE_KEY", ownSecret);
    // Undoes the tampering for node 1 only. Node 3 already holds a new sealed form, which must not
    // be overwritten.
    if (tamper) setStored("1", sealedOwn[0]);
    store = openStore();
    ASSERT_TRUE(store);
    loaded = store->Load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->nodes[0].password, "mine");
    // Node 3's new password was sealed with the secret in place then: another file's secret
    // does not open under the own one, the system's single secret does.
    const char* node3 = !c.newPasswordSaves ? "three" : tamper ? "fresh" : "";
    // With the secret missing, the refused save left the first sealed form in place, so "three"
    // can be read again.
    EXPECT_EQ(loaded->nodes[2].password, node3);
  }
}

TEST_F(NodeStoreTest, ProfileSettings) {
  struct Case {
    const char* name;
    // Written to the profile row as it stands, past the store's validation, so that loading has to
    // deal with it.
    std::optional<std::string> json;  // none: no row
    ProfileSettings want;
    bool warns;
  };
  // Valid JSON with absent fields is not topped up from the default profile: the fields take zero
  // values, and windowsPerNode ends as 1. Only a missing row or unusable JSON yields the defaults.
  ProfileSettings fromEmptyObject;
  fromEmptyObject.windowsPerNode = 1;
  // What validation makes of the last row: 40 windows become 10, and "a", " A.EXE" and "" become
  // the single name a.exe, through trimming, lower case, the added extension and the removal of
  // duplicates and empty names.
  ProfileSettings custom = DefaultProfileSettings();
  custom.mode = ProxyMode::ModeCustomProcesses;
  custom.windowsPerNode = 10;
  custom.blockLocalIp = false;
  custom.isActive = true;
  custom.customProcessNames = {"a.exe"};
  const Case cases[] = {
      {"missing row", std::nullopt, DefaultProfileSettings(), false},
      {"empty object takes zero values", "{}", fromEmptyObject, false},
      {"damaged JSON", "{\"mode\":", DefaultProfileSettings(), true},
      {"wrong types", "{\"mode\":\"x\"}", DefaultProfileSettings(), true},
      {"validated on load",
       R"({"mode":2,"windowsPerNode":40,"blockLocalIp":false,"customProcessNames":["a"," A.EXE",""],"isActive":true})",
       custom, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path() / "logs");
    fs::create_directories(tmp.path() / "logs");
    {
      auto db = SqliteDb::Open(dbPath);
      ASSERT_TRUE(db.ok());
      // The first case runs before a store has created any table, so the test makes it. Later
      // cases find it in place, and the DELETE removes the row of the case before.
      ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS profile(id INTEGER PRIMARY KEY CHECK(id=1), json TEXT NOT NULL);"
                           "DELETE FROM profile;")
                      .ok());
      if (c.json) {
        auto stmt = db->prepare("INSERT INTO profile(id,json) VALUES(1,?)");
        ASSERT_TRUE(stmt->bind(1, *c.json).ok());
        ASSERT_TRUE(stmt->step().ok());
      }
    }
    auto store = openStore();
    ASSERT_TRUE(store);
    auto loaded = store->Load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->settings, c.want);
    // Checked in both directions: the warning must appear for damaged JSON and must be absent for
    // a missing row or values that were merely corrected.
    EXPECT_EQ(log().find("[WARN] 配置损坏，已使用默认配置。\n") != std::string::npos, c.warns) << log();
  }
}

TEST_F(NodeStoreTest, SaveSettingsStoresTheValidatedRecord) {
  auto store = openStore();
  ASSERT_TRUE(store);
  ProfileSettings s = DefaultProfileSettings();
  // Above the limit of 10. The caller gets the corrected record back, and the same record must be
  // in the database.
  s.windowsPerNode = 25;
  auto saved = store->SaveSettings(s);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->windowsPerNode, 10);
  // The full text is compared, which fixes the names and order of the fields as well as their
  // values.
  EXPECT_EQ(raw("SELECT json FROM profile WHERE id=1"),
            std::vector<std::string>{R"({"mode":0,"windowsPerNode":10,"blockLocalIp":true,"startUiWithWindows":false,)"
                                     R"("customProcessNames":[],"isActive":false})"});
  EXPECT_EQ(store->Load()->settings, *saved);
}

TEST_F(NodeStoreTest, NonDatabaseFileIsSetAsideWithItsSidecars) {
  // A file of this content lacks the SQLite header, so it is refused as no database at all. The
  // side files must move along with it, or SQLite could apply the old log to the new database of
  // the same name.
  testing::writeFile(dbPath, std::string(8192, 'J'));
  testing::writeFile(dbPath + "-wal", "old wal");
  testing::writeFile(dbPath + "-shm", "old shm");
  auto store = openStore();
  ASSERT_TRUE(store);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->nodes.empty());
  EXPECT_EQ(loaded->settings, DefaultProfileSettings());
  // The replacement is not only empty but ready for use.
  EXPECT_TRUE(store->SaveNodes({node("1")}).ok());

  auto backups = corruptBackups();
  // Three names in sorted order: the main file, then -shm, then -wal, all with the same stamp of
  // 14 digits so that they can be recognized as one set.
  ASSERT_EQ(backups.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(backups[0], m, std::regex(R"(zundra\.db\.corrupt-(\d{14}))")));
  EXPECT_EQ(backups[1], backups[0] + "-shm");
  EXPECT_EQ(backups[2], backups[0] + "-wal");
  EXPECT_TRUE(readFile(tmp.file(backups[0])) == std::string(8192, 'J')) << "the damaged file is kept as found";
  EXPECT_EQ(readFile(tmp.file(backups[2])), "old wal") << "its log is neither folded in nor deleted";
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(\] \[ERROR\] 数据库无法打开，正在备份并重建。\nfile is not a database\n)")))
      << log();
  EXPECT_NE(log().find("[ERROR] 损坏的数据库已另存为 " + tmp.file(backups[0]) + "，已新建空数据库。\n"), std::string::npos)
      << log();
}

TEST_F(NodeStoreTest, DamagedPagesAreSetAside) {
  {
    auto db = SqliteDb::Open(dbPath);
    ASSERT_TRUE(db.ok());
    // The page size has to be set before the first table is created. The 3000 rows, stored in both
    // table and index, spread over enough pages to damage one in the middle.
    ASSERT_TRUE(db->exec("PRAGMA page_size=4096; CREATE TABLE t(a TEXT); CREATE INDEX ti ON t(a);"
                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<3000) "
                         "INSERT INTO t SELECT printf('row-%08d', x) FROM c;")
                    .ok());
  }
  {
    // Scribble over a page in the middle of the index and table b-trees.
    std::string bytes = readFile(dbPath);
    // More than ten pages of 4096 bytes, so the sixth page written to below lies well inside the
    // file.
    ASSERT_GT(bytes.size(), 40960u);
    // Bytes 20580 to 22479, all within the sixth page. The first page with the file header stays
    // intact, so the file still passes as a database and the damage has to be found by the
    // integrity check.
    for (size_t i = 4096 * 5 + 100; i < 4096 * 5 + 2000; ++i) bytes[i] = static_cast<char>(i * 7);
    testing::writeFile(dbPath, bytes);
  }
  auto store = openStore();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Load()->nodes.empty());
  auto backups = corruptBackups();
  ASSERT_FALSE(backups.empty());
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(zundra\.db\.corrupt-\d{14})")));
  // Depending on what the check meets, it either lists problems or fails with an error of its own.
  // Both texts are accepted, as both must lead to the file being set aside.
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(\[ERROR\] 数据库完整性检查(未通过：.+|失败，正在备份并重建。\n.+)\n)")))
      << log();
}

#ifndef _WIN32  // the small file system is a tmpfs in a Linux mount namespace
// Conditions of the moment are no damage: the start ends with the cause named and the database
// stays where it is, to be opened as it was once the condition is gone.
TEST_F(NodeStoreTest, FullReadOnlyOrBusyDiskNeverSetsTheDatabaseAside) {
  const std::string dir = tmp.file("small");
  fs::create_directories(dir);
  // A file system of 1 MiB that can be filled or made read-only without touching the rest of the
  // machine. The logs stay outside it, so the failure can still be reported when it is full.
  testing::SmallFileSystem small(dir, 1 << 20);
  ASSERT_EQ(small.problem(), "");
  const std::string path = dir + "/zundra.db";

  struct Case {
    const char* name;
    // impose creates the condition just before the store is opened; lift ends it, after which the
    // same file must open normally.
    std::function<void()> impose, lift;
    std::string cause;  // in the log and the error
  };
  // Declared before the cases because their callbacks capture it. The lock lasts as long as this
  // connection, so lifting the condition means resetting it.
  std::optional<SqliteDb> holder;
  const Case cases[] = {
      {"full disk", [&] { small.fill("filler"); }, [&] { fs::remove(dir + "/filler"); }, "disk I/O error"},
      {"read-only", [&] { ASSERT_TRUE(small.setReadOnly(true)); }, [&] { ASSERT_TRUE(small.setReadOnly(false)); },
       "unable to open database file"},
      {"busy",
       [&] {
         // In write-ahead mode BEGIN EXCLUSIVE alone would still admit readers. The exclusive
         // locking mode shuts them out as well.
         holder.emplace(SqliteDb::Open(path).value());
         ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;").ok());
       },
       [&] { holder.reset(); }, "database is locked"},
  };
  {
    // The database is created under normal conditions, and the store is gone at the end of this
    // scope, so it doesn't hold the file when a condition is imposed.
    auto store = NewNodeStore(logger, path);
    ASSERT_TRUE(store.ok()) << store.error().text();
    ASSERT_TRUE((*store)->SaveNodes({node("1", "pw")}).ok());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path() / "logs");
    fs::create_directories(tmp.path() / "logs");
    c.impose();
    auto refused = NewNodeStore(logger, path);
    // Lifted before the assertions, so that a failing one doesn't leave the file system read-only
    // or the database locked.
    c.lift();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "打开数据库失败: " + c.cause);
    // Cuts off the time stamp and compares to the end of the log, so the record must also be the
    // last one.
    EXPECT_EQ(log().substr(log().find(" [ERROR] ")),
              " [ERROR] 数据库暂时无法使用，文件保持原样，服务无法启动。\n" + c.cause + "\n");
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();

    // The decisive check: the same file opens again with its node and password, so the refused
    // start neither moved nor changed it.
    auto store = NewNodeStore(logger, path);
    ASSERT_TRUE(store.ok()) << store.error().text();
    auto loaded = (*store)->Load();
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->nodes.size(), 1u);
    EXPECT_EQ(loaded->nodes[0].password, "pw");
  }
}
#endif

TEST_F(NodeStoreTest, OldSchemaGainsTheNewColumns) {
  {
    auto db = SqliteDb::Open(dbPath);
    ASSERT_TRUE(db.ok());
    // A database of schema version 1, whose nodes table has no protocol, method or udp_capable
    // column, with one row that has to survive the upgrade.
    ASSERT_TRUE(db->exec("CREATE TABLE schema_version(version INTEGER NOT NULL); INSERT INTO schema_version VALUES(1);"
                         "CREATE TABLE nodes(id TEXT PRIMARY KEY NOT NULL, enabled INTEGER NOT NULL, host TEXT NOT NULL,"
                         " port INTEGER NOT NULL, username TEXT NOT NULL, password TEXT NOT NULL, region TEXT NOT NULL,"
                         " expires_on TEXT NOT NULL, simulator_numbers TEXT NOT NULL, mac_address TEXT NOT NULL,"
                         " latency INTEGER NOT NULL, health TEXT NOT NULL);"
                         "INSERT INTO nodes VALUES('7',1,'h',1080,'u','','r','2031-01-01','7','02-00-00-00-00-07',33,'正常');")
                    .ok());
  }
  auto store = openStore();
  ASSERT_TRUE(store);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_EQ(loaded->nodes.size(), 1u);
  const NodeRecord& n = loaded->nodes[0];
  EXPECT_EQ(n.id, "7");
  EXPECT_EQ(n.expiresOn, (DateOnly{2031, 1, 1}));
  EXPECT_EQ(n.lastLatencyMs, 33);
  // The old row has no values for the added columns, so they must read as empty text and as
  // unknown UDP capability.
  EXPECT_EQ(n.protocol, "");
  EXPECT_EQ(n.method, "");
  EXPECT_EQ(n.udpCapable, UdpCapability::UdpUnknown);
  ASSERT_TRUE(store->Close().ok());
  EXPECT_EQ(raw("SELECT version FROM schema_version"), std::vector<std::string>{"2"});
  // Asks SQLite for the table's real columns, which proves the file itself was changed and the
  // values above were not just filled in while loading.
  EXPECT_EQ(raw("SELECT name FROM pragma_table_info('nodes') WHERE name IN ('protocol','method','udp_capable')"),
            (std::vector<std::string>{"protocol", "method", "udp_capable"}));
  // An old schema is upgraded in place and is not treated as damage.
  EXPECT_TRUE(corruptBackups().empty());
}

TEST_F(NodeStoreTest, ConcurrentCallersAreSerialized) {
  auto store = openStore();
  ASSERT_TRUE(store);
  {
    // Three threads share one store and mix its calls without any lock of their own. Leaving the
    // scope joins them before the final check.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          // Every save writes two nodes, the thread's own id (1 to 3) and 9, and replaces the
          // complete list.
          EXPECT_TRUE(store->SaveNodes({node(std::to_string(t + 1), "pw"), node("9")}).ok());
          EXPECT_TRUE(store->Load().ok());
          ProfileSettings s = DefaultProfileSettings();
          // Runs from 0 to 11, so values outside the allowed range pass through validation at both
          // ends.
          s.windowsPerNode = i % 12;
          EXPECT_TRUE(store->SaveSettings(s).ok());
        }
      });
  }
  auto loaded = store->Load();
  ASSERT_TRUE(loaded.ok());
  // Whichever thread saved last, exactly two nodes remain. A larger number would mean that two
  // saves had been mixed.
  EXPECT_EQ(loaded->nodes.size(), 2u);
}

}  // namespace
}  // namespace zundra
