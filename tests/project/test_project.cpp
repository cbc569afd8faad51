// The project file: what a read makes of old and odd files, what a write produces, the
// records' set operations and the data-file link. A small device database stands behind
// the hooks where a test needs one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/TestVersion.h"
#include "mcudb/BANK.h"
#include "project/PROJECT.h"
#include "project/PROJINFO.h"
#include "project/SETFILE.h"
#include "project/STEPS.h"
#include "sys/UTIL.h"

namespace {

// Device 0 "Cortex-M0" without banks; 1 "NXP MK64" with banks at 0 and 0x10000000 and 64 KB
// of RAM; 2 "Vendor Chip" with one bank at 0x08000000.
struct FakeDatabase {
  // Matches the three names without regard to case; -1 is what a load takes as an unknown device,
  // which then reads Device -1.
  static int Find(const char* s) {
    for (int i = 0; i < 3; i++) {
      if (UTIL_stricmp(s, asName[i]) == 0) return i;
    }
    return -1;
  }
  static int Num(void) { return 3; }
  // d must lie in 0..2, the indices of asName.
  static int Name(int d, char* s, int n) {
    UTIL_strcpy(s, asName[d], n);
    return 0;
  }
  // The capacity argument is ignored, so pa must have room for two banks. Each bank is zeroed
  // first and named BankN after its index, and only device 2's bank names a loader.
  static int Banks(int d, PROJECT_DEVICE_BANK* pa, int) {
    static const uint32_t aBase[3][2] = {{0, 0}, {0, 0x10000000}, {0x08000000, 0}};
    int n = d == 0 ? 0 : (d == 1 ? 2 : 1);
    for (int i = 0; i < n; i++) {
      pa[i] = PROJECT_DEVICE_BANK{};
      UTIL_sprintf(pa[i].acName, sizeof(pa[i].acName), "Bank%d", i);
      pa[i].BaseAddr = aBase[d][i];
      if (d == 2) UTIL_strcpy(pa[i].acLoaderName, "LibLoader", sizeof(pa[i].acLoaderName));
    }
    return n;
  }
  // Only device 1 reports RAM. A 0 for the others leaves the RAM size to the rounding rule alone.
  static uint32_t RAM(int d) { return d == 1 ? 0x10000 : 0; }
  // S29GL128 is flash device index 0, so an external bank naming it reads Device 0.
  static int FindFlash(const char* s) { return UTIL_stricmp(s, "S29GL128") == 0 ? 0 : -1; }
  // An internal bank has 16 sectors, so sector-selection bits beyond bit 15 are cleared; an
  // external bank has 128.
  static int Sectors(int, const PROJECT_BANK* b) { return b->IsInternal ? 16 : 128; }
  static bool CanCheck(void) { return true; }
  // "Default" is a valid loader on devices 0 and 1 but not on 2, and "LibLoader" on all three. Any
  // other name is valid on none, which is what makes "Gone" a rejected loader.
  static bool Valid(int d, int, const PROJECT_BANK*, const char* s) {
    return UTIL_stricmp(s, "Default") == 0 ? d != 2 : UTIL_stricmp(s, "LibLoader") == 0;
  }
  static const char* const asName[3];
};
const char* const FakeDatabase::asName[3] = {"Cortex-M0", "NXP MK64", "Vendor Chip"};
// The initializer is positional, so its order must follow the member order of
// PROJECT_DEVICE_HOOKS. The null entries are hooks this database leaves out.
const PROJECT_DEVICE_HOOKS kDatabase = {FakeDatabase::Find,
                                        FakeDatabase::Num,
                                        FakeDatabase::Name,
                                        FakeDatabase::Banks,
                                        FakeDatabase::RAM,
                                        nullptr,
                                        FakeDatabase::FindFlash,
                                        FakeDatabase::Sectors,
                                        FakeDatabase::CanCheck,
                                        FakeDatabase::Valid,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};

class Project : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp needs a writable template. Each test works in its own directory, with File as the
    // project file inside it.
    char ac[] = "/tmp/tforge-project-XXXXXX";
    Dir = mkdtemp(ac);
    File = Dir + "/p.tforge";
    // No test inherits a database: those that need one install kDatabase themselves.
    PROJECT_SetDeviceHooks(nullptr);
  }
  void TearDown() override {
    PROJECT_Close();
    SETFILE_Close();
    // The hooks are dropped again after the project is closed, since one test installs a table
    // that lives only in its own body.
    PROJECT_SetDeviceHooks(nullptr);
    // The quotes keep the directory name as one argument to rm.
    std::system(("rm -rf '" + Dir + "'").c_str());
  }
  // Loads a project file holding Text; what the load logged lands in Out.
  int Load(const std::string& Text, bool AutoUpdate = false) {
    // The temporary stream is flushed and closed at the end of this statement, before SETFILE_Open
    // reads the file.
    std::ofstream(File, std::ios::binary) << Text;
    EXPECT_EQ(SETFILE_Open(File.c_str()), 0);
    ::testing::internal::CaptureStdout();
    int r = PROJECT_Load(AutoUpdate);
    Out = ::testing::internal::GetCapturedStdout();
    return r;
  }
  void New() {
    // Any file from an earlier step is removed before SETFILE_Create starts an empty set file for
    // the new project.
    std::remove(File.c_str());
    ASSERT_EQ(SETFILE_Create(File.c_str()), 0);
    PROJECT_New(File.c_str());
  }
  // Renders the records into the open set file and reads the text back without touching the disk;
  // only SETFILE_Save stores it. The text ends at the first NUL of the 1 MiB buffer. As later
  // tests show, a write also ends a replaced-loader record and the refusal of an incomplete file.
  std::string Written() {
    PROJECT_Write();
    std::vector<char> Buf(1 << 20);
    SETFILE_GetText(Buf.data(), (int)Buf.size());
    return Buf.data();
  }
  bool Logged(const std::string& s) const { return Out.find(s) != std::string::npos; }
  // make_unique value-initializes the record, so fields the getter leaves alone read zero. The
  // getter's return value is dropped, so the caller sees only the record.
  template <typename T, int (*Get)(T*)> std::unique_ptr<T> Rec() {
    auto p = std::make_unique<T>();
    Get(p.get());
    return p;
  }
  std::unique_ptr<PROJECT_CPU> CPU() { return Rec<PROJECT_CPU, PROJECT_GetCPU>(); }
  std::unique_ptr<PROJECT_FLASH> Flash() { return Rec<PROJECT_FLASH, PROJECT_GetFlash>(); }
  std::unique_ptr<PROJECT_PRODUCTION> Prod() { return Rec<PROJECT_PRODUCTION, PROJECT_GetProduction>(); }
  PROJECT_PERFORMANCE Perf() {
    PROJECT_PERFORMANCE p{};
    PROJECT_GetPerformance(&p);
    return p;
  }
  std::string Dir, File, Out;
};

