/*
 * FLASH - the flash modules: one module class per way of programming a bank, picked by the
 * bank's algorithm kind; opening and closing a bank, the prepare and restore brackets, the host
 * functions that every module calls back, and the loader scripts that may come with a bank's
 * loader.
 *
 * Order: FLASH_SetHooks at start-up; per job step FLASH_OpenBank (creates the bank's module and
 * gives it the target information and the host functions), FLASH_PrepareBank, the module's
 * operations through pBank->pModule with a FlashModuleHandle of per-call options,
 * FLASH_RestoreBank, FLASH_CloseBank (deletes the module). Terms: kind = the bank's algorithm
 * kind (8 CMSIS algorithm file, 12 flash-loader image in memory, ...); module = the FlashModule
 * object that the kind's Open creates, holding the module's state.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "mcudb/BANK.h"
#include "mcudb/MCUDB_Loader.h"
#include "xrelayarm.h"

/*********************************************************************
 * Host functions (what a module calls back)
 */
typedef void FLASH_PROGRESS_FUNC(int Level, const char* sText0, const char* sText1, uint32_t NumBytes);
typedef void FLASH_LOG_FUNC(const char* sText);
typedef void FLASH_ERROR_FUNC(const char* sText);
typedef int FLASH_READMEM_FUNC(uint32_t Addr, uint32_t NumBytes, void* pData); // bytes read, or < 0
typedef int FLASH_ABORT_FUNC(void);                                            // non-zero: the user cancelled

// What a module knows of the target: its caller hands it to FLASH_OpenBank, and the module keeps it.
struct FLASH_TARGET_INFO {
  uint8_t BigEndian; // the byte of target settings: non-zero = big-endian target
  uint32_t Core;     // core word of the device (top byte: core family)
  uint32_t RAMAddr;  // work RAM
  uint32_t RAMSize;
  uint32_t AddMemAddr; // additional memory to preserve (this host: 0)
  uint32_t AddMemSize;
  uint32_t MaxRAMUsage; // RAM-usage limit (this host: 0 = none)
  uint32_t BufferSize;  // requested buffer size (this host: 0 = by the data)
  // The project's override of the time one request to the flash algorithm may take, in ms: an
  // erase (of the sectors of one request, or of the chip), a program chunk, a CRC, checksum or
  // native verify. 0: the module's own timeout. An override wins over every bound a module
  // sets itself, the chip-erase cap included.
  uint32_t TimeoutErase;
  uint32_t TimeoutProgram;
  uint32_t TimeoutVerify;
};

// The host functions of a module (null members: none).
struct FLASH_HOST_FUNCS {
  FLASH_PROGRESS_FUNC* pfProgress;
  FLASH_LOG_FUNC* pfLog;
  FLASH_ERROR_FUNC* pfErrorOut;
  FLASH_READMEM_FUNC* pfReadMem;
  FLASH_ABORT_FUNC* pfIsAborted;
};

/*********************************************************************
 * What the operations receive
 */
enum {
  FLASH_OP_PREPARE = 0,
  FLASH_OP_READ = 1,
  FLASH_OP_ERASE = 3, // erase or blank check
  FLASH_OP_PROGRAM = 4,
  FLASH_OP_VERIFY = 5,
  FLASH_OP_RESTORE = 6,
};

// The options of one call of an operation.
struct FlashModuleHandle {
  uint32_t NoSaveRegs;        // non-zero: the module leaves the CPU registers alone
  uint32_t NoSaveRAM;         // non-zero: the module leaves target RAM alone
  uint32_t OpCode;            // FLASH_OP_*
  uint8_t ProgramBlank;       // program chunks that hold only the empty value, too
  uint8_t SkipRAMCodeRestore; // leave the RAMCode-side restore out
  uint32_t BankAddr;
  uint32_t BankSize;
};

// Program: NumSectors sectors from FirstSector; pData holds their bytes from the first sector's
// address on (gaps between regions included), or is null (the sectors are filled with the
// empty value).
struct FLASH_PROG_REQUEST {
  uint32_t FirstSector;
  const uint8_t* pData;
  uint32_t NumSectors;
};

// The static or dynamically determined layout of a bank (FLASH_FUNC_GET_FLASH_INFO).
struct FLASH_LAYOUT {
  uint32_t EmptyValue;
  SectorRegion aRegion[MCUDB_MAX_REGIONS];
};

/*
 * What opening a module receives (zeroed first). CMSIS: the whole CMSISInfo (its image stays
 * with the bank); External: the four organisation bytes or the "FLASH_CFIConfig" words;
 * RAMLess: its algorithm information.
 */
struct FLASH_BANK_CONTEXT {
  int Kind;
  uint32_t BankAddr;
  FLASH_TARGET_INFO Target; // the module keeps it
  const SectorRegion* paSectors;
  MCUDB_ALGO_INFO* pAlgoInfo;
  CMSISInfo CMSIS;
  uint8_t abOrg[4];
  MCUDB_CFI_CONFIG CFIConfig;
  // Internal (kinds 1-4), RAMLess (11) and External: the probe library's algorithm information
  // (from the loader descriptor or function 14), or null.
  const XRELAYARM_ALGO_INFO* pProbeAlgoInfo;
};

