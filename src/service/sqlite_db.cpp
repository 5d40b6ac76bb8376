/*
 * Owns one SQLite connection and its prepared statements, so handles are released by destructors
 * and failures come back as values. A statement is made by prepare, bound, stepped until step
 * returns false, and reset before it runs again. It keeps the connection's raw pointer to read
 * error details, so it has to be destroyed before the connection closes. Failures are classified
 * by result code in sqliteError, which decides whether a file counts as damaged.
 */
#include "service/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace zundra {
namespace {

// Damage is told apart from conditions of the moment (full disk, I/O error, busy, read-only):
// only a damaged file may be set aside.
Error sqliteError(const char* text, int rc) {
  // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xFF gives 11, SQLITE_CORRUPT.
  const int primary = rc & 0xFF;
  return Error(text, primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? ErrorKind::Damaged : ErrorKind::Generic);
}

// Without a connection there is no message to read, so the general text for the code is used.
Error sqliteError(sqlite3* db, int rc) {
  return sqliteError(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
}

}  // namespace

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

Error SqliteStatement::lastError() const { return sqliteError(db_, sqlite3_extended_errcode(db_)); }

Status SqliteStatement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return lastError();
  return okStatus();
}

Status SqliteStatement::bind(int index, std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would store as NULL, not as "".
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's view may end
  // before the statement runs.
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return lastError();
  return okStatus();
}

Result<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return lastError();
}

Status SqliteStatement::reset() {
  // sqlite3_reset alone keeps the old bindings; clearing them makes a parameter that is not bound
  // again NULL instead of the last run's value.
  sqlite3_clear_bindings(stmt_);
  if (sqlite3_reset(stmt_) != SQLITE_OK) return lastError();
  return okStatus();
}

int64_t SqliteStatement::columnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::columnText(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  // The length is asked for after the text, because fetching the text may convert the value. Using
  // it also keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<SqliteDb> SqliteDb::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message, so the error is built
    // before the handle is closed.
    Error e = sqliteError(db, rc);
    sqlite3_close(db);
    return e;
  }
  return SqliteDb(db);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteDb::~SqliteDb() { (void)close(); }

Status SqliteDb::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return okStatus();
  Error e = sqliteError(message != nullptr ? message : sqlite3_errstr(rc), rc);
  sqlite3_free(message);
  return e;
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqliteError(db_, rc);
  }
  return SqliteStatement(db_, stmt);
}

Status SqliteDb::closeKeepingFiles() {
  if (db_ == nullptr) return okStatus();
  int one = 1;
  // Both settings must precede close: the first stops the checkpoint into the main file, the
  // second keeps the WAL files from being deleted.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &one);
  return close();
}

Status SqliteDb::close() {
  if (db_ == nullptr) return okStatus();
  int rc = sqlite3_close(db_);
  // With statements still alive SQLite answers SQLITE_BUSY and the connection stays open; db_ is
  // kept so that close can be called again.
  if (rc != SQLITE_OK) return sqliteError(db_, rc);
  db_ = nullptr;
  return okStatus();
}

}  // namespace zundra
