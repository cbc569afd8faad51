// What the record store adds to one production cycle with serial numbers from the store: taking
// the number (one transaction) and adding the board's record, which settles it (another). On an
// SQLite file synced at every commit, and on a PostgreSQL server of the same machine that syncs
// its commits too; a spooled record for comparison. The goals for the record: under 5 ms with
// SQLite, under 20 ms with PostgreSQL (the time of an iteration). Each commit waits for the disk:
// BM_DiskSync shows what one synced write of this disk costs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "PgCluster.h"
#include "store/STORE.h"

namespace {

STORE_RECORD _Board(uint64_t i, uint32_t SN, bool WithSN) {
  STORE_RECORD r;
  r.Uid = "bench-" + std::to_string(getpid()) + "-" + std::to_string(i);
  r.Time = "2026-12-13T10:00:00.000Z";
  r.Station = "bench";
  r.Operation = "production";
  r.ProbeSN = 123456;
  r.Device = "ArteryTek AT32F425C8T7";
  r.Project = "/line/board.tforge";
  r.ProjectCRC = 0x12345678;
  r.DataFile = "/line/firmware.hex";
  r.DataCRC = 0x9ABCDEF0;
  r.HasSN = WithSN;
  r.SN = SN;
  r.SNAddr = 0x08000400;
  r.SNLen = 8;
  r.SNCounter = WithSN ? "board" : "";
  r.Result = i % 50 == 49 ? "failed" : "passed"; // now and then a number comes back
  r.DurationMs = 1500;
  return r;
}

// WithSN: the cycle takes its serial number from the store first.
void _Cycles(benchmark::State& State, const std::string& Name, bool WithSN) {
  std::string Error;
  STORE* p = STORE_Open(Name.c_str(), &Error);
  if (p == nullptr) {
    State.SkipWithError(Error.c_str());
    return;
  }
  uint64_t i = 0;
  for (auto _ : State) {
    uint32_t SN = 0;
    if ((WithSN && STORE_TakeSerialNumber(p, "board", 1, 1, "bench", &SN, &Error) != 0) ||
        STORE_AddRecord(p, _Board(i++, SN, WithSN), &Error) != 0) {
      State.SkipWithError(Error.c_str());
      break;
    }
  }
  STORE_Close(p);
}

std::string _TempDir() {
  char ac[] = "/tmp/tforge-bench-store-XXXXXX";
  return mkdtemp(ac);
}

// Arg 0: the record alone; 1: a serial number taken from the store, then the record.
void BM_RecordSQLite(benchmark::State& State) {
  std::string Dir = _TempDir();
  _Cycles(State, Dir + "/records.db", State.range(0) != 0);
  std::system(("rm -rf '" + Dir + "'").c_str());
}
BENCHMARK(BM_RecordSQLite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordPostgreSQL(benchmark::State& State) {
  PgCluster Pg;
  std::string Why;
  if (!Pg.Start(&Why, true)) {
    State.SkipWithError(("no PostgreSQL server: " + Why).c_str());
    for (auto _ : State) {
    }
    return;
  }
  _Cycles(State, Pg.Uri(), State.range(0) != 0);
}
BENCHMARK(BM_RecordPostgreSQL)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A record that could not reach its store, kept in the spool.
void BM_SpoolAppend(benchmark::State& State) {
  std::string Dir = _TempDir(), Spool = Dir + "/board_Records.spool", Error;
  uint64_t i = 0;
  for (auto _ : State) {
    if (STORE_SpoolAppend(Spool.c_str(), _Board(i++, 1, true), &Error) != 0) {
      State.SkipWithError(Error.c_str());
      break;
    }
    if (i % 100 == 0) unlink(Spool.c_str()); // a spool stays short: the next run sends it
  }
  std::system(("rm -rf '" + Dir + "'").c_str());
}
BENCHMARK(BM_SpoolAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of any durable commit on this disk: 4 KB written and synced.
void BM_DiskSync(benchmark::State& State) {
  std::string Dir = _TempDir(), Path = Dir + "/sync.bin";
  int h = open(Path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  char ac[4096] = {};
  for (auto _ : State) {
    if (pwrite(h, ac, sizeof(ac), 0) != (ssize_t)sizeof(ac) || fdatasync(h) != 0) {
      State.SkipWithError("write failed");
      break;
    }
  }
  close(h);
  std::system(("rm -rf '" + Dir + "'").c_str());
}
BENCHMARK(BM_DiskSync)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
