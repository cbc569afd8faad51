/*
 * STAMPER - the Stamper's configuration and data files.
 */
#include "stamper/STAMPER.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/APP.h"
#include "core/APP_Log.h"
#include "data/FILEIO.h"
#include "data/CRC32.h"
#include "data/DATAIMAGE.h"
#include "data/DATAJOBS.h"
#include "mcudb/BANK.h"
#include "mcudb/MCUDB.h"
#include "mcudb/MCUDB_Layout.h"
#include "mcudb/MCUDB_Loader.h"
#include "probe/PROBE.h"
#include "project/PROJECT.h"
#include "project/PROJINFO.h"
#include "project/SETTINGS.h"
#include "stamper/STAMPER_Test.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// The hook set this module consults; zero-initialised means no hooks, and then
// STAMPER_BuildDataFile falls back to the built-in fit check. STAMPER_SetHooks replaces it as a
// whole.
STAMPER_HOOKS _Hooks{};

// All multi-byte fields of both files go through these two helpers, so the byte order of the files
// is fixed in one place by UTIL_Store32 and UTIL_Store16 with false as their third argument.
void _PutU32(uint8_t* p, uint32_t v) {
  UTIL_Store32(p, v, false);
}
void _PutU16(uint8_t* p, uint32_t v) {
  // Only the low 16 bits of v are stored.
  UTIL_Store16(p, (uint16_t)v, false);
}

// Rounds n up to the next multiple of Step, computed in 64 bits and then narrowed to 32. Example:
// n = 5000, Step = 4096 gives (5000 + 4095) / 4096 = 2, so 8192. n = 0 stays 0. Step must not be
// 0.
uint32_t _RoundUp(uint64_t n, uint32_t Step) {
  return uint32_t((n + Step - 1) / Step * Step);
}

// The format attribute lets the compiler check the arguments against the format, as for printf.
void _WarnOutf(const char* sFormat, ...) __attribute__((format(printf, 1, 2)));
void _WarnOutf(const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  UTIL_vOutf(APP_WarnOut, sFormat, Args);
  va_end(Args);
}

// The envelope's text: "<sKind> V1.0 - Generated <local date and time> with <program>".
void _WriteText(uint8_t* pFile, const char* sKind) {
  // Local time, so the stamp shows the wall clock of the machine that built the file.
  SYS_TIME t;
  SYS_TIME_GetLocal(&t);
  char acName[64];
  APP_GetShortProductName(acName, sizeof(acName));
  char ac[STAMPER_TEXT_SIZE];
  // ac is STAMPER_TEXT_SIZE bytes and UTIL_sprintf is given that bound, so the text never outgrows
  // the text area of the envelope.
  UTIL_sprintf(ac, sizeof(ac), "%s V1.0 - Generated %.4d-%.2d-%.2d %.2d:%.2d with %s", sKind, t.Year, t.Month,
               t.Day, t.Hour, t.Minute, acName);
  // The whole envelope is cleared first, so every byte after the text's terminating zero is 0
  // until _Seal fills in the size and CRC fields.
  std::memset(pFile, 0, STAMPER_ENVELOPE_SIZE);
  std::memcpy(pFile, ac, std::strlen(ac) + 1);
}

// The size is stored before the CRC is taken. STAMPER_CalcCRC covers the text area plus the bytes
// after the envelope up to CoveredSize: the whole file for the configuration file, and only the
// header for the data file.
void _Seal(uint8_t* pFile, uint32_t SizeField, uint32_t CoveredSize) {
  _PutU32(pFile + STAMPER_OFF_SIZE, SizeField);
  _PutU32(pFile + STAMPER_OFF_CRC, STAMPER_CalcCRC(pFile, CoveredSize));
}

/*********************************************************************
 * The configuration file: blocks {u32 length, u32 id, payload} in a growable buffer
 */
class CfgWriter {
public:
  // A failed DYNBUFFER_Init leaves _Ok false. Every later write then goes through _Reserve and is
  // dropped, and Finish returns -1.
  CfgWriter() { _Ok = DYNBUFFER_Init(&_Buf, APP_ErrorOut, STAMPER_CFG_MAX_SIZE, STAMPER_ALIGN, 0) == 0; }
  // Finish copies the data out, so the growable buffer is always freed here, whether or not the
  // build succeeded.
  ~CfgWriter() { DYNBUFFER_Free(&_Buf); }
  bool Ok() const { return _Ok; }
  // A null payload is written as NumBytes zero bytes.
  void Block(uint32_t Id, const void* pPayload, uint32_t NumBytes) {
    uint8_t* p = _Reserve(8 + NumBytes);
    if (p == nullptr) return;
    _PutU32(p, NumBytes);
    _PutU32(p + 4, Id);
    if (pPayload) std::memcpy(p + 8, pPayload, NumBytes);
  }
  // Four-byte payload.
  void U32(uint32_t Id, uint32_t v) {
    uint8_t a[4];
    _PutU32(a, v);
    Block(Id, a, 4);
  }
  // One-byte payload; only the low 8 bits of v are kept.
  void U8(uint32_t Id, uint32_t v) {
    uint8_t b = uint8_t(v);
    Block(Id, &b, 1);
  }
  // Reserves a zeroed envelope at the current position. It must be the first call, because Finish
  // and _Seal treat offset 0 of the buffer as the envelope.
  uint8_t* Header() { return _Reserve(STAMPER_ENVELOPE_SIZE); }
  // Copies another writer's bytes onto the end of this one, and a failed Other makes this writer
  // fail too. _WriteFlash uses it to put the bank count in front of banks that were built first.
  void Append(const CfgWriter& Other) {
    if (!Other._Ok) _Ok = false;
    uint8_t* p = _Reserve(Other._Pos);
    if (p && Other._Pos) std::memcpy(p, Other._Buf.pData, Other._Pos);
  }
  // Terminator, padding to the block size, size and CRC; hands the buffer over.
  int Finish(STAMPER_FILE* pFile) {
    // The end block is followed by zero padding up to a multiple of STAMPER_ALIGN. Example: _Pos =
    // 5000 with an alignment of 4096 gives Size 8192 and 3192 padding bytes.
    U32(STAMPER_ID_END, 0);
    uint32_t Size = _RoundUp(_Pos, STAMPER_ALIGN);
    if (_Reserve(Size - _Pos) == nullptr) return -1;
    // The caller owns this buffer and releases it with STAMPER_FreeFile; the writer's own buffer
    // dies with the writer.
    uint8_t* pData = static_cast<uint8_t*>(SYS_MEM_Alloc(Size, "STAMPER: file buffer"));
    if (pData == nullptr) {
      APP_ErrorOut("Insufficient memory!");
      return -1;
    }
    std::memcpy(pData, _Buf.pData, Size);
    // The configuration file's size field and its CRC coverage are both the whole padded size.
    _Seal(pData, Size, Size);
    pFile->pData = pData;
    pFile->NumBytes = Size;
    return 0;
  }

private:
  // Room for NumBytes more bytes (zeroed), grown in steps of the block size.
  uint8_t* _Reserve(uint32_t NumBytes) {
    if (!_Ok) return nullptr;
    uint64_t End = (uint64_t)_Pos + NumBytes;
    if (End > _Buf.CurSize) {
      uint64_t Want = _RoundUp(End, STAMPER_ALIGN);
      // The capacity grows in whole STAMPER_ALIGN steps. A request beyond STAMPER_CFG_MAX_SIZE
      // fails without growing the buffer.
      if (Want > STAMPER_CFG_MAX_SIZE || DYNBUFFER_Ensure(&_Buf, uint32_t(Want - 1)) != 0) {
        if (Want > STAMPER_CFG_MAX_SIZE) DYNBUFFER_Ensure(&_Buf, uint32_t(End - 1)); // reports the bound
        _Ok = false;
        return nullptr;
      }
    }
    uint8_t* p = _Buf.pData + _Pos;
    // New bytes are zeroed, so null-payload blocks and the padding from Finish read as zero.
    std::memset(p, 0, NumBytes);
    _Pos = uint32_t(End);
    return p;
  }
  DYNBUFFER _Buf{};
  // Bytes written so far; it may be less than the buffer's current capacity.
  uint32_t _Pos = 0;
  bool _Ok = false;
};

