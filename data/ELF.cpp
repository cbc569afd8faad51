/*
 * ELF - headers are normalised to the ELF64 layout as they are read; every offset and size
 * taken from the file is checked against the file before it is used, so a damaged file is
 * refused instead of read past. Open instances are registered, so that a stale or foreign
 * handle is recognised without touching it.
 */
#include "data/ELF.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// Stored in every live instance and cleared by _Free; _Valid accepts a handle only while it is
// registered and still carries this value.
constexpr uint32_t ELF_MAGIC = 0x11557799;
// Bits of ElfFile::Flags, not of the file's e_flags. FLAG_BIG_ENDIAN is set only on the path where
// _ParseHeader then refuses the file, so an instance that passes _Valid never has it.
enum { FLAG_BIG_ENDIAN = 1 << 1, FLAG_ELF64 = 1 << 2 };
// SHT_NULL and SHT_NOBITS sections are skipped when ranges are built; the first SHT_SYMTAB or
// SHT_DYNSYM section becomes the symbol table.
enum { SHT_NULL = 0, SHT_SYMTAB = 2, SHT_NOBITS = 8, SHT_DYNSYM = 11 };
// Only sections with this flag in their header become application image ranges.
constexpr uint64_t SHF_ALLOC = 2;

// The ELF header fields that follow e_ident, widened to 64 bits so that ELF32 and ELF64 files
// share one layout from here on.
struct Header {
  uint16_t Type, Machine;
  uint32_t Version;
  uint64_t Entry, PhOff, ShOff;
  uint32_t Flags;
  uint16_t EhSize, PhEntSize, PhNum, ShEntSize, ShNum, ShStrNdx;
};
// One section header entry, widened like Header and filled by _ReadTables.
struct Section {
  uint32_t Name, Type;
  uint64_t Flags, Addr, Offset, Size;
  uint32_t Link, Info;
  uint64_t AddrAlign, EntSize;
};
// One program header entry. The two classes order the fields differently (Flags comes second in
// ELF64 but after MemSz in ELF32), which _ReadTables undoes.
struct Segment {
  uint32_t Type, Flags;
  uint64_t Offset, VAddr, PAddr, FileSz, MemSz, Align;
};

// A function-local static is constructed on first use, so the lock exists before any instance is
// registered, whatever the order of static initialisation.
std::mutex& _RegistryLock() {
  static std::mutex m;
  return m;
}
// The addresses of all live instances: _NewInstance inserts, _Free erases, _Valid looks up, all
// under _RegistryLock.
std::set<const void*>& _Registry() {
  static std::set<const void*> s;
  return s;
}

// Little-endian readers; only little-endian files pass _ParseHeader, so these decode every
// multi-byte field. Example: bytes 34 12 give 0x1234.
inline uint16_t _U16(const uint8_t* p) {
  return (uint16_t)(p[0] | p[1] << 8);
}
inline uint32_t _U32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t _U64(const uint8_t* p) {
  return (uint64_t)_U32(p) | (uint64_t)_U32(p + 4) << 32;
}

// True when Offset ... Offset + NumBytes - 1 lies in a buffer of Size bytes (no overflow).
inline bool _Inside(uint64_t Offset, uint64_t NumBytes, uint64_t Size) {
  // Comparing NumBytes with Size - Offset cannot wrap the way Offset + NumBytes can. Example:
  // Offset 0x80, NumBytes 0x80, Size 0x100 passes (0x80 <= 0x80); Offset 0xFFFFFFFFFFFFFFF0 fails
  // at the first test. Zero bytes at Offset == Size pass.
  return Offset <= Size && NumBytes <= Size - Offset;
}

} // namespace

// The instance behind an ELF handle. It owns pFile and paRange; pShStr, pSymTab, pStrTab and every
// returned name point into pFile, so they stay valid until ELF_Close.
struct ElfFile {
  // Zero until _NewInstance sets ELF_MAGIC, and zero again once _Free starts.
  uint32_t Magic = 0;
  uint8_t* pFile = nullptr; // the whole file and one NUL behind it, so that every name ends
  uint64_t FileSize = 0;
  Header Hdr{};
  uint32_t Flags = 0;
  std::vector<Section> aSection;
  std::vector<Segment> aSegment;
  // Stays 0 when the header's section count, entry size or offset is zero, because _ReadTables
  // then skips the table.
  uint64_t NumSections = 0;
  // The section-name string table; stays null when e_shstrndx is out of range or its contents are
  // not inside the file, and SectionName then yields "".
  const char* pShStr = nullptr;
  uint64_t ShStrSize = 0;
  // Set from the first symbol table section; NumSymbols counts whole entries.
  const uint8_t* pSymTab = nullptr;
  uint64_t NumSymbols = 0;
  const char* pStrTab = nullptr;
  uint64_t StrTabSize = 0;
  // The merged load ranges from _BuildRanges, in SYS_MEM_Alloc memory; null when NumRanges is 0.
  _APP_IMG_RANGE_INFO* paRange = nullptr;
  uint64_t NumRanges = 0;
  // The caller's report callbacks, copied so the caller's record need not outlive the call.
  ElfReportConfig Report{};

  bool Is64() const { return Flags & FLAG_ELF64; }
  // Formats the message and hands it to the callback pf through UTIL_vOutf.
  void Out(void (*pf)(const char*), const char* sFormat, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, sFormat);
    UTIL_vOutf(pf, sFormat, args);
    va_end(args);
  }
  // The offset is checked against the table size. A name without a terminator inside the table
  // still stops at the NUL kept behind the file.
  const char* SectionName(const Section& s) const {
    if (pShStr == nullptr || s.Name >= ShStrSize) return "";
    return pShStr + s.Name;
  }
};

