/*
 * The External (Normal) module: parsing of CFI query bytes with the boot-block and region rules
 * (no target), and the module against the simulated board's NOR flash: the query in the bus
 * configurations, parts that answer only behind the unlock cycles, chips that differ, and
 * programming, erasing and checking through the probe library's CFI RAMCode.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "data/CRC32.h"
#include "flash/FLASH.h"
#include "flash/FLASH_External.h"
#include "mcudb/MCUDB.h"
#include "sys/SYS.h"
#include "tests/SimProject.h"
#include "tests/flash/FlashTestUtil.h"

namespace {

// RecError and RecLog are the error and log callbacks handed to the module; each test clears these
// collectors before every case so that the expectations see only that case's messages.
std::vector<std::string> g_Errors, g_Log;
void RecError(const char* s) {
  g_Errors.push_back(s);
}
void RecLog(const char* s) {
  g_Log.push_back(s);
}

/*********************************************************************
 * Parsing (no target)
 */
// The query bytes of one chip: "QRY", a primary command set, device size 2^SizeShift, the
// regions {blocks, block size} in the order given.
struct Query {
  // One byte per query offset, zero where a test sets nothing: "QRY" sits at 0x10..0x12, the
  // primary command set at 0x13..0x14, and the size shift at 0x27.
  uint8_t q[FLASH_EXT_QUERY_BYTES];
  // Each region takes four bytes from 0x2D on: the block count minus one, then the block size in
  // units of 256, both low byte first. For example, {31, 0x10000} gives b = 30 and u = 0x100, so
  // the bytes are 1E 00 00 01. Device size is 2^SizeShift, so 21 means 2 MB.
  Query(uint16_t Primary, int SizeShift, std::vector<std::pair<uint32_t, uint32_t>> Regions) {
    std::memset(q, 0, sizeof(q));
    q[0x10] = 'Q', q[0x11] = 'R', q[0x12] = 'Y';
    q[0x13] = uint8_t(Primary), q[0x14] = uint8_t(Primary >> 8);
    q[0x27] = uint8_t(SizeShift);
    q[0x2C] = uint8_t(Regions.size());
    for (size_t i = 0; i < Regions.size(); i++) {
      uint32_t b = Regions[i].first - 1, u = Regions[i].second / 256;
      q[0x2D + 4 * i] = uint8_t(b), q[0x2E + 4 * i] = uint8_t(b >> 8);
      q[0x2F + 4 * i] = uint8_t(u), q[0x30 + 4 * i] = uint8_t(u >> 8);
    }
  }
  // Returns the query itself so that the cases can chain extra bytes onto a constructed chip.
  Query& Set(int i, uint8_t v) {
    q[i] = v;
    return *this;
  }
};

// One parse case: the chip's query, the chip count, and the type, write buffer, regions and single
// log line that the parser must produce.
struct ParseCase {
  const char* sWhat;
  Query Chip;
  int NumChips;
  uint32_t Type, WriteBuffer;
  std::vector<XRELAYARM_SECTOR_REGION> Regions;
  const char* sLog; // the region message, or null
};

