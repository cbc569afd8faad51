/*
 * FLASH_External - the External (Normal) module: CFI query and parsing, the RAMCode of the probe
 * library for the command set, and the operations as requests of the RAMCode runner.
 */
#include "flash/FLASH_External.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "flash/FLASH_Common.h"
#include "flash/RAMCODE_Runner.h"
#include "mcudb/MCUDB_Layout.h"
#include "probe/PROBE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// Millisecond timeouts for the RAMCode requests and the largest buffer size offered to the RAMCode
// layout. TIMEOUT_CHIP_MS applies only to a whole-chip erase. MAX_WORK_RAM is passed as the buffer
// size in _PrepareTarget.
enum : uint32_t {
  TIMEOUT_PREPARE_MS = 2000,
  TIMEOUT_DEFAULT_MS = 10000,
  TIMEOUT_SLOW_MS = 30000,
  TIMEOUT_CHIP_MS = 120000,
  MAX_WORK_RAM = 0x100000,
};

// Contact text appended to the unsupported-configuration message in FLASH_EXT_ReadCFI.
const char* const SUPPORT_ADDRESS = "support@t-forge.dev";

// State of one External bank. The first _QueryGeometry call fills Geometry, pInfo and the
// inherited aRegion, and later calls reuse them. Each _PrepareTarget rebuilds Runner from pInfo.
struct ExtModule final : FlashModuleBase {
  uint8_t abOrg[4]; // auto-detect, check-id, bits per chip, chips
  // Set only after a successful query, so a failed query is retried by the next operation.
  bool HaveGeometry;
  XRELAYARM_CFI_GEOMETRY Geometry;
  // Algorithm description returned by the probe library for the parsed geometry. Runner is built
  // from it.
  const XRELAYARM_ALGO_INFO* pInfo;
  // Filled on first use.
  RAMCodeRunner Runner;
  // Counts runs of the start callback in _PrepareTarget. Every run after the first logs that the
  // RAM check is skipped.
  int NumDownloads;

  // Releases the image copy held by the runner from the last preparation.
  ~ExtModule() override { RAMCODE_Free(&Runner); }
  const char* Name() const override { return FLASH_ModuleExternal.sName; }
  int Prepare(FlashModuleHandle* pHandle, uint32_t NumBytes) override;
  int Restore(FlashModuleHandle* pHandle) override;
  int Program(FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) override;
  int EraseSectors(FlashModuleHandle* pHandle, uint32_t FirstSector, uint32_t NumSectors) override;
  int GetEmptyValue(uint32_t BankAddr) override;
  bool Offers(int Func) const override;
  int EraseChip(FlashModuleHandle* pHandle) override;
  int CRC(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pCompare,
          uint32_t* pCRC) override;
  int GetFlashInfo(FlashModuleHandle* pHandle, FLASH_LAYOUT* pLayout) override;
  int BlankCheck(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes) override;
  int GetCFIGeometry(FlashModuleHandle* pHandle, XRELAYARM_CFI_GEOMETRY* pGeometry) override;
};

// Error texts used by the shared bracket helpers when saving or restoring registers or RAM fails.
const FLASH_BRACKET_ROW _Row = {
    .sSaveFailed = "Failed to preserve CPU registers. Could not prepare target for flash programming.",
    .sRestoreFailed = "Could not restore target.",
    .sRAMRestoreFailed = "FLASH_INTERN: Could not restore target RAM.",
};