TEST_F(Project, NewProjectIsWrittenInTableOrderAndRoundTripsByteForByte) {
  New();
  EXPECT_TRUE(PROJECT_IsModified()) << "a new project is not saved yet";
  std::string First = Written();
  // rfind from position 0 can only match at the very start, so the text must begin with the app
  // version line, FileVersion 2 and [GENERAL].
  EXPECT_EQ(First.rfind(AppVersionLine() + "  FileVersion = 2\r\n[GENERAL]\r\n", 0), 0u) << First;
  size_t Last = 0;
  // Last starts at 0, and each header must come after the one before it, which fixes the section
  // order of a write.
  for (const char* s : {"[GENERAL]", "[JTAG]", "[CPU]", "[FLASH]", "[PRODUCTION]", "[PERFORMANCE]"}) {
    size_t p = First.find(std::string(s) + "\r\n");
    ASSERT_NE(p, std::string::npos) << s;
    EXPECT_GT(p, Last) << s;
    Last = p;
  }
  // A new project writes these defaults, among them SNLen 4 and a single Reset init step.
  for (const char* s :
       {"  TargetIF = 1\r\n", "  Speed0 = 4000\r\n", "  RAMSize = 0x00008000\r\n",
        "  NumInitSteps = 1\r\n  InitStep0_Action = \"Reset\"\r\n", "  SNLen = 0x00000004\r\n",
        "  CoreIDMask = 0xFFFFFFFF\r\n", "  VerifyType = 1\r\n", "  ChipName = \"Cortex-M0\"\r\n"}) {
    EXPECT_NE(First.find(s), std::string::npos) << s << First;
  }
  // Save, reopen and reload the same file. A clean load must leave the project unmodified and
  // render identical text.
  ASSERT_EQ(SETFILE_Save(nullptr), 0);
  ASSERT_EQ(SETFILE_Open(File.c_str()), 0);
  ASSERT_EQ(PROJECT_Load(false), 0);
  EXPECT_FALSE(PROJECT_IsModified());
  EXPECT_EQ(Written(), First);

  // A project with banks, JTAG devices, steps and odd values survives the same way.
  PROJECT_SetDeviceHooks(&kDatabase);
  ASSERT_EQ(Load("[CPU]\r\n  ChipName = \"NXP MK64\"\r\n  NumExitSteps = 1\r\n  ExitStep0_Action = \"Write "
                 "32bit\"\r\n"
                 "  ExitStep0_Value1 = 0xDEADBEEF\r\n  ExitStep0_Comment = \"a \\\"quote\"\r\n[JTAG]\r\n"
                 "  NumDevices = 2\r\n  Device1_Name = \"ARM\"\r\n  Device1_ID = 0x4BA00477\r\n[FLASH]\r\n"
                 "  NumBanks = 3\r\n[FLASH0]\r\n  BaseAddr = 0\r\n  aRangeSel[2] = 0-3,9\r\n[FLASH1]\r\n"
                 "  BaseAddr = 0x10000000\r\n  BankSelMode = 0\r\n  StartSector = 2\r\n  EndSector = 5\r\n"
                 "  Disabled = 1\r\n[FLASH2]\r\n  DeviceName = \"S29GL128\"\r\n  BaseAddr = 0x60000000\r\n"
                 "  OrgNumChips = 2\r\n  LoaderName = \"Mine\"\r\n"),
            0)
      << Out;
  First = Written();
  ASSERT_EQ(SETFILE_Save(nullptr), 0);
  ASSERT_EQ(SETFILE_Open(File.c_str()), 0);
  ASSERT_EQ(PROJECT_Load(false), 0);
  EXPECT_EQ(Written(), First);
  // aRangeSel keeps the form the file gave it and is written first in its bank's section, ahead of
  // BankName.
  EXPECT_NE(First.find("[FLASH0]\r\n  aRangeSel[2] = 0-3,9\r\n  BankName"), std::string::npos) << First;
  EXPECT_NE(First.find("  ExitStep0_Comment = \"a \\\"\r\n"), std::string::npos) << "ends at the first quote";
}

TEST_F(Project, FileVersionsAndAppVersions) {
  // FileVersion 3 is above the supported 2. The load returns -1, logs both the app-version and the
  // file-version refusal, and leaves no project open.
  EXPECT_EQ(Load("  AppVersion = 80000\r\n  FileVersion = 3\r\n"), -1);
  EXPECT_TRUE(
      Logged("The T-Forge project you are trying to open is from a version of T-Forge (V8.00) which is "
             "newer than this one (V7.92e).\nThe project file cannot be opened"))
      << Out;
  EXPECT_TRUE(Logged("T-Forge V8.00 or newer must be used to open this project.")) << Out;
  EXPECT_TRUE(Logged("Project file format version is 3, T-Forge supports max. file format version 2."))
      << Out;
  EXPECT_FALSE(PROJECT_IsOpen());

  // A newer AppVersion with a supported FileVersion only warns, and the load succeeds.
  EXPECT_EQ(Load("  AppVersion = 79227\r\n  FileVersion = 2\r\n"), 0);
  EXPECT_TRUE(Logged("saved with a version of T-Forge (V7.92z01) which is newer than this version of T-Forge "
                     "(V7.92e)."))
      << Out;
  EXPECT_EQ(Load("[GENERAL]\r\n"), 0);
  EXPECT_EQ(PROJECT_GetFileVersion(), 1) << "no FileVersion: the oldest format";
}

// Each row gives the text to load, then the expected Speed0, Speed1, RAMSize and SNLen.
// Out-of-range numbers clamp (0 to 1, 200000 to 100000, -5 to 1), and a value that is no number
// takes its default. The speed default is 1000 with TargetIF 3 and 4000 with the default
// interface. RAMSize 0x10 reads 0x400 and 0x5000 reads 0x4000 by the RAM size rule. A file without
// SNLen reads 8, unlike the 4 a new project writes.
TEST_F(Project, NumbersAreClampedOrTakeTheirDefaults) {
  struct {
    const char* sText;
    uint32_t Speed0, Speed1, RAMSize, SNLen;
  } aCase[] = {
      {"[JTAG]\r\n  Speed0 = 0\r\n", 1, 4000, 0x8000, 8},
      {"[GENERAL]\r\n  TargetIF = 3\r\n", 1000, 1000, 0x8000, 8},
      {"[JTAG]\r\n  Speed0 = 200000\r\n  Speed1 = -5\r\n", 100000, 1, 0x8000, 8},
      {"[JTAG]\r\n  Speed0 = fast\r\n[CPU]\r\n  RAMSize = 0x10\r\n", 4000, 4000, 0x400, 8},
      {"[CPU]\r\n  RAMSize = 0x5000\r\n[PRODUCTION]\r\n  SNLen = 0x40\r\n", 4000, 4000, 0x4000,
       0x40}, // a length is kept as the file says it: production refuses it
  };
  // Every case rewrites and reloads the same path, so each load replaces the project the previous
  // one opened.
  for (const auto& c : aCase) {
    ASSERT_EQ(Load(c.sText), 0) << c.sText;
    PROJECT_TIF t{};
    PROJECT_GetTIF(&t);
    EXPECT_EQ(t.Speed0, c.Speed0) << c.sText;
    EXPECT_EQ(t.Speed1, c.Speed1) << c.sText;
    EXPECT_EQ(CPU()->RAMSize, c.RAMSize) << c.sText;
    EXPECT_EQ(Prod()->SNLen, c.SNLen) << c.sText;
  }
  // What was clamped, the log says.
  ASSERT_EQ(Load("[JTAG]\r\n  Speed0 = 200000\r\n  Speed1 = -5\r\n"), 0);
  EXPECT_TRUE(
      Logged("Project setting JTAG/Speed0 = 200000 is out of its range 1 ... 100000 and is read as 100000"))
      << Out;
  EXPECT_TRUE(Logged("Project setting JTAG/Speed1 = -5 is out of its range 1 ... 100000 and is read as 1"))
      << Out;
}

