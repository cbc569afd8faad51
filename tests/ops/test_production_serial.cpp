/*
 * Serial numbers of production programming: the bytes a number gives, the serial and list files
 * beside the project, and the claims that keep two processes from taking the same number.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/APP.h"
#include "core/APP_Log.h"
#include "data/DATAIMAGE.h"
#include "project/PROJECT.h"
#include "project/SETFILE.h"
#include "sys/SYS.h"
#include "ops/PRODUCTION_Serial.h"
#include "tests/NullGUI.h"
#include "tests/TestFiles.h"

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> a) {
  std::vector<uint8_t> v;
  for (int b : a) v.push_back((uint8_t)b);
  return v;
}

TEST(SerialNumberBytes, FromValueOrListLine) {
  struct Case {
    const char* sName;
    uint32_t Value;
    uint32_t SNLen;
    const char* sLine; // null: no list
    int Result;
    std::vector<uint8_t> Expected; // the first bytes
  } aCase[] = {
      {"value and complement", 0x1234, 8, nullptr, 8, Bytes({0x34, 0x12, 0, 0, 0xCB, 0xED, 0xFF, 0xFF})},
      {"length capped at 32", 0x1234, 40, nullptr, 32, Bytes({0x34, 0x12, 0, 0, 0xCB, 0xED, 0xFF, 0xFF, 0, 0})},
      {"list pairs in address order", 2, 3, "A1B2C3\r\n", 3, Bytes({0xA1, 0xB2, 0xC3})},
      {"lower-case list", 0, 2, "a1ff", 2, Bytes({0xA1, 0xFF})},
      {"not a hex pair", 0, 2, "A1G2", -1, {}},
      {"line shorter than SNLen", 0, 4, "A1B2\n", -1, {}},
  };
  for (const Case& c : aCase) {
    uint8_t ab[PRODUCTION_SN_MAX_LEN];
    std::string Line = c.sLine ? c.sLine : "";
    int r = PRODUCTION_BuildSerialNumber(c.Value, c.SNLen, c.sLine ? Line.data() : nullptr, (uint32_t)Line.size(), ab);
    EXPECT_EQ(r, c.Result) << c.sName;
    for (size_t i = 0; r >= 0 && i < c.Expected.size(); i++) EXPECT_EQ(ab[i], c.Expected[i]) << c.sName << " byte " << i;
  }
}

class LogGUI : public NullGUI {
public:
  std::mutex Lock;
  std::string Log;
  void AppendLog(const char* sLine) override {
    char ac[2048];
    APP_StripEscapes(ac, sizeof(ac), sLine);
    std::lock_guard<std::mutex> g(Lock);
    Log += ac;
  }
};

class SerialNumberTest : public ::testing::Test {
protected:
  std::string Dir;
  LogGUI Gui;
  DataImage* pImage = nullptr;

  void SetUp() override {
    char ac[] = "/tmp/tforge-sn-XXXXXX";
    Dir = mkdtemp(ac);
    APP_SetGUI(&Gui);
    std::string File = Dir + "/board.tforge";
    ASSERT_EQ(SETFILE_Create(File.c_str()), 0);
    ASSERT_EQ(PROJECT_New(File.c_str()), 0);
    SetProduction(0x08000100, 8, 0x1234, 1);
    pImage = DATAIMAGE_Create();
  }
  void TearDown() override {
    PRODUCTION_ReleaseSerialNumber();
    DATAIMAGE_Delete(pImage);
    PROJECT_Close();
    SETFILE_Close();
    APP_SetGUI(nullptr);
    std::system(("rm -rf '" + Dir + "'").c_str());
  }
  void SetProduction(uint32_t Addr, uint32_t Len, uint32_t Value, uint32_t Inc) {
    PROJECT_PRODUCTION P;
    PROJECT_GetProduction(&P);
    P.ProgramSN = 1;
    P.SNAddr = Addr;
    P.SNLen = Len;
    P.SNValue = Value;
    P.SNInc = Inc;
    PROJECT_SetProduction(&P);
  }
  uint32_t SNValue() {
    PROJECT_PRODUCTION P;
    PROJECT_GetProduction(&P);
    return P.SNValue;
  }
  std::string Serial() { return Dir + "/board_Serial.txt"; }
  std::string Claims() { return Dir + "/board_Serial.claims"; }
  std::string Lock() { return Dir + "/board_Serial.lock"; }
  bool Logged(const std::string& s) {
    std::lock_guard<std::mutex> g(Gui.Lock);
    return Gui.Log.find(s) != std::string::npos;
  }
  std::vector<uint8_t> Image(uint32_t Addr, uint32_t NumBytes) {
    std::vector<uint8_t> v(NumBytes);
    DATAIMAGE_Read(pImage, Addr, NumBytes, v.data(), 0xEE);
    return v;
  }
};

TEST_F(SerialNumberTest, ValueWithComplementWithoutFiles) {
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(Image(0x08000100, 9), Bytes({0x34, 0x12, 0, 0, 0xCB, 0xED, 0xFF, 0xFF, 0xEE}));
  EXPECT_NE(Gui.Log.find("No SN list file detected."), std::string::npos);
  EXPECT_FALSE(Logged("Serial number 4660 written")) << "not before the board is done";
  EXPECT_EQ(PRODUCTION_AdvanceSerialNumber(), 0);
  EXPECT_TRUE(Logged("Serial number 4660 written to 0x08000100 (8 bytes)")) << Gui.Log;
  EXPECT_EQ(SNValue(), 0x1235u);
  EXPECT_EQ(ReadAll(Serial()), "4661");
  EXPECT_FALSE(SYS_FILE_IsFile(Claims().c_str())) << "the claim is dropped after success";
}

TEST_F(SerialNumberTest, LengthOf40WritesOnly32Bytes) {
  SetProduction(0x1000, 40, 7, 1);
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(DATAIMAGE_GetNumBytes(pImage), 32u);
  EXPECT_EQ(DATAIMAGE_GetEndAddr(pImage), 0x101Fu);
}

TEST_F(SerialNumberTest, SerialFileWinsAndAdvancesAfterSuccess) {
  WriteAll(Serial(), "0x10");
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(SNValue(), 16u);
  EXPECT_EQ(Image(0x08000100, 1), Bytes({0x10}));
  EXPECT_EQ(ReadAll(Serial()), "0x10") << "the file is advanced only after success";
  PRODUCTION_AdvanceSerialNumber();
  EXPECT_EQ(ReadAll(Serial()), "17");
}

// The serial file's text: a number with blanks, line ends and a byte-order mark around it, or an
// error that names the file, with nothing written into the data, no number claimed and the file
// as it was. The largest number cannot be advanced without passing 0xFFFFFFFF, so it is refused
// before a board would get it, rather than wrapping to 0 after.
TEST_F(SerialNumberTest, SerialFileText) {
  struct Case {
    const char* sName;
    std::string Text;
    int64_t Expected; // -1: refused
    const char* sError;
  } aCase[] = {
      {"decimal", "17", 17, nullptr},
      {"hexadecimal", "0x10", 16, nullptr},
      {"upper-case prefix", "0X1f", 31, nullptr},
      {"leading zeros", "000000000000000000017", 17, nullptr},
      {"blanks and CRLF", " \t42 \r\n\r\n", 42, nullptr},
      {"byte-order mark", "\xEF\xBB\xBF" "7\r\n", 7, nullptr},
      {"largest number but one", "4294967294", 4294967294, nullptr},
      {"letters", "abc", -1, "does not hold a serial number"},
      {"empty", "", -1, "does not hold a serial number"},
      {"blanks only", " \r\n", -1, "does not hold a serial number"},
      {"trailing text", "12abc", -1, "does not hold a serial number"},
      {"two numbers", "1 2", -1, "does not hold a serial number"},
      {"prefix without digits", "0x", -1, "does not hold a serial number"},
      {"negative", "-1", -1, "does not hold a serial number"},
      {"byte-order mark alone", "\xEF\xBB\xBF", -1, "does not hold a serial number"},
      {"past 32 bits", "4294967296", -1, "larger than 0xFFFFFFFF"},
      {"hexadecimal past 32 bits", "0x100000000", -1, "larger than 0xFFFFFFFF"},
      {"largest number", "4294967295", -1, "cannot be advanced by 1"},
  };
  for (const Case& c : aCase) {
    WriteAll(Serial(), c.Text);
    DATAIMAGE_DeleteRange(pImage, 0, 0xFFFFFFFFu);
    Gui.Log.clear();
    SetProduction(0x08000100, 8, 0x1234, 1);
    int r = PRODUCTION_PrepareSerialNumber(pImage);
    if (c.Expected < 0) {
      EXPECT_EQ(r, -1) << c.sName;
      EXPECT_TRUE(Logged("[" + Serial() + "]")) << c.sName << ": the error names the file\n" << Gui.Log;
      EXPECT_TRUE(Logged(c.sError)) << c.sName << "\n" << Gui.Log;
      EXPECT_EQ(DATAIMAGE_GetNumBytes(pImage), 0u) << c.sName;
      EXPECT_EQ(SNValue(), 0x1234u) << c.sName;
      EXPECT_FALSE(SYS_FILE_IsFile(Claims().c_str())) << c.sName;
      EXPECT_EQ(ReadAll(Serial()), c.Text) << c.sName;
      continue;
    }
    EXPECT_EQ(r, 0) << c.sName << "\n" << Gui.Log;
    EXPECT_EQ(SNValue(), (uint32_t)c.Expected) << c.sName;
    PRODUCTION_AdvanceSerialNumber();
    EXPECT_EQ(ReadAll(Serial()), std::to_string(c.Expected + 1)) << c.sName;
  }
}

TEST_F(SerialNumberTest, ListLineOfTheSerialNumber) {
  WriteAll(Dir + "/board_SNList.txt", "000000\n111111\r\nA1B2C3\n");
  WriteAll(Serial(), "2");
  SetProduction(0x2000, 3, 0, 1);
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(Image(0x2000, 3), Bytes({0xA1, 0xB2, 0xC3}));
  EXPECT_EQ(Gui.Log.find("No SN list file detected."), std::string::npos);
}

TEST_F(SerialNumberTest, ListWithoutTheLineFailsAndGivesTheNumberBack) {
  WriteAll(Dir + "/board_SNList.txt", "A1B2C3\n");
  WriteAll(Serial(), "5");
  SetProduction(0x2000, 3, 0, 1);
  EXPECT_EQ(PRODUCTION_PrepareSerialNumber(pImage), -1);
  EXPECT_NE(Gui.Log.find("Could not read data for SN=5 from file [" + Dir + "/board_SNList.txt]"), std::string::npos);
  EXPECT_EQ(DATAIMAGE_GetNumBytes(pImage), 0u) << "nothing written on failure";
  EXPECT_FALSE(SYS_FILE_IsFile(Claims().c_str()));
  EXPECT_EQ(ReadAll(Serial()), "5");
}

// A process that stays alive while the test runs, to stand for another programming process.
class OtherProcess {
public:
  OtherProcess() {
    Pid = fork();
    if (Pid == 0) {
      pause();
      _exit(0);
    }
  }
  ~OtherProcess() {
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  pid_t Pid;
};

// A process that has ended.
pid_t DeadProcess() {
  pid_t Pid = fork();
  if (Pid == 0) _exit(0);
  waitpid(Pid, nullptr, 0);
  return Pid;
}

// A line of the claims file: number, process id and the process's start time.
std::string ClaimLine(uint32_t Value, pid_t Pid, uint64_t Start) {
  return std::to_string(Value) + " " + std::to_string(Pid) + " " + std::to_string(Start) + "\n";
}

// The claims that other runs left: a running process's claim is passed over and stays; the claim
// of a run that ended may sit on a finished board (the run was killed before it advanced the
// serial file), so its number is passed over too, with a line in the log, until the serial file
// has passed it. A claim with this process's id that this process did not make comes from an
// earlier process that had the same id.
TEST_F(SerialNumberTest, ClaimsOfOtherRunsArePassedOver) {
  OtherProcess Other;
  uint64_t OtherStart = SYS_PROCESS_GetStartTime((uint32_t)Other.Pid);
  ASSERT_NE(OtherStart, 0u);
  pid_t Dead = DeadProcess();
  pid_t Self = getpid();
  uint64_t SelfStart = SYS_PROCESS_GetStartTime((uint32_t)Self);
  std::string Live10 = ClaimLine(10, Other.Pid, OtherStart);
  struct Case {
    const char* sName;
    std::string Claims;
    uint32_t Expected;
    const char* sSkipped; // the log line, or null
    std::string SerialAfter;
    std::string ClaimsAfter; // once this process's board is done
  } aCase[] = {
      {"running process", Live10, 11, nullptr, "12", Live10},
      {"ended process", ClaimLine(10, Dead, 777), 11, "Serial number 10 skipped", "12", ""},
      {"running and ended", Live10 + ClaimLine(11, Dead, 777), 12, "Serial number 11 skipped", "13", Live10},
      {"ended one without start time", std::to_string(10) + " " + std::to_string(Dead) + "\n", 11,
       "Serial number 10 skipped", "12", ""},
      {"earlier process with this id", ClaimLine(10, Self, SelfStart + 1), 11, "Serial number 10 skipped", "12", ""},
      {"ended one behind the serial file", ClaimLine(7, Dead, 777), 10, nullptr, "11", ""},
  };
  for (const Case& c : aCase) {
    WriteAll(Serial(), "10");
    WriteAll(Claims(), c.Claims);
    Gui.Log.clear();
    ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0) << c.sName << "\n" << Gui.Log;
    EXPECT_EQ(SNValue(), c.Expected) << c.sName;
    if (c.sSkipped) {
      EXPECT_TRUE(Logged(c.sSkipped)) << c.sName << "\n" << Gui.Log;
    } else {
      EXPECT_FALSE(Logged("skipped")) << c.sName << "\n" << Gui.Log;
    }
    EXPECT_NE(ReadAll(Claims()).find(ClaimLine(c.Expected, Self, SelfStart)), std::string::npos) << c.sName;
    PRODUCTION_AdvanceSerialNumber();
    EXPECT_EQ(ReadAll(Serial()), c.SerialAfter) << c.sName;
    EXPECT_EQ(ReadAll(Claims()), c.ClaimsAfter) << c.sName;
  }
}

// A run killed after its board was done leaves its claim and the old serial file: its number is
// not given out again, also not after a board that failed and gave its own number back.
TEST_F(SerialNumberTest, AKilledRunsNumberIsNeverGivenOutAgain) {
  WriteAll(Serial(), "5");
  WriteAll(Claims(), ClaimLine(5, DeadProcess(), 777));
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(SNValue(), 6u);
  PRODUCTION_ReleaseSerialNumber(); // the board failed
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(SNValue(), 6u);
  PRODUCTION_AdvanceSerialNumber();
  EXPECT_EQ(ReadAll(Serial()), "7");
  EXPECT_FALSE(SYS_FILE_IsFile(Claims().c_str())) << "the serial file has passed the killed run's number";
}

// Another process that holds the serial-number lock (an flock on the file) until it is released.
class LockHolder {
public:
  explicit LockHolder(const std::string& Path) {
    int aFd[2];
    if (pipe(aFd) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      // Another session: its own runtime folder and home.
      setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime", 1);
      setenv("HOME", "/nonexistent-home", 1);
      int fd = open(Path.c_str(), O_RDWR | O_CREAT, 0666);
      char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'L' : 'E';
      (void)!write(aFd[1], &c, 1);
      pause();
      _exit(0);
    }
    char c = 0;
    Locked = read(aFd[0], &c, 1) == 1 && c == 'L';
    close(aFd[0]);
    close(aFd[1]);
  }
  ~LockHolder() { Release(); }
  void Release() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
  }
  pid_t Pid = -1;
  bool Locked = false;
};

// The lock guarding the claims and the serial file is a file beside the serial file, shared by
// every process that writes the serial file whatever its runtime folder or home. While another
// process holds it, neither a claim nor the advance touches the files: both wait for it.
TEST_F(SerialNumberTest, TheLockBesideTheSerialFileIsWaitedFor) {
  WriteAll(Serial(), "3");
  LockHolder Holder(Lock());
  ASSERT_TRUE(Holder.Locked);
  std::thread Claim([&] { EXPECT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0); });
  usleep(300 * 1000);
  EXPECT_FALSE(SYS_FILE_IsFile(Claims().c_str())) << "claimed without the lock";
  Holder.Release();
  Claim.join();
  EXPECT_EQ(SNValue(), 3u);

  LockHolder Again(Lock());
  ASSERT_TRUE(Again.Locked);
  std::thread Advance([&] { PRODUCTION_AdvanceSerialNumber(); });
  usleep(300 * 1000);
  EXPECT_EQ(ReadAll(Serial()), "3") << "the serial file written without the lock";
  Again.Release();
  Advance.join();
  EXPECT_EQ(ReadAll(Serial()), "4");
}

// A lock that cannot be taken at all is an error, never a run without it: no number is claimed, and
// after a board the serial file is left alone; that board's number stays claimed, so the next
// board in this process gets the one after it.
TEST_F(SerialNumberTest, ALockThatCannotBeTakenIsAnError) {
  WriteAll(Serial(), "3");
  ASSERT_EQ(mkdir(Lock().c_str(), 0777), 0);
  EXPECT_EQ(PRODUCTION_PrepareSerialNumber(pImage), -1);
  EXPECT_TRUE(Logged("[" + Lock() + "]")) << Gui.Log;
  EXPECT_EQ(DATAIMAGE_GetNumBytes(pImage), 0u);
  EXPECT_FALSE(SYS_FILE_IsFile(Claims().c_str()));

  rmdir(Lock().c_str());
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(SNValue(), 3u);
  unlink(Lock().c_str());
  ASSERT_EQ(mkdir(Lock().c_str(), 0777), 0);
  Gui.Log.clear();
  EXPECT_EQ(PRODUCTION_AdvanceSerialNumber(), -1) << "the board's cycle fails with it";
  EXPECT_EQ(ReadAll(Serial()), "3") << "written without the lock";
  EXPECT_TRUE(Logged("[" + Lock() + "]")) << Gui.Log;

  rmdir(Lock().c_str());
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(SNValue(), 4u) << "3 may be on the board before";
}

TEST_F(SerialNumberTest, AFailedBoardGivesItsNumberBack) {
  WriteAll(Serial(), "3");
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(SNValue(), 3u);
  EXPECT_TRUE(SYS_FILE_IsFile(Claims().c_str()));
  PRODUCTION_ReleaseSerialNumber();
  EXPECT_FALSE(SYS_FILE_IsFile(Claims().c_str()));
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(SNValue(), 3u) << "the next board gets the same number";
}

TEST_F(SerialNumberTest, AdvanceKeepsALaterNumberOfAnotherProcess) {
  WriteAll(Serial(), "3");
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  WriteAll(Serial(), "9"); // another process succeeded with 8 meanwhile
  PRODUCTION_AdvanceSerialNumber();
  EXPECT_EQ(ReadAll(Serial()), "9");
  EXPECT_EQ(SNValue(), 9u);
}

TEST_F(SerialNumberTest, TwoProcessesNeverTakeTheSameNumber) {
  WriteAll(Serial(), "100");
  int aFd[2];
  ASSERT_EQ(pipe(aFd), 0);
  pid_t Child = fork();
  if (Child == 0) {
    setenv("XDG_RUNTIME_DIR", (Dir + "/other-runtime").c_str(), 1);
    setenv("HOME", (Dir + "/other-home").c_str(), 1);
    uint32_t v = PRODUCTION_PrepareSerialNumber(pImage) == 0 ? SNValue() : 0;
    (void)!write(aFd[1], &v, sizeof(v));
    pause(); // holds its claim until killed
    _exit(0);
  }
  uint32_t ChildValue = 0;
  ASSERT_EQ(read(aFd[0], &ChildValue, sizeof(ChildValue)), (ssize_t)sizeof(ChildValue));
  ASSERT_EQ(PRODUCTION_PrepareSerialNumber(pImage), 0);
  EXPECT_EQ(ChildValue, 100u);
  EXPECT_EQ(SNValue(), 101u);
  kill(Child, SIGKILL);
  waitpid(Child, nullptr, 0);
  close(aFd[0]);
  close(aFd[1]);
}

} // namespace