namespace {

// Accepts null. Erasing from the registry first makes later _Valid calls with this pointer fail.
// The destructor is called by hand because the object was built with placement new in
// SYS_MEM_Alloc memory.
void _Free(ElfFile* p) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> g(_RegistryLock());
    _Registry().erase(p);
  }
  p->Magic = 0;
  SYS_MEM_Free(p->pFile);
  SYS_MEM_Free(p->paRange);
  p->~ElfFile();
  SYS_MEM_Free(p);
}

// Registry membership is tested before Magic is read, so the short-circuiting || keeps a pointer
// that was never registered from being dereferenced.
ElfFile* _Valid(ElfFile* p) {
  std::lock_guard<std::mutex> g(_RegistryLock());
  if (p == nullptr || _Registry().count(p) == 0 || p->Magic != ELF_MAGIC) return nullptr;
  return p;
}

// At most the caller's SizeOfStruct bytes are copied, and SizeOfStruct 0 means the full record.
// Example: SizeOfStruct 8 copies 8 bytes and the remaining fields stay zero from Report{}.
ElfFile* _NewInstance(const ElfReportConfig* pConfig) {
  void* pMem = SYS_MEM_Alloc(sizeof(ElfFile), "Instance");
  if (pMem == nullptr) {
    if (pConfig && pConfig->pfError) pConfig->pfError("Failed to allocate memory for ELF instance");
    return nullptr;
  }
  // Placement new runs the constructors, so the vectors are valid in raw SYS_MEM_Alloc memory.
  ElfFile* p = new (pMem) ElfFile;
  if (pConfig) {
    uint32_t n = std::min<uint32_t>(pConfig->SizeOfStruct ? pConfig->SizeOfStruct : sizeof(ElfReportConfig),
                                    sizeof(ElfReportConfig));
    std::memcpy(&p->Report, pConfig, n);
  }
  // Magic is set before the instance is registered, so a registered pointer always carries it.
  p->Magic = ELF_MAGIC;
  std::lock_guard<std::mutex> g(_RegistryLock());
  _Registry().insert(p);
  return p;
}

// Checks e_ident in order (signature, length, class, data encoding, version), then reads the rest
// of the header into Hdr and logs it. It returns false at the first failure.
bool _ParseHeader(ElfFile* p) {
  auto err = p->Report.pfError;
  auto info = p->Report.pfInfo;
  const uint8_t* f = p->pFile;
  uint64_t size = p->FileSize;
  if (size < 4 || f[0] != 0x7F || f[1] != 'E' || f[2] != 'L' || f[3] != 'F') {
    p->Out(err, "Invalid ELFId at start of file");
    return false;
  }
  // The identification block is 16 bytes and the class, encoding and version bytes are read from
  // it next.
  if (size < 16) {
    p->Out(err, "Invalid ELF file. File too short for its header.");
    return false;
  }
  if (f[4] == 1) {
    p->Out(info, "pHeader->e_ident[4] = ELF32 ELF file");
  } else if (f[4] == 2) {
    p->Out(info, "pHeader->e_ident[4] = ELF64 ELF file");
    p->Flags |= FLAG_ELF64;
  } else {
    p->Out(err, "Invalid ELF file. Unsupported ELF class field value: %u", (unsigned)f[4]);
    return false;
  }
  if (f[5] == 1) {
    p->Out(info, "pHeader->e_ident[5] = Little endian ELF file");
  } else if (f[5] == 2) {
    p->Out(info, "pHeader->e_ident[5] = Big endian ELF file");
    p->Flags |= FLAG_BIG_ENDIAN;
    p->Out(err, "Big endian ELF files are not supported right now");
    return false;
  } else {
    p->Out(err, "Invalid endianess of ELF file");
    return false;
  }
  if (f[6] != 1) {
    p->Out(err, "Invalid ELF file. Invalid ELF header version number (%u)", (unsigned)f[6]);
    return false;
  }
  bool is64 = p->Is64();
  // The full header is 64 bytes for ELF64 and 52 for ELF32; this must hold before any field past
  // e_ident is read.
  if (size < (is64 ? 64u : 52u)) {
    p->Out(err, "Invalid ELF file. File too short for its header.");
    return false;
  }
  Header& h = p->Hdr;
  h.Type = _U16(f + 16);
  h.Machine = _U16(f + 18);
  h.Version = _U32(f + 20);
  if (is64) {
    h.Entry = _U64(f + 24);
    h.PhOff = _U64(f + 32);
    h.ShOff = _U64(f + 40);
    // Advancing f lets the fields from e_flags on share offsets. Example: e_shnum is read at f +
    // 12, which is byte 60 for ELF64 and byte 48 for ELF32.
    f += 48;
  } else {
    h.Entry = _U32(f + 24);
    h.PhOff = _U32(f + 28);
    h.ShOff = _U32(f + 32);
    f += 36;
  }
  h.Flags = _U32(f);
  h.EhSize = _U16(f + 4);
  h.PhEntSize = _U16(f + 6);
  h.PhNum = _U16(f + 8);
  h.ShEntSize = _U16(f + 10);
  h.ShNum = _U16(f + 12);
  h.ShStrNdx = _U16(f + 14);
  p->Out(info, "pHeader->e_type = %u", (unsigned)h.Type);
  // Only e_type values 0 to 4 are accepted.
  if (h.Type > 4) {
    p->Out(err, "Invalid ELF file. Invalid ELF file type.");
    return false;
  }
  p->Out(info, "pHeader->e_version = %u", (unsigned)h.Version);
  if (h.Version == 0) {
    p->Out(err, "Invalid ELF file. Invalid object file version.");
    return false;
  }
  p->Out(info, "pHeader->e_shnum (NumSections) = %u", (unsigned)h.ShNum);
  p->Out(info, "pHeader->e_shentsize (SectionHeaderEntrySize) = %u", (unsigned)h.ShEntSize);
  p->Out(info, "pHeader->e_shoff (SectionTableOff) = 0x%llX", (unsigned long long)h.ShOff);
  p->Out(info, "pHeader->e_phnum (NumProgramHeaders) = %u", (unsigned)h.PhNum);
  p->Out(info, "pHeader->e_phentsize (SectionHeaderEntrySize) = %u", (unsigned)h.PhEntSize);
  p->Out(info, "pHeader->e_phoff (ProgramHeaderTableOff) = 0x%llX", (unsigned long long)h.PhOff);
  return true;
}