// From the table: a size above a known device RAM becomes the device RAM (0x20000 with 0x10000
// gives 0x10000), and a size equal to it stays even off the pattern (0x5400). Otherwise the size
// rounds down to a power of two or three times one (0x5000 to 0x4000, 0x1801 to 0x1800, 0xBFFFF to
// 0x80000, 0xC0000 kept). The result stays within 0x400 to 0x100000: 0x300 gives 0x400, and
// 0x200000 gives 0x100000 even with 0x400000 of device RAM.
TEST_F(Project, RAMSizeRule) {
  struct {
    uint32_t Size, DeviceRAM, Expected;
  } aCase[] = {
      {0x5000, 0x10000, 0x4000}, {0x10000, 0x10000, 0x10000}, {0x20000, 0x10000, 0x10000},
      {0x8000, 0x5000, 0x5000},  {0x5400, 0x5400, 0x5400},    {0x1801, 0, 0x1800},
      {0x300, 0, 0x400},         {0x200000, 0, 0x100000},     {0x200000, 0x400000, 0x100000},
      {0xC0000, 0, 0xC0000},     {0xBFFFF, 0, 0x80000},       {0x3000, 0x3333, 0x3000},
  };
  for (const auto& c : aCase) {
    EXPECT_EQ(PROJECT_RoundRAMSize(c.Size, c.DeviceRAM), c.Expected)
        << std::hex << c.Size << " " << c.DeviceRAM;
  }
  // The rule applies when the CPU record is stored, with the device's RAM.
  PROJECT_SetDeviceHooks(&kDatabase);
  // NXP MK64 reports 0x10000 of RAM. 0x5000 lies below that, so the rounding gives 0x4000. The two
  // banks match the database, so the load asks nothing about outdated banks.
  ASSERT_EQ(Load("[CPU]\r\n  ChipName = \"NXP MK64\"\r\n  RAMSize = 0x5000\r\n[FLASH]\r\n  NumBanks = "
                 "2\r\n[FLASH0]\r\n"
                 "[FLASH1]\r\n  BaseAddr = 0x10000000\r\n"),
            0)
      << Out;
  EXPECT_EQ(CPU()->RAMSize, 0x4000u);
}

// Each row gives the PRODUCTION keys and the PERFORMANCE keys, then the expected EraseType,
// AutoPerformsVerify and VerifyType, and the blank checks before a selected-sector erase and
// before a chip erase.
TEST_F(Project, VerifyAndBlankCheckSettingsOfOlderAndNewerFiles) {
  struct {
    const char* sProduction;
    const char* sPerformance;
    uint32_t EraseType, AutoVerify;
    uint8_t VerifyType, BlankSel, BlankChip;
  } aCase[] = {
      {"  AutoPerformsVerify = 0\r\n", "", 1, 1, 1, 0, 1},
      {"  AutoPerformsVerify = 0\r\n  AutoPerformsVerifyCRC = 0\r\n", "", 1, 0, 1, 0, 1},
      {"  AutoPerformsVerify = 1\r\n", "", 1, 1, 2, 0, 1},
      {"  VerifyType = 1\r\n  AutoPerformsVerify = 1\r\n", "", 1, 1, 1, 0,
       1}, // a file that names it keeps it
      // Verify stays on unless AutoPerformsVerifyCRC switches it off, in files of every age.
      {"  VerifyType = 2\r\n  AutoPerformsVerify = 0\r\n", "", 1, 1, 2, 0, 1},
      {"  VerifyType = 2\r\n  AutoPerformsVerify = 0\r\n  AutoPerformsVerifyCRC = 0\r\n", "", 1, 0, 2, 0, 1},
      {"  EraseType = 2\r\n", "", 1, 1, 2, 1, 1},
      {"  EraseType = 3\r\n", "", 3, 1, 2, 1, 1},
      {"  EraseType = 4\r\n", "  PerfromBlankCheckPriorEraseChip = 0\r\n", 3, 1, 2, 1, 1},
      {"  EraseType = 4\r\n",
       "  PerfromBlankCheckPriorEraseChip = 0\r\n  PerfromBlankCheckPriorEraseSelectedSectors = 0\r\n", 4, 1,
       2, 0, 0},
  };
  // Traced from the rows: without VerifyType, AutoPerformsVerify picks it (0 gives 1, 1 gives 2)
  // while AutoPerformsVerify itself stays 1; only AutoPerformsVerifyCRC = 0 turns it off.
  // EraseType 2 reads as 1 with the selected-sector blank check on. EraseType 4 is kept only when
  // both blank-check keys are 0; with one of them missing it reads as 3 with both checks on.
  for (const auto& c : aCase) {
    std::string Text = std::string("[PRODUCTION]\r\n") + c.sProduction + "[PERFORMANCE]\r\n" + c.sPerformance;
    ASSERT_EQ(Load(Text), 0) << Text;
    EXPECT_EQ(Prod()->EraseType, c.EraseType) << Text;
    EXPECT_EQ(Prod()->AutoPerformsVerify, c.AutoVerify) << Text;
    PROJECT_PERFORMANCE p = Perf();
    EXPECT_EQ(p.VerifyType, c.VerifyType) << Text;
    EXPECT_EQ(p.PerfromBlankCheckPriorEraseSelectedSectors, c.BlankSel) << Text;
    EXPECT_EQ(p.PerfromBlankCheckPriorEraseChip, c.BlankChip) << Text;
  }
}

TEST_F(Project, StepNamesOfOlderFiles) {
  ASSERT_EQ(
      Load("[CPU]\r\n  NumInitSteps = 3\r\n  InitStep0_Action = \"Reset ADI\"\r\n"
           "  InitStep0_Value1 = 0x10\r\n  InitStep1_Action = \"Make coffee\"\r\n  InitStep1_Value0 = 5\r\n"
           "  InitStep2_Action = \"write 32BIT\"\r\n  NumExitSteps = 1\r\n  ExitStep0_Action = \"Reset "
           "ADI\"\r\n"
           "  ExitStep0_Value0 = 7\r\n"),
      0);
  auto c = CPU();
  ASSERT_EQ(c->NumInitSteps, 3u);
  EXPECT_EQ(c->aInitStep[0].Action, (uint32_t)STEPS_ACTION_RESET);
  // The legacy name carries its reset type: "Reset ADI" becomes Reset with Value0 2, and the
  // file's Value1 is kept.
  EXPECT_EQ(c->aInitStep[0].Value0, 2u);
  EXPECT_EQ(c->aInitStep[0].Value1, 0x10u);
  EXPECT_TRUE(Logged("Project setting CPU/InitStep0_Action \"Reset ADI\" is read as \"Reset\" with type 2"))
      << Out;
  EXPECT_EQ(c->aInitStep[1].Action, STEPS_ACTION_UNKNOWN) << "not a delay the author never wrote";
  // Action names match without regard to case, so "write 32BIT" finds "Write 32bit".
  EXPECT_STREQ(STEPS_GetAction(c->aInitStep[2].Action)->sName, "Write 32bit");
  ASSERT_EQ(c->NumExitSteps, 1u);
  EXPECT_EQ(c->aExitStep[0].Action, STEPS_ACTION_UNKNOWN) << "exit steps know no legacy names";
  EXPECT_TRUE(Logged("WARNING: Project file [" + File +
                     "]: InitStep1_Action \"Make coffee\" is no known step action"))
      << Out;
  EXPECT_TRUE(
      Logged("WARNING: Project file [" + File + "]: ExitStep0_Action \"Reset ADI\" is no known step action"))
      << Out;
}

