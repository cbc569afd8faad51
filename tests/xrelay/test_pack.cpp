/* The pack reader of the probe library on its own: the sector layout taken from an algorithm's
   FlashDevice record and cut to a window, and what the description's levels pass down. */
#include "xrelay/devdb/Pack.h"
#include "xrelay/util/Util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Flm(const char* name) {
  std::vector<uint8_t> data;
  xr::ReadFile(std::string(XRELAY_TEST_PROGRAM_DIR) + "/" + name, data);
  return data;
}

struct SectorRun {
  uint32_t count, size, offset;
  bool operator==(const SectorRun&) const = default;
};

std::vector<SectorRun> Runs(const std::vector<XRELAYARM_SECTOR_REGION>& regions) {
  std::vector<SectorRun> r;
  for (const auto& x : regions)
    if (x.NumSectors) r.push_back({x.NumSectors, x.SectorSize, x.Offset});
  return r;
}

} // namespace

/* The 64 KB main flash algorithm: 64 sectors of 1 KB. */
TEST(PackFlm, SectorLayoutIsCutToTheWindow) {
  std::vector<uint8_t> flm = Flm("flm_main_64k.flm");
  ASSERT_FALSE(flm.empty());
  struct Case {
    uint32_t from, to;
    std::vector<SectorRun> want;
  };
  const Case cases[] = {
      {0, 0x10000, {{64, 0x400, 0}}},
      {0, 0x8000, {{32, 0x400, 0}}},         /* the algorithm's size in the pack is smaller */
      {0, 0x40000, {{64, 0x400, 0}}},        /* no sector past the algorithm's own device size */
      {0, 0x8200, {{32, 0x400, 0}}},         /* a sector cut in two is left out */
      {0x200, 0x8000, {{31, 0x400, 0x200}}}, /* a memory starting inside a sector: the next one */
      {0x4000, 0x10000, {{48, 0x400, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.from << "-" << c.to);
    std::vector<XRELAYARM_SECTOR_REGION> regions;
    std::string err;
    ASSERT_EQ(xr::FlmSectorLayout(flm, c.from, c.to, regions, err), 0) << err;
    EXPECT_EQ(Runs(regions), c.want);
    EXPECT_EQ(regions.back().NumSectors, 0u) << "the layout ends with its end entry";
  }
}

TEST(PackFlm, WhatHoldsNoSectorTableIsRefusedWithItsReason) {
  std::vector<uint8_t> flm = Flm("flm_main_64k.flm");
  std::vector<XRELAYARM_SECTOR_REGION> regions;
  std::string err;
  EXPECT_LT(xr::FlmSectorLayout(flm, 0x10000, 0x20000, regions, err), 0);
  EXPECT_EQ(err, "its sector table has no sector between 0x10000 and 0x20000 (its device has 0x10000 bytes)");
  std::vector<uint8_t> text = {'n', 'o', ' ', 'e', 'l', 'f'};
  text.resize(64);
  EXPECT_LT(xr::FlmSectorLayout(text, 0, 0x1000, regions, err), 0);
  EXPECT_EQ(err, "not a little-endian 32-bit ELF file");
  /* An ELF file whose section table is cut off. */
  flm.resize(200);
  EXPECT_LT(xr::FlmSectorLayout(flm, 0, 0x1000, regions, err), 0);
  EXPECT_EQ(err, "the ELF section table lies outside the file");
}

class PackLevels : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/xrelay-pack-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::system(("mkdir -p '" + dir_ + "/Flash'").c_str());
    std::vector<uint8_t> flm = Flm("flm_main_64k.flm");
    std::ofstream(dir_ + "/Flash/A.FLM", std::ios::binary)
        .write(reinterpret_cast<const char*>(flm.data()), static_cast<std::streamsize>(flm.size()));
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::vector<xr::DbDevice> Load(const std::string& families) {
    std::ofstream(dir_ + "/T.pdsc") << "<package><devices>" << families << "</devices></package>";
    std::vector<xr::DbDevice> devices;
    warnings.clear();
    xr::LoadPack(dir_ + "/T.pdsc", devices, warnings);
    return devices;
  }
  std::string dir_;
  std::vector<std::string> warnings;
};

/* Inner levels override what they name again and keep the rest; named memories are told apart
   by their access; the startup flash is the first bank. */
TEST_F(PackLevels, InnerLevelsOverrideWhatTheyNameAndInheritTheRest) {
  auto devices = Load(R"(<family Dfamily="F" Dvendor="Acme:1">
      <processor Dcore="Cortex-M4" Dendian="Little-endian" Dclock="48000000"/>
      <memory name="SRAM" access="rwx" start="0x20000000" size="0x4000" default="1"/>
      <memory name="Data" access="rx" start="0x08100000" size="0x1000"/>
      <memory name="Code" access="rx" start="0x08000000" size="0x10000" startup="1"/>
      <algorithm name="Flash/A.FLM" start="0x08000000" size="0x10000" default="1"/>
      <algorithm name="Flash/A.FLM" start="0x08100000" size="0x1000"/>
      <device Dname="D1">
        <processor Dcore="Cortex-M33" Dendian="Big-endian"/>
        <memory name="SRAM" access="rwx" start="0x30000000" size="0x8000" default="1"/>
      </device>
    </family>)");
  ASSERT_EQ(devices.size(), 1u);
  const xr::DbDevice& d = devices[0];
  EXPECT_EQ(d.manu, "Acme");
  EXPECT_EQ(d.name, "D1");
  EXPECT_EQ(d.core, 0x0E0200FFu);
  EXPECT_EQ(d.endian, 1u);
  EXPECT_EQ(d.clockHz, 48000000u) << "the clock the device does not name again is inherited";
  EXPECT_EQ(d.ramAddr, 0x30000000u);
  EXPECT_EQ(d.ramSize, 0x8000u);
  /* One file for two memories: two algorithms, one per start. */
  ASSERT_EQ(d.banks.size(), 2u);
  EXPECT_EQ(d.banks[0].name, "Code");
  EXPECT_EQ(Runs(d.banks[0].regions), (std::vector<SectorRun>{{64, 0x400, 0}}));
  EXPECT_EQ(d.banks[1].name, "Data");
  EXPECT_EQ(d.banks[1].base, 0x08100000u);
  EXPECT_EQ(Runs(d.banks[1].regions), (std::vector<SectorRun>{{4, 0x400, 0}}));
  EXPECT_TRUE(warnings.empty()) << warnings[0];
}

/* The startup flash is the first bank, a device without a RAM memory works where its algorithm
   runs, and a device of a core the probe lacks is left out. */
TEST_F(PackLevels, StartupFlashFirstAlgorithmRamAndUnknownCore) {
  auto devices = Load(R"(<family Dfamily="F" Dvendor="Acme:1">
      <processor Dcore="Cortex-M0+"/>
      <memory id="IROM2" start="0x08100000" size="0x1000"/>
      <memory id="IROM1" start="0x08000000" size="0x10000" startup="1"/>
      <algorithm name="Flash/A.FLM" start="0x08000000" size="0x10000" RAMstart="0x20000400" RAMsize="0x1000"/>
      <algorithm name="Flash\B.FLM" start="0x08100000" size="0x1000"/>
      <device Dname="D1"/>
      <device Dname="D2"><processor Dcore="Cortex-A9"/></device>
    </family>)");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].core, 0x060000FFu);
  EXPECT_EQ(devices[0].ramAddr, 0x20000400u) << "without a RAM memory: the algorithm's RAM";
  EXPECT_EQ(devices[0].ramSize, 0x1000u);
  ASSERT_EQ(devices[0].banks.size(), 1u) << "IROM2's algorithm file is missing";
  EXPECT_EQ(devices[0].banks[0].name, "IROM1");
  EXPECT_EQ(devices[0].banks[0].loaders[0].name, "A");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("device \"D1\": algorithm \"Flash\\B.FLM\": the file is missing from the pack"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(
      warnings[1].find("device \"D2\": processor Dcore \"Cortex-A9\" is no core the probe supports; the "
                       "device is left out"),
      std::string::npos)
      << warnings[1];
}

/* What is read of a pack is limited, and only regular files are read: an algorithm file above the
   limit or one that is a FIFO leaves out its bank, a description above the limit its pack, and a
   pack that is a FIFO is left out unopened (opening one would wait for a writer for ever). Each
   is named in a warning; the rest of the pack loads. */
TEST_F(PackLevels, FilesAboveTheLimitsOrNotRegularAreLeftOutWithAWarning) {
  const std::string Family = R"(<family Dfamily="F" Dvendor="Acme:1"><processor Dcore="Cortex-M4"/>
      <memory id="IROM1" start="0x08000000" size="0x10000" startup="1"/>
      <memory id="IROM2" start="0x08100000" size="0x1000"/>
      <algorithm name="Flash/A.FLM" start="0x08000000" size="0x10000"/>
      <algorithm name="Flash/X.FLM" start="0x08100000" size="0x1000"/>
      <device Dname="D1"/></family>)";
  struct Case {
    const char* sWhat;
    std::string Make; /* shell command run in the pack folder */
    std::string Warning;
  } const aCase[] = {
      {"algorithm file above the limit", "truncate -s 255M Flash/X.FLM",
       "device \"D1\": algorithm \"Flash/X.FLM\": it holds 255 MB, more than the 16 MB it may have; it is "
       "left out"},
      {"algorithm file just above the limit", "truncate -s 16777217 Flash/X.FLM",
       "algorithm \"Flash/X.FLM\": it holds 17 MB, more than the 16 MB it may have; it is left out"},
      {"algorithm file that is a FIFO", "mkfifo Flash/X.FLM",
       "device \"D1\": algorithm \"Flash/X.FLM\": it is no regular file; it is left out"},
      {"algorithm file that is a folder", "mkdir Flash/X.FLM",
       "device \"D1\": algorithm \"Flash/X.FLM\": it is no regular file; it is left out"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sWhat);
    std::system(("cd '" + dir_ + "' && rm -rf Flash/X.FLM && " + c.Make).c_str());
    auto devices = Load(Family);
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].banks.size(), 1u) << "the bank of the refused file is left out";
    EXPECT_EQ(devices[0].banks[0].name, "IROM1");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.Warning), std::string::npos) << warnings[0];
  }

  /* A description above the limit, and a pack that is a FIFO: the pack is left out. */
  const std::string Big = dir_ + "/big", Fifo = dir_ + "/F.pack", FifoPdsc = dir_ + "/G.pdsc";
  std::system(("mkdir -p '" + Big + "' && truncate -s 40M '" + Big + "/Big.pdsc' && mkfifo '" + Fifo + "' '" +
               FifoPdsc + "'")
                  .c_str());
  const std::pair<std::string, std::string> aPack[] = {
      {Big,
       "Pack \"" + Big + "\": \"Big.pdsc\": it holds 40 MB, more than the 32 MB it may have; it is left out"},
      {Fifo, "Pack \"" + Fifo + "\": it is neither a file nor a folder; it is left out"},
      {FifoPdsc, "Pack \"" + FifoPdsc + "\": it is neither a file nor a folder; it is left out"},
  };
  for (const auto& [Path, Warning] : aPack) {
    SCOPED_TRACE(Path);
    std::vector<xr::DbDevice> devices;
    warnings.clear();
    xr::LoadPack(Path, devices, warnings);
    EXPECT_TRUE(devices.empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], Warning);
  }
  /* The FIFO is found among the packs of its folder, so that it is named. */
  const std::vector<std::string> Found = xr::FindPacks(dir_);
  EXPECT_NE(std::find(Found.begin(), Found.end(), Fifo), Found.end());
}

