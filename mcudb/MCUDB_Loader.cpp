/*
 * MCUDB_Loader - parsing of CMSIS flash algorithms, compressed flash-loader images and the data
 * entries of compiled loader scripts.
 */
#include "mcudb/MCUDB_Loader.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "data/ELF.h"
#include "mcudb/UNPACK.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// Handler for threads that set none of their own; set by MCUDB_SetLoaderErrorHandler.
void (*_pfError)(const char* sText);
// Per-thread handler, so a worker thread can collect its own parse errors without touching other
// threads; it takes priority over _pfError.
thread_local void (*_pfThreadError)(const char* sText);

// Sends a finished message to the calling thread's handler, or else to the global one; with
// neither set, the message is dropped.
void _ReportError(const char* sText) {
  if (_pfThreadError) {
    _pfThreadError(sText);
  } else if (_pfError) {
    _pfError(sText);
  }
}

void _Error(const char* sFormat, ...) __attribute__((format(printf, 1, 2)));
// Formats printf-style through UTIL_vOutf and routes the text through _ReportError, so every error
// of this file reaches the same handler.
void _Error(const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  UTIL_vOutf(_ReportError, sFormat, Args);
  va_end(Args);
}

// The limit is the RAMCode buffer the engine reserves; the text names the limit enforced.
void _ErrorTooLarge() {
  _Error("Specified flashloader exceeds max. size of %d KB.", MCUDB_MAX_RAMCODE_SIZE / 1024);
}

// FlashDevice field offsets.
enum {
  // Byte offsets into a CMSIS FlashDevice record. Only the fields read below are listed; the name
  // and type fields between the version and DevAdr are skipped.
  FD_VERS = 0,
  FD_DEV_ADR = 132,
  FD_SZ_DEV = 136,
  FD_SZ_PAGE = 140,
  FD_VAL_EMPTY = 148,
  FD_TO_PROG = 152,
  FD_TO_ERASE = 156,
};

// What the FlashDevice of an image says, after the version and sector-table checks.
struct FlashDeviceView {
  // Fields copied out of the record. aRun holds at most MCUDB_MAX_REGIONS runs, while NumRuns
  // counts every run found, so NumRuns above the limit signals overflow. NumUsed counts the sector
  // entries before the end marker.
  uint32_t DevAdr, szDev, szPage, valEmpty, toProg, toErase;
  MCUDB_SECTOR_RUN aRun[MCUDB_MAX_REGIONS];
  uint32_t NumRuns, NumUsed;
};

// Entries of a FlashDevice of NumBytes, or reported -1.
int _CheckFlashDeviceSize(uint64_t NumBytes, uint32_t* pNumEntries) {
  // Every sector entry takes 8 bytes (size, then address) after the fixed head. A record shorter
  // than the head gets n = 0 and is rejected. The count in the message is clamped to 32 bits.
  uint64_t n = NumBytes < MCUDB_FLASHDEVICE_HEAD ? 0 : (NumBytes - MCUDB_FLASHDEVICE_HEAD) / 8;
  if (NumBytes < MCUDB_FLASHDEVICE_HEAD || n > MCUDB_MAX_SECTOR_ENTRIES) {
    _Error("Algo error: FlashDevice.SectorInfo[] NumEntries = %u, max. allowed = %u",
           n > 0xFFFFFFFFu ? 0xFFFFFFFFu : unsigned(n), unsigned(MCUDB_MAX_SECTOR_ENTRIES));
    return -1;
  }
  *pNumEntries = static_cast<uint32_t>(n);
  return 0;
}

// The FlashDevice record at pFd (with room for NumEntries sector entries): version, fields and runs.
int _ReadFlashDevice(const uint8_t* pFd, uint32_t NumEntries, bool Swap, FlashDeviceView* p) {
  // The version is 16 bits, major in the high byte; only 1.1 is accepted. Swap is set for
  // big-endian images, so every multi-byte field is read through UTIL_Load*.
  uint16_t Vers = UTIL_Load16(pFd + FD_VERS, Swap);
  if (Vers != 0x0101) {
    _Error("Algo error: Unsupported CMSIS algo version: %d.%d", Vers >> 8, Vers & 0xFF);
    return -1;
  }
  p->DevAdr = UTIL_Load32(pFd + FD_DEV_ADR, Swap);
  p->szDev = UTIL_Load32(pFd + FD_SZ_DEV, Swap);
  p->szPage = UTIL_Load32(pFd + FD_SZ_PAGE, Swap);
  // valEmpty is one byte, so it is read directly without any swap.
  p->valEmpty = pFd[FD_VAL_EMPTY];
  p->toProg = UTIL_Load32(pFd + FD_TO_PROG, Swap);
  p->toErase = UTIL_Load32(pFd + FD_TO_ERASE, Swap);
  // The sector table follows the head; it is turned into runs relative to DevAdr, and failures are
  // reported inside the callee.
  if (MCUDB_ConvertSectorInfo(pFd + MCUDB_FLASHDEVICE_HEAD, NumEntries, p->DevAdr, Swap, p->aRun,
                              MCUDB_MAX_REGIONS, &p->NumRuns, &p->NumUsed) < 0) {
    return -1;
  }
  // The runs past the limit were counted but never stored, so the layout would be incomplete;
  // reject it rather than truncate it.
  if (p->NumRuns > MCUDB_MAX_REGIONS) {
    _Error("Algo error: Too many flash sector regions defined. Defined = %u, max. allowed = %u", p->NumRuns,
           unsigned(MCUDB_MAX_REGIONS));
    return -1;
  }
  return 0;
}

/*
 * Bytes to download of a stretch Lo ... Hi with file contents: the unused tail of the sector
 * table, TailLo ... TailHi (end marker included), is left out where it ends the stretch; a
 * descriptor that is not the last thing in the stretch keeps everything behind it.
 */
