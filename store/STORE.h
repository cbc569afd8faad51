/*
 * STORE - the record store: one record per board that production or a program or verify run
 * worked on, and the serial numbers of a line of stations.
 *
 * A store is an SQLite database file on one station, or a PostgreSQL server that every station of
 * a line shares (named by a connection URI "postgresql://..." or "postgres://...", or by libpq's
 * "host=... dbname=..." string; a password is best left to ~/.pgpass or PGPASSWORD). T-Forge
 * creates the tables and upgrades them; the table tforge_schema holds their version.
 *
 * Serial numbers: every counter (a name, by default the project's) hands out numbers in one
 * transaction. A number in work is claimed; the record of its board settles the claim in the same
 * transaction as the record is added: a passed board uses the number up, a failed or cancelled
 * one gives it back, and the next board of the line takes the smallest number given back before
 * a new one. A claim whose record never arrives keeps its number out of use.
 *
 * Records that cannot reach the store wait in a spool file beside the project (one line each) and
 * are sent first by the next run; a record is added once however often it is sent.
 *
 * Every operation returns 0 or -1 with a text for the caller to report (no logging here).
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct STORE;

struct STORE_RECORD {
  std::string Uid;       // unique per record: sending it again adds nothing
  std::string Time;      // UTC "YYYY-MM-DDTHH:MM:SS.mmmZ" when the run began
  std::string Station;   // host name unless the project names one
  std::string Operation; // "production", "program", "program and verify", "verify"
  int64_t ProbeSN = -1;  // -1 unknown
  std::string Device;
  std::string Project;
  uint32_t ProjectCRC = 0;
  std::string DataFile;
  uint32_t DataCRC = 0; // of the data as programmed (serial number included)
  bool HasSN = false;
  uint32_t SN = 0;
  uint32_t SNAddr = 0;
  uint32_t SNLen = 0;
  std::string SNCounter;  // the counter the number was claimed from, "" for none (or a claim to keep)
  std::string Result;     // "passed", "failed", "cancelled"
  std::string FailedStep; // "" when passed
  std::string ErrorText;
  uint32_t DurationMs = 0;
  int64_t FailedAddr = -1; // the target address the failure concerns, -1 none
  uint32_t ErrorCode = 0;  // what failed there (the flash operations' failure codes), 0 none
};

// What to read back: every record, those begun in a range of UTC times (From and To are
// prefixes of the time text: "2026-12-13" holds the whole day), or those with a serial number in
// [SNFrom, SNTo].
struct STORE_QUERY {
  enum { ALL, TIME, SERIAL } Kind = ALL;
  std::string From, To;
  uint32_t SNFrom = 0, SNTo = 0;
};

// Whether a store name is a PostgreSQL server: a connection URI ("postgresql://" or "postgres://",
// in any case) or libpq's "key=value ..." string. Otherwise it names an SQLite file.
bool STORE_IsServer(const char* sName);
// Whether a store name holds a password (better kept in ~/.pgpass or PGPASSWORD).
bool STORE_HasPassword(const char* sName);
// Opens the store, creating or upgrading its tables. Null with *pError on failure.
STORE* STORE_Open(const char* sName, std::string* pError);
void STORE_Close(STORE* pStore);
// Whether the connection still answers (a server may have gone away since it was opened). 0, or -1.
int STORE_Check(STORE* pStore, std::string* pError);
// The time now as the records keep it: UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string STORE_NowUTC(void);
// The name the store was opened with, every password in it shown as "****": for messages, logs
// and records.
std::string STORE_GetDisplayName(const char* sName);
// Text with every password of store sName in it shown as "****".
std::string STORE_HidePasswords(const std::string& Text, const char* sName);

// The failing step of a board that was worked on without fault but whose record the store did not
// take at once.
inline constexpr const char* STORE_STEP_RECORD = "record";

// Adds a record (nothing when its Uid is there already) and settles its serial number's claim. A
// record of STORE_STEP_RECORD whose Uid is there already as passed makes that one failed.
int STORE_AddRecord(STORE* pStore, const STORE_RECORD& Rec, std::string* pError);
// Takes the next serial number of Counter: a number given back, else the counter's (Start when
// the counter is new), which then advances by Inc. An Inc of 0 gives every board the same number
// and claims nothing. Refused when the advance would pass 0xFFFFFFFF.
int STORE_TakeSerialNumber(STORE* pStore, const char* sCounter, uint32_t Start, uint32_t Inc,
                           const char* sStation, uint32_t* pValue, std::string* pError);
// The records of a query, by time and then in the order they were added.
int STORE_GetRecords(STORE* pStore, const STORE_QUERY& Query, std::vector<STORE_RECORD>* paRec,
                     std::string* pError);

/*
 * The spool: records waiting for their store, in a text file (one line each) guarded by an flock
 * on "<spool>.lock" that every process of the station shares.
 */
int STORE_SpoolAppend(const char* sSpoolPath, const STORE_RECORD& Rec, std::string* pError);
// Sends the spooled records to the store in their order; those sent leave the spool, the rest
// stay. 0 when the spool is empty afterwards (*pNumSent the records sent), -1 with the error.
int STORE_SpoolDeliver(const char* sSpoolPath, STORE* pStore, int* pNumSent, std::string* pError);

// The text forms of a record in the spool and in the CSV export.
std::string STORE_EncodeRecord(const STORE_RECORD& Rec);
bool STORE_DecodeRecord(const std::string& Line, STORE_RECORD* pRec);
std::string STORE_CSVHeader(void);
std::string STORE_CSVLine(const STORE_RECORD& Rec);
