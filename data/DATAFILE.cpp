/*
 * DATAFILE - the table of data-file formats and the dispatch by extension.
 */
#include "data/DATAFILE.h"

#include <string>

#include "data/BIN.h"
#include "data/CSRC.h"
#include "data/ELF.h"
#include "data/HEX.h"
#include "data/SREC.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// The common reader signature, so the table below can hold every format's reader in one field.
typedef int READ_FUNC(DataImage* pImage, const char* sPath, uint32_t StartAddr, DataFileMsgFunc* pfMsg,
                      void* pContext);
typedef int WRITE_FUNC(DataImage* pImage, const char* sPath, uint32_t First, uint32_t Last,
                       DataFileMsgFunc* pfMsg, void* pContext);

// The formats whose reader or writer needs no address take the common signature here.
int _ReadSrec(DataImage* p, const char* s, uint32_t, DataFileMsgFunc* f, void* c) {
  // SREC, HEX and ELF readers take their addresses from the file, so the start address is dropped.
  return SREC_Read(p, s, f, c);
}
int _ReadHex(DataImage* p, const char* s, uint32_t, DataFileMsgFunc* f, void* c) {
  return HEX_Read(p, s, f, c);
}
int _ReadElf(DataImage* p, const char* s, uint32_t, DataFileMsgFunc* f, void* c) {
  return ELF_LoadDataFile(p, s, f, c);
}
int _WriteSrec(DataImage* p, const char* s, uint32_t, uint32_t, DataFileMsgFunc* f, void* c) {
  // The SREC and HEX writers take no range, so First and Last are dropped.
  return SREC_Write(p, s, f, c);
}
int _WriteHex(DataImage* p, const char* s, uint32_t, uint32_t, DataFileMsgFunc* f, void* c) {
  return HEX_Write(p, s, f, c);
}

// One extension of a format.
struct Ext {
  const char* s;        // compared without regard to case; null ends the list
  const char* sOneFile; // the save dialog's name of one such file
  bool IsDataFile;      // listed under "Data files" in the open dialogs
};

// One entry per format: a new format is one more line here, and the file dialogs' filters follow.
struct FormatEntry {
  int Type;
  // Slots left out of a table line are zero-initialized, so their s is null and the loops over
  // aExt stop there; SREC uses six of the seven.
  Ext aExt[7];
  const char* sFiles;  // the open dialogs' name of the format's group; null: not offered there
  READ_FUNC* pfRead;   // null: not read
  WRITE_FUNC* pfWrite; // null: not written
  bool NeedsStartAddr; // read at a start address
  bool NeedsAddrRange; // written for an address range
};

// One shared name for all six Motorola S extensions in the save filter.
constexpr const char* _sSrecFile = "Motorola S file";

// clang-format off
const FormatEntry _aFormat[] = {
  {DATAFILE_TYPE_SREC, {{".mot", _sSrecFile, true}, {".srec", _sSrecFile, true}, {".s19", _sSrecFile, true},
                        {".s28", _sSrecFile, true}, {".s37", _sSrecFile, true}, {".s", _sSrecFile, true}},
                       "Motorola S files", _ReadSrec, _WriteSrec, false, false},
  {DATAFILE_TYPE_HEX,  {{".hex", "Intel Hex file", true}, {".mcs", "Intel MCS-86 Hex file", false}},
                       "Intel Hex files", _ReadHex, _WriteHex, false, false},
  {DATAFILE_TYPE_BIN,  {{".bin", "Binary file", true}, {".raw", "Binary file", true}},
                       "Binary files", BIN_Read, BIN_Write, true, true},
  {DATAFILE_TYPE_ELF,  {{".elf", nullptr, false}},
                       "ELF files", _ReadElf, nullptr, false, false},
  {DATAFILE_TYPE_C,    {{".c", "ANSI \"C\" file", false}},
                       nullptr, nullptr, CSRC_Write, false, true},
};
// clang-format on

// The filters of the file dialogs, written from the table.
struct Filters {
  // Indexed by the DATAFILE_FILTER_* kinds.
  std::string aText[DATAFILE_FILTER_NUM];
  Filters() {
    std::string Save, Data;
    std::string Groups; // ";;Motorola S files (*.mot ...)" ...
    for (const FormatEntry& e : _aFormat) {
      std::string Patterns;
      for (const Ext& x : e.aExt) {
        if (x.s == nullptr) break;
        std::string Pattern = std::string("*") + x.s;
        // One save entry per extension of each writable format, e.g. "Motorola S file
        // (*.mot);;Motorola S file (*.srec)"; ELF, which has no writer, and its null name are
        // skipped.
        if (e.pfWrite) Save += std::string(Save.empty() ? "" : ";;") + x.sOneFile + " (" + Pattern + ")";
        // Only extensions marked as data files join the combined pattern: .mcs, .elf and .c stay
        // out of it.
        if (x.IsDataFile) Data += (Data.empty() ? "" : " ") + Pattern;
        Patterns += (Patterns.empty() ? "" : " ") + Pattern;
      }
      // A group per readable, named format: SREC, HEX, BIN and ELF; the C format has neither a
      // reader nor a group name.
      if (e.pfRead && e.sFiles) Groups += std::string(";;") + e.sFiles + " (" + Patterns + ")";
    }
    Data = "Data files (" + Data + ")";
    aText[DATAFILE_FILTER_SAVE] = Save;
    aText[DATAFILE_FILTER_MERGE_DEFAULT] = Data;
    aText[DATAFILE_FILTER_WINDOW_OPEN] = Data + Groups;
    // The general open dialog puts "All files" first, then the combined data-file filter, then the
    // groups.
    aText[DATAFILE_FILTER_OPEN] = "All files (*.*);;" + Data + Groups;
  }
};