uint64_t _NeededEnd(uint64_t Lo, uint64_t Hi, uint64_t TailLo, uint64_t TailHi) {
  // Case by case, with TailLo = 0x300 and TailHi = 0x400. If Hi is 0x500, bytes lie behind the
  // descriptor, so Hi is kept. If Lo is 0 and Hi is 0x400, the stretch ends in the tail, so the
  // result is 0x300. If Lo is 0x380, the stretch lies wholly in the tail and contributes nothing
  // past Lo.
  if (Hi > TailHi || TailLo >= TailHi) return Hi;
  return Lo < TailLo ? std::min(Hi, TailLo) : Lo;
}

// The unused tail of a FlashDevice of Size bytes at Addr with NumUsed sector entries.
uint64_t _TailLo(uint64_t Addr, uint32_t NumUsed) {
  // The first unused entry is the end marker. For example, 3 used entries put TailLo at Addr +
  // head + 24.
  return Addr + MCUDB_FLASHDEVICE_HEAD + 8ull * NumUsed;
}

// Sector layout of the CMSISInfo: from FlashDevice (cut at the device list's size) or the device list.
int _SetLayout(CMSISInfo* pInfo, const FlashDeviceView& Fd, const SectorRegion* paDev, uint32_t Flags) {
  // With the device-layout flag, the device list's regions replace the algorithm's layout
  // wholesale. In this case LayoutCut stays 0 from _ClearInfo.
  if (Flags & MCUDB_PARSE_FLAG_DEVICE_LAYOUT) {
    if (paDev == nullptr) return -1;
    int n = 0;
    while (n < MCUDB_MAX_REGIONS && paDev[n].NumSectors)
      n++;
    // A device list that fills every region slot leaves no zero entry to end the layout, so it is
    // refused, and no message is given.
    if (n > MCUDB_MAX_REGIONS - 1) return -1; // room for the ending entry
    std::memcpy(pInfo->aRegion, paDev, sizeof(SectorRegion) * n);
    return 0;
  }
  // ~0 means no limit. Otherwise the bank size is the sum of the device regions. For example, 4 x
  // 0x4000 plus 1 x 0x10000 gives a MaxSize of 0x20000.
  uint64_t MaxSize = ~0ull;
  if (paDev && paDev[0].NumSectors) {
    MaxSize = 0;
    for (int i = 0; i < MCUDB_MAX_REGIONS && paDev[i].NumSectors; i++) {
      MaxSize += uint64_t(paDev[i].NumSectors) * paDev[i].SectorSize;
    }
  }
  bool Cut = false;
  if (MCUDB_CountSectors(Fd.aRun, Fd.NumRuns, Fd.szDev, MaxSize, pInfo->aRegion, &Cut) < 0) return -1;
  pInfo->LayoutCut = Cut ? 1 : 0;
  return 0;
}

void _SetFromFlashDevice(CMSISInfo* pInfo, const FlashDeviceView& Fd) {
  pInfo->PageSize = Fd.szPage;
  pInfo->EmptyValue = Fd.valEmpty;
  pInfo->TimeoutProgram = Fd.toProg;
  pInfo->TimeoutErase = Fd.toErase;
}

// Zero is the empty state for every field except the entry offsets, where -1 marks an entry point
// that the loader lacks.
void _ClearInfo(CMSISInfo* pInfo) {
  std::memset(pInfo, 0, sizeof(*pInfo));
  for (int32_t& Off : pInfo->aEntryOffset)
    Off = -1;
}

// Closes the ELF file on every return path of _ParseCMSISAlgo, including each early error return.
struct ElfCloser {
  ElfFile* p;
  ~ElfCloser() { ELF_Close(p); }
};

// The bytes of a data object as its section in the file holds them; 0, or -1 when they lie outside.
int _ReadSymbolBytes(ElfFile* pElf, const ElfSymbolInfo& Sym, std::vector<uint8_t>* pBytes) {
  ElfSectionInfo Sec{};
  Sec.SizeOfStruct = sizeof(Sec);
  // Section 0 and indices from 0xFF00 up are not real sections. The range test compares sizes
  // before subtracting, so a symbol near the end of the section cannot wrap around and pass.
  if (Sym.Section == 0 || Sym.Section >= 0xFF00 || ELF_GetSectionInfo(pElf, Sym.Section, &Sec) != 0 ||
      Sym.Value < Sec.Addr || Sym.Size > Sec.Size || Sym.Value - Sec.Addr > Sec.Size - Sym.Size) {
    return -1;
  }
  pBytes->assign(size_t(Sym.Size), 0);
  return ELF_ReadSection(pElf, Sym.Section, pBytes->data(), Sym.Value - Sec.Addr, Sym.Size) == 0 ? 0 : -1;
}

/*
 * The algorithm in target memory as its loadable program headers describe it: each header's
 * file bytes at its address, then zeros up to its memory size. The zeros are laid last, so they
 * win over file bytes of another header at the same addresses: Arm's linker places the
 * zero-initialised PrgData at DevDscr's address, and the algorithm expects zeros there, not
 * the descriptor (which is read from the file, not from this image).
 */
struct MemoryImage {
  // Lo starts at the highest value and Hi at 0, so the first loadable segment sets both.
  uint64_t Lo = ~0ull, Hi = 0;
  std::vector<uint8_t> Bytes; // Lo ... Hi
  // Only PT_LOAD segments with memory, in program-header order. _BuildMemoryImage keeps a parallel
  // list of their header indices.
  std::vector<ElfSegmentInfo> aSegment;

  // End of what must be downloaded: every zero area, and the file bytes but the unused tail of
  // the sector table (TailLo ... TailHi) where it ends them.
  uint64_t NeededEnd(uint64_t TailLo, uint64_t TailHi) const {
    // For example, a segment at Lo with FileSize 0x200 and MemSize 0x280 makes End at least Lo +
    // 0x280, because the zeros it needs come after its file bytes.
    uint64_t End = Lo;
    for (const ElfSegmentInfo& g : aSegment) {
      uint64_t FileEnd = g.VAddr + g.FileSize, MemEnd = g.VAddr + g.MemSize;
      if (MemEnd > FileEnd) End = std::max(End, MemEnd);
      if (g.FileSize) End = std::max(End, _NeededEnd(g.VAddr, FileEnd, TailLo, TailHi));
    }
    return End;
  }
};