TEST(FlashExternalParse, TypesBuffersBootBlocksAndRegions) {
  const std::vector<std::pair<uint32_t, uint32_t>> Bottom = {
      {1, 0x4000}, {2, 0x2000}, {1, 0x8000}, {31, 0x10000}};
  const std::vector<std::pair<uint32_t, uint32_t>> Top = {
      {31, 0x10000}, {1, 0x8000}, {2, 0x2000}, {1, 0x4000}};
  const std::vector<XRELAYARM_SECTOR_REGION> BottomLayout = {
      {1, 0x4000, 0}, {2, 0x2000, 0}, {1, 0x8000, 0}, {31, 0x10000, 0}};
  // These cases show the expected results. Two chips double every block size and the write buffer
  // (32 becomes 64). The AMD type changes from 1 to 16 only at a 32-byte buffer. Size shift 22 is
  // 4 MB, which 32 blocks of 0x20000 already fill, so the second region is dropped and logged. No
  // regions at all gives one block of 2^20 = 0x100000.
  const ParseCase aCase[] = {
      {"AMD, bottom boot", Query(2, 21, Bottom), 1, 1, 0, BottomLayout, nullptr},
      {"AMD, top boot listed from the top (flag 3 at 0x4F)",
       Query(2, 21, Top).Set(0x15, 0x40).Set(0x4F, 3),
       1,
       1,
       0,
       {{1, 0x4000, 0}, {2, 0x2000, 0}, {1, 0x8000, 0}, {31, 0x10000, 0}},
       nullptr},
      {"flag 3 without the table at 0x40 keeps the order",
       Query(2, 21, Top).Set(0x15, 0x31).Set(0x4F, 3),
       1,
       1,
       0,
       {{31, 0x10000, 0}, {1, 0x8000, 0}, {2, 0x2000, 0}, {1, 0x4000, 0}},
       nullptr},
      {"table at 0x41 with 1 at 0x47",
       Query(2, 21, Top).Set(0x15, 0x41).Set(0x47, 1),
       1,
       1,
       0,
       {{1, 0x4000, 0}, {2, 0x2000, 0}, {1, 0x8000, 0}, {31, 0x10000, 0}},
       nullptr},
      {"two chips: block sizes of both",
       Query(2, 21, Bottom),
       2,
       1,
       0,
       {{1, 0x8000, 0}, {2, 0x4000, 0}, {1, 0x10000, 0}, {31, 0x20000, 0}},
       nullptr},
      {"AMD with a 16-byte buffer stays type 1",
       Query(2, 24, {{128, 0x20000}}).Set(0x2A, 4),
       1,
       1,
       16,
       {{128, 0x20000, 0}},
       nullptr},
      {"AMD with a 32-byte buffer",
       Query(2, 24, {{128, 0x20000}}).Set(0x2A, 5),
       1,
       16,
       32,
       {{128, 0x20000, 0}},
       nullptr},
      {"AMD with a 32-byte buffer on two chips",
       Query(2, 24, {{128, 0x20000}}).Set(0x2A, 5),
       2,
       16,
       64,
       {{128, 0x40000, 0}},
       nullptr},
      {"Intel extended", Query(1, 22, {{32, 0x20000}}).Set(0x2A, 5), 1, 10, 32, {{32, 0x20000, 0}}, nullptr},
      {"Intel standard",
       Query(3, 21, {{8, 0x2000}, {31, 0x10000}}),
       1,
       2,
       0,
       {{8, 0x2000, 0}, {31, 0x10000, 0}},
       nullptr},
      {"one region the whole device, a second announced",
       Query(2, 22, {{32, 0x20000}, {8, 0x2000}}),
       1,
       1,
       0,
       {{32, 0x20000, 0}},
       "Found 2 regions, but region 1 already occupies the whole flash."},
      {"the same on two chips",
       Query(2, 22, {{32, 0x20000}, {8, 0x2000}}),
       2,
       1,
       0,
       {{32, 0x40000, 0}},
       "Found 2 regions, but region 1 already occupies the whole flash."},
      {"no regions: one block of the device", Query(2, 20, {}), 1, 1, 0, {{1, 0x100000, 0}}, nullptr},
  };
  for (const ParseCase& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    g_Errors.clear();
    g_Log.clear();
    // Both chips get the same bytes, so the multi-chip cases see identical devices and must not be
    // refused.
    uint8_t aa[2][FLASH_EXT_QUERY_BYTES];
    std::memcpy(aa[0], c.Chip.q, sizeof(c.Chip.q));
    std::memcpy(aa[1], c.Chip.q, sizeof(c.Chip.q));
    XRELAYARM_CFI_GEOMETRY g;
    ASSERT_EQ(FLASH_EXT_ParseCFI(aa, c.NumChips, 2 * uint32_t(c.NumChips), &g, RecError, RecLog), 0);
    EXPECT_TRUE(g_Errors.empty());
    EXPECT_STREQ(g.acTag, "CFI");
    EXPECT_EQ(g.Type, c.Type);
    EXPECT_EQ(g.WriteBufferSize, c.WriteBuffer);
    EXPECT_EQ(g.NumChips, uint32_t(c.NumChips));
    // Counts the regions the parser filled in: an entry with zero sectors ends the list, and there
    // are at most 8.
    size_t n = 0;
    while (n < 8 && g.aRegion[n].NumSectors)
      n++;
    ASSERT_EQ(n, c.Regions.size());
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(g.aRegion[i].NumSectors, c.Regions[i].NumSectors) << i;
      EXPECT_EQ(g.aRegion[i].SectorSize, c.Regions[i].SectorSize) << i;
    }
    if (c.sLog) {
      EXPECT_EQ(g_Log, std::vector<std::string>{c.sLog});
    } else {
      // The message after << is built only when the expectation fails, so front() is never called
      // on an empty log.
      EXPECT_TRUE(g_Log.empty()) << g_Log.front();
    }
  }
}