// A linear search over the table; an unknown type, DATAFILE_TYPE_NONE included, gives null, and
// every query below answers false for it.
const FormatEntry* _FindType(int Type) {
  for (const FormatEntry& e : _aFormat) {
    if (e.Type == Type) return &e;
  }
  return nullptr;
}

void _ReportUnsupported(DataFileMsgFunc* pfMsg, void* pContext, const char* sPath) {
  char ac[600];
  DATAFILE_FormatUnsupported(ac, sizeof(ac), sPath);
  if (pfMsg) pfMsg(pContext, 2, ac);
}
} // namespace

// The type comes from the extension alone, compared without regard to case; the first table entry
// with a matching extension wins.
int DATAFILE_GetType(const char* sPath) {
  if (sPath == nullptr) return DATAFILE_TYPE_NONE;
  char acExt[64];
  SYS_PATH_GetExt(acExt, sizeof(acExt), sPath);
  for (const FormatEntry& e : _aFormat) {
    for (const Ext& x : e.aExt) {
      if (x.s == nullptr) break;
      if (UTIL_stricmp(acExt, x.s) == 0) return e.Type;
    }
  }
  return DATAFILE_TYPE_NONE;
}

const char* DATAFILE_GetFilter(int Kind) {
  // Built once, on the first call, from the table.
  static const Filters f;
  // A kind outside the range gives an empty filter rather than an error.
  return Kind >= 0 && Kind < DATAFILE_FILTER_NUM ? f.aText[Kind].c_str() : "";
}

bool DATAFILE_CanRead(int Type) {
  const FormatEntry* p = _FindType(Type);
  return p && p->pfRead;
}
bool DATAFILE_CanWrite(int Type) {
  const FormatEntry* p = _FindType(Type);
  return p && p->pfWrite;
}
bool DATAFILE_NeedsStartAddr(int Type) {
  const FormatEntry* p = _FindType(Type);
  return p && p->NeedsStartAddr;
}
bool DATAFILE_NeedsAddrRange(int Type) {
  const FormatEntry* p = _FindType(Type);
  return p && p->NeedsAddrRange;
}

// Dispatch by extension; the start address reaches every reader, but only the binary reader uses
// it.
int DATAFILE_Read(DataFileMsgFunc* pfMsg, void* pContext, DataImage* pImage, const char* sPath,
                  uint32_t StartAddr) {
  const FormatEntry* p = _FindType(DATAFILE_GetType(sPath));
  if (p == nullptr || p->pfRead == nullptr) {
    _ReportUnsupported(pfMsg, pContext, sPath);
    return DATAFILE_ERR_UNSUPPORTED;
  }
  return p->pfRead(pImage, sPath, StartAddr, pfMsg, pContext);
}

int DATAFILE_Write(DataImage* pImage, const char* sPath, uint32_t First, uint32_t Last,
                   DataFileMsgFunc* pfMsg, void* pContext) {
  const FormatEntry* p = _FindType(DATAFILE_GetType(sPath));
  // Checked before support, and only for formats written for a range (binary and C): First 0x2000
  // with Last 0x1000 gives -1 with a range message, not an unsupported-type error.
  if (p && p->NeedsAddrRange && First > Last) {
    // Not an empty file reported as saved: the range was mistyped.
    char ac[128];
    DATAFILE_FormatInvalidRange(ac, sizeof(ac), First, Last);
    if (pfMsg) pfMsg(pContext, 2, ac);
    return -1;
  }
  if (p == nullptr || p->pfWrite == nullptr) {
    _ReportUnsupported(pfMsg, pContext, sPath);
    return DATAFILE_ERR_UNSUPPORTED;
  }
  return p->pfWrite(pImage, sPath, First, Last, pfMsg, pContext);
}

void DATAFILE_FormatOpenError(char* sDest, int DestSize, const char* sPath) {
  const char* sReason;
  // Reads the last system error, so it must be called right after the failed open, before any
  // other system call can replace it.
  switch (SYS_GetLastError()) {
  case SYS_ERR_FILE_NOT_FOUND:
    sReason = "File not found!";
    break;
  case SYS_ERR_PATH_NOT_FOUND:
    sReason = "Path not found!";
    break;
  case SYS_ERR_ACCESS_DENIED:
    sReason = "Access is denied!";
    break;
  case SYS_ERR_INVALID_DRIVE:
    sReason = "Invalid drive!";
    break;
  case SYS_ERR_INVALID_NAME:
    sReason = "The filename syntax is incorrect!";
    break;
  case SYS_ERR_NOT_REGULAR:
    sReason = "The path is not a regular file (a directory, device or pipe)!";
    break;
  // Any other error code gets this generic reason.
  default:
    sReason = "Invalid file handle!";
    break;
  }
  // A null path is printed as empty brackets.
  UTIL_sprintf(sDest, DestSize, "Could not open file [%s]\n%s", sPath ? sPath : "", sReason);
}

void DATAFILE_FormatUnsupported(char* sDest, int DestSize, const char* sPath) {
  char acExt[64];
  // With a null path the extension is taken from an empty string.
  SYS_PATH_GetExt(acExt, sizeof(acExt), sPath ? sPath : "");
  UTIL_sprintf(sDest, DestSize, "Unsupported file type (*%s)", acExt);
}

void DATAFILE_FormatInvalidRange(char* sDest, int DestSize, uint32_t First, uint32_t Last) {
  UTIL_sprintf(sDest, DestSize, "Invalid address range 0x%X - 0x%X: start address above end address", First,
               Last);
}