// Interfaces 0 and 7 are the only ones whose scan-chain setup _WriteInterface checks.
bool _IsJTAG(uint32_t TargetIF) {
  return TargetIF == 0 || TargetIF == 7;
}

// The interface blocks are written only after every refusal check has passed, so a refused project
// adds nothing to the writer. Adaptive speed is stored as 0xFFFFFFFF, and fixed speeds are stored
// multiplied by 1000.
int _WriteInterface(CfgWriter* w, const PROJECT_TIF& T) {
  if (T.UseMaxSpeed0 || T.UseMaxSpeed1) {
    APP_ErrorOut("Auto speed is not supported by Stamper. You have to select a fixed speed.");
    return -1;
  }
  if (_IsJTAG(T.TargetIF)) {
    if (T.MultipleTargets == 0) {
      APP_ErrorOut("Auto detection of JTAG scan chain is not supported by Stamper. Please use detailed "
                   "configuration.");
      return -1;
    }
    if (T.MultipleTargets == 1) {
      APP_ErrorOut("Simple configuration of JTAG scan chain is not supported by Stamper. Please use detailed "
                   "configuration.");
      return -1;
    }
    if (T.NumDevices == 0) {
      APP_ErrorOut("The JTAG scan chain is not configured. Please configure the JTAG scan chain.");
      return -1;
    }
  }
  // At most PROJECT_MAX_JTAG_DEVICES entries of aDevice are read. Example: devices with IR lengths
  // 4 and 5 give IRSum = 9.
  uint32_t NumDevices =
      T.NumDevices > PROJECT_MAX_JTAG_DEVICES ? (uint32_t)PROJECT_MAX_JTAG_DEVICES : T.NumDevices;
  uint32_t IRSum = 0;
  for (uint32_t i = 0; i < NumDevices; i++)
    IRSum += T.aDevice[i].IRLen;
  w->U8(STAMPER_ID_TIF, T.TargetIF);
  w->U32(STAMPER_ID_SPEED0, T.UseAdaptive0 ? 0xFFFFFFFFu : T.Speed0 * 1000);
  w->U32(STAMPER_ID_SPEED1, T.UseAdaptive1 ? 0xFFFFFFFFu : T.Speed1 * 1000);
  w->U32(STAMPER_ID_IRLEN, T.IRLen);
  w->U32(STAMPER_ID_TAP_NUMBER, T.TAP_Number);
  w->U32(STAMPER_ID_IRLEN_SUM, IRSum);
  w->U32(STAMPER_ID_NUM_DEVICES, T.NumDevices);
  // This is the IR length of the selected TAP, or 0 when TAP_Number lies outside the devices read
  // above.
  w->U32(STAMPER_ID_TAP_IRLEN, T.TAP_Number < NumDevices ? T.aDevice[T.TAP_Number].IRLen : 0);
  return 0;
}

// A script file translated into PCode by the probe library; false when it cannot be.
bool _TranslateScript(const char* sPath, std::vector<uint8_t>* pPCode) {
  // The probe library allocates the PCode through the SYS_MEM allocator passed here. The result is
  // copied into the vector and then freed, so the caller owns only the vector. Failure means one
  // of three things: the library lacks the function, the function returns a negative value, or it
  // returns no buffer.
  auto pf = reinterpret_cast<XRELAY_SCRIPT_TRANSLATE_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_TRANSLATE));
  uint8_t* p = nullptr;
  uint32_t n = 0;
  auto pfAlloc = [](uint32_t NumBytes) -> void* { return SYS_MEM_Alloc(NumBytes, "STAMPER: PCode"); };
  if (pf == nullptr || pf(sPath, pfAlloc, &p, &n) < 0 || p == nullptr) {
    SYS_MEM_Free(p);
    return false;
  }
  pPCode->assign(p, p + n);
  SYS_MEM_Free(p);
  return true;
}

// The project's script file as the connection uses it: a relative path names a file beside the
// project. Empty when the project uses none.
std::string _ProjectScriptPath(const PROJECT_CPU& C) {
  // Only a leading '/' marks an absolute path. Example: project "/work/a.prj" with script
  // "init.xrs" gives "/work/init.xrs". When the project path has no '/', the script path is
  // returned unchanged.
  if (!C.UseScriptFile || C.acScriptFile[0] == 0) return "";
  std::string Path = C.acScriptFile;
  if (Path[0] == '/') return Path;
  char acProject[512];
  PROJECT_GetPath(acProject, sizeof(acProject));
  std::string Dir = acProject;
  size_t Slash = Dir.rfind('/');
  return Slash == std::string::npos ? Path : Dir.substr(0, Slash + 1) + Path;
}

// The device's PCode blobs, Reset (0) ... DeviceUser (5); the devices of this probe library
// bring none of their own, so only the project's script file fills the DeviceUser slot.
struct PCodes {
  // An empty vector means the slot has no blob. Any() lets STAMPER_SavePCodes skip the directory
  // when every slot is empty.
  std::vector<uint8_t> a[STAMPER_NUM_PCODES];
  bool Any() const {
    for (const auto& v : a)
      if (!v.empty()) return true;
    return false;
  }
};

// 0, or -1 (reported) when the project's script file cannot be translated.
int _GetPCodes(const PROJECT_CPU& C, PCodes* p) {
  // Only the last slot, DeviceUser, is ever filled here, from the project's script file.
  std::string Path = _ProjectScriptPath(C);
  if (!Path.empty() && !_TranslateScript(Path.c_str(), &p->a[STAMPER_NUM_PCODES - 1])) {
    APP_ErrorOutf("Failed to translate X-Relay script file: %s", C.acScriptFile);
    return -1;
  }
  return 0;
}

// A count block comes first, then one 12-byte block (action, Value0, Value1) per step. The count
// is clamped before it is written, so it always matches the number of step blocks that follow.
void _WriteSteps(CfgWriter* w, uint32_t IdCount, uint32_t IdStep, uint32_t NumSteps,
                 const PROJECT_STEP* paStep) {
  if (NumSteps > PROJECT_MAX_STEPS) NumSteps = PROJECT_MAX_STEPS;
  w->U32(IdCount, NumSteps);
  for (uint32_t i = 0; i < NumSteps; i++) {
    uint8_t a[12];
    _PutU32(a, paStep[i].Action);
    _PutU32(a + 4, paStep[i].Value0);
    _PutU32(a + 8, paStep[i].Value1);
    w->Block(IdStep, a, sizeof(a));
  }
}

int _WriteCPU(CfgWriter* w, const PROJECT_CPU& C) {
  // A negative device counts as core 0 and is refused like an undetected core.
  uint32_t Core = C.Device >= 0 ? MCUDB_GetCore(C.Device) : 0;
  if (Core == 0 || Core == 0xFFFFFFFFu) {
    APP_ErrorOut("Auto detection of CPU core is not supported by Stamper. Please select the CPU core.");
    return -1;
  }
  PCodes Blobs;
  // The script is translated before any CPU block is written, so a failure returns with no CPU
  // blocks written.
  if (_GetPCodes(C, &Blobs) < 0) return -1;
  w->U32(STAMPER_ID_CORE, Core);
  // The core-ID and mask blocks are written only when the project asks for the core ID to be
  // checked.
  if (C.CheckCoreID) {
    w->U32(STAMPER_ID_CORE_ID, C.CoreID);
    w->U32(STAMPER_ID_CORE_ID_MASK, C.CoreIDMask);
  }
  w->U32(STAMPER_ID_CLOCK, C.ClockSpeed);
  w->U32(STAMPER_ID_RAM_ADDR, C.RAMAddr);
  w->U32(STAMPER_ID_RAM_SIZE, C.RAMSize);
  w->U8(STAMPER_ID_ENDIAN, C.EndianMode);
  _WriteSteps(w, STAMPER_ID_NUM_INIT_STEPS, STAMPER_ID_INIT_STEP, C.NumInitSteps, C.aInitStep);
  _WriteSteps(w, STAMPER_ID_NUM_EXIT_STEPS, STAMPER_ID_EXIT_STEP, C.NumExitSteps, C.aExitStep);
  // Each non-empty slot i becomes a block with id STAMPER_ID_PCODE_FIRST + i.
  for (int i = 0; i < STAMPER_NUM_PCODES; i++)
    if (!Blobs.a[i].empty())
      w->Block(STAMPER_ID_PCODE_FIRST + i, Blobs.a[i].data(), uint32_t(Blobs.a[i].size()));
  return 0;
}