// The span Lo ... Hi must fit the RAMCode limit. Bytes in gaps between segments stay zero from the
// assign below.
int _BuildMemoryImage(ElfFile* pElf, MemoryImage* pMem) {
  uint64_t NumSegments = 0;
  ELF_GetNumSegments(pElf, &NumSegments);
  std::vector<uint64_t> aIndex;
  for (uint64_t i = 0; i < NumSegments; i++) {
    ElfSegmentInfo g{};
    g.SizeOfStruct = sizeof(g);
    // A failed header read is skipped like a non-loadable header, and so are empty segments.
    if (ELF_GetSegmentInfo(pElf, i, &g) != 0 || g.Type != ELF_PT_LOAD || g.MemSize == 0) continue;
    if (g.FileSize > g.MemSize) {
      _Error("Incorrect program header table in ELF file.");
      return -1;
    }
    // An end address that wraps past 2^64 is reported as too large.
    if (g.VAddr + g.MemSize < g.VAddr) {
      _ErrorTooLarge();
      return -1;
    }
    pMem->Lo = std::min(pMem->Lo, g.VAddr);
    pMem->Hi = std::max(pMem->Hi, g.VAddr + g.MemSize);
    pMem->aSegment.push_back(g);
    aIndex.push_back(i);
  }
  if (pMem->aSegment.empty()) {
    _Error("Algo error: No loadable program header found.");
    return -1;
  }
  if (pMem->Hi - pMem->Lo > MCUDB_MAX_RAMCODE_SIZE) {
    _ErrorTooLarge();
    return -1;
  }
  pMem->Bytes.assign(size_t(pMem->Hi - pMem->Lo), 0);
  // File bytes of all segments go in first; the zero fills follow in a second pass, which gives
  // the order the comment above the type relies on.
  for (size_t k = 0; k < aIndex.size(); k++) {
    const ElfSegmentInfo& g = pMem->aSegment[k];
    if (ELF_ReadSegment(pElf, aIndex[k], pMem->Bytes.data() + (g.VAddr - pMem->Lo), 0, g.FileSize) != 0) {
      _Error("Incorrect program header table in ELF file.");
      return -1;
    }
  }
  // Reading zero file bytes is harmless, and a segment with no file bytes is zeroed over its whole
  // memory size here.
  for (const ElfSegmentInfo& g : pMem->aSegment) {
    std::fill_n(pMem->Bytes.begin() + ptrdiff_t(g.VAddr + g.FileSize - pMem->Lo),
                size_t(g.MemSize - g.FileSize), 0);
  }
  return 0;
}

struct EntrySymbols {
  int Entry;
  const char* sName;
  const char* sAltName;
};
// Symbol names of the entry points. The second name is tried only when the first one is missing.
const EntrySymbols _aEntrySymbol[] = {
    {MCUDB_ENTRY_INIT, "Init", nullptr},
    {MCUDB_ENTRY_UNINIT, "UnInit", nullptr},
    {MCUDB_ENTRY_PREPARE, "KORVEN_FL_Prepare", nullptr},
    {MCUDB_ENTRY_RESTORE, "KORVEN_FL_Restore", nullptr},
    {MCUDB_ENTRY_ERASE_SECTOR, "EraseSector", nullptr},
    {MCUDB_ENTRY_ERASE, "KORVEN_FL_Erase", "KORVEN_OPEN_Erase"},
    {MCUDB_ENTRY_PROGRAM_PAGE, "ProgramPage", nullptr},
    {MCUDB_ENTRY_PROGRAM, "KORVEN_FL_Program", "KORVEN_OPEN_Program"},
    {MCUDB_ENTRY_ERASE_CHIP, "EraseChip", nullptr},
    {MCUDB_ENTRY_ERASE_CHIP_EX, "KORVEN_FL_EraseChip", nullptr},
    {MCUDB_ENTRY_BLANK_CHECK, "BlankCheck", nullptr},
    {MCUDB_ENTRY_CHECK_BLANK, "KORVEN_FL_CheckBlank", nullptr},
    {MCUDB_ENTRY_VERIFY, "Verify", nullptr},
    {MCUDB_ENTRY_VERIFY_EX, "KORVEN_FL_Verify", nullptr},
    {MCUDB_ENTRY_READ, "KORVEN_FL_Read", "KORVEN_OPEN_Read"},
    {MCUDB_ENTRY_CALC_CRC, "KORVEN_FL_CalcCRC", "KORVEN_OPEN_CalcCRC"},
    {MCUDB_ENTRY_START, "KORVEN_FL_Start", "KORVEN_OPEN_Start"},
    {MCUDB_ENTRY_GET_FLASH_INFO, "KORVEN_FL_GetFlashInfo", "KORVEN_OPEN_GetFlashInfo"},
};

// Entry of each compressed entry kind 0-23.
const int8_t _aKindEntry[24] = {
    MCUDB_ENTRY_INIT,           MCUDB_ENTRY_UNINIT,     MCUDB_ENTRY_ERASE_SECTOR,
    MCUDB_ENTRY_PROGRAM_PAGE,   MCUDB_ENTRY_ERASE_CHIP, MCUDB_ENTRY_BLANK_CHECK,
    MCUDB_ENTRY_VERIFY,         MCUDB_ENTRY_ERASE,      MCUDB_ENTRY_PROGRAM,
    MCUDB_ENTRY_READ,           MCUDB_ENTRY_CALC_CRC,   MCUDB_ENTRY_START,
    MCUDB_ENTRY_GET_FLASH_INFO, MCUDB_ENTRY_ERASE,      MCUDB_ENTRY_PROGRAM,
    MCUDB_ENTRY_READ,           MCUDB_ENTRY_CALC_CRC,   MCUDB_ENTRY_START,
    MCUDB_ENTRY_GET_FLASH_INFO, MCUDB_ENTRY_VERIFY_EX,  MCUDB_ENTRY_CHECK_BLANK,
    MCUDB_ENTRY_PREPARE,        MCUDB_ENTRY_RESTORE,    MCUDB_ENTRY_ERASE_CHIP_EX,
};
// Kind 24 in an entry word carries no offset; it only turns on IntEnabled. The fixed header is 32
// bytes, and the entry words follow it.
enum { KFLC_KIND_INT_ENABLED = 24, KFLC_HEADER_SIZE = 32 };

