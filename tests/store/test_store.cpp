// The record store on both databases: serial numbers of a line, records sent again, the ranges
// of a read, the tables of another version, the spool and the text forms. The PostgreSQL cases
// run on a throw-away cluster and skip where none can be started.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "PgCluster.h"
#include "TestFiles.h"
#include "store/STORE.h"

namespace {

struct StoreCloser {
  void operator()(STORE* p) const { STORE_Close(p); }
};
using StorePtr = std::unique_ptr<STORE, StoreCloser>;

PgCluster* _pPg;
std::string _PgWhy;
int _NumDatabases;

class StoreTest : public ::testing::TestWithParam<const char*> {
protected:
  static void SetUpTestSuite() {
    _pPg = new PgCluster;
    if (!_pPg->Start(&_PgWhy)) {
      delete _pPg;
      _pPg = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete _pPg;
    _pPg = nullptr;
  }
  void SetUp() override {
    char ac[] = "/tmp/tforge-store-XXXXXX";
    Dir = mkdtemp(ac);
    if (IsServer()) {
      if (_pPg == nullptr) GTEST_SKIP() << "no PostgreSQL server for the test: " << _PgWhy;
      std::string Db = "t" + std::to_string(++_NumDatabases);
      ASSERT_EQ(_pPg->Psql("CREATE DATABASE " + Db), "");
      Name = _pPg->Uri();
      Name.replace(Name.rfind('/') + 1, std::string::npos, Db);
    } else {
      Name = Dir + "/records.db";
    }
    std::string Error;
    Store.reset(STORE_Open(Name.c_str(), &Error));
    ASSERT_TRUE(Store) << Error;
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  bool IsServer() const { return std::string(GetParam()) == "postgresql"; }

  uint32_t Take(uint32_t Start, uint32_t Inc, const char* sCounter = "board") {
    uint32_t v = 0;
    std::string Error;
    EXPECT_EQ(STORE_TakeSerialNumber(Store.get(), sCounter, Start, Inc, "station 1", &v, &Error), 0) << Error;
    return v;
  }
  static STORE_RECORD Board(const std::string& Uid, const std::string& Result, int64_t SN = -1,
                            const std::string& Time = "2026-12-13T10:00:00.000Z") {
    STORE_RECORD r;
    r.Uid = Uid;
    r.Time = Time;
    r.Station = "station 1";
    r.Operation = "production";
    r.Result = Result;
    if (SN >= 0) {
      r.HasSN = true;
      r.SN = (uint32_t)SN;
      r.SNAddr = 0x08000400;
      r.SNLen = 8;
      r.SNCounter = "board";
    }
    return r;
  }
  void Add(const STORE_RECORD& r) {
    std::string Error;
    EXPECT_EQ(STORE_AddRecord(Store.get(), r, &Error), 0) << Error;
  }
  std::vector<STORE_RECORD> Read(const STORE_QUERY& q = STORE_QUERY()) {
    std::vector<STORE_RECORD> a;
    std::string Error;
    EXPECT_EQ(STORE_GetRecords(Store.get(), q, &a, &Error), 0) << Error;
    return a;
  }

  std::string Dir, Name;
  StorePtr Store;
};

// Boards of a line in an order that gives numbers back: a failed or cancelled board's number goes
// to the next board, the smallest given back first; a passed board's is used up.
TEST_P(StoreTest, SerialNumbersGivenBackGoToTheNextBoard) {
  struct Step {
    const char* sBoard;
    const char* sResult; // null: the board takes its number; else its record arrives
    int64_t Expected;    // the number the board takes
  } aStep[] = {
      {"a", nullptr, 100},   {"b", nullptr, 102}, {"c", nullptr, 104}, {"b", "failed", 0},
      {"a", "cancelled", 0}, {"d", nullptr, 100}, {"e", nullptr, 102}, {"f", nullptr, 106},
      {"c", "passed", 0},    {"d", "passed", 0},  {"e", "failed", 0},  {"g", nullptr, 102},
      {"g", "passed", 0},    {"h", nullptr, 108},
  };
  std::map<std::string, uint32_t> Number;
  for (const Step& s : aStep) {
    SCOPED_TRACE(std::string(s.sBoard) + (s.sResult ? std::string(" ") + s.sResult : " takes"));
    if (s.sResult == nullptr) {
      Number[s.sBoard] = Take(100, 2);
      EXPECT_EQ(Number[s.sBoard], s.Expected);
    } else {
      Add(Board(std::string("uid-") + s.sBoard, s.sResult, Number[s.sBoard]));
    }
  }
  // Counters of other projects are apart.
  EXPECT_EQ(Take(7, 1, "other"), 7u);
}

// An increment of 0 gives every board the same number on purpose, whatever becomes of a board; a
// counter that would pass 32 bits stops before a board gets a number.
TEST_P(StoreTest, CounterLimits) {
  EXPECT_EQ(Take(5, 0), 5u);
  Add(Board("u1", "failed", 5));
  EXPECT_EQ(Take(5, 0), 5u);

  uint32_t v = 0;
  std::string Error;
  EXPECT_EQ(Take(0xFFFFFFFD, 2, "top"), 0xFFFFFFFDu);
  EXPECT_EQ(STORE_TakeSerialNumber(Store.get(), "top", 0, 2, "s", &v, &Error), -1);
  EXPECT_NE(Error.find("cannot be advanced by 2 without passing 0xFFFFFFFF"), std::string::npos) << Error;
}

// A record sent twice (the spool of a run whose store went away after taking it) is one record,
// and its number is given back once only.
TEST_P(StoreTest, RecordSentAgainIsAddedOnce) {
  uint32_t n = Take(1, 1);
  STORE_RECORD r = Board("same", "failed", n);
  Add(r);
  Add(r);
  EXPECT_EQ(Read().size(), 1u);
  EXPECT_EQ(Take(1, 1), n);
  EXPECT_EQ(Take(1, 1), n + 1) << "the failed board's number was given back twice";
}

// Every field comes back as it went in, NULLs included.
TEST_P(StoreTest, RecordReadsBackFieldByField) {
  STORE_RECORD r = Board("full", "failed", 0xFFFFFFFF);
  r.ProbeSN = 4294967295ll;
  r.Device = "ArteryTek AT32F425C8T7";
  r.Project = "/p/board, \"rev 2\".tforge";
  r.ProjectCRC = 0xDEADBEEF;
  r.DataFile = "/p/fw.hex";
  r.DataCRC = 0x80000001;
  r.FailedStep = "erase, program and verify";
  r.ErrorText = "Verification failed @ address 0x08000010\nFailed to auto program target";
  r.DurationMs = 1234;
  r.FailedAddr = 0xFFFFFFFF;
  r.ErrorCode = 4;
  Add(r);
  STORE_RECORD Bare = Board("bare", "passed", -1, "2026-12-13T10:00:01.000Z");
  Add(Bare);
  std::vector<STORE_RECORD> a = Read();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(STORE_EncodeRecord(a[0]), STORE_EncodeRecord(r));
  EXPECT_EQ(STORE_EncodeRecord(a[1]), STORE_EncodeRecord(Bare));
  EXPECT_FALSE(a[1].HasSN);
  EXPECT_EQ(a[1].ProbeSN, -1);
  EXPECT_EQ(a[1].FailedAddr, -1);
  EXPECT_EQ(a[1].ErrorCode, 0u);
}

// Ranges of a read: times are prefixes (a day holds the whole day), serial numbers inclusive.
TEST_P(StoreTest, ReadRanges) {
  Add(Board("r1", "passed", 1, "2026-12-12T23:59:59.999Z"));
  Add(Board("r2", "passed", 2, "2026-12-13T00:00:00.000Z"));
  Add(Board("r3", "failed", 3, "2026-12-13T12:30:15.500Z"));
  Add(Board("r4", "passed", 3, "2026-12-13T23:59:59.999Z"));
  Add(Board("r5", "passed", -1, "2026-12-14T00:00:00.000Z"));
  struct Case {
    STORE_QUERY Query;
    std::vector<std::string> aUid;
  } aCase[] = {
      {{STORE_QUERY::ALL, "", "", 0, 0}, {"r1", "r2", "r3", "r4", "r5"}},
      {{STORE_QUERY::TIME, "2026-12-13", "2026-12-13", 0, 0}, {"r2", "r3", "r4"}},
      {{STORE_QUERY::TIME, "2026-12-13T12:30", "2026-12-14", 0, 0}, {"r3", "r4", "r5"}},
      {{STORE_QUERY::TIME, "2026-12-13T12:30:16", "2026-12-13T23", 0, 0}, {"r4"}},
      {{STORE_QUERY::SERIAL, "", "", 2, 3}, {"r2", "r3", "r4"}},
      {{STORE_QUERY::SERIAL, "", "", 4, 0xFFFFFFFF}, {}},
  };
  for (const Case& c : aCase) {
    std::vector<std::string> aUid;
    for (const STORE_RECORD& r : Read(c.Query))
      aUid.push_back(r.Uid);
    EXPECT_EQ(aUid, c.aUid) << c.Query.From << " " << c.Query.To << " " << c.Query.SNFrom << " "
                            << c.Query.SNTo;
  }
}

// Tables of a newer program are left alone; opening again keeps the tables (and their records).
TEST_P(StoreTest, TablesOfAnotherVersion) {
  Add(Board("kept", "passed"));
  Store.reset();
  std::string Error;
  Store.reset(STORE_Open(Name.c_str(), &Error));
  ASSERT_TRUE(Store) << Error;
  EXPECT_EQ(Read().size(), 1u);
  // Through a connection of its own, as another program would.
  if (IsServer()) {
    EXPECT_EQ(_pPg->Psql("UPDATE tforge_schema SET version = 99", Name.substr(Name.rfind('/') + 1)), "");
  } else {
    sqlite3* pDB = nullptr;
    ASSERT_EQ(sqlite3_open(Name.c_str(), &pDB), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(pDB, "UPDATE tforge_schema SET version = 99", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(pDB);
  }
  Store.reset();
  Store.reset(STORE_Open(Name.c_str(), &Error));
  EXPECT_FALSE(Store);
  EXPECT_NE(Error.find("version 99, newer than this program knows (2)"), std::string::npos) << Error;
}

// The tables of the first version (no failure address or code) are brought up to date when the store
// is opened: their records stay, without those columns, and new records keep them.
TEST_P(StoreTest, TablesOfTheFirstVersionAreUpgraded) {
  Add(Board("old", "passed"));
  Store.reset();
  const char* const apToFirst[] = {"ALTER TABLE board_records DROP COLUMN failed_addr",
                                   "ALTER TABLE board_records DROP COLUMN error_code",
                                   "UPDATE tforge_schema SET version = 1"};
  if (IsServer()) {
    for (const char* s : apToFirst)
      EXPECT_EQ(_pPg->Psql(s, Name.substr(Name.rfind('/') + 1)), "") << s;
  } else {
    sqlite3* pDB = nullptr;
    ASSERT_EQ(sqlite3_open(Name.c_str(), &pDB), SQLITE_OK);
    for (const char* s : apToFirst)
      EXPECT_EQ(sqlite3_exec(pDB, s, nullptr, nullptr, nullptr), SQLITE_OK) << s << ": " << sqlite3_errmsg(pDB);
    sqlite3_close(pDB);
  }
  std::string Error;
  Store.reset(STORE_Open(Name.c_str(), &Error));
  ASSERT_TRUE(Store) << Error;
  STORE_RECORD New = Board("new", "failed", -1, "2026-12-13T10:00:01.000Z");
  New.FailedStep = "erase, program and verify";
  New.FailedAddr = 0x08000010;
  New.ErrorCode = 4;
  Add(New);
  std::vector<STORE_RECORD> a = Read();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Uid, "old");
  EXPECT_EQ(a[0].FailedAddr, -1);
  EXPECT_EQ(STORE_EncodeRecord(a[1]), STORE_EncodeRecord(New));
}

// The store took a passed record but the station heard no answer, failed the board and spooled
// its record as failed in the step "record": sent again, it makes the stored record failed. A
// record of another failing step sent again changes nothing.
TEST_P(StoreTest, RecordOfAStoreThatFailedMakesThePassedOneFailed) {
  STORE_RECORD r = Board("lost answer", "passed", Take(1, 1));
  Add(r);
  r.Result = "failed";
  r.FailedStep = STORE_STEP_RECORD;
  r.ErrorText = "server closed the connection unexpectedly";
  Add(r);
  STORE_RECORD Other = Board("other", "passed", Take(1, 1), "2026-12-13T10:00:01.000Z");
  Add(Other);
  Other.Result = "failed";
  Other.FailedStep = "disconnect";
  Add(Other);
  std::vector<STORE_RECORD> a = Read();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(STORE_EncodeRecord(a[0]), STORE_EncodeRecord(r));
  EXPECT_EQ(a[1].Result, "passed");
  EXPECT_EQ(Take(1, 1), 3u) << "a number on a board given out again";
}

// The forms of a name that reach the server: the scheme in any case, and libpq's key=value string.
TEST_P(StoreTest, EveryFormOfAServerNameReachesIt) {
  if (!IsServer()) GTEST_SKIP() << "PostgreSQL only";
  Add(Board("one", "passed"));
  std::string Db = Name.substr(Name.rfind('/') + 1);
  size_t Host = Name.find("127.0.0.1:") + 10;
  std::string Port = Name.substr(Host, Name.find('/', Host) - Host);
  for (std::string Other : {"POSTGRESQL" + Name.substr(10), "Postgres" + Name.substr(10),
                            "host=127.0.0.1 port=" + Port + " user=tforge password='x y' dbname=" + Db}) {
    SCOPED_TRACE(Other);
    std::string Error;
    StorePtr p(STORE_Open(Other.c_str(), &Error));
    ASSERT_TRUE(p) << Error;
    std::vector<STORE_RECORD> a;
    EXPECT_EQ(STORE_GetRecords(p.get(), STORE_QUERY(), &a, &Error), 0) << Error;
    EXPECT_EQ(a.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, StoreTest, ::testing::Values("sqlite", "postgresql"));

// What is no store is refused: a file that is no database and a folder that does not exist in the
// client's words, a pipe, a device, a folder, a link and a connection string with a typo at once.
TEST(StoreOpen, WhatIsNoStoreIsRefused) {
  char ac[] = "/tmp/tforge-store-XXXXXX";
  std::string Dir = mkdtemp(ac);
  WriteAll(Dir + "/text.db", std::string(4096, 'x'));
  struct Case {
    std::string Name, Error;
  } aCase[] = {
      {Dir + "/text.db", "file is not a database"},
      {Dir + "/missing/records.db", "unable to open database file"},
      {"postgresql://nobody@127.0.0.1:1/none", "Connection refused"},
      {"POSTGRES://nobody:s3cret@127.0.0.1:1/none", "Connection refused"},
      // At once: a pipe would hang the first read.
      {Dir + "/pipe", "it is no regular file"},
      {"/dev/null", "it is no regular file"},
      {Dir, "it is a folder"},
      {Dir + "/link.db", "it is a link, which is not followed"},
      // A connection string with a typo is neither a server nor a file.
      {Dir + "/host=127.0.0.1 prot=1 password=s3cret",
       "it is no connection string that libpq takes (invalid connection option \"prot\")"},
  };
  ASSERT_EQ(mkfifo((Dir + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink((Dir + "/text.db").c_str(), (Dir + "/link.db").c_str()), 0);
  for (const Case& c : aCase) {
    std::string Error;
    StorePtr p(STORE_Open(c.Name.c_str(), &Error));
    EXPECT_FALSE(p) << c.Name;
    EXPECT_NE(Error.find(c.Error), std::string::npos) << c.Name << ": " << Error;
    EXPECT_EQ(Error.find("s3cret"), std::string::npos) << Error;
  }
  EXPECT_EQ(ReadAll(Dir + "/text.db"), std::string(4096, 'x'));
  EXPECT_NE(access((Dir + "/missing").c_str(), F_OK), 0);
  std::system(("rm -rf '" + Dir + "'").c_str());
}

// Every form of a password in a store name is shown as "****", in the name and in any text that
// quotes it; a name without one is left as it is.
TEST(StoreText, PasswordsStayOutOfMessages) {
  struct Case {
    const char* sName;
    const char* sShown;
    const char* sPassword; // null: the name holds none
  } aCase[] = {
      {"postgresql://line:s3cret@db.example/records", "postgresql://line:****@db.example/records", "s3cret"},
      {"POSTGRESQL://line:s3cret@db.example:5432/records", "POSTGRESQL://line:****@db.example:5432/records",
       "s3cret"},
      {"Postgres://line:p@ss@db/records", "Postgres://line:****@db/records", "p@ss"},
      {"postgres://db/records?password=s3cret&sslmode=require",
       "postgres://db/records?password=****&sslmode=require", "s3cret"},
      {"postgresql://line@db/records?sslmode=require&password=s3cret",
       "postgresql://line@db/records?sslmode=require&password=****", "s3cret"},
      {"host=db.example password=s3cret dbname=records", "host=db.example password=**** dbname=records",
       "s3cret"},
      {"host=db password = 'two words' user=line", "host=db password = '****' user=line", "two words"},
      {"postgresql://line@db.example:5432/records", "postgresql://line@db.example:5432/records", nullptr},
      {"host=db.example dbname=records", "host=db.example dbname=records", nullptr},
      {"/srv/line/records.db", "/srv/line/records.db", nullptr},
      {"/srv/line/records=1.db", "/srv/line/records=1.db", nullptr},
      // A key libpq does not know: no server, but the password is hidden all the same, also in
      // the path the name became beside the project.
      {"host=db passwrd=x password=s3cret", "host=db passwrd=x password=****", "s3cret"},
      {"/srv/line/host=db passwrd=x password=s3cret", "/srv/line/host=db passwrd=x password=****", "s3cret"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    EXPECT_EQ(STORE_GetDisplayName(c.sName), c.sShown);
    EXPECT_EQ(STORE_HasPassword(c.sName), c.sPassword != nullptr);
    if (c.sPassword) {
      std::string Text = std::string("could not connect: \"") + c.sPassword + "\" refused";
      EXPECT_EQ(STORE_HidePasswords(Text, c.sName), "could not connect: \"****\" refused");
    }
  }
}

// A PostgreSQL server is named by a URI in any case of its scheme or by libpq's key=value string;
// anything else names an SQLite file.
TEST(StoreText, ServerOrFile) {
  struct Case {
    const char* sName;
    bool Server;
  } aCase[] = {
      {"postgresql://db/records", true}, {"postgres://db/records", true},
      {"POSTGRESQL://db/records", true}, {"Postgres://db/records", true},
      {"host=db dbname=records", true},  {"dbname=records", true},
      {"host=db password='x y'", true},  {"records.db", false},
      {"/srv/line/records.db", false},   {"a=b.db", false}, // no key of libpq
      {"postgresql:records.db", false},  {"host=db nokey=1", false},
  };
  for (const Case& c : aCase)
    EXPECT_EQ(STORE_IsServer(c.sName), c.Server) << c.sName;
}

// The spool keeps what its store does not take; a line that is no record goes aside instead of
// holding up those behind it.
TEST(StoreSpool, DeliversInOrderAndSetsBrokenLinesAside) {
  char ac[] = "/tmp/tforge-store-XXXXXX";
  std::string Dir = mkdtemp(ac), Spool = Dir + "/board_Records.spool", Error;
  STORE_RECORD a;
  a.Uid = "a";
  a.Time = "2026-12-13T10:00:00.000Z";
  a.Result = "failed";
  a.ErrorText = "tab\there, line\nend, back\\slash";
  STORE_RECORD b = a;
  b.Uid = "b";
  b.Result = "passed";
  ASSERT_EQ(STORE_SpoolAppend(Spool.c_str(), a, &Error), 0) << Error;
  // A line cut short by a crash while it was written by hand, between two records.
  WriteAll(Spool, ReadAll(Spool) + "R1\tcut");
  ASSERT_EQ(STORE_SpoolAppend(Spool.c_str(), b, &Error), 0) << Error;

  StorePtr Store(STORE_Open((Dir + "/records.db").c_str(), &Error));
  ASSERT_TRUE(Store) << Error;
  int NumSent = 0;
  EXPECT_EQ(STORE_SpoolDeliver(Spool.c_str(), Store.get(), &NumSent, &Error), 0) << Error;
  EXPECT_EQ(NumSent, 2);
  EXPECT_NE(access(Spool.c_str(), F_OK), 0) << "the spool is empty now";
  EXPECT_EQ(ReadAll(Spool + ".bad"), "R1\tcut\n");
  std::vector<STORE_RECORD> aRec;
  ASSERT_EQ(STORE_GetRecords(Store.get(), STORE_QUERY(), &aRec, &Error), 0);
  ASSERT_EQ(aRec.size(), 2u);
  EXPECT_EQ(aRec[0].ErrorText, a.ErrorText);
  EXPECT_EQ(aRec[1].Uid, "b");

  // A line that an older version left, without the failure address and code, is delivered too.
  STORE_RECORD c = b;
  c.Uid = "c";
  std::string Old = STORE_EncodeRecord(c);
  ASSERT_EQ(Old.substr(0, 3), "R2\t");
  ASSERT_EQ(Old.substr(Old.size() - 2), "\t\t"); // the failure address and code are empty: cut them
  WriteAll(Spool, "R1" + Old.substr(2, Old.size() - 4) + "\n");
  EXPECT_EQ(STORE_SpoolDeliver(Spool.c_str(), Store.get(), &NumSent, &Error), 0) << Error;
  EXPECT_EQ(NumSent, 1);
  aRec.clear();
  ASSERT_EQ(STORE_GetRecords(Store.get(), STORE_QUERY(), &aRec, &Error), 0);
  ASSERT_EQ(aRec.size(), 3u);
  EXPECT_EQ(aRec[2].Uid, "c");
  EXPECT_EQ(aRec[2].FailedAddr, -1);
  EXPECT_EQ(ReadAll(Spool + ".bad"), "R1\tcut\n");

  std::system(("rm -rf '" + Dir + "'").c_str());
}

// A spool line whose number does not fit its field (or is none) is set aside: stored, it would be
// another number. Numbers that fit arrive as they are.
TEST(StoreSpool, NumbersOutOfRangeAreSetAside) {
  STORE_RECORD r;
  r.Uid = "u";
  r.Time = "2026-12-13T10:00:00.000Z";
  r.Result = "passed";
  r.HasSN = true;
  r.SN = 0xFFFFFFFF;
  r.SNAddr = 0x08000400;
  r.SNLen = 8;
  r.ProbeSN = 4294967301ll;
  std::vector<std::string> aField;
  std::string Line = STORE_EncodeRecord(r);
  for (size_t p = 0, e; p <= Line.size(); p = e + 1) {
    e = std::min(Line.find('\t', p), Line.size());
    aField.push_back(Line.substr(p, e - p));
  }
  STORE_RECORD Back;
  ASSERT_TRUE(STORE_DecodeRecord(Line, &Back));
  EXPECT_EQ(STORE_EncodeRecord(Back), Line);
  struct Case {
    size_t Field; // in the line, after its tag
    const char* sValue;
  } aCase[] = {
      {12, "4294967301"}, {12, "4294967296"},
      {12, "-1"},         {12, "5x"},
      {13, "4294967296"}, {14, "99999999999999999999999"},
      {8, "4294967296"},  {10, "4294967296"},
      {18, "4294967296"}, {5, "9223372036854775808"},
      {19, "4294967296"}, {20, "4294967296"},
  };
  for (const Case& c : aCase) {
    std::vector<std::string> a = aField;
    a.at(c.Field) = c.sValue;
    std::string Bad;
    for (size_t i = 0; i < a.size(); i++)
      Bad += (i ? "\t" : "") + a[i];
    EXPECT_FALSE(STORE_DecodeRecord(Bad, &Back)) << c.Field << " " << c.sValue;
  }
}

// CSV: one header, fields in its order, quoted only where RFC 4180 needs it.
TEST(StoreText, CSVLine) {
  STORE_RECORD r;
  r.Time = "2026-12-13T10:00:00.000Z";
  r.Station = "line 1, bench \"A\"";
  r.Operation = "production";
  r.ProbeSN = 123456;
  r.Device = "ArteryTek AT32F425C8T7";
  r.Project = "/p/board.tforge";
  r.ProjectCRC = 0x1234;
  r.DataFile = "/p/fw.hex";
  r.DataCRC = 0xABCDEF01;
  r.HasSN = true;
  r.SN = 17;
  r.SNAddr = 0x08000400;
  r.SNLen = 8;
  r.Result = "failed";
  r.FailedStep = "connect";
  r.ErrorText = "first\nsecond";
  r.DurationMs = 42;
  r.FailedAddr = 0x08000010;
  r.ErrorCode = 4;
  EXPECT_EQ(STORE_CSVHeader(),
            "time_utc,station,operation,probe_sn,device,project,project_crc,data_file,data_crc,"
            "serial_number,sn_addr,sn_len,result,failed_step,error_text,duration_ms,failed_addr,error_code");
  EXPECT_EQ(STORE_CSVLine(r),
            "2026-12-13T10:00:00.000Z,\"line 1, bench \"\"A\"\"\",production,123456,ArteryTek "
            "AT32F425C8T7,/p/board.tforge,0x00001234,/p/fw.hex,0xABCDEF01,17,0x08000400,8,failed,"
            "connect,\"first\nsecond\",42,0x08000010,4");
  r.HasSN = false;
  r.ProbeSN = -1;
  std::string Line = STORE_CSVLine(r);
  EXPECT_NE(Line.find(",production,,ArteryTek"), std::string::npos) << Line;
  EXPECT_NE(Line.find(",0xABCDEF01,,,,failed,"), std::string::npos) << Line;
  r.FailedAddr = -1;
  r.ErrorCode = 0;
  Line = STORE_CSVLine(r);
  EXPECT_EQ(Line.substr(Line.size() - 5), ",42,,") << Line;
}

} // namespace
