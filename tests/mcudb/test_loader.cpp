/*
 * Flash-loader images: the shipped algorithms and their packed twin, sector tables, size cuts,
 * compressed images, the unpacker and the compiled-script readers.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "LoaderTestUtil.h"
#include "data/ELF.h"
#include "mcudb/UNPACK.h"

using namespace lt;

namespace {

// One row per shipped algorithm with the values its parse must yield. The sector count is derived
// as szDev / SectorSize, e.g. 0x10000 / 0x400 = 64 for the 64 KB file, or 0x200 / 0x200 = 1 for
// the user/system one.
struct ShippedAlgo {
  const char* sFile;
  uint32_t szDev, SectorSize, toProg, toErase;
};

// RAII for a parsed CMSISInfo.
struct Parsed {
  CMSISInfo Info{};
  int Result = -1;
  // Freeing in the destructor releases the image even when an ASSERT leaves the test early. Tests
  // that parse several times into one Parsed free by hand between parses, so only the last parse
  // is left to this destructor.
  ~Parsed() { MCUDB_FreeCMSISInfo(&Info); }
};

// Compares every field that describes the algorithm, but not pImage, sScriptFile or LayoutCut.
// Callers compare the image bytes themselves. The region and entry tables are compared byte for
// byte, so every unused slot must match as well.
void ExpectSameDescription(const CMSISInfo& a, const CMSISInfo& b) {
  EXPECT_EQ(a.ImageSize, b.ImageSize);
  EXPECT_EQ(a.PageSize, b.PageSize);
  EXPECT_EQ(a.EmptyValue, b.EmptyValue);
  EXPECT_EQ(a.Is64, b.Is64);
  EXPECT_EQ(a.IntEnabled, b.IntEnabled);
  EXPECT_EQ(a.PrgDataAddr, b.PrgDataAddr);
  EXPECT_EQ(a.TimeoutProgram, b.TimeoutProgram);
  EXPECT_EQ(a.TimeoutErase, b.TimeoutErase);
  EXPECT_EQ(0, std::memcmp(a.aRegion, b.aRegion, sizeof(a.aRegion)));
  EXPECT_EQ(0, std::memcmp(a.aEntryOffset, b.aEntryOffset, sizeof(a.aEntryOffset)));
}

// File offset of FlashDevice in a shipped algorithm (found by its device name).
size_t FlashDeviceOffset(const Bytes& Elf, const char* sDevName) {
  auto it = std::search(Elf.begin(), Elf.end(), sDevName, sDevName + std::strlen(sDevName));
  EXPECT_NE(it, Elf.end());
  // The device name sits two bytes into FlashDevice, after the 16-bit version that Put16 later
  // writes at this offset. Subtracting 2 gives the structure's start. If the name is missing, only
  // the EXPECT fails, and the offset returned is meaningless.
  return static_cast<size_t>(it - Elf.begin()) - 2;
}

} // namespace

TEST(LoaderImages, ShippedAlgorithmsParseToOneRegion) {
  // Every file here has a single sector run. All but the user/system file share 1 KB sectors and
  // the same timeouts.
  const ShippedAlgo aAlgo[] = {
      {"flm_main_16k.flm", 0x4000, 0x400, 1000, 10000},  {"flm_main_32k.flm", 0x8000, 0x400, 1000, 10000},
      {"flm_main_64k.flm", 0x10000, 0x400, 1000, 10000}, {"flm_bootmem.flm", 0x1000, 0x400, 1000, 10000},
      {"flm_usersys.flm", 0x200, 0x200, 40000, 1000},
  };
  for (const ShippedAlgo& a : aAlgo) {
    SCOPED_TRACE(a.sFile);
    Messages m;
    std::string Path = ProgramFile(a.sFile);
    Parsed p;
    // With 8 and no buffer, the loader reads the path. The script name is copied into sScriptFile.
    ASSERT_EQ(MCUDB_ParseFlashLoader(8, nullptr, 0, Path.c_str(), nullptr, "script.pex", &p.Info, 0), 0)
        << m.Joined();
    // For example, flm_main_16k gives 0x4000 / 0x400 = 16 sectors in region 0.
    EXPECT_EQ(p.Info.aRegion[0].NumSectors, a.szDev / a.SectorSize);
    EXPECT_EQ(p.Info.aRegion[0].SectorSize, a.SectorSize);
    EXPECT_EQ(p.Info.aRegion[0].Offset, 0u);
    // A zero sector count ends the region list, which is also where Regions() stops.
    EXPECT_EQ(p.Info.aRegion[1].NumSectors, 0u);
    // The page size stays 0x400 even for the user/system file, whose only sector is 0x200 bytes.
    EXPECT_EQ(p.Info.PageSize, 0x400u);
    EXPECT_EQ(p.Info.EmptyValue, 0xFFu);
    EXPECT_EQ(p.Info.TimeoutProgram, a.toProg);
    EXPECT_EQ(p.Info.TimeoutErase, a.toErase);
    EXPECT_EQ(p.Info.Is64, 0);
    EXPECT_EQ(p.Info.IntEnabled, 0);
    EXPECT_EQ(p.Info.LayoutCut, 0);
    EXPECT_STREQ(p.Info.sScriptFile, "script.pex");
    // The image: PrgCode, PrgData and the first 168 bytes of FlashDevice, as the file holds them.
    ElfFile* pElf = ELF_Open(Path.c_str(), nullptr);
    ASSERT_NE(pElf, nullptr);
    ElfSectionInfo Code{}, Data{}, Dev{};
    Code.SizeOfStruct = Data.SizeOfStruct = Dev.SizeOfStruct = sizeof(ElfSectionInfo);
    ASSERT_EQ(ELF_FindSection(pElf, "PrgCode", &Code), 0);
    ASSERT_EQ(ELF_FindSection(pElf, "PrgData", &Data), 0);
    ASSERT_EQ(ELF_FindSection(pElf, "DevDscr", &Dev), 0);
    EXPECT_EQ(Code.Addr, 0u);
    EXPECT_EQ(Data.Addr, Code.Size);
    EXPECT_EQ(p.Info.PrgDataAddr, Data.Addr);
    // Of the descriptor, 168 bytes are kept: 160 bytes before the sector table plus one 8-byte
    // sector entry. The table's end marker is left out. This assumes FlashDevice starts at
    // DevDscr's address.
    ASSERT_EQ(p.Info.ImageSize, Dev.Addr + 168);
    Bytes Expected(p.Info.ImageSize);
    // ELF_ReadMem reads by load address from 0, so one read covers the code, the data and the
    // descriptor head.
    ASSERT_EQ(ELF_ReadMem(pElf, 0, Expected.size(), Expected.data()), 0);
    EXPECT_EQ(Bytes(p.Info.pImage, p.Info.pImage + p.Info.ImageSize), Expected);
    // Entry points: the function symbols relative to PrgCode, Thumb bit kept; the rest absent.
    const std::pair<int, const char*> aEntry[] = {
        {MCUDB_ENTRY_INIT, "Init"},
        {MCUDB_ENTRY_UNINIT, "UnInit"},
        {MCUDB_ENTRY_ERASE_SECTOR, "EraseSector"},
        {MCUDB_ENTRY_PROGRAM_PAGE, "ProgramPage"},
        {MCUDB_ENTRY_ERASE_CHIP, "EraseChip"},
        {MCUDB_ENTRY_BLANK_CHECK, "BlankCheck"},
        {MCUDB_ENTRY_VERIFY, "Verify"},
    };
    int NumFound = 0;
    for (auto [Entry, sName] : aEntry) {
      ElfSymbolInfo Sym{};
      // Type 2 is the ELF function symbol type, so a data symbol of the same name counts as
      // absent.
      bool Present = ELF_FindSymbol(pElf, sName, &Sym) == 0 && Sym.Type == 2;
      // The symbol value is used unchanged, so a Thumb function's odd address stays odd in the
      // offset table.
      EXPECT_EQ(p.Info.aEntryOffset[Entry], Present ? int32_t(Sym.Value) : -1) << sName;
      NumFound += Present ? 1 : 0;
    }
    EXPECT_GE(NumFound, 5);
    // Every slot of aEntryOffset, including entries not named in the list above, must be -1 unless
    // a symbol filled it.
    EXPECT_EQ(std::count(std::begin(p.Info.aEntryOffset), std::end(p.Info.aEntryOffset), -1),
              MCUDB_NUM_ENTRIES - NumFound);
    ELF_Close(pElf);
    EXPECT_EQ(m.Joined(), "");
  }
}

// The same algorithm arrives three ways: by path, as the same ELF bytes in memory, and as its
// KFLC-packed twin. Each must yield the same description and image.
TEST(LoaderImages, InMemoryElfAndPackedTwinMatchTheFile) {
  Messages m;
  std::string Path = ProgramFile("flm_main_64k.flm");
  Parsed File, Mem, Packed;
  ASSERT_EQ(MCUDB_ParseFlashLoader(8, nullptr, 0, Path.c_str(), nullptr, nullptr, &File.Info, 0), 0);
  Bytes Elf = ReadBytes(Path);
  // With 12, a buffer and size are passed instead of a path.
  ASSERT_EQ(
      MCUDB_ParseFlashLoader(12, Elf.data(), uint32_t(Elf.size()), nullptr, nullptr, nullptr, &Mem.Info, 0),
      0);
  Bytes Kflc = ReadBytes(ProgramFile("at32f425_main_64k.kflc"));
  ASSERT_EQ(std::memcmp(Kflc.data(), "KFLC", 4), 0);
  ASSERT_EQ(MCUDB_ParseFlashLoader(12, Kflc.data(), uint32_t(Kflc.size()), nullptr, nullptr, nullptr,
                                   &Packed.Info, 0),
            0)
      << m.Joined();
  // The file parse is the reference, so both in-memory parses are checked against it, image bytes
  // included.
  for (const CMSISInfo* p : {&Mem.Info, &Packed.Info}) {
    ExpectSameDescription(File.Info, *p);
    EXPECT_EQ(0, std::memcmp(File.Info.pImage, p->pImage, File.Info.ImageSize));
  }
  // Only images handed over in memory are checked for the magic: a file path never is.
  Parsed ByPath;
  // The packed bytes are passed here too, but with 8 and a path, the call still fails with -1.
  EXPECT_EQ(MCUDB_ParseFlashLoader(8, Kflc.data(), uint32_t(Kflc.size()),
                                   ProgramFile("at32f425_main_64k.kflc").c_str(), nullptr, nullptr,
                                   &ByPath.Info, 0),
            -1);
}

// Algorithms linked in Arm's layout: PrgData is zero-initialised data only (a NOBITS section)
// at DevDscr's address. The image holds zeros there, as far as the data reaches (past the
// descriptor's used head, where the stack would otherwise begin), and the descriptor is read
// from the file all the same.
TEST(LoaderImages, ZeroInitialisedDataAtTheDescriptorsAddressIsZeroInTheImage) {
  Messages m;
  // Reference parse of the shipped 64 KB algorithm. The zero-data variants must yield the same
  // descriptor.
  Parsed Own;
  ASSERT_EQ(MCUDB_ParseFlashLoader(8, nullptr, 0, ProgramFile("flm_main_64k.flm").c_str(), nullptr, nullptr,
                                   &Own.Info, 0),
            0);
  for (const char* sFile : {"flm_main_64k_zerodata.flm", "flm_main_64k_zerodata_large.flm"}) {
    SCOPED_TRACE(sFile);
    std::string Path = TestAlgoFile(sFile);
    Parsed p;
    ASSERT_EQ(MCUDB_ParseFlashLoader(8, nullptr, 0, Path.c_str(), nullptr, nullptr, &p.Info, 0), 0)
        << m.Joined();
    ElfFile* pElf = ELF_Open(Path.c_str(), nullptr);
    ASSERT_NE(pElf, nullptr);
    ElfSectionInfo Code{}, Data{}, Dev{};
    Code.SizeOfStruct = Data.SizeOfStruct = Dev.SizeOfStruct = sizeof(ElfSectionInfo);
    ElfSymbolInfo Zero{}, Fd{}, Init{};
    ASSERT_EQ(ELF_FindSection(pElf, "PrgCode", &Code), 0);
    ASSERT_EQ(ELF_FindSection(pElf, "PrgData", &Data), 0);
    ASSERT_EQ(ELF_FindSection(pElf, "DevDscr", &Dev), 0);
    ASSERT_EQ(ELF_FindSymbol(pElf, "ZeroData", &Zero), 0);
    ASSERT_EQ(ELF_FindSymbol(pElf, "FlashDevice", &Fd), 0);
    ASSERT_EQ(ELF_FindSymbol(pElf, "Init", &Init), 0);
    Bytes CodeBytes(Code.Size);
    ASSERT_EQ(ELF_ReadMem(pElf, Code.Addr, Code.Size, CodeBytes.data()), 0);
    ELF_Close(pElf);
    // The layout under test.
    ASSERT_EQ(Code.Addr, 0u);
    // In this layout, PrgData has no file bytes and starts exactly where DevDscr does, so the two
    // overlap.
    ASSERT_EQ(Data.Addr, Dev.Addr);
    ASSERT_EQ(Zero.Value, Data.Addr);
    uint64_t ZeroEnd = Zero.Value + Zero.Size;
    // The zero data must reach past the descriptor's 168-byte head. Otherwise the image would end
    // at the descriptor, as it does for the shipped files.
    ASSERT_GT(ZeroEnd, Fd.Value + 168);

    // The descriptor is the one of the shipped 64 KB algorithm.
    EXPECT_EQ(0, std::memcmp(p.Info.aRegion, Own.Info.aRegion, sizeof(p.Info.aRegion)));
    EXPECT_EQ(p.Info.PageSize, Own.Info.PageSize);
    EXPECT_EQ(p.Info.EmptyValue, Own.Info.EmptyValue);
    EXPECT_EQ(p.Info.TimeoutProgram, Own.Info.TimeoutProgram);
    EXPECT_EQ(p.Info.TimeoutErase, Own.Info.TimeoutErase);
    EXPECT_EQ(p.Info.PrgDataAddr, Data.Addr);
    EXPECT_EQ(p.Info.aEntryOffset[MCUDB_ENTRY_INIT], int32_t(Init.Value));
    // The image: PrgCode as the file holds it, then zeros to the end of the data.
    ASSERT_EQ(p.Info.ImageSize, ZeroEnd);
    EXPECT_EQ(Bytes(p.Info.pImage, p.Info.pImage + Code.Size), CodeBytes);
    // Every byte from the data start on is zero, including where the descriptor lies. The
    // description checked above must therefore come from the file's DevDscr bytes, not from the
    // image.
    EXPECT_EQ(Bytes(p.Info.pImage + Data.Addr, p.Info.pImage + ZeroEnd), Bytes(ZeroEnd - Data.Addr, 0));
  }
  EXPECT_EQ(m.Joined(), "");
}

// The 64 KB algorithm with its FlashDevice rewritten, parsed from memory.
class MutatedAlgo : public ::testing::Test {
protected:
  // Member initialisers run in declaration order: Elf must be read before Fd is searched in it.
  // Tests that reload Elf from the same file keep this Fd valid.
  Bytes Elf = ReadBytes(ProgramFile("flm_main_64k.flm"));
  size_t Fd = FlashDeviceOffset(Elf, "AT32F425 Int.Flash");
  Messages m;
  Parsed p;
  // Each pair is (sector size, sector address), written as 8-byte entries from offset 160 of
  // FlashDevice. With End, a 0xFFFFFFFF word follows; for two pairs, these go at Fd+160, Fd+168
  // and the marker at Fd+176. Without End, the bytes after the last pair are left as the file
  // holds them.
  void SetSectors(const std::vector<std::pair<uint32_t, uint32_t>>& a, bool End = true) {
    for (size_t i = 0; i < a.size(); i++) {
      Put32(Elf, Fd + 160 + 8 * i, a[i].first);
      Put32(Elf, Fd + 164 + 8 * i, a[i].second);
    }
    if (End) Put32(Elf, Fd + 160 + 8 * a.size(), 0xFFFFFFFFu);
  }
  // Parses the edited bytes from memory. paDev is an optional device sector list, ended by a
  // zero-count entry, and Flags is passed through.
  int Parse(const SectorRegion* paDev = nullptr, uint32_t Flags = 0) {
    return MCUDB_ParseFlashLoader(12, Elf.data(), uint32_t(Elf.size()), nullptr, paDev, nullptr, &p.Info,
                                  Flags);
  }
  // Copies regions up to the first one with no sectors, so an expected vector can be compared
  // without the unused slots.
  std::vector<SectorRegion> Regions() const {
    std::vector<SectorRegion> a;
    for (const SectorRegion& r : p.Info.aRegion) {
      if (r.NumSectors == 0) break;
      a.push_back(r);
    }
    return a;
  }
};

// Equality and printing let EXPECT_EQ compare vectors of regions and show them as {count, size,
// offset} when they differ.
bool operator==(const SectorRegion& a, const SectorRegion& b) {
  return a.NumSectors == b.NumSectors && a.SectorSize == b.SectorSize && a.Offset == b.Offset;
}
std::ostream& operator<<(std::ostream& os, const SectorRegion& r) {
  return os << "{" << r.NumSectors << ", 0x" << std::hex << r.SectorSize << ", 0x" << r.Offset << std::dec
            << "}";
}

TEST_F(MutatedAlgo, SectorTablesOfEveryFormGiveTheirRegions) {
  struct Case {
    const char* sName;
    std::vector<std::pair<uint32_t, uint32_t>> aSector;
    std::vector<SectorRegion> aExpected;
    uint32_t SizeFromDevice; // the image ends this far behind the FlashDevice's start (0: not checked)
  };
  // 64 one-kilobyte sectors, each listed on its own: once with offsets from the bank start, once
  // with absolute addresses from 0x08000000, the bank address in the error texts. Both must
  // collapse into one run of 64.
  std::vector<std::pair<uint32_t, uint32_t>> PerSector, PerSectorAbs;
  for (uint32_t i = 0; i < 64; i++) {
    PerSector.push_back({0x400, i * 0x400});
    PerSectorAbs.push_back({0x400, 0x08000000 + i * 0x400});
  }
  // In the size-change cases, 0x4000 / 0x400 = 16 small sectors come first. The rest of the 64 KB
  // device, (0x10000 - 0x4000) / 0x800 = 24, follows as large sectors. The per-sector image size
  // is 160 + 64 * 8 = 672 bytes past FlashDevice, all entries but not the end marker.
  const Case aCase[] = {
      {"one entry per sector", PerSector, {{64, 0x400, 0}}, 160 + 64 * 8},
      {"absolute, one entry per sector", PerSectorAbs, {{64, 0x400, 0}}, 0},
      {"one entry per size change", {{0x400, 0}, {0x800, 0x4000}}, {{16, 0x400, 0}, {24, 0x800, 0x4000}}, 0},
      {"absolute, size changes",
       {{0x400, 0x08000000}, {0x800, 0x08004000}},
       {{16, 0x400, 0}, {24, 0x800, 0x4000}},
       0},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    // SetSectors edits Elf in place, so each case starts from a fresh copy of the file.
    Elf = ReadBytes(ProgramFile("flm_main_64k.flm"));
    SetSectors(c.aSector);
    ASSERT_EQ(Parse(), 0) << m.Joined();
    EXPECT_EQ(Regions(), c.aExpected);
    if (c.SizeFromDevice) {
      // The device name is searched in the image, not the file, to find where FlashDevice sits in
      // the image.
      size_t Device =
          FlashDeviceOffset(Bytes(p.Info.pImage, p.Info.pImage + p.Info.ImageSize), "AT32F425 Int.Flash");
      EXPECT_EQ(p.Info.ImageSize, Device + c.SizeFromDevice);
    }
    // p is reused across cases, so each successful parse is freed before the next one.
    MCUDB_FreeCMSISInfo(&p.Info);
  }
}

TEST_F(MutatedAlgo, BrokenDescriptorsAreRefusedWithTheirText) {
  struct Case {
    const char* sName;
    std::vector<std::pair<uint32_t, uint32_t>> aSector;
    bool End;
    uint16_t Vers;
    const char* sExpected;
  };
  // Full has 512 entries and is written without an end marker, so the table has no end within the
  // maximum. NineRuns alternates 0x800 and 0x400 sectors every 0x1000 bytes, giving nine runs, one
  // more than the eight allowed.
  std::vector<std::pair<uint32_t, uint32_t>> Full, NineRuns;
  for (uint32_t i = 0; i < 512; i++)
    Full.push_back({0x400, i * 0x400});
  for (uint32_t i = 0; i < 9; i++)
    NineRuns.push_back({(i & 1) ? 0x400u : 0x800u, i * 0x1000});
  const Case aCase[] = {
      {"version 1.0", {{0x400, 0}}, true, 0x0100, "Algo error: Unsupported CMSIS algo version: 1.0"},
      {"end marker first",
       {},
       true,
       0x0101,
       "Flash bank @ 0x08000000: Algo error: FlashDevice.SectorInfo struct must at least describe 1 sector "
       "range. "
       "Found 0 ranges."},
      {"no end marker", Full, false, 0x0101,
       "Flash bank @ 0x08000000: Algo error: FlashDevice.SectorInfo struct exceeds max. number of supported "
       "entries"},
      {"absolute, then relative",
       {{0x400, 0x08000000}, {0x400, 0x400}},
       true,
       0x0101,
       "Flash bank @ 0x08000000: Algo error: FlashDevice.SectorInfo[] holds a mixture of relative and "
       "absolute "
       "values for <SectAddr>"},
      // Below DevAdr first: relative throughout, so the later absolute address lies far beyond szDev.
      {"relative, then absolute",
       {{0x400, 0}, {0x800, 0x08004000}},
       true,
       0x0101,
       "Specified flashloader contains invalid sector offset for sector[1]."},
      {"nine regions", NineRuns, true, 0x0101,
       "Algo error: Too many flash sector regions defined. Defined = 9, max. allowed = 8"},
      {"sector size 0",
       {{0, 0}},
       true,
       0x0101,
       "Specified flashloader contains invalid sector size of 0 Bytes for sector[0]."},
      {"runs out of order",
       {{0x400, 0x8000}, {0x800, 0x4000}},
       true,
       0x0101,
       "Specified flashloader contains invalid sector offset for sector[1]."},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    Elf = ReadBytes(ProgramFile("flm_main_64k.flm"));
    SetSectors(c.aSector, c.End);
    // The version is the 16-bit word at FlashDevice's start. 0x0100, reported as 1.0, is refused;
    // every other case uses 0x0101.
    Put16(Elf, Fd, c.Vers);
    // A fresh collector for each case, so the text compared belongs to this case alone.
    Messages Local;
    EXPECT_EQ(Parse(), -1);
    EXPECT_EQ(Local.Joined(), c.sExpected);
    // p is never freed in this loop, which relies on a failed parse leaving no image behind.
    EXPECT_EQ(p.Info.pImage, nullptr); // nothing survives a failed parse
  }
}

TEST_F(MutatedAlgo, DeviceSectorListCutsOrReplacesTheLayout) {
  // A 16 KB device list cuts the 64-sector run to 16, and LayoutCut records the cut.
  SectorRegion Dev16k[] = {{16, 0x400, 0}, {0, 0, 0}};
  ASSERT_EQ(Parse(Dev16k), 0);
  EXPECT_EQ(Regions(), (std::vector<SectorRegion>{{16, 0x400, 0}}));
  EXPECT_EQ(p.Info.LayoutCut, 1);
  MCUDB_FreeCMSISInfo(&p.Info);

  // 31 * 0x200 = 0x3E00 bytes ends halfway through a 1 KB sector, so the list cannot be matched to
  // the algorithm's sectors.
  SectorRegion Dev15k5[] = {{31, 0x200, 0}, {0, 0, 0}};
  EXPECT_EQ(Parse(Dev15k5), -1);
  EXPECT_EQ(m.Joined(), "<MaxSize> specified in XML file does not fit the sector alignment specified in the "
                        "flashloader ELF file.");

  // A cut in the second region keeps what is left of MaxSize after the first; none follow.
  SetSectors({{0x400, 0}, {0x800, 0x4000}, {0x1000, 0x8000}});
  // 20 KB against runs of 16 x 1 KB, 2 KB and 4 KB sectors: 16 KB fills the first run, and the
  // remaining 0x1000 bytes are 2 sectors of 0x800. The third run is dropped.
  SectorRegion Dev20k[] = {{20, 0x400, 0}, {0, 0, 0}};
  ASSERT_EQ(Parse(Dev20k), 0);
  EXPECT_EQ(Regions(), (std::vector<SectorRegion>{{16, 0x400, 0}, {2, 0x800, 0x4000}}));
  MCUDB_FreeCMSISInfo(&p.Info);

  // A list as large as the algorithm cuts nothing.
  SectorRegion Dev64k[] = {{64, 0x400, 0}, {0, 0, 0}};
  // 64 * 0x400 = 0x10000, the whole algorithm, so LayoutCut stays 0.
  ASSERT_EQ(Parse(Dev64k), 0);
  EXPECT_EQ(p.Info.LayoutCut, 0);
  MCUDB_FreeCMSISInfo(&p.Info);

  // Flag bit 0 copies the device list: at most seven regions and the ending entry.
  SectorRegion Own[] = {{4, 0x1000, 0}, {2, 0x8000, 0x4000}, {0, 0, 0}};
  ASSERT_EQ(Parse(Own, MCUDB_PARSE_FLAG_DEVICE_LAYOUT), 0);
  EXPECT_EQ(Regions(), (std::vector<SectorRegion>{{4, 0x1000, 0}, {2, 0x8000, 0x4000}}));
  MCUDB_FreeCMSISInfo(&p.Info);
  // Eight regions with no zero entry to end them exceed the seven-plus-end limit. The parse must
  // fail without adding any text.
  SectorRegion Eight[8];
  for (uint32_t i = 0; i < 8; i++)
    Eight[i] = {1, 0x400, i * 0x400};
  m.List().clear();
  EXPECT_EQ(Parse(Eight, MCUDB_PARSE_FLAG_DEVICE_LAYOUT), -1);
  EXPECT_EQ(m.Joined(), "");
}

TEST_F(MutatedAlgo, FilesThatAreNoAlgorithmAreRefused) {
  // Renaming a section or the symbol in the string tables takes it away.
  auto Rename = [&](const char* sFrom, const char* sTo) {
    // The search includes the terminating NUL, so only a whole string matches, never the head of a
    // longer name.
    auto it = std::search(Elf.begin(), Elf.end(), sFrom, sFrom + std::strlen(sFrom) + 1);
    ASSERT_NE(it, Elf.end());
    // The replacement has the same length and its NUL is not copied. String offsets and the file
    // size stay unchanged, and only the one name stops matching.
    std::copy(sTo, sTo + std::strlen(sTo), it);
  };
  const std::pair<std::pair<const char*, const char*>, const char*> aCase[] = {
      {{"PrgData", "PrgXata"}, "Algo error: Cannot find \"PrgData\" section."},
      {{"PrgCode", "PrgXode"}, "Algo error: Cannot find \"PrgCode\" section."},
      {{"FlashDevice", "FlashXevice"}, "Algo error: Cannot find struct \"FlashDevice\""},
      {{"DevDscr", "DevXscr"}, "Algo error: Cannot find \"DevDscr\" section."},
  };
  for (const auto& [Names, sExpected] : aCase) {
    SCOPED_TRACE(sExpected);
    Elf = ReadBytes(ProgramFile("flm_main_64k.flm"));
    Rename(Names.first, Names.second);
    Messages Local;
    EXPECT_EQ(Parse(), -1);
    EXPECT_EQ(Local.Joined(), sExpected);
  }
  // Not an algorithm at all: the ELF reader's own text says why.
  Messages Local;
  // Truncated to 100 bytes, the file cannot be read as an algorithm. The refusal must come from
  // the ELF reader, not from the algorithm checks.
  Elf.resize(100);
  EXPECT_EQ(Parse(), -1);
  EXPECT_NE(Local.Joined(), "");
  EXPECT_EQ(Local.Joined().find("Algo error"), std::string::npos);
  Messages Missing;
  CMSISInfo Info;
  // A path that cannot be opened fails before any parsing, with the open error as the only text.
  EXPECT_EQ(MCUDB_ParseFlashLoader(8, nullptr, 0, "/nonexistent/algo.flm", nullptr, nullptr, &Info, 0), -1);
  EXPECT_EQ(Missing.Joined(), "Failed to open source file [/nonexistent/algo.flm] for reading");
}

// The image is built from the program headers: headers that cannot be loaded refuse the file.
TEST_F(MutatedAlgo, BrokenProgramHeadersAreRefused) {
  // Field at byte Field of program header Index (ELF32: the table at e_phoff, 32 bytes each).
  auto SetPhdr = [&](uint32_t Index, size_t Field, uint32_t v) {
    // e_phoff is read little-endian from bytes 28 to 31 of the ELF32 header.
    uint32_t PhOff = Elf[28] | Elf[29] << 8 | Elf[30] << 16 | uint32_t(Elf[31]) << 24;
    Put32(Elf, PhOff + 32 * Index + Field, v);
  };
  // These are the byte offsets of p_type, p_offset, p_filesz and p_memsz within an ELF32 program
  // header.
  enum { P_TYPE = 0, P_OFFSET = 4, P_FILESZ = 16, P_MEMSZ = 20 };
  struct Case {
    const char* sName;
    std::vector<std::pair<uint32_t, std::pair<size_t, uint32_t>>> aSet; // header, field, value
    const char* sExpected;
  };
  // Types 0 and 6 are the ELF null and program-header-table types, so neither header is loadable.
  // The last case gives one header 0x80000 bytes, 512 KB, of memory.
  const Case aCase[] = {
      {"no loadable header",
       {{0, {P_TYPE, 0}}, {1, {P_TYPE, 6}}},
       "Algo error: No loadable program header found."},
      {"more file bytes than memory",
       {{1, {P_FILESZ, 0x2000}}, {1, {P_MEMSZ, 0x1000}}},
       "Incorrect program header table in ELF file."},
      {"file bytes outside the file",
       {{1, {P_OFFSET, 0x7FFFF000}}},
       "Incorrect program header table in ELF file."},
      {"memory beyond the limit",
       {{1, {P_MEMSZ, 0x80000}}},
       "Specified flashloader exceeds max. size of 512 KB."},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    Elf = ReadBytes(ProgramFile("flm_main_64k.flm"));
    for (const auto& [Index, Set] : c.aSet)
      SetPhdr(Index, Set.first, Set.second);
    Messages Local;
    EXPECT_EQ(Parse(), -1);
    EXPECT_EQ(Local.Joined(), c.sExpected);
    EXPECT_EQ(p.Info.pImage, nullptr);
  }
}

// Builds KFLC images from a hand-made descriptor and entry words, then checks what the header, the
// words and the descriptor yield.
TEST(CompressedImages, HeaderFlagsEntriesAndBigEndianDescriptors) {
  Messages m;
  FdSpec Spec;
  Spec.NumEntries = 16;
  Spec.aSector = {{0x400, 0}, {0x1000, 0x4000}};
  // Each word holds an entry index in its top byte and an offset below it. Two words here map to
  // the same entry, and the later one must be the one kept.
  std::vector<uint32_t> aWord = {0u << 24 | 0x11, 2u << 24 | 0x21,  13u << 24 | 0x31, 7u << 24 | 0x41,
                                 24u << 24,       30u << 24 | 0x99, 19u << 24 | 0x51};
  Parsed Le, Be, Is64;
  Bytes Image = MakeKflc(MakeFlashDevice(Spec), aWord, 0, 0x20000000);
  ASSERT_EQ(MCUDB_ParseFlashLoader(12, Image.data(), uint32_t(Image.size()), nullptr, nullptr, nullptr,
                                   &Le.Info, 0),
            0)
      << m.Joined();
  // The descriptor starts 0x104 bytes in and keeps its 160-byte head plus two sector entries:
  // 0x104 + 160 + 16 = 0x1B4 bytes.
  EXPECT_EQ(Le.Info.ImageSize, 0x104u + 160 + 2 * 8);
  // The data address is the base address passed to MakeKflc plus 0x100.
  EXPECT_EQ(Le.Info.PrgDataAddr, 0x20000100u);
  EXPECT_EQ(Le.Info.aEntryOffset[MCUDB_ENTRY_INIT], 0x11);
  EXPECT_EQ(Le.Info.aEntryOffset[MCUDB_ENTRY_ERASE_SECTOR], 0x21);
  EXPECT_EQ(Le.Info.aEntryOffset[MCUDB_ENTRY_ERASE], 0x41); // the later word of the same entry wins
  EXPECT_EQ(Le.Info.aEntryOffset[MCUDB_ENTRY_VERIFY_EX], 0x51);
  EXPECT_EQ(Le.Info.aEntryOffset[MCUDB_ENTRY_PROGRAM], -1);
  EXPECT_EQ(Le.Info.IntEnabled, 1);
  EXPECT_EQ(Le.Info.Is64, 0);
  EXPECT_EQ(Le.Info.aRegion[0].NumSectors, 16u);
  // Two sector runs: 0x4000 / 0x400 = 16 small sectors, then (0x10000 - 0x4000) / 0x1000 = 12
  // large ones.
  EXPECT_EQ(Le.Info.aRegion[1].NumSectors, 12u);
  EXPECT_EQ(Le.Info.TimeoutErase, 500u);

  // The same descriptor written big-endian, with 2 passed to MakeKflc, must describe the same
  // algorithm field for field.
  Bytes BigImage = MakeKflc(MakeFlashDevice(Spec, true), aWord, 2, 0x20000000);
  ASSERT_EQ(MCUDB_ParseFlashLoader(12, BigImage.data(), uint32_t(BigImage.size()), nullptr, nullptr, nullptr,
                                   &Be.Info, 0),
            0)
      << m.Joined();
  ExpectSameDescription(Le.Info, Be.Info);

  // Passing 1 instead sets Is64.
  Bytes Image64 = MakeKflc(MakeFlashDevice(Spec), aWord, 1);
  ASSERT_EQ(MCUDB_ParseFlashLoader(12, Image64.data(), uint32_t(Image64.size()), nullptr, nullptr, nullptr,
                                   &Is64.Info, 0),
            0);
  EXPECT_EQ(Is64.Info.Is64, 1);
}

TEST(CompressedImages, BrokenImagesAreRefused) {
  FdSpec Spec;
  Spec.NumEntries = 4;
  // The good image carries four sector entries, so its unpacked size is 0x104 + 160 + 32 = 452
  // bytes. Each case changes one header word or cuts the buffer.
  const Bytes Good = MakeKflc(MakeFlashDevice(Spec), {0x11});
  struct Case {
    const char* sName;
    size_t Off; // header word to change (SIZE_MAX: none)
    uint32_t Value;
    size_t Size; // bytes handed over
    const char* sExpected;
  };
  // The header word at 12 announces the unpacked size, so one byte more or less than 452 makes the
  // unpacking fail. Word 20 is the descriptor size, giving (size - 160) / 8 entries; 160 + 513 * 8
  // bytes is therefore 513 entries. Word 16 placed at 0x200 lies beyond the 452-byte image.
  const Case aCase[] = {
      {"one byte more announced", 12, 0x104 + 160 + 32 + 1, Good.size(),
       "Error while decompressing RAMCode."},
      {"one byte less announced", 12, 0x104 + 160 + 32 - 1, Good.size(),
       "Error while decompressing RAMCode."},
      {"stream cut short", SIZE_MAX, 0, Good.size() - 20, "Error while decompressing RAMCode."},
      {"nothing to unpack", 12, 0, Good.size(), "Specified flashloader exceeds max. size of 512 KB."},
      {"too large", 12, 0x80001, Good.size(), "Specified flashloader exceeds max. size of 512 KB."},
      {"descriptor too small", 20, 159, Good.size(),
       "Algo error: FlashDevice.SectorInfo[] NumEntries = 0, max. allowed = 512"},
      {"descriptor of 513 entries", 20, 160 + 513 * 8, Good.size(),
       "Algo error: FlashDevice.SectorInfo[] NumEntries = 513, max. allowed = 512"},
      {"descriptor beyond the image", 16, 0x200, Good.size(),
       "Algo error: struct \"FlashDevice\" lies outside the flashloader image"},
      {"entry table beyond the buffer", 28, 0x40000000, Good.size(),
       "Algo error: Flashloader image header is incomplete"},
      {"header cut short", SIZE_MAX, 0, 20, "Algo error: Flashloader image header is incomplete"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    Bytes k = Good;
    // SIZE_MAX leaves the header as built, for the cases that only cut the buffer.
    if (c.Off != SIZE_MAX) Put32(k, c.Off, c.Value);
    // The buffer is cut or kept at its full size after the word is set, so header edits and
    // truncation can be combined.
    k.resize(c.Size);
    Messages m;
    Parsed p;
    EXPECT_EQ(MCUDB_ParseFlashLoader(12, k.data(), uint32_t(k.size()), nullptr, nullptr, nullptr, &p.Info, 0),
              -1);
    EXPECT_EQ(m.Joined(), c.sExpected);
    EXPECT_EQ(p.Info.pImage, nullptr);
  }
}

TEST(RamCodeStream, TokensAndFailures) {
  // A hand-made stream: literals 'A' 'B', a match of 5 at distance 2, a repeated distance, end.
  BitWriter w(0); // W = 2
  // Two literals, then a match of 5 copying from 2 back, gives "ABABABA". A second match of 2 at
  // the same distance appends "BA", for 9 bytes. UNPACK_Decompress returns the number of bytes
  // written.
  w.Literal('A');
  w.Literal('B');
  w.Put(1, 1);
  w.Put(3, 2); // 1, 1: length 4 + 1 bit
  w.Put(1, 1); // 5
  w.Put(1, 3); // c = 1: W bits + 1
  w.Put(1, 2); // distance 2
  w.Put(1, 1);
  w.Put(0, 2); // length 2 + 0
  w.Put(0, 3); // the previous distance again
  w.End();
  uint8_t Out[16] = {};
  ASSERT_EQ(UNPACK_Decompress(w.Out.data(), uint32_t(w.Out.size()), Out, sizeof(Out)), 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Out), 9), "ABABABABA");

  // Following the same bit scheme: length 4 + 0 and distance 0 + 1. The match copies bytes it has
  // just written, and one literal plus four copies gives five.
  BitWriter Rep(0); // distance 1 repeats the last byte, overlapping what it writes
  Rep.Literal('x');
  Rep.Put(1, 1);
  Rep.Put(3, 2);
  Rep.Put(0, 1);
  Rep.Put(1, 3);
  Rep.Put(0, 2);
  Rep.End();
  ASSERT_EQ(UNPACK_Decompress(Rep.Out.data(), uint32_t(Rep.Out.size()), Out, sizeof(Out)), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Out), 5), "xxxxx");

  BitWriter EndFirst(3);
  EndFirst.End();
  // The match's distance code asks for the previous distance, but none has been read yet.
  BitWriter NoDistance(0); // repeats a distance before any was read
  NoDistance.Literal('a');
  NoDistance.Put(1, 1);
  NoDistance.Put(0, 2);
  NoDistance.Put(0, 3);
  NoDistance.End();
  // Only one byte is written when a distance of 4 is read, so the copy would start before the
  // output buffer.
  BitWriter TooFar(0); // reaches before the output start
  TooFar.Literal('a');
  TooFar.Put(1, 1);
  TooFar.Put(0, 2);
  TooFar.Put(1, 3);
  TooFar.Put(3, 2); // distance 4
  TooFar.End();
  // Twenty literal bytes. A copy cut to 5 bytes ends partway through the literals, and a full copy
  // fills an output of exactly 20.
  Bytes Lits = PackLiterals(Bytes(20, 0x5A));
  Bytes Cut = Lits;
  Cut.resize(5); // ends inside the fourth literal
  // A first byte of 7 is rejected as a stream parameter before any token is read.
  const uint8_t Param7[] = {0x07, 0x00};
  struct Case {
    const char* sName;
    Bytes In;
    uint32_t OutSize;
    int Expected;
  };
  // The 9-byte stream into 8 bytes fails on the final match, not on a literal. The end token alone
  // yields 0 bytes, not an error.
  const Case aCase[] = {
      {"end token first", EndFirst.Out, 16, 0},
      {"no input", {}, 16, UNPACK_ERR_INPUT_END},
      {"parameter byte 7", Bytes(Param7, Param7 + 2), 16, UNPACK_ERR_PARAMETER},
      {"input used up", Cut, 64, UNPACK_ERR_INPUT_END},
      {"output full on a literal", Lits, 19, UNPACK_ERR_OUTPUT_FULL},
      {"output full on a match", w.Out, 8, UNPACK_ERR_OUTPUT_FULL},
      {"exactly full", Lits, 20, 20},
      {"no previous distance", NoDistance.Out, 16, UNPACK_ERR_DISTANCE},
      {"before the output start", TooFar.Out, 16, UNPACK_ERR_DISTANCE},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    std::vector<uint8_t> Buf(c.OutSize);
    EXPECT_EQ(UNPACK_Decompress(c.In.data(), uint32_t(c.In.size()), Buf.data(), c.OutSize), c.Expected);
  }
}

TEST(CompiledScripts, AlgoParamsAndCFIConfig) {
  // Ten algo-param words 0x100 to 0x109 and five CFI words 0x200 to 0x204. Each value tells which
  // stored word a result came from.
  Bytes Params(40), Cfi(20);
  for (uint32_t i = 0; i < 10; i++)
    Put32(Params, 4 * i, 0x100 + i);
  for (uint32_t i = 0; i < 5; i++)
    Put32(Cfi, 4 * i, 0x200 + i);
  Bytes Script = MakeScript({{"Other", Bytes(8, 1)}, {"flash_algoparams", Params}, {"FLASH_CFIConfig", Cfi}});
  // The entry is stored as "flash_algoparams" but found as "FLASH_AlgoParams", so the name lookup
  // ignores case. Index 1 counts "Other" as entry 0.
  EXPECT_EQ(MCUDB_FindScriptEntry(Script.data(), uint32_t(Script.size()), "FLASH_AlgoParams"), 1);
  EXPECT_EQ(MCUDB_FindScriptEntry(Script.data(), uint32_t(Script.size()), "Missing"), -1);
  MCUDB_ALGO_INFO* pInfo = nullptr;
  const uint8_t Image[4] = {};
  ASSERT_EQ(MCUDB_ReadAlgoParams(Script.data(), uint32_t(Script.size()), Image, 4, &pInfo), 0);
  for (uint32_t i = 0; i < 8; i++)
    EXPECT_EQ(pInfo->aWord[i], 0x101 + i);
  // Flags is the last stored word, 0x109, with 0x2000 set on top.
  EXPECT_EQ(pInfo->Flags, 0x109u | 0x2000u);
  // The image pointer is kept as given, not copied.
  EXPECT_EQ(pInfo->pImage, Image);
  EXPECT_NE(pInfo->pAPI, nullptr);
  MCUDB_FreeAlgoInfo(&pInfo);
  // Freeing also clears the caller's pointer.
  EXPECT_EQ(pInfo, nullptr);
  MCUDB_CFI_CONFIG Config{};
  ASSERT_EQ(MCUDB_ReadCFIConfig(Script.data(), uint32_t(Script.size()), &Config), 0);
  // The CFI words read start at the third stored word: 0x202 is aWord[0], and 0x204 is aWord[2].
  EXPECT_EQ(Config.aWord[0], 0x202u);
  EXPECT_EQ(Config.aWord[2], 0x204u);
  EXPECT_EQ(Config.IsSet, 1);

  Bytes BadMagic = Script;
  BadMagic[3] = '3';
  Bytes Short = MakeScript({{"FLASH_CFIConfig", Bytes(19)}});
  Bytes Liar = MakeScript({{"FLASH_CFIConfig", Bytes(4), 20}}); // claims more data than the script holds
  Bytes Empty = MakeScript({});
  // Each failure has its own code: a changed magic byte gives -1, no CFI entry -2, an entry
  // claiming more bytes than the script holds -3, and an entry of 19 bytes -4. IsSet must stay 0
  // in every case.
  const std::pair<const Bytes*, int> aCase[] = {{&BadMagic, -1}, {&Empty, -2}, {&Short, -4}, {&Liar, -3}};
  for (auto [pScript, Expected] : aCase) {
    MCUDB_CFI_CONFIG c{};
    EXPECT_EQ(MCUDB_ReadCFIConfig(pScript->data(), uint32_t(pScript->size()), &c), Expected);
    EXPECT_EQ(c.IsSet, 0);
  }
  // A script without any algo-params entry gives -3 from ReadAlgoParams, although ReadCFIConfig
  // reports a missing entry as -2.
  EXPECT_EQ(MCUDB_ReadAlgoParams(Short.data(), uint32_t(Short.size()), nullptr, 0, &pInfo), -3);
}