// A table is read only when its count, entry size and offset are all nonzero; otherwise it is
// skipped without a message. Entry sizes must equal the standard records: 64 or 40 bytes per
// section header and 56 or 32 per program header.
bool _ReadTables(ElfFile* p) {
  auto err = p->Report.pfError;
  const Header& h = p->Hdr;
  bool is64 = p->Is64();
  const uint8_t* f = p->pFile;
  // A table's entries must have the size of their record and lie inside the file.
  auto TableFits = [&](unsigned EntSize, unsigned Want, uint64_t Off, unsigned Num, const char* sEntry,
                       const char* sTable) {
    if (EntSize != Want) {
      p->Out(err, "%sEntrySize (%u) does not match size of internal struct (%u)", sEntry, EntSize, Want);
      return false;
    }
    // Num is at most 65535 and Want at most 64, so the product cannot overflow. Example: 10 ELF64
    // sections need 640 bytes from ShOff inside the file.
    if (!_Inside(Off, (uint64_t)Num * Want, p->FileSize)) {
      p->Out(err, "Invalid ELF file. %s table lies outside the file.", sTable);
      return false;
    }
    return true;
  };
  if (h.ShNum && h.ShEntSize && h.ShOff) {
    unsigned want = is64 ? 64 : 40;
    if (!TableFits(h.ShEntSize, want, h.ShOff, h.ShNum, "Section", "Section")) return false;
    // resize can throw std::bad_alloc, which _Parse catches.
    p->aSection.resize(h.ShNum);
    for (unsigned i = 0; i < h.ShNum; i++) {
      const uint8_t* s = f + h.ShOff + (uint64_t)i * want;
      Section& x = p->aSection[i];
      x.Name = _U32(s);
      x.Type = _U32(s + 4);
      if (is64) {
        x.Flags = _U64(s + 8);
        x.Addr = _U64(s + 16);
        x.Offset = _U64(s + 24);
        x.Size = _U64(s + 32);
        x.Link = _U32(s + 40);
        x.Info = _U32(s + 44);
        x.AddrAlign = _U64(s + 48);
        x.EntSize = _U64(s + 56);
      } else {
        x.Flags = _U32(s + 8);
        x.Addr = _U32(s + 12);
        x.Offset = _U32(s + 16);
        x.Size = _U32(s + 20);
        x.Link = _U32(s + 24);
        x.Info = _U32(s + 28);
        x.AddrAlign = _U32(s + 32);
        x.EntSize = _U32(s + 36);
      }
    }
    p->NumSections = h.ShNum;
  }
  if (h.PhNum && h.PhEntSize && h.PhOff) {
    unsigned want = is64 ? 56 : 32;
    if (!TableFits(h.PhEntSize, want, h.PhOff, h.PhNum, "Program", "Program header")) return false;
    p->aSegment.resize(h.PhNum);
    for (unsigned i = 0; i < h.PhNum; i++) {
      const uint8_t* s = f + h.PhOff + (uint64_t)i * want;
      Segment& x = p->aSegment[i];
      x.Type = _U32(s);
      if (is64) {
        x.Flags = _U32(s + 4);
        x.Offset = _U64(s + 8);
        x.VAddr = _U64(s + 16);
        x.PAddr = _U64(s + 24);
        x.FileSz = _U64(s + 32);
        x.MemSz = _U64(s + 40);
        x.Align = _U64(s + 48);
      } else {
        // ELF32 program headers keep Flags at offset 24, after MemSz, unlike the ELF64 branch
        // above.
        x.Offset = _U32(s + 4);
        x.VAddr = _U32(s + 8);
        x.PAddr = _U32(s + 12);
        x.FileSz = _U32(s + 16);
        x.MemSz = _U32(s + 20);
        x.Flags = _U32(s + 24);
        x.Align = _U32(s + 28);
      }
    }
  }
  return true;
}

// The file contents of a section, or null when it has none or they lie outside the file.
const uint8_t* _Contents(const ElfFile* p, const Section& s) {
  // SHT_NOBITS sections occupy no file bytes, so they give null. A zero-size section at an offset
  // up to FileSize gives a non-null pointer.
  if (s.Type == SHT_NOBITS || !_Inside(s.Offset, s.Size, p->FileSize)) return nullptr;
  return p->pFile + s.Offset;
}