TEST(FlashExternalParse, RefusesWhatIsNoCfiDeviceAndChipsThatDiffer) {
  Query Good(2, 21, {{1, 0x4000}, {2, 0x2000}, {1, 0x8000}, {31, 0x10000}});
  Query Other(2, 20, {{1, 0x4000}, {2, 0x2000}, {1, 0x8000}, {15, 0x10000}});
  // A copy of the good chip with the 'R' of "QRY" replaced, so its tag no longer matches.
  Query NoQry = Query(Good).Set(0x11, 'X');
  struct Case {
    const char* sWhat;
    // The cases hold references; the Query objects they point to are locals that outlive the
    // array.
    const Query& a;
    const Query& b;
    int NumChips;
    const char* sError;
  } aCase[] = {
      {"no QRY", NoQry, NoQry, 1, "Could not find CFI compliant flash device"},
      {"no QRY on the second chip", Good, NoQry, 2, "Could not find CFI compliant flash device"},
      {"two chips of different geometry", Good, Other, 2,
       "Flash devices differs in multi-chip flash configuration"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    g_Errors.clear();
    uint8_t aa[2][FLASH_EXT_QUERY_BYTES];
    std::memcpy(aa[0], c.a.q, sizeof(aa[0]));
    std::memcpy(aa[1], c.b.q, sizeof(aa[1]));
    XRELAYARM_CFI_GEOMETRY g;
    // A refusal must return -1 and report exactly one error, which is the expected text.
    EXPECT_EQ(FLASH_EXT_ParseCFI(aa, c.NumChips, 4, &g, RecError, RecLog), -1);
    EXPECT_EQ(g_Errors, std::vector<std::string>{c.sError});
  }
}

/*********************************************************************
 * Against the simulated board
 */
BANK_INFO g_Bank;
// These are set in SetUp from the device database; TargetInfo reads g_Core, and every
// FLASH_OpenBank call passes g_Device.
int g_Device = -1;
uint32_t g_Core = 0;

// The target the bank is opened on.
FLASH_TARGET_INFO TargetInfo() {
  FLASH_TARGET_INFO t{};
  t.Core = g_Core;
  t.RAMAddr = 0x20000000;
  t.RAMSize = 0x5000;
  return t;
}

// Keeps the probe library mapped for the run, as the other flash tests do.
void* g_pPinnedLibrary = dlopen(TFORGE_PROGRAM_DIR "libxrelayarm.so", RTLD_NOW);

// This is the bank base set in g_Bank, which is why the expected messages name 0x60000000 and
// 0x60004000.
constexpr uint32_t kNor = 0x60000000;

class ExternalBank : public SimProbeTest<LogGUI> {
protected:
  // The function returns early if the simulator fixture failed, so the device lookup never runs on
  // a broken set-up.
  void SetUp() override {
    SimProbeTest::SetUp();
    if (HasFatalFailure()) return;
    g_Device = MCUDB_FindDevice("AT32F425C8T7-NOR");
    ASSERT_GE(g_Device, 0);
    g_Core = MCUDB_GetCore(g_Device);
    // The bank starts from zero with auto-detection and a default of one 16-bit chip. The bus
    // cases override the bit width and chip count after calling Board.
    std::memset(&g_Bank, 0, sizeof(g_Bank));
    g_Bank.BaseAddr = kNor;
    g_Bank.AutoDetect = 1;
    g_Bank.OrgNumBits = 16;
    g_Bank.OrgNumChips = 1;
  }
  // The hooks are reset and the probe is closed first, because an assertion that fails mid-test
  // can leave the probe open.
  void TearDown() override {
    ft::ResetHooksAndProbe();
    SimProbeTest::TearDown();
  }
  // The board with these [Probe] lines, connected and halted.
  void Board(const std::string& Lines) {
    Configure("Device = AT32F425C8T7-NOR\n" + Lines);
    ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
    ASSERT_EQ(XRELAYARM_TIF_Select(XRELAYARM_TIF_SWD), 0);
    ASSERT_EQ(XRELAYARM_CORE_Select(g_Core), 0);
    ASSERT_EQ(XRELAYARM_SetSpeed(4000), 0);
    ASSERT_EQ(XRELAYARM_Connect(), 0);
    ASSERT_EQ(XRELAYARM_Halt(), 0);
  }
  // A handle that is zero apart from the bank address and size, taken from the bank as opened.
  FlashModuleHandle Handle(FlashBank& b) {
    FlashModuleHandle h{};
    h.BankAddr = b.BaseAddr;
    h.BankSize = b.Size;
    return h;
  }
  // Reads through the probe and expects the full byte count to come back.
  std::vector<uint8_t> Read(uint32_t Addr, uint32_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(XRELAYARM_ReadMemEx(Addr, n, v.data(), 0), int(n));
    return v;
  }
  bool LogHas(const std::string& s) { return Gui.Has(s); }
};

// The multiplier is the number of chips side by side, by which both the bank size and the block
// sizes grow.
struct BusCase {
  const char* sWhat;
  const char* sLines;
  int Bits, Chips;
  uint32_t Multiplier; // block sizes of the chips together
};

// Each case configures a new board and closes the probe at the end, so that the next Board call
// can open it again.
TEST_F(ExternalBank, DeterminesTheLayoutInEveryBusConfiguration) {
  const BusCase aCase[] = {
      {"1 x 8 bit", "NorFlash = Am29LV160DB\nNorFlashByteMode = 1\n", 8, 1, 1},
      {"1 x 16 bit", "NorFlash = Am29LV160DB\n", 16, 1, 1},
      {"1 x 16 bit, query only behind the unlock cycles",
       "NorFlash = Am29LV160DB\nNorFlashQueryAfterUnlock = 1\n", 16, 1, 1},
      {"1 x 16 bit, top boot", "NorFlash = Am29LV160DT\n", 16, 1, 1},
      {"2 x 8 bit", "NorFlash = Am29LV160DB, Am29LV160DB\nNorFlashByteMode = 1\n", 8, 2, 2},
      {"2 x 16 bit", "NorFlash = Am29LV160DB, Am29LV160DB\n", 16, 2, 2},
  };
  for (const BusCase& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    Board(c.sLines);
    g_Bank.OrgNumBits = uint8_t(c.Bits);
    g_Bank.OrgNumChips = uint8_t(c.Chips);
    Gui.Log.clear();
    FlashBank Bank;
    ASSERT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x80000000u, true), 0) << Gui.Log;
    EXPECT_STREQ(Bank.pModule->Name(), "External (Normal)");
    // One chip gives 0x200000 bytes, so two chips expect 0x400000.
    EXPECT_EQ(Bank.Size, 0x200000u * c.Multiplier);
    bool Top = std::string(c.sLines).find("160DT") != std::string::npos;
    // The bank lists regions from the lowest address. A bottom-boot chip starts with one 16 KB
    // block, and a top-boot chip starts with its 31 blocks of 64 KB, each size multiplied by the
    // chip count.
    SectorRegion First =
        Top ? SectorRegion{31, 0x10000 * c.Multiplier, 0} : SectorRegion{1, 0x4000 * c.Multiplier, 0};
    EXPECT_EQ(Bank.aRegion[0].NumSectors, First.NumSectors);
    EXPECT_EQ(Bank.aRegion[0].SectorSize, First.SectorSize);
    // The fifth entry must be empty because these chips have four regions.
    EXPECT_EQ(Bank.aRegion[4].NumSectors, 0u);
    // After the query the chip must be back in read-array mode, where the erased array reads 0xFF.
    EXPECT_EQ(Read(kNor, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << "left reading the array";
    FLASH_CloseBank(&Bank);
    XRELAYARM_Close();
  }
}

// Each case must fail to open, log both the specific error and the bank-level error, and free
// every memory block it took.
TEST_F(ExternalBank, RefusesChipsThatDifferAndBusesItCannotQuery) {
  struct Case {
    const char* sWhat;
    const char* sLines;
    int Bits, Chips;
    const char* sError;
  } aCase[] = {
      {"two 16-bit chips of different geometry", "NorFlash = Am29LV160DB, Am29LV800BB\n", 16, 2,
       "Flash devices differs in multi-chip flash configuration"},
      {"one chip of 32 bits", "NorFlash = Am29LV160DB\n", 32, 1,
       "Read CFI info: Unsupported flash config (1 x 32 bits). Please contact "},
      {"nothing answers the query",
       "NorFlash = Am29LV160DB\nNorFlashQueryAfterUnlock = 1\nNorFlashByteMode = 1\n", 8, 1,
       "Could not find CFI compliant flash device"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    Board(c.sLines);
    g_Bank.OrgNumBits = uint8_t(c.Bits);
    g_Bank.OrgNumChips = uint8_t(c.Chips);
    Gui.Log.clear();
    // This is counted before the open so that the count after the refused open can be compared
    // with it.
    int Blocks = SYS_MEM_CountBlocks(nullptr);
    FlashBank Bank;
    EXPECT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x80000000u, true), -1);
    EXPECT_TRUE(LogHas(c.sError)) << Gui.Log;
    EXPECT_TRUE(LogHas("Error while determining flash info (Bank 0 @ 0x60000000)")) << Gui.Log;
    EXPECT_EQ(SYS_MEM_CountBlocks(nullptr), Blocks);
    XRELAYARM_Close();
  }
}

