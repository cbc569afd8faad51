/* Start-up with device packs: the probe library loading its database with 20 packs of 50 devices
   each (1,000 devices, every one with a flash bank whose algorithm is read from inside its zip),
   beside the database alone. What the packs add is the difference of the two; it is to stay
   below 0.2 s. */
#include "xrelayarm.h"

#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

/* One pack: a family of Devices devices, each with RAM, one flash memory and its algorithm. */
std::string Pdsc(int pack, int devices) {
  std::string s = "<?xml version=\"1.0\"?><package><vendor>Bench</vendor><name>P" + std::to_string(pack) +
                  "</name><devices><family Dfamily=\"F\" Dvendor=\"Bench:1\"><processor Dcore=\"Cortex-M4\" "
                  "Dendian=\"Little-endian\" Dclock=\"96000000\"/>"
                  "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x5000\" default=\"1\"/>"
                  "<memory id=\"IROM1\" start=\"0x08000000\" size=\"0x10000\" startup=\"1\" default=\"1\"/>"
                  "<algorithm name=\"Flash/A.FLM\" start=\"0x08000000\" size=\"0x10000\" default=\"1\"/>";
  for (int d = 0; d < devices; d++)
    s += "<device Dname=\"P" + std::to_string(pack) + "D" + std::to_string(d) + "\"/>";
  return s + "</family></devices></package>";
}

class Packs {
public:
  Packs() {
    char tmpl[] = "/tmp/tforge-bench-packs-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string flm = ReadAll(std::string(XRELAY_BENCH_PROGRAM_DIR) + "/flm_main_64k.flm");
    std::string program = XRELAY_BENCH_PROGRAM_DIR;
    /* The database names its loaders relative to itself: the copy with packs beside it is the
       program folder's files, linked. */
    std::system(("mkdir -p '" + dir_ + "/packs/packs' '" + dir_ + "/data' && ln -s '" + program + "'/* '" + dir_ +
                 "/packs/'")
                    .c_str());
    for (int p = 0; p < 20; p++) {
      std::string pdsc = Pdsc(p, 50), path = dir_ + "/packs/packs/P" + std::to_string(p) + ".pack";
      int err = 0;
      zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
      if (!z) continue;
      zip_file_add(z, "Bench.pdsc", zip_source_buffer(z, pdsc.data(), pdsc.size(), 0), 0);
      zip_file_add(z, "Flash/A.FLM", zip_source_buffer(z, flm.data(), flm.size(), 0), 0);
      zip_close(z);
    }
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1); /* no packs of the user's */
  }
  ~Packs() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Db(bool withPacks) const {
    return (withPacks ? dir_ + "/packs" : std::string(XRELAY_BENCH_PROGRAM_DIR)) + "/xrelay-devices.ini";
  }

private:
  std::string dir_;
};

Packs& TheData() {
  static Packs p;
  return p;
}

void Load(benchmark::State& state, bool withPacks, int expectAtLeast) {
  std::string cmd = "XRelayDevicesXMLPath = " + TheData().Db(withPacks);
  int devices = 0;
  for (auto _ : state) {
    char err[512] = "";
    if (XRELAYARM_ExecCommand(cmd.c_str(), err, sizeof err) < 0) {
      state.SkipWithError(err);
      return;
    }
    devices = XRELAYARM_DEVICE_GetInfo(-1, nullptr);
  }
  state.counters["devices"] = devices;
  if (devices < expectAtLeast) state.SkipWithError("the packs' devices are missing");
}

void BM_DatabaseAlone(benchmark::State& state) { Load(state, false, 1); }
void BM_DatabaseWith20PacksOf50Devices(benchmark::State& state) { Load(state, true, 1000); }

/* Every load keeps the former database (what it handed out stays valid): a few rounds suffice. */
BENCHMARK(BM_DatabaseAlone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DatabaseWith20PacksOf50Devices)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
