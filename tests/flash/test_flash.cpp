/*
 * The flash module types and the CMSIS module: kinds, regions, texts, timeouts and the checks at
 * open without a target; banks opened from the simulated probe library's device database; and
 * the CMSIS module driving the shipped AT32F425 algorithms (and tiny hand-made ones) on the
 * simulated chip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <string>
#include <vector>

#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "data/CRC32.h"
#include "flash/FLASH.h"
#include "flash/FLASH_CMSIS.h"
#include "flash/FLASH_Common.h"
#include "mcudb/MCUDB.h"
#include "probe/PROBE_Test.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"
#include "tests/NullGUI.h"
#include "tests/SimProject.h"
#include "tests/TestFiles.h"
#include "tests/flash/FlashTestUtil.h"

namespace {

/*********************************************************************
 * Plain decisions
 */
TEST(FlashKind, KindsOneToFourFollowWorkRAMAndBackgroundCode) {
  // Rows are the kind asked for, the work RAM in bytes, whether background code exists, and the
  // kind expected back. In this table kinds 1 and 2 become 2 with background code and 2052 bytes,
  // but 1 with exactly 2048 bytes or without background code; kinds 3 and 4 split the same way
  // into 4 and 3, while kinds 5, 8 and 12 come back unchanged.
  struct Case {
    int Kind;
    uint32_t RAM;
    bool Background;
    int Expected;
  } aCase[] = {
      {1, 2048, true, 1}, {1, 2052, true, 2},      {1, 2052, false, 1},   {2, 2048, true, 1},
      {2, 2052, true, 2}, {2, 0x10000, false, 1},  {3, 2052, true, 4},    {4, 2048, true, 3},
      {8, 2048, true, 8}, {12, 0x10000, true, 12}, {5, 0x10000, true, 5},
  };
  for (const Case& c : aCase) {
    EXPECT_EQ(FLASH_AdjustKind(c.Kind, c.RAM, c.Background), c.Expected)
        << "kind " << c.Kind << ", RAM " << c.RAM << ", background " << c.Background;
  }
}

TEST(FlashKind, ModuleOfEveryKind) {
  // Kinds absent from this map (0, 6, 7, 9, 10 and 14 within the loop's range) must yield a null
  // module; each kind in the map must yield a module whose display name matches exactly.
  std::map<int, std::string> Expected = {{1, "Internal (Normal)"}, {2, "Internal (Normal)"},
                                         {3, "Internal (Normal)"}, {4, "Internal (Normal)"},
                                         {5, "External (Normal)"}, {8, "CMSIS"},
                                         {11, "Internal (RAMLess)"}, {12, "CMSIS"},
                                         {13, "External (Normal)"}};
  for (int Kind = 0; Kind <= 14; Kind++) {
    const FlashModuleType* m = FLASH_GetModule(Kind);
    auto it = Expected.find(Kind);
    if (it == Expected.end()) {
      EXPECT_EQ(m, nullptr) << Kind;
    } else {
      // ASSERT ends the test here, so m is never dereferenced when it is null.
      ASSERT_NE(m, nullptr) << Kind;
      EXPECT_EQ(m->sName, it->second) << Kind;
    }
  }
}

TEST(FlashRegions, PlaceholderAndChipMultiplication) {
  // Sized to the maximum region count; a NumSectors of zero marks where the regions end.
  SectorRegion a[MCUDB_MAX_REGIONS];
  // A CFI bank of 8 MB on two chips: two sectors of 4 MB until the layout is read.
  FLASH_BuildRegions(nullptr, 0x800000, 2, a);
  // Without a list one placeholder sector per chip is made: 0x800000 over 2 chips gives two
  // sectors of 0x400000 at offset 0, and the next entry reads zero.
  EXPECT_EQ(a[0].NumSectors, 2u);
  EXPECT_EQ(a[0].SectorSize, 0x400000u);
  EXPECT_EQ(a[0].Offset, 0u);
  EXPECT_EQ(a[1].NumSectors, 0u);
  // 0x10000 on one chip gives a single sector covering the whole size.
  FLASH_BuildRegions(nullptr, 0x10000, 1, a);
  EXPECT_EQ(a[0].NumSectors, 1u);
  EXPECT_EQ(a[0].SectorSize, 0x10000u);

  // Eight entries are copied whole; a ninth is never read (it lies past the array here).
  std::vector<SectorRegion> List(9);
  // Entry i gets i + 1 sectors of 0x1000 at offset i * 0x10000; the ninth slot stays
  // value-initialised.
  for (int i = 0; i < 8; i++)
    List[i] = SectorRegion{uint32_t(i + 1), 0x1000, uint32_t(i) * 0x10000};
  // Dropping the ninth entry and asking for the spare capacity to be released aims to make any
  // read past eight entries fall outside the vector's storage.
  List.resize(8);
  List.shrink_to_fit();
  FLASH_BuildRegions(List.data(), 0, 2, a);
  // With two chips, counts and offsets double while the sector size stays: entry 3 becomes 8
  // sectors of 0x1000 at 0x60000.
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(a[i].NumSectors, uint32_t(i + 1) * 2) << i;
    EXPECT_EQ(a[i].SectorSize, 0x1000u) << i;
    EXPECT_EQ(a[i].Offset, uint32_t(i) * 0x20000) << i;
  }
  // A list ends at the first zero count.
  SectorRegion Short[] = {{4, 0x400, 0}, {0, 0x800, 0x1000}, {9, 0x800, 0x2000}};
  // a[1] and a[2] held 4 and 6 sectors from the previous call, so their zeros show that entries
  // past the end, including the 9-sector one after the zero count, are not carried over.
  FLASH_BuildRegions(Short, 0, 1, a);
  EXPECT_EQ(a[0].NumSectors, 4u);
  EXPECT_EQ(a[1].NumSectors, 0u);
  EXPECT_EQ(a[2].NumSectors, 0u);
}

TEST(FlashStatus, TextOfEveryCode) {
  struct Case {
    int Code;
    bool HasText;
    const char* sText;
  } aCase[] = {
      {1, true, "(block verification error)"},
      {2, true, "(item verification error)"},
      {3, true, "(timeout occurred)"},
      {4, true, "(program error)"},
      {5, true, "(program 1 over 0)"},
      {6, true, "(sector is locked)"},
      {7, true, "(erase error)"},
      {8, true, "(no flash memory)"},
      {9, false, ""},
      {0, false, ""},
      {-3, true, "Unspecified error #3"},
      {-262, true, "Unspecified error #262"},
  };
  // Codes 1 to 8 return true with their text, 9 and 0 return false with an empty string, and
  // negative codes return true with their magnitude, so -262 gives "#262".
  for (const Case& c : aCase) {
    // The buffer starts uninitialised, so the empty-string rows show the function writes a
    // terminator even when it has no text.
    char ac[64];
    EXPECT_EQ(FLASH_GetStatusText(c.Code, ac, sizeof(ac)), c.HasText) << c.Code;
    EXPECT_STREQ(ac, c.sText) << c.Code;
  }
}

TEST(FlashCMSISPlain, InitCodeFollowsTheOperation) {
  // Rows are the operation, the init type already in force, and the init type expected. Here
  // operations 0, 1, 2, 5 and 7 give 3, operations 3 and 9 give 1, operation 4 gives 2, and
  // operation 6 with 2 in force gives 2.
  struct Case {
    uint32_t Op, InForce, Expected;
  } aCase[] = {{3, 0, 1}, {4, 1, 2}, {0, 2, 3}, {1, 0, 3}, {2, 0, 3},
               {5, 1, 3}, {7, 0, 3}, {6, 2, 2}, {9, 1, 1}};
  for (const Case& c : aCase) {
    EXPECT_EQ(FLASH_CMSIS_GetInitCode(c.Op, c.InForce), c.Expected) << "operation " << c.Op;
  }
  EXPECT_STREQ(FLASH_CMSIS_GetInitName(1), "Erase");
  EXPECT_STREQ(FLASH_CMSIS_GetInitName(4), "Read");
  EXPECT_STREQ(FLASH_CMSIS_GetInitName(5), "???");
}

