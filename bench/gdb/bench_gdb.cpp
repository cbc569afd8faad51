/* Programming all 64 KB of the simulated AT32F425 with the extended algorithm (background mode
   of the CMSIS flash module), once with the simulator behind the probe library directly and
   once over the library's GDB remote back end against the simulator's own GDB server on the
   loopback (xrelay-gdbserver, a process of its own). Host time is what the benchmark measures;
   "round_trips" counts the probe calls of the simulator, or the packets exchanged with the GDB
   server. The chip is erased outside the timing.

   Beside it, the same 64 KB with the plain algorithm, one call of it for each page, over the
   GDB back end through a relay on the loopback that counts the packets T-Forge sends and the
   calls among them (each call is one continue): "packets_per_call" is what a call of a flash
   algorithm costs in packets, its data and its result included.

   Through OpenOCD on the simulated chip (xrelay-bitbang behind its remote bit-bang adapter), a
   call whose code halts at once (a BKPT): "median_go_to_known_ms" is the median host time from
   the start of the call to the library knowing that the core halted, an upper bound of the time
   from the halt to knowing it. OpenOCD alone tells a debugger of a halt only at its next poll of
   the target, 100 ms apart. */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/SimBench.h"
#include "tests/GdbServerProcess.h"
#include "tests/Loopback.h"
#include "tests/OpenOcdProcess.h"

