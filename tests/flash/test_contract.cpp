/*
 * What every flash module promises through its interface, run over each module against the
 * recording fake of the probe binding: a prepare and a restore that nest and give the target
 * back, the operations, the optional functions answering as the RAMCode says, a failure at each
 * step that fails the operation, is reported and still gives the target back, and a close that
 * returns every block the module took.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "data/CRC32.h"
#include "flash/FLASH.h"
#include "flash/FLASH_CMSIS.h"
#include "flash/FLASH_External.h"
#include "flash/FLASH_Internal.h"
#include "flash/FLASH_RAMLess.h"
#include "sys/SYS.h"
#include "tests/flash/FakeProbe.h"

namespace {

using namespace fakeprobe;

constexpr uint32_t kSectorSize = 0x400;
constexpr uint32_t kR0 = 0x12345678u, kLR = 0x08000321u; // the application's registers

// Where a module can be made to fail.
enum Step { STEP_PREPARE, STEP_ERASE, STEP_PROGRAM, STEP_RESTORE, STEP_GIVE_BACK_RAM };
const char* const apStepName[] = {"prepare", "erase", "program", "restore", "giving back the work RAM"};

// The operations the RAMCode-side answers are set for.
enum Op { OP_PREPARE, OP_ERASE, OP_PROGRAM, OP_RESTORE, OP_BLANK_CHECK, OP_CRC, OP_VERIFY };

// A CMSIS algorithm with the plain entries and the optional ones (offsets keep the Thumb bit).
uint8_t g_aCMSISImage[64];
CMSISInfo CMSISAlgo() {
  CMSISInfo Info{};
  Info.pImage = g_aCMSISImage;
  Info.ImageSize = sizeof(g_aCMSISImage);
  Info.PageSize = 0x100;
  Info.EmptyValue = 0xFF;
  Info.aRegion[0] = SectorRegion{64, kSectorSize, 0};
  for (int32_t& e : Info.aEntryOffset)
    e = -1;
  Info.aEntryOffset[MCUDB_ENTRY_INIT] = 0x01;
  Info.aEntryOffset[MCUDB_ENTRY_UNINIT] = 0x05;
  Info.aEntryOffset[MCUDB_ENTRY_ERASE_SECTOR] = 0x09;
  Info.aEntryOffset[MCUDB_ENTRY_PROGRAM_PAGE] = 0x0D;
  Info.aEntryOffset[MCUDB_ENTRY_BLANK_CHECK] = 0x15;
  Info.aEntryOffset[MCUDB_ENTRY_CALC_CRC] = 0x19;
  Info.aEntryOffset[MCUDB_ENTRY_VERIFY] = 0x1D;
  Info.PrgDataAddr = 0x30;
  Info.TimeoutProgram = 1000;
  Info.TimeoutErase = 1000;
  return Info;
}
// The RAMCode entry of an operation, as the fake core sees the PC the call starts at.
uint64_t CMSISEntry(Op o) {
  const uint32_t aOff[] = {0x01, 0x09, 0x0D, 0x05, 0x15, 0x19, 0x1D};
  return kRAM + aOff[o];
}
// The probe library's RAMCode of the fake (Algo) with the optional entries added.
uint64_t ProbeEntry(Op o) {
  const uint32_t aOff[] = {0x31, 0x21, 0x11, 0x35, 0x41, 0x45, 0};
  return o == OP_VERIFY ? 0 : kRAM + aOff[o];
}

// One module type and how the fake makes it open and fail.
struct ModuleRow {
  const char* sName;
  const FlashModuleType* pType;
  int Kind;
  bool UsesWorkRAM; // saves and restores the work RAM
  uint64_t (*pfEntry)(Op o);
};
void PrintTo(const ModuleRow& r, std::ostream* os) {
  *os << r.sName;
}

class ModuleContract : public FakeProbe, public ::testing::WithParamInterface<ModuleRow> {
protected:
  FlashModuleHandle H{};
  SectorRegion aSector[2] = {{64, kSectorSize, 0}, {0, 0, 0}};
  CMSISInfo Info = CMSISAlgo();
  FlashModule* M = nullptr; // the open module

  void SetUp() override {
    FakeProbe::SetUp();
    A.Info.aEntry[XRELAYARM_ALGO_ENTRY_BLANK_CHECK] = 0x41;
    A.Info.aEntry[XRELAYARM_ALGO_ENTRY_CRC] = 0x45;
    A.Info.aEntry[XRELAYARM_ALGO_ENTRY_ERASE_CHIP] = 0x25;
  }
  void TearDown() override {
    Close();
    FakeProbe::TearDown();
  }
  // A fresh fake with the application's registers, and the module opened on it: 0 or -1.
  int Open() {
    Close();
    Fresh();
    FLASH_BANK_CONTEXT Ctx{};
    Ctx.Kind = GetParam().Kind;
    Ctx.BankAddr = kFlash;
    Ctx.paSectors = aSector;
    Ctx.pProbeAlgoInfo = &A.Info;
    Ctx.CMSIS = Info;
    Ctx.Target = g_Target;
    if (Ctx.Kind == FLASH_KIND_EXTERNAL) {
      // One 16-bit AMD chip of 64 sectors of 1 KB that answers the CFI query at its base.
      Ctx.abOrg[2] = 16;
      Ctx.abOrg[3] = 1;
      uint8_t q[FLASH_EXT_QUERY_BYTES] = {};
      q[0x10] = 'Q', q[0x11] = 'R', q[0x12] = 'Y', q[0x13] = 2, q[0x27] = 16, q[0x2C] = 1;
      q[0x2D] = 63, q[0x2F] = kSectorSize / 256;
      for (uint32_t i = 0x10; i < FLASH_EXT_QUERY_BYTES; i++)
        F.Mem[kFlash + 0x20 + 2 * (i - 0x10)] = q[i];
    }
    M = GetParam().pType->pfOpen(&Ctx, CollectError);
    if (M == nullptr) return -1;
    H = FlashModuleHandle{0, 0, FLASH_OP_PREPARE, 0, 0, kFlash, 64 * kSectorSize};
    M->Host.pfReadMem = [](uint32_t a, uint32_t n, void* p) { return ReadMemEx(a, n, p, 0); };
    return 0;
  }
  // A fake without faults, holding the application's registers.
  void Fresh() {
    F = Fake{};
    F.Reg[0] = kR0;
    F.Reg[14] = kLR;
    F.HaltAtLR = GetParam().Kind == FLASH_KIND_CMSIS_FILE;
    F.pAlgoInfo = &A.Info;
  }
  void Close() {
    delete M;
    M = nullptr;
  }
  void Answer(Op o, uint64_t Result) {
    if (GetParam().pfEntry) F.ResultOf[GetParam().pfEntry(o)] = Result;
  }
  void Fail(Step s) {
    if (GetParam().Kind == FLASH_KIND_RAMLESS) {
      const char* const apFunc[] = {"FLASH_Prepare", "FLASH_Erase", "FLASH_Program"};
      if (s == STEP_RESTORE) F.CloseResult = -1;
      if (s < STEP_RESTORE) F.CallResultOf[apFunc[s]] = s == STEP_PREPARE ? -1 : 1;
      return;
    }
    const Op aOp[] = {OP_PREPARE, OP_ERASE, OP_PROGRAM, OP_RESTORE};
    if (s == STEP_GIVE_BACK_RAM) {
      F.WARestoreResult = -1;
    } else {
      Answer(aOp[s], 1);
    }
  }
  // The application's registers are back and, where the module uses it, the work RAM.
  void ExpectGivenBack(int WARestores = 1) {
    EXPECT_EQ(F.Reg[0], kR0);
    EXPECT_EQ(F.Reg[14], kLR);
    EXPECT_EQ(F.WARestores, GetParam().UsesWorkRAM ? WARestores : 0);
  }
  int EraseTwo() { return M->EraseSectors(&H, 2, 2); }
  int ProgramTwo() {
    std::vector<uint8_t> Data(2 * kSectorSize);
    for (size_t i = 0; i < Data.size(); i++)
      Data[i] = uint8_t(i * 7 + 3);
    FLASH_PROG_REQUEST Req{2, Data.data(), 2};
    return M->Program(&H, &Req);
  }
};

TEST_P(ModuleContract, PrepareNestsAndTheLastRestoreGivesTheTargetBack) {
  ASSERT_EQ(Open(), 0) << (F.Errors.empty() ? "" : F.Errors[0]);
  ASSERT_EQ(M->Prepare(&H, 0x100), 0);
  ASSERT_EQ(M->Prepare(&H, 0x100), 0);
  EXPECT_EQ(M->Restore(&H), 0);
  EXPECT_EQ(F.WARestores, 0) << "a nested restore keeps the target";
  EXPECT_EQ(M->Restore(&H), 0);
  ExpectGivenBack();
  EXPECT_EQ(M->Restore(&H), -1) << "a restore without a prepare";
  EXPECT_TRUE(F.Errors.empty()) << F.Errors[0];
}

TEST_P(ModuleContract, OperationsSucceedAndEachGivesTheTargetBack) {
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(EraseTwo(), 0);
  ExpectGivenBack(1);
  EXPECT_EQ(M->EraseChip(&H), 0);
  ExpectGivenBack(2);
  EXPECT_EQ(ProgramTwo(), 0);
  ExpectGivenBack(3);
  EXPECT_TRUE(F.Errors.empty()) << F.Errors[0];
}

// The optional functions a module offers pass on what the RAMCode answers.
TEST_P(ModuleContract, OptionalFunctionsAnswerAsTheRAMCodeDoes) {
  ASSERT_EQ(Open(), 0);
  uint32_t Addr = kFlash + 2 * kSectorSize;
  std::vector<uint8_t> Data(kSectorSize, 0x5A);
  if (M->Offers(FLASH_FUNC_BLANK_CHECK)) {
    for (int Blank : {0, 1}) {
      Answer(OP_BLANK_CHECK, uint64_t(Blank));
      EXPECT_EQ(M->BlankCheck(&H, Addr, kSectorSize), Blank);
    }
  }
  if (M->Offers(FLASH_FUNC_CRC)) {
    uint32_t Want = CRC32_Update(0, Data.data(), kSectorSize), CRC = 0;
    for (uint32_t Answered : {Want, Want ^ 1}) {
      Answer(OP_CRC, Answered);
      EXPECT_EQ(M->CRC(&H, Addr, kSectorSize, Data.data(), &CRC), Answered == Want ? 0 : 1);
      EXPECT_EQ(CRC, Answered);
    }
  }
  if (M->Offers(FLASH_FUNC_VERIFY)) {
    // The RAMCode answers the address after the last byte that matched (one page: one request).
    uint32_t Mismatch = 0;
    Answer(OP_VERIFY, Addr + 0x100);
    EXPECT_EQ(M->Verify(&H, Addr, 0x100, Data.data(), &Mismatch), 0);
    Answer(OP_VERIFY, Addr + 0x10);
    EXPECT_EQ(M->Verify(&H, Addr, 0x100, Data.data(), &Mismatch), 1);
    EXPECT_EQ(Mismatch, Addr + 0x10);
  }
  if (M->Offers(FLASH_FUNC_READ)) {
    for (uint32_t i = 0; i < 0x20; i++)
      F.Mem[Addr + i] = uint8_t(i + 1);
    uint8_t ab[0x20] = {};
    EXPECT_EQ(M->Read(&H, Addr, sizeof(ab), ab), 0);
    EXPECT_EQ(ab[0x1F], 0x20);
  }
  EXPECT_EQ(F.Reg[0], kR0);
  EXPECT_TRUE(F.Errors.empty()) << F.Errors[0];
}

// A failure at any step fails the operation with a message and gives the target back; the
// next operation starts from scratch (no prepare is left counted).
TEST_P(ModuleContract, AFailureAtEachStepIsReportedAndGivesTheTargetBack) {
  struct Case {
    Step Where;
    bool Program; // else erase
  } aCase[] = {
      {STEP_PREPARE, false}, {STEP_ERASE, false},  {STEP_RESTORE, false},       {STEP_PREPARE, true},
      {STEP_PROGRAM, true},  {STEP_RESTORE, true}, {STEP_GIVE_BACK_RAM, false},
  };
  for (const Case& c : aCase) {
    if (c.Where == STEP_GIVE_BACK_RAM && !GetParam().UsesWorkRAM) continue;
    SCOPED_TRACE(std::string(apStepName[c.Where]) + (c.Program ? ", program" : ", erase"));
    ASSERT_EQ(Open(), 0);
    Fail(c.Where);
    EXPECT_LT(c.Program ? ProgramTwo() : EraseTwo(), 0);
    EXPECT_FALSE(F.Errors.empty());
    ExpectGivenBack();
    EXPECT_TRUE(F.Halted) << "the target is left halted";
    Fresh(); // the fault cleared
    EXPECT_EQ(c.Program ? ProgramTwo() : EraseTwo(), 0) << (F.Errors.empty() ? "" : F.Errors[0]);
    ExpectGivenBack();
  }
}

// Giving the target back after a failed prepare is checked like the last restore.
TEST_P(ModuleContract, AFailedPrepareThatCannotGiveTheRAMBackSaysSo) {
  if (!GetParam().UsesWorkRAM) GTEST_SKIP() << "the module uses no target RAM";
  ASSERT_EQ(Open(), 0);
  Fail(STEP_PREPARE);
  F.WARestoreResult = -1;
  EXPECT_LT(EraseTwo(), 0);
  bool Said = false;
  for (const std::string& s : F.Errors)
    Said = Said || s.find("Could not restore target RAM.") != std::string::npos;
  EXPECT_TRUE(Said) << F.Errors.size();
}

// A core in AArch64 state gets its registers back with all 64 bits, whichever module ran.
TEST_P(ModuleContract, AnAArch64CoreGetsItsRegistersBackWhole) {
  const uint64_t kX0 = 0x1122334455667788ull;
  Info.Is64 = 1;
  g_Target.Core = 0x14000000u;
  ASSERT_EQ(Open(), 0);
  F.DeviceFamily = 20;
  F.Reg[41] = 0; // PSTATE: AArch64
  F.PCReg = 33;
  F.LRReg = 30;
  F.Reg[0] = kX0;
  EXPECT_EQ(EraseTwo(), 0) << (F.Errors.empty() ? "" : F.Errors[0]);
  EXPECT_EQ(F.Reg[0], kX0);
}

TEST_P(ModuleContract, CloseGivesBackEveryBlockTheModuleTook) {
  int Before = SYS_MEM_CountBlocks(nullptr);
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(EraseTwo(), 0);
  Close();
  EXPECT_EQ(SYS_MEM_CountBlocks(nullptr), Before);
}

const ModuleRow aModule[] = {
    {"CMSIS", &FLASH_ModuleCMSIS, FLASH_KIND_CMSIS_FILE, true, CMSISEntry},
    {"Internal", &FLASH_ModuleInternal, FLASH_KIND_INTERNAL, true, ProbeEntry},
    {"External", &FLASH_ModuleExternal, FLASH_KIND_EXTERNAL, true, ProbeEntry},
    {"RAMLess", &FLASH_ModuleRAMLess, FLASH_KIND_RAMLESS, false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(EveryModule, ModuleContract, ::testing::ValuesIn(aModule),
                         [](const ::testing::TestParamInfo<ModuleRow>& i) {
                           return std::string(i.param.sName);
                         });

} // namespace