TEST(FlashCMSISPlain, ProgramTimeoutScalesWithThePagesOfAChunk) {
  // Rows are the algorithm's per-page program time in ms, the pages in a chunk, the timeout
  // expected, and the Default flag expected out.
  struct Case {
    uint32_t toProg, Pages, Timeout;
    int Default;
  } aCase[] = {
      {500, 16, 8000, 0}, {500, 20, 10000, 0}, {500, 21, 10000, 1},       {500, 0, 500, 0},
      {0, 16, 5000, 2},   {1000, 1, 1000, 0},  {0xFFFFFFFF, 2, 10000, 1},
  };
  for (const Case& c : aCase) {
    // Default starts at -1 so each row proves it is written. The timeout is toProg times pages,
    // capped at 10000: 500 x 20 = 10000 keeps Default 0, 500 x 21 = 10500 is cut to 10000 with
    // Default 1, and 0xFFFFFFFF x 2 also ends at 10000 instead of wrapping. A toProg of 0 gives
    // 5000 with Default 2, and zero pages leaves toProg alone at 500.
    int Default = -1;
    EXPECT_EQ(FLASH_CMSIS_CalcProgramTimeout(c.toProg, c.Pages, &Default), c.Timeout)
        << c.toProg << " ms x " << c.Pages;
    EXPECT_EQ(Default, c.Default) << c.toProg << " ms x " << c.Pages;
  }
}

// An erase request waits the algorithm's time per sector for each sector, but a flash that never
// finishes fails within a minute; a sector that alone needs longer keeps its time.
TEST(FlashTimeouts, EraseRequestsAreBounded) {
  // Rows are the per-sector erase time in ms, the sector count, and the timeout expected. 500 x 4
  // gives 2000; 10000 x 6 and 10000 x 64 stop at 60000; 90000 x 2 gives 90000 since one sector
  // alone exceeds the cap; zero sectors still waits 500; 20000 x 0xFFFFFFFF stays at 60000 instead
  // of wrapping.
  struct Case {
    uint32_t SectorMs, Sectors, Expected;
  } aCase[] = {
      {500, 4, 2000}, {10000, 6, 60000},           {10000, 64, 60000},         {90000, 2, 90000},
      {500, 0, 500},  {0xFFFFFFFF, 3, 0xFFFFFFFF}, {20000, 0xFFFFFFFF, 60000},
  };
  for (const Case& c : aCase)
    EXPECT_EQ(FLASH_EraseTimeout(c.SectorMs, c.Sectors), c.Expected) << c.SectorMs << " ms x " << c.Sectors;
}

TEST(FlashCMSISPlain, ChunksShrinkOnlyForASlowCoreWithData) {
  // Rows are buffer size, page size, core clock in Hz, whether data is sent, and the chunk
  // expected. With a clock of 0 or 8 MHz the whole 0x8000 buffer is one chunk; at 499999 Hz with
  // data it drops to 0x400, a 0x10000 buffer at 32768 Hz drops to 0x800, and a 0x100 page at
  // 400000 Hz gives 0x400. Without data, or when the buffer is already 0x400, nothing shrinks.
  struct Case {
    uint32_t Buffer, Page, Clock;
    bool Data;
    uint32_t Chunk;
  } aCase[] = {
      {0x8000, 0x400, 0, true, 0x8000},     {0x8000, 0x400, 8000000, true, 0x8000},
      {0x8000, 0x400, 499999, true, 0x400}, {0x8000, 0x400, 499999, false, 0x8000},
      {0x10000, 0x400, 32768, true, 0x800}, {0x400, 0x400, 32768, true, 0x400},
      {0x8000, 0x100, 400000, true, 0x400},
  };
  for (const Case& c : aCase) {
    EXPECT_EQ(FLASH_CMSIS_CalcChunkSize(c.Buffer, c.Page, c.Clock, c.Data), c.Chunk)
        << c.Buffer << " at " << c.Clock << " Hz";
  }
}

/*********************************************************************
 * Recorders for the host functions (plain function pointers, so they are global)
 */
std::vector<std::string> g_Errors;
// Like g_Errors, g_Log and g_Progress keep every string their host function receives, in order of
// arrival; ClearRecorders empties them.
std::vector<std::string> g_Log;
std::vector<std::string> g_Progress;
// Work RAM size handed to TargetInfo; ClearRecorders puts it back to 0x4000.
uint32_t g_RAMSize = 0x4000;
// Core handed to TargetInfo; FlashTarget::SetUp takes it from the device database.
uint32_t g_Core = 0;
// Returned by IsAborted; a test sets it to make the module stop.
bool g_Abort = false;

void RecError(const char* s) {
  g_Errors.push_back(s);
}
void RecLog(const char* s) {
  g_Log.push_back(s);
}
// Only the progress text is kept; the other arguments are dropped.
void RecProgress(int, const char* s, const char*, uint32_t) {
  g_Progress.push_back(s);
}
// Hands the module's reads straight to the probe library with flags 0.
int ReadMem(uint32_t Addr, uint32_t NumBytes, void* p) {
  return XRELAYARM_ReadMemEx(Addr, NumBytes, p, 0);
}
int IsAborted() {
  return g_Abort;
}
// The target the modules are opened on.
FLASH_TARGET_INFO TargetInfo() {
  // Zero-initialised, so every field not set here is 0; the work RAM starts at 0x20000000 and
  // spans g_RAMSize bytes.
  FLASH_TARGET_INFO t{};
  t.Core = g_Core;
  t.RAMAddr = 0x20000000;
  t.RAMSize = g_RAMSize;
  return t;
}

// A newline follows every line, so one error "x" joins to "x\n" and no errors join to an empty
// string.
std::string Join(const std::vector<std::string>& a) {
  std::string s;
  for (const std::string& l : a)
    s += l + "\n";
  return s;
}
// Counts lines that contain Part anywhere, not only at the start.
size_t CountLines(const std::vector<std::string>& a, const std::string& Part) {
  size_t n = 0;
  for (const std::string& l : a)
    n += l.find(Part) != std::string::npos;
  return n;
}

std::string AlgoPath(const char* sFile) {
  // The directory is pasted in front unchanged, so TFORGE_PROGRAM_DIR has to end with a separator.
  return std::string(TFORGE_PROGRAM_DIR) + sFile;
}

// A parsed shipped algorithm (its image freed with the fixture).
struct Algo {
  // Filled by the parser with kind 8 from the file path; copies taken by the tests carry the same
  // image pointer that the destructor hands to MCUDB_FreeCMSISInfo.
  CMSISInfo Info{};
  explicit Algo(const char* sFile) {
    EXPECT_EQ(MCUDB_ParseFlashLoader(8, nullptr, 0, AlgoPath(sFile).c_str(), nullptr, nullptr, &Info, 0), 0)
        << sFile;
  }
  ~Algo() { MCUDB_FreeCMSISInfo(&Info); }
};

// Opens the CMSIS module on Info into *ppModule with the recorders installed, and the handle for
// its calls; 0, or -1 when Open refuses.
int OpenModule(const CMSISInfo& Info, FlashModuleHandle* pHandle, FlashModule** ppModule) {
  FLASH_BANK_CONTEXT Ctx;
  // Zeroed first, so every context field this function leaves unset reaches Open as 0.
  std::memset(&Ctx, 0, sizeof(Ctx));
  Ctx.Kind = 8;
  Ctx.BankAddr = 0x08000000;
  Ctx.paSectors = Info.aRegion;
  Ctx.CMSIS = Info;
  Ctx.Target = TargetInfo();
  *ppModule = FLASH_ModuleCMSIS.pfOpen(&Ctx, RecError);
  *pHandle = FlashModuleHandle{1, 1, FLASH_OP_PREPARE, 0, 0, 0x08000000, 0x10000};
  // The handle is filled before this check, so callers get it even when Open refuses; the
  // recorders are installed as Host only afterwards, so Open's own complaints reach g_Errors
  // through the function given to pfOpen.
  if (*ppModule == nullptr) return -1;
  (*ppModule)->Host = FLASH_HOST_FUNCS{RecProgress, RecLog, RecError, ReadMem, IsAborted};
  return 0;
}

// Resets the recorders, the abort flag and the RAM size; g_Core and the fake-descriptor settings
// are left to FlashTarget::SetUp.
void ClearRecorders() {
  g_Errors.clear();
  g_Log.clear();
  g_Progress.clear();
  g_Abort = false;
  g_RAMSize = 0x4000;
}

/*********************************************************************
 * Open's checks (no target needed)
 */
