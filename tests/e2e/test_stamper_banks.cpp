// The Stamper for every kind of flash bank, end to end: the real binary saves and downloads the
// files, the simulated Stamper programs its target from them on its own, and the real binary reads
// the flash back. Then what the programmer checks before it touches the chip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RunTForge.h"
#include "tests/TestFiles.h"

namespace {

bool Has(const TForgeRun& r, const std::string& s) {
  return r.Out.find(s) != std::string::npos;
}

class StamperBanks : public ::testing::Test {
public: // the cases of a table edit the project through it
  // A project for Chip made by the program itself, with the simulator configuration Ini (the
  // probe's [Probe] keys) beside it.
  void MakeProject(const std::string& Chip, const std::string& Ini) {
    std::system(("mkdir -p '" + Home.Path("config/KORVEN") + "'").c_str());
    WriteAll(Home.Path("sim.ini"), "[Probe]\nSerialNumber = 123456\n" + Ini);
    std::string P = Home.Path("new.tforge");
    ASSERT_EQ(Run({"-saveprjas" + P}, false).ExitCode, 0);
    Text = ReadAll(P);
    Set("ChipName", "\"ArteryTek " + Chip + "\"");
    Set("RAMAddr", "0x20000000");
    WriteAll(P, Text);
    TForgeRun r = Run({"-updateprj", "-openprj" + P, "-saveprjas" + Project}, false);
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    Text = ReadAll(Project);
  }
  // The first "Key = " line at or after the section header From gets Value.
  void Set(const std::string& Key, const std::string& Value, const std::string& From = "") {
    size_t p = Text.find("  " + Key + " = ", From.empty() ? 0 : Text.find(From));
    ASSERT_NE(p, std::string::npos) << Key;
    p += Key.size() + 5;
    Text.replace(p, Text.find_first_of("\r\n", p) - p, Value);
  }
  TForgeRun Run(std::vector<std::string> Args, bool WithProject = true) {
    Args.insert(Args.begin(), "-hide");
    if (WithProject) Args.insert(Args.begin() + 1, "-openprj" + Project);
    Args.push_back("-exit");
    return Home.Run(Args, Env());
  }
  std::string Env() const { return "XRELAY_SIM_CONFIG='" + Home.Path("sim.ini") + "'"; }
  // Saves both files and downloads them; the data: n bytes of a pattern at Addr. Transfer false:
  // the test puts them on the programmer (a download connects, which runs the init steps and
  // checks the target on the host first).
  void SaveAndDownload(uint32_t Addr, size_t n, bool Transfer = true) {
    WriteAll(Project, Text);
    Data.resize(n);
    for (size_t i = 0; i < n; i++)
      Data[i] = char(i * 7 + 3);
    WriteAll(Home.Path("data.bin"), Data);
    char acAddr[16];
    std::snprintf(acAddr, sizeof(acAddr), "0x%08X", Addr);
    TForgeRun r = Run({"-open" + Home.Path("data.bin") + "," + acAddr, "-savecfg" + Home.Path("Stamper.cfg"),
                       "-savedat" + Home.Path("Stamper.dat"), Transfer ? "-download" : "-hide"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    if (Transfer) {
      ASSERT_TRUE(Has(r, "Successfully downloaded files to Stamper.")) << r.Out;
      EXPECT_EQ(ReadAll(Files("Stamper.cfg")), ReadAll(Home.Path("Stamper.cfg")));
    } else {
      std::system(("mkdir -p '" + Files("") + "'").c_str());
      WriteAll(Files("Stamper.cfg"), ReadAll(Home.Path("Stamper.cfg")));
      WriteAll(Files("Stamper.dat"), ReadAll(Home.Path("Stamper.dat")));
    }
  }
  std::string Files(const std::string& Name) const { return Home.Path("sim/123456/files/" + Name); }
  TForgeRun Press() const { return Home.Run({"SimStamperRun"}, Env(), XRELAY_SIMCMD); }
  // What the real binary reads back from Addr, n bytes.
  std::string ReadBack(uint32_t Addr, size_t n) {
    char ac[64];
    std::snprintf(ac, sizeof(ac), "-readrange0x%08X,0x%08X", Addr, Addr + uint32_t(n) - 1);
    std::string Out = Home.Path("back.bin");
    std::remove(Out.c_str());
    TForgeRun r = Run({ac, "-saveas" + Out});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    return ReadAll(Out);
  }
  std::string FlashAt(uint32_t Addr, uint32_t n) const {
    TForgeRun r = Home.Run({std::to_string(Addr), std::to_string(n)}, Env(), XRELAY_READFLASH);
    return r.Out.substr(0, r.Out.find('\n'));
  }

  TForgeHome Home;
  std::string Project = Home.Path("p.tforge"), Text, Data;
};

} // namespace

// Each kind of bank the programmer runs on its own: the data it programmed reads back through the
// program's own loader for the bank.
TEST_F(StamperBanks, EveryBankKindIsProgrammedStandAloneAndReadsBack) {
  const struct Case {
    const char* sName;
    const char* sChip;
    const char* sIni;
    uint32_t Addr;
    const char* sLog; // a line of the Stamper's run that shows how it programmed
    void (*pfEdit)(StamperBanks*);
  } aCase[] = {
      {"CMSIS flash algorithm", "AT32F425C8T7", "Device = AT32F425C8T7\n", 0x08000000, "Target programmed (",
       nullptr},
      {"the library's RAMCode", "AT32F425K8U7", "Device = AT32F425K8U7\n", 0x08000400, "Target programmed (",
       nullptr},
      {"NOR flash of the device", "AT32F425C8T7-NOR", "Device = AT32F425C8T7-NOR\nNorFlash = Am29LV160DB\n",
       0x60004000, "Bank @ 0x60000000: CFI flash found (4 region(s))", nullptr},
      {"CFI flash detected by the programmer", "AT32F425C8T7",
       "Device = AT32F425C8T7\nNorFlash = Am29LV160DT\n", 0x60010000,
       "Bank @ 0x60000000: CFI flash found (4 region(s))",
       [](StamperBanks* t) {
         t->Set("BaseAddr", "0x60000000", "[FLASH3]");
       }}, // a new project's external bank
      {"CFI flash of a named device", "AT32F425C8T7", "Device = AT32F425C8T7\nNorFlash = Am29LV160DB\n",
       0x60004000, "Bank @ 0x60000000: verified",
       [](StamperBanks* t) {
         t->Set("BaseAddr", "0x60000000", "[FLASH3]");
         t->Set("AutoDetect", "0\r\n  DeviceName = \"Am29LV160DB\"", "[FLASH3]");
       }},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    std::system(("rm -rf '" + Home.Path("sim") + "'").c_str());
    MakeProject(c.sChip, c.sIni);
    if (HasFatalFailure()) return;
    if (c.pfEdit) c.pfEdit(this);
    SaveAndDownload(c.Addr, 5000);
    if (HasFatalFailure()) return;
    TForgeRun r = Press();
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, c.sLog)) << r.Out;
    EXPECT_TRUE(Has(r, "verified")) << r.Out;
    EXPECT_TRUE(ReadBack(c.Addr, Data.size()) == Data);
  }
}