// The name table is located first because .strtab is found by name. Only the first symbol table
// section in header order is used; a wrong entry size or a table outside the file refuses the
// whole file. A missing .strtab is no error, and ELF_FindSymbol then returns -3.
bool _FindTables(ElfFile* p) {
  auto err = p->Report.pfError;
  auto info = p->Report.pfInfo;
  if (p->Hdr.ShStrNdx < p->NumSections) {
    const Section& s = p->aSection[p->Hdr.ShStrNdx];
    if (const uint8_t* c = _Contents(p, s)) {
      p->pShStr = reinterpret_cast<const char*>(c);
      p->ShStrSize = s.Size;
    }
  }
  if (p->NumSections == 0) {
    p->Out(info, "No section table found => No symbol table present");
    p->Out(info, "No section table found => No symbol string table present");
    return true;
  }
  for (uint64_t i = 0; i < p->NumSections; i++) {
    const Section& s = p->aSection[i];
    if (s.Type != SHT_SYMTAB && s.Type != SHT_DYNSYM) continue;
    p->Out(info, "Symbol table found: iSection = %u, Off = 0x%llX", (unsigned)i,
           (unsigned long long)s.Offset);
    unsigned want = p->Is64() ? 24 : 16;
    if (s.EntSize != want) {
      p->Out(err, "SymTblEntrySize (%u) does not match size of internal struct (%u)", (unsigned)s.EntSize,
             want);
      return false;
    }
    p->pSymTab = _Contents(p, s);
    if (p->pSymTab == nullptr) {
      p->Out(err, "Invalid ELF file. Symbol table lies outside the file.");
      return false;
    }
    // Rounds down, so a trailing partial entry is ignored. Example: Size 100 with 16-byte ELF32
    // entries gives 6 symbols.
    p->NumSymbols = s.Size / want;
    break;
  }
  for (uint64_t i = 0; i < p->NumSections; i++) {
    const Section& s = p->aSection[i];
    if (std::strcmp(p->SectionName(s), ".strtab") != 0) continue;
    if (const uint8_t* c = _Contents(p, s)) {
      p->Out(info, "Symbol string table (.strtab) found: iSection = %u, Off = 0x%llX", (unsigned)i,
             (unsigned long long)s.Offset);
      p->pStrTab = reinterpret_cast<const char*>(c);
      p->StrTabSize = s.Size;
    }
    // The loop stops at the first .strtab even when its contents lie outside the file; pStrTab
    // then stays null.
    break;
  }
  return true;
}

// Takes the allocated sections that have file bytes, in section-header order. Each is mapped to a
// load address through the segments, then runs of adjacent pieces are merged. A section outside
// the file refuses the whole file.
bool _BuildRanges(ElfFile* p) {
  auto info = p->Report.pfInfo;
  std::vector<_APP_IMG_RANGE_INFO> recs;
  for (const Section& s : p->aSection) {
    if (s.Type == SHT_NULL || s.Type == SHT_NOBITS || !(s.Flags & SHF_ALLOC) || s.Size == 0) continue;
    const char* sName = p->SectionName(s);
    if (!_Inside(s.Offset, s.Size, p->FileSize)) {
      p->Out(p->Report.pfError, "Invalid ELF file. Section '%s' lies outside the file.", sName);
      return false;
    }
    recs.push_back(_APP_IMG_RANGE_INFO{s.Addr, 0, s.Size, s.Offset, 0, sName});
  }
  // When every program header has PAddr 0, the segment's VAddr is used as load address instead.
  // With no segments this stays true, but no section then finds a segment.
  bool allPAddrZero = true;
  for (const Segment& g : p->aSegment)
    allPAddrZero = allPAddrZero && g.PAddr == 0;
  for (auto& r : recs) {
    bool found = false;
    for (const Segment& g : p->aSegment) {
      if (g.FileSz == 0 || g.MemSz == 0) continue;
      // Inclusive last addresses keep a range that ends at the top of the address space from
      // wrapping. Both sizes are nonzero here. Example: a segment at VAddr 0x1000 with PAddr
      // 0x8000 and MemSz 0x100 covers a section at 0x1080, giving PAddr 0x8080.
      uint64_t gLast = g.VAddr + (g.MemSz - 1), rLast = r.VAddr + (r.NumBytes - 1);
      if (r.VAddr <= gLast && g.VAddr <= rLast) { // the last overlapping header counts
        uint64_t paddr = allPAddrZero ? g.VAddr : g.PAddr;
        r.PAddr = paddr + (r.VAddr - g.VAddr);
        r.SegVAddr = g.VAddr;
        found = true;
      }
    }
    if (!found) {
      p->Out(p->Report.pfWarn,
             "No segment found for section '%s' (VAddr = 0x%llX, Size = 0x%llX). Assuming PAddr == VAddr.",
             r.sName, (unsigned long long)r.VAddr, (unsigned long long)r.NumBytes);
      r.PAddr = r.VAddr;
      r.SegVAddr = r.VAddr;
    }
  }
  // A record joins the open run only when it belongs to the same segment and follows directly both
  // in the file and in VAddr. The run keeps the PAddr of its first piece. Example: 0x200 bytes at
  // 0x1000 (file 0x100), then 0x1200 at file 0x300, merge to 0x400 bytes at 0x1000.
  std::vector<_APP_IMG_RANGE_INFO> out;
  bool open = false;
  _APP_IMG_RANGE_INFO cur{};
  for (const auto& r : recs) {
    if (!open) {
      cur = r;
      open = true;
      p->Out(info, "Started AppImg range collection: VAddr = 0x%.8llX, NumBytes = 0x%.8llX",
             (unsigned long long)cur.VAddr, (unsigned long long)cur.NumBytes);
    } else if (r.SegVAddr == cur.SegVAddr && r.FileOff == cur.FileOff + cur.NumBytes &&
               r.VAddr == cur.VAddr + cur.NumBytes) {
      p->Out(info, "Merged to AppImg range collection: VAddr = 0x%.8llX, NumBytes = 0x%.8llX",
             (unsigned long long)r.VAddr, (unsigned long long)r.NumBytes);
      cur.NumBytes += r.NumBytes;
    } else {
      p->Out(info, "Flushed AppImg range collection: VAddr = 0x%.8llX, NumBytes = 0x%.8llX",
             (unsigned long long)cur.VAddr, (unsigned long long)cur.NumBytes);
      out.push_back(cur);
      cur = r;
      p->Out(info, "Started AppImg range collection: VAddr = 0x%.8llX, NumBytes = 0x%.8llX",
             (unsigned long long)cur.VAddr, (unsigned long long)cur.NumBytes);
    }
  }
  if (open) out.push_back(cur);
  // Copied into SYS_MEM_Alloc memory so that _Free can release it; with no ranges paRange stays
  // null.
  if (!out.empty()) {
    p->paRange = static_cast<_APP_IMG_RANGE_INFO*>(
        SYS_MEM_Alloc(out.size() * sizeof(_APP_IMG_RANGE_INFO), "_APP_IMG_RANGE_INFO"));
    if (p->paRange == nullptr) return false;
    std::copy(out.begin(), out.end(), p->paRange);
  }
  p->NumRanges = out.size();
  return true;
}