// A count of steps larger than the steps the file holds, and actions nobody knows: the steps keep
// their places without an action, every operation that runs them refuses the project, and a
// save writes them so that the next read refuses them again.
TEST_F(Project, StepsWithoutAKnownActionAreKeptAndRefused) {
  ASSERT_EQ(
      Load(
          "[CPU]\r\n  NumInitSteps = 2\r\n  InitStep0_Action = \"Reset\"\r\n  InitStep1_Action = \"Warp\"\r\n"
          "  NumExitSteps = 3\r\n  ExitStep0_Action = \"Go\"\r\n"),
      0);
  auto c = CPU();
  // NumExitSteps 3 is kept although the file holds only step 0. The missing steps keep their slots
  // with an unknown action, and each one is logged.
  ASSERT_EQ(c->NumExitSteps, 3u);
  EXPECT_EQ(c->aExitStep[1].Action, STEPS_ACTION_UNKNOWN);
  EXPECT_EQ(c->aExitStep[2].Action, STEPS_ACTION_UNKNOWN);
  EXPECT_TRUE(Logged("ExitStep1_Action is missing (NumExitSteps = 3)")) << Out;
  EXPECT_TRUE(Logged("ExitStep2_Action is missing (NumExitSteps = 3)")) << Out;
  struct {
    int What;
    int Faults;
    const char* sError; // null: none
  } aCase[] = {
      {PROJECT_CHECK_INIT_STEPS, 1, "Invalid init step 1 of 2 in project file ["},
      {PROJECT_CHECK_EXIT_STEPS, 2, "Invalid exit step 2 of 3 in project file ["},
      {PROJECT_CHECK_VERIFY, 0, nullptr},
  };
  for (const auto& k : aCase) {
    ::testing::internal::CaptureStdout();
    // Faults counts the steps without a known action: one init step ("Warp") and two exit steps. A
    // verify check does not look at steps, so it finds none.
    EXPECT_EQ(PROJECT_CheckSettings(k.What), k.Faults) << k.What;
    Out = ::testing::internal::GetCapturedStdout();
    if (k.sError) {
      EXPECT_TRUE(Logged(std::string("ERROR: ") + k.sError + File + "]: its action is missing or unknown"))
          << Out;
    }
  }
  std::string Text = Written();
  // An unknown action is written as an empty name, which the next read again takes as unknown
  // rather than dropping the step.
  EXPECT_NE(Text.find("  InitStep1_Action = \"\"\r\n"), std::string::npos) << Text;
  ASSERT_EQ(SETFILE_Save(nullptr), 0);
  ASSERT_EQ(SETFILE_Open(File.c_str()), 0);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(PROJECT_Load(false), 0);
  Out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(CPU()->aInitStep[1].Action, STEPS_ACTION_UNKNOWN) << "still refused after a save";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(PROJECT_CheckSettings(PROJECT_CHECK_INIT_STEPS), 1);
  ::testing::internal::GetCapturedStdout();
}

// Each row gives the name in the file, the name after the load, and whether the load counted as a
// change. A former vendor name is replaced whatever its case and marks the project modified.
// "Atmelx SAM" shows that only a whole former vendor name is matched.
TEST_F(Project, VendorRenamesAndUnknownDevices) {
  struct {
    const char* sName;
    const char* sRead;
    bool Modified;
  } aCase[] = {
      {"Freescale MK64", "NXP MK64", true}, {"Energy Micro EFM32", "Silicon Labs EFM32", true},
      {"luminary LM3S", "TI LM3S", true},   {"Atmelx SAM", "Atmelx SAM", false},
      {"NXP MK64", "NXP MK64", false},
  };
  for (const auto& c : aCase) {
    ASSERT_EQ(Load(std::string("[CPU]\r\n  ChipName = \"") + c.sName + "\"\r\n"), 0);
    EXPECT_STREQ(CPU()->acChipName, c.sRead);
    EXPECT_EQ(PROJECT_IsModified(), c.Modified) << c.sName;
    EXPECT_EQ(Logged("Project changed: Vendor name has been updated from"), c.Modified) << Out;
  }
  // Without a database no name is looked up, so no name can be reported as unknown.
  EXPECT_FALSE(Logged("Unknown device")) << "without a database the name is kept as it is";
  PROJECT_SetDeviceHooks(&kDatabase);
  ASSERT_EQ(Load("[CPU]\r\n  ChipName = \"Nobody X1\"\r\n"), 0);
  EXPECT_TRUE(Logged("Project error: Unknown device specified (Nobody X1).")) << Out;
  // Device -1 marks the name the database does not know.
  EXPECT_EQ(CPU()->Device, -1);
  ASSERT_EQ(
      Load("[CPU]\r\n  ChipName = \"Freescale MK64\"\r\n[FLASH]\r\n  NumBanks = 2\r\n[FLASH0]\r\n[FLASH1]\r\n"
           "  BaseAddr = 0x10000000\r\n"),
      0);
  // The rename comes before the lookup, so the old name finds device 1. The two banks match the
  // database, so nothing is asked.
  EXPECT_EQ(CPU()->Device, 1) << "found under its new vendor";
}

TEST_F(Project, OneBankInFlashSeveralInFlashN) {
  New();
  std::string One = Written();
  // A single bank is written inside [FLASH] itself, next to NumBanks 1.
  EXPECT_NE(One.find("[FLASH]\r\n  AutoDetect = 1\r\n  BaseAddr = 0x00000000\r\n  NumBanks = 1\r\n"),
            std::string::npos)
      << One;
  auto f = Flash();
  f->NumBanks = 2;
  f->aBank[1] = f->aBank[0];
  f->aBank[1].BaseAddr = 0x60000000;
  // SetFlash returns 1 for a real change.
  EXPECT_EQ(PROJECT_SetFlash(f.get()), 1);
  std::string Two = Written();
  // With two banks, [FLASH] keeps only NumBanks, and each bank gets its own [FLASHn] section.
  EXPECT_NE(Two.find("[FLASH]\r\n  NumBanks = 2\r\n[FLASH0]\r\n"), std::string::npos) << Two;
  EXPECT_NE(Two.find("[FLASH1]\r\n  AutoDetect = 1\r\n  BaseAddr = 0x60000000\r\n"), std::string::npos)
      << Two;
}

TEST_F(Project, VersionOneBanksMatchVersionTwo) {
  PROJECT_SetDeviceHooks(&kDatabase);
  const std::string Keys =
      "[CPU]\r\n  ChipName = \"NXP MK64\"\r\n[FLASH]\r\n  NumBanks = 3\r\n[FLASH0]\r\n"
      "  BaseAddr = 0\r\n  aSectorSel[4] = 1,0,1,1\r\n[FLASH1]\r\n  BaseAddr = 0x10000000\r\n"
      "  BankSelMode = 0\r\n  StartSector = 2\r\n[FLASH2]\r\n  DeviceName = \"S29GL128\"\r\n"
      "  BaseAddr = 0x60000000\r\n";
  // The same keys are loaded with and without FileVersion; the version-1 read must produce a
  // record equal byte for byte.
  ASSERT_EQ(Load("  FileVersion = 2\r\n" + Keys), 0) << Out;
  auto V2 = Flash();
  ASSERT_EQ(Load(Keys), 0) << Out;
  auto V1 = Flash();
  EXPECT_EQ(std::memcmp(V1.get(), V2.get(), sizeof(PROJECT_FLASH)), 0);
  ASSERT_EQ(V1->NumBanks, 3u);
  EXPECT_TRUE(V1->aBank[0].IsInternal);
  // aSectorSel gives one flag per sector: 1,0,1,1 sets bits 0, 2 and 3, which is 0x0D.
  EXPECT_EQ(V1->aBank[0].abSectorSel[0], 0x0D) << "aSectorSel stands in for a missing aRangeSel";
  EXPECT_EQ(V1->aBank[0].abSectorSel[2], 0x00) << "bits beyond the bank's 16 sectors are cleared";
  EXPECT_STREQ(V1->aBank[0].acBankName, "Bank0") << "filled from the database";
  EXPECT_FALSE(V1->aBank[2].IsInternal);
  // S29GL128 is index 0 of the flash devices, so the external bank reads Device 0.
  EXPECT_EQ(V1->aBank[2].Device, 0);

  // An older file names its first internal bank by a pseudo device.
  ASSERT_EQ(Load("[CPU]\r\n  ChipName = \"Vendor Chip\"\r\n[FLASH]\r\n  DeviceName = \"CHIP INTERNAL\"\r\n"
                 "  BaseAddr = 0x08000000\r\n  LoaderName = \"LibLoader\"\r\n"),
            0)
      << Out;
  // The pseudo device makes the bank internal, and since the bank then matches the database, the
  // load is no change.
  EXPECT_TRUE(Flash()->aBank[0].IsInternal);
  EXPECT_FALSE(PROJECT_IsModified()) << Out;
}