// Index of the device's bank at the project bank's base address, or -1.
int _DeviceBank(int Device, uint32_t BaseAddr) {
  // A linear search; the first bank of the device with the same base address wins.
  for (int i = 0; i < MCUDB_GetNumBanks(Device); i++) {
    const MCUDB_BANK* p = MCUDB_GetBank(Device, i);
    if (p && p->BaseAddr == BaseAddr) return i;
  }
  return -1;
}

// The loader of an internal bank with a CMSIS-type algorithm; false when it has none.
bool _GetCMSISLoader(int Device, const PROJECT_BANK& b, XRELAYARM_LOADER_DESC* pDesc, CMSISInfo* pAlgo) {
  int iBank = _DeviceBank(Device, b.BaseAddr);
  if (iBank < 0 || MCUDB_GetLoaderInfo(Device, iBank, b.acLoaderName, pDesc, pAlgo) != 0) return false;
  return pDesc->LoaderKind == MCUDB_LOADER_KIND_CMSIS_FILE ||
         pDesc->LoaderKind == MCUDB_LOADER_KIND_CMSIS_IMAGE;
}

// The bank descriptor (block 301).
struct BankDesc {
  uint16_t Kind;       // 1 internal, 3, 5 external (CFI), 8 CMSIS-type
  uint16_t aModule[2]; // the two flash-module values
  uint32_t DeviceSize; // external banks with a named flash device
  uint32_t Flags;
  const SectorRegion* paRegion; // null: none (detected by the programmer)
};
enum : uint32_t {
  _DESC_INTERNAL = 0x001,    // the bank is programmed by the library's RAMCode
  _DESC_NEEDS_CLOCK = 0x004, // its prepare needs the CPU clock
  _DESC_CAN_SECURE = 0x008,  // its algorithm can secure the chip
  _DESC_CFI_DETECT = 0x200,  // the programmer detects the CFI flash itself
};

// The layout is: Kind at 0, the module values at 2 and 4, bits and chips at 6 and 7, DeviceSize at
// 8, Flags at 12, then 12-byte regions from 16. Regions stop at the first one with no sectors or
// at MCUDB_MAX_REGIONS, and unused slots stay zero. Each sector size and offset is scaled by the
// chip multiplier, and offsets become absolute. Example: base 0x08000000, offset 0x1000, m = 2
// gives 0x08002000.
void _WriteBankDescriptor(CfgWriter* w, const PROJECT_BANK& b, const BankDesc& d) {
  uint8_t p[STAMPER_BANK_DESC_SIZE] = {};
  _PutU16(p, d.Kind);
  _PutU16(p + 2, d.aModule[0]);
  _PutU16(p + 4, d.aModule[1]);
  p[6] = b.OrgNumBits;
  p[7] = b.OrgNumChips;
  _PutU32(p + 8, d.DeviceSize);
  _PutU32(p + 12, d.Flags);
  uint32_t m = MCUDB_LAYOUT_Multiplier(b.OrgNumChips);
  for (int i = 0; d.paRegion && i < MCUDB_MAX_REGIONS && d.paRegion[i].NumSectors; i++) {
    uint8_t* r = p + 16 + 12 * i;
    _PutU32(r, d.paRegion[i].NumSectors);
    _PutU32(r + 4, d.paRegion[i].SectorSize * m);
    _PutU32(r + 8, b.BaseAddr + d.paRegion[i].Offset * m);
  }
  w->Block(STAMPER_ID_BANK, p, sizeof(p));
}

// A negative offset (an absent entry) is stored as its 32-bit pattern, so -1 becomes 0xFFFFFFFF.
void _WriteEntry(CfgWriter* w, uint32_t Id, int32_t Offset) {
  w->U32(Id, (uint32_t)Offset);
}

// The entries in aAlways are written even when absent (negative). Those in aPresent are written
// only when they exist. Prepare and restore go out as a pair when either one exists. The 64-bit
// and interrupt flags are written only when set.
void _WriteCMSISBank(CfgWriter* w, const CMSISInfo& a, MCUDB_ALGO_INFO* pAlgoInfo,
                     const std::vector<uint8_t>& LoaderPCode) {
  w->Block(STAMPER_ID_LOADER_IMAGE, a.pImage, a.ImageSize);
  w->U32(STAMPER_ID_PAGE_SIZE, a.PageSize);
  w->U8(STAMPER_ID_RESERVED, 0);
  w->U32(STAMPER_ID_EMPTY_VALUE, a.EmptyValue);
  const int32_t* e = a.aEntryOffset;
  static const struct {
    uint32_t Id;
    int Entry;
  } aAlways[] = {{310, MCUDB_ENTRY_INIT},         {311, MCUDB_ENTRY_UNINIT},
                 {312, MCUDB_ENTRY_ERASE_SECTOR}, {322, MCUDB_ENTRY_ERASE},
                 {313, MCUDB_ENTRY_PROGRAM_PAGE}, {323, MCUDB_ENTRY_PROGRAM},
                 {314, MCUDB_ENTRY_ERASE_CHIP},   {315, MCUDB_ENTRY_BLANK_CHECK},
                 {316, MCUDB_ENTRY_VERIFY},       {320, MCUDB_ENTRY_READ},
                 {325, MCUDB_ENTRY_START}},
    aPresent[] = {{326, MCUDB_ENTRY_GET_FLASH_INFO},
                  {328, MCUDB_ENTRY_VERIFY_EX},
                  {329, MCUDB_ENTRY_CHECK_BLANK},
                  {332, MCUDB_ENTRY_ERASE_CHIP_EX}};
  for (const auto& x : aAlways)
    _WriteEntry(w, x.Id, e[x.Entry]);
  for (const auto& x : aPresent)
    if (e[x.Entry] >= 0) _WriteEntry(w, x.Id, e[x.Entry]);
  if (e[MCUDB_ENTRY_PREPARE] >= 0 || e[MCUDB_ENTRY_RESTORE] >= 0) {
    _WriteEntry(w, 330, e[MCUDB_ENTRY_PREPARE]);
    _WriteEntry(w, 331, e[MCUDB_ENTRY_RESTORE]);
  }
  w->U32(STAMPER_ID_PRGDATA, a.PrgDataAddr);
  w->U32(STAMPER_ID_TIMEOUT_PROGRAM, a.TimeoutProgram);
  w->U32(STAMPER_ID_TIMEOUT_ERASE, a.TimeoutErase);
  if (a.Is64) w->U8(STAMPER_ID_IS64, 1);
  if (a.IntEnabled) w->U8(STAMPER_ID_INT_ENABLED, 1);
  if (!LoaderPCode.empty())
    w->Block(STAMPER_ID_LOADER_PCODE, LoaderPCode.data(), uint32_t(LoaderPCode.size()));
  // 36 bytes: the eight algorithm words, then the flags at offset 32.
  if (pAlgoInfo) {
    uint8_t ab[36];
    for (int i = 0; i < 8; i++)
      _PutU32(ab + 4 * i, pAlgoInfo->aWord[i]);
    _PutU32(ab + 32, pAlgoInfo->Flags);
    w->Block(STAMPER_ID_ALGO_INFO, ab, sizeof(ab));
  }
}

// The library's algorithm information of a RAMCode (block 321 of non-CMSIS banks): the sixteen
// entry offsets, the page-size exponent, the stack size, the flags and the algorithm number.
void _WriteRAMCodeInfo(CfgWriter* w, const XRELAYARM_ALGO_INFO& a) {
  // The fixed offsets 64 to 76 follow sixteen entry words, so this layout holds only while
  // XRELAYARM_ALGO_NUM_ENTRIES is 16.
  uint8_t ab[4 * (XRELAYARM_ALGO_NUM_ENTRIES + 4)];
  for (int i = 0; i < XRELAYARM_ALGO_NUM_ENTRIES; i++)
    _PutU32(ab + 4 * i, a.aEntry[i]);
  _PutU32(ab + 64, a.PageSizeShift);
  _PutU32(ab + 68, a.StackSize);
  _PutU32(ab + 72, a.Flags);
  _PutU32(ab + 76, uint32_t(a.AlgoNo));
  w->Block(STAMPER_ID_ALGO_INFO, ab, sizeof(ab));
}