// The format attribute lets printf-style arguments be checked against sFormat.
void _Out(FLASH_ERROR_FUNC* pf, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
void _Out(FLASH_ERROR_FUNC* pf, const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  UTIL_vOutf(pf, sFormat, Args);
  va_end(Args);
}
// An organisation byte of 0 chips is treated as 1, so the bus-width and de-interleave arithmetic
// never multiplies by zero.
uint32_t _NumChips(const ExtModule* st) {
  return st->abOrg[3] < 1 ? 1 : st->abOrg[3];
}

/*********************************************************************
 * CFI query
 */
// Writes Value in Bytes bytes at Addr; 0 or negative.
int _Write(uint32_t Addr, int Bytes, uint32_t Value) {
  // A width of 1 or 2 selects a byte or halfword write. Any other width, including 4, writes a
  // full word.
  switch (Bytes) {
  case 1:
    return XRELAYARM_WriteU8(Addr, uint8_t(Value));
  case 2:
    return XRELAYARM_WriteU16(Addr, uint16_t(Value));
  default:
    return XRELAYARM_WriteU32(Addr, Value);
  }
}

// The CFI information, its geometry and the RAMCode for it; 0, or -1 (reported).
int _QueryGeometry(ExtModule* st) {
  // Cached after the first success. Program, erase, GetFlashInfo and GetCFIGeometry all call this
  // first.
  if (st->HaveGeometry) return 0;
  uint8_t aaQuery[2][FLASH_EXT_QUERY_BYTES];
  // abOrg[2] is bits per chip and abOrg[3] the chip count. For example, 16 bits and 2 chips read
  // through the config with code 216.
  int NumBits = st->abOrg[2], NumChips = int(_NumChips(st));
  if (FLASH_EXT_ReadCFI(st->BankAddr, NumBits, NumChips, aaQuery, st->Host.pfErrorOut) < 0) return -1;
  // Bus width in bytes, for example 16 / 8 * 2 = 4. The parse and the read-array write below use
  // it.
  uint32_t BusBytes = uint32_t(NumBits / 8 * NumChips);
  XRELAYARM_CFI_GEOMETRY g;
  if (FLASH_EXT_ParseCFI(aaQuery, NumChips, BusBytes, &g, st->Host.pfErrorOut, st->Host.pfLog) < 0) return -1;
  // The geometry struct is handed to the library's algo-info function as raw bytes. A missing
  // function or a null answer both mean no algorithm.
  auto pf = reinterpret_cast<XRELAY_ALGO_INFO_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_ALGO_INFO));
  auto pInfo = pf ? static_cast<const XRELAYARM_ALGO_INFO*>(
                        pf(st->Target.Core, st->BankAddr, reinterpret_cast<const uint8_t*>(&g)))
                  : nullptr;
  if (pInfo == nullptr) {
    _Error(st, "Read CFI info: No flash algorithm available for this CFI flash device");
    return -1;
  }
  // Intel parts are left in read-array mode.
  if ((g.Type == XRELAYARM_CFI_TYPE_INTEL || g.Type == XRELAYARM_CFI_TYPE_INTEL_STD) && BusBytes > 1) {
    // The read-array command is replicated per chip lane: 0xFF * 0x0101 = 0xFFFF on a 2-byte,
    // 2-chip bus, and 0xFF * 0x00010001 = 0x00FF00FF on a 4-byte bus. A single 8-bit chip
    // (BusBytes 1) gets no write.
    uint32_t Repl = NumChips == 2 ? (BusBytes == 2 ? 0x0101u : 0x00010001u) : 1u;
    _Write(st->BankAddr, int(BusBytes), 0xFFu * Repl);
  }
  // Geometry and pInfo are stored only once every step has succeeded. A failure leaves the module
  // unchanged.
  st->Geometry = g;
  st->pInfo = pInfo;
  // Clears entries left over from the previous layout. The copy stops at the first region with no
  // sectors, so trailing entries must already be zero.
  std::memset(st->aRegion, 0, sizeof(st->aRegion));
  for (int i = 0; i < MCUDB_MAX_REGIONS && g.aRegion[i].NumSectors; i++) {
    st->aRegion[i] = SectorRegion{g.aRegion[i].NumSectors, g.aRegion[i].SectorSize, g.aRegion[i].Offset};
  }
  // Set after aRegion is filled, because _GetSpan and _GetSector in the operations read aRegion.
  st->HaveGeometry = true;
  return 0;
}