// Kind selects the source: for MCUDB_LOADER_KIND_CMSIS_IMAGE the ELF file is read from pImage,
// otherwise from the file at sPath. pInfo must be zeroed beforehand by _Parse.
int _ParseCMSISAlgo(int Kind, const uint8_t* pImage, uint32_t ImageSize, const char* sPath,
                    const SectorRegion* paDev, uint32_t Flags, CMSISInfo* pInfo) {
  // The ELF reader says itself why a file cannot be opened or is no ELF file.
  ElfReportConfig Report{sizeof(ElfReportConfig), _ReportError, nullptr, nullptr};
  ElfFile* pElf = (Kind == MCUDB_LOADER_KIND_CMSIS_IMAGE) ? ELF_OpenMem(pImage, ImageSize, &Report)
                                                          : ELF_Open(sPath, &Report);
  if (pElf == nullptr) return -1;
  ElfCloser Closer{pElf};
  int BigEndian = ELF_IsBigEndian(pElf);
  if (BigEndian < 0) {
    _Error("Algo error: Unsupported endianess");
    return -1;
  }
  // Class 1 is ELF32 and 2 is ELF64; Is64 records which one.
  int Class = ELF_GetClass(pElf);
  if (Class != 1 && Class != 2) {
    _Error("Algo error: Unsupported ELF type (neither ELF32 nor ELF64)");
    return -1;
  }
  pInfo->Is64 = (Class == 2) ? 1 : 0;
  ElfSectionInfo PrgData{}, PrgCode{}, DevDscr{};
  PrgData.SizeOfStruct = PrgCode.SizeOfStruct = DevDscr.SizeOfStruct = sizeof(ElfSectionInfo);
  if (ELF_FindSection(pElf, "PrgData", &PrgData) != 0) {
    _Error("Algo error: Cannot find \"PrgData\" section.");
    return -1;
  }
  if (ELF_FindSection(pElf, "PrgCode", &PrgCode) != 0) {
    _Error("Algo error: Cannot find \"PrgCode\" section.");
    return -1;
  }
  ElfSymbolInfo Fd{};
  if (ELF_FindSymbol(pElf, "FlashDevice", &Fd) != 0) {
    _Error("Algo error: Cannot find struct \"FlashDevice\"");
    return -1;
  }
  uint32_t NumEntries = 0;
  // The number of sector entries comes from the symbol's size, not from its contents.
  if (_CheckFlashDeviceSize(Fd.Size, &NumEntries) < 0) return -1;
  // The record lies in its own descriptor section in every algorithm of the CMSIS layout.
  if (ELF_FindSection(pElf, "DevDscr", &DevDscr) != 0) {
    _Error("Algo error: Cannot find \"DevDscr\" section.");
    return -1;
  }
  // The record as the file holds it, wherever the image puts other bytes over it.
  std::vector<uint8_t> FdBytes;
  if (_ReadSymbolBytes(pElf, Fd, &FdBytes) < 0) {
    _Error("Algo error: struct \"FlashDevice\" lies outside the flashloader image");
    return -1;
  }
  FlashDeviceView View{};
  // BigEndian == 1 makes every FlashDevice field be read swapped.
  if (_ReadFlashDevice(FdBytes.data(), NumEntries, BigEndian == 1, &View) < 0) return -1;
  MemoryImage Mem;
  if (_BuildMemoryImage(pElf, &Mem) < 0) return -1;
  // The unused tail of the sector table (end marker included) is not downloaded.
  uint64_t Size = Mem.NeededEnd(_TailLo(Fd.Value, View.NumUsed), Fd.Value + Fd.Size) - Mem.Lo;
  // At least one byte is allocated, even when nothing needs downloading. Size never exceeds
  // Mem.Bytes, because NeededEnd is at most Hi.
  pInfo->pImage =
      static_cast<uint8_t*>(SYS_MEM_Alloc(Size ? size_t(Size) : 1, "MCUDB.c: CMSIS Info RAM Code"));
  if (pInfo->pImage == nullptr) return -1;
  std::memcpy(pInfo->pImage, Mem.Bytes.data(), size_t(Size));
  pInfo->ImageSize = static_cast<uint32_t>(Size);
  pInfo->PrgDataAddr = static_cast<uint32_t>(PrgData.Addr);
  _SetFromFlashDevice(pInfo, View);
  if (_SetLayout(pInfo, View, paDev, Flags) < 0) return -1;
  for (const EntrySymbols& e : _aEntrySymbol) {
    // Offsets are relative to PrgCode. A missing symbol leaves -1, the same value _ClearInfo set.
    int32_t Off = MCUDB_GetEntryOffset(pElf, e.sName, PrgCode.Addr);
    if (Off < 0 && e.sAltName) Off = MCUDB_GetEntryOffset(pElf, e.sAltName, PrgCode.Addr);
    pInfo->aEntryOffset[e.Entry] = Off;
  }
  uint8_t IntEn = 0;
  // MCUDB_ReadOFLVar returns 1 when the variable is absent, which leaves IntEnabled at 0. A
  // present one-byte variable sets IntEnabled, while a wrong size fails the parse.
  int r = MCUDB_ReadOFLVar(pElf, "KORVEN_FL_GoIntEn", 1, &IntEn);
  if (r < 0) return -1;
  if (r == 0) pInfo->IntEnabled = 1;
  return 0;
}