// The RAMCode of a library algorithm (303), and the one for background use (305) when the work
// RAM has room for it.
void _WriteRAMCodes(CfgWriter* w, const XRELAYARM_ALGO_INFO& a, uint32_t RAMSize) {
  w->Block(STAMPER_ID_RAMCODE, a.apImage[XRELAYARM_ALGO_IMAGE_32], a.aImageSize[XRELAYARM_ALGO_IMAGE_32]);
  // The background RAMCode is added only when the work RAM is larger than 2048 bytes and the
  // library provides that image.
  if (RAMSize > 2048 && a.apImage[XRELAYARM_ALGO_IMAGE_BG_32])
    w->Block(STAMPER_ID_RAMCODE_LARGE, a.apImage[XRELAYARM_ALGO_IMAGE_BG_32],
             a.aImageSize[XRELAYARM_ALGO_IMAGE_BG_32]);
}

const XRELAYARM_ALGO_INFO* _LibraryAlgo(uint32_t Core, uint32_t BankAddr, const XRELAYARM_CFI_GEOMETRY& g) {
  // The geometry is passed as raw bytes. The result is null when the library lacks the function,
  // returns nothing, or returns an algorithm without a 32-bit RAMCode image.
  auto pf = reinterpret_cast<XRELAY_ALGO_INFO_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_ALGO_INFO));
  auto p =
      pf ? static_cast<const XRELAYARM_ALGO_INFO*>(pf(Core, BankAddr, reinterpret_cast<const uint8_t*>(&g)))
         : nullptr;
  return p && p->apImage[XRELAYARM_ALGO_IMAGE_32] ? p : nullptr;
}

XRELAYARM_CFI_GEOMETRY _Geometry(uint32_t Type, uint32_t NumBits, uint32_t NumChips) {
  // The tag is copied with its terminating zero. BusBytes is the width of the whole bus: 16 bits ×
  // 2 chips gives 4.
  XRELAYARM_CFI_GEOMETRY g{};
  std::memcpy(g.acTag, "CFI", 4);
  g.Type = Type;
  g.BusBytes = NumBits / 8 * NumChips;
  g.NumChips = NumChips;
  return g;
}

/*
 * An external bank whose flash the programmer detects itself: for every bus organisation a
 * descriptor (304: bits per chip, chips, the bank base) before the RAMCode for it (303), whose
 * geometry the programmer fills in from its CFI query. False when the library has no RAMCode.
 */
bool _WriteCFIDetect(CfgWriter* w, uint32_t Core, uint32_t BankAddr, uint32_t RAMSize) {
  // With w null this only checks that the library has a RAMCode for all four organisations.
  // Callers run that dry run first, so a bank can be left out before any of its blocks exist. The
  // algorithm information comes from the last organisation probed and is written once, after all
  // pairs.
  static const uint8_t aaOrg[][2] = {{8, 1}, {16, 1}, {8, 2}, {16, 2}};
  const XRELAYARM_ALGO_INFO* pInfo = nullptr;
  for (const auto& Org : aaOrg) {
    XRELAYARM_CFI_GEOMETRY g = _Geometry(XRELAYARM_CFI_TYPE_AMD, Org[0], Org[1]);
    g.aRegion[0] = XRELAYARM_SECTOR_REGION{1, 0x10000, 0}; // the programmer's query replaces it
    pInfo = _LibraryAlgo(Core, BankAddr, g);
    if (pInfo == nullptr) return false;
    if (w == nullptr) continue;
    uint8_t ab[8] = {Org[0], Org[1], 0, 0};
    _PutU32(ab + 4, BankAddr);
    w->Block(STAMPER_ID_CFI_ORG, ab, sizeof(ab));
    _WriteRAMCodes(w, *pInfo, RAMSize);
  }
  if (w) _WriteRAMCodeInfo(w, *pInfo);
  return true;
}

// Command set of a flash device's list entry as the library's CFI type.
uint32_t _CFIType(uint8_t CommandSet) {
  // Command set 1 maps to Intel and 3 to Intel standard; every other value is treated as AMD.
  return CommandSet == 1   ? XRELAYARM_CFI_TYPE_INTEL
         : CommandSet == 3 ? XRELAYARM_CFI_TYPE_INTEL_STD
                           : XRELAYARM_CFI_TYPE_AMD;
}

// A bank that no algorithm programs is left out of the file: a warning, the rest is built.
void _ReportNoAlgorithm(int i, const PROJECT_BANK& b) {
  // This is only a warning: the bank gets no blocks and is not counted, and the file is still
  // built.
  if (b.acBankName[0]) {
    _WarnOutf("Could not find an algorithm for programming flash bank %d (%s). Please contact support to get "
              "one for this device.",
              i, b.acBankName);
  } else {
    _WarnOutf("Could not find an algorithm for programming flash bank %d. Please contact support to get one "
              "for this device.",
              i);
  }
}

enum { _BANK_WRITTEN = 0, _BANK_LEFT_OUT = 1 };
constexpr uint32_t _LOADER_KIND_CFI_SCRIPT = 13; // external CFI flash of the device, bus from its script

// An external bank: a named flash device, or one that the programmer detects. 0 written, 1 left
// out (reported).
int _WriteExternalBank(CfgWriter* w, int i, const PROJECT_BANK& b, uint32_t Core, uint32_t RAMSize) {
  // A chip count of 0 is treated as one chip.
  uint32_t NumChips = b.OrgNumChips ? b.OrgNumChips : 1;
  FLASH_DEVICE Dev{};
  // Auto-detect, or a device number unknown to FLASHDEV, takes the detect path: a dry run, then a
  // descriptor with no regions, then the RAMCodes per organisation.
  if (b.AutoDetect || FLASHDEV_GetDevice(b.Device, &Dev) < 0) {
    if (!_WriteCFIDetect(nullptr, Core, b.BaseAddr, RAMSize)) {
      _ReportNoAlgorithm(i, b);
      return _BANK_LEFT_OUT;
    }
    _WriteBankDescriptor(w, b, BankDesc{5, {1, 0}, 0, _DESC_CFI_DETECT, nullptr});
    _WriteCFIDetect(w, Core, b.BaseAddr, RAMSize);
    return _BANK_WRITTEN;
  }
  XRELAYARM_CFI_GEOMETRY g = _Geometry(_CFIType(Dev.aAlgoSel[0]), b.OrgNumBits, NumChips);
  // The library's geometry is scaled by the chip count. Example: 2 chips with 64 KiB sectors give
  // 128 KiB sectors on the bus.
  for (int r = 0; r < MCUDB_MAX_REGIONS && Dev.aRegion[r].NumSectors; r++)
    g.aRegion[r] = XRELAYARM_SECTOR_REGION{Dev.aRegion[r].NumSectors, Dev.aRegion[r].SectorSize * NumChips,
                                           Dev.aRegion[r].Offset * NumChips};
  const XRELAYARM_ALGO_INFO* pInfo = _LibraryAlgo(Core, b.BaseAddr, g);
  if (pInfo == nullptr) {
    _ReportNoAlgorithm(i, b);
    return _BANK_LEFT_OUT;
  }
  // The low two bits of CheckId go to bits 26 and 27, and the low bit of each of the four device
  // options goes to bits 1 to 4.
  uint32_t Flags = uint32_t(b.CheckId & 3) << 26;
  for (int k = 0; k < 4; k++)
    Flags |= uint32_t(Dev.aOption[k] & 1) << (k + 1);
  uint64_t Size = MCUDB_LAYOUT_GetSize(Dev.aRegion, int(NumChips), true);
  // The descriptor gets the unscaled regions, because _WriteBankDescriptor applies the chip
  // multiplier itself.
  _WriteBankDescriptor(w, b, BankDesc{5, {1, 0}, uint32_t(Size), Flags, Dev.aRegion});
  _WriteRAMCodes(w, *pInfo, RAMSize);
  _WriteRAMCodeInfo(w, *pInfo);
  return _BANK_WRITTEN;
}