// On the bottom-boot chip, sectors 1 and 2 are the two 8 KB blocks at 0x4000 and 0x6000. The data
// fills only the first one, and the second stays 0xFF.
TEST_F(ExternalBank, ProgramsErasesAndChecksThroughTheRamCode) {
  Board("NorFlash = Am29LV160DB\n");
  FlashBank Bank;
  ASSERT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x80000000u, true), 0) << Gui.Log;
  FlashModuleHandle h = Handle(Bank);
  FlashModule* m = Bank.pModule;
  // Sectors 1 and 2 (8 KB each at 0x4000) with data, half of it blank.
  std::vector<uint8_t> Data(0x4000, 0xFF);
  for (size_t i = 0; i < 0x2000; i++)
    Data[i] = uint8_t(i * 13 + 5);
  // Start at sector 1 and program two sectors.
  FLASH_PROG_REQUEST Req{1, Data.data(), 2};
  ASSERT_EQ(m->Program(&h, &Req), 0) << Gui.Log;
  EXPECT_EQ(Read(kNor + 0x4000, 0x4000), Data);
  ASSERT_TRUE(m->Offers(FLASH_FUNC_CRC));
  ASSERT_TRUE(m->Offers(FLASH_FUNC_BLANK_CHECK));
  uint32_t CRC = 0;
  // The RAMCode's CRC must match the host's CRC32 of the same 16 KB.
  EXPECT_EQ(m->CRC(&h, kNor + 0x4000, 0x4000, Data.data(), &CRC), 0);
  EXPECT_EQ(CRC, CRC32_Update(0, Data.data(), 0x4000));
  // A blank check returns 0 for an erased range and 1 where data was written.
  EXPECT_EQ(m->BlankCheck(&h, kNor + 0x6000, 0x2000), 0);
  EXPECT_EQ(m->BlankCheck(&h, kNor + 0x4000, 0x2000), 1);
  // Programming over what is there fails with the chip's error and names the address.
  Gui.Log.clear();
  // Writing 0x5A over the patterned sector 1 without erasing it first must fail.
  std::vector<uint8_t> Other(0x2000, 0x5A);
  FLASH_PROG_REQUEST Over{1, Other.data(), 1};
  EXPECT_EQ(m->Program(&h, &Over), -1);
  EXPECT_TRUE(LogHas("Programming failed @ address 0x60004000 (program error)")) << Gui.Log;
  // Erasing sector 1 leaves sector 2 and the boot block.
  ASSERT_EQ(m->EraseSectors(&h, 1, 1), 0) << Gui.Log;
  EXPECT_EQ(m->BlankCheck(&h, kNor + 0x4000, 0x2000), 0);
  ASSERT_EQ(m->Program(&h, &Over), 0) << Gui.Log;
  EXPECT_EQ(Read(kNor + 0x4000, 0x2000), Other);
  ASSERT_EQ(m->EraseChip(&h), 0) << Gui.Log;
  // The whole chip is erased: read back by the probe, and blank checked by the RAMCode where it
  // was programmed (a blank check of all 2 MB in the emulated core may outlast its time limit,
  // which is host time, on a loaded machine).
  EXPECT_EQ(Read(kNor, 0x200000), std::vector<uint8_t>(0x200000, 0xFF));
  EXPECT_EQ(m->BlankCheck(&h, kNor, 0x10000), 0);
  // Each operation downloaded the RAMCode again; one copy of it is kept, none after closing.
  EXPECT_EQ(SYS_MEM_CountBlocks("RAMCODE: Image"), 1);
  FLASH_CloseBank(&Bank);
  EXPECT_EQ(SYS_MEM_CountBlocks("RAMCODE: Image"), 0);
}