// The steps run in order, each using what the previous one stored. std::bad_alloc from the vectors
// is caught. On any failure the instance is freed and null returned, so callers never get a partly
// parsed handle.
ElfFile* _Parse(ElfFile* p) {
  bool ok = false;
  try {
    ok = _ParseHeader(p) && _ReadTables(p) && _FindTables(p) && _BuildRanges(p);
  } catch (const std::bad_alloc&) {
    p->Out(p->Report.pfError, "Failed to allocate memory for ELF instance");
  }
  if (ok) return p;
  _Free(p);
  return nullptr;
}

// Sizes where the extra byte would overflow size_t are refused. The extra NUL behind the contents
// ends every string read from the file. NumBytes 0 gives a 1-byte buffer, which _ParseHeader then
// refuses.
bool _AllocFileBuffer(ElfFile* p, uint64_t NumBytes) {
  if (NumBytes >= SIZE_MAX) return false;
  p->pFile = static_cast<uint8_t*>(SYS_MEM_Alloc((size_t)NumBytes + 1, "File buffer"));
  if (p->pFile == nullptr) return false;
  p->pFile[NumBytes] = 0;
  p->FileSize = NumBytes;
  return true;
}

// For caller records that begin with their own size. Example: DestSize 40 and FullSize 32 copy
// bytes 4 to 31 and zero bytes 32 to 39; DestSize 16 copies bytes 4 to 15 only.
void _FillSized(void* pDest, uint32_t DestSize, const void* pFull, uint32_t FullSize) {
  // The caller's first field (its size) stays; what it has beyond our record is cleared.
  uint32_t n = std::min(DestSize, FullSize);
  if (n > sizeof(uint32_t)) {
    std::memcpy(static_cast<uint8_t*>(pDest) + sizeof(uint32_t),
                static_cast<const uint8_t*>(pFull) + sizeof(uint32_t), n - sizeof(uint32_t));
  }
  if (DestSize > FullSize) std::memset(static_cast<uint8_t*>(pDest) + FullSize, 0, DestSize - FullSize);
}

// sName points into the file buffer and lives until ELF_Close.
void _SectionInfo(const ElfFile* p, const Section& s, ElfSectionInfo* pInfo) {
  ElfSectionInfo full{};
  full.Addr = s.Addr;
  full.Size = s.Size;
  full.Flags = s.Flags;
  full.sName = p->SectionName(s);
  _FillSized(pInfo, pInfo->SizeOfStruct, &full, sizeof(full));
}

} // namespace

// The instance is made first, so that open and read errors reach the caller's error callback. The
// whole file is read into memory and the handle is closed before parsing.
ElfFile* ELF_Open(const char* sPath, const ElfReportConfig* pConfig) {
  ElfFile* p = _NewInstance(pConfig);
  if (p == nullptr) return nullptr;
  auto err = p->Report.pfError;
  int hFile = SYS_FILE_Open(sPath, SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (hFile < 0) {
    p->Out(err, "Failed to open source file [%s] for reading", sPath ? sPath : "");
    _Free(p);
    return nullptr;
  }
  int64_t size = SYS_FILE_GetSize64(hFile);
  bool ok = false;
  // An empty file and a failed size query are both refused here.
  if (size <= 0) {
    p->Out(err, "Invalid file size detected. Could not parse file");
  } else if (!_AllocFileBuffer(p, (uint64_t)size)) {
    p->Out(err, "Failed to allocate memory for file buffer");
  } else {
    uint64_t got = 0;
    while (got < (uint64_t)size) {
      // Reads at most 0x40000000 bytes per call to fit SYS_FILE_Read's 32-bit count and int
      // result; a read of 0 or less ends the loop, and the count check below fails.
      uint32_t chunk = (uint32_t)std::min<uint64_t>((uint64_t)size - got, 0x40000000);
      int n = SYS_FILE_Read(hFile, p->pFile + got, chunk);
      if (n <= 0) break;
      got += (uint64_t)n;
    }
    ok = (got == (uint64_t)size);
    if (!ok) p->Out(err, "Failed to read ELF file");
  }
  SYS_FILE_Close(hFile);
  if (!ok) {
    _Free(p);
    return nullptr;
  }
  return _Parse(p);
}

// The bytes are copied, so the caller's buffer is not used after return.
ElfFile* ELF_OpenMem(const void* pData, uint64_t NumBytes, const ElfReportConfig* pConfig) {
  ElfFile* p = _NewInstance(pConfig);
  if (p == nullptr) return nullptr;
  if (pData == nullptr) {
    p->Out(p->Report.pfError, "Failed to open source data for reading");
    _Free(p);
    return nullptr;
  }
  if (!_AllocFileBuffer(p, NumBytes)) {
    p->Out(p->Report.pfError, "Failed to allocate memory for file buffer");
    _Free(p);
    return nullptr;
  }
  if (NumBytes) std::memcpy(p->pFile, pData, (size_t)NumBytes);
  return _Parse(p);
}

// Returns -2 for any handle that _Valid rejects, as most functions here do; -3 marks a bad index,
// name or range.
int ELF_Close(ElfFile* pElf) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr) return -2;
  _Free(p);
  return 0;
}