// A bank of the device with the library's own RAMCode (kinds 1-4). 0, or -1 (reported).
int _WriteInternalBank(CfgWriter* w, int i, const PROJECT_BANK& b, const XRELAYARM_LOADER_DESC& Desc,
                       const CMSISInfo& Algo, uint32_t RAMSize) {
  auto pInfo = static_cast<const XRELAYARM_ALGO_INFO*>(Desc.pAlgoInfo);
  if (pInfo == nullptr || pInfo->apImage[XRELAYARM_ALGO_IMAGE_32] == nullptr) {
    APP_ErrorOutf("Internal error: Flash bank %d @ 0x%.8X has no ALGO_INFO struct", i, b.BaseAddr);
    return -1;
  }
  uint32_t Flags = _DESC_INTERNAL;
  if (pInfo->Flags & XRELAYARM_ALGO_FLAG_NEEDS_CLOCK) Flags |= _DESC_NEEDS_CLOCK;
  if (pInfo->papAPI && pInfo->papAPI[XRELAYARM_ALGO_API_SECURE]) Flags |= _DESC_CAN_SECURE;
  // Loader kinds 1 and 2 give descriptor kind 1; kinds 3 and 4 give kind 3.
  uint16_t Kind = Desc.LoaderKind <= 2 ? 1 : 3;
  _WriteBankDescriptor(w, b, BankDesc{Kind, {uint16_t(pInfo->AlgoNo), 0}, 0, Flags, Algo.aRegion});
  _WriteRAMCodes(w, *pInfo, RAMSize);
  _WriteRAMCodeInfo(w, *pInfo);
  return 0;
}

// A bank with a CMSIS-type loader. 0, or -1 (reported).
int _WriteCMSISTypeBank(CfgWriter* w, const PROJECT_BANK& b, const XRELAYARM_LOADER_DESC& Desc,
                        CMSISInfo Algo, MCUDB_ALGO_INFO* pAlgoInfo) {
  std::vector<uint8_t> LoaderPCode;
  if (Algo.sScriptFile && Algo.sScriptFile[0] && !_TranslateScript(Algo.sScriptFile, &LoaderPCode)) {
    APP_ErrorOutf(
        "Flash bank @ 0x%.8X: Failed to translate X-Relay script file associated with flash loader. "
        "X-Relay script file: %s",
        b.BaseAddr, Algo.sScriptFile);
    return -1;
  }
  // The device database keeps the loader without its RAMCode image: parse it again for the image.
  CMSISInfo Image{};
  if (MCUDB_ParseFlashLoader(int(Desc.LoaderKind), Desc.pImage, Desc.ImageSize, Desc.sAlgoFile,
                             reinterpret_cast<const SectorRegion*>(Desc.paSectors), Desc.sScriptFile, &Image,
                             0) < 0) {
    return -1;
  }
  Algo.pImage = Image.pImage;
  Algo.ImageSize = Image.ImageSize;
  // Without a flash module the two module values are 1 and 0.
  _WriteBankDescriptor(w, b, BankDesc{8, {1, 0}, 0, 0, Algo.aRegion});
  _WriteCMSISBank(w, Algo, pAlgoInfo, LoaderPCode);
  MCUDB_FreeCMSISInfo(&Image);
  return 0;
}

// The 300-series blocks of one enabled bank into w. 0 written, 1 left out, -1 refused (reported).
int _WriteBank(CfgWriter* w, int i, const PROJECT_CPU& C, const PROJECT_BANK& b) {
  uint32_t Core = MCUDB_GetCore(C.Device);
  // Banks that are not internal never consult the device database's loaders.
  if (!b.IsInternal) return _WriteExternalBank(w, i, b, Core, C.RAMSize);
  XRELAYARM_LOADER_DESC Desc{};
  CMSISInfo Algo{};
  MCUDB_ALGO_INFO* pAlgoInfo = nullptr;
  int iBank = _DeviceBank(C.Device, b.BaseAddr);
  // The parameters of a loader script are read for the loaders that take them.
  if (iBank < 0 || MCUDB_GetLoaderInfo(C.Device, iBank, b.acLoaderName, &Desc, &Algo) != 0 ||
      (Desc.LoaderKind != _LOADER_KIND_CFI_SCRIPT &&
       MCUDB_GetAlgoInfo(C.Device, iBank, b.acLoaderName, &Desc, &Algo, &pAlgoInfo) != 0)) {
    _ReportNoAlgorithm(i, b);
    return _BANK_LEFT_OUT;
  }
  // The guard calls MCUDB_FreeAlgoInfo(&pAlgoInfo) on every return path below, including when
  // pAlgoInfo stayed null.
  std::unique_ptr<MCUDB_ALGO_INFO*, void (*)(MCUDB_ALGO_INFO**)> FreeInfo(&pAlgoInfo, MCUDB_FreeAlgoInfo);
  switch (Desc.LoaderKind) {
  case MCUDB_LOADER_KIND_CMSIS_FILE:
  case MCUDB_LOADER_KIND_CMSIS_IMAGE:
    return _WriteCMSISTypeBank(w, b, Desc, Algo, pAlgoInfo);
  case 1:
  case 2:
  case 3:
  case 4:
    return _WriteInternalBank(w, i, b, Desc, Algo, C.RAMSize);
  case XRELAYARM_LOADER_KIND_RAMLESS:
    APP_ErrorOutf("Flash bank @ 0x%.8X with RAMLess flash loader is not supported in stand-alone mode",
                  b.BaseAddr);
    return -1;
  case _LOADER_KIND_CFI_SCRIPT: {
    // External CFI flash of the device, its bus told by the loader's script.
    MCUDB_CFI_CONFIG Cfg{};
    if (Desc.pCompiledScript == nullptr ||
        MCUDB_ReadCFIConfig(Desc.pCompiledScript, Desc.CompiledScriptSize, &Cfg) < 0 ||
        !_WriteCFIDetect(nullptr, Core, b.BaseAddr, C.RAMSize)) {
      _ReportNoAlgorithm(i, b);
      return _BANK_LEFT_OUT;
    }
    // The bus width and chip count come from the first two words of the script's configuration.
    // They are written through a copy, so the project's bank is left unchanged.
    PROJECT_BANK Bus = b;
    Bus.OrgNumBits = uint8_t(Cfg.aWord[0]);
    Bus.OrgNumChips = uint8_t(Cfg.aWord[1]);
    _WriteBankDescriptor(w, Bus, BankDesc{5, {1, 0}, 0, _DESC_CFI_DETECT, nullptr});
    _WriteCFIDetect(w, Core, b.BaseAddr, C.RAMSize);
    // The compiled script follows the detect RAMCodes as the bank's loader PCode.
    w->Block(STAMPER_ID_LOADER_PCODE, Desc.pCompiledScript, Desc.CompiledScriptSize);
    return _BANK_WRITTEN;
  }
  default:
    APP_ErrorOutf("Flash bank @ 0x%.8X is not supported in stand-alone mode", b.BaseAddr);
    return -1;
  }
}

int _WriteFlash(CfgWriter* w, const PROJECT_CPU& C, const PROJECT_FLASH& F) {
  // Banks are built in a separate writer so the count, which includes only written banks, can come
  // first. A bank refused with -1 stops the whole build.
  CfgWriter Banks; // the bank count comes first, and a bank without an algorithm is left out
  uint32_t NumWritten = 0;
  for (uint32_t i = 0; i < F.NumBanks; i++) {
    if (F.aBank[i].Disabled) continue;
    int r = _WriteBank(&Banks, int(i), C, F.aBank[i]);
    if (r < 0) return -1;
    NumWritten += r == _BANK_WRITTEN ? 1 : 0;
  }
  if (!Banks.Ok()) return -1;
  w->U32(STAMPER_ID_NUM_BANKS, NumWritten);
  w->Append(Banks);
  return 0;
}

