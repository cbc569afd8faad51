/*
 * The library's own loaders on the simulated AT32F425: the RAMCode of the AT32F425K8U7 run with
 * its image-start return, and the RAM-less loader of the AT32F425F8P7 driving the flash
 * controller from the probe, with the flash times on the virtual clock.
 */
#include "SimHarness.h"

#include <cstring>
#include <string>
#include <vector>

using namespace xrt;

namespace {

// The flash base that each loader is looked up at and probed through, and the RAM base that the
// RAMCode image is copied to.
constexpr uint32_t kFlash = 0x08000000u, kRAM = 0x20000000u;

// Asks the library's loader-descriptor function for the device's "Default" loader at the flash
// base. It returns null when that function is absent or returns nonzero, and otherwise stores the
// loader kind and hands back the descriptor's algorithm info.
const XRELAYARM_ALGO_INFO* AlgoInfoOf(const char* device, uint32_t* kind) {
  auto* loaderDesc = reinterpret_cast<XRELAY_LOADER_DESC_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_LOADER_DESC));
  XRELAYARM_LOADER_DESC desc{};
  desc.SizeOfStruct = sizeof desc;
  if (!loaderDesc || loaderDesc(XRELAYARM_DEVICE_GetIndex(device), kFlash, 0, "Default", &desc) != 0)
    return nullptr;
  *kind = desc.LoaderKind;
  return static_cast<const XRELAYARM_ALGO_INFO*>(desc.pAlgoInfo);
}

class InternalRAMCode : public SimTest {
protected:
  const XRELAYARM_ALGO_INFO* info_ = nullptr;
  uint32_t stack_ = 0, buffer_ = 0;
  void Load() {
    uint32_t kind = 0;
    info_ = AlgoInfoOf("AT32F425K8U7", &kind);
    ASSERT_NE(info_, nullptr);
    ASSERT_EQ(kind, 1u);
    uint32_t size = info_->aImageSize[XRELAYARM_ALGO_IMAGE_32];
    // The stack top lies above the image (rounded up to 8) plus StackSize and 64 more bytes
    // (rounded up to 16). For example, a 0x31A-byte image becomes 0x320 and a StackSize of 0x100
    // becomes 0x140, so stack_ is 0x20000460.
    stack_ = kRAM + ((size + 7) & ~7u) + ((info_->StackSize + 64 + 15) & ~15u);
    // The data buffer starts 32 bytes above the stack top, so the stack, which grows down from
    // stack_, cannot overwrite it.
    buffer_ = stack_ + 32;
    ASSERT_EQ(XRELAYARM_WriteMem(kRAM, size, info_->apImage[XRELAYARM_ALGO_IMAGE_32]), 0);
  }
  // Runs an entry: its r0, or -1 when the core stops elsewhere than the image start.
  int64_t Run(int entry, uint32_t r0, uint32_t r1 = 0, uint32_t r2 = 0) {
    // Registers 0 to 2 carry the arguments, 13 gets the stack top and 15 the entry address.
    // Register 16 gets only bit 24 set.
    const uint32_t regs[] = {0, 1, 2, 13, 15, 16};
    const uint32_t values[] = {r0, r1, r2, stack_, kRAM + info_->aEntry[entry], 0x01000000u};
    if (XRELAYARM_WriteRegs(regs, values, nullptr, 6) != 0 || XRELAYARM_GoIntDis() != 0) return -1;
    // Gives up with -1 after about a thousand polls that still find the core running.
    for (int polls = 0; XRELAYARM_IsHalted() == 0; polls++) {
      if (polls > 1000) return -1;
    }
    uint32_t pc = 0, result = 0;
    XRELAYARM_ReadReg(15, &pc);
    XRELAYARM_ReadReg(0, &result);
    // The result is int64_t so that -1 stays apart from any 32-bit r0, including 0xFFFFFFFF. r0
    // counts only when the core halted at the image's first halfword.
    return pc == kRAM ? int64_t(result) : -1;
  }
};

} // namespace