// Returns 2 for ELF64 and 1 for ELF32, but 0 rather than -2 for an invalid handle.
int ELF_GetClass(ElfFile* pElf) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr) return 0;
  return p->Is64() ? 2 : 1;
}

int ELF_IsBigEndian(ElfFile* pElf) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr) return -2;
  return (p->Flags & FLAG_BIG_ENDIAN) ? 1 : 0;
}

int ELF_GetMachine(ElfFile* pElf) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr) return -2;
  return p->Hdr.Machine;
}

int ELF_GetNumSections(ElfFile* pElf, uint64_t* pNumSections) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr) return -2;
  if (pNumSections) *pNumSections = p->NumSections;
  return 0;
}

int ELF_GetSectionInfo(ElfFile* pElf, uint64_t Index, ElfSectionInfo* pInfo) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr || pInfo == nullptr) return -2;
  if (Index >= p->NumSections) return -3;
  _SectionInfo(p, p->aSection[Index], pInfo);
  return 0;
}

int ELF_FindSection(ElfFile* pElf, const char* sName, ElfSectionInfo* pInfo) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr || pInfo == nullptr) return -2;
  if (sName == nullptr || sName[0] == 0) return -3;
  for (const Section& s : p->aSection) {
    if (std::strcmp(p->SectionName(s), sName) == 0) {
      _SectionInfo(p, s, pInfo);
      return 0;
    }
  }
  return -3;
}

// Offset and NumBytes are relative to the section and checked against its size. SHT_NOBITS
// sections read as zeros; other sections need their contents inside the file.
int ELF_ReadSection(ElfFile* pElf, uint64_t Index, void* pDest, uint64_t Offset, uint64_t NumBytes) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr || (pDest == nullptr && NumBytes)) return -2;
  if (Index >= p->NumSections) return -3;
  const Section& s = p->aSection[Index];
  if (!_Inside(Offset, NumBytes, s.Size)) return -3;
  if (s.Type == SHT_NOBITS) {
    std::memset(pDest, 0, (size_t)NumBytes);
    return 0;
  }
  const uint8_t* c = _Contents(p, s);
  if (c == nullptr) return -3;
  std::memcpy(pDest, c + Offset, (size_t)NumBytes);
  return 0;
}

// A linear scan; the first symbol with that name wins. ELF64 entries hold name, info, other,
// index, value, size, and ELF32 entries hold name, value, size, info, other, index, hence the two
// sets of offsets. Example: info 0x12 gives bind 1 and type 2, so Binding 2 and Type 2.
int ELF_FindSymbol(ElfFile* pElf, const char* sName, ElfSymbolInfo* pInfo) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr || pInfo == nullptr) return -2;
  if (p->pSymTab == nullptr || p->pStrTab == nullptr || sName == nullptr) return -3;
  unsigned entSize = p->Is64() ? 24 : 16;
  for (uint64_t i = 0; i < p->NumSymbols; i++) {
    const uint8_t* s = p->pSymTab + i * entSize;
    uint32_t name = _U32(s);
    // The offset is checked against the string table; a name runs at most to the NUL behind the
    // file.
    if (name >= p->StrTabSize || std::strcmp(p->pStrTab + name, sName) != 0) continue;
    uint8_t info = p->Is64() ? s[4] : s[12];
    pInfo->sName = p->pStrTab + name;
    pInfo->Value = p->Is64() ? _U64(s + 8) : _U32(s + 4);
    pInfo->Size = p->Is64() ? _U64(s + 16) : _U32(s + 8);
    unsigned type = info & 0xF, bind = info >> 4;
    pInfo->Type = (type == 1) ? 1 : (type == 2) ? 2 : 0;
    // Bindings 0 to 2 map to 1 to 3; any other binding maps to 0.
    pInfo->Binding = (bind <= 2) ? bind + 1 : 0;
    pInfo->Section = p->Is64() ? _U16(s + 6) : _U16(s + 14);
    return 0;
  }
  return -3;
}

int ELF_GetNumSegments(ElfFile* pElf, uint64_t* pNumSegments) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr) return -2;
  if (pNumSegments) *pNumSegments = p->aSegment.size();
  return 0;
}