TEST(FlashCMSISOpen, RefusesAlgorithmsItCannotRunAndFreesItsState) {
  // Each row breaks one field of a valid parsed algorithm and names the single error line Open
  // must give.
  struct Case {
    const char* sWhat;
    void (*pfBreak)(CMSISInfo*);
    const char* sError;
  } aCase[] = {
      {"page size 0x600", [](CMSISInfo* p) { p->PageSize = 0x600; },
       "KFL algo error: Only power of 2 are supported for FlashDevice.szPage / FlashDevice.PageSize (found: "
       "1536)"},
      {"page size 0", [](CMSISInfo* p) { p->PageSize = 0; },
       "KFL algo error: Only power of 2 are supported for FlashDevice.szPage / FlashDevice.PageSize (found: "
       "0)"},
      {"toProg 0", [](CMSISInfo* p) { p->TimeoutProgram = 0; },
       "KFL algo error: FlashDevice.toProg / FlashDevice.TimeoutProgram must not be == 0"},
      {"toErase 0", [](CMSISInfo* p) { p->TimeoutErase = 0; },
       "KFL algo error: FlashDevice.toErase / FlashDevice.TimeoutErase must not be == 0"},
      {"no UnInit", [](CMSISInfo* p) { p->aEntryOffset[MCUDB_ENTRY_UNINIT] = -1; },
       "KFL algo error: Neither KORVEN_FL_Prepare() / KORVEN_FL_Restore() nor CMSIS Init() / UnInit() entry "
       "point "
       "pair found"},
      {"Prepare without Restore",
       [](CMSISInfo* p) { p->aEntryOffset[MCUDB_ENTRY_PREPARE] = p->aEntryOffset[MCUDB_ENTRY_INIT]; },
       "KFL algo error: Neither KORVEN_FL_Prepare() / KORVEN_FL_Restore() nor CMSIS Init() / UnInit() entry "
       "point "
       "pair found"},
      {"no erase", [](CMSISInfo* p) { p->aEntryOffset[MCUDB_ENTRY_ERASE_SECTOR] = -1; },
       "KFL algo error: Neither KORVEN_FL_Erase() nor CMSIS EraseSector() found"},
      {"no program", [](CMSISInfo* p) { p->aEntryOffset[MCUDB_ENTRY_PROGRAM_PAGE] = -1; },
       "KFL algo error: Neither KORVEN_FL_Program() nor CMSIS ProgramPage() found"},
  };
  Algo A("flm_main_64k.flm");
  // Counted once before the loop: every refused Open must end at this block count, so whatever it
  // allocated before refusing is given back.
  int Blocks = SYS_MEM_CountBlocks(nullptr);
  for (const Case& c : aCase) {
    ClearRecorders();
    CMSISInfo Info = A.Info;
    // A fresh copy per row breaks only that row's field. Giving Prepare an entry without a Restore
    // is refused with the same text as a missing UnInit, although Init and UnInit are still
    // present.
    c.pfBreak(&Info);
    FlashModuleHandle h;
    FlashModule* m = nullptr;
    EXPECT_EQ(OpenModule(Info, &h, &m), -1) << c.sWhat;
    EXPECT_EQ(Join(g_Errors), std::string(c.sError) + "\n") << c.sWhat;
    EXPECT_EQ(SYS_MEM_CountBlocks(nullptr), Blocks) << c.sWhat;
  }
}

TEST(FlashCMSISOpen, OffersWhatTheAlgorithmHas) {
  // Cleared once only: the check at the end needs all nine openings to have reported nothing.
  ClearRecorders();
  Algo Main("flm_main_64k.flm");
  Algo User("flm_usersys.flm");
  struct Case {
    const CMSISInfo* pInfo;
    int Id;
    bool Offered;
  } aCase[] = {
      {&Main.Info, FLASH_FUNC_CRC, false},        {&Main.Info, FLASH_FUNC_GET_FLASH_INFO, true},
      {&Main.Info, FLASH_FUNC_SYNC, true},        {&Main.Info, FLASH_FUNC_BLANK_CHECK, false},
      {&User.Info, FLASH_FUNC_BLANK_CHECK, true}, {&Main.Info, FLASH_FUNC_READ, true},
      {&Main.Info, FLASH_FUNC_VERIFY, false},     {&Main.Info, 3, false},
      {&Main.Info, FLASH_FUNC_CHECKSUM, false},
  };
  for (const Case& c : aCase) {
    FlashModuleHandle h;
    FlashModule* m = nullptr;
    // A fresh module per row, owned and deleted by the test.
    ASSERT_EQ(OpenModule(*c.pInfo, &h, &m), 0) << Join(g_Errors);
    EXPECT_EQ(m->Offers(c.Id), c.Offered) << "id " << c.Id;
    // Both algorithms report the empty value 0xFF at the bank base.
    EXPECT_EQ(m->GetEmptyValue(0x08000000), 0xFF);
    delete m;
  }
  EXPECT_TRUE(g_Errors.empty()) << Join(g_Errors);
}

/*********************************************************************
 * Against the simulated AT32F425
 */
// Bank 0 of the project is the AT32F425C8T7's main flash unless a test says otherwise.
BANK_INFO g_Bank;
// Index of the AT32F425C8T7 in the device database, set by FlashTarget::SetUp.
int g_Device = -1;

// The device database's loader descriptor, with the kind and script a test wants.
XRELAY_LOADER_DESC_FUNC* g_pfRealLoaderDesc = nullptr;
int g_FakeKind = 0; // 0: as the database says
// When set, replaces the descriptor's script file name.
const char* g_sFakeScript = nullptr;
// When set, replaces the descriptor's algorithm file name.
const char* g_sFakeAlgoFile = nullptr;
std::vector<uint8_t> g_FakeCompiledScript; // empty: as the database says
int FakeLoaderDesc(int Device, uint32_t Addr, uint32_t Flags, const char* sName, XRELAYARM_LOADER_DESC* p) {
  // The real descriptor comes first and a failure is passed on untouched; only the fields a test
  // set are overwritten, the rest stays as the database gives it.
  int r = g_pfRealLoaderDesc(Device, Addr, Flags, sName, p);
  if (r < 0) return r;
  if (g_FakeKind) p->LoaderKind = uint32_t(g_FakeKind);
  if (g_sFakeScript) p->sScriptFile = g_sFakeScript;
  if (g_sFakeAlgoFile) p->sAlgoFile = g_sFakeAlgoFile;
  if (!g_FakeCompiledScript.empty()) {
    // The descriptor then points into the vector's storage, so the vector must keep its contents
    // while the descriptor is used.
    p->pCompiledScript = g_FakeCompiledScript.data();
    p->CompiledScriptSize = uint32_t(g_FakeCompiledScript.size());
  }
  return r;
}
// The library's own XRELAY_GetpFunc, saved by FakeDescriptors so FakeGetpFunc can forward to it.
void* (*g_pfRealGetpFunc)(int) = nullptr;
// Runs of the core: direct mode runs it for every request, background mode once for Start.
int (*g_pfRealGoIntDis)(void) = nullptr;
// Reset by a test just before the step it measures.
int g_NumRuns = 0;
// Counts the run and then starts the core through the library's own function, so behaviour is
// unchanged.
int CountingGoIntDis() {
  g_NumRuns++;
  return g_pfRealGoIntDis();
}
// Only the loader-descriptor index is redirected; every other index goes to the library's table.
void* FakeGetpFunc(int Index) {
  if (Index == XRELAY_PFUNC_LOADER_DESC) return reinterpret_cast<void*>(FakeLoaderDesc);
  return g_pfRealGetpFunc(Index);
}

// The probe library stays mapped for the whole run: the emulator under it keeps bookkeeping until
// the process ends, which the leak check can only tell apart (by its library name) while mapped.
void* g_pPinnedLibrary = dlopen(TFORGE_PROGRAM_DIR "libxrelayarm.so", RTLD_NOW);