// Result: 0 when the automatic sequence does not erase, 3 for erase types 3 and 4, 2 when a blank
// check runs before erasing the selected sectors, and 1 otherwise.
uint32_t _EraseMode(const PROJECT_PRODUCTION& P, const PROJECT_PERFORMANCE& Perf) {
  if (!P.AutoPerformsErase) return 0;
  if (P.EraseType == 3 || P.EraseType == 4) return 3;
  return Perf.PerfromBlankCheckPriorEraseSelectedSectors ? 2 : 1;
}

void _WriteProduction(CfgWriter* w, const PROJECT_PRODUCTION& P, const PROJECT_PERFORMANCE& Perf) {
  w->U8(STAMPER_ID_ERASE_MODE, _EraseMode(P, Perf));
  // The verify mode is 0 when the automatic sequence does not verify.
  w->U8(STAMPER_ID_VERIFY_MODE, P.AutoPerformsVerify ? Perf.VerifyType : 0);
  w->U8(410, P.AutoPerformsProgram);
  w->U8(415, P.AutoPerformsSecure);
  w->U8(417, P.AutoPerformsStartApp);
  w->U8(418, P.StartAppType);
  w->U8(420, P.ProgramSN);
  w->U32(421, P.SNAddr);
  w->U32(423, P.SNLen);
  w->U32(422, P.SNInc);
  w->U8(440, P.OverrideTimeouts);
  w->U32(441, P.TimeoutErase);
  w->U32(442, P.TimeoutProgram);
  w->U32(443, P.TimeoutVerify);
  w->U8(450, P.MonitorVTref);
  w->U32(451, P.MonitorVTrefMin);
  w->U32(452, P.MonitorVTrefMax);
  w->U8(453, P.EnableTargetPower);
  // The power-on delay and the fixed VTref are written as 0 when their switch is off, so the
  // programmer never sees a stale value.
  w->U32(430, P.EnableTargetPower ? P.TargetPowerDelay : 0);
  w->U32(454, P.EnableFixedVTref ? P.FixedVTref : 0);
}

/*********************************************************************
 * The data file
 */
uint32_t _NextPowerOf2(uint32_t v) {
  // The smallest power of two not below v, capped at 0x80000000. Example: 3000 gives 4096, and 0
  // gives 1.
  uint32_t p = 1;
  while (p < v && p < 0x80000000u)
    p <<= 1;
  return p;
}

int _Log2(uint32_t v) {
  // The exponent of the next power of two. Examples: 4096 gives 12, 3000 also gives 12, and 1
  // gives 0. It is only called with alignments up to STAMPER_ALIGN.
  int n = 0;
  while ((1u << n) < v)
    n++;
  return n;
}

// Block alignment of a bank, with its warnings.
uint32_t _Alignment(const STAMPER_DAT_BANK& b, bool Report) {
  // MinAlign 0 means the full block size. Only CMSIS banks have a non-power-of-two MinAlign
  // rounded up (768 becomes 1024), and any result is then capped at STAMPER_ALIGN. Report is true
  // only in the writing pass, so each warning appears once.
  uint32_t Align = b.MinAlign ? b.MinAlign : (uint32_t)STAMPER_ALIGN;
  if (b.IsCMSIS && b.MinAlign && (b.MinAlign & (b.MinAlign - 1)) != 0) {
    if (Report)
      APP_WarnOut("Flash bank @ specifies non power of 2 as MinAlign. Rounding up to next power of 2");
    Align = _NextPowerOf2(b.MinAlign);
  }
  if (Align > STAMPER_ALIGN) {
    if (Report)
      _WarnOutf(
          "Warning: Required MinAlign of 0x%.8X bytes exceeds max. Stamper DAT block size. Alignment will be "
          "changed to 0x%.8X bytes.",
          Align, (uint32_t)STAMPER_ALIGN);
    Align = STAMPER_ALIGN;
  }
  return Align;
}

// The data of one bank: the image inside its selected sectors, plus the erased serial-number
// area when production programming writes one there. Null when out of memory.
DataImage* _BankImage(DataImage* pImage, const STAMPER_DAT_BANK& b, const PROJECT_PRODUCTION* pProd) {
  // Only data inside the bank's selected sectors is kept.
  DataImage* p = DATAIMAGE_Create();
  if (p == nullptr || DATAIMAGE_MergeMasked(p, pImage, b.pSelected) < 0) {
    DATAIMAGE_Delete(p);
    return nullptr;
  }
  // The serial-number length is capped at 64 bytes. When the whole area lies inside the bank, any
  // byte the image lacks is filled with the bank's empty value, so that area always ends up in a
  // block. Example: SNAddr 0x1000 with SNLen 4 covers 0x1000 to 0x1003.
  if (pProd && pProd->ProgramSN && pProd->SNLen) {
    uint32_t Len = pProd->SNLen > 64 ? 64 : pProd->SNLen;
    uint64_t Last = (uint64_t)pProd->SNAddr + Len - 1;
    if (pProd->SNAddr >= b.First && Last <= b.Last) {
      for (uint32_t a = pProd->SNAddr; a <= Last; a++) {
        uint8_t v;
        if (DATAIMAGE_GetByte(p, a, &v) == -1) DATAIMAGE_WriteBytes(p, a, 1, &b.EmptyValue);
      }
    }
  }
  return p;
}

// One writer serves both passes. The counting pass runs with pFile null; the writing pass resets
// the counters and must reproduce the same byte count.
struct DatWriter {
  uint8_t* pFile = nullptr; // null: only count
  uint32_t NumBlocks = 0;
  uint32_t NumData = 0; // bytes of the blocks
  uint32_t H = 0;       // header size
  uint32_t Crc = 0;     // running CRC of the blocks
  // Scratch space for one block, at most STAMPER_ALIGN bytes.
  std::unique_ptr<uint8_t[]> pBlock{new uint8_t[STAMPER_ALIGN]};
};

// Last address of the first selected range that ends at or after Addr (0xFFFFFFFF: none).
uint32_t _SelectedEnd(DataImage* pSel, uint32_t Addr) {
  // Example: with ranges 0x0000–0x0FFF and 0x4000–0x4FFF, Addr 0x4100 gives 0x4FFF.
  for (uint32_t i = 0, n = DATAIMAGE_GetNumRanges(pSel); i < n; i++) {
    uint32_t Start, Len;
    DATAIMAGE_GetRange(pSel, i, &Start, &Len);
    if ((uint64_t)Start + Len - 1 >= Addr) return Start + Len - 1;
  }
  return 0xFFFFFFFFu;
}

// Cuts one bank's data into blocks; counts them, and with pFile set writes them.
void _Blocks(DatWriter* w, DataImage* pBank, const STAMPER_DAT_BANK& b, uint32_t Align) {
  // A bank with no data adds no blocks.
  if (DATAIMAGE_GetNumRanges(pBank) == 0) return;
  int Bits = _Log2(Align);
  uint32_t Addr = DATAIMAGE_GetStartAddr(pBank), End = DATAIMAGE_GetEndAddr(pBank);
  for (;;) {
    uint32_t BlockAddr = 0;
    uint32_t n = DATAIMAGE_GetBlock(pBank, Addr, End, Align - 1, b.EmptyValue, w->pBlock.get(), nullptr,
                                    &BlockAddr, STAMPER_ALIGN, Bits, Bits);
    if (n == 0) break;
    // A block never runs past the selected sectors it starts in, nor past the bank.
    uint32_t Last = std::min(_SelectedEnd(b.pSelected, BlockAddr), b.Last);
    if ((uint64_t)BlockAddr + n - 1 > Last) n = Last - BlockAddr + 1;
    if (w->pFile) {
      APP_LogOutf("Preparing DAT file range: 0x%.8X - 0x%.8X (%d bytes).", BlockAddr, BlockAddr + n - 1,
                  (int)n);
      // Blocks are packed back to back right after the header. Each entry holds the address, the
      // length, the file offset and the CRC over all blocks written so far, so the last entry's
      // CRC covers the whole data area.
      uint32_t Offset = w->H + w->NumData;
      std::memcpy(w->pFile + Offset, w->pBlock.get(), n);
      w->Crc = CRC32_Update(w->Crc, w->pBlock.get(), n);
      uint8_t* e = w->pFile + STAMPER_ENVELOPE_SIZE + STAMPER_DAT_ENTRY_SIZE * w->NumBlocks;
      _PutU32(e, BlockAddr);
      _PutU32(e + 4, n);
      _PutU32(e + 8, Offset);
      _PutU32(e + 12, w->Crc);
    }
    w->NumBlocks++;
    w->NumData += n;
    // The walk ends once a block reaches the bank's end address; otherwise it resumes at the byte
    // after the block.
    if ((uint64_t)BlockAddr + n - 1 >= End) break;
    Addr = BlockAddr + n;
  }
}