// The loader that the probe runs itself has no RAMCode the programmer could carry: refused, and
// nothing is saved.
TEST_F(StamperBanks, ARamLessLoaderIsRefused) {
  MakeProject("AT32F425F8P7", "Device = AT32F425F8P7\n");
  WriteAll(Project, Text);
  TForgeRun r = Run({"-savecfg" + Home.Path("Stamper.cfg")});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r,
                  "ERROR: Flash bank @ 0x08000000 with RAMLess flash loader is not supported in stand-alone "
                  "mode"))
      << r.Out;
  EXPECT_NE(access(Home.Path("Stamper.cfg").c_str(), F_OK), 0) << "no file";
}

// The project's script file travels as PCode: the programmer runs its InitTarget before the init
// steps (a step verifies what the script wrote), and the PCode is saved beside the file.
TEST_F(StamperBanks, TheScriptFileRunsOnTheStamper) {
  MakeProject("AT32F425C8T7", "Device = AT32F425C8T7\n");
  WriteAll(Home.Path("init.xrs"), "function InitTarget\n  write32 0x20004800 0x5AA5F00F\nend\n");
  Set("UseScriptFile", "1");
  Set("ScriptFile", "\"init.xrs\"");
  Set("NumInitSteps", "2");
  Text.insert(Text.find("[CPU]\r\n") + 7,
              "  InitStep1_Action = \"Verify 32bit\"\r\n  InitStep1_Value0 = 0x20004800\r\n"
              "  InitStep1_Value1 = 0x5AA5F00F\r\n  InitStep1_Comment = \"\"\r\n");
  SaveAndDownload(0x08000000, 100, false);
  if (HasFatalFailure()) return;
  std::string PCode = ReadAll(Home.Path("Stamper/DeviceUser.pex"));
  EXPECT_EQ(PCode.substr(0, 4), "PCV2");
  EXPECT_NE(ReadAll(Home.Path("Stamper.cfg")).find(PCode), std::string::npos) << "block 216 carries it";
  TForgeRun r = Press();
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Script file: InitTarget done")) << r.Out;

  // Without the script the step finds the RAM as the reset left it.
  WriteAll(Home.Path("init.xrs"), "function Other\nend\n");
  SaveAndDownload(0x08000000, 100, false);
  r = Press();
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Stand-alone run failed: Init step 1: verify of 0x20004800 failed")) << r.Out;
}

