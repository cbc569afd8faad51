// Production programming (-auto, -production) in the real binary: the example project on the
// simulated AT32F425, serial numbers, erase types, faults on the way and several processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ProdE2E.h"

TEST_F(ProdE2E, SerialNumbersIntoTheBoard) {
  struct Case {
    const char* sName;
    const char* sSNValue; // the project's next number
    const char* sSNLen;
    const char* sSerialFile; // null: none
    const char* sListFile;   // null: none
    std::string Expected;    // at the serial number address
    const char* sSerialAfter;
    const char* sLog;
  };
  std::string Zeros24(24, '\0');
  const Case aCase[] = {
      {"value and complement", "0x00001234", "0x00000008", nullptr, nullptr,
       Bytes({0x34, 0x12, 0, 0, 0xCB, 0xED, 0xFF, 0xFF, 0xFF}), "4661", "No SN list file detected."},
      {"32 bytes, the most", "0x00000005", "0x00000020", nullptr, nullptr,
       Bytes({5, 0, 0, 0, 0xFA, 0xFF, 0xFF, 0xFF}) + Zeros24 + Bytes({0xFF}), "6", nullptr},
      {"line of the list file", "0x00000000", "0x00000003", "2", "001122\r\n334455\r\nA1B2C3\r\nDDEEFF\r\n",
       Bytes({0xA1, 0xB2, 0xC3, 0xFF}), "3", nullptr},
      {"serial file in hexadecimal", "0x00000001", "0x00000008", "0x10", nullptr,
       Bytes({0x10, 0, 0, 0, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF}), "17", nullptr},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    std::remove(Home.Path("counter_Serial.txt").c_str());
    std::remove(Home.Path("counter_SNList.txt").c_str());
    if (c.sSerialFile) WriteAll(Home.Path("counter_Serial.txt"), c.sSerialFile);
    if (c.sListFile) WriteAll(Home.Path("counter_SNList.txt"), c.sListFile);
    Set("SNValue", c.sSNValue);
    Set("SNLen", c.sSNLen);
    Save();
    TForgeRun r = Run({"-auto"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, kSuccess)) << r.Out;
    if (c.sLog) {
      EXPECT_TRUE(Has(r, c.sLog)) << r.Out;
    }
    EXPECT_EQ(Flash(kSNAddr, c.Expected.size()), c.Expected);
    EXPECT_EQ(SerialFile(), c.sSerialAfter);
  }
}

TEST_F(ProdE2E, EraseTypes) {
  struct {
    const char* sEraseType;
    const char* sLog;
  } aCase[] = {
      {"2", "Start of erasing sectors"}, // selected sectors, as 1
      {"4", "Start of erasing chip"},    // the chip, as 3
  };
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.sEraseType);
    Set("EraseType", c.sEraseType);
    Save();
    TForgeRun r = Run({"-production"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, c.sLog)) << r.Out;
    EXPECT_TRUE(Has(r, kSuccess)) << r.Out;
  }
}

// Verify by CRC stays on for a project that says AutoPerformsVerify = 0 alone; switched off
// explicitly, the cycle does not verify and its success line does not claim it. Either way the
// board is right: a verify in a new process accepts it.
TEST_F(ProdE2E, VerifySwitchedOffIsNotClaimed) {
  struct {
    const char* sExtraKeys;
    bool Verifies;
    const char* sSuccess;
  } aCase[] = {
      {"", true, kSuccess},
      {"  AutoPerformsVerifyCRC = 0\n", false,
       "Target erased and programmed successfully (not verified) - Completed after "},
  };
  const std::string Good = Text;
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.sExtraKeys);
    Text = Good;
    Set("AutoPerformsVerify", "0");
    Set("ProgramSN", "0"); // the board then holds the file alone, for a -verify of the file
    Text.insert(Text.find('\n', Text.find("[PRODUCTION]")) + 1, c.sExtraKeys);
    Save();
    TForgeRun r = Run({"-auto"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_EQ(Has(r, "Start of verifying flash"), c.Verifies) << r.Out;
    EXPECT_TRUE(Has(r, c.sSuccess)) << r.Out;
    if (!c.Verifies) {
      EXPECT_FALSE(Has(r, "verified successfully")) << r.Out;
    }
    r = Run({"-verify"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, "Target verified successfully")) << r.Out;
  }
}