// A few bytes to program: the layout still gets the RAM that the RAMCode needs beside them.
TEST_F(ExternalBank, AFewBytesAreProgrammedAndChecked) {
  // This test goes through FLASH_PrepareBank and FLASH_RestoreBank around the program and CRC
  // calls, with a count of 16 passed to the prepare.
  Board("NorFlash = Am29LV160DB\n");
  FlashBank Bank;
  ASSERT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x80000000u, true), 0) << Gui.Log;
  FlashModuleHandle h = Handle(Bank);
  // Only the 16 bytes with data are compared after the restore; the rest of the sector is 0xFF.
  std::vector<uint8_t> Data(0x2000, 0xFF); // sector 1 (8 KB at 0x4000), 16 bytes of it with data
  for (size_t i = 0; i < 16; i++)
    Data[i] = uint8_t(0xA0 + i);
  ASSERT_EQ(FLASH_PrepareBank(&h, &Bank, 16), 0) << Gui.Log;
  FLASH_PROG_REQUEST Req{1, Data.data(), 1};
  EXPECT_EQ(Bank.pModule->Program(&h, &Req), 0) << Gui.Log;
  ASSERT_TRUE(Bank.pModule->Offers(FLASH_FUNC_CRC));
  uint32_t CRC = 0;
  EXPECT_EQ(Bank.pModule->CRC(&h, kNor + 0x4000, 16, Data.data(), &CRC), 0) << Gui.Log;
  EXPECT_EQ(FLASH_RestoreBank(&h, &Bank), 0) << Gui.Log;
  EXPECT_EQ(Read(kNor + 0x4000, 16), std::vector<uint8_t>(Data.begin(), Data.begin() + 16));
  FLASH_CloseBank(&Bank);
}