// What the programmer checks before it touches the chip: each failure leaves the flash as it was
// and the serial number for the next board.
TEST_F(StamperBanks, ChecksBeforeTheRunLeaveChipAndSerialNumberAlone) {
  const struct Case {
    const char* sName;
    std::vector<std::pair<const char*, const char*>> aSet; // project keys
    const char* sError;
  } aCase[] = {
      {"secure a chip without a secure function",
       {{"AutoPerformsSecure", "1"}},
       "Could not secure chip. No secure function implemented."},
      {"voltage above the window",
       {{"MonitorVTref", "1"}, {"MonitorVTrefMin", "1000"}, {"MonitorVTrefMax", "3000"}},
       "Target voltage 3300 mV is outside the range of 1000 mV to 3000 mV"},
      {"voltage below the window",
       {{"MonitorVTref", "1"}, {"MonitorVTrefMin", "3400"}, {"MonitorVTrefMax", "5000"}},
       "Target voltage 3300 mV is outside the range of 3400 mV to 5000 mV"},
      {"wrong core ID",
       {{"CheckCoreID", "1"}, {"CoreID", "0x4BA00477"}},
       "Unexpected core ID. (Found: 0x2BA01477, Expected: 0x4BA00477, Mask: 0xFFFFFFFF)"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    MakeProject("AT32F425C8T7", "Device = AT32F425C8T7\n");
    if (HasFatalFailure()) return;
    Set("ProgramSN", "1");
    Set("SNAddr", "0x08000400");
    for (const auto& [Key, Value] : c.aSet)
      Set(Key, Value);
    SaveAndDownload(0x08000000, 3000, false);
    if (HasFatalFailure()) return;
    WriteAll(Files("Serial.txt"), "17");
    std::string Before = FlashAt(0x08000000, 16);
    TForgeRun r = Press();
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_TRUE(Has(r, std::string("Stand-alone run failed: ") + c.sError)) << r.Out;
    EXPECT_EQ(FlashAt(0x08000000, 16), Before);
    EXPECT_EQ(ReadAll(Files("Serial.txt")), "17");
  }
  // A core ID that differs outside the mask passes.
  MakeProject("AT32F425C8T7", "Device = AT32F425C8T7\n");
  Set("CheckCoreID", "1");
  Set("CoreID", "0x2BA0FFFF");
  Set("CoreIDMask", "0xFFFF0000");
  SaveAndDownload(0x08000000, 100);
  TForgeRun r = Press();
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
}

// A line's set-up script prepares a Stamper without the GUI: serial-number files and other files
// go to the programmer, are listed, come back to the PC and are deleted.
TEST_F(StamperBanks, TheCommandLinePreparesTheProgrammer) {
  MakeProject("AT32F425C8T7", "Device = AT32F425C8T7\n");
  WriteAll(Project, Text);
  WriteAll(Home.Path("p_Serial.txt"), "0x40");
  WriteAll(Home.Path("p_SNList.txt"), "0102\n");
  std::system(("mkdir -p '" + Home.Path("line") + "'").c_str());
  WriteAll(Home.Path("line/a.bin"), std::string("\x01\x00\x02", 3));
  TForgeRun r = Run({"-downloadsn", "-downloadfile" + Home.Path("line") + ",jobs", "-listfiles",
                     "-listfilesjobs/line", "-uploadfilejobs," + Home.Path("out")});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(ReadAll(Files("Serial.txt")), std::string("0x40\0", 5));
  EXPECT_EQ(ReadAll(Files("SNList.txt")), "0102\n");
  EXPECT_EQ(ReadAll(Files("jobs/line/a.bin")), std::string("\x01\x00\x02", 3));
  EXPECT_EQ(ReadAll(Home.Path("out/jobs/line/a.bin")), std::string("\x01\x00\x02", 3));
  EXPECT_TRUE(Has(r, "SNList.txt (5 bytes)")) << r.Out;
  EXPECT_TRUE(Has(r, "jobs\\")) << r.Out;
  EXPECT_TRUE(Has(r, "a.bin (3 bytes)")) << r.Out;

  r = Run({"-deletefilejobs/line/a.bin", "-listfilesjobs/line"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_NE(access(Files("jobs/line/a.bin").c_str(), F_OK), 0);
  EXPECT_FALSE(Has(r, "a.bin (3 bytes)")) << r.Out;
  // A file that is not there fails the run in the program's words.
  r = Run({"-deletefilejobs/line/a.bin"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Failed to delete 'jobs\\line\\a.bin'.")) << r.Out;
  r = Run({"-uploadfilejobs"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "-uploadfile needs the PC folder: -uploadfile<NAME>,<FOLDER>")) << r.Out;
}

// A block the programmer does not know is refused by its id rather than skipped.
TEST_F(StamperBanks, AnUnknownBlockIsRefused) {
  MakeProject("AT32F425C8T7", "Device = AT32F425C8T7\n");
  SaveAndDownload(0x08000000, 100);
  if (HasFatalFailure()) return;
  std::string Cfg = ReadAll(Files("Stamper.cfg"));
  auto U32 = [&](size_t p) {
    return uint32_t(uint8_t(Cfg[p]) | uint8_t(Cfg[p + 1]) << 8 | uint8_t(Cfg[p + 2]) << 16 |
                    uint32_t(uint8_t(Cfg[p + 3])) << 24);
  };
  size_t End = 256;
  while (U32(End + 4) != 0)
    End += 8 + U32(End);
  Cfg.insert(End, std::string("\x04\0\0\0\xE7\x03\0\0\0\0\0\0", 12)); // block 999 before the end
  Cfg.resize(Cfg.size() - 12);                                        // the padding keeps the size
  uint32_t Crc = 0;
  for (size_t i = 0; i < Cfg.size(); i++) {
    if (i == 248) i = 256;
    Crc ^= uint8_t(Cfg[i]);
    for (int k = 0; k < 8; k++)
      Crc = Crc & 1 ? (Crc >> 1) ^ 0xEDB88320u : Crc >> 1;
  }
  for (int k = 0; k < 4; k++)
    Cfg[252 + k] = char(Crc >> 8 * k);
  WriteAll(Files("Stamper.cfg"), Cfg);
  TForgeRun r = Press();
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Stand-alone run failed: Stamper.cfg: a block this programmer does not know (block 999"))
      << r.Out;
}