int _ParseCompressed(const uint8_t* pImage, uint32_t ImageSize, const SectorRegion* paDev, uint32_t Flags,
                     CMSISInfo* pInfo) {
  if (pImage == nullptr || ImageSize < KFLC_HEADER_SIZE) {
    _Error("Algo error: Flashloader image header is incomplete");
    return -1;
  }
  // The header is always little-endian: offset 6 holds flags (bit 0 means 64-bit, bit 1 a
  // big-endian FlashDevice), 8 the link address, 12 the unpacked size, 16 and 20 the FlashDevice
  // offset and size, 24 the PrgData offset, and 28 the number of entry words. The caller has
  // already checked the "KFLC" magic.
  uint16_t HdrFlags = UTIL_Load16(pImage + 6, false);
  uint32_t LinkAddr = UTIL_Load32(pImage + 8, false), UnpackedSize = UTIL_Load32(pImage + 12, false);
  uint32_t FdOff = UTIL_Load32(pImage + 16, false), FdSize = UTIL_Load32(pImage + 20, false);
  uint32_t PrgDataOff = UTIL_Load32(pImage + 24, false), NumWords = UTIL_Load32(pImage + 28, false);
  // The compressed stream starts after the entry words. For example, 5 words put it at 32 + 20 =
  // 52.
  uint64_t StreamOff = KFLC_HEADER_SIZE + 4ull * NumWords;
  if (StreamOff > ImageSize) {
    _Error("Algo error: Flashloader image header is incomplete");
    return -1;
  }
  uint32_t NumEntries = 0;
  if (_CheckFlashDeviceSize(FdSize, &NumEntries) < 0) return -1;
  if (UnpackedSize == 0 || UnpackedSize > MCUDB_MAX_RAMCODE_SIZE) {
    _ErrorTooLarge();
    return -1;
  }
  pInfo->pImage = static_cast<uint8_t*>(SYS_MEM_Alloc(UnpackedSize, "MCUDB.c: CMSIS Info RAM Code"));
  if (pInfo->pImage == nullptr) return -1;
  // The buffer is allocated at the full UnpackedSize, and anything short of exactly that many
  // bytes counts as a failure.
  int n = UNPACK_Decompress(pImage + StreamOff, static_cast<uint32_t>(ImageSize - StreamOff), pInfo->pImage,
                            UnpackedSize);
  if (n != static_cast<int>(UnpackedSize)) {
    _Error("Error while decompressing RAMCode.");
    return -1;
  }
  // The sum is computed in 64 bits, so a large offset cannot wrap and pass the check.
  if (uint64_t(FdOff) + FdSize > UnpackedSize) {
    _Error("Algo error: struct \"FlashDevice\" lies outside the flashloader image");
    return -1;
  }
  FlashDeviceView View{};
  if (_ReadFlashDevice(pInfo->pImage + FdOff, NumEntries, (HdrFlags & 2u) != 0, &View) < 0) return -1;
  // The whole unpacked image is the stretch from 0, and only a sector-table tail that ends it is
  // dropped from ImageSize. The allocation itself keeps its full size.
  pInfo->ImageSize = static_cast<uint32_t>(
      _NeededEnd(0, UnpackedSize, _TailLo(FdOff, View.NumUsed), uint64_t(FdOff) + FdSize));
  pInfo->PrgDataAddr = LinkAddr + PrgDataOff;
  pInfo->Is64 = (HdrFlags & 1u) ? 1 : 0;
  _SetFromFlashDevice(pInfo, View);
  if (_SetLayout(pInfo, View, paDev, Flags) < 0) return -1;
  // Top byte is the kind, low 24 bits the offset. For example, 0x02000120 is kind 2, which sets
  // EraseSector to offset 0x120. Kinds 7-12 and 13-18 map to the same six entries, so a later word
  // overwrites an earlier one.
  for (uint32_t i = 0; i < NumWords; i++) {
    uint32_t Word = UTIL_Load32(pImage + KFLC_HEADER_SIZE + 4 * i, false);
    uint32_t EntryKind = Word >> 24;
    if (EntryKind < 24) {
      pInfo->aEntryOffset[_aKindEntry[EntryKind]] = static_cast<int32_t>(Word & 0xFFFFFFu);
    } else if (EntryKind == KFLC_KIND_INT_ENABLED) {
      pInfo->IntEnabled = 1;
    }
  }
  return 0;
}

using ParseFunc = int(int Kind, const uint8_t* pImage, uint32_t ImageSize, const char* sPath,
                      const SectorRegion* paDev, uint32_t Flags, CMSISInfo* pInfo);

// Both forms: a zeroed record in, the script path on success, nothing left behind on failure.
int _Parse(ParseFunc* pfParse, int Kind, const uint8_t* pImage, uint32_t ImageSize, const char* sPath,
           const SectorRegion* paDev, const char* sScriptFile, CMSISInfo* pInfo, uint32_t Flags) {
  // _ClearInfo runs before parsing, so the free on failure only ever sees memory this parse
  // allocated.
  if (pInfo == nullptr) return -1;
  _ClearInfo(pInfo);
  if (pfParse(Kind, pImage, ImageSize, sPath, paDev, Flags, pInfo) < 0) {
    MCUDB_FreeCMSISInfo(pInfo);
    return -1;
  }
  // Only the pointer is stored, so the caller's string must live as long as the record does.
  pInfo->sScriptFile = sScriptFile;
  return 0;
}

// Fits the compressed parser into ParseFunc; it never needs the kind or the path.
int _ParseCompressedAdapter(int, const uint8_t* pImage, uint32_t ImageSize, const char*,
                            const SectorRegion* paDev, uint32_t Flags, CMSISInfo* pInfo) {
  return _ParseCompressed(pImage, ImageSize, paDev, Flags, pInfo);
}

/*
 * Compiled loader scripts.
 */
enum { PCV2_HEADER_SIZE = 32, PCV2_TAG_SIZE = 6 };

// A script must start with "PCV2" and hold at least its 32-byte header.
bool _IsScript(const uint8_t* p, uint32_t Size) {
  return p && Size >= PCV2_HEADER_SIZE && std::memcmp(p, "PCV2", 4) == 0;
}