TEST_F(InternalRAMCode, HeaderAndEveryEntryOnTheChip) {
  OpenAndConnect();
  Load();
  const uint8_t* image = info_->apImage[XRELAYARM_ALGO_IMAGE_32];
  // The first halfword is read little-endian.
  EXPECT_EQ(image[0] | image[1] << 8, 0xBE00) << "the image starts with the breakpoint";
  EXPECT_EQ(info_->PageSizeShift, 10u);
  EXPECT_EQ(info_->AlgoNo, 1);
  for (int e :
       {XRELAYARM_ALGO_ENTRY_PROGRAM, XRELAYARM_ALGO_ENTRY_ERASE, XRELAYARM_ALGO_ENTRY_PREPARE,
        XRELAYARM_ALGO_ENTRY_RESTORE, XRELAYARM_ALGO_ENTRY_ERASE_CHIP, XRELAYARM_ALGO_ENTRY_BLANK_CHECK,
        XRELAYARM_ALGO_ENTRY_VERIFY, XRELAYARM_ALGO_ENTRY_CHECKSUM, XRELAYARM_ALGO_ENTRY_CRC}) {
    // Every entry offset must be odd and must lie inside the image.
    EXPECT_EQ(info_->aEntry[e] & 1u, 1u) << e;
    EXPECT_LT(info_->aEntry[e], info_->aImageSize[XRELAYARM_ALGO_IMAGE_32]) << e;
  }
  // The pattern is i*3+1 mod 256 over 0x800 bytes. Its byte sum is what the checksum entry must
  // return.
  std::vector<uint8_t> data(0x800);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = uint8_t(i * 3 + 1);
  uint32_t sum = 0;
  for (uint8_t b : data)
    sum += b;
  ASSERT_EQ(XRELAYARM_WriteMem(buffer_, 0x800, data.data()), 0);
  const uint32_t a = kFlash + 0x800;
  // Until PREPARE has run, both program and chip erase answer 6.
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_PROGRAM, a, 0x800, buffer_), 6) << "locked before prepare";
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_ERASE_CHIP, kFlash), 6) << "locked before prepare";
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_PREPARE, kFlash, 8000000), 0);
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_ERASE, a, 2, 0x800), 0x40000001);
  // The blank check answers 0 while all 0x800 bytes equal 0xFF, and 1 once they are programmed.
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_BLANK_CHECK, a, 0x800, 0xFF), 0);
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_PROGRAM, a, 0x800, buffer_), 0x40000000);
  EXPECT_EQ(Read(a, 0x800), data);
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_BLANK_CHECK, a, 0x800, 0xFF), 1);
  // When every byte matches, verify answers the address just past the range. After the byte at
  // 0x123 is flipped it answers a+0x123, the first mismatch.
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_VERIFY, a, 0x800, buffer_), a + 0x800);
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_CHECKSUM, a, 0x800), sum);
  // The host's CRC-32 of these bytes (reflected 0xEDB88320 from 0, no inversions), continued.
  uint32_t crc = 0x12345678u;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; k++)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_CRC, 0x12345678u, a, 0x800), crc);
  data[0x123] ^= 0xFF;
  ASSERT_EQ(XRELAYARM_WriteMem(buffer_, 0x800, data.data()), 0);
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_VERIFY, a, 0x800, buffer_), a + 0x123);
  // Programming two already programmed bytes is refused with 4.
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_PROGRAM, a, 2, buffer_), 4) << "programming over programmed cells";
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_ERASE_CHIP, kFlash), 0x40000001);
  EXPECT_EQ(Read(a, 4), std::vector<uint8_t>(4, 0xFF));
  // RESTORE locks the controller again, so the next erase answers 6 as before PREPARE.
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_RESTORE, kFlash), 0);
  EXPECT_EQ(Run(XRELAYARM_ALGO_ENTRY_ERASE, a, 1, 0x400), 6) << "locked again";
}

namespace {

// Load fetches the AT32F425F8P7 loader, which must be kind 11, and downloads its first image. It
// keeps the call and buffer-write functions that every later step goes through.
class RamLessLoader : public SimTest {
protected:
  const XRELAYARM_ALGO_INFO* info_ = nullptr;
  XRELAY_RAMLESS_CALL_FUNC* call_ = nullptr;
  XRELAY_RAMLESS_WRITE_FUNC* write_ = nullptr;
  void Load() {
    uint32_t kind = 0;
    info_ = AlgoInfoOf("AT32F425F8P7", &kind);
    ASSERT_NE(info_, nullptr);
    ASSERT_EQ(kind, 11u);
    auto* download =
        reinterpret_cast<XRELAY_RAMLESS_DOWNLOAD_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_RAMLESS_DOWNLOAD));
    call_ = reinterpret_cast<XRELAY_RAMLESS_CALL_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_RAMLESS_CALL));
    write_ = reinterpret_cast<XRELAY_RAMLESS_WRITE_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_RAMLESS_WRITE));
    ASSERT_TRUE(download && call_ && write_);
    ASSERT_EQ(download(info_->apImage[0], info_->aImageSize[0]), 0);
  }
  int Op(const char* function, uint32_t addr, uint32_t n) {
    // The block is 20 bytes: address, byte count, then the loader's three aParam words. A shorter
    // block is refused, as the bad-calls test shows.
    uint32_t block[5] = {addr, n, info_->aParam[0], info_->aParam[1], info_->aParam[2]};
    return call_(function, block, sizeof block);
  }
  int Prepare() {
    uint32_t block[3] = {0, kFlash, 0};
    return call_("FLASH_Prepare", block, sizeof block);
  }
};

} // namespace

