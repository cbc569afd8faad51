/*
 * FakeProbe - a recording fake of the probe binding for the flash tests: registers, memory,
 * runs that stop at HaltPC (or at the return address in the link register) with Result in
 * ResultReg, the RAM-less loader functions, and a CFI flash that answers the query.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "flash/FLASH.h"
#include "flash/RAMCODE_Runner.h"
#include "probe/PROBE_Test.h"

namespace fakeprobe {

inline constexpr uint32_t kRAM = 0x20000000u;
inline constexpr uint32_t kFlash = 0x08000000u;
inline constexpr uint32_t kCoreM4 = 0x0E0000FFu;

// ---------------------------------------------------------------------------------------------
// The fake probe: registers, memory, runs that stop at HaltPC with Result in ResultReg.

struct Fake {
  std::map<uint32_t, uint64_t> Reg;
  std::vector<std::pair<uint32_t, uint64_t>> Writes;
  std::vector<std::pair<uint32_t, uint32_t>> Ice;
  std::map<uint32_t, uint8_t> Mem;
  uint32_t PCReg = 15;
  uint64_t HaltPC = kRAM;
  uint32_t ResultReg = 0;
  uint64_t Result = 0;
  std::map<uint32_t, uint64_t> OnHalt;   // registers that change when the core stops
  std::map<uint64_t, uint64_t> ResultOf; // by the PC a run starts at (else Result)
  uint64_t StartPC = 0;
  // Runs that take a while, by the PC they start at: the core stops that many ms after the start.
  std::map<uint64_t, int> RunMsOf;
  std::chrono::steady_clock::time_point StartTime;
  bool NeverHalts = false;
  bool Halted = true;
  int DeviceFamily = 14;
  std::vector<std::string> Errors;
  // RAM-less functions: which are offered, and the calls made.
  std::map<int, bool> Offered = {{XRELAY_PFUNC_RAMLESS_DOWNLOAD, true},
                                 {XRELAY_PFUNC_RAMLESS_CALL, true},
                                 {XRELAY_PFUNC_RAMLESS_CLOSE, true},
                                 {XRELAY_PFUNC_RAMLESS_WRITE, true}};
  std::vector<std::string> Calls;
  std::vector<uint32_t> StepTimeouts; // word 5 of the program and erase blocks
  int CallResult = 0;
  int CloseResult = 0;
  int WARestoreResult = 0;
  int WARestores = 0;
  // A run returns to the address in the link register (a CMSIS call), not to HaltPC.
  bool HaltAtLR = false;
  uint32_t LRReg = 14;
  std::map<std::string, int> CallResultOf; // RAM-less functions that answer otherwise
  const void* pAlgoInfo = nullptr;         // what function 14 answers
};
inline Fake* g = nullptr;

inline int WriteRegs(const uint32_t* pa, const uint32_t* pd, uint8_t*, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    g->Reg[pa[i]] = pd[i];
    g->Writes.push_back({pa[i], pd[i]});
  }
  return 0;
}
inline int WriteRegs64(const uint32_t* pa, const uint64_t* pd, uint8_t*, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    g->Reg[pa[i]] = pd[i];
    g->Writes.push_back({pa[i], pd[i]});
  }
  return 0;
}
inline int ReadRegs(const uint32_t* pa, uint32_t* pd, uint8_t*, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    pd[i] = (uint32_t)g->Reg[pa[i]];
  return 0;
}
inline int ReadRegs64(const uint32_t* pa, uint64_t* pd, uint8_t*, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    pd[i] = g->Reg[pa[i]];
  return 0;
}
inline int ReadReg(uint32_t i, uint32_t* p) {
  *p = (uint32_t)g->Reg[i];
  return 0;
}
inline int Ice(uint32_t i, uint32_t v, int) {
  g->Ice.push_back({i, v});
  return 0;
}
inline int Go() {
  g->Halted = false;
  g->StartPC = g->Reg[g->PCReg];
  g->StartTime = std::chrono::steady_clock::now();
  return 0;
}
inline bool StillRunning() {
  auto it = g->RunMsOf.find(g->StartPC);
  return it != g->RunMsOf.end() &&
         std::chrono::steady_clock::now() - g->StartTime < std::chrono::milliseconds(it->second);
}
inline int IsHalted() {
  if (!g->Halted && !g->NeverHalts && !StillRunning()) {
    g->Halted = true;
    g->Reg[g->PCReg] = g->HaltAtLR ? (g->Reg[g->LRReg] & ~1ull) : g->HaltPC;
    auto it = g->ResultOf.find(g->StartPC);
    g->Reg[g->ResultReg] = it == g->ResultOf.end() ? g->Result : it->second;
    for (auto& r : g->OnHalt)
      g->Reg[r.first] = r.second;
  }
  return g->Halted ? 1 : 0;
}
inline int Halt() {
  g->Halted = true;
  return 0;
}
inline int WriteMemEx(uint32_t a, uint32_t n, const void* p, uint32_t) {
  for (uint32_t i = 0; i < n; i++)
    g->Mem[a + i] = static_cast<const uint8_t*>(p)[i];
  return (int)n;
}
inline int ReadMemEx(uint32_t a, uint32_t n, void* p, uint32_t) {
  for (uint32_t i = 0; i < n; i++)
    static_cast<uint8_t*>(p)[i] = g->Mem[a + i];
  return (int)n;
}
inline int DeviceFamily() {
  return g->DeviceFamily;
}
inline int Measure(uint32_t, int, int) {
  return 8000000;
}
inline int WARestore() {
  g->WARestores++;
  return g->WARestoreResult;
}
inline int AddRange(uint32_t, uint32_t) {
  return 0;
}
inline int Speed() {
  return 4000;
}

inline const char* AlgoName(int No) {
  return No == 1 ? "the test algorithm" : nullptr;
}
inline int RLDownload(const uint8_t*, uint32_t) {
  g->Calls.push_back("download");
  return 0;
}
inline int RLWrite(const uint8_t*, uint32_t, uint32_t n) {
  g->Calls.push_back("write " + std::to_string(n));
  return 0;
}
inline int RLCall(const char* s, void* p, uint32_t n) {
  g->Calls.push_back(s);
  if (g->CallResultOf.count(s)) return g->CallResultOf[s];
  if (n >= 24) g->StepTimeouts.push_back(static_cast<uint32_t*>(p)[5]);
  return std::strcmp(s, "FLASH_Prepare") == 0 ? 8000000 : (static_cast<uint32_t*>(p)[0] = 0, g->CallResult);
}
inline int RLClose() {
  g->Calls.push_back("close");
  return g->CloseResult;
}
inline const void* AlgoInfo(uint32_t, uint32_t, const uint8_t*) {
  return g->pAlgoInfo;
}
inline int ReadMem(uint32_t a, uint32_t n, void* p) {
  return ReadMemEx(a, n, p, 0);
}
// Command writes of the CFI query: the fake flash keeps answering with the query.
inline int WriteU8(uint32_t, uint8_t) {
  return 0;
}
inline int WriteU16(uint32_t, uint16_t) {
  return 0;
}
inline int WriteU32(uint32_t, uint32_t) {
  return 0;
}
inline void* GetpFunc(int i) {
  if (i == XRELAY_PFUNC_ALGO_INFO) return g->pAlgoInfo ? reinterpret_cast<void*>(AlgoInfo) : nullptr;
  if (i == XRELAY_PFUNC_ALGO_NAME) return reinterpret_cast<void*>(AlgoName);
  auto it = g->Offered.find(i);
  if (it == g->Offered.end() || !it->second) return nullptr;
  switch (i) {
  case XRELAY_PFUNC_RAMLESS_DOWNLOAD:
    return reinterpret_cast<void*>(RLDownload);
  case XRELAY_PFUNC_RAMLESS_WRITE:
    return reinterpret_cast<void*>(RLWrite);
  case XRELAY_PFUNC_RAMLESS_CALL:
    return reinterpret_cast<void*>(RLCall);
  default:
    return reinterpret_cast<void*>(RLClose);
  }
}
inline void CollectError(const char* s) {
  g->Errors.push_back(s);
}

// The RAMCode of the tests: 64 bytes whose first halfword is the breakpoint; a few entries.
struct Algo {
  std::vector<uint8_t> Image = std::vector<uint8_t>(64, 0);
  XRELAYARM_ALGO_INFO Info{};
  Algo() {
    Image[0] = 0x00;
    Image[1] = 0xBE;
    Info.SizeOfStruct = sizeof(Info);
    Info.apImage[XRELAYARM_ALGO_IMAGE_32] = Image.data();
    Info.aImageSize[XRELAYARM_ALGO_IMAGE_32] = 64;
    Info.apImage[XRELAYARM_ALGO_IMAGE_64] = Image.data();
    Info.aImageSize[XRELAYARM_ALGO_IMAGE_64] = 64;
    Info.apImage[XRELAYARM_ALGO_IMAGE_BG_32] = Image.data();
    Info.aImageSize[XRELAYARM_ALGO_IMAGE_BG_32] = 64;
    Info.aEntry[XRELAYARM_ALGO_ENTRY_PROGRAM] = 0x11;
    Info.aEntry[XRELAYARM_ALGO_ENTRY_ERASE] = 0x21;
    Info.aEntry[XRELAYARM_ALGO_ENTRY_PREPARE] = 0x31;
    Info.aEntry[XRELAYARM_ALGO_ENTRY_RESTORE] = 0x35;
    Info.PageSizeShift = 8;
    Info.StackSize = 200;
    Info.AlgoNo = 1;
  }
  // An image of n bytes (the breakpoint first), as large RAMCodes are.
  void Resize(size_t n) {
    Image.resize(n, 0);
    for (int i : {XRELAYARM_ALGO_IMAGE_32, XRELAYARM_ALGO_IMAGE_64, XRELAYARM_ALGO_IMAGE_BG_32}) {
      Info.apImage[i] = Image.data();
      Info.aImageSize[i] = uint32_t(n);
    }
  }
};

// The target information the modules are opened with: a Cortex-M4 with 0x5000 bytes of work RAM
// at kRAM unless a test says otherwise before opening.
inline FLASH_TARGET_INFO g_Target;

class FakeProbe : public ::testing::Test {
protected:
  Fake F;
  Algo A;
  void SetUp() override {
    g = &F;
    g_Target = FLASH_TARGET_INFO{};
    g_Target.Core = kCoreM4;
    g_Target.RAMAddr = kRAM;
    g_Target.RAMSize = 0x5000;
    PROBE_ResetEntries();
    PROBE_SetLibraryPathForTest("/nonexistent/libxrelayarm.so");
    const std::pair<const char*, void*> aEntry[] = {
        {"XRELAYARM_WriteRegs", (void*)WriteRegs},
        {"XRELAY_WriteRegs_64", (void*)WriteRegs64},
        {"XRELAYARM_ReadRegs", (void*)ReadRegs},
        {"XRELAY_ReadRegs_64", (void*)ReadRegs64},
        {"XRELAYARM_ReadReg", (void*)ReadReg},
        {"XRELAYARM_WriteICEReg", (void*)Ice},
        {"XRELAYARM_Go", (void*)Go},
        {"XRELAYARM_GoIntDis", (void*)Go},
        {"XRELAYARM_IsHalted", (void*)IsHalted},
        {"XRELAYARM_Halt", (void*)Halt},
        {"XRELAYARM_WriteMemEx", (void*)WriteMemEx},
        {"XRELAYARM_ReadMemEx", (void*)ReadMemEx},
        {"XRELAY_GetpFunc", (void*)GetpFunc},
        {"XRELAYARM_GetDeviceFamily", (void*)DeviceFamily},
        {"XRELAYARM_MeasureCPUSpeedEx", (void*)Measure},
        {"XRELAYARM_WA_AddRange", (void*)AddRange},
        {"XRELAYARM_WA_Restore", (void*)WARestore},
        {"XRELAYARM_GetSpeed", (void*)Speed},
        {"XRELAYARM_ReadMem", (void*)ReadMem},
        {"XRELAYARM_WriteU8", (void*)WriteU8},
        {"XRELAYARM_WriteU16", (void*)WriteU16},
        {"XRELAYARM_WriteU32", (void*)WriteU32},
    };
    for (const auto& e : aEntry)
      ASSERT_EQ(PROBE_SetEntry(e.first, e.second), 0) << e.first;
  }
  void TearDown() override {
    PROBE_ResetEntries();
    PROBE_SetLibraryPathForTest(nullptr);
    g = nullptr;
  }
  uint64_t WrittenReg(uint32_t r) const {
    for (auto it = F.Writes.rbegin(); it != F.Writes.rend(); ++it)
      if (it->first == r) return it->second;
    return 0xDEADDEADDEADull;
  }
};

} // namespace fakeprobe