// Unsigned LEB128 of at most 32 bits at *pPos; false when it runs past End.
bool _ReadLEB128(const uint8_t* p, uint64_t End, uint64_t* pPos, uint32_t* pValue) {
  // Seven bits per byte, low bits first, at most five bytes. For example, 0x96 0x01 gives 0x16 |
  // (1 << 7) = 150. A fifth byte that is still continued fails.
  uint32_t v = 0;
  for (int Shift = 0; Shift < 35; Shift += 7) {
    if (*pPos >= End) return false;
    uint8_t b = p[(*pPos)++];
    v |= uint32_t(b & 0x7Fu) << Shift;
    if ((b & 0x80u) == 0) {
      *pValue = v;
      return true;
    }
  }
  return false;
}

// Data of the named entry, of at least MinSize bytes: 0 or -1 ... -4 as the readers return.
int _GetScriptData(const uint8_t* p, uint32_t Size, const char* sName, uint32_t MinSize,
                   const uint8_t** ppData) {
  // The return codes mean: -1 not a script, -2 no entries, -3 entry missing or malformed, -4 data
  // smaller than MinSize.
  if (!_IsScript(p, Size)) return -1;
  // Offset 12 holds the entry count and 16 the base of the data area. Each 8-byte entry after the
  // header holds a name offset, which is relative to the end of the entry table, and a data
  // offset, which is relative to the data base.
  uint32_t NumEntries = UTIL_Load32(p + 12, false);
  if (NumEntries == 0) return -2;
  int Index = MCUDB_FindScriptEntry(p, Size, sName);
  if (Index < 0) return -3;
  uint64_t EntryOff = PCV2_HEADER_SIZE + 8ull * Index;
  uint64_t NameOff = PCV2_HEADER_SIZE + 8ull * NumEntries + UTIL_Load32(p + EntryOff, false);
  uint64_t Pos = NameOff + std::strlen(reinterpret_cast<const char*>(p + NameOff)) + 1; // terminated: checked
  uint32_t DataSize = 0;
  // After the name follow tag/length pairs. A tag of 0, a value followed by a zero byte, or an
  // unreadable tag ends the list. A length that runs past the script makes the entry malformed.
  while (Pos < Size) {
    uint32_t Tag = 0, Len = 0;
    if (!_ReadLEB128(p, Size, &Pos, &Tag) || Tag == 0) break;
    if (!_ReadLEB128(p, Size, &Pos, &Len) || Len > Size - Pos) return -3;
    if (Tag == PCV2_TAG_SIZE) {
      DataSize = 0;
      for (uint32_t i = 0; i < Len && i < 4; i++)
        DataSize |= uint32_t(p[Pos + i]) << (8 * i);
    }
    Pos += Len;
    if (Pos < Size && p[Pos] == 0) break;
  }
  // With no size tag, DataSize stays 0 and any MinSize above 0 fails. When several size tags
  // appear, the last one counts.
  if (DataSize < MinSize) return -4;
  // Only MinSize bytes are checked against the script's end; readers must not read past MinSize.
  uint64_t DataOff = uint64_t(UTIL_Load32(p + 16, false)) + UTIL_Load32(p + EntryOff + 4, false);
  if (DataOff + MinSize > Size) return -3;
  *ppData = p + DataOff;
  return 0;
}

} // namespace

// Applies to every thread that has no handler of its own.
void MCUDB_SetLoaderErrorHandler(void (*pfError)(const char* sText)) {
  _pfError = pfError;
}

// Returns the previous handler so the caller can restore it after its own parse; passing null
// falls back to the global handler.
void (*MCUDB_SetThreadLoaderErrorHandler(void (*pfError)(const char* sText)))(const char* sText) {
  void (*pfOld)(const char*) = _pfThreadError;
  _pfThreadError = pfError;
  return pfOld;
}

int MCUDB_ParseCMSISAlgo(int Kind, const uint8_t* pImage, uint32_t ImageSize, const char* sPath,
                         const SectorRegion* paDevSectors, const char* sScriptFile, CMSISInfo* pInfo,
                         uint32_t Flags) {
  return _Parse(_ParseCMSISAlgo, Kind, pImage, ImageSize, sPath, paDevSectors, sScriptFile, pInfo, Flags);
}

int MCUDB_ParseCompressedLoader(int Kind, const uint8_t* pImage, uint32_t ImageSize, const char* sPath,
                                const SectorRegion* paDevSectors, const char* sScriptFile, CMSISInfo* pInfo,
                                uint32_t Flags) {
  return _Parse(_ParseCompressedAdapter, Kind, pImage, ImageSize, sPath, paDevSectors, sScriptFile, pInfo,
                Flags);
}

int MCUDB_ParseFlashLoader(int Kind, const uint8_t* pImage, uint32_t ImageSize, const char* sPath,
                           const SectorRegion* paDevSectors, const char* sScriptFile, CMSISInfo* pInfo,
                           uint32_t Flags) {
  // Only in-memory images can be compressed; a path-based loader is always parsed as an ELF file.
  bool IsCompressed = Kind == MCUDB_LOADER_KIND_CMSIS_IMAGE && pImage && ImageSize >= 4 &&
                      std::memcmp(pImage, "KFLC", 4) == 0;
  if (IsCompressed) {
    return MCUDB_ParseCompressedLoader(Kind, pImage, ImageSize, sPath, paDevSectors, sScriptFile, pInfo,
                                       Flags);
  }
  return MCUDB_ParseCMSISAlgo(Kind, pImage, ImageSize, sPath, paDevSectors, sScriptFile, pInfo, Flags);
}

// Leaves the record in its cleared state, with entry offsets of -1, ready for reuse.
void MCUDB_FreeCMSISInfo(CMSISInfo* pInfo) {
  if (pInfo == nullptr) return;
  SYS_MEM_Free(pInfo->pImage);
  _ClearInfo(pInfo);
}

