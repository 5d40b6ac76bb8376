#pragma once
// A small RAII wrapper over the SQLite C API: one connection, prepared statements with bound
// parameters, errors as values carrying SQLite's own message.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zundra {

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters count from 1.
  Status bind(int index, int64_t value);
  Status bind(int index, std::string_view text);
  // True when a row is ready to read, false when the statement has run to its end.
  Result<bool> step();
  // Ready to run again with new parameters.
  Status reset();

  int64_t columnInt64(int column) const;
  std::string columnText(int column) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error lastError() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
 public:
  // Opens (creating when missing) the database file at the plain path.
  static Result<SqliteDb> Open(const std::string& path);
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // Runs SQL without parameters, discarding any rows.
  Status exec(const std::string& sql);
  Result<SqliteStatement> prepare(std::string_view sql);
  // Every statement of this connection must be gone first.
  Status close();
  // Closes without the usual checkpoint and without deleting the "-wal" and "-shm" files, so a
  // damaged database can be set aside exactly as it was found.
  Status closeKeepingFiles();

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace zundra