TEST_F(Project, OutdatedBanksAreUpdatedOnlyWhenAllowed) {
  PROJECT_SetDeviceHooks(&kDatabase);
  const std::string Text =
      "[CPU]\r\n  ChipName = \"NXP MK64\"\r\n[FLASH]\r\n  NumBanks = 2\r\n[FLASH0]\r\n"
      "  BaseAddr = 0x00000000\r\n[FLASH1]\r\n  AutoDetect = 1\r\n  BaseAddr = 0x60000000\r\n";
  // Without -updateprj the default answers refuse: the project is not opened.
  EXPECT_EQ(Load(Text), -1);
  // The project counts one internal bank against the database's two, so the load asks, and the
  // default answers refuse.
  EXPECT_TRUE(Logged("Number of internal banks in project (1) is different from information in DLL (2)."))
      << Out;
  EXPECT_TRUE(Logged("This project contains outdated flash bank information.")) << Out;
  EXPECT_TRUE(Logged("Are you sure you do not want T-Forge to update your project?")) << Out;
  EXPECT_FALSE(PROJECT_IsOpen());

  // With AutoUpdate the internal banks are replaced from the database without asking, and the
  // project is marked modified. The external bank follows them with its settings kept.
  ASSERT_EQ(Load(Text, true), 0) << Out;
  EXPECT_FALSE(Logged("This project contains outdated")) << "-updateprj asks nothing";
  EXPECT_TRUE(Logged("Please check the flash settings inside the project settings.")) << Out;
  EXPECT_TRUE(PROJECT_IsModified());
  auto f = Flash();
  ASSERT_EQ(f->NumBanks, 3u) << "two internal banks, then the external one";
  EXPECT_EQ(f->aBank[1].BaseAddr, 0x10000000u);
  EXPECT_EQ(f->aBank[2].BaseAddr, 0x60000000u);
  EXPECT_TRUE(f->aBank[2].AutoDetect);
}

TEST_F(Project, BankDifferenceWarningNamesWhatDiffers) {
  PROJECT_SetDeviceHooks(&kDatabase);
  struct {
    const char* sBanks; // internal banks of a project for "NXP MK64" (banks at 0 and 0x10000000)
    const char* sWarning;
  } aCase[] = {
      {"[FLASH]\r\n  NumBanks = 3\r\n[FLASH0]\r\n[FLASH1]\r\n  BaseAddr = 0x10000000\r\n[FLASH2]\r\n",
       "Number of internal banks in project (3) is different from information in DLL (2)."},
      {"[FLASH]\r\n  NumBanks = 2\r\n[FLASH0]\r\n[FLASH1]\r\n  BaseAddr = 0x20000000\r\n",
       "Internal bank (Index 1) information in project (BaseAddr = 0x20000000) is different from information "
       "in "
       "DLL (BaseAddr = 0x10000000)."},
  };
  for (const auto& c : aCase) {
    // AutoUpdate is on, so each case ends with the database's two internal banks. The warning
    // names the counts when they differ; otherwise it names the bank whose base address differs,
    // with both addresses.
    ASSERT_EQ(Load(std::string("[CPU]\r\n  ChipName = \"NXP MK64\"\r\n") + c.sBanks, true), 0) << Out;
    EXPECT_TRUE(Logged(std::string("WARNING: ") + c.sWarning)) << Out;
    EXPECT_EQ(Flash()->NumBanks, 2u);
  }
}

TEST_F(Project, FormerVendorNameStaysWhereTheDatabaseKnowsOnlyIt) {
  // The hook lambda cannot capture, so it reaches the base table through a static pointer.
  // Everything except the device lookup comes from kDatabase.
  static const PROJECT_DEVICE_HOOKS* const pBase = &kDatabase;
  PROJECT_DEVICE_HOOKS Hooks = *pBase;
  // Only the former name "Atmel SAM3" is known here, as device 2.
  Hooks.pfFindDevice = [](const char* s) {
    return UTIL_stricmp(s, "Atmel SAM3") == 0 ? 2 : pBase->pfFindDevice(s);
  };
  PROJECT_SetDeviceHooks(&Hooks);
  ASSERT_EQ(Load("[CPU]\r\n  ChipName = \"Atmel SAM3\"\r\n[FLASH]\r\n  BaseAddr = 0x08000000\r\n"
                 "  LoaderName = \"LibLoader\"\r\n"),
            0)
      << Out;
  // Since the database knows the former name, the name is kept, neither renamed nor reported, and
  // the load is no change.
  EXPECT_STREQ(CPU()->acChipName, "Atmel SAM3");
  EXPECT_EQ(CPU()->Device, 2);
  EXPECT_FALSE(Logged("Unknown device")) << Out;
  EXPECT_FALSE(Logged("Vendor name has been updated")) << Out;
  EXPECT_FALSE(PROJECT_IsModified());
}

TEST_F(Project, LoadersTheLibraryRejectsAreReplaced) {
  PROJECT_SetDeviceHooks(&kDatabase);
  // Valid accepts only LibLoader on Vendor Chip, so "Gone" is rejected and replaced by the loader
  // the database gives bank 0. UseCustomRAMCode only draws a notice.
  ASSERT_EQ(Load("[CPU]\r\n  ChipName = \"Vendor Chip\"\r\n[FLASH]\r\n  BaseAddr = 0x08000000\r\n"
                 "  LoaderName = \"Gone\"\r\n  UseCustomRAMCode = 1\r\n"),
            0)
      << Out;
  EXPECT_TRUE(Logged("Support for custom RAMCodes has been removed since T-Forge V7.54.")) << Out;
  EXPECT_TRUE(
      Logged("The project file specifies an invalid loader for flash bank no. 0:\n'Bank0' @ 0x8000000, "
             "specified loader 'Gone'.\n\nChange the specified loader to the default\n\"LibLoader\""))
      << Out;
  EXPECT_TRUE(Logged("Updated specified flash loader for flash bank no. 0 ('Bank0') to 'LibLoader'.")) << Out;
  char ac[64];
  // The loader now in use is the replacement, and the replacement counts as a change.
  PROJECT_GetBankLoader(0, ac, sizeof(ac));
  EXPECT_STREQ(ac, "LibLoader");
  EXPECT_TRUE(PROJECT_IsModified());
}

// A loader replaced while nobody could answer (batch mode) is remembered per bank until the
// project is saved or its banks are set anew: the flash operations refuse that bank meanwhile.
TEST_F(Project, ALoaderReplacedWithoutAnAnswerStaysKnownUntilSaved) {
  PROJECT_SetDeviceHooks(&kDatabase);
  const std::string Gone = "[CPU]\r\n  ChipName = \"Vendor Chip\"\r\n[FLASH]\r\n  BaseAddr = 0x08000000\r\n"
                           "  LoaderName = \"Gone\"\r\n";
  char ac[64] = "";
  // The load remembers the rejected name for bank 0 and flags a file fault; bank 1 has nothing
  // remembered.
  ASSERT_EQ(Load(Gone), 0) << Out;
  EXPECT_TRUE(PROJECT_GetReplacedLoader(0, ac, sizeof(ac)));
  EXPECT_STREQ(ac, "Gone");
  EXPECT_FALSE(PROJECT_GetReplacedLoader(1, ac, sizeof(ac)));
  EXPECT_TRUE(PROJECT_HasFileFault());
  // Writing ends both the remembered name and the file fault.
  Written();
  EXPECT_FALSE(PROJECT_GetReplacedLoader(0, ac, sizeof(ac))) << "saved: the file names the loader in use";
  EXPECT_FALSE(PROJECT_HasFileFault());

  ASSERT_EQ(Load(Gone), 0) << Out;
  auto f = Flash();
  f->aBank[0].Disabled = 1;
  // Setting the banks anew, even with only one field changed, also forgets the replaced name.
  ASSERT_EQ(PROJECT_SetFlash(f.get()), 1);
  EXPECT_FALSE(PROJECT_GetReplacedLoader(0, ac, sizeof(ac))) << "banks set anew are chosen";

  // A file whose loader is valid and which has both later sections loads with no replaced loader
  // and no file fault.
  ASSERT_EQ(Load("[CPU]\r\n  ChipName = \"Vendor Chip\"\r\n[FLASH]\r\n  BaseAddr = 0x08000000\r\n"
                 "  LoaderName = \"LibLoader\"\r\n[PRODUCTION]\r\n[PERFORMANCE]\r\n"),
            0);
  EXPECT_FALSE(PROJECT_GetReplacedLoader(0, ac, sizeof(ac)));
  EXPECT_FALSE(PROJECT_HasFileFault()) << Out;
}