/*********************************************************************
 * Requests
 */
/*********************************************************************
 * Prepare and restore
 */
// The outermost prepare: geometry, layout, registers and RAM saved, clock, RAMCode downloaded
// and its Prepare run. 0, or -1 (reported).
int _PrepareTarget(ExtModule* st, FlashModuleHandle* pHandle, uint32_t NumBytes) {
  // The query must come first, because it supplies pInfo for the runner setup below.
  if (_QueryGeometry(st) < 0) return -1;
  RAMCODE_Free(&st->Runner); // the image copy of the previous preparation
  // The runner is rebuilt from pInfo on each preparation, in foreground mode.
  RAMCODE_InitProbeAlgo(&st->Runner, st->pInfo, false);
  st->Runner.pfAbort = st->Host.pfIsAborted;
  st->Runner.pfErrorOut = st->Host.pfErrorOut;
  st->Runner.pfReadMem = st->Host.pfReadMem;
  // The core setup must succeed before the layout is calculated.
  bool IsAArch64 = FLASH_IsAArch64(st->Target.Core);
  if (RAMCODE_SetCore(&st->Runner, XRELAYARM_GetDeviceFamily(), st->Target.Core, IsAArch64) < 0) return -1;
  // Lays out the RAMCode in target RAM with at most MAX_WORK_RAM of buffer and a single buffer.
  // The return value is the number of bytes of RAM used.
  int Usage = RAMCODE_CalcProbeLayout(&st->Runner, FLASH_RAMForLayout(&st->Runner, &st->Target, NumBytes),
                                      MAX_WORK_RAM, 1);
  if (Usage < 0) {
    _Error(st, "Failed to prepare RAMCode using RAM");
    return -1;
  }
  _Log(st, "RAM usage = %d Bytes", Usage);
  // Registers are saved before any target RAM is claimed or code is run.
  if (FLASH_SaveRegs(&st->Bracket, &_Row, &st->Host, pHandle, st->Target.Core) < 0) return -1;
  // Unless the handle opts out, exactly the Usage bytes at RAMAddr are registered to be preserved.
  if (!pHandle->NoSaveRAM && XRELAYARM_WA_AddRange(st->Target.RAMAddr, uint32_t(Usage)) < 0) {
    _Error(st, "Failed to prepare RAMCode using RAM");
    return -1;
  }
  // A result of 0 means the core cannot be measured, and a negative result means the measurement
  // failed. This module rejects both, because a clock is required.
  int Hz = XRELAYARM_MeasureCPUSpeedEx(st->Target.RAMAddr, 0, 0);
  if (Hz == 0) {
    _Error(st, "Auto detection of CPU clock frequency is not supported for this core");
    return -1;
  }
  if (Hz < 0) {
    _Error(st, "Failed to measure CPU clock frequency");
    return -1;
  }
  st->ClockHz = uint32_t(Hz);
  // Downloads and starts the RAMCode's Prepare. The callback counts downloads so that only the
  // first one is unannounced.
  return FLASH_StartProbeAlgo(st, TIMEOUT_PREPARE_MS, true, "Failed to prepare RAMCode using RAM", [st] {
    if (st->NumDownloads++ > 0) _Log(st, "Not first flash download, checking target RAM skipped");
  });
}

// Undoes _PrepareTarget through the shared restore, with the same prepare timeout.
int _RestoreTarget(ExtModule* st, FlashModuleHandle* pHandle) {
  return FLASH_RestoreProbeAlgo(st, pHandle, TIMEOUT_PREPARE_MS);
}

// Prepare and restore steps shared by every bracketed operation. Unlike the internal module, this
// module has no separate setup step.
const FLASH_BRACKET_STEPS<ExtModule> _Steps = {
    .Row = _Row,
    .pRunner = &ExtModule::Runner,
    .pfPrepareTarget = _PrepareTarget,
    .pfRestoreTarget = _RestoreTarget,
};

/*********************************************************************
 * Operations
 */
