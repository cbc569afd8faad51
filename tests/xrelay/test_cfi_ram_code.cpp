/* The CFI RAMCode that function 14 hands out, run on the simulated core against the board's
   NOR flash: erase, program, CRC, blank check and verify in every bus configuration and both
   command sets, with the datasheet times on the virtual clock and the errors the chips report. */
#include "SimHarness.h"

#include <cstring>
#include <string>
#include <vector>

using namespace xrt;

namespace {

// kNorBase is the flash address given to the algorithm query and used by every read and entry
// call; kRam is where the image is loaded and where a finished entry must stop.
constexpr uint32_t kNorBase = 0x60000000u, kRam = 0x20000000u;

// Reflected CRC-32 with polynomial 0xEDB88320, a starting value of 0 and no final inversion, used
// to check the CRC entry's result. (0u - (crc & 1u)) is all ones when the low bit is set, so the
// polynomial is XORed in without a branch. Empty input gives 0.
uint32_t HostCrc(const std::vector<uint8_t>& d) {
  uint32_t crc = 0;
  for (uint8_t b : d) {
    crc ^= b;
    for (int k = 0; k < 8; k++)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

// The "CFI" tag is copied with its terminating zero (4 bytes). Regions after the given ones stay
// zero from the value initialisation.
XRELAYARM_CFI_GEOMETRY Geometry(uint32_t type, uint32_t busBytes, uint32_t chips, uint32_t buffer,
                                std::vector<XRELAYARM_SECTOR_REGION> regions) {
  XRELAYARM_CFI_GEOMETRY g{};
  memcpy(g.acTag, "CFI", 4);
  g.Type = type;
  g.WriteBufferSize = buffer;
  g.BusBytes = busBytes;
  g.NumChips = chips;
  for (size_t i = 0; i < regions.size(); i++)
    g.aRegion[i] = regions[i];
  return g;
}

/* The 2 MB bottom-boot AMD part, its sector sizes times the number of chips. */
std::vector<XRELAYARM_SECTOR_REGION> Am29LV160DB(uint32_t n) {
  // Each entry is {count, size, 0}. With n = 2 interleaved chips every size doubles, so the first
  // sector grows from 0x4000 to 0x8000, which is where the two-chip cases place their second
  // sector.
  return {{1, 0x4000 * n, 0}, {2, 0x2000 * n, 0}, {1, 0x8000 * n, 0}, {31, 0x10000 * n, 0}};
}

class CfiRamCode : public SimTest {
protected:
  const XRELAYARM_ALGO_INFO* AlgoInfo(const void* org, uint32_t core = 0x0E0000FFu) {
    auto pf = reinterpret_cast<XRELAY_ALGO_INFO_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_ALGO_INFO));
    // Returns null when the function table has no algorithm query or when the query refuses this
    // core or organisation.
    return pf ? static_cast<const XRELAYARM_ALGO_INFO*>(pf(core, kNorBase, static_cast<const uint8_t*>(org)))
              : nullptr;
  }
  void Load(const XRELAYARM_CFI_GEOMETRY& g) {
    info_ = AlgoInfo(&g);
    ASSERT_NE(info_, nullptr);
    const uint8_t* image = info_->apImage[XRELAYARM_ALGO_IMAGE_32];
    uint32_t size = info_->aImageSize[XRELAYARM_ALGO_IMAGE_32];
    ASSERT_EQ(image[0] | image[1] << 8, 0xBE00) << "the image starts with its breakpoint";
    ASSERT_EQ(XRELAYARM_WriteMem(kRam, size, image), 0);
    // The stack top lies past the image rounded up to 8 bytes, plus StackSize plus a 64-byte
    // margin. For example, size 0x1F1 and StackSize 0x200 give stack_ 0x20000438 and buffer_
    // 0x20000458, so the buffer sits above the descending stack.
    stack_ = kRam + ((size + 7) & ~7u) + info_->StackSize + 64;
    buffer_ = stack_ + 32;
  }
  /* Runs entry op with r0-r2; its r0, or -1 when the core did not return to the image start. */
  int64_t Run(int op, uint32_t r0, uint32_t r1 = 0, uint32_t r2 = 0) {
    const uint32_t regs[] = {0, 1, 2, 13, 15, 16};
    const uint32_t values[] = {r0, r1, r2, stack_, kRam + info_->aEntry[op], 0x01000000u};
    // A zero entry offset means the image has no such operation, so nothing runs.
    if (info_->aEntry[op] == 0 || XRELAYARM_WriteRegs(regs, values, nullptr, 6) != 0 ||
        XRELAYARM_GoIntDis() != 0)
      return -1;
    // A core still running after more than 100000 polls counts as a failed run.
    for (int polls = 0; XRELAYARM_IsHalted() == 0; polls++)
      if (polls > 100000) return -1;
    uint32_t pc = 0, r = 0;
    XRELAYARM_ReadReg(15, &pc);
    XRELAYARM_ReadReg(0, &r);
    // A finished entry returns to the breakpoint at the image start; a halt anywhere else yields
    // -1.
    return pc == kRam ? int64_t(r) : -1;
  }
  int64_t Program(uint32_t off, const std::vector<uint8_t>& data) {
    EXPECT_EQ(XRELAYARM_WriteMem(buffer_, uint32_t(data.size()), data.data()), 0);
    // Data is staged in buffer_, then the entry gets r0 as the flash address, r1 as the length and
    // r2 as the source.
    return Run(XRELAYARM_ALGO_ENTRY_PROGRAM, kNorBase + off, uint32_t(data.size()), buffer_);
  }
  double Us() { return double(XRELAYARM_SIM_GetVirtualTimeUs()); }

  const XRELAYARM_ALGO_INFO* info_ = nullptr;
  uint32_t stack_ = 0, buffer_ = 0;
};

struct BusCase {
  const char* what;
  const char* config;
  XRELAYARM_CFI_GEOMETRY geometry;
  uint32_t second; /* offset of the second sector */
  double eraseUs;  /* the part's sector erase time */
};

TEST_F(CfiRamCode, ErasesProgramsAndChecksInEveryBusConfiguration) {
  const BusCase cases[] = {
      {"AMD 1 x 8 bit", "NorFlash = Am29LV160DB\nNorFlashByteMode = 1\n",
       Geometry(1, 1, 1, 0, Am29LV160DB(1)), 0x4000, 700000},
      {"AMD 1 x 16 bit", "NorFlash = Am29LV160DB\n", Geometry(1, 2, 1, 0, Am29LV160DB(1)), 0x4000, 700000},
      {"AMD 2 x 8 bit", "NorFlash = Am29LV160DB, Am29LV160DB\nNorFlashByteMode = 1\n",
       Geometry(1, 2, 2, 0, Am29LV160DB(2)), 0x8000, 700000},
      {"AMD 2 x 16 bit", "NorFlash = Am29LV160DB, Am29LV160DB\n", Geometry(1, 4, 2, 0, Am29LV160DB(2)),
       0x8000, 700000},
      {"Intel 1 x 16 bit, write buffer", "NorFlash = 28F320J3\n", Geometry(10, 2, 1, 32, {{32, 0x20000, 0}}),
       0x20000, 1000000},
      {"Intel 2 x 16 bit, write buffer", "NorFlash = 28F320J3, 28F320J3\n",
       Geometry(10, 4, 2, 64, {{32, 0x40000, 0}}), 0x40000, 1000000},
      {"Intel 1 x 16 bit, word program", "NorFlash = 28F160C3B\n",
       Geometry(10, 2, 1, 0, {{8, 0x2000, 0}, {31, 0x10000, 0}}), 0x2000, 500000},
  };
  // The 300-byte pattern is longer than either write buffer used below (32 or 64 bytes).
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = uint8_t(i * 7 + 1);
  for (const BusCase& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(c.config);
    OpenAndConnect();
    Load(c.geometry);
    ASSERT_EQ(Run(XRELAYARM_ALGO_ENTRY_PREPARE, kNorBase), 0);
    // Programming needs erased cells: the first sector gets data first, the erase of the
    // second must leave it.
    ASSERT_EQ(Program(0, {0x11, 0x22, 0x33, 0x44}), 0);
    double t0 = Us();
    ASSERT_EQ(Run(XRELAYARM_ALGO_ENTRY_ERASE, kNorBase + c.second, 1, 0), 0);
    // Elapsed virtual time must be at least the part's erase time and less than 100 ms more than
    // that.
    EXPECT_GE(Us() - t0, c.eraseUs);
    EXPECT_LT(Us() - t0, c.eraseUs + 100000) << "the core waits for the erase, it does not spin through it";
    // Starting at offset 4 gives a start that is not sector-aligned.
    ASSERT_EQ(Program(c.second + 4, data), 0);
    EXPECT_EQ(Read(kNorBase + c.second + 4, uint32_t(data.size())), data);
    // The first sector's 4 bytes show that the erase was confined to the second sector.
    EXPECT_EQ(Read(kNorBase, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    // An r0 of 0 matches HostCrc's starting value.
    EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_CRC, 0, kNorBase + c.second + 4, uint32_t(data.size())),
              HostCrc(data));
    // The data ends at second + 304, so 256 bytes from second + 400 are still erased (result 0);
    // the range from the sector start covers the data (result 1).
    EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_BLANK_CHECK, kNorBase + c.second + 400, 256, 0xFF), 0);
    EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_BLANK_CHECK, kNorBase + c.second, 256, 0xFF), 1);
    ASSERT_EQ(XRELAYARM_WriteMem(buffer_, uint32_t(data.size()), data.data()), 0);
    // When everything matches, verify returns the address just past the last byte compared.
    EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_VERIFY, kNorBase + c.second + 4, uint32_t(data.size()), buffer_),
              kNorBase + c.second + 4 + data.size());
    // A bit that is 0 cannot be programmed back to 1.
    EXPECT_EQ(Program(c.second + 4, std::vector<uint8_t>(4, 0xFF)), 4);
    XRELAYARM_Close();
    // The cells stay with the probe's state.
    OpenAndConnect();
    EXPECT_EQ(Read(kNorBase + c.second + 4, uint32_t(data.size())), data);
    XRELAYARM_Close();
    // Removing the state folder gives the next case fresh flash contents.
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/state'").c_str()), 0);
  }
}

