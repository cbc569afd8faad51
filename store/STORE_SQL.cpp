/*
 * STORE_SQL - every statement of the record store, for SQLite and PostgreSQL.
 *
 * Times are UTC text ("2026-12-13T18:05:09.123Z"), which sorts as time does. Numbers of 32 bits
 * are kept in 64-bit columns.
 */
#include "store/STORE_DB.h"

#include <algorithm>
#include <iterator>

namespace {

// The columns of a record as a list, in the order of STORE_SQL_ADD_RECORD's parameters and of
// the reads.
std::string _ColumnList() {
  // Joins the column names with ", " in the table's order; two columns "a" and "b" give "a, b".
  std::string List;
  for (const STORE_COLUMN& c : STORE_GetColumns())
    List += (List.empty() ? "" : ", ") + std::string(c.sName);
  return List;
}

const char* const _sGivenBackTable =
    "CREATE TABLE sn_given_back (counter TEXT NOT NULL, value BIGINT NOT NULL, PRIMARY KEY (counter, value))";
const char* const _sClaimsTable =
    "CREATE TABLE sn_claims (counter TEXT NOT NULL, value BIGINT NOT NULL, "
    "station TEXT NOT NULL, claimed_utc TEXT NOT NULL, PRIMARY KEY (counter, value))";

// The statements of each schema version, written from the columns' table; sId is the type of the
// records' own key.
class Schema {
public:
  // The number of versions is the highest Version of any column, and at least 1. Version 1 columns
  // go into the CREATE TABLE; a column of a later version becomes an ALTER TABLE in that version's
  // list. A table with one version-2 column gives two lists, the second holding one ALTER.
  explicit Schema(const char* sId) {
    int NumVersions = 1;
    for (const STORE_COLUMN& c : STORE_GetColumns())
      NumVersions = std::max(NumVersions, c.Version);
    _aText.resize((size_t)NumVersions);
    std::string Table = std::string("CREATE TABLE board_records (id ") + sId;
    for (const STORE_COLUMN& c : STORE_GetColumns()) {
      if (c.Version == 1) {
        Table += std::string(", ") + c.sName + " " + c.sSQLType;
      } else {
        _aText[(size_t)c.Version - 1].push_back(std::string("ALTER TABLE board_records ADD COLUMN ") +
                                                c.sName + " " + c.sSQLType);
      }
    }
    // Put in front of version 1's list so that the records table exists before its indexes,
    // followed by the serial-number tables.
    _aText[0].insert(_aText[0].begin(),
                     {Table + ")", "CREATE INDEX board_records_time ON board_records (time_utc)",
                      "CREATE INDEX board_records_sn ON board_records (sn)",
                      "CREATE TABLE sn_counters (counter TEXT PRIMARY KEY, next_value BIGINT NOT NULL)",
                      _sGivenBackTable, _sClaimsTable});
    // The pointer lists point into the strings of _aText, which are never changed after
    // construction, so the pointers stay valid. Each list ends with null, as STORE_SQL's papSchema
    // expects.
    for (const std::vector<std::string>& a : _aText) {
      _aaPointer.emplace_back();
      for (const std::string& Text : a)
        _aaPointer.back().push_back(Text.c_str());
      _aaPointer.back().push_back(nullptr);
    }
  }
  int NumVersions() const { return (int)_aText.size(); }
  const char* const* Version(int v) const {
    // A version past the last one yields null.
    return v < NumVersions() ? _aaPointer[(size_t)v].data() : nullptr;
  }

private:
  std::vector<std::vector<std::string>> _aText;
  std::vector<std::vector<const char*>> _aaPointer;
};

STORE_SQL _Make(const Schema& S, const char* sBeginWrite, const char* sSchemaLock, const char* sCounterLock) {
  static_assert(std::size(STORE_SQL{}.papSchema) == 2, "a schema version more: the form below takes it too");
  // With only one schema version, the second slot is null.
  return {sBeginWrite, sSchemaLock, sCounterLock, {S.Version(0), S.Version(1)}, S.NumVersions()};
}

// The record statements, written once.
struct RecordStatements {
  std::string Add, All, ByTime, BySN;
  RecordStatements() {
    const std::string Columns = _ColumnList();
    std::string Params;
    // One "$n" per column, numbered in _ColumnList's order, so the parameters line up with the
    // columns: three columns give "$1, $2, $3".
    for (size_t i = 1; i <= STORE_GetColumns().size(); i++)
      Params += (i > 1 ? ", $" : "$") + std::to_string(i);
    // ON CONFLICT (uid) DO NOTHING is what makes a record sent again add nothing; it needs uid to
    // carry a unique constraint in its column type.
    Add = "INSERT INTO board_records (" + Columns + ") VALUES (" + Params + ") ON CONFLICT (uid) DO NOTHING";
    All = "SELECT " + Columns + " FROM board_records ORDER BY time_utc, id";
    // From is compared against the whole time text, and a shorter prefix sorts before the longer
    // times it begins. To is compared against the same-length prefix of time_utc: with To
    // "2026-12-13", the time "2026-12-13T18:05:09.123Z" gives "2026-12-13" and is kept. The CAST
    // gives $2 a type both databases accept for length().
    ByTime =
        "SELECT " + Columns +
        " FROM board_records WHERE time_utc >= $1 AND substr(time_utc, 1, length(CAST($2 AS TEXT))) <= $2 "
        "ORDER BY time_utc, id";
    // Both ends are inclusive.
    BySN = "SELECT " + Columns + " FROM board_records WHERE sn >= $1 AND sn <= $2 ORDER BY time_utc, id";
  }
};

// Built on first use. The exported statement pointers below take c_str() of these strings, which
// live until the program ends.
const RecordStatements& _Records() {
  static const RecordStatements r;
  return r;
}

} // namespace