int _ProgramRange(ExtModule* st, FlashModuleHandle* pHandle, uint32_t Addr, const uint8_t* p,
                  uint32_t NumBytes) {
  // Filled by FLASH_ProbeProgramPlan with the chunk size, the per-request timeout and whether
  // chunks may be skipped.
  uint32_t Chunk = 0, Timeout = 0;
  bool MaySkip = false;
  FLASH_ProbeProgramPlan(st, pHandle, &Chunk, &Timeout, &MaySkip);
  // 0xFF is the erased value of this module, presumably used to decide whether a chunk may be
  // skipped when MaySkip is set.
  return FLASH_ProgramRange(st, Addr, p, NumBytes, Chunk, 0xFF, MaySkip, "Programming range 0x%.8X - 0x%.8X",
                            [&](uint32_t a, const uint8_t* pChunk, uint32_t n) {
                              // One program request per chunk, with a as the chunk's target
                              // address.
                              RAMCODE_REQUEST Req = _ProgramRequest(st, Timeout, a, pChunk, n);
                              int32_t Result = 0;
                              if (RAMCODE_Run(&st->Runner, &Req, &Result) < 0) return -1;
                              // Any nonzero status from the RAMCode counts as failure here, unlike
                              // the internal module's extra success codes.
                              if (Result == 0) return 0;
                              _Error(st, "Programming failed @ address 0x%.8X %s", a,
                                     FLASH_StatusText(Result).c_str());
                              return -1;
                            });
}

int ExtModule::Prepare(FlashModuleHandle* pHandle, uint32_t NumBytes) {
  return FLASH_Prepare(_Steps, this, pHandle, NumBytes);
}

int ExtModule::Restore(FlashModuleHandle* pHandle) {
  return FLASH_Restore(_Steps, this, pHandle);
}

int ExtModule::Program(FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) {
  // An empty request succeeds without querying the flash or touching the target.
  if (pReq->NumSectors == 0) return 0;
  // The span below is computed from aRegion, which only the query fills.
  if (_QueryGeometry(this) < 0) return -1;
  uint32_t First = 0, NumBytes = 0;
  // First and NumBytes cover the requested sectors. NumBytes also sizes the RAM layout through the
  // bracket.
  if (_GetSpan(this, pReq->FirstSector, pReq->NumSectors, &First, &NumBytes) < 0) return -1;
  return FLASH_Bracket(_Steps, this, pHandle, pHandle->OpCode, NumBytes,
                       [&](ExtModule* s) { return _ProgramRange(s, pHandle, First, pReq->pData, NumBytes); });
}

// Erases one sector per RAMCode request, so a failure names the exact sector.
int ExtModule::EraseSectors(FlashModuleHandle* pHandle, uint32_t First, uint32_t Count) {
  if (_QueryGeometry(this) < 0) return -1;
  return FLASH_Bracket(_Steps, this, pHandle, pHandle->OpCode, 0, [&](ExtModule* s) {
    // A Count of 0 runs no request, but the bracket still prepares and restores.
    for (uint32_t n = First; n < First + Count; n++) {
      // Abort is polled between sectors, never within a request.
      if (_IsAborted(s)) return -1;
      uint32_t Addr = 0, Size = 0;
      if (_GetSector(s, n, &Addr, &Size) < 0) return -1;
      _Progress(s, Size, "Erasing range 0x%.8X - 0x%.8X", Addr, Addr + Size - 1);
      // A configured erase timeout from the target takes effect through FLASH_Timeout. Otherwise
      // 10 s applies, or 30 s on a slow target.
      RAMCODE_REQUEST Req =
          _Request(s, "erasing sector",
                   FLASH_Timeout(s->Target.TimeoutErase, _IsSlow(s) ? TIMEOUT_SLOW_MS : TIMEOUT_DEFAULT_MS),
                   RAMCODE_OP_ERASE);
      // The RAMCode works with offsets from the bank start. For example, a sector at BankAddr +
      // 0x20000 is sent as Offset 0x20000 with Value 1 (one sector) and Length equal to its size.
      Req.Offset = Addr - s->BankAddr;
      Req.Value = 1;
      Req.Length = Size;
      int32_t Result = 0;
      if (RAMCODE_Run(&s->Runner, &Req, &Result) < 0) return -1;
      if (Result != 0) {
        _Error(s, "Failed to erase sectors %d @ address 0x%.8X %s", int(n), Addr,
               FLASH_StatusText(Result).c_str());
        return -1;
      }
    }
    return 0;
  });
}