int ELF_GetSegmentInfo(ElfFile* pElf, uint64_t Index, ElfSegmentInfo* pInfo) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr || pInfo == nullptr) return -2;
  if (Index >= p->aSegment.size()) return -3;
  const Segment& g = p->aSegment[Index];
  ElfSegmentInfo full{};
  full.Type = g.Type;
  full.Flags = g.Flags;
  full.VAddr = g.VAddr;
  full.PAddr = g.PAddr;
  full.FileSize = g.FileSz;
  full.MemSize = g.MemSz;
  _FillSized(pInfo, pInfo->SizeOfStruct, &full, sizeof(full));
  return 0;
}

// Reads only the segment's file bytes (FileSz), not the part up to MemSz. The segment's file
// extent is checked here because _ReadTables does not check it.
int ELF_ReadSegment(ElfFile* pElf, uint64_t Index, void* pDest, uint64_t Offset, uint64_t NumBytes) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr || (pDest == nullptr && NumBytes)) return -2;
  if (Index >= p->aSegment.size()) return -3;
  const Segment& g = p->aSegment[Index];
  if (!_Inside(Offset, NumBytes, g.FileSz) || !_Inside(g.Offset, g.FileSz, p->FileSize)) return -3;
  if (NumBytes) std::memcpy(pDest, p->pFile + g.Offset + Offset, (size_t)NumBytes);
  return 0;
}

// Fills up to NumEntries entries and returns the total number of ranges, so a caller can count
// first with null or 0 and then call again. An entry's SizeOfStruct 0 is replaced by the full
// size. Index records the position for ELF_ReadAppImgRange. The result is capped to fit an int.
int ELF_GetAppImgRanges(ElfFile* pElf, ElfRangeInfo* paInfo, uint64_t NumEntries) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr) return -2;
  for (uint64_t i = 0; paInfo && i < NumEntries && i < p->NumRanges; i++) {
    const _APP_IMG_RANGE_INFO& r = p->paRange[i];
    ElfRangeInfo full{};
    full.VAddr = r.VAddr;
    full.PAddr = r.PAddr;
    full.NumBytes = r.NumBytes;
    full.Index = i;
    uint32_t size = paInfo[i].SizeOfStruct ? paInfo[i].SizeOfStruct : (uint32_t)sizeof(ElfRangeInfo);
    paInfo[i].SizeOfStruct = size;
    _FillSized(&paInfo[i], std::min<uint32_t>(size, sizeof(ElfRangeInfo)), &full, sizeof(full));
  }
  return (int)std::min<uint64_t>(p->NumRanges, 0x7FFFFFFF);
}

// Returns -1, not -3, for a bad Index. Copies min(DestSize, NumBytes), so a short buffer gets the
// range's first bytes. Each merged range is contiguous in the file and its pieces passed _Inside
// in _BuildRanges.
int ELF_ReadAppImgRange(ElfFile* pElf, const ElfRangeInfo* pInfo, void* pDest, uint64_t DestSize) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr || pInfo == nullptr || pDest == nullptr) return -2;
  if (pInfo->Index >= p->NumRanges) return -1;
  const _APP_IMG_RANGE_INFO& r = p->paRange[pInfo->Index];
  uint64_t n = std::min(DestSize, r.NumBytes);
  std::memcpy(pDest, p->pFile + r.FileOff, (size_t)n); // checked against the file when opened
  return 0;
}

// Each pass finds the range holding VAddr and copies up to that range's end, then continues at the
// next address. Example: ranges 0x1000 to 0x10FF and 0x1100 to 0x11FF, read 0x20 bytes at 0x10F0,
// copy 0x10 bytes from each. An address in no range returns -3 after the earlier pieces were
// already copied.
int ELF_ReadMem(ElfFile* pElf, uint64_t VAddr, uint64_t NumBytes, void* pDest) {
  ElfFile* p = _Valid(pElf);
  if (p == nullptr || (pDest == nullptr && NumBytes)) return -2;
  uint8_t* pOut = static_cast<uint8_t*>(pDest);
  while (NumBytes) {
    const _APP_IMG_RANGE_INFO* pHit = nullptr;
    for (uint64_t i = 0; i < p->NumRanges && pHit == nullptr; i++) {
      const _APP_IMG_RANGE_INFO& r = p->paRange[i];
      if (VAddr >= r.VAddr && VAddr - r.VAddr < r.NumBytes) pHit = &r;
    }
    if (pHit == nullptr) return -3;
    uint64_t n = std::min(NumBytes, pHit->NumBytes - (VAddr - pHit->VAddr));
    std::memcpy(pOut, p->pFile + pHit->FileOff + (VAddr - pHit->VAddr), (size_t)n);
    pOut += n;
    VAddr += n;
    NumBytes -= n;
  }
  return 0;
}

/*********************************************************************
 * ELF data files
 */
namespace {
// The report callbacks take only a text; the loader's message routing rides along here.
thread_local DataFileMsgFunc* _pfLoadMsg;
// thread_local gives loads on different threads their own routing. ELF_LoadDataFile sets both
// values around ELF_Open and clears them afterwards.
thread_local void* _pLoadContext;
// Passes the text to the loader's message function at level 1, the same level as the machine
// warning below.
void _ForwardWarning(const char* sText) {
  if (_pfLoadMsg) _pfLoadMsg(_pLoadContext, 1, sText);
}

// The name of an ELF machine number, for the message that refuses a file for another machine.
const char* _MachineName(int Machine) {
  // Unlisted numbers give "unknown".
  switch (Machine) {
  case 0:
    return "none";
  case 3:
    return "x86";
  case 8:
    return "MIPS";
  case 20:
    return "PowerPC";
  case 21:
    return "PowerPC 64-bit";
  case 42:
    return "SuperH";
  case 62:
    return "x86-64";
  case 173:
    return "Renesas RX";
  case 183:
    return "AArch64";
  case 243:
    return "RISC-V";
  default:
    return "unknown";
  }
}
} // namespace