// Tests on the simulated AT32F425: SetUp finds the device and describes bank 0 as its main flash
// at 0x08000000, and the helpers connect, redirect loader descriptors, seed and check work RAM and
// registers, and read flash back.
class FlashTarget : public SimProbeTest<LogGUI> {
protected:
  void SetUp() override {
    ClearRecorders();
    SimProbeTest::SetUp();
    // If the base SetUp failed fatally, nothing below is done.
    if (HasFatalFailure()) return;
    g_Device = MCUDB_FindDevice("AT32F425C8T7");
    ASSERT_GE(g_Device, 0);
    g_Core = MCUDB_GetCore(g_Device);
    // g_Bank is global and reused by every test, so it is zeroed and rebuilt each time.
    std::memset(&g_Bank, 0, sizeof(g_Bank));
    UTIL_strcpy(g_Bank.acLoaderName, "Default", sizeof(g_Bank.acLoaderName));
    g_Bank.BaseAddr = 0x08000000;
    g_Bank.IsInternal = 1;
    g_Bank.OrgNumChips = 1;
    g_Bank.DeviceIndex = g_Device;
    // Reset here because FakeLoaderDesc reads these whenever a test has redirected the
    // descriptors.
    g_FakeKind = 0;
    g_sFakeScript = g_sFakeAlgoFile = nullptr;
    g_FakeCompiledScript.clear();
  }
  void TearDown() override {
    ft::ResetHooksAndProbe();
    SimProbeTest::TearDown();
  }
  void Connect() {
    // OpenEx signals success by returning null, the later calls by returning 0; the core is left
    // halted.
    ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
    ASSERT_EQ(XRELAYARM_TIF_Select(XRELAYARM_TIF_SWD), 0);
    ASSERT_EQ(XRELAYARM_CORE_Select(g_Core), 0);
    ASSERT_EQ(XRELAYARM_SetSpeed(4000), 0);
    ASSERT_EQ(XRELAYARM_Connect(), 0);
    ASSERT_EQ(XRELAYARM_Halt(), 0);
  }
  // The loader descriptors pass through FakeLoaderDesc from now on.
  void FakeDescriptors() {
    // Taken by name from the mapped library before the override, so the fake forwards to the real
    // function and not to itself.
    g_pfRealGetpFunc = reinterpret_cast<void* (*)(int)>(RealEntry("XRELAY_GetpFunc"));
    ASSERT_NE(g_pfRealGetpFunc, nullptr);
    g_pfRealLoaderDesc =
        reinterpret_cast<XRELAY_LOADER_DESC_FUNC*>(g_pfRealGetpFunc(XRELAY_PFUNC_LOADER_DESC));
    ASSERT_NE(g_pfRealLoaderDesc, nullptr);
    ASSERT_EQ(PROBE_SetEntry("XRELAY_GetpFunc", reinterpret_cast<void*>(FakeGetpFunc)), 0);
    // Emptying the cache makes the next bank opening fetch its descriptor again, now through
    // FakeLoaderDesc.
    MCUDB_ClearLoaderCache();
  }
  // The library's own function behind an entry that a test overrides.
  static void* RealEntry(const char* sName) {
    if (PROBE_Load() < 0) return nullptr;
    // RTLD_NOLOAD only returns a handle if PROBE_Load has already mapped the library; dlclose
    // drops that extra reference while the symbol stays valid because the library is still loaded.
    void* h = dlopen(PROBE_GetLibraryPath(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return nullptr;
    void* p = dlsym(h, sName);
    dlclose(h);
    return p;
  }
  // Work RAM and a few registers set to values of the test's own (by Seed), to see that an
  // operation gives them back.
  static constexpr uint32_t kSeenRegs[] = {0, 1, 9, 13, 14, 15};
  std::vector<uint8_t> SeedTarget(uint8_t Seed) {
    std::vector<uint8_t> RAM(g_RAMSize);
    // Byte i becomes i * Seed + 3 truncated to 8 bits, so with Seed 13 byte 20 holds 263 mod 256 =
    // 7. Register r gets 0x20002000 + 16 * Seed + 4 * r: register 15 with Seed 13 gets 0x2000210C.
    for (size_t i = 0; i < RAM.size(); i++)
      RAM[i] = uint8_t(i * Seed + 3);
    EXPECT_EQ(XRELAYARM_WriteMemEx(0x20000000, uint32_t(RAM.size()), RAM.data(), 0), int(RAM.size()));
    for (uint32_t r : kSeenRegs)
      EXPECT_EQ(XRELAYARM_WriteReg(r, 0x20002000 + 16 * Seed + 4 * r), 0);
    return RAM;
  }
  void ExpectTargetAsSeeded(uint8_t Seed, const std::vector<uint8_t>& RAM, const char* sWhat) {
    // Compares the whole work RAM and each seen register with what SeedTarget wrote for the same
    // Seed.
    std::vector<uint8_t> Now(RAM.size());
    ASSERT_EQ(XRELAYARM_ReadMemEx(0x20000000, uint32_t(Now.size()), Now.data(), 0), int(Now.size()));
    EXPECT_EQ(Now, RAM) << sWhat;
    for (uint32_t r : kSeenRegs) {
      uint32_t v = 0;
      ASSERT_EQ(XRELAYARM_ReadReg(r, &v), 0);
      EXPECT_EQ(v, 0x20002000 + 16 * Seed + 4 * r) << sWhat << ": register " << r;
    }
  }
  // How often the library ran the function behind XRELAY_GetpFunc(Index).
  static int64_t NumPFuncCalls(int Index) {
    // Looked up on each call; -1 means the library has no such counter, which makes any difference
    // check fail.
    auto pf = reinterpret_cast<int64_t (*)(int)>(RealEntry("XRELAYARM_SIM_GetNumPFuncCalls"));
    return pf ? pf(Index) : -1;
  }
  std::vector<uint8_t> ReadFlash(uint32_t Addr, uint32_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(XRELAYARM_ReadMemEx(Addr, n, v.data(), 0), int(n));
    return v;
  }
  // Searches all the text the fixture's GUI has logged.
  bool LogHas(const std::string& s) { return Gui.Log.find(s) != std::string::npos; }
};

} // namespace

extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads this hook; reports whose stacks pass through libunicorn.so are suppressed,
  // which is why the probe library is kept mapped.
  return "leak:libunicorn.so\n";
}

namespace {

/*********************************************************************
 * Banks
 */
TEST_F(FlashTarget, KindsWithoutAModuleFailWithTheUnknownKindMessage) {
  // One opening before any counting, so the cache allocated once is not taken for a block left
  // behind.
  FlashBank Warm; // the loader cache is allocated once
  ASSERT_EQ(FLASH_OpenBank(&Warm, g_Bank, 0, g_Device, TargetInfo(), 0x10000, false), 0) << Gui.Log;
  FLASH_CloseBank(&Warm);
  // From here every descriptor passes through FakeLoaderDesc, with g_FakeKind replacing the kind.
  FakeDescriptors();
  const char* const sUnknown = "Unknown flash algo type @ addr. 0x08000000. Algorithm ignored.";
  // The library's own kinds (1, 11) have modules, which refuse a descriptor without algorithm
  // information; the others have no module at all.
  const struct {
    int Kind;
    const char* sText;
    bool HasModule;
  } aCase[] = {{7, sUnknown, false},
               {9, sUnknown, false},
               {6, sUnknown, false},
               {1, "FLASH_INTERN: No algorithm information for this flash bank.", true},
               {11, "FLASH_RAMLESS: No loader for this flash bank.", true}};
  for (const auto& c : aCase) {
    g_FakeKind = c.Kind;
    // The cache is cleared so this opening fetches a descriptor with the row's kind.
    MCUDB_ClearLoaderCache();
    Gui.Log.clear();
    // Counted after clearing the cache, so a refused opening has to give back everything it took.
    int Blocks = SYS_MEM_CountBlocks(nullptr);
    FlashBank Bank;
    EXPECT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x10000, false), -1) << c.Kind;
    EXPECT_TRUE(LogHas(c.sText)) << c.Kind << Gui.Log;
    // Kinds 1 and 11 build a module before refusing, so only the kinds without a module are
    // checked for a null pointer.
    if (!c.HasModule) {
      EXPECT_EQ(Bank.pModule, nullptr) << c.Kind;
    }
    EXPECT_EQ(SYS_MEM_CountBlocks(nullptr), Blocks) << c.Kind;
  }
}

TEST_F(FlashTarget, OpensTheMainFlashWithItsLayoutAndEmptyValue) {
  ASSERT_GE(MCUDB_GetNumBanks(g_Device), 1); // the device cache is filled before counting
  // Parsed images counted before opening; the same count after closing shows the bank keeps no
  // image of its own.
  int Images = SYS_MEM_CountBlocks("MCUDB.c: CMSIS Info RAM Code");
  FlashBank Bank;
  // The final argument is true only here, and with it the log shows the flash-info lines checked
  // below.
  ASSERT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x10000, true), 0) << Gui.Log;
  ASSERT_NE(Bank.pModule, nullptr);
  EXPECT_STREQ(Bank.pModule->Name(), FLASH_ModuleCMSIS.sName);
  EXPECT_EQ(Bank.Kind, 8);
  EXPECT_EQ(Bank.BaseAddr, 0x08000000u);
  EXPECT_EQ(Bank.Size, 0x10000u);
  // 64 sectors of 0x400 bytes cover exactly the 0x10000 bank; region 1 with zero sectors ends the
  // list.
  EXPECT_EQ(Bank.aRegion[0].NumSectors, 64u);
  EXPECT_EQ(Bank.aRegion[0].SectorSize, 0x400u);
  EXPECT_EQ(Bank.aRegion[1].NumSectors, 0u);
  EXPECT_TRUE(Bank.EmptyValueKnown);
  EXPECT_EQ(Bank.EmptyValue, 0xFF);
  for (const char* s : {"Start of determining flash info (Bank 0 @ 0x08000000)",
                        "End of determining flash info", "Flash bank info:", "64 * 1 KB @ 0x08000000"}) {
    EXPECT_TRUE(LogHas(s)) << s << "\n" << Gui.Log;
  }
  FLASH_CloseBank(&Bank);
  // Closing leaves no module state behind.
  EXPECT_EQ(SYS_MEM_CountBlocks("FLASH_CMSIS: Module state"), 0);
  EXPECT_EQ(SYS_MEM_CountBlocks("MCUDB.c: CMSIS Info RAM Code"), Images);
}