// The query runs first so that aRegion gives the chip size for the progress report.
int ExtModule::EraseChip(FlashModuleHandle* pHandle) {
  if (_QueryGeometry(this) < 0) return -1;
  return FLASH_Bracket(_Steps, this, pHandle, pHandle->OpCode, 0, [&](ExtModule* s) {
    // Total byte size of all regions, used only for the progress text.
    uint64_t Size = MCUDB_LAYOUT_GetSize(s->aRegion, 1, true);
    _Progress(s, uint32_t(Size), "Erasing chip 0x%.8X - 0x%.8X", s->BankAddr,
              uint32_t(s->BankAddr + Size - 1));
    // The erase request carries no offset or length and covers the whole chip, with a default
    // timeout of 120 s.
    RAMCODE_REQUEST Req =
        _Request(s, "erasing chip", FLASH_Timeout(s->Target.TimeoutErase, TIMEOUT_CHIP_MS), RAMCODE_OP_ERASE);
    int32_t Result = 0;
    if (RAMCODE_Run(&s->Runner, &Req, &Result) < 0) return -1;
    if (Result != 0) {
      _Error(s, "Failed to erase chip %s", FLASH_StatusText(Result).c_str());
      return -1;
    }
    return 0;
  });
}

// Delegates to the shared probe blank check with the handle's operation code and the default
// timeout.
int ExtModule::BlankCheck(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes) {
  return FLASH_ProbeBlankCheck(_Steps, this, pHandle, pHandle->OpCode, Addr, NumBytes, TIMEOUT_DEFAULT_MS);
}

// CRC over the range by RAMCode. If pCompare is given, the host-side FLASH_HostCRC is presumably
// computed for comparison.
int ExtModule::CRC(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pCompare,
                   uint32_t* pCRC) {
  return FLASH_SumOp(_Steps, this, pHandle, pHandle->OpCode, false, RAMCODE_OP_CALC_CRC, "calculating CRC",
                     Addr, NumBytes, pCompare, pCRC, FLASH_HostCRC);
}

// Runs the query if needed. The layout is then the cached CFI regions, with 0xFF as the erased
// value.
int ExtModule::GetFlashInfo(FlashModuleHandle*, FLASH_LAYOUT* pLayout) {
  if (_QueryGeometry(this) < 0) return -1;
  pLayout->EmptyValue = 0xFF;
  std::memcpy(pLayout->aRegion, aRegion, sizeof(pLayout->aRegion));
  return 0;
}

// Returns the cached parsed CFI geometry, querying first if needed.
int ExtModule::GetCFIGeometry(FlashModuleHandle*, XRELAYARM_CFI_GEOMETRY* pGeometry) {
  if (_QueryGeometry(this) < 0) return -1;
  *pGeometry = Geometry;
  return 0;
}

// Optional functions of this module. Checksum and Sync are not offered.
bool ExtModule::Offers(int Func) const {
  switch (Func) {
  case FLASH_FUNC_ERASE_CHIP:
  case FLASH_FUNC_CRC:
  case FLASH_FUNC_CFI_GEOMETRY:
  case FLASH_FUNC_GET_FLASH_INFO:
  case FLASH_FUNC_BLANK_CHECK:
    return true;
  default:
    return false;
  }
}