const STORE_SQL& STORE_GetSQL(bool PostgreSQL) {
  static const Schema SQLiteSchema("INTEGER PRIMARY KEY AUTOINCREMENT");
  static const Schema PostgreSQLSchema("BIGSERIAL PRIMARY KEY");
  // BEGIN IMMEDIATE holds the whole SQLite database already.
  static const STORE_SQL SQLite = _Make(SQLiteSchema, "BEGIN IMMEDIATE", nullptr,
                                        "SELECT next_value FROM sn_counters WHERE counter = $1");
  // The advisory lock is held for the transaction and released at its commit or rollback. FOR
  // UPDATE keeps the counter row locked for the same span, so concurrent takers of one counter
  // wait for each other.
  static const STORE_SQL PostgreSQL_ =
      _Make(PostgreSQLSchema, "BEGIN", "SELECT pg_advisory_xact_lock(7366001)",
            "SELECT next_value FROM sn_counters WHERE counter = $1 FOR UPDATE");
  return PostgreSQL ? PostgreSQL_ : SQLite;
}

const char* const STORE_SQL_COMMIT = "COMMIT";
const char* const STORE_SQL_ROLLBACK = "ROLLBACK";
const char* const STORE_SQL_SCHEMA_TABLE =
    "CREATE TABLE IF NOT EXISTS tforge_schema (version INTEGER NOT NULL)";
// Gives NULL when the table has no row.
const char* const STORE_SQL_GET_VERSION = "SELECT max(version) FROM tforge_schema";
const char* const STORE_SQL_CLEAR_VERSION = "DELETE FROM tforge_schema";
const char* const STORE_SQL_SET_VERSION = "INSERT INTO tforge_schema (version) VALUES ($1)";
const char* const STORE_SQL_ADD_RECORD = _Records().Add.c_str();
// Touches only a row still marked passed, so a record that is already failed keeps its own step
// and text.
const char* const STORE_SQL_FAIL_RECORD =
    "UPDATE board_records SET result = $2, failed_step = $3, error_text = $4 "
    "WHERE uid = $1 AND result = 'passed'";
const char* const STORE_SQL_DROP_CLAIM = "DELETE FROM sn_claims WHERE counter = $1 AND value = $2";
// A number given back twice stays a single row.
const char* const STORE_SQL_GIVE_BACK =
    "INSERT INTO sn_given_back (counter, value) VALUES ($1, $2) ON CONFLICT (counter, value) DO NOTHING";
// Does nothing for a counter that exists, so Start only applies the first time a counter is used.
const char* const STORE_SQL_ADD_COUNTER =
    "INSERT INTO sn_counters (counter, next_value) VALUES ($1, $2) ON CONFLICT (counter) DO NOTHING";
// NULL when the counter has no number given back.
const char* const STORE_SQL_FIRST_GIVEN_BACK = "SELECT min(value) FROM sn_given_back WHERE counter = $1";
const char* const STORE_SQL_TAKE_GIVEN_BACK = "DELETE FROM sn_given_back WHERE counter = $1 AND value = $2";
const char* const STORE_SQL_SET_COUNTER = "UPDATE sn_counters SET next_value = $2 WHERE counter = $1";
const char* const STORE_SQL_ADD_CLAIM =
    "INSERT INTO sn_claims (counter, value, station, claimed_utc) VALUES ($1, $2, $3, $4)";
const char* const STORE_SQL_RECORDS_ALL = _Records().All.c_str();
const char* const STORE_SQL_RECORDS_BY_TIME = _Records().ByTime.c_str();
const char* const STORE_SQL_RECORDS_BY_SN = _Records().BySN.c_str();