TEST_F(RamLessLoader, DrivesTheControllerInVirtualTime) {
  OpenAndConnect();
  Load();
  EXPECT_EQ(info_->BufferSize, 0x800u);
  std::vector<uint8_t> data(0x800);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = uint8_t(i ^ 0xA5);
  // The data fills the whole 0x800-byte buffer from offset 0. One byte more is refused.
  ASSERT_EQ(write_(data.data(), 0, 0x800), 0);
  EXPECT_EQ(Op("FLASH_Program", kFlash + 0x400, 0x800), 6) << "locked before prepare";
  EXPECT_GT(Prepare(), 0) << "the clock";

  struct Case {
    const char* what;
    const char* function;
    uint32_t addr, n;
    int result;
    double minUs; // virtual time the step takes at least
  } const cases[] = {
      {"erase two sectors", "FLASH_Erase", kFlash + 0x400, 0x800, 0, 2 * 6500},
      {"program the buffer", "FLASH_Program", kFlash + 0x400, 0x800, 0, 0x400 * 42},
      {"past the flash", "FLASH_Program", kFlash + 0xFC00, 0x800, 8, 0},
      {"more than the buffer", "FLASH_Program", kFlash, 0x1000, 8, 0},
      {"half a sector", "FLASH_Erase", kFlash + 0x200, 0x400, 8, 0},
      {"over programmed cells", "FLASH_Program", kFlash + 0x400, 2, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t t0 = XRELAYARM_SIM_GetVirtualTimeUs();
    EXPECT_EQ(Op(c.function, c.addr, c.n), c.result);
    EXPECT_GE(double(XRELAYARM_SIM_GetVirtualTimeUs() - t0), c.minUs);
  }
  // The refused cases, including the half-sector erase at 0x200 that overlaps 0x400, leave the
  // programmed data intact.
  EXPECT_EQ(Read(kFlash + 0x400, 0x800), data);
  int64_t t0 = XRELAYARM_SIM_GetVirtualTimeUs();
  // A count of 0 erases the whole bank, which takes at least 32000 µs of virtual time.
  EXPECT_EQ(Op("FLASH_Erase", kFlash, 0), 0) << "the whole bank";
  EXPECT_GE(XRELAYARM_SIM_GetVirtualTimeUs() - t0, 32000);
  EXPECT_EQ(Read(kFlash + 0x400, 4), std::vector<uint8_t>(4, 0xFF));
  // The word starts as all ones, so the check below shows that FLASH_Restore wrote 0 back into it.
  uint32_t restore[1] = {0xFFFFFFFFu};
  EXPECT_EQ(call_("FLASH_Restore", restore, sizeof restore), 0);
  EXPECT_EQ(restore[0], 0u);
  EXPECT_EQ(Op("FLASH_Program", kFlash, 0x800), 6) << "locked again";
}

// A program or erase block may bound the step's time in its sixth word: a bank erase (32 ms on
// the virtual clock) outlasts 10 ms and answers the timeout status, within 100 ms or without a
// bound it succeeds.
TEST_F(RamLessLoader, AStepThatOutlastsItsBoundIsATimeout) {
  OpenAndConnect();
  Load();
  ASSERT_GT(Prepare(), 0);
  struct Case {
    uint32_t timeoutMs;
    int result;
  } const cases[] = {{0, 0}, {10, 3}, {100, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    // The sixth word makes the block 24 bytes, and a count of 0 selects the bank erase.
    uint32_t block[6] = {kFlash, 0, info_->aParam[0], info_->aParam[1], info_->aParam[2], c.timeoutMs};
    EXPECT_EQ(call_("FLASH_Erase", block, sizeof block), c.result);
  }
}

TEST_F(RamLessLoader, BadCallsFailWithATextAndChangeNothing) {
  OpenAndConnect();
  Load();
  ErrorTexts().clear();
  // This 8-byte block is shorter than the 20 bytes FLASH_Program needs.
  uint32_t small[2] = {};
  EXPECT_LT(call_("FLASH_Program", small, sizeof small), 0);
  EXPECT_TRUE(ErrorContains("\"FLASH_Program\" needs a parameter block of 20 bytes"));
  EXPECT_LT(Op("FLASH_Format", kFlash, 0), 0);
  EXPECT_TRUE(ErrorContains("no function \"FLASH_Format\""));
  // 0x801 bytes is one more than the 2048-byte buffer.
  std::vector<uint8_t> big(0x801);
  EXPECT_LT(write_(big.data(), 0, 0x801), 0);
  EXPECT_TRUE(ErrorContains("do not fit the buffer of 2048 bytes"));
  auto* close = reinterpret_cast<XRELAY_RAMLESS_CLOSE_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_RAMLESS_CLOSE));
  // After the loader is closed, every call fails, here Prepare with "no loader downloaded".
  ASSERT_EQ(close(), 0);
  EXPECT_LT(Prepare(), 0);
  EXPECT_TRUE(ErrorContains("no loader downloaded"));
}
