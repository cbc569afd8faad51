/*
 * STORE_SQLite - the record store in an SQLite database file.
 *
 * Several processes of one station may write at once: a writing transaction takes the database
 * (BEGIN IMMEDIATE) and the others wait for it. The journal is written ahead (WAL) and synced at
 * every commit, so that a record that was committed survives a power failure.
 */
#include "store/STORE_DB.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

namespace {

constexpr int _BUSY_TIMEOUT_MS = 30000;

// "$1" -> "?1": SQLite takes numbered parameters in this form.
std::string _Numbered(const char* sSQL) {
  std::string s = sSQL;
  for (size_t i = 0; i + 1 < s.size(); i++) {
    if (s[i] == '$' && s[i + 1] >= '0' && s[i + 1] <= '9') s[i] = '?';
  }
  return s;
}

class SQLiteDB : public StoreDB {
public:
  explicit SQLiteDB(sqlite3* pDB) : _pDB(pDB) {}
  ~SQLiteDB() override { sqlite3_close_v2(_pDB); }
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  int Exec(const char* sSQL, const std::vector<STORE_VALUE>& aParam, std::vector<STORE_ROW>* paRow,
           int64_t* pChanged, std::string* pError) override {
    sqlite3_stmt* pStmt = nullptr;
    std::string SQL = _Numbered(sSQL);
    if (sqlite3_prepare_v2(_pDB, SQL.c_str(), (int)SQL.size() + 1, &pStmt, nullptr) != SQLITE_OK) {
      *pError = sqlite3_errmsg(_pDB);
      return -1;
    }
    for (size_t i = 0; i < aParam.size(); i++) {
      int r = aParam[i] ? sqlite3_bind_text(pStmt, (int)i + 1, aParam[i]->c_str(), (int)aParam[i]->size(),
                                            SQLITE_TRANSIENT)
                        : sqlite3_bind_null(pStmt, (int)i + 1);
      if (r != SQLITE_OK) {
        *pError = sqlite3_errmsg(_pDB);
        sqlite3_finalize(pStmt);
        return -1;
      }
    }
    int r;
    while ((r = sqlite3_step(pStmt)) == SQLITE_ROW) {
      if (paRow == nullptr) continue;
      STORE_ROW Row;
      for (int c = 0; c < sqlite3_column_count(pStmt); c++) {
        const unsigned char* s = sqlite3_column_text(pStmt, c);
        Row.push_back(s ? STORE_VALUE(std::string(reinterpret_cast<const char*>(s),
                                                  (size_t)sqlite3_column_bytes(pStmt, c)))
                        : std::nullopt);
      }
      paRow->push_back(std::move(Row));
    }
    if (r != SQLITE_DONE) {
      *pError = sqlite3_errmsg(_pDB);
      sqlite3_finalize(pStmt);
      return -1;
    }
    sqlite3_finalize(pStmt);
    if (pChanged) *pChanged = sqlite3_changes(_pDB);
    return 0;
  }

private:
  sqlite3* _pDB;
};

} // namespace

StoreDB* STORE_OpenSQLite(const char* sPath, std::string* pError) {
  // A pipe or a device would hang the station on the first read, or take records that no one keeps;
  // a link is not followed (it could lead to another account's file).
  struct stat Stat;
  if (lstat(sPath, &Stat) == 0 && !S_ISREG(Stat.st_mode)) {
    *pError = S_ISDIR(Stat.st_mode)   ? "it is a folder"
              : S_ISLNK(Stat.st_mode) ? "it is a link, which is not followed"
                                      : "it is no regular file";
    return nullptr;
  }
  sqlite3* pDB = nullptr;
  int r = sqlite3_open_v2(
      sPath, &pDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (r != SQLITE_OK) {
    *pError = pDB ? sqlite3_errmsg(pDB) : sqlite3_errstr(r);
    sqlite3_close_v2(pDB);
    return nullptr;
  }
  sqlite3_busy_timeout(pDB, _BUSY_TIMEOUT_MS);
  auto* p = new SQLiteDB(pDB);
  // A file that is no database shows here, before any table is touched.
  std::vector<STORE_ROW> aRow;
  if (p->Exec("PRAGMA journal_mode=WAL", {}, &aRow, nullptr, pError) != 0 ||
      p->Exec("PRAGMA synchronous=FULL", {}, nullptr, nullptr, pError) != 0) {
    delete p;
    return nullptr;
  }
  return p;
}
