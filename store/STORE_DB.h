/*
 * STORE_DB - the two database clients behind the record store, and the statements they run.
 * Only the store's own files include this.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct STORE_RECORD;

using STORE_VALUE = std::optional<std::string>; // text, or SQL NULL
using STORE_ROW = std::vector<STORE_VALUE>;

// One connection. Statements name their parameters $1, $2, ... in order of appearance.
class StoreDB {
public:
  virtual ~StoreDB() = default;
  // Runs one statement. Rows into *paRow (when given), the rows the statement changed into
  // *pChanged (when given). 0, or -1 with *pError.
  virtual int Exec(const char* sSQL, const std::vector<STORE_VALUE>& aParam, std::vector<STORE_ROW>* paRow,
                   int64_t* pChanged, std::string* pError) = 0;
};

StoreDB* STORE_OpenSQLite(const char* sPath, std::string* pError);
// sConnInfo: a URI (scheme in lower case) or libpq's "key=value ..." string.
StoreDB* STORE_OpenPostgreSQL(const char* sConnInfo, std::string* pError);
// Whether a name is libpq's "key=value ..." string (every key one libpq knows); when not, libpq's
// reason in *pError (when given).
bool STORE_IsPostgreSQLKeywords(const char* sName, std::string* pError = nullptr);

// One column of a board record. Their table (STORE.cpp) is the one place that lists a record's
// fields: the store's table and the statements that write and read it, the spool line and the CSV
// export are all written from it, in its order. A column added later names the schema version that
// adds it (by ALTER TABLE, so a NOT NULL type needs a default), and the spool line gets a new tag.
struct STORE_COLUMN {
  const char* sName;    // in the store's table
  const char* sSQLType; // its type there
  int Version;          // the schema version that added it
  const char* sCSVName; // in the CSV export; null: the store's own bookkeeping, not exported
  bool CSVHex;          // exported as 0x%08X
  uint64_t Largest;     // 0: text; else a number of at most this
  STORE_VALUE (*pfGet)(const STORE_RECORD& r);          // the cell: text, a decimal number or NULL
  void (*pfSet)(STORE_RECORD& r, const STORE_VALUE& v); // the field from a cell read back
};
std::span<const STORE_COLUMN> STORE_GetColumns();

// The statements, in the form each database takes them.
struct STORE_SQL {
  const char* sBeginWrite;         // a transaction that writes: one writer at a time
  const char* sSchemaLock;         // inside it: held until the end of the transaction, or null
  const char* sCounterLock;        // the counter's row, locked until the end of the transaction
  const char* const* papSchema[2]; // the statements of each schema version (1, 2, ...), null-ended
  int NumVersions;
};
const STORE_SQL& STORE_GetSQL(bool PostgreSQL);

// Statements both databases take alike.
extern const char* const STORE_SQL_COMMIT;
extern const char* const STORE_SQL_ROLLBACK;
extern const char* const STORE_SQL_SCHEMA_TABLE;
extern const char* const STORE_SQL_GET_VERSION;
extern const char* const STORE_SQL_CLEAR_VERSION;
extern const char* const STORE_SQL_SET_VERSION;
extern const char* const STORE_SQL_ADD_RECORD;
extern const char* const STORE_SQL_FAIL_RECORD;
extern const char* const STORE_SQL_DROP_CLAIM;
extern const char* const STORE_SQL_GIVE_BACK;
extern const char* const STORE_SQL_ADD_COUNTER;
extern const char* const STORE_SQL_FIRST_GIVEN_BACK;
extern const char* const STORE_SQL_TAKE_GIVEN_BACK;
extern const char* const STORE_SQL_SET_COUNTER;
extern const char* const STORE_SQL_ADD_CLAIM;
extern const char* const STORE_SQL_RECORDS_ALL;
extern const char* const STORE_SQL_RECORDS_BY_TIME;
extern const char* const STORE_SQL_RECORDS_BY_SN;