TEST_F(FlashTarget, EveryFailedOpeningGivesBackWhatItTook) {
  FlashBank Warm;
  ASSERT_EQ(FLASH_OpenBank(&Warm, g_Bank, 0, g_Device, TargetInfo(), 0x10000, false), 0) << Gui.Log;
  FLASH_CloseBank(&Warm);
  FakeDescriptors();
  // Counted once after warming up and redirecting; every row has to return to this count.
  int Blocks = SYS_MEM_CountBlocks(nullptr);
  struct Case {
    const char* sWhat;
    int Kind;
    const char* sAlgoFile;
    const char* sScript;
    int Expected;
  } aCase[] = {
      {"algorithm file missing", 0, "/nonexistent/algo.flm", nullptr, -1},
      {"kind without module", 7, nullptr, nullptr, -1},
      {"with a loader script", 0, nullptr, "/nonexistent/loader.xrs", 0},
  };
  for (const Case& c : aCase) {
    // nullptr or 0 leaves the database's value; only the row's own fields are replaced.
    g_FakeKind = c.Kind;
    g_sFakeAlgoFile = c.sAlgoFile;
    g_sFakeScript = c.sScript;
    MCUDB_ClearLoaderCache();
    FlashBank Bank;
    // A script file that does not exist still opens with 0; its translation fails only later, as
    // the next test shows.
    int r = FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x10000, false);
    EXPECT_EQ(r, c.Expected) << c.sWhat;
    // Only a successful opening is closed; the cache is cleared again so its blocks are not
    // counted.
    if (r == 0) FLASH_CloseBank(&Bank);
    MCUDB_ClearLoaderCache();
    EXPECT_EQ(SYS_MEM_CountBlocks(nullptr), Blocks) << c.sWhat;
  }
}

TEST_F(FlashTarget, AScriptThatCannotBeTranslatedIsReportedOnce) {
  FakeDescriptors();
  g_sFakeScript = "/nonexistent/loader.xrs";
  FlashBank Bank;
  // Opening succeeds although the script file is missing, and the bank keeps both the script and
  // the algorithm information.
  ASSERT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x10000, false), 0) << Gui.Log;
  ASSERT_NE(Bank.pScript, nullptr);
  ASSERT_NE(Bank.pAlgoInfo, nullptr);
  // Three calls fail, yet the loop below must find the translation message only once.
  EXPECT_EQ(FLASH_ScriptPrepare(Bank.pScript), -1);
  EXPECT_EQ(FLASH_ScriptRestore(Bank.pScript), -1);
  EXPECT_EQ(FLASH_ScriptPrepare(Bank.pScript), -1);
  const char* sText = "Flash bank @ 0x08000000: Failed to translate X-Relay script file associated with";
  size_t n = 0;
  // Each search starts one character past the last match.
  for (size_t p = Gui.Log.find(sText); p != std::string::npos; p = Gui.Log.find(sText, p + 1))
    n++;
  EXPECT_EQ(n, 1u) << Gui.Log;
  EXPECT_TRUE(LogHas("X-Relay script file: /nonexistent/loader.xrs")) << Gui.Log;
  // A three-slot record has no secure function.
  Gui.Log.clear();
  // Unlike OpenModule's handle, the op code here is 0.
  FlashModuleHandle h{1, 1, 0, 0, 0, Bank.BaseAddr, Bank.Size};
  EXPECT_EQ(FLASH_SecureChip(&h, &Bank), -1);
  EXPECT_TRUE(LogHas("Could not secure chip. No secure function implemented.")) << Gui.Log;
  FLASH_CloseBank(&Bank);
}

/*********************************************************************
 * The CMSIS module on the simulated chip
 */
// The main flash algorithm with only Init, UnInit, EraseSector and ProgramPage.
CMSISInfo MinimalMain(const CMSISInfo& Main) {
  // The copy keeps image, layout and timeouts; only entries change.
  CMSISInfo Info = Main;
  Info.aEntryOffset[MCUDB_ENTRY_ERASE_CHIP] = -1;
  for (int e = 0; e < MCUDB_NUM_ENTRIES; e++) {
    // Every entry other than Init, UnInit, EraseSector and ProgramPage becomes -1, which Open
    // reads as absent.
    bool Keep = e == MCUDB_ENTRY_INIT || e == MCUDB_ENTRY_UNINIT || e == MCUDB_ENTRY_ERASE_SECTOR ||
                e == MCUDB_ENTRY_PROGRAM_PAGE;
    if (!Keep) Info.aEntryOffset[e] = -1;
  }
  return Info;
}

std::vector<std::string> InitLines() {
  std::vector<std::string> v;
  for (const std::string& l : g_Log)
    if (l.rfind("Initializing RAMCode", 0) == 0 || l.rfind("Executing", 0) == 0) v.push_back(l);
  return v;
}

TEST_F(FlashTarget, MinimalAlgorithmIsReinitialisedForEraseThenProgram) {
  Connect();
  Algo A("flm_main_64k.flm");
  CMSISInfo Info = MinimalMain(A.Info);
  FlashModuleHandle h;
  FlashModule* m = nullptr;
  ASSERT_EQ(OpenModule(Info, &h, &m), 0);
  EXPECT_TRUE(g_Errors.empty()) << Join(g_Errors);
  std::vector<uint8_t> Data(0x800);
  // 0x800 bytes fill sectors 0 and 1 of 1 KB; byte i is i * 7 + 1 truncated.
  for (size_t i = 0; i < Data.size(); i++)
    Data[i] = uint8_t(i * 7 + 1);
  // Prepare runs with the op code FLASH_OP_PREPARE that OpenModule put in the handle.
  ASSERT_EQ(m->Prepare(&h, uint32_t(Data.size())), 0) << Join(g_Errors);
  ASSERT_EQ(m->EraseSectors(&h, 0, 2), 0) << Join(g_Errors);
  FLASH_PROG_REQUEST Req{0, Data.data(), 2};
  ASSERT_EQ(m->Program(&h, &Req), 0) << Join(g_Errors);
  ASSERT_EQ(m->Restore(&h), 0) << Join(g_Errors);
  // With only Init and UnInit, each new kind of step runs Init again: 3 at Prepare, 1 before
  // erasing, 2 before programming, and one UnInit at Restore.
  std::vector<std::string> Expected = {
      "Initializing RAMCode (InitType: 3 = Verify)",
      "Executing Init(3)",
      "Initializing RAMCode (InitType: 1 = Erase)",
      "Executing Init(1)",
      "Initializing RAMCode (InitType: 2 = Program)",
      "Executing Init(2)",
      "Executing UnInit()",
  };
  EXPECT_EQ(Join(InitLines()), Join(Expected)) << Join(g_Log);
  EXPECT_TRUE(g_Errors.empty()) << Join(g_Errors);
  EXPECT_EQ(ReadFlash(0x08000000, uint32_t(Data.size())), Data);
  delete m;
}

TEST_F(FlashTarget, ChunksOfTheEmptyValueAreSkippedOnlyWhenThatIsKnown) {
  Connect();
  Algo A("flm_main_64k.flm");
  struct Case {
    // Rows are a name, the algorithm's empty value, the handle's ProgramBlank flag, and how many
    // "Programming range" lines are expected.
    const char* sWhat;
    uint32_t EmptyValue;
    uint8_t ProgramBlank;
    size_t NumProgrammed;
  } aCase[] = {
      {"empty value 0xFF", 0xFF, 0, 2},
      {"empty value unknown", 0x100, 0, 4},
      {"blank data asked for", 0xFF, 1, 4},
  };
  // Sectors 1 and 3 hold only 0xFF.
  std::vector<uint8_t> Data(0x1000, 0xFF);
  // Sectors 0 and 2 hold patterns; sectors 1 and 3 stay 0xFF.
  for (size_t i = 0; i < 0x400; i++) {
    Data[i] = uint8_t(i);
    Data[0x800 + i] = uint8_t(~i);
  }
  for (const Case& c : aCase) {
    ClearRecorders();
    CMSISInfo Info = A.Info;
    // The row named unknown uses 0x100, a value no byte can hold.
    Info.EmptyValue = c.EmptyValue;
    FlashModuleHandle h;
    FlashModule* m = nullptr;
    ASSERT_EQ(OpenModule(Info, &h, &m), 0);
    // Set after OpenModule, which writes the whole handle.
    h.ProgramBlank = c.ProgramBlank;
    ASSERT_EQ(m->EraseSectors(&h, 0, 4), 0) << Join(g_Errors);
    // Cleared after erasing, so only the program steps are counted.
    g_Progress.clear();
    FLASH_PROG_REQUEST Req{0, Data.data(), 4};
    ASSERT_EQ(m->Program(&h, &Req), 0) << c.sWhat << Join(g_Errors);
    EXPECT_EQ(CountLines(g_Progress, "Programming range"), c.NumProgrammed) << c.sWhat << "\n"
                                                                            << Join(g_Progress);
    // With 0xFF known and blank data not asked for, only sectors 0 and 2 are programmed, at
    // 0x08000000 and 0x08000800; the other two rows program all four.
    if (c.NumProgrammed == 2) {
      EXPECT_EQ(g_Progress[0], "Programming range 0x08000000 - 0x080003FF (1024 Bytes)");
      EXPECT_EQ(g_Progress[1], "Programming range 0x08000800 - 0x08000BFF (1024 Bytes)");
    }
    // Every row ends with Data in flash, since skipped sectors keep 0xFF from the erase.
    EXPECT_EQ(ReadFlash(0x08000000, 0x1000), Data) << c.sWhat;
    delete m;
  }
}

