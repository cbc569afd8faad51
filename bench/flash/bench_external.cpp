/* The board's NOR flash through the External (Normal) module and the CFI RAMCode: 64 KB
   programmed (the sector erased outside the timing) and one 64 KB sector erased, per part and
   bus. Host time is what the benchmark measures; the counters are the virtual time of the
   simulator (what probe, core and chips would spend) beside the part's datasheet time for the
   same work (typical word or write-buffer program time, typical sector erase time). */
#include "bench/SimBench.h"
#include "flash/FLASH_External.h"

namespace {

using namespace simbench;

constexpr uint32_t kNor = 0x60000000u;

int64_t VirtualUs() {
  return SimCounter("XRELAYARM_SIM_GetVirtualTimeUs");
}

struct Part {
  const char* sLines; // the board's NOR flash
  uint8_t Bits, Chips;
  double ProgramMs; // datasheet: 64 KB programmed
  double EraseMs;   // datasheet: one sector erased
};

struct Session {
  std::string Dir;
  FlashModule* pModule = nullptr;
  FlashModuleHandle Handle{};
  uint32_t Sector = 0; // index of the first 64 KB sector
  bool Ok = false;

  explicit Session(const Part& p) {
    char ac[] = "/tmp/tforge-bench-nor-XXXXXX";
    Dir = mkdtemp(ac);
    std::string Ini = "[Probe]\nSerialNumber = 123456\nDevice = AT32F425C8T7-NOR\n";
    if (!OpenSimProbe(Dir, Ini + p.sLines, nullptr)) return;
    FLASH_BANK_CONTEXT Ctx{};
    Ctx.Kind = FLASH_KIND_EXTERNAL;
    Ctx.BankAddr = kNor;
    Ctx.abOrg[0] = 1;
    Ctx.abOrg[2] = p.Bits;
    Ctx.abOrg[3] = p.Chips;
    Ctx.Target = TargetInfo(0x5000);
    pModule = FLASH_ModuleExternal.pfOpen(&Ctx, PrintError);
    if (pModule == nullptr) return;
    Handle = FlashModuleHandle{1, 1, FLASH_OP_PROGRAM, 0, 0, kNor, 0};
    pModule->Host.pfReadMem = ReadMem;
    FLASH_LAYOUT Layout{};
    if (pModule->GetFlashInfo(&Handle, &Layout) < 0) return;
    // The first sector of 64 KB (or more) of the layout.
    for (int i = 0; i < MCUDB_MAX_REGIONS && Layout.aRegion[i].NumSectors; i++) {
      if (Layout.aRegion[i].SectorSize >= kSize) break;
      Sector += Layout.aRegion[i].NumSectors;
    }
    Ok = true;
  }
  ~Session() {
    delete pModule;
    CloseSimProbe();
    RemoveDir(Dir);
  }
};

void Program64K(benchmark::State& State, Part p) {
  Session S(p);
  if (!S.Ok) {
    State.SkipWithError("could not open the simulated board or query its NOR flash");
    return;
  }
  std::vector<uint8_t> Data = TestData();
  int64_t Us = 0;
  for (auto _ : State) {
    State.PauseTiming();
    bool Erased = S.pModule->EraseSectors(&S.Handle, S.Sector, 1) == 0;
    uint32_t Addr = 0, Size = 0, n = 0;
    S.pModule->GetSectorInfo(S.Sector, &Addr, &Size, &n);
    std::vector<uint8_t> Sector(Size, 0xFF);
    std::memcpy(Sector.data(), Data.data(), kSize);
    int64_t Us0 = VirtualUs();
    State.ResumeTiming();
    FLASH_PROG_REQUEST Req{S.Sector, Sector.data(), 1};
    if (!Erased || S.pModule->Program(&S.Handle, &Req) < 0) {
      State.SkipWithError("programming failed");
      break;
    }
    Us += VirtualUs() - Us0;
  }
  State.counters["virtual_ms"] = double(Us) / 1000.0 / Iterations(State);
  State.counters["datasheet_ms"] = p.ProgramMs;
  State.SetBytesProcessed(int64_t(State.iterations()) * kSize);
}

void EraseSector(benchmark::State& State, Part p) {
  Session S(p);
  if (!S.Ok) {
    State.SkipWithError("could not open the simulated board or query its NOR flash");
    return;
  }
  int64_t Us = 0;
  for (auto _ : State) {
    int64_t Us0 = VirtualUs();
    if (S.pModule->EraseSectors(&S.Handle, S.Sector, 1) < 0) {
      State.SkipWithError("erasing failed");
      break;
    }
    Us += VirtualUs() - Us0;
  }
  State.counters["virtual_ms"] = double(Us) / 1000.0 / Iterations(State);
  State.counters["datasheet_ms"] = p.EraseMs;
}

// Am29LV160DB: 11 us per word (9 per byte), 0.7 s per sector; two chips program their halves side by side.
// 28F320J3: 218 us per 32-byte write buffer (64 bytes over two chips), 1 s per block.
const Part kAmd16{"NorFlash = Am29LV160DB\n", 16, 1, kSize / 2 * 0.011, 700};
const Part kAmd2x16{"NorFlash = Am29LV160DB, Am29LV160DB\n", 16, 2, kSize / 4 * 0.011, 700};
const Part kAmd8{"NorFlash = Am29LV160DB\nNorFlashByteMode = 1\n", 8, 1, kSize * 0.009, 700};
const Part kIntel16{"NorFlash = 28F320J3\n", 16, 1, kSize / 32 * 0.218, 1000};

BENCHMARK_CAPTURE(Program64K, nor_amd_1x16, kAmd16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Program64K, nor_amd_2x16, kAmd2x16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Program64K, nor_amd_1x8, kAmd8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Program64K, nor_intel_1x16_buffer, kIntel16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EraseSector, nor_amd_1x16, kAmd16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EraseSector, nor_intel_1x16, kIntel16)->Unit(benchmark::kMillisecond);

} // namespace