// Creates the module for one bank. The organisation bytes are copied from the bank context and may
// be overridden by a CFI configuration.
FlashModule* _Open(const FLASH_BANK_CONTEXT* pCtx, FLASH_ERROR_FUNC* pfErrorOut) {
  auto st = FLASH_NewModule<ExtModule>(pCtx, pfErrorOut, "FLASH_EXTERNAL: Module state");
  if (st == nullptr) return nullptr;
  // The four bytes are auto-detect, check-id, bits per chip and chip count, as on abOrg.
  std::memcpy(st->abOrg, pCtx->abOrg, sizeof(st->abOrg));
  // A configured CFI setup forces auto-detect on and takes bits per chip and chip count from its
  // first two words.
  if (pCtx->CFIConfig.IsSet) { // kind 13: bits per chip and chips from the loader's script
    st->abOrg[0] = 1;
    st->abOrg[2] = uint8_t(pCtx->CFIConfig.aWord[0]);
    st->abOrg[3] = uint8_t(pCtx->CFIConfig.aWord[1]);
  }
  return st;
}

// The erased value is 0xFF for every bank address.
int ExtModule::GetEmptyValue(uint32_t) {
  return 0xFF;
}

// A region entry of the query: blocks and block size of one chip.
SectorRegion _RegionAt(const uint8_t* q, int i) {
  // Each entry is 4 bytes starting at query byte 0x2D: a 16-bit block count minus one, then a
  // 16-bit block size in units of 256 bytes.
  const uint8_t* e = q + 0x2D + 4 * i;
  // For example, e = {0x3F, 0x00, 0x00, 0x01} gives 0x100 * 256 = 65536 bytes per block and 0x3F +
  // 1 = 64 blocks.
  uint32_t Size = uint32_t(e[2] | e[3] << 8) * 256;
  // A size field of zero becomes 128 bytes. The returned Offset is always 0.
  return SectorRegion{uint32_t(e[0] | e[1] << 8) + 1, Size ? Size : 128, 0};
}