// Walks the enabled banks (a second pass writes what the first counted). -1 out of memory.
int _Pass(DatWriter* w, DataImage* pImage, const STAMPER_DAT_BANK* paBank, int NumBanks,
          const PROJECT_PRODUCTION* pProd) {
  // The disabled-bank warning is given only in the counting pass, and the alignment warnings only
  // in the writing pass, so each appears once.
  bool Write = w->pFile != nullptr;
  for (int i = 0; i < NumBanks; i++) {
    const STAMPER_DAT_BANK& b = paBank[i];
    if (b.Disabled) {
      if (!Write) _WarnOutf("Flash bank %d disabled, skipped.", b.Index);
      continue;
    }
    DataImage* pBank = _BankImage(pImage, b, pProd);
    if (pBank == nullptr) {
      APP_ErrorOut("Insufficient memory!");
      return -1;
    }
    _Blocks(w, pBank, b, _Alignment(b, Write));
    DATAIMAGE_Delete(pBank);
  }
  return 0;
}

// The project's banks as the builder takes them (selections as data-less ranges).
struct ProjectBanks {
  STAMPER_DAT_BANK a[PROJECT_MAX_BANKS]{};
  int n = 0;
  ~ProjectBanks() {
    for (int i = 0; i < n; i++)
      DATAIMAGE_Delete(a[i].pSelected);
  }
};

// Every bank gets a selection, even a disabled one, and n is raised before the null check, so the
// destructor also sees a failed entry. The empty value defaults to 0xFF; internal CMSIS-type banks
// take theirs and use the page size as MinAlign.
int _GetProjectBanks(ProjectBanks* p) {
  auto pFlash = std::make_unique<PROJECT_FLASH>();
  auto pCPU = std::make_unique<PROJECT_CPU>();
  auto pList = std::make_unique<BANK_LIST>();
  if (PROJECT_GetFlash(pFlash.get()) < 0 || PROJECT_GetCPU(pCPU.get()) < 0) return -1;
  PROJINFO_ToBankList(*pFlash, pCPU->Device, pList.get());
  for (int i = 0; i < pList->NumBanks; i++) {
    STAMPER_DAT_BANK& b = p->a[i];
    const PROJECT_BANK& s = pFlash->aBank[i];
    b.Index = i;
    b.Disabled = s.Disabled;
    b.EmptyValue = 0xFF;
    b.pSelected = DATAIMAGE_Create();
    p->n = i + 1;
    if (b.pSelected == nullptr) return -1;
    if (s.Disabled) continue;
    XRELAYARM_LOADER_DESC Desc{};
    CMSISInfo Algo{};
    if (s.IsInternal && _GetCMSISLoader(pCPU->Device, s, &Desc, &Algo)) {
      b.IsCMSIS = 1;
      b.EmptyValue = uint8_t(Algo.EmptyValue);
      b.MinAlign = Algo.PageSize;
    }
    if (BANK_GetRange(pList.get(), i, &b.First, &b.Last) < 0 ||
        BANK_GetSelectedRanges(pList.get(), i, b.pSelected) < 0) {
      return -1;
    }
  }
  return 0;
}

/*
 * The fit check where the flash operations provide none: data outside the selected sectors of
 * the enabled banks would not reach the programmer, so it is refused (no relocation is offered
 * here). Banks detected automatically have no known sectors: then nothing is checked.
 */
int _CheckFits(DataImage* pImage, const ProjectBanks& Banks) {
  auto pFlash = std::make_unique<PROJECT_FLASH>();
  PROJECT_GetFlash(pFlash.get());
  // An enabled auto-detected bank has no known sectors, so the whole check is skipped.
  for (uint32_t i = 0; i < pFlash->NumBanks; i++)
    if (!pFlash->aBank[i].Disabled && pFlash->aBank[i].AutoDetect) return 0;
  DataImage* pAll = DATAIMAGE_Create();
  if (pAll == nullptr) return -1;
  // Disabled banks add nothing to the union, because their selections were never filled.
  for (int b = 0; b < Banks.n; b++) {
    uint32_t Start, Len;
    for (uint32_t i = 0; DATAIMAGE_GetRange(Banks.a[b].pSelected, i, &Start, &Len); i++)
      DATAIMAGE_AddData(pAll, Start, Len, nullptr);
  }
  // Only the first image range outside the union is reported.
  int iRange = DATAIMAGE_FindUncontained(pAll, pImage, 0);
  DATAIMAGE_Delete(pAll);
  if (iRange < 0) return 0;
  uint32_t Start, Len;
  DATAIMAGE_GetRange(pImage, (uint32_t)iRange, &Start, &Len);
  APP_ErrorOutf("Selected Data (0x%X - 0x%X) does not fit into selected flash sectors.", Start,
                Start + Len - 1);
  return -1;
}

bool _AskPath(const char* sTitle, const char* sFilter, char* sPath, int PathSize) {
  APP_GUI_REQUESTS* pGUI = APP_GetGUI();
  // Without a GUI, or in command-line mode, no dialog is shown and the save fails.
  if (pGUI == nullptr || APP_IsCmdLineActive()) return false;
  SETTINGS_GetDataFilesDir(sPath, PathSize);
  if (pGUI->ShowFileDialogSave(sPath, PathSize, sTitle, sFilter, sFilter) != 0 || sPath[0] == 0) return false;
  // The chosen file's directory becomes the next starting directory.
  SETTINGS_SetDataFilesDir(sPath);
  return true;
}

// Builds and saves one of the two files; the texts name which.
struct SaveTexts {
  const char* sTitle;
  const char* sFilter;
  const char* sSaving;
  const char* sSaved;
  const char* sFailed;
};
// A null or empty path asks for one. The built buffer is freed on every path. The logged CRC
// covers the whole saved file, and the log section opened by APP_LogBegin is always closed.
int _Save(const char* sPath, const SaveTexts& t, int (*pfBuild)(STAMPER_FILE*), bool PCodes) {
  char acPath[512];
  UTIL_strcpy(acPath, sPath ? sPath : "", sizeof(acPath));
  if (acPath[0] == 0 && !_AskPath(t.sTitle, t.sFilter, acPath, sizeof(acPath))) return -1;
  char ac[640];
  UTIL_sprintf(ac, sizeof(ac), t.sSaving, acPath);
  APP_LogBegin(ac);
  STAMPER_FILE File{};
  int r = pfBuild(&File);
  if (r == 0) r = FILEIO_SaveFile(acPath, File.pData, File.NumBytes);
  if (r == 0 && PCodes) r = STAMPER_SavePCodes(acPath);
  if (r == 0) {
    UTIL_sprintf(ac, sizeof(ac), t.sSaved, CRC32_Update(0, File.pData, File.NumBytes));
    APP_LogCompleted(ac);
  } else {
    APP_ErrorOut(t.sFailed);
  }
  STAMPER_FreeFile(&File);
  APP_LogEnd(nullptr);
  return r;
}

} // namespace

void STAMPER_FreeFile(STAMPER_FILE* pFile) {
  // The record is left empty with no data and no bytes.
  SYS_MEM_Free(pFile->pData);
  pFile->pData = nullptr;
  pFile->NumBytes = 0;
}

uint32_t STAMPER_CalcCRC(const uint8_t* pData, uint32_t CoveredSize) {
  // The text area is always covered. The bytes from STAMPER_TEXT_SIZE up to STAMPER_ENVELOPE_SIZE
  // never are, and a CoveredSize at or below the envelope size covers only the text.
  uint32_t Crc = CRC32_Update(0, pData, STAMPER_TEXT_SIZE);
  if (CoveredSize > STAMPER_ENVELOPE_SIZE)
    Crc = CRC32_Update(Crc, pData + STAMPER_ENVELOPE_SIZE, CoveredSize - STAMPER_ENVELOPE_SIZE);
  return Crc;
}

