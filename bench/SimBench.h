/* What the benchmarks of the flash modules share: the simulated probe opened on a sim.ini of
   their own, the callbacks a flash module wants from its caller, a CMSIS bank on the simulated
   AT32F425 and the simulator's own counters. */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "flash/FLASH.h"
#include "flash/FLASH_CMSIS.h"
#include "mcudb/MCUDB_Loader.h"
#include "probe/PROBE_Test.h"

namespace simbench {

inline int ReadMem(uint32_t Addr, uint32_t NumBytes, void* p) {
  return XRELAYARM_ReadMemEx(Addr, NumBytes, p, 0);
}

// The target a module is opened on: the Cortex-M4 with RAMSize bytes of work RAM at 0x20000000.
inline FLASH_TARGET_INFO TargetInfo(uint32_t RAMSize) {
  FLASH_TARGET_INFO t{};
  t.Core = 0x0E0000FF;
  t.RAMAddr = 0x20000000;
  t.RAMSize = RAMSize;
  return t;
}

inline void PrintError(const char* s) {
  std::fprintf(stderr, "%s\n", s);
}

// An entry of the library the probe binding loaded (nullptr when absent).
inline void* LibraryEntry(const char* sName) {
  void* h = dlopen(PROBE_GetLibraryPath(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  void* p = dlsym(h, sName);
  dlclose(h);
  return p;
}

// One of the simulator's own counters (0 when the library has none).
inline int64_t SimCounter(const char* sName) {
  auto pf = reinterpret_cast<int64_t (*)(void)>(LibraryEntry(sName));
  return pf ? pf() : 0;
}

// The simulator keeps its state in Dir and reads sIni (written there as sim.ini); the probe is
// opened, connected over SWD at 4 MHz and the core halted. pfErrorOut as for XRELAYARM_OpenEx.
inline bool OpenSimProbe(const std::string& Dir, const std::string& sIni, XRELAYARM_LOG_FUNC* pfErrorOut) {
  setenv("XRELAY_SIM_DIR", Dir.c_str(), 1);
  std::string Ini = Dir + "/sim.ini";
  FILE* f = std::fopen(Ini.c_str(), "w");
  std::fputs(sIni.c_str(), f);
  std::fclose(f);
  setenv("XRELAY_SIM_CONFIG", Ini.c_str(), 1);
  PROBE_SetLibraryPathForTest(TFORGE_PROGRAM_DIR "libxrelayarm.so");
  return XRELAYARM_OpenEx(nullptr, pfErrorOut) == nullptr && XRELAYARM_TIF_Select(XRELAYARM_TIF_SWD) >= 0 &&
         XRELAYARM_CORE_Select(0x0E0000FF) >= 0 && XRELAYARM_SetSpeed(4000) >= 0 && XRELAYARM_Connect() >= 0 &&
         XRELAYARM_Halt() >= 0;
}

inline void CloseSimProbe() {
  XRELAYARM_Close();
  PROBE_ResetEntries();
  PROBE_Unload();
}

inline void RemoveDir(const std::string& Dir) {
  std::system(("rm -rf '" + Dir + "'").c_str());
}

constexpr uint32_t kFlash = 0x08000000u;
constexpr uint32_t kSize = 0x10000u;

// The CMSIS flash module on the chip's 64 KB with the algorithm file sAlgo of the program folder.
inline bool OpenCMSISBank(const char* sAlgo, CMSISInfo& Info, FlashModule*& pModule,
                          FlashModuleHandle& Handle) {
  std::string Path = std::string(TFORGE_PROGRAM_DIR) + sAlgo;
  if (MCUDB_ParseFlashLoader(8, nullptr, 0, Path.c_str(), nullptr, nullptr, &Info, 0) < 0) return false;
  FLASH_BANK_CONTEXT Ctx{};
  Ctx.Kind = 8;
  Ctx.BankAddr = kFlash;
  Ctx.paSectors = Info.aRegion;
  Ctx.CMSIS = Info;
  Ctx.Target = TargetInfo(0x4000);
  pModule = FLASH_ModuleCMSIS.pfOpen(&Ctx, PrintError);
  if (pModule == nullptr) return false;
  Handle = FlashModuleHandle{1, 1, FLASH_OP_PROGRAM, 0, 0, kFlash, kSize};
  pModule->Host.pfReadMem = ReadMem;
  return true;
}

inline void CloseCMSISBank(CMSISInfo& Info, FlashModule*& pModule) {
  delete pModule;
  pModule = nullptr;
  MCUDB_FreeCMSISInfo(&Info);
}

// The 64 KB the benchmarks program.
inline std::vector<uint8_t> TestData() {
  std::vector<uint8_t> Data(kSize);
  for (size_t i = 0; i < Data.size(); i++)
    Data[i] = uint8_t(i * 31 + (i >> 8));
  return Data;
}

// The number of iterations to divide a sum by (1 when none ran).
inline double Iterations(const benchmark::State& State) {
  return double(State.iterations() ? State.iterations() : 1);
}

} // namespace simbench
