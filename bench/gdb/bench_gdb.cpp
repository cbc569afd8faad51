/* Programming all 64 KB of the simulated AT32F425 with the extended algorithm (background mode
   of the CMSIS flash module), once with the simulator behind the probe library directly and
   once over the library's GDB remote back end against the simulator's own GDB server on the
   loopback (xrelay-gdbserver, a process of its own). Host time is what the benchmark measures;
   "round_trips" counts the probe calls of the simulator, or the packets exchanged with the GDB
   server. The chip is erased outside the timing. */
#include <memory>

#include "bench/SimBench.h"
#include "tests/GdbServerProcess.h"

namespace {

using namespace simbench;

int64_t RoundTrips() {
  return SimCounter("XRELAYARM_SIM_GetNumRoundTrips");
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
    if (!OpenSimProbe(Dir, Probe, PrintError)) return;
    Ok = OpenCMSISBank("flm_main_64k_ext.flm", Info, Handle);
  }
  ~Session() {
    CloseCMSISBank(Info, Handle);
    CloseSimProbe();
    Gdb.reset();
    RemoveDir(Dir);
  }
};

void Program64K(benchmark::State& State, bool OverGdb) {
  Session S(OverGdb);
  if (!S.Ok) {
    State.SkipWithError("could not open the target, the GDB server or the algorithm");
    return;
  }
  std::vector<uint8_t> Data = TestData();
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
  State.counters["round_trips"] = double(Trips) / Iterations(State);
  State.SetBytesProcessed(int64_t(State.iterations()) * kSize);
}

BENCHMARK_CAPTURE(Program64K, simulator, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Program64K, gdb_loopback, true)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