int STAMPER_BuildConfigFile(STAMPER_FILE* pFile) {
  *pFile = STAMPER_FILE{};
  auto pTIF = std::make_unique<PROJECT_TIF>();
  auto pCPU = std::make_unique<PROJECT_CPU>();
  auto pFlash = std::make_unique<PROJECT_FLASH>();
  PROJECT_PRODUCTION Prod;
  PROJECT_PERFORMANCE Perf;
  // When any part of the project cannot be read, this is reported as no project being open.
  if (PROJECT_GetTIF(pTIF.get()) < 0 || PROJECT_GetCPU(pCPU.get()) < 0 ||
      PROJECT_GetFlash(pFlash.get()) < 0 || PROJECT_GetProduction(&Prod) < 0 ||
      PROJECT_GetPerformance(&Perf) < 0) {
    APP_ErrorOut("No project file opened.");
    return -1;
  }
  // The programmer runs the file's steps and production settings on its own: a setting no reading
  // can make right must not reach it either.
  if (PROJECT_CheckSettings(PROJECT_CHECK_ALL) > 0) return -1;
  // Sections are written in this order: envelope, interface, CPU, flash, production, end block. On
  // an early return pFile stays empty and the writer frees its buffer.
  CfgWriter w;
  uint8_t* pHeader = w.Header();
  if (pHeader == nullptr) return -1;
  _WriteText(pHeader, "Stamper Config File");
  if (_WriteInterface(&w, *pTIF) < 0 || _WriteCPU(&w, *pCPU) < 0 || _WriteFlash(&w, *pCPU, *pFlash) < 0)
    return -1;
  _WriteProduction(&w, Prod, Perf);
  if (!w.Ok()) return -1;
  return w.Finish(pFile);
}

int STAMPER_BuildDataFileEx(DataImage* pImage, const STAMPER_DAT_BANK* paBank, int NumBanks,
                            const PROJECT_PRODUCTION* pProd, STAMPER_FILE* pFile) {
  *pFile = STAMPER_FILE{};
  // Counting pass: the header size must be known before the buffer can be allocated and the blocks
  // placed.
  DatWriter w;
  if (_Pass(&w, pImage, paBank, NumBanks, pProd) < 0) return -1;
  // The header holds the envelope and one entry per block plus one spare, rounded up to the block
  // size. It is zeroed, so the spare entry after the last one reads as all zero.
  uint32_t H = _RoundUp((uint64_t)STAMPER_DAT_ENTRY_SIZE * w.NumBlocks + STAMPER_ENVELOPE_SIZE +
                            STAMPER_DAT_ENTRY_SIZE,
                        STAMPER_ALIGN);
  uint64_t Size = (uint64_t)H + w.NumData;
  if (Size > 0xFFFFFFFFull) {
    APP_ErrorOut("Insufficient memory!");
    return -1;
  }
  uint8_t* pData = static_cast<uint8_t*>(SYS_MEM_Alloc((size_t)Size, "APP: DAT file buffer"));
  if (pData == nullptr) {
    APP_ErrorOut("Insufficient memory!");
    return -1;
  }
  std::memset(pData, 0, H);
  _WriteText(pData, "Stamper Data File");
  uint32_t NumCounted = w.NumData;
  w.pFile = pData;
  w.H = H;
  w.NumBlocks = 0;
  w.NumData = 0;
  // If the second pass produces a different amount of data than was counted, the buffer is
  // discarded.
  if (_Pass(&w, pImage, paBank, NumBanks, pProd) < 0 || w.NumData != NumCounted) {
    SYS_MEM_Free(pData);
    return -1;
  }
  // For the data file both the size field and the CRC cover only the header; the block data is
  // covered by the entries' running CRC.
  _Seal(pData, H, H);
  pFile->pData = pData;
  pFile->NumBytes = (uint32_t)Size;
  return 0;
}

int STAMPER_BuildDataFile(STAMPER_FILE* pFile) {
  *pFile = STAMPER_FILE{};
  SYS_MUTEX* pLock = APP_GetAppLock();
  // The application lock is held for the whole build, so the current image and the project stay
  // the same between the checks and both passes.
  if (pLock) SYS_MUTEX_Lock(pLock, -1);
  DataImage* pImage = DATAJOBS_GetCurImage();
  int r = -1;
  if (pImage == nullptr) {
    APP_ErrorOut("No data file open. Please ensure that you have opened a data file.");
  } else {
    ProjectBanks Banks;
    PROJECT_PRODUCTION Prod;
    if (_GetProjectBanks(&Banks) < 0 || PROJECT_GetProduction(&Prod) < 0) {
      APP_ErrorOut("Insufficient memory!");
    } else if (_Hooks.pfCheckDataFits ? _Hooks.pfCheckDataFits(pImage) == 0
                                      : _CheckFits(pImage, Banks) == 0) {
      r = STAMPER_BuildDataFileEx(pImage, Banks.a, Banks.n, &Prod, pFile);
    }
  }
  if (pLock) SYS_MUTEX_Unlock(pLock);
  return r;
}

int STAMPER_SavePCodes(const char* sCfgPath) {
  static const char* const asName[STAMPER_NUM_PCODES] = {"Reset", "Connect", "Unsecure",
                                                         "Setup", "Device",  "DeviceUser"};
  auto pCPU = std::make_unique<PROJECT_CPU>();
  PCodes Blobs;
  if (PROJECT_GetCPU(pCPU.get()) < 0 || _GetPCodes(*pCPU, &Blobs) < 0) return -1;
  if (!Blobs.Any()) {
    APP_LogOut("Saving PCodes... Skipped, no PCodes available");
    return 0;
  }
  APP_LogOut("Saving PCodes...");
  // The PCode directory is the configuration path with its extension removed: "/x/a.cfg" gives
  // "/x/a". A dot followed by a later '/' belongs to a directory name and is kept.
  std::string Dir = sCfgPath;
  size_t Dot = Dir.rfind('.');
  if (Dot != std::string::npos && Dir.find('/', Dot) == std::string::npos) Dir.resize(Dot);
  if (!SYS_FILE_IsDir(Dir.c_str()) && SYS_DIR_Create(Dir.c_str()) != 0) {
    APP_ErrorOutf("Could not create \"%s\".", Dir.c_str());
    return -1;
  }
  for (int i = 0; i < STAMPER_NUM_PCODES; i++) {
    if (Blobs.a[i].empty()) continue;
    // Each non-empty slot becomes "<name>.pex" in that directory. A failed write stops the loop
    // and leaves the files already saved in place.
    std::string Path = Dir + "/" + asName[i] + ".pex";
    if (FILEIO_SaveFile(Path.c_str(), Blobs.a[i].data(), uint32_t(Blobs.a[i].size())) < 0) return -1;
    APP_LogOutf("Saved PCode file [%s].", Path.c_str());
  }
  APP_LogOut("Saved all PCodes successfully");
  return 0;
}

int STAMPER_SaveConfigFile(const char* sPath) {
  static const SaveTexts t = {"Save configuration file", "Configuration files (*.cfg)",
                              "Saving config file [%s] ...", "Config file saved successfully (CRC: 0x%.8X)",
                              "Failed to save config file"};
  // Only the configuration file also saves the PCodes beside itself.
  return _Save(sPath, t, STAMPER_BuildConfigFile, true);
}

int STAMPER_SaveDataFile(const char* sPath) {
  static const SaveTexts t = {"Save data file", "Data files (*.dat)", "Saving data file [%s] ...",
                              "Data file saved successfully (CRC: 0x%.8X)", "Failed to save data file"};
  return _Save(sPath, t, STAMPER_BuildDataFile, false);
}

void STAMPER_SetHooks(const STAMPER_HOOKS* pHooks) {
  // Null clears all hooks. The set is copied, so the caller's struct need not outlive this call.
  _Hooks = pHooks ? *pHooks : STAMPER_HOOKS{};
}
const STAMPER_HOOKS* STAMPER_GetHooks(void) {
  // The pointer is to the live hook set, so it reflects later STAMPER_SetHooks calls.
  return &_Hooks;
}