// Files from before ConnectMode name a TCP/IP connection by ConnectIP; ConnectMode wins where
// the file has it.
TEST_F(Project, ConnectIPOfOlderFilesChoosesTheConnection) {
  struct Case {
    const char* sKeys;
    uint32_t Mode;
  } const aCase[] = {
      {"  ConnectIP = 1\r\n", 2},
      {"  ConnectIP = 0\r\n", 0},
      {"", 0},
      {"  ConnectIP = 1\r\n  ConnectMode = 1\r\n", 1},
      {"  ConnectIP = 1\r\n  ConnectMode = 0\r\n", 0},
      {"  ConnectIP = 0\r\n  ConnectMode = 2\r\n", 2},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sKeys);
    // ConnectIP 1 alone gives mode 2, and ConnectIP 0 or no key gives 0. A ConnectMode key decides
    // by itself. The host name reads the same in every row.
    ASSERT_EQ(Load(std::string("[GENERAL]\r\n") + c.sKeys + "  HostName = \"10.0.0.5:2331\"\r\n"), 0);
    PROJECT_GENERAL G{};
    PROJECT_GetGeneral(&G);
    EXPECT_EQ(G.ConnectMode, c.Mode);
    EXPECT_STREQ(G.acHostName, "10.0.0.5:2331");
    // The write carries the chosen mode as ConnectMode, so the converted file is stored in that
    // form.
    EXPECT_NE(Written().find("  ConnectMode = " + std::to_string(c.Mode) + "\r\n"), std::string::npos);
  }
}

TEST_F(Project, SetCountsOnlyRealChanges) {
  ::testing::internal::CaptureStdout();
  auto g = std::make_unique<PROJECT_GENERAL>();
  // Filling the record with 0x55 shows that the failing getter still clears it: acCurrentFile
  // starts with NUL afterwards.
  std::memset(g.get(), 0x55, sizeof(*g));
  EXPECT_EQ(PROJECT_GetGeneral(g.get()), -1);
  // Even without a project, Flash gives one bank.
  auto f = Flash();
  Out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Logged("No project file opened.")) << Out;
  EXPECT_EQ(g->acCurrentFile[0], 0);
  EXPECT_EQ(f->NumBanks, 1u);

  New();
  PROJECT_SetUnmodified();
  PROJECT_GetGeneral(g.get());
  // Set compares the string only up to its terminator, so a byte beyond it is no change.
  g->acHostName[100] = 'x'; // behind the end of the string
  EXPECT_EQ(PROJECT_SetGeneral(g.get()), 0);
  EXPECT_FALSE(PROJECT_IsModified());
  auto c = CPU();
  // Steps beyond NumInitSteps are not compared either.
  c->aInitStep[5].Value0 = 9; // beyond NumInitSteps
  EXPECT_EQ(PROJECT_SetCPU(c.get()), 0);
  c->aInitStep[0].Value1 = 9;
  // A change inside the counted steps returns 1 and raises the modification count by one; setting
  // the same record again returns 0.
  EXPECT_EQ(PROJECT_SetCPU(c.get()), 1);
  EXPECT_EQ(PROJECT_GetModCount(), 1);
  EXPECT_EQ(PROJECT_SetCPU(c.get()), 0);
}

TEST_F(Project, DataFileLinkAndSerialFileNames) {
  New();
  PROJECT_SetUnmodified();
  // A data file inside the project's directory is stored relative to it. Setting the same path
  // again is no change, so the count stays 1. A path elsewhere is kept absolute, together with its
  // address.
  EXPECT_EQ(PROJECT_SetDataFile((Dir + "/data/app.hex").c_str(), 0x8000000), 1);
  auto g = std::make_unique<PROJECT_GENERAL>();
  PROJECT_GetGeneral(g.get());
  EXPECT_STREQ(g->acCurrentFile, "data/app.hex") << "relative to the project's directory";
  EXPECT_EQ(PROJECT_SetDataFile((Dir + "/data/app.hex").c_str(), 0x8000000), 0);
  EXPECT_EQ(PROJECT_GetModCount(), 1);
  EXPECT_EQ(PROJECT_SetDataFile("/elsewhere/app.hex", 0x8000000), 1);
  char ac[600];
  uint32_t Addr = 0;
  PROJECT_GetDataFile(ac, sizeof(ac), &Addr);
  EXPECT_STREQ(ac, "/elsewhere/app.hex");
  EXPECT_EQ(Addr, 0x8000000u);
  ::testing::internal::CaptureStdout();
  // A name of 512 characters is refused with -1 and a message.
  EXPECT_EQ(PROJECT_SetDataFile(std::string(512, 'a').c_str(), 0), -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Too large file name."), std::string::npos);
  // The serial-number file names come from the project file name without its extension: p.tforge
  // gives p_Serial.txt and p_SNList.txt beside it. With an empty path the base name is "new
  // project".
  PROJECT_GetSerialFileName(ac, sizeof(ac));
  EXPECT_EQ(std::string(ac), Dir + "/p_Serial.txt");
  PROJECT_GetSNListFileName(ac, sizeof(ac));
  EXPECT_EQ(std::string(ac), Dir + "/p_SNList.txt");
  PROJECT_SetPath("");
  PROJECT_GetSerialFileName(ac, sizeof(ac));
  EXPECT_STREQ(ac, "new project_Serial.txt");
}

TEST_F(Project, SectorSelection) {
  PROJECT_SetDeviceHooks(&kDatabase);
  // Bank 0 selects by the range 2-4, and bank 1 by start and end sectors 3 and 4 (BankSelMode 0).
  // Bank 2 is detected and has no layout.
  ASSERT_EQ(Load("[CPU]\r\n  ChipName = \"NXP MK64\"\r\n[FLASH]\r\n  NumBanks = 3\r\n[FLASH0]\r\n  "
                 "aRangeSel[1] = 2-4\r\n"
                 "[FLASH1]\r\n  BaseAddr = 0x10000000\r\n  BankSelMode = 0\r\n  StartSector = 3\r\n"
                 "  EndSector = 4\r\n[FLASH2]\r\n  AutoDetect = 1\r\n  BaseAddr = 0x60000000\r\n"),
            0)
      << Out;
  // Sectors 0 to 5 cover both ends of each range.
  for (uint32_t s = 0; s < 6; s++) {
    EXPECT_EQ(PROJECT_IsSectorSelected(0, s), s >= 2 && s <= 4) << s;
    EXPECT_EQ(PROJECT_IsSectorSelected(1, s), s >= 3 && s <= 4) << s;
    EXPECT_TRUE(PROJECT_IsSectorSelected(2, s)) << "a detected bank has no layout";
  }
  EXPECT_EQ(PROJECT_GetNumBanks(), 3);
  EXPECT_EQ(PROJECT_GetBankBaseAddr(1), 0x10000000u);
}

} // namespace