// The optional operations of a module (FlashModule::Offers).
enum {
  FLASH_FUNC_CRC = 2,
  FLASH_FUNC_CFI_GEOMETRY = 3, // External only
  FLASH_FUNC_GET_FLASH_INFO = 6,
  FLASH_FUNC_CHECKSUM = 9, // Internal only
  FLASH_FUNC_SYNC = 12,
  FLASH_FUNC_BLANK_CHECK = 16,
  FLASH_FUNC_READ = 17,
  FLASH_FUNC_VERIFY = 20,
  FLASH_FUNC_ERASE_CHIP = 100, // the chip erase
};

/*********************************************************************
 * A module: one way of programming a bank, created when the bank is opened and deleted when it
 * is closed. Host holds the functions the module calls back. The operations answer 0, or -1
 * (reported) unless said otherwise; an optional operation that the module does not offer
 * answers -1 without a word.
 */
class FlashModule {
public:
  FLASH_HOST_FUNCS Host{};

  virtual ~FlashModule() = default;
  virtual const char* Name() const = 0;
  // Prepare (for NumBytes to program) and Restore bracket operations; they nest.
  virtual int Prepare(FlashModuleHandle* pHandle, uint32_t NumBytes) = 0;
  virtual int Restore(FlashModuleHandle* pHandle) = 0;
  virtual int Program(FlashModuleHandle* pHandle, const FLASH_PROG_REQUEST* pReq) = 0;
  virtual int EraseSectors(FlashModuleHandle* pHandle, uint32_t FirstSector, uint32_t NumSectors) = 0;
  // Address and size of sector Index and the number of sectors; 0, or -1 past the last.
  virtual int GetSectorInfo(uint32_t Index, uint32_t* pAddr, uint32_t* pSize, uint32_t* pNumSectors) = 0;
  virtual int GetCPUSpeed(uint32_t* pHz) = 0;
  virtual int GetEmptyValue(uint32_t BankAddr) = 0; // 0...255, or < 0

  // Whether the module offers an optional operation (FLASH_FUNC_*). Addresses are absolute.
  virtual bool Offers(int Func) const;
  virtual int EraseChip(FlashModuleHandle* pHandle);
  // CRC of the target's bytes into *pCRC (start value 0); with pCompare the host's bytes are
  // compared by their CRC: 0 equal, 1 different.
  virtual int CRC(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pCompare,
                  uint32_t* pCRC);
  // Sum of the target's bytes into *pSum; with pCompare compared by their sum as CRC does.
  virtual int Checksum(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pCompare,
                       uint32_t* pSum);
  // Fills *pLayout with the layout the target reports (or the static one).
  virtual int GetFlashInfo(FlashModuleHandle* pHandle, FLASH_LAYOUT* pLayout);
  virtual int Sync(FlashModuleHandle* pHandle);
  virtual int BlankCheck(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes); // 0 blank, 1 not
  virtual int Read(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, void* pDest);
  // 0 equal, 1 different (*pMismatch: the first different address).
  virtual int Verify(FlashModuleHandle* pHandle, uint32_t Addr, uint32_t NumBytes, const void* pData,
                     uint32_t* pMismatch);
  // The geometry found by the CFI query.
  virtual int GetCFIGeometry(FlashModuleHandle* pHandle, XRELAYARM_CFI_GEOMETRY* pGeometry);

  // Modules live in tagged blocks of the host's memory: new (sTag) Module(), which answers null
  // when memory runs out, and delete.
  static void* operator new(size_t NumBytes, const char* sTag) noexcept;
  static void operator delete(void* p, const char* sTag) noexcept;
  static void operator delete(void* p) noexcept;
};

// A kind of module: its name and how it is opened for a bank (the module, or null with the
// failure reported through pfErrorOut).
struct FlashModuleType {
  const char* sName;
  FlashModule* (*pfOpen)(const FLASH_BANK_CONTEXT* pContext, FLASH_ERROR_FUNC* pfErrorOut);
};

/*
 * Slots 0 and 1 of the algorithm API record that a CMSIS bank's algorithm information carries
 * (its loader script's "FLASH_Prepare" and "FLASH_Restore"): the information they belong to,
 * the bank base and the CPU clock; the result (a positive one is a new clock), or negative.
 */
typedef int FLASH_ALGO_HOOK(MCUDB_ALGO_INFO* pInfo, uint32_t BankAddr, uint32_t Clock);
enum { FLASH_API_SLOT_PREPARE = 0, FLASH_API_SLOT_RESTORE = 1, FLASH_API_SLOT_SECURE = 8 };

/*********************************************************************
 * Algorithm kinds and the module types
 */