// A tiny algorithm: UnInit, EraseSector and ProgramPage return 0 at once, Init returns
// InitResult; GetFlashInfo reports NumRanges ranges in word 3 of the buffer it is given.
struct TinyAlgo {
  // Holds the code so Info.pImage stays valid as long as the object lives.
  std::vector<uint8_t> Image;
  CMSISInfo Info{};
  TinyAlgo(uint8_t NumRanges, uint8_t InitResult) {
    // Halfwords in host byte order, which match the target's little-endian Thumb code on a
    // little-endian host. The entry offsets below are odd because the low bit selects Thumb state:
    // 1 runs from offset 0, 5 from offset 4, 13 from offset 12. NumRanges and InitResult go into
    // the 8-bit immediate of movs.
    const uint16_t aCode[] = {
        0x2000,
        0x4770, // 0: movs r0, #0; bx lr
        uint16_t(0x2100 | NumRanges),
        0x60C1, // 4: movs r1, #n; str r1, [r0, #12]
        0x2000,
        0x4770, //    movs r0, #0; bx lr
        uint16_t(0x2000 | InitResult),
        0x4770, // 12: movs r0, #InitResult; bx lr
        0x0000,
        0x0000, // 16: PrgData
    };
    Image.assign(reinterpret_cast<const uint8_t*>(aCode),
                 reinterpret_cast<const uint8_t*>(aCode) + sizeof(aCode));
    Info.pImage = Image.data();
    Info.ImageSize = uint32_t(Image.size());
    // Layout matches the simulated main flash: 64 sectors of 0x400.
    Info.PageSize = 0x400;
    Info.EmptyValue = 0xFF;
    Info.aRegion[0] = SectorRegion{64, 0x400, 0};
    for (int32_t& e : Info.aEntryOffset)
      e = -1;
    for (int e : {MCUDB_ENTRY_UNINIT, MCUDB_ENTRY_ERASE_SECTOR, MCUDB_ENTRY_PROGRAM_PAGE})
      Info.aEntryOffset[e] = 1;
    Info.aEntryOffset[MCUDB_ENTRY_GET_FLASH_INFO] = 5;
    Info.aEntryOffset[MCUDB_ENTRY_INIT] = 13;
    // PrgDataAddr points at the last word of the image.
    Info.PrgDataAddr = 16;
    // Nonzero timeouts, since Open refuses zero.
    Info.TimeoutProgram = 100;
    Info.TimeoutErase = 100;
  }
};

TEST_F(FlashTarget, GetFlashInfoRefusesRangeCountsItCannotHold) {
  Connect();
  struct Case {
    // Eight ranges are one more than the seven supported; zero ranges is refused as well.
    uint8_t NumRanges;
    const char* sError;
  } aCase[] = {
      {8, "KORVEN_OPEN_GetFlashInfo(): RAMCode reported 8 sector ranges, max. supported ranges are: 7."},
      {0, "KORVEN_OPEN_GetFlashInfo(): Sectorization information reported by algo is incorrect. Algo did not "
          "report any ranges."},
  };
  for (const Case& c : aCase) {
    ClearRecorders();
    // Init returns 0, so only GetFlashInfo's reply decides.
    TinyAlgo A(c.NumRanges, 0);
    FlashModuleHandle h;
    FlashModule* m = nullptr;
    ASSERT_EQ(OpenModule(A.Info, &h, &m), 0) << Join(g_Errors);
    ASSERT_TRUE(m->Offers(FLASH_FUNC_GET_FLASH_INFO));
    FLASH_LAYOUT Layout{};
    EXPECT_EQ(m->GetFlashInfo(&h, &Layout), -1);
    EXPECT_EQ(Join(g_Errors), std::string(c.sError) + "\n") << int(c.NumRanges);
    delete m;
  }
}