int MCUDB_ConvertSectorInfo(const uint8_t* pSectors, uint32_t NumEntries, uint32_t DevAdr, bool Swap,
                            MCUDB_SECTOR_RUN* paRun, uint32_t MaxRuns, uint32_t* pNumRuns,
                            uint32_t* pNumUsed) {
  // No more entries than this are ever scanned, whatever the caller passes.
  if (NumEntries > MCUDB_MAX_SECTOR_ENTRIES) NumEntries = MCUDB_MAX_SECTOR_ENTRIES;
  uint32_t NumUsed = 0;
  // A size of 0xFFFFFFFF marks the end of the table.
  while (NumUsed < NumEntries && UTIL_Load32(pSectors + 8 * NumUsed, Swap) != 0xFFFFFFFFu)
    NumUsed++;
  // A table with no end marker in its room is rejected, as is one with the marker first.
  if (NumUsed == NumEntries) {
    _Error("Flash bank @ 0x%.8X: Algo error: FlashDevice.SectorInfo struct exceeds max. number of supported "
           "entries",
           DevAdr);
    return -1;
  }
  if (NumUsed == 0) {
    _Error("Flash bank @ 0x%.8X: Algo error: FlashDevice.SectorInfo struct must at least describe 1 sector "
           "range. "
           "Found 0 ranges.",
           DevAdr);
    return -1;
  }
  // The first entry decides: an address at or above DevAdr means all addresses are absolute, and
  // each is turned relative to DevAdr below.
  bool Absolute = UTIL_Load32(pSectors + 4, Swap) >= DevAdr;
  uint32_t NumRuns = 0;
  uint32_t CurSize = 0, CurStart = 0;
  uint64_t CurEnd = 0;
  for (uint32_t i = 0; i < NumUsed; i++) {
    uint32_t Size = UTIL_Load32(pSectors + 8 * i, Swap), Addr = UTIL_Load32(pSectors + 8 * i + 4, Swap);
    if (Absolute) {
      if (Addr < DevAdr) {
        _Error("Flash bank @ 0x%.8X: Algo error: FlashDevice.SectorInfo[] holds a mixture of relative and "
               "absolute "
               "values for <SectAddr>",
               DevAdr);
        return -1;
      }
      Addr -= DevAdr;
    }
    // Equal-size sectors that start where the run ends extend it. For example, {0x1000 @0} and
    // {0x1000 @0x1000} become one run ending at 0x2000.
    if (NumRuns > 0 && Size == CurSize && Addr == CurEnd) {
      CurEnd += Size; // one more sector of the current run
      continue;
    }
    // Runs past MaxRuns are counted but not stored, so the caller can detect the overflow from
    // *pNumRuns.
    if (NumRuns < MaxRuns) paRun[NumRuns] = MCUDB_SECTOR_RUN{Size, Addr};
    NumRuns++;
    CurSize = Size;
    CurStart = Addr;
    CurEnd = uint64_t(CurStart) + Size;
  }
  *pNumRuns = NumRuns;
  *pNumUsed = NumUsed;
  return 0;
}

// Each run is expanded to a region, with its size taken from the next run's start or from szDev.
// For example, runs {0x4000 @0} and {0x10000 @0x10000} with szDev 0x40000 give 4 sectors and then
// 3 sectors.
int MCUDB_CountSectors(const MCUDB_SECTOR_RUN* paRun, uint32_t NumRuns, uint32_t szDev, uint64_t MaxSize,
                       SectorRegion* paRegion, bool* pCut) {
  std::memset(paRegion, 0, sizeof(SectorRegion) * MCUDB_MAX_REGIONS);
  *pCut = false;
  if (NumRuns > MCUDB_MAX_REGIONS) NumRuns = MCUDB_MAX_REGIONS;
  uint64_t Total = 0;
  for (uint32_t i = 0; i < NumRuns; i++) {
    const MCUDB_SECTOR_RUN& r = paRun[i];
    if (r.SectorSize == 0) {
      _Error("Specified flashloader contains invalid sector size of 0 Bytes for sector[%d].", int(i));
      return -1;
    }
    // Each run ends where the next begins; runs out of order or shorter than one sector would
    // give a wrapped or empty count, and an empty region would end the layout early.
    uint32_t End = (i + 1 < NumRuns) ? paRun[i + 1].Start : szDev;
    // Also rejects a run too short to hold even one sector.
    if (r.Start >= szDev || End <= r.Start || (End - r.Start) / r.SectorSize == 0) {
      // Blames the next run when its start is the likely culprit; blames run i when its own start
      // is past szDev or it is the last run.
      int Bad = (r.Start >= szDev || i + 1 >= NumRuns) ? int(i) : int(i + 1);
      _Error("Specified flashloader contains invalid sector offset for sector[%d].", Bad);
      return -1;
    }
    // Bytes past a whole number of sectors are dropped. For example, a span of 0x5000 with sectors
    // of 0x2000 gives 2 sectors.
    uint32_t NumSectors = (End - r.Start) / r.SectorSize;
    uint64_t RunSize = uint64_t(NumSectors) * r.SectorSize;
    // Continuing the example above with MaxSize 0x20000: Total is 0x10000, and the second run's
    // 0x30000 would exceed the limit. Left is 0x10000, so the run keeps 1 sector and Cut is set.
    if (Total + RunSize > MaxSize) {
      // The bank ends at MaxSize: this region keeps what is left of it, later ones are dropped.
      uint64_t Left = MaxSize - Total;
      if (Left % r.SectorSize != 0) {
        _Error("<MaxSize> specified in XML file does not fit the sector alignment specified in the "
               "flashloader ELF "
               "file.");
        return -1;
      }
      NumSectors = static_cast<uint32_t>(Left / r.SectorSize);
      *pCut = true;
    }
    // The offset keeps the run where FlashDevice puts it; contiguous runs get no gap from it.
    if (NumSectors) paRegion[i] = SectorRegion{NumSectors, r.SectorSize, r.Start};
    // A run cut to 0 sectors leaves its region zero, which ends the layout at that point.
    Total += uint64_t(NumSectors) * r.SectorSize;
    if (*pCut) break;
  }
  return 0;
}