enum {
  FLASH_KIND_INTERNAL = 1, // 1-4: the probe library's built-in algorithm (2, 4: background use)
  FLASH_KIND_INTERNAL_BG = 2,
  FLASH_KIND_INTERNAL_ALT = 3, // 3 and 4 are served as 1 and 2
  FLASH_KIND_INTERNAL_ALT_BG = 4,
  FLASH_KIND_EXTERNAL = 5,
  FLASH_KIND_EXTERNAL_BG = 6,
  FLASH_KIND_CMSIS_FILE = 8,
  FLASH_KIND_RAMLESS = 11,
  FLASH_KIND_CMSIS_IMAGE = 12,
  FLASH_KIND_EXTERNAL_SCRIPT = 13,
};
extern const FlashModuleType FLASH_ModuleCMSIS;
// The module type of a kind, or null when no module serves it (the bank then fails).
const FlashModuleType* FLASH_GetModule(int Kind);
/*
 * Kinds 1-4 move between normal and background use: background (2, 4) needs more than 2048
 * bytes of work RAM and a RAMCode for background use in the algorithm information.
 */
int FLASH_AdjustKind(int Kind, uint32_t WorkRAMSize, bool HasBackgroundRAMCode);
// Whether a kind runs its RAMCode in the background (where the core allows it).
inline bool FLASH_IsBackgroundKind(int Kind) {
  return Kind == FLASH_KIND_INTERNAL_BG || Kind == FLASH_KIND_INTERNAL_ALT_BG;
}
/*
 * The regions of a bank as its FlashBank holds them: the sector list (at most eight, up to a
 * zero count) with counts and offsets multiplied by the number of chips (when 2 or more), or
 * without a list one sector of BankSize / NumChips bytes, multiplied the same way.
 */
void FLASH_BuildRegions(const SectorRegion* paList, uint32_t BankSize, int NumChips,
                        SectorRegion aRegion[MCUDB_MAX_REGIONS]);
/*
 * Text of a status code of the non-CMSIS modules into sDest: 1-8 the fixed texts, negative
 * "Unspecified error #%d" with its magnitude; 0 and above 8: "" and false (the operation says
 * "(unspecified error)" in its own message).
 */
bool FLASH_GetStatusText(int Code, char* sDest, int DestSize);

/*********************************************************************
 * Banks
 */
struct FLASH_SCRIPT; // the loader-script object of a bank

// One open bank (for one job step).
struct FlashBank {
  FlashModule* pModule; // owned by the bank
  int Kind;
  uint32_t Size;
  // What the operations receive as the bank:
  uint8_t EmptyValueKnown;
  uint8_t EmptyValue;
  uint32_t BaseAddr;
  SectorRegion aRegion[MCUDB_MAX_REGIONS];
  MCUDB_ALGO_INFO* pAlgoInfo;
  FLASH_SCRIPT* pScript;
  // Owned by the bank: the parsed algorithm of kinds 8 and 12 and the algorithm information
  // whose API runs the loader script.
  CMSISInfo CMSIS;
  MCUDB_ALGO_INFO* pOwnAlgoInfo;
};

// What the layers above hand down at start-up (null members: the defaults said).
struct FLASH_HOOKS {
  bool (*pfIsAborted)(void);          // default: never
  FLASH_PROGRESS_FUNC* pfProgress;    // default: none
  uint32_t (*pfGetSecureValue)(void); // the project's value for secure chip
};
void FLASH_SetHooks(const FLASH_HOOKS* pHooks); // null: the defaults

// Opens the bank that the caller holds (Settings, the BankIndex-th of the project, whose device is
// Device, on the target that Target describes): 0, or -1 (the module and the device database
// report their failures; everything taken is given back).
int FLASH_OpenBank(FlashBank* pBank, const BANK_INFO& Settings, int BankIndex, int Device,
                   const FLASH_TARGET_INFO& Target, uint32_t BankSize, bool DetermineLayout);
void FLASH_CloseBank(FlashBank* pBank);
int FLASH_PrepareBank(FlashModuleHandle* pHandle, FlashBank* pBank, uint32_t Arg); // 0, or -1
int FLASH_RestoreBank(FlashModuleHandle* pHandle, FlashBank* pBank);               // 0, or -1
void FLASH_SetHostFuncs(FlashBank* pBank); // the host functions into the bank's module
void FLASH_LogCPUSpeed(FlashBank* pBank, FlashModuleHandle* pHandle);
void FLASH_LogBankInfo(const FlashBank* pBank);
int FLASH_SecureChip(FlashModuleHandle* pHandle, FlashBank* pBank); // 0, or -1 (reported)

// Loader-script hooks: the script function's result, 0 when the script lacks the function, -1
// on failure (reported once per bank opening).
int FLASH_ScriptPrepare(FLASH_SCRIPT* pScript);
int FLASH_ScriptRestore(FLASH_SCRIPT* pScript);