namespace {

/* Everything the database takes from a pack's devices, as text. */
std::string Summary(const std::vector<xr::DbDevice>& devices, const std::vector<std::string>& warnings) {
  std::string s;
  for (const xr::DbDevice& d : devices) {
    s += xr::Format("%s %s [%s] core %08X RAM %08X+%X endian %u clock %u\n", d.manu.c_str(), d.name.c_str(),
                    d.family.c_str(), d.core, d.ramAddr, d.ramSize, d.endian, d.clockHz);
    for (const xr::DbBank& b : d.banks) {
      s += xr::Format(" bank %s @ %08X unit %X:", b.name.c_str(), b.base, b.eraseUnit);
      for (const auto& r : b.regions)
        s += xr::Format(" %u*%X@%X", r.NumSectors, r.SectorSize, r.Offset);
      for (uint32_t c : b.chipEraseClears)
        s += xr::Format(" clears %08X", c);
      for (const xr::DbLoader& l : b.loaders) {
        uint32_t sum = 0;
        for (uint8_t x : l.image)
          sum = sum * 31 + x;
        s += xr::Format(" loader %s kind %u %s %s image %zu/%08X", l.name.c_str(), l.kind, l.file.c_str(),
                        l.scriptFile.c_str(), l.image.size(), sum);
      }
      s += "\n";
    }
  }
  for (const std::string& w : warnings)
    s += "warning " + w + "\n";
  return s;
}

std::string FileText(const std::string& path) {
  std::vector<uint8_t> data;
  xr::ReadFile(path, data);
  return std::string(data.begin(), data.end());
}

int NumFiles(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

} // namespace

/* What was read from a pack archive is taken from the cache while the archive is unchanged
   (an archive overwritten in place with its size and time kept is not even opened), read anew
   when it changed or the cache entry is damaged, and the entry goes when the archive does. */
TEST(PackCache, AnUnchangedArchiveIsTakenFromTheCacheAndAChangedOneIsReadAgain) {
  char tmpl[] = "/tmp/xrelay-packcache-XXXXXX";
  const std::string Dir = mkdtemp(tmpl), Cache = Dir + "/cache/tforge/packs", Pack = Dir + "/Acme.C.pack";
  const char* sOld = std::getenv("XDG_CACHE_HOME");
  const std::string Old = sOld ? sOld : "";
  setenv("XDG_CACHE_HOME", (Dir + "/cache").c_str(), 1);
  std::vector<uint8_t> flm = Flm("flm_main_64k.flm");
  const std::string Pdsc = R"(<package><vendor>Acme</vendor><devices><family Dfamily="C" Dvendor="Acme:1">
      <processor Dcore="Cortex-M4" Dclock="8000000"/>
      <memory id="IRAM1" start="0x20000000" size="0x4000" default="1"/>
      <memory id="IROM1" start="0x08000000" size="0x10000" startup="1"/>
      <memory id="IROM2" start="0x08100000" size="0x1000"/>
      <algorithm name="Flash/A.FLM" start="0x08000000" size="0x10000" default="1"/>
      <device Dname="C1"/><device Dname="C2"/></family></devices></package>)";
  int Err = 0;
  zip_t* z = zip_open(Pack.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &Err);
  ASSERT_NE(z, nullptr);
  ASSERT_GE(zip_file_add(z, "Acme.C.pdsc", zip_source_buffer(z, Pdsc.data(), Pdsc.size(), 0), 0), 0);
  ASSERT_GE(zip_file_add(z, "Flash/A.FLM", zip_source_buffer(z, flm.data(), flm.size(), 0), 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  auto Load = [&] {
    std::vector<xr::DbDevice> devices;
    std::vector<std::string> warnings;
    xr::LoadPack(Pack, devices, warnings);
    return Summary(devices, warnings);
  };
  const std::string Read = Load();
  ASSERT_NE(Read.find("Acme C2"), std::string::npos) << Read;
  ASSERT_NE(Read.find("loader A kind"), std::string::npos) << Read;
  ASSERT_NE(Read.find("memory \"IROM2\" at 0x08100000 has no flash algorithm"), std::string::npos) << Read;
  EXPECT_EQ(NumFiles(Cache), 1);
  EXPECT_EQ(Load(), Read) << "taken from the cache";

  struct stat st;
  ASSERT_EQ(stat(Pack.c_str(), &st), 0);
  const std::string Archive = FileText(Pack);
  auto Overwrite = [&](bool KeepTime) {
    /* In place, the same size: only the modification time can tell. */
    std::string Garbage(Archive.size(), 'x');
    FILE* f = fopen(Pack.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(Garbage.data(), 1, Garbage.size(), f), Garbage.size());
    fclose(f);
    timespec Times[2] = {st.st_atim, st.st_mtim};
    if (!KeepTime) Times[1].tv_sec += 10;
    ASSERT_EQ(utimensat(AT_FDCWD, Pack.c_str(), Times, 0), 0);
  };
  Overwrite(true);
  EXPECT_EQ(Load(), Read) << "an archive of the same size and time is not opened again";
  Overwrite(false);
  const std::string Changed = Load();
  EXPECT_NE(Changed.find("cannot be read as a zip archive"), std::string::npos) << Changed;
  EXPECT_EQ(Changed.find("Acme C1"), std::string::npos) << Changed;

  /* The archive back as it was (a new time): read again, then a damaged entry is read anew. */
  std::ofstream(Pack, std::ios::binary) << Archive;
  EXPECT_EQ(Load(), Read);
  std::string EntryPath;
  if (DIR* d = opendir(Cache.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') EntryPath = Cache + "/" + e->d_name;
    closedir(d);
  }
  ASSERT_FALSE(EntryPath.empty());
  for (size_t Keep : {size_t(0), size_t(7), size_t(100), FileText(EntryPath).size() - 1}) {
    SCOPED_TRACE(Keep);
    ASSERT_EQ(truncate(EntryPath.c_str(), static_cast<off_t>(Keep)), 0);
    EXPECT_EQ(Load(), Read) << "a damaged entry is no answer";
  }

  /* The entry of an archive that is gone is removed. */
  xr::PrunePackCache();
  EXPECT_EQ(NumFiles(Cache), 1) << "the archive is there: its entry stays";
  std::remove(Pack.c_str());
  xr::PrunePackCache();
  EXPECT_EQ(NumFiles(Cache), 0);

  sOld ? setenv("XDG_CACHE_HOME", Old.c_str(), 1) : unsetenv("XDG_CACHE_HOME");
  std::system(("rm -rf '" + Dir + "'").c_str());
}
