/* Programming all 64 KB of the simulated AT32F425 with the extended algorithm (background mode
   of the CMSIS flash module), once with the simulator behind the probe library directly and
   once over the library's GDB remote back end against the simulator's own GDB server on the
   loopback (xrelay-gdbserver, a process of its own). Host time is what the benchmark measures;
   "round_trips" counts the probe calls of the simulator, or the packets exchanged with the GDB
   server. The chip is erased outside the timing. */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <vector>

#include "flash/FLASH.h"
#include "flash/FLASH_CMSIS.h"
#include "mcudb/MCUDB_Loader.h"
#include "probe/PROBE_Test.h"
#include "tests/GdbServerProcess.h"

namespace {

constexpr uint32_t kFlash = 0x08000000u;
constexpr uint32_t kSize = 0x10000u;

int ReadMem(uint32_t Addr, uint32_t NumBytes, void* p) {
  return XRELAYARM_ReadMemEx(Addr, NumBytes, p, 0);
}
void TargetInfo(FLASH_TARGET_INFO* p) {
  std::memset(p, 0, sizeof(*p));
  p->Core = 0x0E0000FF;
  p->RAMAddr = 0x20000000;
  p->RAMSize = 0x4000;
}
void PrintError(const char* s) {
  std::fprintf(stderr, "%s\n", s);
}

int64_t RoundTrips() {
  void* h = dlopen(PROBE_GetLibraryPath(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return 0;
  auto pf = reinterpret_cast<int64_t (*)(void)>(dlsym(h, "XRELAYARM_SIM_GetNumRoundTrips"));
  dlclose(h);
  return pf ? pf() : 0;
}

struct Session {
  std::string Dir;
  CMSISInfo Info{};
  FlashModuleHandle Handle{};
  std::unique_ptr<GdbServerProcess> Gdb;
  bool Ok = false;

  explicit Session(bool OverGdb) {
    char ac[] = "/tmp/tforge-bench-gdb-XXXXXX";
    Dir = mkdtemp(ac);
    std::string Probe = "[Probe]\nSerialNumber = 123456\nDevice = AT32F425C8T7\n";
    if (OverGdb) {
      unsetenv("XRELAY_SIM_CONFIG"); /* the server's probe: the default configuration */
      Gdb = std::make_unique<GdbServerProcess>(XRELAY_GDBSERVER, std::vector<std::string>{"--port", "0"},
                                               Dir + "/server");
      if (Gdb->Port == 0) return;
      Probe += "Backend = GDB 127.0.0.1:" + std::to_string(Gdb->Port) + "\n";
    }
    setenv("XRELAY_SIM_DIR", Dir.c_str(), 1);
    std::string Ini = Dir + "/sim.ini";
    FILE* f = std::fopen(Ini.c_str(), "w");
    std::fputs(Probe.c_str(), f);
    std::fclose(f);
    setenv("XRELAY_SIM_CONFIG", Ini.c_str(), 1);
    PROBE_SetLibraryPathForTest(TFORGE_PROGRAM_DIR "libxrelayarm.so");
    if (XRELAYARM_OpenEx(nullptr, PrintError) != nullptr || XRELAYARM_TIF_Select(XRELAYARM_TIF_SWD) < 0 ||
        XRELAYARM_CORE_Select(0x0E0000FF) < 0 || XRELAYARM_SetSpeed(4000) < 0 || XRELAYARM_Connect() < 0 ||
        XRELAYARM_Halt() < 0)
      return;
    std::string Path = std::string(TFORGE_PROGRAM_DIR) + "flm_main_64k_ext.flm";
    if (MCUDB_ParseFlashLoader(8, nullptr, 0, Path.c_str(), nullptr, nullptr, &Info, 0) < 0) return;
    FLASH_BANK_CONTEXT Ctx{};
    Ctx.Kind = 8;
    Ctx.BankAddr = kFlash;
    Ctx.paSectors = Info.aRegion;
    Ctx.CMSIS = Info;
    if (FLASH_ModuleCMSIS.pfOpen(&Ctx, PrintError) < 0) return;
    Handle = FlashModuleHandle{1, 1, FLASH_OP_PROGRAM, 0, 0, kFlash, kSize, Ctx.pState};
    FLASH_ModuleCMSIS.pfSetReadMemFunc(&Handle, ReadMem);
    FLASH_ModuleCMSIS.pfSetTargetInfoFunc(&Handle, TargetInfo);
    Ok = true;
  }
  ~Session() {
    if (Handle.pState) FLASH_ModuleCMSIS.pfClose(&Handle);
    MCUDB_FreeCMSISInfo(&Info);
    XRELAYARM_Close();
    PROBE_ResetEntries();
    PROBE_Unload();
    Gdb.reset();
    std::system(("rm -rf '" + Dir + "'").c_str());
  }
};

void Program64K(benchmark::State& State, bool OverGdb) {
  Session S(OverGdb);
  if (!S.Ok) {
    State.SkipWithError("could not open the target, the GDB server or the algorithm");
    return;
  }
  std::vector<uint8_t> Data(kSize);
  for (size_t i = 0; i < Data.size(); i++)
    Data[i] = uint8_t(i * 31 + (i >> 8));
  int64_t Trips = 0;
  for (auto _ : State) {
    State.PauseTiming();
    bool Erased = FLASH_ModuleCMSIS.pfEraseChip(&S.Handle) == 0;
    int64_t Trips0 = RoundTrips();
    State.ResumeTiming();
    FLASH_PROG_REQUEST Req{0, Data.data(), kSize / 0x400};
    if (!Erased || FLASH_ModuleCMSIS.pfProgram(&S.Handle, &Req) < 0) {
      State.SkipWithError("programming failed");
      break;
    }
    Trips += RoundTrips() - Trips0;
  }
  State.counters["round_trips"] = double(Trips) / double(State.iterations() ? State.iterations() : 1);
  State.SetBytesProcessed(int64_t(State.iterations()) * kSize);
}

BENCHMARK_CAPTURE(Program64K, simulator, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Program64K, gdb_loopback, true)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
