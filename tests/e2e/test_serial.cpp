// Serial numbers in the real binary across processes: stations of different login sessions that
// share one project and serial file, a serial file without a number, and runs killed in the middle
// of a board.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProdE2E.h"

namespace {

class SerialE2E : public ProdE2E {
protected:
  // The folders of another login session: its own home, runtime folder and settings.
  std::string Session(const std::string& Name) const {
    std::string d = Home.Path(Name);
    mkdir(d.c_str(), 0777);
    return "HOME='" + d + "' XDG_RUNTIME_DIR='" + d + "' XDG_CONFIG_HOME='" + d + "/config' TFORGE_SETTINGS_DIR='" +
           d + "/settings'";
  }
  static std::string Probes(const std::vector<std::string>& aSN) {
    std::string Ini;
    for (const std::string& SN : aSN) Ini += "[Probe]\nSerialNumber = " + SN + "\n";
    return Ini;
  }
  // Files below Dir (but the simulator's folder) that look like a save's temporary file.
  std::vector<std::string> TempLeftovers(const std::string& Dir) const {
    std::vector<std::string> a;
    DIR* d = opendir(Dir.c_str());
    if (d == nullptr) return a;
    while (struct dirent* e = readdir(d)) {
      std::string Name = e->d_name, Path = Dir + "/" + Name;
      if (Name == "." || Name == ".." || Path == Home.Path("sim")) continue;
      struct stat st;
      if (lstat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        for (const std::string& s : TempLeftovers(Path)) a.push_back(s);
      } else if (Name.find(".tmp") != std::string::npos) {
        a.push_back(Path);
      }
    }
    closedir(d);
    return a;
  }
};

} // namespace

// Two stations started from different sessions (runtime folder, home and settings of their own),
// 20 boards each on a probe of their own, one project and serial file: 40 different numbers, each
// named in the log of its board, and the serial file ends at the number after them.
TEST_F(SerialE2E, StationsOfTwoSessionsShareTheSerialFile) {
  struct Station {
    std::string SN, Env;
    std::vector<int64_t> aNumber;
    std::string Failures;
  } aStation[2] = {{"111", Session("a"), {}, ""}, {"222", Session("b"), {}, ""}};
  Configure(Probes({"111", "222"}));
  auto Work = [&](Station& s) {
    for (int i = 0; i < 20; i++) {
      TForgeRun r = Run({"-usb" + s.SN, "-auto"}, s.Env);
      int64_t n = BoardNumber(s.SN);
      bool Named = Has(r, "Serial number " + std::to_string(n) + " written to 0x08000400 (8 bytes)");
      if ((r.ExitCode != 0 || !Named) && s.Failures.empty()) s.Failures = r.Out; // the first one tells
      s.aNumber.push_back(n);
    }
  };
  std::thread a(Work, std::ref(aStation[0])), b(Work, std::ref(aStation[1]));
  a.join();
  b.join();
  std::set<int64_t> Numbers;
  for (const Station& s : aStation) {
    EXPECT_EQ(s.Failures, "") << "station " << s.SN;
    Numbers.insert(s.aNumber.begin(), s.aNumber.end());
  }
  EXPECT_EQ(Numbers.size(), 40u) << "two boards got the same number";
  EXPECT_EQ(*Numbers.begin(), 1);
  EXPECT_EQ(*Numbers.rbegin(), 40);
  EXPECT_EQ(SerialFile(), "41");
  EXPECT_NE(access(Home.Path("counter_Serial.claims").c_str(), F_OK), 0) << "claims left behind";
}

// A serial file that holds no number, or one beyond 32 bits, stops the cycle before the board is
// touched: exit code 1, the file named, the chip's flash and the serial file as they were.
TEST_F(SerialE2E, SerialFileWithoutANumberProgramsNothing) {
  ASSERT_EQ(Run({"-auto"}).ExitCode, 0); // a board programmed before
  std::string Chip = ReadAll(Home.Path("sim/123456/flash.bin"));
  ASSERT_FALSE(Chip.empty());
  struct Case {
    const char* sText;
    const char* sError;
  } aCase[] = {
      {"abc", "] does not hold a serial number"},
      {"4294967296\r\n", "] is larger than 0xFFFFFFFF"},
  };
  for (const Case& c : aCase) {
    WriteAll(Home.Path("counter_Serial.txt"), c.sText);
    TForgeRun r = Run({"-auto"});
    EXPECT_EQ(r.ExitCode, 1) << c.sText << "\n" << r.Out;
    EXPECT_TRUE(Has(r, "file [" + Home.Path("counter_Serial.txt") + c.sError)) << c.sText << "\n" << r.Out;
    EXPECT_FALSE(Has(r, kSuccess)) << r.Out;
    EXPECT_TRUE(ReadAll(Home.Path("sim/123456/flash.bin")) == Chip) << c.sText << ": the chip was changed";
    EXPECT_EQ(SerialFile(), c.sText);
  }
}

// Runs killed at random moments of their cycle (four stations at a time, each kill on a board of
// its own), then one finished board: no number is on two boards, the serial file is past every
// number on a board, and the next run leaves no temporary file of the killed ones behind.
TEST_F(SerialE2E, KilledRunsNeverGiveANumberTwice) {
  constexpr int NumKills = 40, NumStations = 4;
  std::vector<std::string> aBoard;
  for (int i = 0; i < NumKills + 1; i++) aBoard.push_back(std::to_string(9000 + i));
  Configure(Probes(aBoard));
  auto Station = [&](int First) {
    std::mt19937 Random(1234 + First);
    for (int i = First; i < NumKills; i += NumStations) {
      int Fd = -1;
      pid_t Pid = Start({"-usb" + aBoard[i], "-auto"}, "", &Fd);
      if (Pid < 0) continue;
      // The kill falls between the start of the cycle and somewhat after its usual end.
      std::string Out;
      char ac[512];
      ssize_t n;
      while (Out.find("Auto programming target") == std::string::npos && (n = read(Fd, ac, sizeof(ac))) > 0) {
        Out.append(ac, (size_t)n);
      }
      usleep(std::uniform_int_distribution<int>(0, 120)(Random) * 1000);
      kill(Pid, SIGKILL);
      while (read(Fd, ac, sizeof(ac)) > 0) {
      }
      close(Fd);
      waitpid(Pid, nullptr, 0);
    }
  };
  std::vector<std::thread> aThread;
  for (int s = 0; s < NumStations; s++) aThread.emplace_back(Station, s);
  for (std::thread& t : aThread) t.join();

  TForgeRun r = Run({"-usb" + aBoard.back(), "-auto"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  std::map<int64_t, std::string> Owner; // number -> board
  int64_t Serial = std::stoll("0" + SerialFile());
  for (const std::string& SN : aBoard) {
    int64_t n = BoardNumber(SN);
    if (n < 0) continue;
    EXPECT_TRUE(Owner.emplace(n, SN).second) << "number " << n << " on boards " << Owner[n] << " and " << SN;
    EXPECT_LT(n, Serial) << "board " << SN << " carries a number that would be given out again";
  }
  EXPECT_EQ(TempLeftovers(Home.Dir), std::vector<std::string>());
}