// Thumb B.W from Addr to Target.
void BranchW(uint32_t Addr, uint32_t Target, uint16_t* pHw) {
  // The offset is relative to the instruction address plus 4. As an example, an offset of -0x3A
  // gives S = I1 = I2 = 1, so J1 = J2 = 1, and the halfwords come out as 0xF7FF and 0xBFE3.
  int32_t Off = int32_t(Target - (Addr + 4));
  uint32_t S = Off < 0 ? 1 : 0, I1 = (uint32_t(Off) >> 23) & 1, I2 = (uint32_t(Off) >> 22) & 1;
  // This computes NOT(I XOR S) for each J bit, masked to one bit.
  uint32_t J1 = (~I1 ^ S) & 1, J2 = (~I2 ^ S) & 1;
  // The first halfword holds the sign and offset bits 21..12; the second holds J1, J2 and offset
  // bits 11..1.
  pHw[0] = uint16_t(0xF000 | S << 10 | ((uint32_t(Off) >> 12) & 0x3FF));
  pHw[1] = uint16_t(0x9000 | J1 << 13 | J2 << 11 | ((uint32_t(Off) >> 1) & 0x7FF));
}

// A RAMCode whose restore answers an error fails the restore with a text, not silently.
TEST_F(ExternalBank, ARAMCodeRestoreThatFailsSaysSo) {
  Board("NorFlash = Am29LV160DB\n");
  FlashBank Bank;
  ASSERT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x80000000u, true), 0) << Gui.Log;
  FlashModuleHandle h = Handle(Bank);
  FlashModule* m = Bank.pModule;
  // The handle is marked as a prepare before Prepare is called.
  h.OpCode = FLASH_OP_PREPARE;
  ASSERT_EQ(m->Prepare(&h, 0x1000), 0) << Gui.Log;
  // The restore entry of the downloaded RAMCode becomes "movs r0, #5" and a branch back to the
  // image start, whose breakpoint ends the call.
  ASSERT_TRUE(m->Offers(FLASH_FUNC_CFI_GEOMETRY));
  XRELAYARM_CFI_GEOMETRY g;
  ASSERT_EQ(m->GetCFIGeometry(&h, &g), 0);
  auto pfInfo = reinterpret_cast<XRELAY_ALGO_INFO_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_ALGO_INFO));
  ASSERT_NE(pfInfo, nullptr);
  auto pInfo =
      static_cast<const XRELAYARM_ALGO_INFO*>(pfInfo(g_Core, kNor, reinterpret_cast<const uint8_t*>(&g)));
  ASSERT_NE(pInfo, nullptr);
  // The restore entry offset with its Thumb bit cleared, added to the work RAM base where the
  // RAMCode lies.
  uint32_t Entry = 0x20000000 + (pInfo->aEntry[XRELAYARM_ALGO_ENTRY_RESTORE] & ~1u);
  // The first halfword is 0x2005; the next two receive the branch.
  uint16_t aCode[3] = {0x2005};
  BranchW(Entry + 2, 0x20000000, aCode + 1);
  // The patch is written after Prepare, so the restore call runs the patched code instead of the
  // downloaded one.
  ASSERT_EQ(XRELAYARM_WriteMemEx(Entry, sizeof(aCode), aCode, 0), int(sizeof(aCode)));
  Gui.Log.clear();
  EXPECT_EQ(m->Restore(&h), -1);
  EXPECT_TRUE(LogHas("RAMCode-sided Restore() failed")) << Gui.Log;
  FLASH_CloseBank(&Bank);
}