TEST_F(FlashTarget, OperationsShowTheirRangesAndGiveTheTargetBack) {
  Connect();
  Algo Main("flm_main_64k.flm");
  FlashModuleHandle h;
  FlashModule* m = nullptr;
  ASSERT_EQ(OpenModule(Main.Info, &h, &m), 0);
  // The registers and the work RAM are saved and written back when the handle allows it.
  h.NoSaveRegs = h.NoSaveRAM = 0;
  // Seed 13 sets the values that every operation below must leave in place.
  std::vector<uint8_t> RAM = SeedTarget(13);
  struct Case {
    const char* sWhat;
    int (*pfRun)(FlashModule*, FlashModuleHandle*);
    const char* sProgress; // the first line
    size_t NumLines;
  } aCase[] = {
      {"erase one sector", [](FlashModule* pm, FlashModuleHandle* p) { return pm->EraseSectors(p, 1, 1); },
       "Erasing range 0x08000400 - 0x080007FF (1 sector, 1024 Bytes)", 1},
      // EraseSector takes one sector per call.
      {"erase three sectors", [](FlashModule* pm, FlashModuleHandle* p) { return pm->EraseSectors(p, 2, 3); },
       "Erasing range 0x08000800 - 0x08000BFF (1 sector, 1024 Bytes)", 3},
      {"erase the chip", [](FlashModule* pm, FlashModuleHandle* p) { return pm->EraseChip(p); },
       "Erasing chip 0x08000000 - 0x0800FFFF (64 sectors, 64 KB)", 1},
  };
  // Each operation must leave the seeded RAM and registers unchanged; erasing three sectors from
  // sector 2 gives three lines, the first for 0x08000800.
  for (const Case& c : aCase) {
    g_Progress.clear();
    ASSERT_EQ(c.pfRun(m, &h), 0) << c.sWhat << Join(g_Errors);
    ASSERT_EQ(g_Progress.size(), c.NumLines) << c.sWhat << "\n" << Join(g_Progress);
    EXPECT_EQ(g_Progress[0], c.sProgress) << c.sWhat;
    ExpectTargetAsSeeded(13, RAM, c.sWhat);
  }
  // After sectors 1 to 4 and then the whole chip are erased, all 64 KB read 0xFF.
  EXPECT_EQ(ReadFlash(0x08000000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
  // Reading goes straight to the flash when the algorithm has no Read entry.
  std::vector<uint8_t> Back(0x300, 0);
  ASSERT_TRUE(m->Offers(FLASH_FUNC_READ));
  // Reads 0x300 bytes from 0x08000100, inside the erased area.
  EXPECT_EQ(m->Read(&h, 0x08000100, uint32_t(Back.size()), Back.data()), 0) << Join(g_Errors);
  EXPECT_EQ(Back, std::vector<uint8_t>(0x300, 0xFF));
  EXPECT_TRUE(g_Errors.empty()) << Join(g_Errors);
  delete m;
}

TEST_F(FlashTarget, AFailingStepNamesItsBlockAndTheNextOperationWorks) {
  // Programming fails at 0x08000402, inside sector 1 (0x08000400 to 0x080007FF), and erasing fails
  // at 0x08001000, the start of sector 4.
  Configure("FaultProgramErrorAt = 0x08000402\nFaultEraseErrorAt = 0x08001000\n");
  Connect();
  // The plain and the extended algorithm have to report alike.
  for (const char* sFile : {"flm_main_64k.flm", "flm_main_64k_ext.flm"}) {
    ClearRecorders();
    Algo Main(sFile);
    FlashModuleHandle h;
    FlashModule* m = nullptr;
    ASSERT_EQ(OpenModule(Main.Info, &h, &m), 0);
    std::vector<uint8_t> Data(0x800, 0x5A);
    ASSERT_EQ(m->EraseSectors(&h, 0, 2), 0) << sFile << Join(g_Errors);
    FLASH_PROG_REQUEST Req{0, Data.data(), 2};
    EXPECT_EQ(m->Program(&h, &Req), -1) << sFile;
    // The failing 1024-byte block is named by its start, 0x08000400, not by the faulting address.
    EXPECT_EQ(Join(g_Errors), "Programming failed (error code = 1) for block @ address 0x08000400 (1024)\n")
        << sFile;
    // The first sector went in before the failure; erasing and programming it again works.
    g_Errors.clear();
    EXPECT_EQ(m->EraseSectors(&h, 0, 1), 0) << sFile << Join(g_Errors);
    FLASH_PROG_REQUEST One{0, Data.data(), 1};
    EXPECT_EQ(m->Program(&h, &One), 0) << sFile << Join(g_Errors);
    EXPECT_EQ(ReadFlash(0x08000000, 0x400), std::vector<uint8_t>(0x400, 0x5A)) << sFile;
    // An erase that fails says so once.
    EXPECT_EQ(m->EraseSectors(&h, 3, 2), -1) << sFile;
    EXPECT_EQ(Join(g_Errors), "Failed to erase sectors.\n\n") << sFile;
    delete m;
  }
}

TEST_F(FlashTarget, AFailedPrepareGivesTheTargetBack) {
  Connect();
  struct Case {
    const char* sWhat;
    uint8_t InitResult;
    uint8_t ImageSlot;
    const char* sErrors;
  } aCase[] = {
      {"Init fails", 1, 0, "Failed to perform RAMCode-sided Prepare()\n"},
      {"image filed as 64-bit", 0, 1,
       "No matching RAMCode found\nFailed to prepare for programming.\nFailed to download RAMCode!\n"},
  };
  for (const Case& c : aCase) {
    ClearRecorders();
    // Seeded before the algorithm is loaded, so the checks after the failure show the failed
    // prepare restored RAM and registers and left the core halted.
    std::vector<uint8_t> RAM = SeedTarget(5);
    TinyAlgo A(1, c.InitResult);
    // With ImageSlot 1 the module finds no image to download, per the expected errors.
    A.Info.ImageSlot = c.ImageSlot;
    FlashModuleHandle h;
    FlashModule* m = nullptr;
    ASSERT_EQ(OpenModule(A.Info, &h, &m), 0);
    h.NoSaveRegs = h.NoSaveRAM = 0;
    EXPECT_EQ(m->EraseSectors(&h, 0, 1), -1) << c.sWhat;
    EXPECT_EQ(Join(g_Errors), c.sErrors) << c.sWhat;
    EXPECT_EQ(XRELAYARM_IsHalted(), 1) << c.sWhat;
    ExpectTargetAsSeeded(5, RAM, c.sWhat);
    delete m;
  }
}

TEST_F(FlashTarget, AProgramTimeoutAboveTheLimitIsReplacedWithItsLine) {
  Connect();
  Algo Main("flm_main_64k.flm");
  struct Case {
    uint32_t toProg;
    size_t NumLines;
  } aCase[] = {{20000, 1}, {10000, 0}, {1000, 0}};
  std::vector<uint8_t> Data(0x400, 0x33);
  for (const Case& c : aCase) {
    ClearRecorders();
    CMSISInfo Info = Main.Info;
    Info.TimeoutProgram = c.toProg;
    FlashModuleHandle h;
    FlashModule* m = nullptr;
    ASSERT_EQ(OpenModule(Info, &h, &m), 0);
    ASSERT_EQ(m->EraseSectors(&h, 0, 1), 0) << Join(g_Errors);
    FLASH_PROG_REQUEST Req{0, Data.data(), 1};
    ASSERT_EQ(m->Program(&h, &Req), 0) << Join(g_Errors);
    EXPECT_EQ(CountLines(g_Log, "Program page timeout too high. Use default timeout: 10000 [ms]"), c.NumLines)
        << c.toProg << "\n"
        << Join(g_Log);
    delete m;
  }
}

TEST_F(FlashTarget, TheUserSystemDataIsNeverBlank) {
  Connect();
  Algo User("flm_usersys.flm");
  FlashModuleHandle h;
  FlashModule* m = nullptr;
  ASSERT_EQ(OpenModule(User.Info, &h, &m), 0);
  ASSERT_TRUE(m->Offers(FLASH_FUNC_BLANK_CHECK));
  // 0x200 bytes at 0x1FFFF800 give 1, with no error recorded.
  EXPECT_EQ(m->BlankCheck(&h, 0x1FFFF800, 0x200), 1) << Join(g_Errors);
  EXPECT_TRUE(g_Errors.empty()) << Join(g_Errors);
  delete m;
}

TEST_F(FlashTarget, AnAbortStopsProgrammingBetweenChunks) {
  Connect();
  Algo Main("flm_main_64k.flm");
  FlashModuleHandle h;
  FlashModule* m = nullptr;
  ASSERT_EQ(OpenModule(Main.Info, &h, &m), 0);
  ASSERT_EQ(m->EraseSectors(&h, 0, 4), 0) << Join(g_Errors);
  std::vector<uint8_t> Data(0x1000, 0x11);
  // Set before Program, so it stops before the first chunk: -1 and not one "Programming range"
  // line. Cleared again, the same module then programs all four sectors.
  g_Abort = true;
  FLASH_PROG_REQUEST Req{0, Data.data(), 4};
  EXPECT_EQ(m->Program(&h, &Req), -1);
  EXPECT_EQ(CountLines(g_Progress, "Programming range"), 0u) << Join(g_Progress);
  g_Abort = false;
  EXPECT_EQ(m->Program(&h, &Req), 0) << Join(g_Errors);
  EXPECT_EQ(ReadFlash(0x08000000, 0x1000), Data);
  delete m;
}

/*********************************************************************
 * Background mode (the extended algorithm's Start entry) against direct mode
 */
TEST_F(FlashTarget, BackgroundModeProgramsAndVerifiesWhatDirectModeDoes) {
  Connect();
  std::vector<uint8_t> Data(0x10000);
  uint32_t x = 0x12345678;
  for (uint8_t& b : Data) {
    // A linear congruential generator gives the same data on every run; bits 16 to 23 of each
    // state become the byte.
    x = x * 1103515245 + 12345;
    b = uint8_t(x >> 16);
  }
  // 0x3000 to 0x3BFF is three 1 KB sectors of 0xFF.
  std::fill(Data.begin() + 0x3000, Data.begin() + 0x3C00, 0xFF); // chunks to skip
  // CRC of the host's copy, compared later with the module's CRC.
  uint32_t HostCRC = CRC32_Update(0, Data.data(), Data.size());
  g_pfRealGoIntDis = reinterpret_cast<int (*)(void)>(RealEntry("XRELAYARM_GoIntDis"));
  ASSERT_NE(g_pfRealGoIntDis, nullptr);
  // From here every core run passes through CountingGoIntDis.
  ASSERT_EQ(PROBE_SetEntry("XRELAYARM_GoIntDis", reinterpret_cast<void*>(CountingGoIntDis)), 0);
  struct Case {
    const char* sFile;
    const char* sPrepare;
    // For the plain algorithm 61 runs is 64 sectors less the three blank ones, one run per
    // programmed 1 KB; the extended one runs the core at most once while programming.
    int MinRuns, MaxRuns; // while programming
  } aCase[] = {
      {"flm_main_64k.flm", "Executing Init(2)", 61, 61},
      {"flm_main_64k_ext.flm", "Executing KORVEN_FL_Prepare(2)", 0, 1},
  };
  for (const Case& c : aCase) {
    ClearRecorders();
    Algo A(c.sFile);
    FlashModuleHandle h;
    FlashModule* m = nullptr;
    ASSERT_EQ(OpenModule(A.Info, &h, &m), 0) << c.sFile << Join(g_Errors);
    ASSERT_EQ(m->EraseChip(&h), 0) << c.sFile << Join(g_Errors);
    EXPECT_EQ(ReadFlash(0x08000000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF)) << c.sFile;
    // The program op code makes Prepare initialise for programming, and the log must show that
    // prepare line exactly once.
    h.OpCode = FLASH_OP_PROGRAM;
    ASSERT_EQ(m->Prepare(&h, uint32_t(Data.size())), 0) << c.sFile << Join(g_Errors);
    FLASH_PROG_REQUEST Req{0, Data.data(), 64};
    g_NumRuns = 0;
    EXPECT_EQ(m->Program(&h, &Req), 0) << c.sFile << Join(g_Errors);
    EXPECT_GE(g_NumRuns, c.MinRuns) << c.sFile;
    EXPECT_LE(g_NumRuns, c.MaxRuns) << c.sFile;
    // Only the extended algorithm may skip this check; the plain one must take the else branch.
    if (m->Offers(FLASH_FUNC_VERIFY) && m->Offers(FLASH_FUNC_CRC)) {
      uint32_t Mismatch = 0, CRC = 0;
      EXPECT_EQ(m->Verify(&h, 0x08000000, uint32_t(Data.size()), Data.data(), &Mismatch), 0)
          << Join(g_Errors);
      EXPECT_EQ(m->CRC(&h, 0x08000000, uint32_t(Data.size()), Data.data(), &CRC), 0) << Join(g_Errors);
      EXPECT_EQ(CRC, HostCRC);
      // One byte off: verify names it, the CRC differs. The verify sends chunks that fill both
      // buffers (4 KB each here): a byte in the first and in the second half of a chunk, the last.
      for (uint32_t Off : {0x4567u, 0x5567u, 0xFFFFu}) {
        std::vector<uint8_t> Other = Data;
        Other[Off] ^= 0x01;
        EXPECT_EQ(m->Verify(&h, 0x08000000, uint32_t(Other.size()), Other.data(), &Mismatch), 1)
            << Off << Join(g_Errors);
        // Mismatch is the absolute address of the changed byte; 0x4567 and 0x5567 lie 0x1000 apart
        // in the 8 KB chunk from 0x4000, and 0xFFFF is the last byte.
        EXPECT_EQ(Mismatch, 0x08000000u + Off);
        EXPECT_EQ(m->CRC(&h, 0x08000000, uint32_t(Other.size()), Other.data(), &CRC), 1) << Join(g_Errors);
      }
    } else {
      EXPECT_EQ(std::string(c.sFile), "flm_main_64k.flm") << "the extended algorithm verifies on the target";
    }
    EXPECT_EQ(m->Restore(&h), 0) << c.sFile << Join(g_Errors);
    EXPECT_EQ(CountLines(g_Log, c.sPrepare), 1u) << c.sFile << "\n" << Join(g_Log);
    EXPECT_TRUE(g_Errors.empty()) << c.sFile << Join(g_Errors);
    EXPECT_EQ(ReadFlash(0x08000000, 0x10000), Data) << c.sFile;
    delete m;
  }
}

TEST_F(FlashTarget, ABankIsPreparedProgrammedAndRestoredThroughItsModule) {
  Connect();
  FlashBank Bank;
  ASSERT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x10000, false), 0) << Gui.Log;
  FlashModuleHandle h{1, 1, FLASH_OP_PREPARE, 0, 0, Bank.BaseAddr, Bank.Size};
  std::vector<uint8_t> Data(0x400, 0xA5);
  // The bank path: FLASH_PrepareBank, then FLASH_LogCPUSpeed, which logs 8000 kHz here.
  ASSERT_EQ(FLASH_PrepareBank(&h, &Bank, uint32_t(Data.size())), 0) << Gui.Log;
  FLASH_LogCPUSpeed(&Bank, &h);
  // Sector 5 starts at 0x08000000 + 5 * 0x400 = 0x08001400, which is read back after closing.
  ASSERT_EQ(Bank.pModule->EraseSectors(&h, 5, 1), 0) << Gui.Log;
  FLASH_PROG_REQUEST Req{5, Data.data(), 1};
  ASSERT_EQ(Bank.pModule->Program(&h, &Req), 0) << Gui.Log;
  ASSERT_EQ(FLASH_RestoreBank(&h, &Bank), 0) << Gui.Log;
  FLASH_CloseBank(&Bank);
  EXPECT_EQ(ReadFlash(0x08001400, 0x400), Data);
  for (const char* s : {"Start of preparing flash programming", "End of preparing flash programming",
                        "CPU is running at 8000 kHz.", "Start of restoring", "End of restoring"}) {
    EXPECT_TRUE(LogHas(s)) << s << "\n" << Gui.Log;
  }
  // The module's own step lines are not shown: the host installs no log function.
  EXPECT_FALSE(LogHas("Preparing RAMCode")) << Gui.Log;
  EXPECT_FALSE(LogHas("ERROR")) << Gui.Log;
}

} // namespace