// A byte that the flash does not take: the program reports success of nothing, names the byte,
// and the next board gets the same serial number.
TEST_F(ProdE2E, ByteTheFlashDoesNotTakeFailsTheBoard) {
  Configure("[Probe]\nSerialNumber = 123456\nFaultStuckByteAt = 0x08000010\n");
  TForgeRun r = Run({"-auto"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Verification failed @ address 0x08000010")) << r.Out;
  EXPECT_TRUE(Has(r, "Failed to auto program target")) << r.Out;
  EXPECT_FALSE(Has(r, "verified successfully")) << r.Out;
  EXPECT_EQ(SerialFile(), "") << "no number was used up";

  Configure("[Probe]\nSerialNumber = 123456\n");
  r = Run({"-auto"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(Flash(kSNAddr, 4), Bytes({1, 0, 0, 0})) << "the failed board's number again";
  EXPECT_EQ(SerialFile(), "2");
}

// The probe goes away while the flash is programmed; the next run starts clean and programs.
TEST_F(ProdE2E, ProbeLostWhileProgramming) {
  // The probe goes after a number of calls; take the first number that falls into the
  // programming of the flash, whatever the connect and the algorithm need before it.
  TForgeRun r;
  for (int Calls = 20; Calls <= 400; Calls += 10) {
    Configure("[Probe]\nSerialNumber = 123456\nFaultLostAfterCalls = " + std::to_string(Calls) + "\n");
    r = Run({"-auto"});
    size_t Lost = r.Out.find("USB connection lost");
    size_t Programming = r.Out.find("Start of flash programming");
    if (Lost != std::string::npos && Programming != std::string::npos && Programming < Lost) break;
  }
  ASSERT_NE(r.Out.find("Start of flash programming"), std::string::npos) << r.Out;
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "communication with the probe failed (USB connection lost)")) << r.Out;
  EXPECT_TRUE(Has(r, "Failed to auto program target")) << r.Out;
  EXPECT_FALSE(Has(r, "verified successfully")) << r.Out;
  EXPECT_TRUE(Has(r, "Disconnected")) << "the error ends the connection\n" << r.Out;
  EXPECT_EQ(SerialFile(), "");

  Configure("[Probe]\nSerialNumber = 123456\n");
  r = Run({"-auto"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, kSuccess)) << r.Out;
  EXPECT_EQ(Flash(0x08000000, 8), Bytes({0x00, 0x50, 0x00, 0x20, 0x41, 0x00, 0x00, 0x08})) << "the firmware";
  EXPECT_EQ(SerialFile(), "2");
}

// One process per probe, all from the same project: every board gets its own number.
TEST_F(ProdE2E, ProcessesSideBySideNeverShareANumber) {
  const std::vector<std::string> aSN = {"111", "222", "333"};
  std::string Ini;
  for (const std::string& SN : aSN) Ini += "[Probe]\nSerialNumber = " + SN + "\n";
  Configure(Ini);
  std::vector<TForgeRun> aRun(aSN.size());
  std::vector<std::thread> aThread;
  for (size_t i = 0; i < aSN.size(); i++) {
    aThread.emplace_back([&, i] { aRun[i] = Run({"-usb" + aSN[i], "-auto"}); });
  }
  for (std::thread& t : aThread) t.join();
  std::vector<std::string> aNumber;
  for (size_t i = 0; i < aSN.size(); i++) {
    EXPECT_EQ(aRun[i].ExitCode, 0) << aRun[i].Out;
    std::string Number = Flash(kSNAddr, 4, aSN[i]);
    EXPECT_EQ(Number.size(), 4u);
    for (const std::string& Other : aNumber) EXPECT_NE(Number, Other) << "probe " << aSN[i];
    aNumber.push_back(Number);
  }
  EXPECT_EQ(SerialFile(), "4");
}

// The smaller target options of production.
TEST_F(ProdE2E, SecureChipAndStartApplication) {
  TForgeRun r = Run({"-startapp"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Target application started")) << r.Out;

  // The AT32F425's flash algorithms bring no secure function.
  r = Run({"-securechip"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Could not secure chip. No secure function implemented.")) << r.Out;
  EXPECT_TRUE(Has(r, "Failed to secure chip")) << r.Out;

  r = Run({"-unsecurechip", "-startapp"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Deprecated function \"-unsecurechip\" skipped, see ")) << r.Out;
}

// The boot memory's chip erase is the bank erase, which clears the main flash as well: every
// bank is erased before any is programmed, and a board with main flash and boot memory data
// holds both afterwards, whichever erase type.
TEST_F(ProdE2E, EveryBankKeepsItsDataWhateverTheEraseClears) {
  UseData(true, BootData(1));
  for (const char* sEraseType : {"3", "1"}) {
    SCOPED_TRACE(sEraseType);
    Set("EraseType", sEraseType);
    Save();
    TForgeRun r = Run({"-auto"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, kSuccess)) << r.Out;
    r = Run({"-verify"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, "Target verified successfully")) << r.Out;
    EXPECT_EQ(Flash(0x08000000, 8), Bytes({0x00, 0x50, 0x00, 0x20, 0x41, 0x00, 0x00, 0x08})) << "the firmware";
    EXPECT_TRUE(BootMemory() == BootData(1)) << "the boot memory";
  }
}

// Data for the boot memory alone: its chip erase would clear the application in the main flash,
// which the data does not hold. The program says so and, asked nothing on the command line,
// erases the boot memory alone.
TEST_F(ProdE2E, BootMemoryDataAloneLeavesTheApplication) {
  TForgeRun r = Run({"-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  std::string App = Flash(0x08000000, 0x800);
  UseData(false, BootData(2));
  Set("EraseType", "3");
  Save();
  r = Run({"-auto"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Chip erase of flash bank @ 0x1FFFE400 also erases 0x08000000 - 0x0800FFFF, which holds "
                     "data outside the data to program."))
      << r.Out;
  EXPECT_TRUE(Has(r, "Switched to sector erase")) << r.Out;
  EXPECT_TRUE(Flash(0x08000000, 0x800) == App) << "the application is still there";
  EXPECT_TRUE(BootMemory() == BootData(2)) << "the boot memory";
}

// SkipUnchangedSectors compares the boot memory as the one block its erase clears: one changed
// sector of 1 KB gets the whole block programmed again, so the other three keep their data.
TEST_F(ProdE2E, SkipUnchangedComparesWhatOneEraseClears) {
  Text.insert(Text.find('\n', Text.find("[PRODUCTION]")) + 1, "  SkipUnchangedSectors = 1\n");
  UseData(true, BootData(3));
  TForgeRun r = Run({"-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  std::string Changed = BootData(3);
  for (size_t i = 0x400; i < 0x800; i++) Changed[i] = char(~Changed[i]);
  UseData(true, Changed);
  r = Run({"-auto"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(BootMemory() == Changed) << "the boot memory";
  r = Run({"-verify"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
}

// Inputs that cannot make a right board, each through the real binary: exit code 1 before the
// probe is opened, the board as an earlier run left it, the serial file as it was.
TEST_F(ProdE2E, InputsThatCannotBeRightNeverBecomeABoard) {
  ASSERT_EQ(Run({"-auto"}).ExitCode, 0); // a board programmed before: its firmware must stay
  const std::string Board = ReadAll(Home.Path("sim/123456/flash.bin"));
  const std::string Serial = SerialFile();
  ASSERT_FALSE(Board.empty());
  const std::string Good = Text;
  WriteAll(Home.Path("empty.bin"), "");
  WriteAll(Home.Path("end.hex"), ":00000001FF\r\n");
  WriteAll(Home.Path("end.s19"), "S9030000FC\r\n");
  auto DataFile = [this](const char* sName) {
    return [this, sName] {
      Set("CurrentFile", std::string("\"") + sName + "\"");
      Set("DataFileSAddr", "0x08000000");
    };
  };
  auto Cut = [this](std::function<size_t(const std::string&)> At) {
    return [this, At] { Text.resize(At(Text)); };
  };
  auto Key = [this](const char* sKey, const char* sValue) { return [=, this] { Set(sKey, sValue); }; };
  struct Case {
    const char* sName;
    std::function<void()> Edit;
    std::vector<std::string> Args;
    std::string Error; // "": any reason
  };
  const Case aCase[] = {
      {"0-byte binary",
       DataFile("empty.bin"),
       {"-auto"},
       "Could not auto program target, data file [" + Home.Path("empty.bin") + "] holds no data"},
      {"HEX file with its end record alone",
       DataFile("end.hex"),
       {"-auto"},
       "Could not auto program target, data file [" + Home.Path("end.hex") + "] holds no data"},
      {"S-record file with S9 alone",
       DataFile("end.s19"),
       {"-production"},
       "Could not auto program target, data file [" + Home.Path("end.s19") + "] holds no data"},
      {"program of nothing", DataFile("empty.bin"), {"-program"}, "Could not program target, data file ["},
      {"program and verify of nothing",
       DataFile("end.hex"),
       {"-programverify"},
       "Could not program and verify target, data file ["},
      {"no PRODUCTION section",
       [this] {
         size_t p = Text.find("[PRODUCTION]");
         Text.erase(p, Text.find("[PERFORMANCE]") - p);
       },
       {"-auto"},
       "Project file [" + Project + "] is incomplete: it has no PRODUCTION section"},
      {"cut in half", Cut([](const std::string& s) { return s.size() / 2; }), {"-auto"}, ""},
      {"cut inside PRODUCTION",
       Cut([](const std::string& s) { return s.find("SNAddr"); }),
       {"-auto"},
       "Project file [" + Project + "] is incomplete: it ends inside a line, it was cut short"},
      {"cut before PERFORMANCE",
       Cut([](const std::string& s) { return s.find("[PERFORMANCE]"); }),
       {"-auto"},
       "Project file [" + Project +
           "] is incomplete: it ends before its PERFORMANCE section, it was cut short"},
      {"EraseType 9",
       Key("EraseType", "9"),
       {"-auto"},
       "Invalid erase type selected (EraseType = 9 in project file ["},
      {"EraseType 0",
       Key("EraseType", "0"),
       {"-auto"},
       "Invalid erase type selected (EraseType = 0 in project file ["},
      {"StartAppType 2",
       Key("StartAppType", "2"),
       {"-auto"},
       "Invalid start application type selected (StartAppType = 2"},
      {"VerifyType 3", Key("VerifyType", "3"), {"-auto"}, "Invalid verify type selected (VerifyType = 3"},
      {"SNLen -5",
       Key("SNLen", "-5"),
       {"-auto"},
       "Invalid serial number length selected (SNLen = -5 in project file ["},
      {"SNLen 40",
       Key("SNLen", "0x00000028"),
       {"-auto"},
       "Invalid serial number length selected (SNLen = 40"},
      {"more exit steps than the file holds",
       Key("NumExitSteps", "5"),
       {"-auto"},
       "Invalid exit step 0 of 5 in project file [" + Home.Path("counter.tforge") + "]"},
      {"unknown init action",
       Key("InitStep0_Action", "\"Make coffee\""),
       {"-program"},
       "Invalid init step 0 of 1 in project file ["},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    Text = Good;
    c.Edit();
    Save();
    TForgeRun r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    if (!c.Error.empty()) {
      EXPECT_TRUE(Has(r, "ERROR: " + c.Error)) << r.Out;
    }
    EXPECT_FALSE(Has(r, "Connecting via USB")) << "the probe is not even opened\n" << r.Out;
    EXPECT_FALSE(Has(r, "successfully - Completed")) << r.Out;
    EXPECT_EQ(ReadAll(Home.Path("sim/123456/flash.bin")), Board) << "nothing written to the target";
    EXPECT_EQ(SerialFile(), Serial) << "no serial number used up";
  }
}

// A supply that sags below the project's window in the middle of a cycle of a few tens of
// milliseconds, long before the voltage monitor's next look: the cycle fails with the voltage.
TEST_F(ProdE2E, SupplyLeavingTheWindowWithinTheCycleFailsIt) {
  Set("MonitorVTref", "1");
  Set("MonitorVTrefMin", "0x00000BB8");
  Set("MonitorVTrefMax", "0x00000E10");
  Save();
  // The supply changes after a number of probe calls: take the first number that falls into the
  // programming of the flash, whatever the connect and the algorithm need before it.
  const std::string Sag =
      "ERROR: Supply voltage too low or too high: VTarget = 2.500V, allowed 3.000V - 3.600V";
  TForgeRun r;
  for (int Calls = 20; Calls <= 600; Calls += 10) {
    Configure("[Probe]\nSerialNumber = 123456\nFaultVoltageAfterCalls = " + std::to_string(Calls) +
              "\nFaultVoltage = 2500\n");
    r = Run({"-auto"});
    size_t Error = r.Out.find(Sag);
    size_t Programming = r.Out.find("Start of flash programming");
    if (Error != std::string::npos && Programming != std::string::npos && Programming < Error) break;
  }
  ASSERT_NE(r.Out.find("Start of flash programming"), std::string::npos) << r.Out;
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, Sag)) << r.Out;
  EXPECT_TRUE(Has(r, "Failed to auto program target")) << r.Out;
  EXPECT_FALSE(Has(r, "verified successfully")) << r.Out;
  EXPECT_EQ(SerialFile(), "") << "the board's number is given to the next one";
}
