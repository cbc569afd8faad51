/* The flash-bank query (XRELAY_GetpFunc 70) over the simulator's device database. */
#include "SimHarness.h"

#include <cstring>
#include <string>

namespace xrt {
namespace {

class BankQuery : public SimTest {};

TEST_F(BankQuery, DescribesEachBankAndMarksTheMainFlash) {
  auto* query = reinterpret_cast<XRELAY_FLASH_BANK_QUERY_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_FLASH_BANK_QUERY));
  ASSERT_NE(query, nullptr);
  // The two static_asserts fix the record layout the query fills: 72 bytes with Flags at offset
  // 68, so the SizeOfStruct of 72 set below matches the type being passed.
  static_assert(sizeof(XRELAY_FLASH_BANK_QUERY) == 72);
  static_assert(offsetof(XRELAY_FLASH_BANK_QUERY, Flags) == 68);
  int idx = XRELAYARM_DEVICE_GetIndex("AT32F425C8T7");
  ASSERT_GE(idx, 0);
  // Expected values for each bank of the device; only the main flash case expects
  // XRELAY_FLASH_BANK_MAIN, and the other two expect Flags 0.
  struct Case {
    uint32_t base;
    const char* name;
    uint32_t size, sectors, loaders;
    uint8_t flags;
  } const cases[] = {
      {0x08000000, "Main flash", 0x10000, 64, 4, XRELAY_FLASH_BANK_MAIN},
      {0x1FFFE400, "Boot memory", 0x1000, 4, 1, 0},
      {0x1FFFF800, "User system data", 0x200, 1, 1, 0},
  };
  for (const Case& c : cases) {
    XRELAY_FLASH_BANK_QUERY q;
    // Filling the record with 0xA5 before the call means each checked field must have been written
    // by the query and cannot pass by being left at zero.
    memset(&q, 0xA5, sizeof q);
    q.SizeOfStruct = 72;
    ASSERT_EQ(query(idx, c.base, 0, &q), 0) << c.name;
    EXPECT_EQ(q.SizeOfStruct, 72u);
    EXPECT_EQ(q.BaseAddr, c.base);
    EXPECT_STREQ(q.acName, c.name);
    EXPECT_EQ(q.Size, c.size) << c.name;
    EXPECT_EQ(q.NumSectors, c.sectors) << c.name;
    EXPECT_EQ(q.NumLoaders, c.loaders) << c.name;
    EXPECT_EQ(q.Flags, c.flags) << c.name;
  }
}

TEST_F(BankQuery, RefusesWhatItDoesNotKnow) {
  auto* query = reinterpret_cast<XRELAY_FLASH_BANK_QUERY_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_FLASH_BANK_QUERY));
  int idx = XRELAYARM_DEVICE_GetIndex("AT32F425C8T7");
  // Three refusals: an address inside the main flash that is not a bank base, a device index past
  // the database, and a record size below 72. Each must return a negative value and leave the
  // given text in the error.
  struct Case {
    int device;
    uint32_t base, size;
    const char* error;
  } const cases[] = {
      {idx, 0x08000400, 72, "no flash bank at 0x08000400"},
      {100000, 0x08000000, 72, "Unknown device index 100000"},
      {idx, 0x08000000, 64, "record size 64"},
  };
  for (const Case& c : cases) {
    // The record is zero-initialised so that only SizeOfStruct differs from case to case.
    XRELAY_FLASH_BANK_QUERY q{};
    q.SizeOfStruct = c.size;
    EXPECT_LT(query(c.device, c.base, 0, &q), 0) << c.error;
    EXPECT_TRUE(ErrorContains(c.error)) << c.error;
  }
  // A null record pointer is also refused, but no error text is checked for it.
  EXPECT_LT(query(idx, 0x08000000, 0, nullptr), 0);
}

} // namespace
} // namespace xrt
