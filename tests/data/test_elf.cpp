/*
 * The ELF reader on files built by clang and ld.lld: load addresses byte for byte as objcopy
 * gives them, sections, symbols, merged ranges; and every refusal on a damaged copy.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "DataTestUtil.h"
#include "data/DATAFILE.h"
#include "data/ELF.h"
#include "data/HEX.h"

using namespace dt;

namespace {

// Each test starts with these lists empty (SetUp clears them), so the checks can use back() for
// the last message the reader sent through _Report.
std::vector<std::string> _aError, _aWarn, _aInfo;
void _OnError(const char* s) { _aError.push_back(s); }
void _OnWarn(const char* s) { _aWarn.push_back(s); }
void _OnInfo(const char* s) { _aInfo.push_back(s); }
// The config starts with its own size, as each info record passed to the reader carries its own
// SizeOfStruct.
const ElfReportConfig _Report = {sizeof(ElfReportConfig), _OnError, _OnWarn, _OnInfo};

std::string ElfPath(const char* sName) { return std::string(TFORGE_TEST_ELF_DIR) + "/" + sName; }

// Every info record must have SizeOfStruct set; the rest is zeroed because the reader writes no
// more than that many bytes, as the short record in SectionsSymbolsAndRanges shows.
ElfSectionInfo SectionInfo() {
  ElfSectionInfo si{};
  si.SizeOfStruct = sizeof(si);
  return si;
}

// ElfPtr closes the handle with ELF_Close when it leaves scope, also when an ASSERT returns from
// the test early.
struct ElfCloser {
  void operator()(ElfFile* p) const { ELF_Close(p); }
};
using ElfPtr = std::unique_ptr<ElfFile, ElfCloser>;

class Elf : public TempDirTest {
protected:
  // Each test gets fresh copies of both files, and damage is done on further copies (Bytes b =
  // M4). The size checks against 52 and 64, the ELF32 and ELF64 header sizes, keep the header
  // offsets read later inside the buffer.
  void SetUp() override {
    TempDirTest::SetUp();
    _aError.clear();
    _aWarn.clear();
    _aInfo.clear();
    std::string s = ReadFile(ElfPath("cortexm4.elf"));
    M4.assign(s.begin(), s.end());
    s = ReadFile(ElfPath("aarch64.elf"));
    A64.assign(s.begin(), s.end());
    ASSERT_GT(M4.size(), 52u);
    ASSERT_GT(A64.size(), 64u);
  }
  // Returns null when the reader refuses the bytes; the reason is then in _aError.
  ElfFile* Open(const Bytes& b) { return ELF_OpenMem(b.data(), b.size(), &_Report); }
  // The image objcopy makes of the file (it writes sections at their load addresses).
  ImageMap Objcopy(const std::string& sElf) {
    // A nonzero objcopy exit prints objcopy's output; the HEX it writes is read back into a map,
    // so the comparison is byte for byte.
    std::string hex = Path("objcopy.hex"), out;
    EXPECT_EQ(RunCmd("objcopy -O ihex " + sElf + " " + hex, &out), 0) << out;
    ImagePtr img(DATAIMAGE_Create());
    EXPECT_EQ(HEX_Read(img.get(), hex.c_str(), nullptr, nullptr), 0);
    return ToMap(img.get());
  }
  // Section header field of the ELF32 file: index, byte offset in the header.
  uint8_t* Shdr32(Bytes& b, int Index, int Field) {
    // e_shoff is the 4-byte field at offset 32 of an ELF32 header, and section headers are 40
    // bytes each; for example Index 3, Field 20 points at shoff + 140. The copy is in host order,
    // which matches the little-endian file.
    uint32_t shoff;
    std::memcpy(&shoff, &b[32], 4);
    return &b[shoff + Index * 40 + Field];
  }
  // Opens its own handle on M4 and compares names index by index; -1 when none matches.
  int FindSectionIndex(const char* sName) {
    ElfPtr e(Open(M4));
    uint64_t n = 0;
    ELF_GetNumSections(e.get(), &n);
    for (uint64_t i = 0; i < n; i++) {
      ElfSectionInfo si = SectionInfo();
      ELF_GetSectionInfo(e.get(), i, &si);
      if (std::strcmp(si.sName, sName) == 0) return (int)i;
    }
    return -1;
  }
  Bytes M4, A64;
};

} // namespace

TEST_F(Elf, LoadsAtLoadAddressesLikeObjcopy) {
  // The ELF image must match objcopy's exactly, and a freshly read image is not marked modified.
  MsgLog log;
  ImagePtr img(DATAIMAGE_Create());
  ASSERT_EQ(DATAFILE_Read(MsgLog::Func, &log, img.get(), ElfPath("cortexm4.elf").c_str(), 0), 0) << log.Errors();
  EXPECT_EQ(ToMap(img.get()), Objcopy(ElfPath("cortexm4.elf")));
  EXPECT_FALSE(DATAIMAGE_IsModified(img.get()));
  // .data (linked at 0x20000000) sits in flash with its initial values; nothing lies in RAM.
  EXPECT_FALSE(DATAIMAGE_IntersectsRange(img.get(), 0x20000000, 0x2FFFFFFF));
  // The symbol's value is where the initial values of .data lie in flash, above 0x08000000; the
  // first word there must read 0xDEADBEEF.
  uint32_t v = 0;
  uint32_t dataLoad = 0;
  ElfPtr e(Open(M4));
  ElfSymbolInfo sym{};
  ASSERT_EQ(ELF_FindSymbol(e.get(), "__data_load__", &sym), 0);
  dataLoad = (uint32_t)sym.Value;
  EXPECT_GT(dataLoad, 0x08000000u);
  ASSERT_EQ(DATAIMAGE_GetU32(img.get(), dataLoad, &v), 0);
  EXPECT_EQ(v, 0xDEADBEEFu);
  // rfind with position 0 tests for a prefix, so only the start of the second message is fixed.
  EXPECT_EQ(log.aMsg.front().Text, "Parsing ELF file...");
  EXPECT_EQ(log.aMsg[1].Text.rfind("Reading data range 0x8000000 - 0x8000007...", 0), 0u) << log.aMsg[1].Text;
}

// An ELF data file for a machine other than ARM loads for a look with a warning, and the image
// carries the flaw that keeps it off the chip; the ARM file has none.
TEST_F(Elf, OtherMachineFlawsTheImage) {
  struct {
    uint16_t Machine;
    const char* sFlaw; // null: none
  } aCase[] = {
      {40, nullptr},
      {62, "is for machine 62 (x86-64), not ARM"},
      {243, "is for machine 243 (RISC-V), not ARM"},
      {0, "is for machine 0 (none), not ARM"},
      {0x1234, "is for machine 4660 (unknown), not ARM"},
  };
  for (const auto& c : aCase) {
    Bytes b = M4;
    // e_machine is the 16-bit little-endian field at offset 18, written low byte first. Each case
    // gets its own file name because the flaw text includes the path.
    b[18] = (uint8_t)c.Machine;
    b[19] = (uint8_t)(c.Machine >> 8);
    std::string sPath = Path("m" + std::to_string(c.Machine) + ".elf");
    WriteFile(sPath, b);
    MsgLog log;
    ImagePtr img(DATAIMAGE_Create());
    ASSERT_EQ(DATAFILE_Read(MsgLog::Func, &log, img.get(), sPath.c_str(), 0), 0) << log.Errors();
    EXPECT_EQ(ToMap(img.get()), Objcopy(ElfPath("cortexm4.elf"))) << c.Machine;
    char ac[700];
    std::string Warnings;
    // Messages of level 1 are the warnings; joining them means any extra warning breaks the
    // equality below.
    for (const Msg& m : log.aMsg) {
      if (m.Level == 1) Warnings += m.Text;
    }
    // The first case writes 40 and must give neither a flaw nor a warning; the others give a flaw
    // text equal to the warning, both prefixed with the file path.
    if (c.sFlaw == nullptr) {
      EXPECT_EQ(DATAIMAGE_GetFlaw(img.get(), ac, sizeof(ac)), 0) << ac;
      EXPECT_EQ(Warnings, "");
    } else {
      std::string Text = "ELF file [" + sPath + "] " + c.sFlaw;
      ASSERT_EQ(DATAIMAGE_GetFlaw(img.get(), ac, sizeof(ac)), 1) << c.Machine;
      EXPECT_EQ(std::string(ac), Text);
      EXPECT_EQ(Warnings, Text);
    }
  }
}

TEST_F(Elf, Elf64HoldsAddressesAboveFourGiB) {
  ElfPtr e(Open(A64));
  // Prints the reader's first error when the open fails.
  ASSERT_NE(e, nullptr) << (_aError.empty() ? "" : _aError[0]);
  EXPECT_EQ(ELF_GetClass(e.get()), 2);
  ElfRangeInfo a[8] = {};
  for (auto& r : a) r.SizeOfStruct = sizeof(r);
  int n = ELF_GetAppImgRanges(e.get(), a, 8);
  ASSERT_GE(n, 2);
  // The first range loads at 0x100000000, just above 4 GiB.
  EXPECT_EQ(a[0].PAddr, 0x100000000ull);
  bool sawData = false;
  // The data range runs at 0x40000000 but loads above 4 GiB.
  for (int i = 0; i < n; i++) sawData = sawData || (a[i].VAddr == 0x40000000 && a[i].PAddr > 0x100000000ull);
  EXPECT_TRUE(sawData);
  ElfSymbolInfo sym{};
  ASSERT_EQ(ELF_FindSymbol(e.get(), "FlashDevice", &sym), 0);
  EXPECT_EQ(sym.Type, 1u);
  // A 32-bit data image cannot hold it: the load fails with the reader's text.
  MsgLog log;
  ImagePtr img(DATAIMAGE_Create());
  EXPECT_EQ(DATAFILE_Read(MsgLog::Func, &log, img.get(), ElfPath("aarch64.elf").c_str(), 0), -1);
  // The loader fails with exactly this one error text.
  EXPECT_EQ(log.Errors(), "Failed to create memory area for ELF file!");
}

TEST_F(Elf, SectionsSymbolsAndRanges) {
  ElfPtr e(Open(M4));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ELF_GetClass(e.get()), 1);
  EXPECT_EQ(ELF_IsBigEndian(e.get()), 0);
  ElfSymbolInfo sym{};
  ASSERT_EQ(ELF_FindSymbol(e.get(), "FlashDevice", &sym), 0);
  EXPECT_EQ(sym.Type, 1u);
  EXPECT_EQ(sym.Binding, 2u);
  EXPECT_EQ(sym.Size, 24u);
  // Reads the 24 bytes at the symbol's address: a little-endian 16-bit 0x101, then a
  // NUL-terminated name from offset 2.
  uint8_t ab[24];
  ASSERT_EQ(ELF_ReadMem(e.get(), sym.Value, sizeof(ab), ab), 0);
  EXPECT_EQ(ab[0] | ab[1] << 8, 0x101);
  EXPECT_STREQ(reinterpret_cast<char*>(ab + 2), "Test device");
  ASSERT_EQ(ELF_FindSymbol(e.get(), "Compute", &sym), 0);
  EXPECT_EQ(sym.Type, 2u);
  // -3 is the result for a name, index or range not found, as the checks below show; -2 is for a
  // handle that is not open.
  EXPECT_EQ(ELF_FindSymbol(e.get(), "compute", &sym), -3); // names compare exactly
  EXPECT_EQ(ELF_ReadMem(e.get(), 0x20000018, 4, ab), -3);  // .bss is no part of the image

  ElfSectionInfo si = SectionInfo();
  ASSERT_EQ(ELF_FindSection(e.get(), ".bss", &si), 0);
  EXPECT_EQ(si.Addr, 0x20000018u);
  EXPECT_EQ(si.Size, 0x100u);
  // Prefilled with 0xEE, so the all-zero result proves the read wrote zeros for .bss. With offset
  // 1 and length 0x100, the read ends one byte past the 0x100-byte section and gets -3.
  Bytes zeros(0x100, 0xEE);
  int bss = FindSectionIndex(".bss");
  ASSERT_EQ(ELF_ReadSection(e.get(), (uint64_t)bss, zeros.data(), 0, 0x100), 0);
  EXPECT_EQ(zeros, Bytes(0x100, 0));
  EXPECT_EQ(ELF_ReadSection(e.get(), (uint64_t)bss, zeros.data(), 1, 0x100), -3);
  EXPECT_EQ(ELF_FindSection(e.get(), "", &si), -3);
  EXPECT_EQ(ELF_GetSectionInfo(e.get(), 1000, &si), -3);
  // A caller with a shorter record gets no more than it asked for, a longer one zeros behind.
  struct {
    ElfSectionInfo Info;
    uint64_t Extra;
  } big;
  // The 0xCC fill shows which bytes the reader wrote. The big record gets zeros in Extra, behind
  // ElfSectionInfo; the small record, whose size ends before Size, keeps Size untouched.
  std::memset(&big, 0xCC, sizeof(big));
  big.Info.SizeOfStruct = sizeof(big);
  ASSERT_EQ(ELF_FindSection(e.get(), ".text", &big.Info), 0);
  EXPECT_EQ(big.Extra, 0u);
  ElfSectionInfo small;
  std::memset(&small, 0xCC, sizeof(small));
  small.SizeOfStruct = offsetof(ElfSectionInfo, Size);
  ASSERT_EQ(ELF_FindSection(e.get(), ".text", &small), 0);
  EXPECT_EQ(small.Addr, 0x08000020u);
  EXPECT_EQ(small.Size, 0xCCCCCCCCCCCCCCCCull);

  // .rodata and .crc_area lie back to back in one segment: one range.
  ElfRangeInfo a[8] = {};
  // The ranges need SizeOfStruct set before the call; n is how many of the 8 were filled.
  for (auto& r : a) r.SizeOfStruct = sizeof(r);
  int n = ELF_GetAppImgRanges(e.get(), a, 8);
  ElfSectionInfo ro = SectionInfo(), crc = SectionInfo();
  ASSERT_EQ(ELF_FindSection(e.get(), ".rodata", &ro), 0);
  ASSERT_EQ(ELF_FindSection(e.get(), ".crc_area", &crc), 0);
  // The test needs .crc_area to start right where .rodata ends.
  ASSERT_EQ(crc.Addr, ro.Addr + ro.Size);
  bool merged = false;
  // Looks for one range that starts at .rodata and spans both sections.
  for (int i = 0; i < n; i++) merged = merged || (a[i].VAddr == ro.Addr && a[i].NumBytes == ro.Size + crc.Size);
  EXPECT_TRUE(merged);
  bool logged = false;
  for (auto& s : _aInfo) logged = logged || s.rfind("Merged to AppImg range collection: VAddr = 0x", 0) == 0;
  EXPECT_TRUE(logged);
  Bytes buf(a[0].NumBytes);
  EXPECT_EQ(ELF_ReadAppImgRange(e.get(), &a[0], buf.data(), buf.size()), 0);
  // Range index 99 gives -1, not the -3 used for lookups.
  ElfRangeInfo bad = a[0];
  bad.Index = 99;
  EXPECT_EQ(ELF_ReadAppImgRange(e.get(), &bad, buf.data(), buf.size()), -1);
}

// The program headers as the algorithm loader reads them: the RAM segment of each file holds
// its initial values in the file and is larger in memory by .bss, and loads elsewhere than it runs.
TEST_F(Elf, ProgramHeadersAndTheSectionOfASymbol) {
  // M4 segment 3 is .data: it runs at 0x20000000, loads at 0x08000194, and is 0x18 bytes in both
  // file and memory. Segment 4 is .bss, with no file bytes and 0x100 in memory. A64 segment 3 has
  // 0x18 bytes in the file and 0x118 in memory.
  struct Case {
    const Bytes* pFile;
    uint64_t Index, VAddr, PAddr, FileSize, MemSize;
  };
  for (const Case& c :
       {Case{&M4, 3, 0x20000000, 0x08000194, 0x18, 0x18}, Case{&M4, 4, 0x20000018, 0x20000018, 0, 0x100},
        Case{&A64, 3, 0x40000000, 0x1000001AC, 0x18, 0x118}}) {
    // VAddr + FileSize differs for each case, so it tells the traces apart.
    SCOPED_TRACE(c.VAddr + c.FileSize);
    ElfPtr e(Open(*c.pFile));
    ASSERT_NE(e, nullptr);
    ElfSegmentInfo g{};
    g.SizeOfStruct = sizeof(g);
    ASSERT_EQ(ELF_GetSegmentInfo(e.get(), c.Index, &g), 0);
    EXPECT_EQ(g.Type, uint32_t(ELF_PT_LOAD));
    // Under the ELF flag bits, read is 4 and write is 2, which sum to 6.
    EXPECT_EQ(g.Flags, 6u); // read and write
    EXPECT_EQ(g.VAddr, c.VAddr);
    EXPECT_EQ(g.PAddr, c.PAddr);
    EXPECT_EQ(g.FileSize, c.FileSize);
    EXPECT_EQ(g.MemSize, c.MemSize);
    // Its file bytes are the initial values of .data; nothing lies behind them.
    Bytes Seg(c.FileSize), Mem(c.FileSize);
    ASSERT_EQ(ELF_ReadSegment(e.get(), c.Index, Seg.data(), 0, c.FileSize), 0);
    ASSERT_EQ(ELF_ReadMem(e.get(), c.VAddr, c.FileSize, Mem.data()), 0);
    EXPECT_EQ(Seg, Mem);
    uint8_t b;
    // One byte at FileSize is refused even when MemSize is larger.
    EXPECT_EQ(ELF_ReadSegment(e.get(), c.Index, &b, c.FileSize, 1), -3);
    uint64_t NumSegments = 0;
    ASSERT_EQ(ELF_GetNumSegments(e.get(), &NumSegments), 0);
    // An index equal to the count is the first one out of range.
    EXPECT_EQ(ELF_GetSegmentInfo(e.get(), NumSegments, &g), -3);
    EXPECT_EQ(ELF_ReadSegment(e.get(), NumSegments, &b, 0, 1), -3);
    // A symbol names the section that holds it.
    ElfSymbolInfo Sym{};
    ASSERT_EQ(ELF_FindSymbol(e.get(), "FlashDevice", &Sym), 0);
    ElfSectionInfo Holder = SectionInfo();
    // Sym.Section is used directly as a section index.
    ASSERT_EQ(ELF_GetSectionInfo(e.get(), Sym.Section, &Holder), 0);
    EXPECT_STREQ(Holder.sName, ".rodata");
  }
}

TEST_F(Elf, HandlesThatAreNotOpen) {
  // A raw pointer here, since the test closes the handle itself and goes on using it after the
  // close.
  ElfFile* e = Open(M4);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ELF_Close(e), 0);
  uint64_t n;
  ElfSectionInfo si = SectionInfo();
  EXPECT_EQ(ELF_Close(e), -2);
  EXPECT_EQ(ELF_GetNumSections(e, &n), -2);
  EXPECT_EQ(ELF_FindSection(e, ".text", &si), -2);
  // GetClass gives 0, not -2, for a closed handle.
  EXPECT_EQ(ELF_GetClass(e), 0);
  int notAnInstance[64] = {};
  // A zeroed buffer passed as a handle also gets -2.
  EXPECT_EQ(ELF_IsBigEndian(reinterpret_cast<ElfFile*>(notAnInstance)), -2);
  EXPECT_EQ(ELF_GetAppImgRanges(nullptr, nullptr, 0), -2);
}

TEST_F(Elf, SectionOutsideEverySegmentLoadsAtItsLinkAddress) {
  Bytes b = M4;
  uint32_t phoff;
  // e_phoff is at offset 28 and e_phnum at 44, and each program header is 32 bytes with p_filesz
  // at 16. With every p_filesz zeroed, no segment holds a section's bytes; the first warning names
  // .vectors, and every range takes PAddr equal to VAddr.
  std::memcpy(&phoff, &b[28], 4);
  uint16_t phnum = (uint16_t)(b[44] | b[45] << 8);
  for (int i = 0; i < phnum; i++) std::memset(&b[phoff + i * 32 + 16], 0, 4); // p_filesz = 0
  ElfPtr e(Open(b));
  ASSERT_NE(e, nullptr);
  ASSERT_FALSE(_aWarn.empty());
  EXPECT_EQ(_aWarn[0], "No segment found for section '.vectors' (VAddr = 0x8000000, Size = 0x8). Assuming PAddr == VAddr.");
  ElfRangeInfo a[8] = {};
  int n = ELF_GetAppImgRanges(e.get(), a, 8);
  for (int i = 0; i < n; i++) EXPECT_EQ(a[i].PAddr, a[i].VAddr);
}

// sName becomes the test name suffix, Elf64 picks the file, Damage edits the copy in place, and
// Error is the exact last error expected.
struct DamageCase {
  const char* sName;
  bool Elf64;
  std::function<void(Bytes&)> Damage;
  std::string Error;
};

class ElfDamaged : public Elf, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ElfDamaged, IsRefused) {
  const DamageCase& c = GetParam();
  Bytes b = c.Elf64 ? A64 : M4;
  c.Damage(b);
  EXPECT_EQ(Open(b), nullptr);
  ASSERT_FALSE(_aError.empty());
  EXPECT_EQ(_aError.back(), c.Error);
}

// These write host-order values at a byte offset, matching the little-endian files.
static void Put16(Bytes& b, size_t Off, uint16_t v) { std::memcpy(&b[Off], &v, 2); }
static void Put32(Bytes& b, size_t Off, uint32_t v) { std::memcpy(&b[Off], &v, 4); }

// The offsets are standard header fields: 4 class, 5 data encoding, 6 version, 16 e_type, 20
// e_version, 28 e_phoff, 32 e_shoff, 42 e_phentsize, 46 e_shentsize, and 58 e_shentsize of ELF64.
// A 40-byte file is shorter than the 52-byte header.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfDamaged,
    ::testing::Values(
        DamageCase{"Magic", false, [](Bytes& b) { b[1] = 'e'; }, "Invalid ELFId at start of file"},
        DamageCase{"TooShort", false, [](Bytes& b) { b.resize(3); }, "Invalid ELFId at start of file"},
        DamageCase{"HeaderCut", false, [](Bytes& b) { b.resize(40); }, "Invalid ELF file. File too short for its header."},
        DamageCase{"Class", false, [](Bytes& b) { b[4] = 3; }, "Invalid ELF file. Unsupported ELF class field value: 3"},
        DamageCase{"BigEndian", false, [](Bytes& b) { b[5] = 2; }, "Big endian ELF files are not supported right now"},
        DamageCase{"Endianess", false, [](Bytes& b) { b[5] = 0; }, "Invalid endianess of ELF file"},
        DamageCase{"HeaderVersion", false, [](Bytes& b) { b[6] = 2; },
                   "Invalid ELF file. Invalid ELF header version number (2)"},
        DamageCase{"FileType", false, [](Bytes& b) { Put16(b, 16, 5); }, "Invalid ELF file. Invalid ELF file type."},
        DamageCase{"ObjectVersion", false, [](Bytes& b) { Put32(b, 20, 0); },
                   "Invalid ELF file. Invalid object file version."},
        DamageCase{"SectionEntrySize", false, [](Bytes& b) { Put16(b, 46, 41); },
                   "SectionEntrySize (41) does not match size of internal struct (40)"},
        DamageCase{"Elf64SectionEntrySize40", true, [](Bytes& b) { Put16(b, 58, 40); },
                   "SectionEntrySize (40) does not match size of internal struct (64)"},
        DamageCase{"ProgramEntrySize", false, [](Bytes& b) { Put16(b, 42, 33); },
                   "ProgramEntrySize (33) does not match size of internal struct (32)"},
        DamageCase{"SectionTableOutside", false, [](Bytes& b) { Put32(b, 32, 0x7FFFFFF0); },
                   "Invalid ELF file. Section table lies outside the file."},
        DamageCase{"ProgramTableOutside", false, [](Bytes& b) { Put32(b, 28, 0xFFFFFFF0); },
                   "Invalid ELF file. Program header table lies outside the file."}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST_F(Elf, DamagedSectionsAreRefused) {
  // Shdr32 minus b.data() gives a byte offset for Put32. The first damage sets sh_entsize (field
  // 36) of .symtab to 17, against the 16-byte entry; the second sets sh_size (field 20) of .text
  // past the file's end.
  int symtab = FindSectionIndex(".symtab"), text = FindSectionIndex(".text");
  ASSERT_GT(symtab, 0);
  Bytes b = M4;
  Put32(b, Shdr32(b, symtab, 36) - b.data(), 17); // sh_entsize
  EXPECT_EQ(Open(b), nullptr);
  EXPECT_EQ(_aError.back(), "SymTblEntrySize (17) does not match size of internal struct (16)");
  b = M4;
  Put32(b, Shdr32(b, text, 20) - b.data(), 0x7FFFFFFF); // sh_size beyond the file
  EXPECT_EQ(Open(b), nullptr);
  EXPECT_EQ(_aError.back(), "Invalid ELF file. Section '.text' lies outside the file.");
  EXPECT_EQ(ELF_OpenMem(nullptr, 10, &_Report), nullptr);
  EXPECT_EQ(_aError.back(), "Failed to open source data for reading");
}

TEST_F(Elf, FileErrors) {
  // DATAFILE_Read reports a missing file with its own text, not the reader's.
  EXPECT_EQ(ELF_Open(Path("missing.elf").c_str(), &_Report), nullptr);
  EXPECT_EQ(_aError.back(), "Failed to open source file [" + Path("missing.elf") + "] for reading");
  WriteFile(Path("empty.elf"), "");
  EXPECT_EQ(ELF_Open(Path("empty.elf").c_str(), &_Report), nullptr);
  EXPECT_EQ(_aError.back(), "Invalid file size detected. Could not parse file");
  MsgLog log;
  ImagePtr img(DATAIMAGE_Create());
  EXPECT_EQ(DATAFILE_Read(MsgLog::Func, &log, img.get(), Path("missing.elf").c_str(), 0), -1);
  EXPECT_EQ(log.Errors(), "Failed to read ELF file [" + Path("missing.elf") + "].");
}

TEST_F(Elf, HeaderInformationLines) {
  ElfPtr e(Open(M4));
  ASSERT_NE(e, nullptr);
  // The info lines follow the header fields in order; the fifth gives e_shnum, read here from
  // bytes 48 and 49.
  ASSERT_GE(_aInfo.size(), 10u);
  EXPECT_EQ(_aInfo[0], "pHeader->e_ident[4] = ELF32 ELF file");
  EXPECT_EQ(_aInfo[1], "pHeader->e_ident[5] = Little endian ELF file");
  EXPECT_EQ(_aInfo[2], "pHeader->e_type = 2");
  EXPECT_EQ(_aInfo[4], "pHeader->e_shnum (NumSections) = " + std::to_string(M4[48] | M4[49] << 8));
}
