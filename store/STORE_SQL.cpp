/*
 * STORE_SQL - every statement of the record store, for SQLite and PostgreSQL.
 *
 * Times are UTC text ("2026-12-13T18:05:09.123Z"), which sorts as time does. Numbers of 32 bits
 * are kept in 64-bit columns.
 */
#include "store/STORE_DB.h"

namespace {

// The columns of a record, in the order of STORE_SQL_ADD_RECORD's parameters and of the reads.
#define RECORD_COLUMNS                                                                                       \
  "uid, time_utc, station, operation, probe_sn, device, project, project_crc, data_file, data_crc, "         \
  "sn_counter, sn, sn_addr, sn_len, result, failed_step, error_text, duration_ms"

#define RECORD_TABLE(ID)                                                                                     \
  "CREATE TABLE board_records (id " ID ", uid TEXT NOT NULL UNIQUE, time_utc TEXT NOT NULL, "                \
  "station TEXT NOT NULL, operation TEXT NOT NULL, probe_sn BIGINT, device TEXT NOT NULL, "                  \
  "project TEXT NOT NULL, project_crc BIGINT NOT NULL, data_file TEXT NOT NULL, data_crc BIGINT NOT NULL, "  \
  "sn_counter TEXT NOT NULL, sn BIGINT, sn_addr BIGINT, sn_len INTEGER, result TEXT NOT NULL, "              \
  "failed_step TEXT NOT NULL, error_text TEXT NOT NULL, duration_ms BIGINT NOT NULL)"

#define SCHEMA_V1(ID)                                                                                        \
  RECORD_TABLE(ID), "CREATE INDEX board_records_time ON board_records (time_utc)",                           \
      "CREATE INDEX board_records_sn ON board_records (sn)",                                                 \
      "CREATE TABLE sn_counters (counter TEXT PRIMARY KEY, next_value BIGINT NOT NULL)",                     \
      "CREATE TABLE sn_given_back (counter TEXT NOT NULL, value BIGINT NOT NULL, PRIMARY KEY (counter, "     \
      "value))",                                                                                             \
      "CREATE TABLE sn_claims (counter TEXT NOT NULL, value BIGINT NOT NULL, station TEXT NOT NULL, "        \
      "claimed_utc TEXT NOT NULL, PRIMARY KEY (counter, value))"

const char* const _apSQLiteV1[] = {SCHEMA_V1("INTEGER PRIMARY KEY AUTOINCREMENT"), nullptr};
const char* const _apPostgreSQLV1[] = {SCHEMA_V1("BIGSERIAL PRIMARY KEY"), nullptr};

const STORE_SQL _SQLite = {
    "BEGIN IMMEDIATE",
    nullptr, // BEGIN IMMEDIATE holds the whole database already
    "SELECT next_value FROM sn_counters WHERE counter = $1",
    {_apSQLiteV1, nullptr},
    1,
};

const STORE_SQL _PostgreSQL = {
    "BEGIN",
    "SELECT pg_advisory_xact_lock(7366001)",
    "SELECT next_value FROM sn_counters WHERE counter = $1 FOR UPDATE",
    {_apPostgreSQLV1, nullptr},
    1,
};

} // namespace

const STORE_SQL& STORE_GetSQL(bool PostgreSQL) {
  return PostgreSQL ? _PostgreSQL : _SQLite;
}

const char* const STORE_SQL_COMMIT = "COMMIT";
const char* const STORE_SQL_ROLLBACK = "ROLLBACK";
const char* const STORE_SQL_SCHEMA_TABLE =
    "CREATE TABLE IF NOT EXISTS tforge_schema (version INTEGER NOT NULL)";
const char* const STORE_SQL_GET_VERSION = "SELECT max(version) FROM tforge_schema";
const char* const STORE_SQL_CLEAR_VERSION = "DELETE FROM tforge_schema";
const char* const STORE_SQL_SET_VERSION = "INSERT INTO tforge_schema (version) VALUES ($1)";
const char* const STORE_SQL_ADD_RECORD = "INSERT INTO board_records (" RECORD_COLUMNS
                                         ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                                         "$13, $14, $15, $16, $17, $18) ON CONFLICT (uid) DO NOTHING";
const char* const STORE_SQL_FAIL_RECORD =
    "UPDATE board_records SET result = $2, failed_step = $3, error_text = $4 "
    "WHERE uid = $1 AND result = 'passed'";
const char* const STORE_SQL_DROP_CLAIM = "DELETE FROM sn_claims WHERE counter = $1 AND value = $2";
const char* const STORE_SQL_GIVE_BACK =
    "INSERT INTO sn_given_back (counter, value) VALUES ($1, $2) ON CONFLICT (counter, value) DO NOTHING";
const char* const STORE_SQL_ADD_COUNTER =
    "INSERT INTO sn_counters (counter, next_value) VALUES ($1, $2) ON CONFLICT (counter) DO NOTHING";
const char* const STORE_SQL_FIRST_GIVEN_BACK = "SELECT min(value) FROM sn_given_back WHERE counter = $1";
const char* const STORE_SQL_TAKE_GIVEN_BACK = "DELETE FROM sn_given_back WHERE counter = $1 AND value = $2";
const char* const STORE_SQL_SET_COUNTER = "UPDATE sn_counters SET next_value = $2 WHERE counter = $1";
const char* const STORE_SQL_ADD_CLAIM =
    "INSERT INTO sn_claims (counter, value, station, claimed_utc) VALUES ($1, $2, $3, $4)";
const char* const STORE_SQL_RECORDS_ALL =
    "SELECT " RECORD_COLUMNS " FROM board_records ORDER BY time_utc, id";
const char* const STORE_SQL_RECORDS_BY_TIME =
    "SELECT " RECORD_COLUMNS
    " FROM board_records WHERE time_utc >= $1 AND substr(time_utc, 1, length(CAST($2 AS TEXT))) <= $2 "
    "ORDER BY time_utc, id";
const char* const STORE_SQL_RECORDS_BY_SN =
    "SELECT " RECORD_COLUMNS " FROM board_records WHERE sn >= $1 AND sn <= $2 ORDER BY time_utc, id";