// Only a symbol of type 2 at or above PrgCodeAddr counts. The 31-bit limit keeps the offset
// positive, so -1 stays distinct.
int32_t MCUDB_GetEntryOffset(ElfFile* pElf, const char* sName, uint64_t PrgCodeAddr) {
  ElfSymbolInfo Sym{};
  if (ELF_FindSymbol(pElf, sName, &Sym) != 0 || Sym.Type != 2) return -1;
  if (Sym.Value < PrgCodeAddr || Sym.Value - PrgCodeAddr > 0x7FFFFFFFu) return -1;
  return static_cast<int32_t>(Sym.Value - PrgCodeAddr);
}

// Returns 1 when no object symbol of type 1 has this name, -1 after a reported size or read error,
// and 0 when the value was copied to pDest.
int MCUDB_ReadOFLVar(ElfFile* pElf, const char* sName, uint64_t ExpectedSize, void* pDest) {
  ElfSymbolInfo Sym{};
  if (ELF_FindSymbol(pElf, sName, &Sym) != 0 || Sym.Type != 1) return 1;
  if (Sym.Size != ExpectedSize) {
    _Error("OFL var <%s>: Expected size of 0x%X, found 0x%X", sName, unsigned(ExpectedSize),
           unsigned(Sym.Size > 0xFFFFFFFFu ? 0xFFFFFFFFu : Sym.Size));
    return -1;
  }
  if (ELF_ReadMem(pElf, Sym.Value, ExpectedSize, pDest) != 0) {
    _Error("OFL var <%s>: Error while extracing variable data", sName);
    return -1;
  }
  return 0;
}

// Names compare without regard to case, and the first match wins. An entry whose name lies outside
// the script, or is not terminated inside it, is skipped.
int MCUDB_FindScriptEntry(const uint8_t* pScript, uint32_t ScriptSize, const char* sName) {
  if (!_IsScript(pScript, ScriptSize) || sName == nullptr) return -1;
  uint32_t NumEntries = UTIL_Load32(pScript + 12, false);
  uint64_t NamesOff = PCV2_HEADER_SIZE + 8ull * NumEntries;
  for (uint32_t i = 0; i < NumEntries; i++) {
    uint64_t EntryOff = PCV2_HEADER_SIZE + 8ull * i;
    // Stops at an entry table that runs past the script's end.
    if (EntryOff + 8 > ScriptSize) break;
    uint64_t NameOff = NamesOff + UTIL_Load32(pScript + EntryOff, false);
    if (NameOff >= ScriptSize) continue;
    const void* pEnd = std::memchr(pScript + NameOff, 0, ScriptSize - NameOff);
    if (pEnd == nullptr) continue; // a name must end inside the script
    if (UTIL_stricmp(reinterpret_cast<const char*>(pScript + NameOff), sName) == 0) return int(i);
  }
  return -1;
}

// Needs at least 40 bytes of data: word 0 is skipped, words 1-8 go to aWord, and word 9 goes to
// Flags. The result is freed with MCUDB_FreeAlgoInfo.
int MCUDB_ReadAlgoParams(const uint8_t* pScript, uint32_t ScriptSize, const uint8_t* pImage,
                         uint32_t ImageSize, MCUDB_ALGO_INFO** ppInfo) {
  const uint8_t* pData = nullptr;
  int r = _GetScriptData(pScript, ScriptSize, "FLASH_AlgoParams", 40, &pData);
  if (r < 0) return r;
  auto* pInfo = static_cast<MCUDB_ALGO_INFO*>(SYS_MEM_Alloc(sizeof(MCUDB_ALGO_INFO), "MCUDB.c: Algo info"));
  if (pInfo == nullptr) return -1;
  std::memset(pInfo, 0, sizeof(*pInfo));
  pInfo->pAPI = static_cast<MCUDB_ALGO_API*>(SYS_MEM_Alloc(sizeof(MCUDB_ALGO_API), "MCUDB.c: Algo API"));
  if (pInfo->pAPI == nullptr) {
    SYS_MEM_Free(pInfo);
    return -1;
  }
  std::memset(pInfo->pAPI, 0, sizeof(MCUDB_ALGO_API));
  for (int i = 0; i < 8; i++)
    pInfo->aWord[i] = UTIL_Load32(pData + 4 * (i + 1), false);
  // Bit 0x2000 is always added to the script's flags.
  pInfo->Flags = UTIL_Load32(pData + 4 * 9, false) | 0x2000u;
  // The pointers refer to the caller's script and image and are not copies, so those buffers must
  // outlive the record.
  pInfo->pImage = pImage;
  pInfo->ImageSize = ImageSize;
  pInfo->pCompiledScript = pScript;
  pInfo->CompiledScriptSize = ScriptSize;
  *ppInfo = pInfo;
  return 0;
}

// Frees the API block and the record itself, and sets the caller's pointer to null so a repeated
// call does nothing.
void MCUDB_FreeAlgoInfo(MCUDB_ALGO_INFO** ppInfo) {
  if (ppInfo == nullptr || *ppInfo == nullptr) return;
  SYS_MEM_Free((*ppInfo)->pAPI);
  SYS_MEM_Free(*ppInfo);
  *ppInfo = nullptr;
}

// Needs 20 bytes of data. Words 2-4 are read into aWord, and IsSet marks that a configuration was
// found; on failure pConfig is left untouched.
int MCUDB_ReadCFIConfig(const uint8_t* pScript, uint32_t ScriptSize, MCUDB_CFI_CONFIG* pConfig) {
  const uint8_t* pData = nullptr;
  int r = _GetScriptData(pScript, ScriptSize, "FLASH_CFIConfig", 20, &pData);
  if (r < 0) return r;
  for (int i = 0; i < 3; i++)
    pConfig->aWord[i] = UTIL_Load32(pData + 4 * (i + 2), false);
  pConfig->IsSet = 1;
  return 0;
}
