/* Programming all 64 KB of the simulated AT32F425 through the CMSIS flash module: the shipped
   64 KB algorithm (direct mode: one core run per page) against the extended one (background
   mode: its Start entry is fed through two command blocks while the next page travels).
   Host time is what the benchmark measures; the counters are the probe round trips and the
   virtual time of the simulator (what probe and chip would spend), per 64 KB, beside the chip's
   own time for programming them (42 us per halfword). The chip is erased outside the timing.
   Background mode waits for the command blocks on the probe; "background_polling" hides that
   function of the library, so that the host polls the status over the link instead. */
#include "bench/SimBench.h"

namespace {

using namespace simbench;

constexpr double kChipProgramMs = kSize / 2 * 0.042;

// The library's further functions without the wait on target memory.
void* (*g_pfRealGetpFunc)(int);
void* GetpFuncWithoutWait(int Index) {
  return Index == XRELAY_PFUNC_WAIT_WORD ? nullptr : g_pfRealGetpFunc(Index);
}

struct Session {
  std::string Dir;
  CMSISInfo Info{};
  FlashModule* pModule = nullptr;
  FlashModuleHandle Handle{};
  bool Ok = false;

  Session(const char* sAlgo, bool HideWait) {
    char ac[] = "/tmp/tforge-bench-flash-XXXXXX";
    Dir = mkdtemp(ac);
    if (!OpenSimProbe(Dir, "[Probe]\nSerialNumber = 123456\nDevice = AT32F425C8T7\n", nullptr)) return;
    if (HideWait) {
      g_pfRealGetpFunc = reinterpret_cast<void* (*)(int)>(LibraryEntry("XRELAY_GetpFunc"));
      if (g_pfRealGetpFunc == nullptr) return;
      PROBE_SetEntry("XRELAY_GetpFunc", reinterpret_cast<void*>(GetpFuncWithoutWait));
    }
    Ok = OpenCMSISBank(sAlgo, Info, pModule, Handle);
  }
  ~Session() {
    CloseCMSISBank(Info, pModule);
    CloseSimProbe();
    RemoveDir(Dir);
  }
};

void Program64K(benchmark::State& State, const char* sAlgo, bool HideWait) {
  Session S(sAlgo, HideWait);
  if (!S.Ok) {
    State.SkipWithError("could not open the simulated target or the algorithm");
    return;
  }
  std::vector<uint8_t> Data = TestData();
  int64_t RoundTrips = 0, VirtualUs = 0;
  for (auto _ : State) {
    State.PauseTiming();
    bool Erased = S.pModule->EraseChip(&S.Handle) == 0;
    int64_t Trips0 = SimCounter("XRELAYARM_SIM_GetNumRoundTrips");
    int64_t Us0 = SimCounter("XRELAYARM_SIM_GetVirtualTimeUs");
    State.ResumeTiming();
    FLASH_PROG_REQUEST Req{0, Data.data(), kSize / 0x400};
    if (!Erased || S.pModule->Program(&S.Handle, &Req) < 0) {
      State.SkipWithError("programming failed");
      break;
    }
    RoundTrips += SimCounter("XRELAYARM_SIM_GetNumRoundTrips") - Trips0;
    VirtualUs += SimCounter("XRELAYARM_SIM_GetVirtualTimeUs") - Us0;
  }
  double n = Iterations(State);
  State.counters["round_trips"] = double(RoundTrips) / n;
  State.counters["virtual_ms"] = double(VirtualUs) / 1000.0 / n;
  State.counters["chip_program_ms"] = kChipProgramMs;
  State.SetBytesProcessed(int64_t(State.iterations()) * kSize);
}

BENCHMARK_CAPTURE(Program64K, direct, "flm_main_64k.flm", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Program64K, background, "flm_main_64k_ext.flm", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Program64K, background_polling, "flm_main_64k_ext.flm", true)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