// The geometry of one chip; 0, or -1 (reported).
int _ParseChip(const uint8_t* q, int NumChips, uint32_t BusBytes, XRELAYARM_CFI_GEOMETRY* g,
               FLASH_ERROR_FUNC* pfErrorOut, FLASH_LOG_FUNC* pfLog) {
  // Query bytes 0x10 to 0x12 must read "QRY". Otherwise no CFI device answered.
  if (q[0x10] != 'Q' || q[0x11] != 'R' || q[0x12] != 'Y') {
    _Out(pfErrorOut, "Could not find CFI compliant flash device");
    return -1;
  }
  // Zeroes all fields, so unfilled regions and fields compare equal in FLASH_EXT_ParseCFI's memcmp
  // of two chips.
  std::memset(g, 0, sizeof(*g));
  std::memcpy(g->acTag, "CFI", 4);
  g->BusBytes = BusBytes;
  g->NumChips = uint32_t(NumChips);
  // The 16-bit primary command set ID selects the type: 1 gives Intel, 3 gives Intel standard, and
  // anything else gives the AMD type.
  uint32_t Primary = uint32_t(q[0x13] | q[0x14] << 8);
  g->Type = Primary == 1   ? XRELAYARM_CFI_TYPE_INTEL
            : Primary == 3 ? XRELAYARM_CFI_TYPE_INTEL_STD
                           : XRELAYARM_CFI_TYPE_AMD;
  // Byte 0x2A is the log2 of the write buffer size per chip. Zero means no buffer, and
  // WriteBufferSize stays 0.
  uint32_t BufShift = q[0x2A];
  // For example, a shift of 5 with 2 chips gives 32 * 2 = 64 bytes.
  if (BufShift) g->WriteBufferSize = (1u << BufShift) * uint32_t(NumChips);
  // Only the AMD type with a buffer larger than 16 bytes per chip moves to the buffered AMD type.
  if (g->Type == XRELAYARM_CFI_TYPE_AMD && BufShift && (1u << BufShift) > 16) {
    g->Type = XRELAYARM_CFI_TYPE_AMD_BUFFER;
    g->WriteBufferSize = 1u << (BufShift + uint32_t(NumChips / 2));
  }
  // Byte 0x27 is the log2 of the device size. The mask keeps the shift below 32.
  uint64_t DeviceSize = uint64_t(1) << (q[0x27] & 31);
  // At most 8 region entries are read, whatever the device reports.
  int NumRegions = q[0x2C] > 8 ? 8 : q[0x2C];
  // Address of the extended query table. The flag byte at the position matching each address
  // decides whether regions are listed from the last one.
  uint32_t Ext = uint32_t(q[0x15] | q[0x16] << 8);
  bool FromLast = (Ext == 0x40 && q[0x4F] == 3) || (Ext == 0x41 && q[0x47] == 1);
  int n = 0;
  for (int i = 0; i < NumRegions; i++) {
    // With FromLast, entries are read in reverse, so aRegion comes out in address order.
    SectorRegion r = _RegionAt(q, FromLast ? NumRegions - 1 - i : i);
    // The block size is multiplied by NumChips, because side-by-side chips form one erase block
    // across the bus.
    g->aRegion[n++] = XRELAYARM_SECTOR_REGION{r.NumSectors, r.SectorSize * uint32_t(NumChips), 0};
    // Both sides for the whole bus: the region of all chips against the device size of all chips.
    if (uint64_t(r.NumSectors) * r.SectorSize * uint32_t(NumChips) == DeviceSize * uint32_t(NumChips)) {
      // Entries after a region that already covers the device are ignored. A log message is
      // written only if there were more.
      if (NumRegions > i + 1) {
        _Out(pfLog, "Found %d regions, but region %d already occupies the whole flash.", NumRegions, i + 1);
      }
      break;
    }
  }
  // With no region entries, the whole device becomes one sector of DeviceSize * NumChips.
  if (n == 0) g->aRegion[0] = XRELAYARM_SECTOR_REGION{1, uint32_t(DeviceSize) * uint32_t(NumChips), 0};
  return 0;
}

} // namespace