namespace {

TEST_F(FlashTarget, TheLoaderScriptRunsAroundTheAlgorithm) {
  Connect();
  // Outside the work RAM, so that the marks stay.
  std::string Script = Dir + "/loader.xrs";
  // Prepare writes a mark at 0x20004800 and returns 48000000, Restore writes one 4 bytes higher;
  // both lie past the 0x4000-byte work RAM, which ends at 0x20004000.
  WriteAll(Script, "function FLASH_Prepare\n  write32 0x20004800 0x11111111\n  return 48000000\nend\n"
                   "function FLASH_Restore\n  write32 0x20004804 0x22222222\nend\n");
  FakeDescriptors();
  // The same script handed over as a file and compiled, with the loader.
  auto pfTranslate =
      reinterpret_cast<XRELAY_SCRIPT_TRANSLATE_FUNC*>(g_pfRealGetpFunc(XRELAY_PFUNC_SCRIPT_TRANSLATE));
  ASSERT_NE(pfTranslate, nullptr);
  uint8_t* pCompiled = nullptr;
  uint32_t CompiledSize = 0;
  ASSERT_EQ(pfTranslate(
                Script.c_str(), [](uint32_t n) { return std::malloc(n); }, &pCompiled, &CompiledSize),
            0);
  std::vector<uint8_t> Compiled(pCompiled, pCompiled + CompiledSize);
  std::free(pCompiled);
  // The first pass names the script file, the second gives the compiled bytes with no file name.
  for (bool AsFile : {true, false}) {
    g_sFakeScript = AsFile ? Script.c_str() : nullptr;
    if (!AsFile) g_FakeCompiledScript = Compiled;
    MCUDB_ClearLoaderCache();
    Gui.Log.clear();
    uint32_t aClear[2] = {};
    // Cleared each pass, so the marks read later come from this pass's script.
    ASSERT_EQ(XRELAYARM_WriteMemEx(0x20004800, 8, aClear, 0), 8);
    // Three library counters are read before, and must rise by 1, 1 and 2 for each form.
    int64_t Before[] = {NumPFuncCalls(19), NumPFuncCalls(20), NumPFuncCalls(65)};
    FlashBank Bank;
    ASSERT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x10000, false), 0)
        << AsFile << Gui.Log;
    FlashModuleHandle h{1, 1, FLASH_OP_PREPARE, 0, 0, Bank.BaseAddr, Bank.Size};
    ASSERT_EQ(FLASH_PrepareBank(&h, &Bank, 0x400), 0) << Gui.Log;
    FLASH_LogCPUSpeed(&Bank, &h);
    ASSERT_EQ(FLASH_RestoreBank(&h, &Bank), 0) << Gui.Log;
    FLASH_CloseBank(&Bank);
    // The script's clock is the clock from then on.
    EXPECT_TRUE(LogHas("CPU is running at 48000 kHz.")) << AsFile << Gui.Log;
    uint32_t aMark[2] = {};
    ASSERT_EQ(XRELAYARM_ReadMemEx(0x20004800, 8, aMark, 0), 8);
    EXPECT_EQ(aMark[0], 0x11111111u) << AsFile;
    EXPECT_EQ(aMark[1], 0x22222222u) << AsFile;
    EXPECT_EQ(NumPFuncCalls(19) - Before[0], 1) << AsFile;
    EXPECT_EQ(NumPFuncCalls(20) - Before[1], 1) << AsFile;
    EXPECT_EQ(NumPFuncCalls(65) - Before[2], 2) << AsFile;
    EXPECT_FALSE(LogHas("ERROR")) << AsFile << Gui.Log;
  }
}

TEST_F(FlashTarget, AScriptThatDoesNotTranslateFailsThePrepareOnce) {
  Connect();
  std::string Script = Dir + "/bad.xrs";
  // The jump command stops the translation, per the expected error.
  WriteAll(Script, "function FLASH_Prepare\n  jump 0x20000000\nend\n");
  FakeDescriptors();
  g_sFakeScript = Script.c_str();
  FlashBank Bank;
  ASSERT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x10000, false), 0) << Gui.Log;
  FlashModuleHandle h{1, 1, FLASH_OP_PREPARE, 0, 0, Bank.BaseAddr, Bank.Size};
  // Both prepares fail, yet the message appears once and the core stays halted.
  EXPECT_EQ(FLASH_PrepareBank(&h, &Bank, 0x400), -1);
  EXPECT_EQ(FLASH_PrepareBank(&h, &Bank, 0x400), -1);
  FLASH_CloseBank(&Bank);
  std::string Text =
      "ERROR: Flash bank @ 0x08000000: Failed to translate X-Relay script file associated with flash "
      "loader. X-Relay script file: " +
      Script;
  size_t n = 0;
  for (size_t p = Gui.Log.find(Text); p != std::string::npos; p = Gui.Log.find(Text, p + 1))
    n++;
  EXPECT_EQ(n, 1u) << Gui.Log;
  EXPECT_EQ(XRELAYARM_IsHalted(), 1);
}

} // namespace
