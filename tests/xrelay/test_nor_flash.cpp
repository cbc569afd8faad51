/* The board's NOR flash on its own (built from the library's source): the CFI query in the four
   bus configurations, the unlock cycles, status polling on the core's time, program and erase
   in the boot-block layout, the Intel write buffer and the error states. */
#include "xrelay/sim/NorFlash.h"

#include <gtest/gtest.h>

#include <string>

using namespace xr;

namespace {

// Pairs a virtual clock with a NorFlash configured on it. W asserts that a write is taken and R
// expects that a read is. Accesses marked core let polls wait on the clock, as the DQ7 test shows.
struct Bus {
  VirtualClock clock;
  NorFlash nor;
  explicit Bus(NorConfig cfg) {
    std::string err;
    EXPECT_EQ(nor.Configure(cfg, clock, err), 0) << err;
  }
  void W(uint32_t off, unsigned size, uint32_t v, bool core = false) {
    ASSERT_TRUE(nor.Write(off, size, v, core));
  }
  uint32_t R(uint32_t off, unsigned size, bool core = false) {
    uint32_t v = 0;
    EXPECT_TRUE(nor.Read(off, size, v, core));
    return v;
  }
  /* AMD command: the unlock cycles, then cmd at 0x555, in the bus's width. */
  void Amd(uint8_t cmd, unsigned width, uint32_t unit, uint32_t repl) {
    W(0x555 * unit, width, 0xAA * repl);
    W(0x2AA * unit, width, 0x55 * repl);
    W(0x555 * unit, width, cmd * repl);
  }
};

NorConfig Config(std::vector<std::string> parts, bool byteMode = false, bool afterUnlock = false) {
  NorConfig c;
  c.parts = std::move(parts);
  c.byteMode = byteMode;
  c.queryAfterUnlock = afterUnlock;
  return c;
}

/* The query as the host sends it, and the query byte q of chip k as the bus shows it. */
struct QueryCase {
  const char* what;
  NorConfig cfg;
  unsigned width;   /* bytes of the command write */
  uint32_t cmdAddr; /* where 0x98 goes */
  uint32_t cmdValue;
  // In the 2 x 16 bit case the stride is 4, so query byte 0x10 of chip 1 is read at 0x40 + 2.
  uint32_t stride; /* bus bytes per query byte */
};

TEST(NorFlash, AnswersTheCfiQueryInEveryBusConfiguration) {
  const QueryCase cases[] = {
      {"1 x 8 bit", Config({"Am29LV160DB"}, true), 1, 0xAA, 0x98, 2},
      {"1 x 16 bit", Config({"Am29LV160DB"}), 2, 0xAA, 0x98, 2},
      {"2 x 8 bit", Config({"Am29LV160DB", "Am29LV160DB"}, true), 2, 0xAA, 0x9898, 2},
      {"2 x 16 bit", Config({"Am29LV160DB", "Am29LV160DB"}), 4, 0x154, 0x00980098, 4},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bus b(c.cfg);
    EXPECT_EQ(b.nor.Size(), 0x200000u * c.cfg.parts.size());
    // A value written with no preceding command must leave the array readable. It is masked to the
    // write width, so 0x5678 is used for 2 bytes.
    b.W(0x10 * c.stride, c.width, 0x1234'5678u & ((1ull << (8 * c.width)) - 1)); // no command
    b.W(0, 1, 0xF0);
    b.W(c.cmdAddr, c.width, c.cmdValue);
    uint32_t chipBytes = c.cfg.byteMode ? 1 : 2;
    for (uint32_t k = 0; k < c.cfg.parts.size(); k++) {
      auto q = [&](uint32_t i) { return b.R(i * c.stride + k * chipBytes, 1); };
      EXPECT_EQ(q(0x10), 'Q');
      EXPECT_EQ(q(0x11), 'R');
      EXPECT_EQ(q(0x12), 'Y');
      EXPECT_EQ(q(0x13), 2u) << "AMD primary command set";
      // CFI gives the size as a power of two: 2^21 is 2 MB.
      EXPECT_EQ(q(0x27), 21u) << "2 MB";
      EXPECT_EQ(q(0x2C), 4u) << "regions";
      EXPECT_EQ(q(0x2D), 0u) << "one block of";
      EXPECT_EQ(q(0x2F), 0x40u) << "16 KB";
      EXPECT_EQ(q(0x4F), 2u) << "bottom boot";
    }
    // The reset value is masked to the write width, like the command.
    b.W(c.cmdAddr, c.width, 0xF0F0F0F0u & ((1ull << (8 * c.width)) - 1));
    EXPECT_EQ(b.R(0x10 * c.stride, 1), 0xFFu) << "reads the array again";
  }
}

TEST(NorFlash, PartAnsweringOnlyAfterTheUnlockCycles) {
  Bus b(Config({"Am29LV160DB"}, false, true));
  b.W(0xAA, 2, 0x98);
  EXPECT_EQ(b.R(0x20, 2), 0xFFFFu) << "the plain query is not answered";
  b.W(0, 2, 0xF0);
  // These are the 16-bit unlock addresses 0x5555 and 0x2AAA doubled, not the 0x555/0x2AA pair that
  // Amd uses.
  b.W(0xAAAA, 2, 0xAA);
  b.W(0x5554, 2, 0x55);
  b.W(0xAAAA, 2, 0x98);
  EXPECT_EQ(b.R(0x20, 2), uint32_t('Q'));
  EXPECT_EQ(b.R(0x22, 2), uint32_t('R'));
}

TEST(NorFlash, TopBootPartListsItsRegionsFromTheTopWithBootFlag3) {
  Bus b(Config({"Am29LV160DT"}));
  b.W(0xAA, 2, 0x98);
  EXPECT_EQ(b.R(0x4F * 2, 2), 3u);
  EXPECT_EQ(b.R(0x2F * 2, 2), 0x40u) << "first listed: the 16 KB boot block";
  // The fourth region record starts 12 query bytes past 0x2D. CFI stores the block count minus
  // one, so 30 means 31 blocks.
  EXPECT_EQ(b.R(0x2D * 2 + 12 * 2, 2), 30u) << "last listed: 31 blocks of 64 KB";
}

TEST(NorFlash, AmdProgramPollsDq7AndDq6OnTheCoresTime) {
  Bus b(Config({"Am29LV160DB"}));
  b.Amd(0xA0, 2, 2, 1);
  double t0 = b.clock.us;
  b.W(0x100, 2, 0x1234, true);
  uint32_t s1 = b.R(0x100, 2, true), s2 = b.R(0x100, 2, true);
  // Bit 7 of 0x34 is 0, so DQ7 reads 1 while the part is busy.
  EXPECT_EQ(s1 & 0x80, (~0x34u) & 0x80) << "DQ7 shows the complement while busy";
  EXPECT_EQ(s2, 0x1234u) << "the core's second poll waits for the end";
  EXPECT_DOUBLE_EQ(b.clock.us - t0, 11) << "the datasheet's word program time";
  // Two polls while busy toggle DQ6.
  b.Amd(0xA0, 2, 2, 1);
  b.W(0x102, 2, 0x00FF, true);
  // Reads not marked core do not wait, so the part is still busy and two polls see DQ6 toggle.
  b.nor.Read(0x102, 2, s1, false);
  b.nor.Read(0x102, 2, s2, false);
  EXPECT_NE(s1 & 0x40, s2 & 0x40);
}

TEST(NorFlash, AmdSectorEraseErasesOneBlockOfTheBootLayout) {
  Bus b(Config({"Am29LV160DB"}));
  // Zeros are programmed on both sides of the block boundaries at 0x4000 and 0x6000.
  for (uint32_t a : {0x3FFEu, 0x4000u, 0x5FFEu, 0x6000u}) {
    b.Amd(0xA0, 2, 2, 1);
    b.W(a, 2, 0);
  }
  double t0 = b.clock.us;
  b.Amd(0x80, 2, 2, 1);
  b.W(0xAAA, 2, 0xAA);
  b.W(0x554, 2, 0x55);
  // 0x30 at 0x4002 selects the first 8 KB block, 0x4000 to 0x5FFF, after the 0x80 setup and a
  // second unlock.
  b.W(0x4002, 2, 0x30);
  EXPECT_DOUBLE_EQ(b.clock.us - t0, 700000);
  EXPECT_EQ(b.R(0x3FFE, 2), 0u) << "16 KB boot block";
  EXPECT_EQ(b.R(0x4000, 2), 0xFFFFu) << "first 8 KB block";
  EXPECT_EQ(b.R(0x5FFE, 2), 0xFFFFu);
  EXPECT_EQ(b.R(0x6000, 2), 0u) << "second 8 KB block";
}

TEST(NorFlash, AmdProgrammingAOneOverAZeroSetsDq5UntilReset) {
  Bus b(Config({"Am29LV160DB"}));
  b.Amd(0xA0, 2, 2, 1);
  b.W(0x10, 2, 0x00F0);
  b.Amd(0xA0, 2, 2, 1);
  // 0x000F needs bits that 0x00F0 left at 0 to go back to 1. After reset the cell reads 0x00F0 &
  // 0x000F, which is 0.
  b.W(0x10, 2, 0x000F);
  EXPECT_EQ(b.R(0x10, 2) & 0x20, 0x20u);
  b.W(0, 2, 0xF0);
  EXPECT_EQ(b.R(0x10, 2), 0u) << "bits only ever clear";
}

TEST(NorFlash, TwoChipsEachProgramTheirOwnLanes) {
  Bus b(Config({"Am29LV160DB", "Am29LV800BB"}));
  b.Amd(0xA0, 4, 4, 0x00010001);
  b.W(0x8, 4, 0xBEEF1234);
  EXPECT_EQ(b.R(0x8, 4), 0xBEEF1234u);
  b.W(0x154, 4, 0x00980098);
  // The low lane is chip 0 with 2^21 bytes (0x15) and the high lane is chip 1 with 2^20 bytes
  // (0x14).
  EXPECT_EQ(b.R(0x27 * 4, 4), 0x00140015u) << "1 MB beside 2 MB";
}

TEST(NorFlash, IntelBufferProgramStatusAndBlockErase) {
  Bus b(Config({"28F320J3"}));
  b.W(0, 2, 0x98);
  EXPECT_EQ(b.R(0x13 * 2, 2), 1u) << "Intel primary command set";
  EXPECT_EQ(b.R(0x2A * 2, 2), 5u) << "32-byte write buffer";
  b.W(0, 2, 0xFF);
  double t0 = b.clock.us;
  b.W(0x40, 2, 0xE8, true);
  EXPECT_EQ(b.R(0x40, 2, true) & 0x80, 0x80u) << "buffer available";
  // The count is 15, the word count minus one, for the 16 words written next. The last of them
  // lands at 0x5E, which reads 0x10F.
  b.W(0x40, 2, 15, true);
  for (uint32_t i = 0; i < 16; i++)
    b.W(0x40 + 2 * i, 2, 0x100 + i, true);
  b.W(0x40, 2, 0xD0, true);
  EXPECT_EQ(b.R(0x40, 2, true) & 0x80, 0u) << "SR.7 busy";
  EXPECT_EQ(b.R(0x40, 2, true), 0x80u) << "SR.7 ready, no error";
  EXPECT_DOUBLE_EQ(b.clock.us - t0, 218);
  b.W(0, 2, 0xFF);
  EXPECT_EQ(b.R(0x5E, 2), 0x10Fu);
  // A one over a zero: SR.4, kept until cleared.
  b.W(0x40, 2, 0x40);
  b.W(0x40, 2, 0xFFFF);
  EXPECT_EQ(b.R(0x40, 2) & 0x10, 0x10u);
  // 0x50 clears the status register. Then 0x20 followed by 0xD0 at 0x20000 erases the block there,
  // which leaves the block holding 0x40 untouched.
  b.W(0, 2, 0x50);
  b.W(0, 2, 0x20);
  b.W(0x20000, 2, 0xD0);
  EXPECT_EQ(b.R(0, 2), 0x80u);
  b.W(0, 2, 0xFF);
  EXPECT_EQ(b.R(0x40, 2), 0x100u) << "the first block stays";
}

TEST(NorFlash, UnknownPartOrTooManyChipsAreRefused) {
  VirtualClock clock;
  NorFlash nor;
  std::string err;
  EXPECT_LT(nor.Configure(Config({"NoSuchPart"}), clock, err), 0);
  EXPECT_NE(err.find("NoSuchPart"), std::string::npos);
  // Three chips on one bus are refused.
  EXPECT_LT(nor.Configure(Config({"28F320J3", "28F320J3", "28F320J3"}), clock, err), 0);
}

} // namespace