// The option that leaves unchanged sectors alone is off in older files, and a project that does
// not use it is written without the key, so such files stay as they were.
TEST_F(Project, SkipUnchangedSectorsIsWrittenOnlyWhenSet) {
  struct {
    const char* sText;
    uint32_t Expected;
  } aCase[] = {
      {"[PRODUCTION]\r\n  EraseType = 3\r\n", 0},
      {"[PRODUCTION]\r\n  SkipUnchangedSectors = 1\r\n", 1},
      {"[PRODUCTION]\r\n  SkipUnchangedSectors = 7\r\n", 1},
      {"[PRODUCTION]\r\n  SkipUnchangedSectors = -1\r\n", 0},
  };
  // A nonzero SkipUnchangedSectors reads as 1, and -1 reads as 0. The key is written, as 1, only
  // when set, and then inside PRODUCTION ahead of PERFORMANCE.
  for (const auto& c : aCase) {
    ASSERT_EQ(Load(c.sText), 0) << c.sText;
    EXPECT_EQ(Prod()->SkipUnchangedSectors, c.Expected) << c.sText;
    std::string Text = Written();
    size_t p = Text.find("  SkipUnchangedSectors = 1\r\n");
    EXPECT_EQ(p != std::string::npos, c.Expected != 0) << Text;
    if (p != std::string::npos) {
      EXPECT_LT(Text.find("[PRODUCTION]"), p) << Text;
      EXPECT_GT(Text.find("[PERFORMANCE]"), p) << Text;
    }
  }
  ASSERT_EQ(Load("[PRODUCTION]\r\n  SkipUnchangedSectors = 1\r\n"), 0);
  auto p = Prod();
  p->SkipUnchangedSectors = 0;
  // SetProduction returns 1 for the change, and the key then leaves the written text.
  EXPECT_EQ(PROJECT_SetProduction(p.get()), 1) << "switching it off is a change";
  EXPECT_EQ(Written().find("SkipUnchangedSectors"), std::string::npos);
}

// The record store keys are absent from files that do not use them and round-trip when they do.
TEST_F(Project, RecordStoreKeysAreWrittenOnlyWhenSet) {
  struct {
    const char* sText;
    const char* sStore;
    uint32_t SNFromStore;
    const char* sStation;
  } aCase[] = {
      {"[PRODUCTION]\r\n  EraseType = 3\r\n", "", 0, ""},
      {"[PRODUCTION]\r\n  RecordStore = \"records/line.db\"\r\n", "records/line.db", 0, ""},
      {"[PRODUCTION]\r\n  RecordStore = \"postgresql://line@db/records\"\r\n  SNFromStore = 1\r\n  "
       "StationName = "
       "\"bench 7\"\r\n",
       "postgresql://line@db/records", 1, "bench 7"},
  };
  // Each key is written only when it holds something. The store reference is written back quoted,
  // exactly as read.
  for (const auto& c : aCase) {
    ASSERT_EQ(Load(c.sText), 0) << c.sText;
    EXPECT_STREQ(Prod()->acRecordStore, c.sStore);
    EXPECT_EQ(Prod()->SNFromStore, c.SNFromStore);
    EXPECT_STREQ(Prod()->acStationName, c.sStation);
    std::string Text = Written();
    EXPECT_EQ(Text.find("RecordStore") != std::string::npos, c.sStore[0] != 0) << Text;
    EXPECT_EQ(Text.find("SNFromStore") != std::string::npos, c.SNFromStore != 0) << Text;
    EXPECT_EQ(Text.find("StationName") != std::string::npos, c.sStation[0] != 0) << Text;
    if (c.sStore[0]) {
      EXPECT_NE(Text.find(std::string("  RecordStore = \"") + c.sStore + "\"\r\n"), std::string::npos)
          << Text;
    }
  }
}

namespace {

// The production settings of a complete file, with the keys of Changes set to their values.
std::string ProductionFile(const std::vector<std::pair<std::string, std::string>>& Changes) {
  // The keys come in this fixed order with these values. A pair in Changes replaces the value of
  // the key with that name, and a name not in the list adds nothing.
  std::vector<std::pair<std::string, std::string>> aKey = {
      {"EraseType", "1"},      {"ProgramSN", "1"},    {"SNAddr", "0x08000400"},
      {"SNLen", "0x00000008"}, {"StartAppType", "0"}, {"VerifyType", "1"},
  };
  // AppVersion and FileVersion 2 make the file current, and the closing PERFORMANCE section keeps
  // it from reading as cut short.
  std::string Text = "  AppVersion = 79205\r\n  FileVersion = 2\r\n[PRODUCTION]\r\n";
  for (auto& k : aKey) {
    for (const auto& c : Changes) {
      if (c.first == k.first) k.second = c.second;
    }
    Text += "  " + k.first + " = " + k.second + "\r\n";
  }
  return Text + "[PERFORMANCE]\r\n  DisableSkipBlankDataOnProgram = 0x00000000\r\n";
}

} // namespace

// Settings that pick among a few meanings, and lengths, outside their range: clamping would pick
// another meaning (an erase type 9 became a chip erase, -5 bytes of serial number 32). They are
// kept as the file says, the load warns, production refuses them, and a save keeps them.
TEST_F(Project, SettingsOutOfTheirRangeAreKeptAndRefused) {
  struct Case {
    const char* sKey;
    const char* sValue;
    int ProductionFaults;
    int VerifyFaults;
    const char* sError; // the text, before " in project file [...]; <range> are valid)"
  } aCase[] = {
      {"EraseType", "9", 1, 0, "Invalid erase type selected (EraseType = 9"},
      {"EraseType", "0", 1, 0, "Invalid erase type selected (EraseType = 0"},
      {"EraseType", "-1", 1, 0, "Invalid erase type selected (EraseType = -1"},
      {"StartAppType", "2", 1, 0, "Invalid start application type selected (StartAppType = 2"},
      {"VerifyType", "3", 1, 1, "Invalid verify type selected (VerifyType = 3"},
      {"VerifyType", "257", 1, 1, "Invalid verify type selected (VerifyType = 255"}, // not 1 after a wrap
      {"SNLen", "-5", 1, 0, "Invalid serial number length selected (SNLen = -5"},
      {"SNLen", "0x00000000", 1, 0, "Invalid serial number length selected (SNLen = 0"},
      {"SNLen", "0x00000021", 1, 0, "Invalid serial number length selected (SNLen = 33"},
      {"SNLen", "0x00000020", 0, 0, nullptr},
      {"EraseType", "4", 0, 0, nullptr},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(std::string(c.sKey) + " = " + c.sValue);
    // Each row loads a complete file that differs from the others in one key only.
    ASSERT_EQ(Load(ProductionFile({{c.sKey, c.sValue}})), 0) << Out;
    if (c.sError) {
      // The load only warns about the value. A value inside its range draws no warning at all.
      EXPECT_TRUE(Logged(std::string("WARNING: ") + c.sError + " in project file [" + File + "];")) << Out;
    } else {
      EXPECT_FALSE(Logged("WARNING")) << Out;
    }
    ::testing::internal::CaptureStdout();
    // CHECK_ALL counts one fault per bad setting, while CHECK_VERIFY counts only a bad VerifyType.
    // SNLen is valid from 1 to 32: 0x20 passes and 0x21 is refused. VerifyType 257 is reported as
    // 255.
    EXPECT_EQ(PROJECT_CheckSettings(PROJECT_CHECK_ALL), c.ProductionFaults);
    EXPECT_EQ(PROJECT_CheckSettings(PROJECT_CHECK_VERIFY), c.VerifyFaults);
    Out = ::testing::internal::GetCapturedStdout();
    if (c.sError) {
      EXPECT_TRUE(Logged(std::string("ERROR: ") + c.sError + " in project file [" + File + "];")) << Out;
    }
    EXPECT_FALSE(PROJECT_IsModified()) << "nothing was converted";
    std::string Text = Written();
    // A negative SNLen is stored as its 32-bit pattern, so -5 is written as 0xFFFFFFFB.
    if (std::string(c.sKey) == "SNLen" && c.sValue[0] == '-') {
      EXPECT_NE(Text.find("  SNLen = 0xFFFFFFFB\r\n"), std::string::npos) << Text;
    }
  }
  // A length is a fault only where serial numbers are written.
  ASSERT_EQ(Load(ProductionFile({{"ProgramSN", "0"}, {"SNLen", "-5"}})), 0);
  EXPECT_EQ(PROJECT_CheckSettings(PROJECT_CHECK_ALL), 0) << Out;
}