// Reads the CFI query of the bank at b for the supported widths and chip counts, and splits it
// into per-chip query bytes.
int FLASH_EXT_ReadCFI(uint32_t b, int NumBits, int NumChips, uint8_t aaQuery[2][FLASH_EXT_QUERY_BYTES],
                      FLASH_ERROR_FUNC* pfErrorOut) {
  // Bytes not read stay at 0xFF.
  std::memset(aaQuery, 0xFF, 2 * FLASH_EXT_QUERY_BYTES);
  // Encodes the organisation as one number. For example, 16 bits and 1 chip gives 116, and 16 bits
  // and 2 chips gives 216.
  int Code = NumBits + 100 * NumChips;
  struct Config {
    int Code;
    int Bytes;          // width of the commands and of one read unit
    uint32_t QueryAddr; // where the query command goes
    uint32_t Query, Array, Reset;
    uint32_t ReadAddr; // first unit read
    uint32_t NumUnits;
  };
  // One row per supported organisation. Command values are already replicated per chip lane, and
  // addresses are scaled to the bus width.
  static const Config _aConfig[] = {
      {108, 1, 0xAA, 0x98, 0xFF, 0xF0, 0x20, 256},
      {116, 2, 0xAA, 0x98, 0xFF, 0xF0, 0x20, 256},
      {208, 2, 0xAA, 0x9898, 0xFFFF, 0xF0F0, 0x20, 256},
      {216, 4, 0x154, 0x00980098, 0x00FF00FF, 0x00F000F0, 0x40, 256},
  };
  const Config* c = nullptr;
  for (const Config& x : _aConfig) {
    if (x.Code == Code) c = &x;
  }
  // Any other combination, such as 32-bit chips or 3 chips, is rejected.
  if (c == nullptr) {
    _Out(pfErrorOut, "Read CFI info: Unsupported flash config (%d x %d bits). Please contact %s", NumChips,
         NumBits, SUPPORT_ADDRESS);
    return -1;
  }
  // NumUnits units of Bytes bytes each. For example, 256 * 4 = 1024 bytes for code 216.
  std::vector<uint8_t> Raw;
  Raw.resize(size_t(c->NumUnits) * uint32_t(c->Bytes));
  // Writes the Query command and reads the whole block. It fails if either step fails.
  auto Query = [&]() {
    return _Write(b + c->QueryAddr, c->Bytes, c->Query) >= 0 &&
           XRELAYARM_ReadMem(b + c->ReadAddr, uint32_t(Raw.size()), Raw.data()) >= 0;
  };
  // Writes the Array command and then the Reset command. It always runs after a query attempt,
  // even a failed one.
  auto Leave = [&]() {
    _Write(b + c->QueryAddr, c->Bytes, c->Array);
    _Write(b + c->QueryAddr, c->Bytes, c->Reset);
  };
  bool Ok = Query();
  // The device is returned to normal mode before any retry or before reporting failure.
  Leave();
  // Only the single 16-bit configuration gets a second try, and only when unit 0 (query byte 0x10)
  // is not 'Q'.
  if (Ok && Code == 116 && Raw[0] != 'Q') {
    // Parts that answer only behind the unlock cycles.
    Ok = _Write(b + 0xAAAA, 2, 0xAA) >= 0 && _Write(b + 0x5554, 2, 0x55) >= 0 &&
         _Write(b + 0xAAAA, 2, 0x98) >= 0 &&
         XRELAYARM_ReadMem(b + c->ReadAddr, uint32_t(Raw.size()), Raw.data()) >= 0;
    Leave();
  }
  if (!Ok) {
    _Out(pfErrorOut, "Read CFI info: Failed to read CFI info");
    return -1;
  }
  // De-interleave: query byte 0x10 + i of chip k.
  int ChipBytes = c->Bytes / NumChips;
  for (uint32_t i = 0; i < c->NumUnits; i++) {
    for (int k = 0; k < NumChips; k++) {
      // In the 8-bit configuration, query bytes sit on every other unit, so unit i = 4 maps to
      // byte 0x12 and odd units are skipped.
      uint32_t q = Code == 108 ? 0x10 + i / 2 : 0x10 + i;
      if (Code == 108 && (i & 1)) continue;
      // The 0x110 bound keeps q within the array for every configuration.
      if (q < FLASH_EXT_QUERY_BYTES)
        aaQuery[k][q] = Raw[size_t(i) * uint32_t(c->Bytes) + uint32_t(k * ChipBytes)];
    }
  }
  return 0;
}

// Builds the bus geometry from the per-chip query bytes.
int FLASH_EXT_ParseCFI(const uint8_t aaQuery[2][FLASH_EXT_QUERY_BYTES], int NumChips, uint32_t BusBytes,
                       XRELAYARM_CFI_GEOMETRY* pGeometry, FLASH_ERROR_FUNC* pfErrorOut,
                       FLASH_LOG_FUNC* pfLog) {
  XRELAYARM_CFI_GEOMETRY a[2];
  // At most two chips are parsed, and only chip 0's parse writes the region log message.
  for (int k = 0; k < NumChips && k < 2; k++) {
    if (_ParseChip(aaQuery[k], NumChips, BusBytes, &a[k], pfErrorOut, k == 0 ? pfLog : nullptr) < 0)
      return -1;
  }
  // With two chips, every field of their geometries must match byte for byte, so mismatched parts
  // are rejected.
  if (NumChips == 2 && std::memcmp(&a[0], &a[1], sizeof(a[0])) != 0) {
    _Out(pfErrorOut, "Flash devices differs in multi-chip flash configuration");
    return -1;
  }
  *pGeometry = a[0];
  return 0;
}

const FlashModuleType FLASH_ModuleExternal = {"External (Normal)", _Open};