TEST_F(CfiRamCode, ChipEraseClearsTheWholeBank) {
  Configure("NorFlash = Am29LV400BB\n");
  OpenAndConnect();
  // The regions add up to 0x80000 bytes, so 0x7FFFE is the bank's last halfword.
  Load(Geometry(1, 2, 1, 0, {{1, 0x4000, 0}, {2, 0x2000, 0}, {1, 0x8000, 0}, {7, 0x10000, 0}}));
  ASSERT_EQ(Program(0, {0, 0}), 0);
  ASSERT_EQ(Program(0x7FFFE, {0, 0}), 0);
  double t0 = Us();
  ASSERT_EQ(Run(XRELAYARM_ALGO_ENTRY_ERASE_CHIP, kNorBase), 0);
  // The virtual clock must advance by at least 11 s for the chip erase.
  EXPECT_GE(Us() - t0, 11000000.0);
  EXPECT_EQ(Read(kNorBase, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(Read(kNorBase + 0x7FFFE, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST_F(CfiRamCode, ABoardWithoutNorFlashOrWithAnUnknownPart) {
  OpenAndConnect();
  uint8_t b = 0;
  EXPECT_NE(XRELAYARM_ReadMem(kNorBase, 1, &b), 0) << "nothing answers on the external bus";
  XRELAYARM_Close();
  Configure("NorFlash = Am29LV999\n");
  const char* err = XRELAYARM_OpenEx(nullptr, &CollectError);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("invalid value \"Am29LV999\" for NorFlash"), std::string::npos) << err;
}

TEST_F(CfiRamCode, OnlyCfiGeometriesOnCortexMGetTheRamCode) {
  // Four bytes without the "CFI" tag, so the query must treat them as a bank organisation and
  // refuse them.
  uint8_t bankOrg[4] = {1, 3, 16, 1};
  XRELAYARM_CFI_GEOMETRY g = Geometry(1, 2, 1, 0, Am29LV160DB(1));
  EXPECT_EQ(AlgoInfo(bankOrg), nullptr) << "a bank organisation";
  EXPECT_EQ(AlgoInfo(&g, 0x090001FFu), nullptr) << "an ARM9 core";
  XRELAYARM_CFI_GEOMETRY bad = Geometry(7, 2, 1, 0, Am29LV160DB(1));
  EXPECT_EQ(AlgoInfo(&bad), nullptr) << "an unknown command set";
  EXPECT_NE(AlgoInfo(&g), nullptr);
  // Repeated queries with one geometry return the same record pointer.
  EXPECT_EQ(AlgoInfo(&g), AlgoInfo(&g)) << "one record per geometry";
}

} // namespace