// A project that lost its production settings (no section, or a file cut short) still opens, but
// production refuses it: with defaults it would program boards without serial numbers and with
// settings nobody chose. Saving the project stores what the records hold, and ends the refusal.
TEST_F(Project, ProductionRefusesAFileWithoutItsProductionSettings) {
  New();
  PROJECT_SetUnmodified();
  auto p = Prod();
  p->ProgramSN = 1;
  p->SNAddr = 0x08000400;
  PROJECT_SetProduction(p.get());
  const std::string Whole = Written();
  // Prod and Perf are the offsets of the two section headers in the complete text, and the cases
  // cut the text at or around them.
  size_t Prod = Whole.find("[PRODUCTION]"), Perf = Whole.find("[PERFORMANCE]");
  ASSERT_NE(Prod, std::string::npos);
  ASSERT_NE(Perf, std::string::npos);
  // Without removes one key's line together with its line end, so the rest of the file stays
  // whole.
  auto Without = [&](const std::string& Key) {
    std::string t = Whole;
    size_t k = t.find("  " + Key + " = ");
    t.erase(k, t.find('\n', k) + 1 - k);
    return t;
  };
  struct Case {
    const char* sName;
    std::string Text;
    const char* sReason; // null: production may run
  } aCase[] = {
      {"complete", Whole, nullptr},
      {"cut in half", Whole.substr(0, Whole.size() / 2), "it"},
      {"cut inside a line", Whole.substr(0, Whole.size() - 3), "it ends inside a line, it was cut short"},
      {"cut before PERFORMANCE", Whole.substr(0, Perf),
       "it ends before its PERFORMANCE section, it was cut short"},
      {"no PRODUCTION section", Whole.substr(0, Prod) + Whole.substr(Perf), "it has no PRODUCTION section"},
      {"serial numbers without their address", Without("SNAddr"), "ProgramSN is set but SNAddr is missing"},
      {"serial numbers without their length", Without("SNLen"), "ProgramSN is set but SNLen is missing"},
      {"a key with a safe default missing", Without("AutoPerformsStartApp"), nullptr},
      // An editor that drops the last line end leaves every setting whole.
      {"last line without its line end", Whole.substr(0, Whole.size() - 2), nullptr},
      {"last line without its line feed", Whole.substr(0, Whole.size() - 1), nullptr},
      {"cut after the last key's '='", Whole.substr(0, Whole.rfind('=') + 1),
       "it ends inside a line, it was cut short"},
      {"cut before the last key's value", Whole.substr(0, Whole.rfind('=') + 2),
       "it ends inside a line, it was cut short"},
      {"cut inside the last section's header", Whole.substr(0, Perf + 6),
       "it ends inside a line, it was cut short"},
      {"cut after the last section's header", Whole.substr(0, Perf + 13),
       "it ends before its PERFORMANCE section, it was cut short"},
      {"no line end and the last key missing",
       Without("PerfromBlankCheckPriorEraseSelectedSectors")
           .substr(0, Whole.find("  PerfromBlankCheckPriorEraseSelectedSectors") - 2),
       "it ends before PERFORMANCE/PerfromBlankCheckPriorEraseSelectedSectors, it was cut short"},
  };
  // Cut lengths, traced: size()-2 drops the final CR LF and size()-1 only the LF, and both are
  // accepted; size()-3 leaves the last line unfinished. Perf+6 stops inside the 13 characters of
  // [PERFORMANCE], and Perf+13 stops right after them, so the header is whole but its keys are
  // gone. The last row cuts at the removed key's offset in Whole less 2, which drops the line end
  // of the line before it.
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    ASSERT_EQ(Load(c.Text), 0) << Out;
    // The load only warns; the refusal comes from the checks.
    EXPECT_EQ(Logged("WARNING: Project file [" + File + "] is incomplete: "), c.sReason != nullptr) << Out;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PROJECT_CheckSettings(PROJECT_CHECK_ALL), c.sReason ? 1 : 0);
    EXPECT_EQ(PROJECT_CheckSettings(PROJECT_CHECK_INIT_STEPS | PROJECT_CHECK_VERIFY), 0) << "only production";
    Out = ::testing::internal::GetCapturedStdout();
    if (c.sReason) {
      EXPECT_TRUE(Logged("ERROR: Project file [" + File + "] is incomplete: " + c.sReason)) << Out;
    }
  }
  // A version-1 file never had a PERFORMANCE section.
  ASSERT_EQ(Load("[PRODUCTION]\r\n  EraseType = 1\r\n"), 0);
  EXPECT_EQ(PROJECT_CheckSettings(PROJECT_CHECK_ALL), 0) << Out;

  // A file that stops before PRODUCTION loads with the defaults and is refused until written.
  ASSERT_EQ(Load(Whole.substr(0, Prod)), 0);
  Written();
  EXPECT_EQ(PROJECT_CheckSettings(PROJECT_CHECK_ALL), 0) << "saved: the file holds the settings now";
}

// A project's bank goes to the bank queries and back with every setting; the device is the
// project's CPU for an internal bank and an index of the flash device list for an external one.
TEST(BankRecords, ProjectBankRoundTripsThroughTheBankQueries) {
  struct Case {
    const char* sName;
    uint8_t IsInternal;
    uint8_t AutoDetect;
    int32_t Device;
    int ExpectedIndex;
    uint8_t ExpectedKnown;
    uint8_t ExpectedLayout;
  } const aCase[] = {
      {"internal", 1, 0, -1, 7, 0, 1},
      {"external, no device", 0, 0, -1, -1, 0, 1},
      {"external, detected", 0, 1, -1, -1, 0, 0},
      {"external, device 3", 0, 0, 3, 3, 1, 1},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    auto pBank = std::make_unique<PROJECT_BANK>();
    UTIL_strcpy(pBank->acLoaderName, "Loader", sizeof(pBank->acLoaderName));
    UTIL_strcpy(pBank->acBankName, "Bank", sizeof(pBank->acBankName));
    pBank->BaseAddr = 0x60000000;
    pBank->IsInternal = c.IsInternal;
    pBank->Disabled = 1;
    pBank->AutoDetect = c.AutoDetect;
    pBank->CheckId = 2;
    pBank->OrgNumBits = 8;
    pBank->OrgNumChips = 2;
    pBank->BankSelMode = 0;
    pBank->StartSector = 3;
    pBank->EndSector = 9;
    // 0x5A and the top bit of the last byte mark sectors at both ends of the selection, so a
    // conversion that lost either end would fail the comparison.
    pBank->abSectorSel[0] = 0x5A;
    pBank->abSectorSel[sizeof(pBank->abSectorSel) - 1] = 0x80; // the last sector
    pBank->Device = c.Device;
    auto pInfo = std::make_unique<BANK_INFO>();
    // The 7 stands for the project's CPU. An internal bank takes it as its device index without
    // calling it known, while an external bank passes its own Device, which is -1 for none.
    PROJINFO_ToBankInfo(*pBank, 7, pInfo.get());
    EXPECT_EQ(pInfo->DeviceIndex, c.ExpectedIndex);
    EXPECT_EQ(pInfo->DeviceKnown, c.ExpectedKnown);
    auto pBack = std::make_unique<PROJECT_BANK>();
    pBack->Device = c.Device; // an internal bank names no flash device and keeps the field
    PROJINFO_FromBankInfo(*pInfo, pBack.get());
    const BANK_SETTINGS& a = *pBank;
    const BANK_SETTINGS& b = *pBack;
    // The BANK_SETTINGS part must come back byte for byte. Among the four rows, only the detected
    // bank returns without a layout.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(BANK_SETTINGS)), 0);
    EXPECT_EQ(pBack->Device, c.Device);
    EXPECT_EQ(pBack->HasLayout, c.ExpectedLayout);
  }
}