// Takes the image lock when it can, but loads even when locking fails, and unlocks only what it
// locked. A file for another machine is loaded anyway, with a flaw and a warning. Each range is
// added at its PAddr. Returns 0 or -1; ranges added before a failure stay in the image.
int ELF_LoadDataFile(DataImage* pImage, const char* sPath, DataFileMsgFunc* pfMsg, void* pContext) {
  bool locked = DATAIMAGE_Lock(pImage) == 0;
  char ac[1024];
  auto msg = [&](int Level, const char* sText) {
    if (pfMsg) pfMsg(pContext, Level, sText);
  };
  msg(0, "Parsing ELF file...");
  _pfLoadMsg = pfMsg;
  _pLoadContext = pContext;
  // Only _ForwardWarning is installed, so only the messages the parser sends through that callback
  // reach pfMsg; none is installed when pfMsg is null.
  ElfReportConfig cfg{sizeof(ElfReportConfig), nullptr, pfMsg ? _ForwardWarning : nullptr, nullptr};
  ElfFile* pElf = ELF_Open(sPath, &cfg);
  int r = 0;
  if (pElf == nullptr) {
    // The error code from the failed open picks the more specific message.
    if (SYS_GetLastError() == SYS_ERR_NOT_REGULAR) {
      UTIL_sprintf(
          ac, sizeof(ac),
          "Failed to read ELF file [%s].\nThe path is not a regular file (a directory, device or pipe)!",
          sPath ? sPath : "");
    } else {
      UTIL_sprintf(ac, sizeof(ac), "Failed to read ELF file [%s].", sPath ? sPath : "");
    }
    msg(2, ac);
    r = -1;
  } else {
    int machine = ELF_GetMachine(pElf);
    if (machine != ELF_MACHINE_ARM) {
      UTIL_sprintf(ac, sizeof(ac), "ELF file [%s] is for machine %d (%s), not ARM", sPath ? sPath : "",
                   machine, _MachineName(machine));
      DATAIMAGE_SetFlaw(pImage, ac);
      msg(1, ac);
    }
    // The zeroed entries have SizeOfStruct 0, which ELF_GetAppImgRanges reads as full size. The
    // result is the total count. Example: 7 ranges fill 5 entries and return 7, then a zeroed heap
    // array of 7 is filled again.
    ElfRangeInfo aLocal[5] = {};
    ElfRangeInfo* paRange = aLocal;
    int numRanges = ELF_GetAppImgRanges(pElf, aLocal, 5);
    if (numRanges > 5) {
      paRange =
          static_cast<ElfRangeInfo*>(SYS_MEM_Alloc(sizeof(ElfRangeInfo) * (size_t)numRanges, "ELF: ranges"));
      if (paRange == nullptr) {
        msg(2, "Failed to read ELF file. Not enough memory!");
        r = -1;
        numRanges = 0;
      } else {
        std::memset(paRange, 0, sizeof(ElfRangeInfo) * (size_t)numRanges);
        ELF_GetAppImgRanges(pElf, paRange, (uint64_t)numRanges);
      }
    }
    // Starts with 1 KiB on the stack; a larger range gets a heap buffer of NumBytes + 256 bytes,
    // replacing any earlier heap buffer. The buffer never shrinks.
    uint8_t abLocal[1024];
    uint8_t* pBuf = abLocal;
    uint64_t bufSize = sizeof(abLocal);
    for (int i = 0; i < numRanges && r == 0; i++) {
      const ElfRangeInfo& ri = paRange[i];
      UTIL_sprintf(ac, sizeof(ac), "Reading data range 0x%llX - 0x%llX...", (unsigned long long)ri.PAddr,
                   (unsigned long long)(ri.PAddr + ri.NumBytes - 1));
      msg(0, ac);
      if (ri.NumBytes > bufSize) {
        if (pBuf != abLocal) SYS_MEM_Free(pBuf);
        bufSize = ri.NumBytes + 256;
        pBuf = (bufSize < SIZE_MAX)
                   ? static_cast<uint8_t*>(SYS_MEM_Alloc((size_t)bufSize, "ELF: range buffer"))
                   : nullptr;
        if (pBuf == nullptr) {
          msg(2, "Failed to read ELF file. Not enough memory!");
          r = -1;
          break;
        }
      }
      if (ELF_ReadAppImgRange(pElf, &ri, pBuf, bufSize) != 0) {
        msg(2, "Failed to get ELF file application image data!");
        r = -1;
      } else if (ri.PAddr > 0xFFFFFFFFull || ri.NumBytes > 0xFFFFFFFFull ||
                 ri.NumBytes > 0x100000000ull - ri.PAddr ||
                 DATAIMAGE_AddData(pImage, (uint32_t)ri.PAddr, (uint32_t)ri.NumBytes, pBuf) < 0) {
        msg(2, "Failed to create memory area for ELF file!");
        r = -1;
      }
    }
    if (pBuf != abLocal) SYS_MEM_Free(pBuf);
    if (paRange != aLocal) SYS_MEM_Free(paRange);
    ELF_Close(pElf);
  }
  _pfLoadMsg = nullptr;
  _pLoadContext = nullptr;
  // Reset on success and failure alike, so the loaded data does not count as a change.
  DATAIMAGE_SetChangeCounter(pImage, 0);
  if (locked) DATAIMAGE_Unlock(pImage);
  return r;
}
