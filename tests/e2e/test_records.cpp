// Board records in the real binary: production lines of stations on SQLite and on a PostgreSQL
// server, serial numbers from the store, a store that goes away before or during a board, and the
// CSV export read back field by field.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "RecordsE2E.h"

namespace {

// 200 boards of four stations on one SQLite store, every fortieth of them failing: each board's
// record (found by its probe) has the number the board carries, the CRC of what it holds and its
// result; the passed boards' numbers are 1 to 195 once each, the failed ones' went to later boards.
TEST_F(RecordsE2E, SQLiteRecordsMatchTheBoards) {
  constexpr int NumBoards = 200, NumStations = 4, First = 5000;
  Configure(Probes(First, NumBoards));
  UseStore("records.db");
  std::vector<int> aExit(NumBoards, -1);
  RunStations(NumStations, [&](int s, std::string* pFirstOut) {
    for (int i = s; i < NumBoards; i += NumStations) {
      std::string SN = std::to_string(First + i);
      TForgeRun r = Run({"-usb" + SN, "-auto"}, i % 40 == 7 ? FaultyEnv(SN) : "");
      aExit[i] = r.ExitCode;
      if (r.ExitCode != (i % 40 == 7 ? 1 : 0) && pFirstOut->empty()) *pFirstOut = r.Out;
    }
  });

  std::vector<Row> aRec = Export();
  ASSERT_EQ(aRec.size(), (size_t)NumBoards);
  std::map<std::string, Row> ByProbe;
  for (const Row& r : aRec)
    EXPECT_TRUE(ByProbe.emplace(r.at("probe_sn"), r).second) << r.at("probe_sn");
  std::set<int64_t> Passed;
  std::vector<int64_t> Failed;
  for (int i = 0; i < NumBoards; i++) {
    std::string SN = std::to_string(First + i);
    ASSERT_EQ(ByProbe.count(SN), 1u) << SN;
    const Row& r = ByProbe[SN];
    int64_t n = BoardNumber(SN);
    EXPECT_EQ(r.at("serial_number"), std::to_string(n)) << SN;
    EXPECT_EQ(r.at("result"), aExit[i] == 0 ? "passed" : "failed") << SN;
    if (aExit[i] == 0) {
      EXPECT_EQ(r.at("data_crc"), Hex32(BoardCRC(SN))) << SN;
      EXPECT_TRUE(Passed.insert(n).second) << "number " << n << " on two passed boards";
    } else {
      EXPECT_EQ(r.at("failed_step"), "erase, program and verify") << SN;
      EXPECT_NE(r.at("error_text").find("Verification failed @ address 0x08000010"), std::string::npos) << SN;
      EXPECT_EQ(r.at("failed_addr"), "0x08000010") << SN;
      EXPECT_EQ(r.at("error_code"), "4") << SN << ": the flash does not hold the data";
      Failed.push_back(n);
    }
  }
  EXPECT_EQ(Failed.size(), 5u);
  EXPECT_EQ(Passed.size(), 195u);
  EXPECT_EQ(*Passed.begin(), 1);
  EXPECT_EQ(*Passed.rbegin(), 195);
  for (int64_t n : Failed)
    EXPECT_EQ(Passed.count(n), 1u) << "the failed board's number " << n << " was not used again";
}

// The export of a range, field by field: a serial-number range and a day; program and verify runs
// leave records too; a range that is none is refused in the program's words.
TEST_F(RecordsE2E, ExportOfARangeFieldByField) {
  UseStore("records.db", "bench 7");
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(Run({"-auto"}).ExitCode, 0);
  TForgeRun v = Run({"-verify"});
  ASSERT_EQ(v.ExitCode, 0) << v.Out;

  std::vector<Row> aRec = Export(",2,0x3");
  ASSERT_EQ(aRec.size(), 2u);
  const uint32_t ProjectCRC = CRC32_Update(0, Text.data(), Text.size());
  for (int k = 0; k < 2; k++) {
    const Row& r = aRec[k];
    SCOPED_TRACE("record " + std::to_string(k));
    ASSERT_EQ(r.size(), 18u);
    EXPECT_EQ(r.at("time_utc").size(), 24u) << r.at("time_utc");
    EXPECT_EQ(r.at("time_utc")[10], 'T');
    EXPECT_EQ(r.at("time_utc").back(), 'Z');
    EXPECT_EQ(r.at("station"), "bench 7");
    EXPECT_EQ(r.at("operation"), "production");
    EXPECT_EQ(r.at("probe_sn"), "123456");
    EXPECT_EQ(r.at("device"), "ArteryTek AT32F425C8T7");
    EXPECT_EQ(r.at("project"), Project);
    EXPECT_EQ(r.at("project_crc"), Hex32(ProjectCRC));
    EXPECT_EQ(r.at("data_file"), Home.Path("counter.hex"));
    EXPECT_EQ(r.at("serial_number"), std::to_string(k + 2));
    EXPECT_EQ(r.at("sn_addr"), "0x08000400");
    EXPECT_EQ(r.at("sn_len"), "8");
    EXPECT_EQ(r.at("result"), "passed");
    EXPECT_EQ(r.at("failed_step"), "");
    EXPECT_EQ(r.at("error_text"), "");
    EXPECT_EQ(r.at("failed_addr"), "");
    EXPECT_EQ(r.at("error_code"), "");
    EXPECT_GT(std::stoi(r.at("duration_ms")), 0);
  }
  EXPECT_EQ(aRec[1].at("data_crc"), Hex32(BoardCRC("123456"))) << "the last board";
  EXPECT_NE(aRec[0].at("data_crc"), aRec[1].at("data_crc")) << "the serial number is part of the data";

  // The day of the runs holds all four, the verify run's last and without a serial number.
  std::string Day = aRec[0].at("time_utc").substr(0, 10);
  aRec = Export("," + Day + "," + Day);
  ASSERT_EQ(aRec.size(), 4u);
  EXPECT_EQ(aRec[3].at("operation"), "verify");
  EXPECT_EQ(aRec[3].at("result"), "passed");
  EXPECT_EQ(aRec[3].at("serial_number"), "");
  EXPECT_EQ(aRec[3].at("data_crc"), "0x94434FA5") << "the file's data, without a serial number";
  EXPECT_EQ(Export(",2000-01-01,2000-12-31T23:59").size(), 0u);

  struct Case {
    const char* sRange;
    const char* sError;
  } aCase[] = {
      {",3,2", "Invalid record range [3,2]: the first serial number is larger than the last"},
      {",2026-12-13,7", "Invalid record range [2026-12-13,7]: two serial numbers, or two UTC times"},
      {",2026-13", "Separator has to be ','"},
  };
  for (const Case& c : aCase) {
    TForgeRun r;
    Export(c.sRange, {}, &r);
    EXPECT_EQ(r.ExitCode, 1) << c.sRange;
    EXPECT_TRUE(Has(r, c.sError)) << c.sRange << "\n" << r.Out;
  }
}

// A store that cannot be reached fails the cycle before the target is touched, naming the store;
// the record of that attempt waits in the spool and arrives with the next run.
TEST_F(RecordsE2E, StoreOutOfReachLeavesTheBoardAlone) {
  UseStore("line/records.db");
  TForgeRun r = Run({"-auto"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Could not reach the record store [" + Home.Path("line/records.db") +
                         "]: unable to open database file"))
      << r.Out;
  EXPECT_FALSE(Has(r, "Connecting")) << r.Out;
  EXPECT_EQ(ReadAll(Home.Path("sim/123456/flash.bin")), "") << "the target was touched";
  EXPECT_NE(ReadAll(Spool()), "");

  mkdir(Home.Path("line").c_str(), 0777);
  r = Run({"-auto"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "1 waiting record of [" + Spool() + "] sent to the record store")) << r.Out;
  EXPECT_EQ(ReadAll(Spool()), "");
  std::vector<Row> aRec = Export();
  ASSERT_EQ(aRec.size(), 2u);
  EXPECT_EQ(aRec[0].at("result"), "failed");
  EXPECT_EQ(aRec[0].at("failed_step"), "record store");
  EXPECT_EQ(aRec[0].at("serial_number"), "");
  EXPECT_EQ(aRec[1].at("result"), "passed");
  EXPECT_EQ(aRec[1].at("serial_number"), "1");
}

// Eight stations of a line, each a process per board on a probe of its own, 25 boards each and one
// of them failing: 200 records, the 192 passed boards numbered 1 to 192 once each, every failed
// board's number on a later passed board.
TEST_F(RecordsPgE2E, EightStationsShareTheSerialNumbers) {
  constexpr int NumStations = 8, NumBoards = 25, First = 6001;
  Configure(Probes(First, NumStations));
  std::vector<std::set<int64_t>> aBoardNumbers(NumStations);
  RunStations(NumStations, [&](int s, std::string* pFirstOut) {
    std::string SN = std::to_string(First + s);
    for (int i = 0; i < NumBoards; i++) {
      bool Fail = i == 3 + s * 2;
      TForgeRun r = Run({Store, "-usb" + SN, "-auto"}, Fail ? FaultyEnv(SN) : "");
      bool Named = Has(r, "Serial number " + std::to_string(BoardNumber(SN)) + " written to 0x08000400");
      if ((r.ExitCode != (Fail ? 1 : 0) || (!Fail && !Named)) && pFirstOut->empty()) *pFirstOut = r.Out;
      if (!Fail) aBoardNumbers[s].insert(BoardNumber(SN));
    }
  });

  std::vector<Row> aRec = Export("", {Store});
  ASSERT_EQ(aRec.size(), (size_t)(NumStations * NumBoards));
  std::map<int64_t, int> Passed;
  std::vector<int64_t> Failed;
  std::map<std::string, int> PerProbe;
  for (const Row& r : aRec) {
    PerProbe[r.at("probe_sn")]++;
    int64_t n = std::stoll(r.at("serial_number"));
    if (r.at("result") == "passed") {
      Passed[n]++;
    } else {
      EXPECT_EQ(r.at("result"), "failed");
      Failed.push_back(n);
    }
  }
  EXPECT_EQ(Passed.size(), 192u);
  for (const auto& [n, Count] : Passed)
    EXPECT_EQ(Count, 1) << "number " << n << " on " << Count << " boards";
  EXPECT_EQ(Passed.begin()->first, 1);
  EXPECT_EQ(Passed.rbegin()->first, 192);
  EXPECT_EQ(Failed.size(), 8u);
  for (int64_t n : Failed)
    EXPECT_EQ(Passed.count(n), 1u) << "the failed board's number " << n << " was not used again";
  for (int s = 0; s < NumStations; s++)
    EXPECT_EQ(PerProbe[std::to_string(First + s)], NumBoards) << s;
  EXPECT_EQ(Pg.Psql("SELECT count(*) FROM sn_claims"), "0\n") << "claims left behind";
}

// The server stops while a board is programmed: the cycle fails with the store's text, its record
// waits in the spool as failed in the step "record", and the next run delivers it first; the
// board's number is not given again, and no passed record names it.
TEST_F(RecordsPgE2E, ServerStoppedInTheMiddleOfARun) {
  TForgeRun r;
  bool Hit = false;
  for (int Try = 0; Try < 10 && !Hit; Try++) {
    r = RunHeldAt({Store, "-auto"}, "Start of flash programming", [&](const std::string&) { Pg.Stop(); });
    ASSERT_TRUE(Pg.StartServer());
    // A board that finished before the server stopped is no case of this test: once more.
    Hit = Has(r, "Could not write the board's record to the record store");
  }
  ASSERT_TRUE(Hit) << r.Out;
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Could not write the board's record to the record store [" + Pg.Uri() + "]: ")) << r.Out;
  EXPECT_TRUE(Has(r, "The board's record waits in [" + Spool() + "] for the next run")) << r.Out;
  int64_t Number = BoardNumber("123456");
  EXPECT_GT(Number, 0);
  EXPECT_NE(ReadAll(Spool()), "");

  TForgeRun Next = Run({Store, "-auto"});
  EXPECT_EQ(Next.ExitCode, 0) << Next.Out;
  EXPECT_LT(Next.Out.find("1 waiting record of [" + Spool() + "] sent to the record store"),
            Next.Out.find("Connecting ..."))
      << Next.Out;
  EXPECT_EQ(ReadAll(Spool()), "");
  EXPECT_NE(BoardNumber("123456"), Number) << "a number used twice";
  std::vector<Row> aRec = Export("", {Store});
  ASSERT_GE(aRec.size(), 2u);
  std::set<std::string> Numbers;
  int Spooled = 0;
  for (const Row& Rec : aRec) {
    if (Rec.at("result") == "passed") {
      EXPECT_TRUE(Numbers.insert(Rec.at("serial_number")).second) << Rec.at("serial_number");
    } else if (Rec.at("serial_number") == std::to_string(Number)) {
      Spooled++;
      EXPECT_EQ(Rec.at("result"), "failed");
      EXPECT_EQ(Rec.at("failed_step"), "record");
      EXPECT_NE(Rec.at("error_text").find("Could not write the board's record to the record store"),
                std::string::npos)
          << Rec.at("error_text");
    }
  }
  EXPECT_EQ(Spooled, 1) << "the spooled board's record arrived";
  EXPECT_EQ(Numbers.count(std::to_string(Number)), 0u) << "a passed record of a cycle that failed";
  EXPECT_EQ(Numbers.count(std::to_string(BoardNumber("123456"))), 1u);
}

// A station that keeps running (the main window's production command, or a row of -auto) after the
// server was restarted between two boards: the next board connects again instead of failing.
TEST_F(RecordsPgE2E, NextBoardConnectsAgainAfterAServerRestart) {
  TForgeRun r;
  bool InTime = false;
  for (int Try = 0; Try < 10 && !InTime; Try++) {
    Pg.Psql(
        "DROP TABLE IF EXISTS tforge_schema, board_records, sn_counters, sn_given_back, sn_claims"); // anew
    // Held on the line after the first board's operation, its record written.
    r = RunHeldAt({Store, "-auto", "-auto"}, ": Target erased, programmed and verified successfully",
                  [&](const std::string& Out) {
                    // The second board must not have begun: it names itself before it reaches the store.
                    size_t First = Out.find("Auto programming target");
                    InTime = First != std::string::npos &&
                             Out.find("Auto programming target", First + 1) == std::string::npos;
                    Pg.Stop();
                    EXPECT_TRUE(Pg.StartServer());
                  });
  }
  ASSERT_TRUE(InTime) << r.Out;
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Serial number 2 written to 0x08000400")) << r.Out;
  EXPECT_EQ(Pg.Psql("SELECT count(*) FROM board_records WHERE result = 'passed'"), "2\n");
}

} // namespace
