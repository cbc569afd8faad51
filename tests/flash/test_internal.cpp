/*
 * The RAMCode runner with the probe library's RAMCode, and the Internal (Normal) and Internal
 * (RAMLess) modules through a recording fake of the probe binding: the registers a call sets
 * per core family, where a stop counts as returned, the image patch, the work RAM layout, the
 * modules' success codes and texts, and what the RAM-less module does when the probe lacks one
 * of its functions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "flash/FLASH_Internal.h"
#include "flash/FLASH_RAMLess.h"
#include "flash/RAMCODE_Runner.h"
#include "tests/flash/FakeProbe.h"
#include "tests/flash/FlashTestUtil.h"

namespace {

using namespace fakeprobe;

// ---------------------------------------------------------------------------------------------
// Runner

class ProbeRunner : public FakeProbe {
protected:
  RAMCodeRunner R;
  void TearDown() override {
    RAMCODE_Free(&R);
    FakeProbe::TearDown();
  }
  int Start(int DeviceFamily, uint32_t CoreId, int Kind = 1, bool AArch64 = false) {
    RAMCODE_InitProbeAlgo(&R, &A.Info, FLASH_IsBackgroundKind(Kind));
    R.pfErrorOut = CollectError;
    if (RAMCODE_SetCore(&R, DeviceFamily, CoreId, AArch64) < 0) return -1;
    if (RAMCODE_CalcProbeLayout(&R, 0x2000, 0x400, 1) < 0) return -1;
    return RAMCODE_Download(&R, kRAM);
  }
  RAMCODE_REQUEST Program() { return ft::ProgramRequest(kFlash); }
};

// Per family: the registers of a call (a subset, by value; entry 0x11, stack top = S) and where
// a stop counts as returned or not.
TEST_F(ProbeRunner, RegistersAndReturnOfEveryFamily) {
  // Layout: image 64, stack 200 + 64 -> header at (64 + 264) rounded up to 16 = 336.
  const uint32_t S = kRAM + 336, E = kRAM + 0x11;
  struct Case {
    const char* sWhat;
    int Code;
    uint32_t CoreId;
    bool AArch64;
    uint32_t PCReg;
    std::vector<std::pair<uint32_t, uint64_t>> Regs;
    std::vector<std::pair<int64_t, bool>> Stops; // PC - base, returned
    std::map<uint32_t, uint64_t> OnHalt;
    const char* sFailText; // of the first stop that does not count
  } aCase[] = {
      {"Cortex-M",
       14,
       kCoreM4,
       false,
       15,
       {{16, 0x01000000}, {13, S}, {15, E}, {0, kFlash + 0x400}, {1, 0x100}},
       {{0, true}, {2, true}, {1, false}, {4, false}},
       {},
       "PC of target system has unexpected value after programming sector. (PC = 0x20000001)!"},
      {"family 2",
       2,
       0x02000000,
       false,
       21,
       {{19, 0x2700}, {18, S}, {20, E}},
       {{0, true}, {2, true}, {4, false}},
       {},
       "PC of target system has unexpected value after programming sector. (PC = 0x20000004, SR = "
       "0x00002700)!"},
      {"family 2, SR changed",
       2,
       0x02000000,
       false,
       21,
       {},
       {{0, false}},
       {{19, 0x2500}},
       "SR of target system has unexpected value after programming sector. (PC = 0x20000000, SR = "
       "0x00002500)!"},
      {"family 3 one byte after the start",
       13,
       0x0D000000,
       false,
       19,
       {{20, 0x07020000}, {17, S}, {19, E}},
       {{1, true}, {0, true}, {2, true}, {3, false}},
       {},
       "PC of target system has unexpected value after programming sector. (PC = 0x20000003)!"},
      {"family 4",
       16,
       0x10000000,
       false,
       36,
       {{1, S}, {36, E}},
       {{-2, true}, {0, true}, {2, true}, {4, false}},
       {},
       "PC of target system has unexpected value after programming sector. (PC = 0x20000004, MSR = "
       "0x00000000)!"},
      {"family 7",
       17,
       0x11000000,
       false,
       54,
       {{29, S}, {54, (kRAM + 0x11 * 4) & ~1u}},
       {{0, true}, {2, false}},
       {},
       "PC of target system has unexpected value after programming sector. (PC = 0x20000002)!\n---- "
       "Registers ----"},
      {"family 9",
       19,
       0x13000000,
       false,
       4224,
       {{4098, S}, {4224, kRAM + 0x22}, {4106, kFlash + 0x400}},
       {{0, true}, {2, false}},
       {},
       "PC of target system has unexpected value after programming sector. (PC = 0x20000002, SP/X2 = "},
      // No stack outside background mode: the header follows the image.
      {"family 10",
       21,
       0x15000000,
       false,
       32,
       {{37, 0}, {46, 0}, {35, kRAM + 64}, {32, 0x22}},
       {{0, true}, {2, false}},
       {},
       "PC of target system has unexpected value after programming sector. (PC = 0x20000002, DPTR = "},
      {"family 11, core id 0x14",
       20,
       0x14000000,
       false,
       147,
       {{149, 0x3F}, {129, S}, {147, E}, {116, kFlash + 0x400}},
       {{0, true}, {2, true}},
       {{149, 0x3F}},
       nullptr},
      {"family 11, core id 0x14, other mode",
       20,
       0x14000000,
       false,
       147,
       {},
       {{0, false}},
       {{149, 0x13}},
       "CPSR of target system has unexpected value after programming sector. (PC = 0x20000000, CPSR = "
       "0x00000013)!"},
      {"family 11, other core",
       20,
       0x20000000,
       true,
       33,
       {{32, S}, {33, E}},
       {{0, true}, {2, true}, {6, false}},
       {},
       "PC of target system has unexpected value after programming sector. (PC = 0x20000006)!"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    F = Fake{};
    ASSERT_EQ(Start(c.Code, c.CoreId, 1, c.AArch64), 0);
    F.PCReg = c.PCReg;
    F.OnHalt = c.OnHalt;
    bool Failed = false;
    for (auto [Off, Returned] : c.Stops) {
      F.Errors.clear();
      F.Writes.clear();
      F.HaltPC = uint32_t(int64_t(kRAM) + Off);
      RAMCODE_REQUEST Req = Program();
      EXPECT_EQ(RAMCODE_Call(&R, &Req) == 0, Returned) << "stop at base " << Off;
      for (auto [Reg, Value] : c.Regs)
        EXPECT_EQ(WrittenReg(Reg), Value) << "register " << Reg;
      if (!Returned && !Failed && c.sFailText) {
        ASSERT_FALSE(F.Errors.empty());
        EXPECT_EQ(F.Errors[0].rfind(c.sFailText, 0), 0u) << F.Errors[0];
        Failed = true;
      }
    }
    // The link register and the static base are left alone.
    if (c.Code == 14) {
      EXPECT_EQ(WrittenReg(14), 0xDEADDEADDEADull);
      EXPECT_EQ(WrittenReg(9), 0xDEADDEADDEADull);
    }
  }
}

// Family-11 cores whose core id has the top byte 0x14 halt on another instruction: the image's
// first halfword is swapped in either byte order before download; other cores keep it.
TEST_F(ProbeRunner, BreakpointOfTheImageStartIsPatchedForTheseCoresOnly) {
  struct Case {
    uint8_t b0, b1;
    int Code;
    uint32_t CoreId;
    uint8_t e0, e1;
  } aCase[] = {
      {0x00, 0xBE, 20, 0x14000000, 0x80, 0xBA},
      {0xBE, 0x00, 20, 0x14000000, 0xBA, 0x80},
      {0x00, 0xBE, 20, 0x20000000, 0x00, 0xBE},
      {0x00, 0xBE, 14, 0x14000000, 0x00, 0xBE},
  };
  for (const Case& c : aCase) {
    F = Fake{};
    A.Image[0] = c.b0;
    A.Image[1] = c.b1;
    ASSERT_EQ(Start(c.Code, c.CoreId), 0);
    EXPECT_EQ(F.Mem[kRAM], c.e0) << c.Code << " " << std::hex << c.CoreId;
    EXPECT_EQ(F.Mem[kRAM + 1], c.e1) << c.Code << " " << std::hex << c.CoreId;
    EXPECT_EQ(A.Image[0], c.b0) << "the algorithm information stays as it is";
  }
}

TEST_F(ProbeRunner, WorkRAMLayout) {
  struct Case {
    const char* sWhat;
    int Kind;
    int Code;
    int AlgoNo;
    uint32_t RAM, Buffer, NumBuffers;
    int Usage;
    uint32_t Header, HeaderSize, BufferOffset, B, n;
  } aCase[] = {
      // image 64; stack 200 + 64 = 264 -> header at 336.
      {"direct mode, one buffer", 1, 14, 1, 0x2000, 0x400, 1, 336 + 32 + 0x400, 336, 32, 368, 0x400, 1},
      {"algorithm 4 keeps 32 bytes", 1, 14, 4, 0x2000, 0x400, 1, 336 + 64 + 0x400, 336, 32, 400, 0x400, 1},
      {"algorithm 24 keeps 32 bytes", 1, 14, 24, 0x2000, 0x400, 1, 336 + 64 + 0x400, 336, 32, 400, 0x400, 1},
      {"buffer shrinks to the RAM", 1, 14, 1, 368 + 0x300 + 0x80, 0x400, 1, 368 + 0x300, 336, 32, 368, 0x300,
       1},
      {"background: two buffers with blocks", 2, 14, 1, 0x2000, 0x200, 2, 336 + 36 + 2 * (0x200 + 56), 336,
       36, 372, 0x200, 2},
      {"background: two do not fit, one", 2, 14, 1, 372 + 56 + 0x100 + 8, 0x200, 2, 372 + 56 + 0x100, 336, 36,
       372, 0x100, 1},
      {"kind 2 on another family: direct", 2, 16, 1, 0x2000, 0x400, 1, 336 + 32 + 0x400, 336, 32, 368, 0x400,
       1},
      {"not even one page", 1, 14, 1, 368 + 0xFF, 0x400, 1, -1, 0, 0, 0, 0, 0},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    A.Info.AlgoNo = c.AlgoNo;
    RAMCODE_InitProbeAlgo(&R, &A.Info, FLASH_IsBackgroundKind(c.Kind));
    ASSERT_EQ(RAMCODE_SetCore(&R, c.Code, kCoreM4, false), 0);
    EXPECT_EQ(RAMCODE_CalcProbeLayout(&R, c.RAM, c.Buffer, c.NumBuffers), c.Usage);
    if (c.Usage > 0) {
      EXPECT_EQ(R.Layout.StackTop, c.Header);
      EXPECT_EQ(R.Layout.HeaderSize, c.HeaderSize);
      EXPECT_EQ(R.Layout.BufferOffset, c.BufferOffset);
      EXPECT_EQ(R.Layout.BufferSize, c.B);
      EXPECT_EQ(R.Layout.NumBuffers, c.n);
    }
    RAMCODE_Free(&R);
  }
}

// Background mode starts the RAMCode at the image start + 2 with the header in r0 and posts a
// 56-byte command block; a RAMCode that never answers gets the family's timeout text.
TEST_F(ProbeRunner, BackgroundModeStartsOnceAndTimesOut) {
  RAMCODE_InitProbeAlgo(&R, &A.Info, FLASH_IsBackgroundKind(2));
  R.pfErrorOut = CollectError;
  ASSERT_EQ(RAMCODE_SetCore(&R, 14, kCoreM4, false), 0);
  ASSERT_TRUE(R.IsBackground);
  ASSERT_GT(RAMCODE_CalcProbeLayout(&R, 0x2000, 0x200, 2), 0);
  ASSERT_EQ(RAMCODE_Download(&R, kRAM), 0);
  F.NeverHalts = true;
  RAMCODE_REQUEST Req = Program();
  Req.TimeoutMs = 30;
  EXPECT_EQ(RAMCODE_Call(&R, &Req), 0);
  EXPECT_EQ(WrittenReg(15), kRAM + 2);
  EXPECT_EQ(WrittenReg(0), kRAM + 336);
  uint32_t Block = RAMCODE_GetBlockAddr(&R, 0);
  EXPECT_EQ(Block, kRAM + 372 + 0x200);
  EXPECT_EQ(F.Mem[Block + 4 * RAMCODE_BLOCK_OP], RAMCODE_OP_PROGRAM);
  EXPECT_EQ(RAMCODE_Sync(&R), -1);
  ASSERT_EQ(F.Errors.size(), 1u);
  EXPECT_EQ(
      F.Errors[0].rfind("Timeout while programming sector, RAMCode did not respond in time (PC = 0x", 0), 0u)
      << F.Errors[0];
  EXPECT_TRUE(F.Halted) << "a timeout leaves the core halted";
}

// A core that never stops in direct mode: the family's timeout text, and the core halted.
TEST_F(ProbeRunner, DirectModeTimeoutTexts) {
  struct Case {
    int Code;
    uint32_t CoreId;
    const char* sText;
  } aCase[] = {
      {14, kCoreM4, "Timeout while programming sector, core does not stop. (PC = 0x"},
      {12, 0x0C000000, "Timeout while programming sector, core does not stop. (PC = 0x"},
      {13, 0x0D000000, "Timeout while programming sector, core does not stop.!"},
      {20, 0x14000000, "Timeout while programming sector, core does not stop. (PC = 0x"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.Code);
    F = Fake{};
    ASSERT_EQ(Start(c.Code, c.CoreId), 0);
    F.NeverHalts = true;
    RAMCODE_REQUEST Req = Program();
    Req.TimeoutMs = 20;
    EXPECT_EQ(RAMCODE_Call(&R, &Req), -1);
    ASSERT_EQ(F.Errors.size(), 1u);
    EXPECT_EQ(F.Errors[0].rfind(c.sText, 0), 0u) << F.Errors[0];
    EXPECT_TRUE(F.Halted);
    RAMCODE_Free(&R);
  }
}

// ---------------------------------------------------------------------------------------------
// Internal (Normal)

void* ErrorTextAPI[XRELAYARM_ALGO_NUM_API];
int ErrorText(char* s, int n, int Status, uint32_t) {
  return Status == 77 ? std::snprintf(s, size_t(n), "flash is busy") : 0;
}

class InternalModule : public FakeProbe {
protected:
  FlashModule* M = nullptr;
  FlashModuleHandle H{};
  SectorRegion aSector[2] = {{64, 0x400, 0}, {0, 0, 0}};
  int Open() {
    FLASH_BANK_CONTEXT Ctx{};
    Ctx.Kind = 1;
    Ctx.BankAddr = kFlash;
    Ctx.paSectors = aSector;
    Ctx.pProbeAlgoInfo = &A.Info;
    Ctx.Target = g_Target;
    M = FLASH_ModuleInternal.pfOpen(&Ctx, CollectError);
    if (M == nullptr) return -1;
    H = FlashModuleHandle{1, 1, FLASH_OP_ERASE, 0, 0, kFlash, 0x10000};
    return 0;
  }
  void Close() {
    delete M;
    M = nullptr;
  }
  void TearDown() override {
    Close();
    FakeProbe::TearDown();
  }
};

// The optional operations follow the RAMCode's entries; the layout is asked for only when the
// algorithm information also says that the target reports one.
TEST_F(InternalModule, OffersWhatItsRAMCodeHas) {
  const int kNone = -1;
  struct Case {
    int Entry; // the one optional entry the RAMCode has, or kNone
    uint32_t Flags;
    int Func;
    bool Offered;
  } aCase[] = {
      {XRELAYARM_ALGO_ENTRY_CRC, 0, FLASH_FUNC_CRC, true},
      {kNone, 0, FLASH_FUNC_CRC, false},
      {XRELAYARM_ALGO_ENTRY_CHECKSUM, 0, FLASH_FUNC_CHECKSUM, true},
      {XRELAYARM_ALGO_ENTRY_CRC, 0, FLASH_FUNC_CHECKSUM, false},
      {XRELAYARM_ALGO_ENTRY_BLANK_CHECK, 0, FLASH_FUNC_BLANK_CHECK, true},
      {kNone, 0, FLASH_FUNC_BLANK_CHECK, false},
      {XRELAYARM_ALGO_ENTRY_FLASH_INFO, XRELAYARM_ALGO_FLAG_FLASH_INFO, FLASH_FUNC_GET_FLASH_INFO, true},
      {XRELAYARM_ALGO_ENTRY_FLASH_INFO, 0, FLASH_FUNC_GET_FLASH_INFO, false},
      {kNone, XRELAYARM_ALGO_FLAG_FLASH_INFO, FLASH_FUNC_GET_FLASH_INFO, false},
      {kNone, 0, FLASH_FUNC_SYNC, true},
      {kNone, 0, FLASH_FUNC_ERASE_CHIP, true},
      // The RAMCode's read and verify entries have no operation of this module.
      {XRELAYARM_ALGO_ENTRY_READ, 0, FLASH_FUNC_READ, false},
      {XRELAYARM_ALGO_ENTRY_VERIFY, 0, FLASH_FUNC_VERIFY, false},
      {kNone, 0, FLASH_FUNC_CFI_GEOMETRY, false},
  };
  const XRELAYARM_ALGO_INFO Plain = A.Info;
  for (const Case& c : aCase) {
    SCOPED_TRACE("entry " + std::to_string(c.Entry) + ", flags " + std::to_string(c.Flags) + ", function " +
                 std::to_string(c.Func));
    A.Info = Plain;
    if (c.Entry != kNone) A.Info.aEntry[c.Entry] = 0x41;
    A.Info.Flags = c.Flags;
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(M->Offers(c.Func), c.Offered);
    Close();
  }
}

// The RAMCode's erase answers 0 or 0x40000001 for success and program 0 or 0x40000000; other
// codes fail with the status text, named by the algorithm (or the API's own text).
TEST_F(InternalModule, SuccessCodesAndErrorTexts) {
  struct Case {
    bool Erase;
    uint32_t Result;
    int AlgoNo;
    bool Api;
    const char* sError; // null: success
  } aCase[] = {
      {true, 0, 1, false, nullptr},
      {true, 0x40000001u, 1, false, nullptr},
      {true, 9, 1, false, "Failed to erase sectors 2 @ address 0x08000400 (Algo1: Unspecified error #9)"},
      {true, 0x40000000u, 1, false,
       "Failed to erase sectors 2 @ address 0x08000400 (Algo1: Unspecified error #1073741824)"},
      {true, 7, 1, false, "Failed to erase sectors 2 @ address 0x08000400 (Algo1: erase error)"},
      {true, 9, -1, false,
       "Failed to erase sectors 2 @ address 0x08000400 (Unknown algo: Unspecified error #9)"},
      {true, 77, 1, true, "Failed to erase sectors 2 @ address 0x08000400 (Algo1: flash is busy)"},
      {false, 0, 1, false, nullptr},
      {false, 0x40000000u, 1, false, nullptr},
      {false, 0x40000001u, 1, false,
       "Programming failed @ address 0x08000400 (Algo1: Unspecified error #1073741825)"},
      {false, 4, 1, false, "Programming failed @ address 0x08000400 (Algo1: program error)"},
  };
  ErrorTextAPI[XRELAYARM_ALGO_API_ERROR_TEXT] = reinterpret_cast<void*>(ErrorText);
  std::vector<uint8_t> Data(0x800, 0x5A);
  for (const Case& c : aCase) {
    SCOPED_TRACE(std::string(c.Erase ? "erase " : "program ") + std::to_string(c.Result));
    F = Fake{};
    A.Info.AlgoNo = c.AlgoNo;
    A.Info.papAPI = c.Api ? ErrorTextAPI : nullptr;
    ASSERT_EQ(Open(), 0);
    // Prepare and restore answer 0; the operation's entry answers c.Result.
    F.ResultOf[kRAM + (c.Erase ? 0x21 : 0x11)] = c.Result;
    int r;
    if (c.Erase) {
      r = M->EraseSectors(&H, 1, 2);
    } else {
      FLASH_PROG_REQUEST Req{1, Data.data(), 2};
      r = M->Program(&H, &Req);
    }
    if (c.sError == nullptr) {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(F.Errors.empty()) << F.Errors[0];
    } else {
      EXPECT_EQ(r, -1);
      ASSERT_FALSE(F.Errors.empty());
      EXPECT_EQ(F.Errors[0], c.sError);
    }
    Close();
  }
}

// The project's override bounds each request to the RAMCode: a step that takes longer than it
// ends with the runner's timeout text (the core halted) instead of being waited for; without an
// override the module's own, longer timeout lets the same step finish.
TEST_F(InternalModule, TheProjectsTimeoutsBoundEachRequest) {
  A.Info.aEntry[XRELAYARM_ALGO_ENTRY_ERASE_CHIP] = 0x25;
  A.Info.aEntry[XRELAYARM_ALGO_ENTRY_CRC] = 0x29;
  std::vector<uint8_t> Data(0x800, 0x5A);
  struct Case {
    const char* sWhat;
    uint32_t Entry; // the step that takes long
    uint32_t FLASH_TARGET_INFO::*pOverride;
    int (*pf)(FlashModule*, FlashModuleHandle*, const std::vector<uint8_t>&);
    const char* sTimeout;
  } aCase[] = {
      {"erase sectors", 0x21, &FLASH_TARGET_INFO::TimeoutErase,
       [](FlashModule* m, FlashModuleHandle* h, const std::vector<uint8_t>&) {
         return m->EraseSectors(h, 1, 2);
       },
       "Timeout while erasing sector, core does not stop."},
      {"erase chip", 0x25, &FLASH_TARGET_INFO::TimeoutErase,
       [](FlashModule* m, FlashModuleHandle* h, const std::vector<uint8_t>&) { return m->EraseChip(h); },
       "Timeout while erasing chip, core does not stop."},
      {"program", 0x11, &FLASH_TARGET_INFO::TimeoutProgram,
       [](FlashModule* m, FlashModuleHandle* h, const std::vector<uint8_t>& d) {
         FLASH_PROG_REQUEST Req{1, d.data(), 2};
         return m->Program(h, &Req);
       },
       "Timeout while programming sector, core does not stop."},
      {"CRC", 0x29, &FLASH_TARGET_INFO::TimeoutVerify,
       [](FlashModule* m, FlashModuleHandle* h, const std::vector<uint8_t>& d) {
         uint32_t CRC = 0;
         return m->Offers(FLASH_FUNC_CRC) ? m->CRC(h, kFlash + 0x400, 0x800, d.data(), &CRC) : -2;
       },
       "Timeout while calculating CRC, core does not stop."},
  };
  for (const Case& c : aCase) {
    for (bool Override : {true, false}) {
      SCOPED_TRACE(std::string(c.sWhat) + (Override ? ", overridden" : ", the module's own"));
      F = Fake{};
      F.RunMsOf[kRAM + c.Entry] = Override ? 5000 : 100;
      g_Target.TimeoutErase = g_Target.TimeoutProgram = g_Target.TimeoutVerify = 0;
      if (Override) g_Target.*c.pOverride = 40;
      ASSERT_EQ(Open(), 0);
      int r = c.pf(M, &H, Data);
      if (Override) {
        EXPECT_EQ(r, -1);
        ASSERT_FALSE(F.Errors.empty());
        EXPECT_EQ(F.Errors[0].rfind(c.sTimeout, 0), 0u) << F.Errors[0];
        EXPECT_TRUE(F.Halted);
      } else {
        EXPECT_GE(r, 0);
        EXPECT_TRUE(F.Errors.empty()) << F.Errors[0];
      }
      Close();
    }
  }
}

// The work RAM of the layout holds the RAMCode, its stack and a buffer also when only a few bytes
// are programmed; what the project's work RAM cannot hold still fails with the module's text.
TEST_F(InternalModule, AFewBytesLeaveRoomForTheRAMCode) {
  A.Resize(2000); // larger than the 2048 bytes that a few bytes would add to the layout's RAM
  std::vector<uint8_t> Data(0x400, 0xFF);
  Data[0] = 0x12;
  struct Case {
    uint32_t RAMSize, NumBytes;
    bool Ok;
  } aCase[] = {{0x5000, 4, true}, {0x5000, 100, true}, {0x5000, 0x1000, true}, {0x900, 4, false}};
  for (const Case& c : aCase) {
    SCOPED_TRACE(std::to_string(c.NumBytes) + " bytes, RAM " + std::to_string(c.RAMSize));
    F = Fake{};
    g_Target.RAMSize = c.RAMSize;
    ASSERT_EQ(Open(), 0);
    H.OpCode = FLASH_OP_PREPARE;
    int r = M->Prepare(&H, c.NumBytes);
    if (!c.Ok) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(F.Errors, std::vector<std::string>{"Failed to prepare RAMCode using RAM"});
    } else {
      ASSERT_EQ(r, 0) << (F.Errors.empty() ? "" : F.Errors[0]);
      FLASH_PROG_REQUEST Req{0, Data.data(), 1};
      EXPECT_EQ(M->Program(&H, &Req), 0);
      EXPECT_EQ(M->Restore(&H), 0);
      EXPECT_TRUE(F.Errors.empty()) << F.Errors[0];
    }
    Close();
  }
}

// A restore that does not give the target back fails with the module's own text.
TEST_F(InternalModule, ARestoreThatFailsSaysSo) {
  struct Case {
    const char* sWhat;
    uint64_t RestoreResult;
    int WARestoreResult;
    const char* sError;
  } aCase[] = {
      {"the RAMCode's restore answers an error", 3, 0, "RAMCode-sided Restore() failed"},
      {"the work RAM is not written back", 0, -1, "FLASH_INTERN: Could not restore target RAM."},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    F = Fake{};
    F.ResultOf[kRAM + 0x35] = c.RestoreResult;
    F.WARestoreResult = c.WARestoreResult;
    ASSERT_EQ(Open(), 0);
    H.NoSaveRAM = 0;
    H.OpCode = FLASH_OP_PREPARE;
    ASSERT_EQ(M->Prepare(&H, 0x800), 0);
    EXPECT_EQ(M->Restore(&H), -1);
    EXPECT_EQ(F.Errors, std::vector<std::string>{c.sError});
    Close();
  }
}

TEST(InternalBufferSize, ByBytesAndSpeed) {
  struct Case {
    bool Background;
    uint32_t Bytes, Speed, Page, Expected;
  } aCase[] = {
      {false, 0, 0, 256, 0x100000},   {false, 4096, 0, 256, 2048},     {false, 4097, 0, 256, 4096},
      {false, 0x4000, 0, 256, 4096},  {false, 0x4001, 0, 256, 8192},   {false, 65536, 0, 256, 8192},
      {false, 65537, 0, 256, 0x4000}, {false, 100, 0, 0x1000, 0x1000}, {true, 0x4000, 0, 256, 512},
      {true, 0x10000, 0, 256, 1024},  {true, 0x20000, 0, 256, 2048},   {true, 0x20001, 0, 256, 0x100000},
      {true, 0x20001, 99, 256, 1024}, {true, 0x20001, 100, 256, 2048}, {true, 0x20001, 200, 256, 4096},
      {true, 0x4000, 200, 256, 512},  {true, 0x4000, 0, 0x400, 0x400},
  };
  for (const Case& c : aCase) {
    EXPECT_EQ(FLASH_INTERNAL_CalcBufferSize(c.Background, c.Bytes, c.Speed, c.Page), c.Expected)
        << c.Background << " " << c.Bytes << " " << c.Speed << " " << c.Page;
  }
}

// ---------------------------------------------------------------------------------------------
// Internal (RAMLess)

class RAMLessModule : public FakeProbe {
protected:
  FlashModule* M = nullptr;
  FlashModuleHandle H{};
  SectorRegion aSector[2] = {{64, 0x400, 0}, {0, 0, 0}};
  void Open() {
    A.Info.BufferSize = 0x800;
    A.Info.PageSizeShift = 10;
    FLASH_BANK_CONTEXT Ctx{};
    Ctx.Kind = 11;
    Ctx.BankAddr = kFlash;
    Ctx.paSectors = aSector;
    Ctx.pProbeAlgoInfo = &A.Info;
    Ctx.Target = g_Target;
    M = FLASH_ModuleRAMLess.pfOpen(&Ctx, CollectError);
    ASSERT_NE(M, nullptr);
    H = FlashModuleHandle{1, 1, FLASH_OP_ERASE, 0, 0, kFlash, 0x10000};
  }
  void Close() {
    delete M;
    M = nullptr;
  }
  void TearDown() override {
    Close();
    FakeProbe::TearDown();
  }
};

// Every operation of the module answers -262 when the probe lacks a function it needs.
TEST_F(RAMLessModule, AMissingProbeFunctionGivesNotSupported) {
  std::vector<uint8_t> Data(0x1800, 0x11);
  FLASH_PROG_REQUEST Req{0, Data.data(), 6};
  struct Op {
    const char* sName;
    std::vector<int> Needs;
    int (*pf)(FlashModule*, FlashModuleHandle*, FLASH_PROG_REQUEST*);
  } aOp[] = {
      {"program",
       {XRELAY_PFUNC_RAMLESS_DOWNLOAD, XRELAY_PFUNC_RAMLESS_CALL, XRELAY_PFUNC_RAMLESS_WRITE,
        XRELAY_PFUNC_RAMLESS_CLOSE},
       [](FlashModule* m, FlashModuleHandle* h, FLASH_PROG_REQUEST* p) { return m->Program(h, p); }},
      {"erase sectors",
       {XRELAY_PFUNC_RAMLESS_DOWNLOAD, XRELAY_PFUNC_RAMLESS_CALL, XRELAY_PFUNC_RAMLESS_CLOSE},
       [](FlashModule* m, FlashModuleHandle* h, FLASH_PROG_REQUEST*) { return m->EraseSectors(h, 0, 2); }},
      {"erase chip",
       {XRELAY_PFUNC_RAMLESS_DOWNLOAD, XRELAY_PFUNC_RAMLESS_CALL, XRELAY_PFUNC_RAMLESS_CLOSE},
       [](FlashModule* m, FlashModuleHandle* h, FLASH_PROG_REQUEST*) { return m->EraseChip(h); }},
  };
  for (const Op& o : aOp) {
    for (int Missing : o.Needs) {
      SCOPED_TRACE(std::string(o.sName) + " without function " + std::to_string(Missing));
      F = Fake{};
      F.Offered[Missing] = false;
      Open();
      EXPECT_EQ(o.pf(M, &H, &Req), XRELAYARM_ERR_NOT_SUPPORTED);
      Close();
    }
    SCOPED_TRACE(o.sName);
    F = Fake{};
    Open();
    EXPECT_EQ(o.pf(M, &H, &Req), 0);
    EXPECT_EQ(F.Calls.front(), "download");
    EXPECT_EQ(F.Calls.back(), "close");
    Close();
  }
}

// Data larger than the loader's buffer goes in even chunks of whole pages; blank ones are not sent.
TEST_F(RAMLessModule, ChunksAreEvenAndBlankOnesSkipped) {
  Open();
  std::vector<uint8_t> Data(0x1800, 0x22); // 6 KB in 2 KB buffers: three chunks
  std::fill(Data.begin() + 0x800, Data.begin() + 0x1000, 0xFF);
  FLASH_PROG_REQUEST Req{0, Data.data(), 6};
  ASSERT_EQ(M->Program(&H, &Req), 0);
  std::vector<std::string> Expected = {"download",   "FLASH_Prepare", "write 2048",    "FLASH_Program",
                                       "write 2048", "FLASH_Program", "FLASH_Restore", "close"};
  EXPECT_EQ(F.Calls, Expected);
  F.CallResult = 9;
  F.Errors.clear();
  EXPECT_EQ(M->Program(&H, &Req), -1);
  ASSERT_FALSE(F.Errors.empty());
  EXPECT_EQ(F.Errors[0], "Programming failed @ address  0x08000000 (unspecified error)");
}

// The project's override goes to the loader with each program and erase step (0: its own bound).
TEST_F(RAMLessModule, TheProjectsTimeoutsGoToTheLoader) {
  std::vector<uint8_t> Data(0x800, 0x33);
  for (uint32_t Override : {0u, 250u}) {
    SCOPED_TRACE(Override);
    F = Fake{};
    g_Target = FLASH_TARGET_INFO{};
    g_Target.TimeoutProgram = Override;
    g_Target.TimeoutErase = Override ? Override + 1 : 0;
    Open();
    FLASH_PROG_REQUEST Req{0, Data.data(), 2};
    ASSERT_EQ(M->Program(&H, &Req), 0);
    ASSERT_EQ(M->EraseSectors(&H, 0, 2), 0);
    ASSERT_EQ(M->EraseChip(&H), 0);
    EXPECT_EQ(F.StepTimeouts,
              (std::vector<uint32_t>{Override, g_Target.TimeoutErase, g_Target.TimeoutErase}));
    Close();
  }
}

// A loader that is not closed, or a probe without the function, fails the restore with its text.
TEST_F(RAMLessModule, ARestoreThatFailsSaysSo) {
  struct Case {
    const char* sWhat;
    bool CloseOffered;
    int CloseResult;
    int Result;
  } aCase[] = {
      {"the loader is not closed", true, -1, -1},
      {"the probe cannot close it", false, 0, XRELAYARM_ERR_NOT_SUPPORTED},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    F = Fake{};
    F.Offered[XRELAY_PFUNC_RAMLESS_CLOSE] = c.CloseOffered;
    F.CloseResult = c.CloseResult;
    Open();
    H.OpCode = FLASH_OP_PREPARE;
    ASSERT_EQ(M->Prepare(&H, 0x800), 0);
    EXPECT_EQ(M->Restore(&H), c.Result);
    EXPECT_EQ(F.Errors, std::vector<std::string>{"FLASH_RAMLESS: Failed to restore target via X-Relay"});
    Close();
  }
}

} // namespace
