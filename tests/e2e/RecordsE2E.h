// The fixtures of the board records' end-to-end tests: the example project with a record store,
// stations run at once, the CSV export read back, and a throw-away PostgreSQL server.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PgCluster.h"
#include "ProdE2E.h"
#include "data/CRC32.h"

using Row = std::map<std::string, std::string>;

// RFC 4180 text: rows of fields, quotes and line ends inside quotes kept.
inline std::vector<std::vector<std::string>> ParseCSV(const std::string& Text) {
  std::vector<std::vector<std::string>> aRow;
  std::vector<std::string> Fields(1);
  bool Quoted = false;
  for (size_t i = 0; i < Text.size(); i++) {
    char c = Text[i];
    if (Quoted) {
      if (c == '"' && i + 1 < Text.size() && Text[i + 1] == '"') {
        Fields.back() += '"';
        i++;
      } else if (c == '"') {
        Quoted = false;
      } else {
        Fields.back() += c;
      }
    } else if (c == '"') {
      Quoted = true;
    } else if (c == ',') {
      Fields.emplace_back();
    } else if (c == '\n') {
      aRow.push_back(Fields);
      Fields.assign(1, "");
    } else {
      Fields.back() += c;
    }
  }
  return aRow;
}

class RecordsE2E : public ProdE2E {
protected:
  // Names the store in the project's PRODUCTION settings, serial numbers from it.
  void UseStore(const std::string& Store, const std::string& Station = "") {
    size_t p = Text.find("[PRODUCTION]\r\n");
    ASSERT_NE(p, std::string::npos);
    std::string Keys = "  RecordStore = \"" + Store + "\"\r\n  SNFromStore = 1\r\n";
    if (!Station.empty()) Keys += "  StationName = \"" + Station + "\"\r\n";
    Text.insert(p + 14, Keys);
    Save();
  }
  // Runs Station(s, &FirstOut) for every station at once; a station keeps the output of its first
  // run that went wrong, and no station may have one.
  void RunStations(int NumStations, const std::function<void(int, std::string*)>& Station) {
    std::vector<std::string> aFirstOut(NumStations);
    std::vector<std::thread> aThread;
    for (int s = 0; s < NumStations; s++)
      aThread.emplace_back(Station, s, &aFirstOut[s]);
    for (std::thread& t : aThread)
      t.join();
    for (int s = 0; s < NumStations; s++)
      EXPECT_EQ(aFirstOut[s], "") << "station " << s;
  }
  // The records of the store as rows named by the CSV header; the run's output in *pOut.
  std::vector<Row> Export(const std::string& Range = "", const std::vector<std::string>& Extra = {},
                          TForgeRun* pRun = nullptr) {
    std::string File = Home.Path("records.csv");
    unlink(File.c_str());
    std::vector<std::string> Args = Extra;
    Args.push_back("-exportrecords" + File + Range);
    TForgeRun r = Run(Args);
    if (pRun) *pRun = r;
    EXPECT_EQ(r.ExitCode, pRun ? r.ExitCode : 0) << r.Out;
    std::vector<std::vector<std::string>> aLine = ParseCSV(ReadAll(File));
    std::vector<Row> aRow;
    for (size_t i = 1; i < aLine.size(); i++) {
      Row Fields;
      for (size_t k = 0; k < aLine[0].size() && k < aLine[i].size(); k++)
        Fields[aLine[0][k]] = aLine[i][k];
      EXPECT_EQ(aLine[i].size(), aLine[0].size()) << "line " << i;
      aRow.push_back(Fields);
    }
    return aRow;
  }
  // The addresses of the example's data (Intel HEX data records below an extended linear address).
  static std::vector<uint32_t> DataAddresses() {
    std::vector<uint32_t> a;
    std::string Hex = ReadAll(TFORGE_EXAMPLE_DIR "/counter.hex");
    uint32_t Base = 0;
    for (size_t p = 0; (p = Hex.find(':', p)) != std::string::npos; p++) {
      auto Byte = [&](size_t i) { return (uint32_t)std::stoul(Hex.substr(p + 1 + 2 * i, 2), nullptr, 16); };
      uint32_t n = Byte(0), Offset = Byte(1) << 8 | Byte(2), Type = Byte(3);
      if (Type == 4) Base = (Byte(4) << 8 | Byte(5)) << 16;
      for (uint32_t i = 0; Type == 0 && i < n; i++)
        a.push_back(Base + Offset + i);
    }
    return a;
  }
  // CRC of what board SN holds at the data's addresses and the serial number's: the data CRC of its
  // record when the board is right.
  uint32_t BoardCRC(const std::string& SN) const {
    std::vector<uint32_t> aAddr = DataAddresses();
    for (uint32_t i = 0; i < 8; i++)
      aAddr.push_back(kSNAddr + i);
    std::sort(aAddr.begin(), aAddr.end());
    std::string Cells = ReadAll(Home.Path("sim/" + SN + "/flash.bin"));
    std::string Bytes;
    for (uint32_t a : aAddr)
      Bytes += Cells.at(20 + (a - 0x08000000u));
    return CRC32_Update(0, Bytes.data(), Bytes.size());
  }
  static std::string Hex32(uint32_t v) {
    char ac[16];
    std::snprintf(ac, sizeof(ac), "0x%08X", v);
    return ac;
  }
  // A simulator configuration of its own for one failing board of probe SN: a byte its flash does not take.
  std::string FaultyEnv(const std::string& SN) const {
    std::string Ini = Home.Path("faulty-" + SN + ".ini");
    WriteAll(Ini, "[Probe]\nSerialNumber = " + SN + "\nFaultStuckByteAt = 0x08000010\n");
    return "XRELAY_SIM_CONFIG='" + Ini + "'";
  }
  static std::string Probes(int First, int Count) {
    std::string Ini;
    for (int i = 0; i < Count; i++)
      Ini += "[Probe]\nSerialNumber = " + std::to_string(First + i) + "\n";
    return Ini;
  }
  std::string Spool() const { return Home.Path("counter_Records.spool"); }
  // Runs the program and holds it (SIGSTOP) as soon as its output holds Marker; Between gets the
  // output so far, then the program goes on to its end.
  TForgeRun RunHeldAt(const std::vector<std::string>& Args, const std::string& Marker,
                      const std::function<void(const std::string&)>& Between) const {
    TForgeRun r;
    int Fd = -1;
    pid_t Pid = Start(Args, "", &Fd);
    if (Pid < 0) return r;
    char ac[512];
    ssize_t n;
    while (r.Out.find(Marker) == std::string::npos && (n = read(Fd, ac, sizeof(ac))) > 0)
      r.Out.append(ac, (size_t)n);
    kill(Pid, SIGSTOP);
    Between(r.Out);
    kill(Pid, SIGCONT);
    while ((n = read(Fd, ac, sizeof(ac))) > 0)
      r.Out.append(ac, (size_t)n);
    close(Fd);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    r.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    return r;
  }
};

class RecordsPgE2E : public RecordsE2E {
protected:
  void SetUp() override {
    RecordsE2E::SetUp();
    std::string Why;
    if (!Pg.Start(&Why)) GTEST_SKIP() << "no PostgreSQL server for the test: " << Why;
    Store = "-recordstore" + Pg.Uri();
    UseStore("unused.db"); // the command line names the server instead
  }
  PgCluster Pg;
  std::string Store;
};