TEST_F(ExternalBank, WorkRamAndRegistersAreGivenBack) {
  Board("NorFlash = 28F320J3\n");
  FlashBank Bank;
  ASSERT_EQ(FLASH_OpenBank(&Bank, g_Bank, 0, g_Device, TargetInfo(), 0x80000000u, true), 0) << Gui.Log;
  // The whole 0x5000-byte work RAM gets a pattern so that any byte the module fails to restore
  // would show in the comparison.
  std::vector<uint8_t> RAM(0x5000);
  for (size_t i = 0; i < RAM.size(); i++)
    RAM[i] = uint8_t(i * 7 + 1);
  ASSERT_EQ(XRELAYARM_WriteMemEx(0x20000000, uint32_t(RAM.size()), RAM.data(), 0), int(RAM.size()));
  // SP and R0 are set to values that the module must put back once programming has finished.
  ASSERT_EQ(XRELAYARM_WriteReg(13, 0x20001230), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(0, 0x12345678), 0);
  FlashModuleHandle h = Handle(Bank);
  std::vector<uint8_t> Data(0x20000);
  for (size_t i = 0; i < Data.size(); i++)
    Data[i] = uint8_t(i ^ (i >> 8));
  // One full 128 KB block, sector 0 of this chip.
  FLASH_PROG_REQUEST Req{0, Data.data(), 1};
  ASSERT_EQ(Bank.pModule->Program(&h, &Req), 0) << Gui.Log;
  EXPECT_EQ(Read(kNor, 0x20000), Data) << "through the Intel write buffer";
  EXPECT_EQ(Read(0x20000000, 0x5000), RAM);
  uint32_t sp = 0, r0 = 0;
  XRELAYARM_ReadReg(13, &sp);
  XRELAYARM_ReadReg(0, &r0);
  EXPECT_EQ(sp, 0x20001230u);
  EXPECT_EQ(r0, 0x12345678u);
  FLASH_CloseBank(&Bank);
}

} // namespace

// LeakSanitizer calls this function for its default suppressions; leaks reported inside
// libunicorn.so are ignored.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libunicorn.so\n";
}
