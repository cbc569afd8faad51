// Board records where something goes wrong, in the real binary: a store that fails after the board
// was programmed, a password in the store's name, names of a server that must not become files,
// the SQLite file at the program's end, and the probe of a cycle refused before it connected.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RecordsE2E.h"

namespace {

// What a command prints (standard output and error); "" when it cannot run.
std::string Shell(const std::string& Cmd) {
  std::string Out;
  if (FILE* p = popen((Cmd + " 2>&1").c_str(), "r")) {
    Out = TForgeHome::_ReadAll(p);
    pclose(p);
  }
  return Out;
}

// SQL on an SQLite file through sqlite3's own shell, as another program changes the store.
std::string Sqlite(const std::string& Db, const std::string& SQL) {
  return Shell("sqlite3 '" + Db + "' \"" + SQL + "\"");
}

// Every file under Dir (its path; Skip left out) whose content or name holds Secret.
void FindSecret(const std::string& Dir, const std::string& Secret, const std::string& Skip,
                std::vector<std::string>* paFound) {
  DIR* d = opendir(Dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string Name = e->d_name, Path = Dir + "/" + Name;
    struct stat St;
    if (Name == "." || Name == ".." || lstat(Path.c_str(), &St) != 0 || Path == Skip) continue;
    if (Name.find(Secret) != std::string::npos) paFound->push_back(Path);
    if (S_ISDIR(St.st_mode)) {
      FindSecret(Path, Secret, Skip, paFound);
    } else if (S_ISREG(St.st_mode) && ReadAll(Path).find(Secret) != std::string::npos) {
      paFound->push_back(Path);
    }
  }
  closedir(d);
}

// The entries of Dir (not its subfolders) whose name holds s.
std::vector<std::string> Named(const std::string& Dir, const std::string& s) {
  std::vector<std::string> a;
  if (DIR* d = opendir(Dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).find(s) != std::string::npos) a.push_back(Dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return a;
}

class RecordFaultsE2E : public RecordsE2E {
protected:
  // Every number that a passed record names is on exactly one of the boards of aProbe, and in no
  // other passed record.
  void ExpectEveryPassedNumberOnOneBoard(const std::vector<Row>& aRec,
                                         const std::vector<std::string>& aProbe) {
    std::map<int64_t, int> OnBoards;
    for (const std::string& SN : aProbe)
      OnBoards[BoardNumber(SN)]++;
    std::set<std::string> Passed;
    for (const Row& r : aRec) {
      if (r.at("result") != "passed") continue;
      const std::string& n = r.at("serial_number");
      EXPECT_TRUE(Passed.insert(n).second) << "number " << n << " in two passed records";
      EXPECT_EQ(OnBoards[std::stoll(n)], 1) << "number " << n << " of a passed record";
    }
  }
};

// The store fails after the board was programmed (it takes no record: as a full disk does). The
// cycle fails, its record waits in the spool as failed in the step "record" with the store's
// error, and the board's number stays out of use: the operator's second run of the board and the
// next board of the line get new numbers, and every number of a passed record is on one board.
// Serial numbers from the store's counter, or from the project's serial number file.
class StoreFailingAfterTheBoard : public RecordFaultsE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(StoreFailingAfterTheBoard, LeavesNoPassedRecordOfIt) {
  if (Shell("sqlite3 -version").empty()) GTEST_SKIP() << "no sqlite3 shell";
  Configure(Probes(7001, 3));
  UseStore("records.db");
  if (!GetParam()) {
    Set("SNFromStore", "0");
    Save();
  }
  const std::string Db = Home.Path("records.db");
  TForgeRun r = Run({"-usb7001", "-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  ASSERT_EQ(Sqlite(Db, "CREATE TRIGGER full BEFORE INSERT ON board_records BEGIN "
                       "SELECT RAISE(ABORT, 'database or disk is full'); END"),
            "");

  r = Run({"-usb7002", "-auto"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(
      Has(r, "Could not write the board's record to the record store [" + Db + "]: database or disk is full"))
      << r.Out;
  const int64_t Carried = BoardNumber("7002");
  EXPECT_EQ(Carried, 2);
  std::string Spooled = ReadAll(Spool());
  EXPECT_NE(Spooled.find("\tfailed\trecord\t"), std::string::npos) << Spooled;
  EXPECT_EQ(Spooled.find("\tpassed\t"), std::string::npos) << Spooled;

  // The store mended, the operator runs the board again, and the line goes on.
  ASSERT_EQ(Sqlite(Db, "DROP TRIGGER full"), "");
  r = Run({"-usb7002", "-auto"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  r = Run({"-usb7003", "-auto"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_NE(BoardNumber("7002"), Carried);
  EXPECT_NE(BoardNumber("7003"), Carried) << "the number of a board given to the next one";

  std::vector<Row> aRec = Export();
  ASSERT_EQ(aRec.size(), 4u);
  ExpectEveryPassedNumberOnOneBoard(aRec, {"7001", "7002", "7003"});
  const Row& Failed = aRec[1];
  EXPECT_EQ(Failed.at("probe_sn"), "7002");
  EXPECT_EQ(Failed.at("serial_number"), std::to_string(Carried));
  EXPECT_EQ(Failed.at("result"), "failed");
  EXPECT_EQ(Failed.at("failed_step"), "record");
  EXPECT_NE(Failed.at("error_text").find("database or disk is full"), std::string::npos)
      << Failed.at("error_text");
}

INSTANTIATE_TEST_SUITE_P(SerialNumbers, StoreFailingAfterTheBoard, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "FromStore" : "FromFile";
                         });

// A board that fails after its number was written (its application does not start: the probe is
// gone when it is opened again) carries the number: the number stays out of use, so that the next
// board of the line gets another one.
TEST_F(RecordFaultsE2E, BoardFailingAfterItsNumberKeepsIt) {
  Configure(Probes(7001, 2));
  UseStore("records.db");
  // Held while the board is programmed: the probe's next opening (to start the application) fails.
  TForgeRun r = RunHeldAt({"-usb7001", "-auto"}, "Start of flash programming", [&](const std::string&) {
    Configure("[Probe]\nSerialNumber = 7001\nFaultLostAfterCalls = 1\n" + Probes(7002, 1));
  });
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Serial number 1 written to 0x08000400")) << r.Out;
  EXPECT_TRUE(Has(r, "Failed to start application")) << r.Out;
  EXPECT_EQ(BoardNumber("7001"), 1);

  r = Run({"-usb7002", "-auto"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(BoardNumber("7002"), 2) << "the number of the failed board given to the next one";
  std::vector<Row> aRec = Export();
  ASSERT_EQ(aRec.size(), 2u);
  EXPECT_EQ(aRec[0].at("result"), "failed");
  EXPECT_EQ(aRec[0].at("failed_step"), "start application");
  ExpectEveryPassedNumberOnOneBoard(aRec, {"7001", "7002"});
}

class RecordPasswordE2E : public RecordsPgE2E {
protected:
  // "@127.0.0.1:PORT/postgres", and the port alone.
  std::string Tail() const { return Pg.Uri().substr(std::string("postgresql://tforge").size()); }
  std::string Port() const {
    std::string t = Tail();
    return t.substr(11, t.find('/') - 11);
  }
  std::vector<std::string> Found(const std::string& Secret) const {
    std::vector<std::string> a;
    FindSecret(Home.Dir, Secret, Project, &a);
    return a;
  }
  static constexpr const char* kPw = "Zq7s3cretPw";
};

// A password given in each way (on the command line joined or apart, in any case of the scheme, in
// a URI's query, in the project as a URI or as libpq's key=value string) reaches the server and
// is never shown: not on standard output or error, not in the log file, the spool, the store or
// the CSV export. Each such name gets a warning that points to ~/.pgpass and PGPASSWORD.
TEST_F(RecordPasswordE2E, PasswordNeverShown) {
  const std::string Pw = kPw, Log = Home.Path("run.log");
  struct Case {
    std::string What;
    std::vector<std::string> Args;
    std::string ProjectStore; // "" the project's "unused.db"
  } aCase[] = {
      {"joined", {"-recordstorepostgresql://tforge:" + Pw + Tail()}, ""},
      {"apart, upper case", {"-recordstore", "POSTGRESQL://tforge:" + Pw + Tail()}, ""},
      {"quoted", {"-recordstore\"Postgres://tforge:" + Pw + Tail() + "\""}, ""},
      {"query", {"-recordstorepostgres://tforge" + Tail() + "?password=" + Pw}, ""},
      {"project URI", {}, "Postgres://tforge:" + Pw + Tail()},
      {"project key=value",
       {},
       "host=127.0.0.1 port=" + Port() + " user=tforge password=" + Pw + " dbname=postgres"},
  };
  int NumRecords = 0;
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.What);
    Set("RecordStore", "\"" + (c.ProjectStore.empty() ? std::string("unused.db") : c.ProjectStore) + "\"");
    Save();
    std::vector<std::string> Args = c.Args;
    Args.push_back("-tforgelog" + Log);
    Args.push_back("-auto");
    TForgeRun r = Run(Args);
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_EQ(Pg.Psql("SELECT count(*) FROM board_records"), std::to_string(++NumRecords) + "\n")
        << "the record did not reach the server";
    EXPECT_TRUE(Has(r, "is named with its password: keep the password in ~/.pgpass or in the environment "
                       "variable PGPASSWORD instead"))
        << r.Out;
    EXPECT_TRUE(Has(r, "****")) << r.Out;
    EXPECT_EQ(r.Out.find(Pw), std::string::npos) << r.Out;
    EXPECT_EQ(ReadAll(Log).find(Pw), std::string::npos) << ReadAll(Log);
    EXPECT_NE(ReadAll(Log), "");

    // The server out of reach (no one on port 1): the record of the attempt, with the store's
    // name in its error, waits in the spool and goes to the store with the next run.
    std::vector<std::string> Dead = Args;
    for (std::string& a : Dead) {
      size_t p = a.find(":" + Port() + "/");
      if (p != std::string::npos) a.replace(p + 1, Port().size(), "1");
    }
    Set("RecordStore", "\"" + (c.ProjectStore.empty() ? std::string("unused.db") : c.ProjectStore) + "\"");
    if (!c.ProjectStore.empty()) {
      std::string Store = c.ProjectStore;
      size_t p = Store.find(":" + Port() + "/");
      if (p == std::string::npos) p = Store.find("port=" + Port()) + 4;
      Store.replace(p + 1, Port().size(), "1");
      Set("RecordStore", "\"" + Store + "\"");
    }
    Save();
    r = Run(Dead);
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_TRUE(Has(r, "Could not reach the record store [")) << r.Out;
    EXPECT_EQ(r.Out.find(Pw), std::string::npos) << r.Out;
    EXPECT_NE(ReadAll(Spool()), "");
    EXPECT_EQ(ReadAll(Spool()).find(Pw), std::string::npos) << ReadAll(Spool());
    EXPECT_EQ(Found(Pw), std::vector<std::string>()) << "files that hold the password";
    NumRecords++; // delivered by the next case's run, or by the export below
  }
  TForgeRun r;
  std::vector<Row> aRec = Export("", {Store}, &r);
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(aRec.size(), (size_t)NumRecords);
  EXPECT_EQ(ReadAll(Spool()), "");
  EXPECT_EQ(ReadAll(Home.Path("records.csv")).find(Pw), std::string::npos);
  EXPECT_EQ(Pg.Psql("SELECT * FROM board_records").find(Pw), std::string::npos);
  // The records of the runs that could not reach the server name it, without its password.
  EXPECT_EQ(Pg.Psql("SELECT count(*) FROM board_records WHERE error_text LIKE '%****%'"),
            std::to_string(std::size(aCase)) + "\n");
  EXPECT_EQ(Found(Pw), std::vector<std::string>()) << "files that hold the password";
}

// The password kept where it belongs reaches a server that asks for it: in the environment variable
// PGPASSWORD, or in the account's ~/.pgpass. Without either the server refuses the station, and no
// warning about a password in the name is given.
TEST_F(RecordPasswordE2E, PasswordFromPGPASSWORDOrPgpass) {
  const std::string Pw = kPw;
  std::string Hba = Pg.Psql("SHOW hba_file");
  while (!Hba.empty() && Hba.back() == '\n')
    Hba.pop_back();
  ASSERT_FALSE(ReadAll(Hba).empty()) << Hba;
  ASSERT_EQ(Pg.Psql("CREATE ROLE line LOGIN SUPERUSER PASSWORD '" + Pw + "'"), "");
  // Before the lines that trust everyone: the role "line" gives its password.
  WriteAll(Hba, "host all line 127.0.0.1/32 scram-sha-256\n" + ReadAll(Hba));
  ASSERT_EQ(Pg.Psql("SELECT pg_reload_conf()"), "t\n");
  const std::string Line = "-recordstorepostgresql://line" + Tail();
  WriteAll(Home.Path(".pgpass"), "127.0.0.1:" + Port() + ":*:line:" + Pw + "\n");
  chmod(Home.Path(".pgpass").c_str(), 0600);
  struct Case {
    const char* sWhat;
    std::string Env;
    int ExitCode;
  } aCase[] = {
      {"none", "HOME=/nonexistent", 1},
      {"PGPASSWORD", "HOME=/nonexistent PGPASSWORD=" + Pw, 0},
      {"~/.pgpass", "HOME='" + Home.Dir + "'", 0},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    TForgeRun r = Run({Line, "-auto"}, c.Env);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Out;
    if (c.ExitCode != 0) {
      EXPECT_TRUE(Has(r, "Could not reach the record store [postgresql://line" + Tail() + "]: ")) << r.Out;
    }
    EXPECT_FALSE(Has(r, "is named with its password")) << r.Out;
    EXPECT_EQ(r.Out.find(Pw), std::string::npos) << r.Out;
  }
  EXPECT_EQ(Pg.Psql("SELECT count(*) FROM board_records WHERE result = 'passed'"), "2\n");
}

// Names of a server that are no URI in lower case never become an SQLite file (in the working
// folder or beside the project): the cycle fails before the board is touched, naming the server.
// A store that is a pipe is refused at once instead of hanging the station.
TEST_F(RecordFaultsE2E, ServerNamesNeverBecomeFiles) {
  const std::string Pw = "Zq7s3cretPw";
  char acCwd[4096];
  ASSERT_NE(getcwd(acCwd, sizeof(acCwd)), nullptr);
  ASSERT_EQ(mkfifo(Home.Path("pipe.db").c_str(), 0600), 0);
  UseStore("unused.db");
  struct Case {
    std::string Store;
    bool OnCommandLine;
    std::string Error;
  } aCase[] = {
      {"POSTGRESQL://tforge:" + Pw + "@127.0.0.1:1/postgres", true,
       "Could not reach the record store [POSTGRESQL://tforge:****@127.0.0.1:1/postgres]: "},
      {"Postgres://tforge@127.0.0.1:1/postgres", false,
       "Could not reach the record store [Postgres://tforge@127.0.0.1:1/postgres]: "},
      {"host=127.0.0.1 port=1 user=tforge password=" + Pw + " dbname=postgres", true,
       "Could not reach the record store [host=127.0.0.1 port=1 user=tforge password=**** "
       "dbname=postgres]: "},
      {"host=127.0.0.1 port=1 dbname=postgres", false,
       "Could not reach the record store [host=127.0.0.1 port=1 dbname=postgres]: "},
      {"host=127.0.0.1 prot=1 password=" + Pw, false,
       "Could not reach the record store [" + Home.Path("host=127.0.0.1 prot=1 password=****") +
           "]: it is no connection string that libpq takes (invalid connection option \"prot\")"},
      {"pipe.db", false,
       "Could not reach the record store [" + Home.Path("pipe.db") + "]: it is no regular file"},
      {Home.Path("pipe.db"), true,
       "Could not reach the record store [" + Home.Path("pipe.db") + "]: it is no regular file"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.Store);
    Set("RecordStore", "\"" + (c.OnCommandLine ? std::string("unused.db") : c.Store) + "\"");
    Save();
    std::vector<std::string> Args = {"-auto"};
    if (c.OnCommandLine) Args.insert(Args.begin(), "-recordstore" + c.Store);
    TForgeRun r = Run(Args, "timeout 120");
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_TRUE(Has(r, c.Error)) << r.Out;
    EXPECT_EQ(r.Out.find(Pw), std::string::npos) << r.Out;
    EXPECT_EQ(ReadAll(Spool()).find(Pw), std::string::npos);
    EXPECT_FALSE(Has(r, "Connecting")) << r.Out;
    EXPECT_EQ(ReadAll(Home.Path("sim/123456/flash.bin")), "") << "the target was touched";
    EXPECT_EQ(Named(acCwd, "127.0.0.1"), std::vector<std::string>()) << "a server's name became a file";
    EXPECT_EQ(Named(Home.Dir, "127.0.0.1"), std::vector<std::string>()) << "a server's name became a file";
    EXPECT_NE(access(Home.Path("unused.db").c_str(), F_OK), 0);
  }
}

// The SQLite store is closed at the program's end: the database file alone (copied without its
// journal) holds every record.
TEST_F(RecordFaultsE2E, DatabaseFileAloneHoldsEveryRecord) {
  if (Shell("sqlite3 -version").empty()) GTEST_SKIP() << "no sqlite3 shell";
  UseStore("records.db");
  TForgeRun r = Run({"-auto", "-auto", "-verify"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  ASSERT_EQ(Run({"-auto"}).ExitCode, 0);
  std::string Copy = Home.Path("copy.db");
  WriteAll(Copy, ReadAll(Home.Path("records.db")));
  EXPECT_EQ(Sqlite(Copy, "SELECT count(*) FROM board_records"), "4\n");
  EXPECT_NE(access(Home.Path("records.db-wal").c_str(), F_OK), 0) << "the journal was left behind";
}

// A cycle refused before it opened a probe (its store out of reach) names the probe it was to
// use: the command line's -usb, else the project's USB serial number.
TEST_F(RecordFaultsE2E, RefusedCycleNamesItsProbe) {
  Configure(Probes(4242, 1) + Probes(777, 1));
  UseStore("line/records.db");
  Set("ConnectMode", "1");
  Set("USBSerialNo", "0x00001092"); // 4242
  Save();
  EXPECT_EQ(Run({"-usb777", "-auto"}).ExitCode, 1);
  EXPECT_EQ(Run({"-auto"}).ExitCode, 1);
  mkdir(Home.Path("line").c_str(), 0700);
  std::vector<Row> aRec = Export();
  ASSERT_EQ(aRec.size(), 2u);
  const char* apProbe[] = {"777", "4242"};
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(aRec[i].at("failed_step"), "record store");
    EXPECT_EQ(aRec[i].at("probe_sn"), apProbe[i]);
  }
}

// The files of the records and the log are the station's own: a spool, its lock or its aside file
// that is a link is refused (not followed: the file it points to is neither read nor copied), the
// spool and a log file the run makes are readable by the account alone, and the clean-up of a
// folder saved into leaves another account's temporary files alone.
TEST_F(RecordFaultsE2E, FilesOfTheRecordsAreTheStationsOwn) {
  UseStore("line/records.db"); // out of reach: every cycle leaves its record in the spool
  const std::string Secret = Home.Path("secret.txt"), Text = "not for the line\nsecond line\n";
  WriteAll(Secret, Text);
  chmod(Secret.c_str(), 0600);
  struct Case {
    std::string Link; // made a link to Secret
    std::string Error;
  } aCase[] = {
      {Spool(), "[" + Spool() + "] is no regular file (a link is not followed)"},
      {Spool() + ".lock", "[" + Spool() + ".lock] is no regular file (a link is not followed)"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.Link);
    unlink(c.Link.c_str()); // the lock file of the case before
    ASSERT_EQ(symlink(Secret.c_str(), c.Link.c_str()), 0);
    TForgeRun r = Run({"-auto"});
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_TRUE(Has(r, c.Error)) << r.Out;
    EXPECT_EQ(ReadAll(Secret), Text);
    EXPECT_EQ(r.Out.find("not for the line"), std::string::npos) << r.Out;
    EXPECT_NE(access((Spool() + ".bad").c_str(), F_OK), 0) << "the link's target copied aside";
    unlink(c.Link.c_str());
  }

  // Another account's file of a temporary name, and one of this account that a killed run left.
  const std::string Others = Home.Path("counter_Records.spool.tmpAbC123");
  const std::string Stale = Home.Path("counter_Records.spool.tmpXyZ789");
  WriteAll(Others, "theirs");
  ASSERT_EQ(chown(Others.c_str(), 65534, 65534), 0);
  WriteAll(Stale, "left behind");
  const std::string Log = Home.Path("new.log");
  TForgeRun r = Run({"-tforgelog" + Log, "-auto"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "The board's record waits in [" + Spool() + "]")) << r.Out;
  struct stat St;
  ASSERT_EQ(stat(Spool().c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u) << "the spool";
  ASSERT_EQ(stat(Log.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u) << "the log file";
  EXPECT_EQ(ReadAll(Others), "theirs") << "another account's file removed";
  EXPECT_NE(access(Stale.c_str(), F_OK), 0) << "the stale temporary file of this account was kept";

  // A log file that is a link is not opened: what it points to keeps its content.
  const std::string LinkedLog = Home.Path("linked.log");
  ASSERT_EQ(symlink(Secret.c_str(), LinkedLog.c_str()), 0);
  r = Run({"-tforgelog" + LinkedLog, "-auto"});
  EXPECT_TRUE(Has(r, "Could not open file [" + LinkedLog + "]: it is a symbolic link, which is not followed"))
      << r.Out;
  EXPECT_EQ(ReadAll(Secret), Text);
}

// The serial number file and its lock are not followed through a link: the cycle is refused before
// the board is programmed, and the file the link points to is neither read as a number nor replaced.
TEST_F(RecordFaultsE2E, SerialNumberFilesAreNotFollowed) {
  const std::string Secret = Home.Path("secret.txt");
  struct Case {
    std::string Link;
    std::string Error;
  } aCase[] = {
      {Home.Path("counter_Serial.txt"),
       "Could not read file [" + Home.Path("counter_Serial.txt") + "]: it is a link, which is not followed"},
      {Home.Path("counter_Serial.lock"),
       "Could not lock file [" + Home.Path("counter_Serial.lock") + "]: it is a link, which is not followed"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.Link);
    WriteAll(Secret, "12345\n");
    unlink(c.Link.c_str());
    ASSERT_EQ(symlink(Secret.c_str(), c.Link.c_str()), 0);
    TForgeRun r = Run({"-auto"});
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_TRUE(Has(r, c.Error)) << r.Out;
    EXPECT_EQ(BoardNumber("123456"), -1) << "the board was programmed";
    EXPECT_EQ(ReadAll(Secret), "12345\n");
    struct stat St;
    EXPECT_TRUE(lstat(c.Link.c_str(), &St) == 0 && S_ISLNK(St.st_mode)) << "the link was replaced";
    unlink(c.Link.c_str());
  }
}

// Without HOME the account's home comes from the password database; the settings and the log never
// go to a shared folder (/tmp/.config, /tmp/.local) where another account could read or plant them.
// Run as the user "nobody", whose home does not exist: the settings cannot be kept, and are not.
TEST_F(RecordFaultsE2E, WithoutHomeNothingGoesToTmp) {
  if (geteuid() != 0 || Shell("setpriv --version").empty()) GTEST_SKIP() << "needs root and setpriv";
  const char* apShared[] = {"/tmp/.config/KORVEN", "/tmp/.local/state/KORVEN"};
  for (const char* s : apShared) {
    if (access(s, F_OK) == 0) GTEST_SKIP() << s << " is there already";
  }
  std::string Dir = Home.Path("nobody");
  mkdir(Dir.c_str(), 0777);
  chmod(Dir.c_str(), 0777);
  std::string Out =
      Shell("cd '" + Dir + "' && timeout 120 setpriv --reuid 65534 --regid 65534 --clear-groups env -i " +
            "PATH=/usr/bin:/bin XRELAY_SIM_DIR='" + Dir + "/sim' '" + TFORGE_BIN + "' -hide -exit");
  EXPECT_NE(Out.find("Application log started"), std::string::npos) << Out;
  for (const char* s : apShared)
    EXPECT_NE(access(s, F_OK), 0) << s << "\n" << Out;
}

} // namespace