namespace {

using namespace simbench;

int64_t RoundTrips() {
  return SimCounter("XRELAYARM_SIM_GetNumRoundTrips");
}

/* Passes one connection through to the server on Port and counts the packets of the client:
   all of them, and the continues. */
class CountingRelay {
public:
  explicit CountingRelay(int ServerPort) {
    Listener = BindLoopback(1, Port);
    Thread = std::thread([this, ServerPort] { Serve(ServerPort); });
  }
  ~CountingRelay() {
    Stop = true;
    Thread.join();
    close(Listener);
  }
  int Port = 0;
  std::atomic<int64_t> Packets{0}, Continues{0};

private:
  void Count(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      char c = p[i];
      if (State == Outside && c == '$') {
        State = Payload;
        Head.clear();
      } else if (State == Payload && c == '#') {
        Packets++;
        if (Head == "c" || Head.rfind("vCont;c", 0) == 0) Continues++;
        State = Sum1;
      } else if (State == Payload) {
        if (Head.size() < 8) Head += c;
      } else if (State == Sum1) {
        State = Sum2;
      } else if (State == Sum2) {
        State = Outside;
      }
    }
  }
  void Serve(int ServerPort) {
    int Client = -1;
    while (!Stop && Client < 0) {
      pollfd p{Listener, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) Client = accept(Listener, nullptr, nullptr);
    }
    if (Client < 0) return;
    int Server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(ServerPort));
    int One = 1;
    setsockopt(Client, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    setsockopt(Server, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    if (connect(Server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char Buf[65536];
      while (!Stop) {
        pollfd p[2] = {{Client, POLLIN, 0}, {Server, POLLIN, 0}};
        if (poll(p, 2, 20) <= 0) continue;
        bool Closed = false;
        for (int k = 0; k < 2 && !Closed; k++) {
          if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = recv(p[k].fd, Buf, sizeof Buf, 0);
          if (n <= 0) {
            Closed = true;
            break;
          }
          if (k == 0) Count(Buf, static_cast<size_t>(n));
          Closed = send(p[1 - k].fd, Buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (Closed) break;
      }
    }
    close(Server);
    close(Client);
  }
  enum { Outside, Payload, Sum1, Sum2 } State = Outside;
  std::string Head;
  int Listener = -1;
  std::atomic<bool> Stop{false};
  std::thread Thread;
};

struct Session {
  std::string Dir;
  CMSISInfo Info{};
  FlashModule* pModule = nullptr;
  FlashModuleHandle Handle{};
  std::unique_ptr<GdbServerProcess> Gdb;
  std::unique_ptr<CountingRelay> Relay;
  bool Ok = false;

  Session(bool OverGdb, const char* sAlgo, bool Counted) {
    char ac[] = "/tmp/tforge-bench-gdb-XXXXXX";
    Dir = mkdtemp(ac);
    std::string Probe = "[Probe]\nSerialNumber = 123456\nDevice = AT32F425C8T7\n";
    if (OverGdb) {
      unsetenv("XRELAY_SIM_CONFIG"); /* the server's probe: the default configuration */
      Gdb = std::make_unique<GdbServerProcess>(XRELAY_GDBSERVER, std::vector<std::string>{"--port", "0"},
                                               Dir + "/server");
      if (Gdb->Port == 0) return;
      int Port = Gdb->Port;
      if (Counted) {
        Relay = std::make_unique<CountingRelay>(Gdb->Port);
        Port = Relay->Port;
      }
      Probe += "Backend = GDB 127.0.0.1:" + std::to_string(Port) + "\n";
    }
    if (!OpenSimProbe(Dir, Probe, PrintError)) return;
    Ok = OpenCMSISBank(sAlgo, Info, pModule, Handle);
  }
  ~Session() {
    CloseCMSISBank(Info, pModule);
    CloseSimProbe();
    Relay.reset();
    Gdb.reset();
    RemoveDir(Dir);
  }
};

/* Programs the 64 KB with sAlgo in each iteration; with Counted, through the counting relay. */
void Program64K(benchmark::State& State, bool OverGdb, const char* sAlgo, bool Counted) {
  Session S(OverGdb, sAlgo, Counted);
  if (!S.Ok) {
    State.SkipWithError("could not open the target, the GDB server or the algorithm");
    return;
  }
  std::vector<uint8_t> Data = TestData();
  int64_t Trips = 0, Packets = 0, Calls = 0;
  for (auto _ : State) {
    State.PauseTiming();
    bool Erased = S.pModule->EraseChip(&S.Handle) == 0;
    int64_t Trips0 = RoundTrips();
    int64_t Packets0 = S.Relay ? S.Relay->Packets.load() : 0,
            Calls0 = S.Relay ? S.Relay->Continues.load() : 0;
    State.ResumeTiming();
    FLASH_PROG_REQUEST Req{0, Data.data(), kSize / 0x400};
    if (!Erased || S.pModule->Program(&S.Handle, &Req) < 0) {
      State.SkipWithError("programming failed");
      break;
    }
    Trips += RoundTrips() - Trips0;
    if (S.Relay) {
      Packets += S.Relay->Packets - Packets0;
      Calls += S.Relay->Continues - Calls0;
    }
  }
  State.counters["round_trips"] = double(Trips) / Iterations(State);
  if (Counted) {
    State.counters["packets_per_call"] = Calls ? double(Packets) / double(Calls) : 0;
    State.counters["calls"] = double(Calls) / Iterations(State);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * kSize);
}

BENCHMARK_CAPTURE(Program64K, simulator, false, "flm_main_64k_ext.flm", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Program64K, gdb_loopback, true, "flm_main_64k_ext.flm", false)
    ->Unit(benchmark::kMillisecond);
/* The plain algorithm, a call for each page, over the GDB back end: the packets of a call. */
BENCHMARK_CAPTURE(Program64K, packets_per_call, true, "flm_main_64k.flm", true)
    ->Unit(benchmark::kMillisecond);

/* Calls that halt at once through OpenOCD: the median time from Go to IsHalted telling 1. */
void HaltToKnown(benchmark::State& State) {
  if (!HaveOpenOcd()) {
    State.SkipWithError("openocd is not installed");
    return;
  }
  char ac[] = "/tmp/tforge-bench-ocd-XXXXXX";
  std::string Dir = mkdtemp(ac);
  {
    unsetenv("XRELAY_SIM_CONFIG");
    GdbServerProcess Bitbang(XRELAY_BITBANG, {"--port", "0"}, Dir + "/server");
    OpenOcdProcess OpenOcd(Bitbang.Port, Dir);
    const uint8_t Bkpt[2] = {0x00, 0xBE};
    if (Bitbang.Port == 0 || OpenOcd.Gdb == 0 ||
        !OpenSimProbe(
            Dir,
            "[Probe]\nSerialNumber = 123456\nBackend = GDB 127.0.0.1:" + std::to_string(OpenOcd.Gdb) + "\n",
            PrintError) ||
        XRELAYARM_WriteMem(0x20000000, 2, Bkpt) < 0) {
      State.SkipWithError("could not reach the chip through OpenOCD");
      CloseSimProbe();
      RemoveDir(Dir);
      return;
    }
    std::vector<double> Ms;
    for (auto _ : State) {
      XRELAYARM_WriteReg(15, 0x20000000);
      XRELAYARM_WriteReg(14, 0x20000001);
      XRELAYARM_WriteReg(16, 0x01000000);
      auto t0 = std::chrono::steady_clock::now();
      if (XRELAYARM_Go() < 0) {
        State.SkipWithError("the call did not start");
        break;
      }
      int Halted = 0;
      while ((Halted = XRELAYARM_IsHalted()) == 0) {
      }
      Ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (Halted < 0) {
        State.SkipWithError("the core did not halt");
        break;
      }
    }
    std::sort(Ms.begin(), Ms.end());
    State.counters["median_go_to_known_ms"] = Ms.empty() ? 0 : Ms[Ms.size() / 2];
    CloseSimProbe();
  }
  RemoveDir(Dir);
}

BENCHMARK(HaltToKnown)->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
