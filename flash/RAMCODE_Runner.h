/*
 * RAMCODE_Runner - runs flash RAMCode in target RAM, for every flash module that has some. Two
 * kinds of RAMCode share one engine and differ only by their ABI row:
 *   - CMSIS algorithms (CMSISInfo): entries by offset, extended entries tried first, a breakpoint
 *     word planted behind the stack as the return address, a Start entry served through two
 *     48-byte command blocks (background mode);
 *   - the probe library's RAMCode (XRELAYARM_ALGO_INFO): the image start holds a breakpoint that
 *     every entry branches back to, a mailbox header in front of the buffers, 56-byte command
 *     blocks, and a background image started at its start + 2 with r0 = the header.
 * Each core family has one row (PC and argument registers, registers to set, return check,
 * timeout text and register dump), with the parts that differ by ABI in that row.
 *
 * Order: RAMCODE_Init / RAMCODE_InitProbeAlgo -> RAMCODE_SetCore -> RAMCODE_CalcLayout /
 * RAMCODE_CalcProbeLayout -> RAMCODE_Download -> RAMCODE_Call ... RAMCODE_Sync -> RAMCODE_Stop;
 * RAMCODE_Reset before the next download, RAMCODE_Free when done. All target access goes through
 * the probe binding. Terms: S is the offset of the breakpoint word (CMSIS) or of the header
 * (probe library) from the work RAM base, which is also the initial stack pointer; B the size
 * of one data buffer; a slot is one of the two requests that may be under way in background
 * mode (direct mode uses slot 0 only).
 */
#pragma once

#include <cstdint>

#include "mcudb/MCUDB_Loader.h"
#include "xrelayarm.h"

struct RAMCodeRunner;
struct RAMCODE_REQUEST;
struct RAMCODE_ABI;

// Host functions: non-zero once the user cancelled; an error text; a target read (bytes read or < 0).
typedef int RAMCODE_ABORT_FUNC(void);
typedef void RAMCODE_ERROR_FUNC(const char* sText);
typedef int RAMCODE_READMEM_FUNC(uint32_t Addr, uint32_t NumBytes, void* pData);
// Runs before the call (after the input data is in the buffer) or after it (after the output was
// read back): 0, or < 0 to fail the request.
typedef int RAMCODE_HOOK(RAMCodeRunner* pRunner, RAMCODE_REQUEST* pReq);

// Operation codes of a request, and of word 11 of a command block.
enum {
  RAMCODE_OP_BLANK_CHECK = 2, // CheckBlank / BlankCheck (base + offset, length, value byte)
  RAMCODE_OP_CALC_CRC = 3,    // CalcCRC (start CRC, base + offset, length, extra value)
  RAMCODE_OP_FLASH_INFO = 4,  // GetFlashInfo (buffer 0, work RAM base + B)
  RAMCODE_OP_READ = 5,        // reads flash into the buffer; only RAMCODE_ReadFlash uses it
  RAMCODE_OP_PROGRAM = 6,     // Program / ProgramPage (base + offset, length, buffer 0)
  RAMCODE_OP_ERASE = 7,       // length 0: EraseChip; else Erase / EraseSector (base + offset, value, length)
  RAMCODE_OP_PREPARE = 8,     // Prepare (no arguments) / Init (bank base, clock, Init code)
  RAMCODE_OP_RESTORE = 9,     // Restore (no arguments) / UnInit (Init code)
  RAMCODE_OP_VERIFY = 11,     // Verify (extended) / Verify (base + offset, length, buffer 0)
  RAMCODE_OP_CHECKSUM = 12,   // the probe library's RAMCode only: the sum of the bytes of a range
};

// Core families (RAMCODE_FamilyOf), named after the device family codes that map to them.
enum {
  RAMCODE_FAMILY_ARM = 0,      // ARM7/ARM9: EmbeddedICE watchpoint on the return address
  RAMCODE_FAMILY_CORTEX_M = 1, // the only family that runs RAMCode in the background
  RAMCODE_FAMILY_CODE_2 = 2,   // device family 2: status register 19, debug registers
  RAMCODE_FAMILY_CODE_13 = 3,  // device family 13: PSW 20, register dump of R0-R15
  RAMCODE_FAMILY_CODE_16 = 4,  // device family 16: MSR 37
  RAMCODE_FAMILY_CORTEX_R = 5, // device family 12
  RAMCODE_FAMILY_CORTEX_A = 6, // device families 8 and 15
  RAMCODE_FAMILY_CODE_17 = 7,  // device family 17: entries in words
  RAMCODE_FAMILY_CODE_11 = 8,  // device family 11: ARM registers without the watchpoint
  RAMCODE_FAMILY_RISCV = 9,    // device family 19
  RAMCODE_FAMILY_CODE_21 = 10, // device family 21: 8-bit registers, 24-bit code addresses
  RAMCODE_FAMILY_ARMV8A = 11,  // device family 20, AArch64 or AArch32 state
};

// Runner flags (RAMCodeRunner::Flags), set by the module.
enum {
  RAMCODE_FLAG_DEBUG_REGS = 0x100,   // probe library's RAMCode, families 0 and 2: set the debug registers
  RAMCODE_FLAG_INT_ENABLED = 0x4000, // run with XRELAYARM_Go, else XRELAYARM_GoIntDis
};

// Status word (word 10) of a command block while a request is posted or running.
enum : uint32_t { RAMCODE_STATUS_POSTED = 0x7FFFFFFEu, RAMCODE_STATUS_BUSY = 0x7FFFFFFFu };

// Words of a command block: twelve (48 bytes); the probe library's RAMCode adds the result and
// the number of bytes done (56 bytes).
enum {
  RAMCODE_BLOCK_BUFFER_ADDR,
  RAMCODE_BLOCK_BUFFER_SIZE,
  RAMCODE_BLOCK_BANK_BASE,
  RAMCODE_BLOCK_OFFSET,
  RAMCODE_BLOCK_LENGTH,
  RAMCODE_BLOCK_VALUE,
  RAMCODE_BLOCK_EXTRA_VALUE,
  RAMCODE_BLOCK_AUX,
  RAMCODE_BLOCK_STATUS_ADDR,
  RAMCODE_BLOCK_NEXT_BLOCK,
  RAMCODE_BLOCK_STATUS,
  RAMCODE_BLOCK_OP,
  RAMCODE_BLOCK_NUM_WORDS,
  RAMCODE_BLOCK_RESULT = RAMCODE_BLOCK_NUM_WORDS,
  RAMCODE_BLOCK_DONE,
  RAMCODE_PROBE_BLOCK_NUM_WORDS,
};
enum {
  RAMCODE_BLOCK_SIZE = 4 * RAMCODE_BLOCK_NUM_WORDS,             // 48
  RAMCODE_PROBE_BLOCK_SIZE = 4 * RAMCODE_PROBE_BLOCK_NUM_WORDS, // 56
};

// Header of the probe library's background mailbox (words from S): 9 words, 36 bytes.
enum {
  RAMCODE_HDR_BLOCK0,      // address of command block 0
  RAMCODE_HDR_BLOCK1,      // address of command block 1
  RAMCODE_HDR_NUM_BLOCKS,  // 1 or 2
  RAMCODE_HDR_BUFFER_SIZE, // bytes of one buffer
  RAMCODE_HDR_BANK_BASE,
  RAMCODE_HDR_CLOCK, // CPU clock in Hz
  RAMCODE_HDR_FLAGS,
  RAMCODE_HDR_RESERVED,
  RAMCODE_HDR_ALIVE, // the RAMCode counts its polls here
  RAMCODE_HDR_NUM_WORDS
};

enum {
  RAMCODE_NUM_SLOTS = 2,
  RAMCODE_STACK_SIZE = 512,       // CMSIS: below the breakpoint word
  RAMCODE_STACK_SIZE_SHORT = 256, // when the work RAM cannot hold the full stack and one page
  RAMCODE_MAX_PRESERVED_REGS = 64,
  // The probe library's RAMCode: header, smallest buffer, stack beyond the algorithm's own.
  RAMCODE_PROBE_HEADER_SIZE = 32,
  RAMCODE_PROBE_HEADER_SIZE_BG = 4 * RAMCODE_HDR_NUM_WORDS, // 36
  RAMCODE_PROBE_MIN_BUFFER = 128,
  RAMCODE_PROBE_STACK_EXTRA = 64,
  RAMCODE_PROBE_STACK_MIN_BG = 256,
};

// One call: what a flash module passes. The runner keeps a copy; pInData is written to the
// target before RAMCODE_Call returns, pOutData must stay valid until the slot is done.
struct RAMCODE_REQUEST {
  const char* sActivity; // "%s" of the messages, e.g. "preparing target"
  uint32_t TimeoutMs;
  uint32_t Op; // RAMCODE_OP_*
  uint32_t BankBase;
  uint32_t Offset;
  uint32_t Length;
  uint32_t Value;
  uint32_t ExtraValue;
  uint32_t Aux;        // word 7 of the command block; not passed in direct mode
  const void* pInData; // written to the slot's buffer before the call
  uint32_t NumBytesIn;
  void* pOutData; // read back from the slot's buffer after the call
  uint32_t NumBytesOut;
  RAMCODE_HOOK* pfBefore;
  RAMCODE_HOOK* pfAfter;
  void* pContext; // for the hooks
  int32_t Result; // set when the request is done (direct mode: on return)
  // Background mode: the input may fill both buffers (up to 2B from buffer 0); the runner waits
  // for the other slot first. For requests that are waited for one by one (a verify).
  uint8_t UseBothBuffers;
};

// Work RAM layout (RAMCODE_CalcLayout, RAMCODE_CalcProbeLayout); offsets from the work RAM base.
struct RAMCODE_LAYOUT {
  uint32_t ImageSize;    // image rounded up to 8 (16 for a CMSIS AArch64 image)
  uint32_t StackSize;    // from the image end to S
  uint32_t StackTop;     // S: breakpoint word (CMSIS) or header (probe library); initial SP
  uint32_t HeaderSize;   // the probe library's header: 32, or 36 in background mode
  uint32_t BufferOffset; // buffer 0
  uint32_t BufferSize;   // B
  uint32_t NumBuffers;   // 1 or 2
  uint32_t BufferStride; // from buffer 0 to buffer 1
  uint32_t BlockOffset;  // command block 0
  uint32_t BlockStride;  // from block 0 to block 1
  uint32_t RAMUsage;
};

enum { RAMCODE_SLOT_FREE, RAMCODE_SLOT_POSTED, RAMCODE_SLOT_DONE };

struct RAMCODE_SLOT {
  RAMCODE_REQUEST Req; // the copy; Req.Result once done
  uint8_t State;       // RAMCODE_SLOT_*
  uint32_t StartMs;    // when it was posted (its timeout runs from there)
};

struct RAMCodeRunner {
  // Host functions of the flash module; pfReadMem null: the probe is read directly.
  RAMCODE_ABORT_FUNC* pfAbort;
  RAMCODE_ERROR_FUNC* pfErrorOut;
  RAMCODE_READMEM_FUNC* pfReadMem;
  const RAMCODE_ABI* pABI; // the kind of RAMCode
  // The algorithm: a CMSISInfo (entries, PrgData, page size) or the probe library's information.
  const CMSISInfo* pInfo;
  const XRELAYARM_ALGO_INFO* pAlgo;
  // The image to download (RAMCODE_Init takes the CMSISInfo's, the module may choose another;
  // RAMCODE_SetCore copies the probe library's; null: "No matching RAMCode found").
  const uint8_t* pImage;
  uint32_t ImageSize;
  uint8_t* pImageCopy; // owned; freed by RAMCODE_Free
  uint32_t Flags;      // RAMCODE_FLAG_*
  uint32_t WorkRAMAddr;
  RAMCODE_LAYOUT Layout;
  uint32_t CPUClockHz; // passed to Init / Prepare and written to the mailbox header
  uint32_t InitCode;   // CMSIS: the Init function code in force, passed to Init and UnInit
  uint32_t BankBase;   // written to the mailbox header
  int Family;          // RAMCODE_FAMILY_*
  uint32_t CoreId;
  uint8_t IsAArch64;
  uint8_t WantsBackground; // the algorithm can serve requests in the background
  uint8_t IsBackground;    // ... and the core runs it so (family 1)
  uint8_t IsRunning;       // the background RAMCode runs
  uint8_t IsDownloaded;
  RAMCODE_SLOT aSlot[RAMCODE_NUM_SLOTS];
  uint32_t SlotCounter; // the next background request goes to slot SlotCounter % NumBuffers
};

// Zeroes the runner for a CMSIS algorithm and takes the image, entries and PrgData from *pInfo,
// which must outlive the runner.
void RAMCODE_Init(RAMCodeRunner* pRunner, const CMSISInfo* pInfo);
// Zeroes the runner for the probe library's RAMCode (*pAlgo must outlive the runner);
// Background: the bank's kind asks for background use.
void RAMCODE_InitProbeAlgo(RAMCodeRunner* pRunner, const XRELAYARM_ALGO_INFO* pAlgo, bool Background);
// Core family of a device family code of the probe library (XRELAYARM_GetDeviceFamily).
int RAMCODE_FamilyOf(int DeviceFamilyCode);
// Sets family, core id and state; background mode when the algorithm can and the family is 1.
// The probe library's RAMCode: picks the image (normal or background, 32 or 64 bit), copying and
// patching it (family 11, core id top byte 0x14: first halfword 0xBE00 -> 0xBA80).
// 0, or -1 when there is no image for the core ("No matching RAMCode found").
int RAMCODE_SetCore(RAMCodeRunner* pRunner, int DeviceFamilyCode, uint32_t CoreId, bool IsAArch64);
// Breakpoint word that a CMSIS algorithm returns to (AArch64 chooses within family 11); false
// when the family has none.
bool RAMCODE_GetBreakpointWord(int Family, bool IsAArch64, uint32_t* pWord);

// CMSIS: lays out RAMSize bytes of work RAM (the caller caps it): RAM usage, or -1 when even the
// short stack and one page do not fit. *pBufferAddr: address of buffer 0; *pBufferSize: B (both
// may be null). RequestedBufferSize 0: chosen from NumBytesToProgram (Start entry only).
int RAMCODE_CalcLayout(RAMCodeRunner* pRunner, uint32_t RAMSize, uint32_t NumBytesToProgram,
                       uint32_t RequestedBufferSize, uint32_t* pBufferAddr, uint32_t* pBufferSize);
// The probe library's RAMCode: lays out RAMSize bytes with NumBuffers buffers of BufferSize bytes
// (whole pages, at least one page and 128 bytes; two buffers only when both fit, else one;
// BufferSize shrinks to what fits). RAM usage, or -1 when not even one page fits.
int RAMCODE_CalcProbeLayout(RAMCodeRunner* pRunner, uint32_t RAMSize, uint32_t BufferSize,
                            uint32_t NumBuffers);
// The least RAM a probe-library layout needs to hold NumBytes in one buffer (whole pages, at
// least one page and 128 bytes) behind the image, its stack and the header (after SetCore).
uint32_t RAMCODE_GetProbeMinRAM(const RAMCodeRunner* pRunner, uint32_t NumBytes);
// Addresses of the layout: buffer of a slot, command block of a slot, S'.
uint32_t RAMCODE_GetBufferAddr(const RAMCodeRunner* pRunner, int Slot);
uint32_t RAMCODE_GetBlockAddr(const RAMCodeRunner* pRunner, int Slot);
uint32_t RAMCODE_GetBPAddr(const RAMCodeRunner* pRunner);
// Whether the core counts as returned from a call with this PC (reading the family's status
// register where its row checks one).
bool RAMCODE_IsReturned(const RAMCodeRunner* pRunner, uint64_t PC);

// Halts a background RAMCode still running, downloads the image to WorkRAMAddr, reads it back
// and compares, plants the breakpoint word at S' (CMSIS). 0, or -1 (reported).
int RAMCODE_Download(RAMCodeRunner* pRunner, uint32_t WorkRAMAddr);

// One request in the runner's mode: direct mode runs the entry to its return and fills
// pReq->Result; background mode posts it to the next slot and returns at once (the result is the
// slot's, RAMCODE_GetResult, and the after-hook's). The slot used, or < 0 (reported; an abort
// is not reported). A timeout or abort leaves the core halted.
int RAMCODE_Call(RAMCodeRunner* pRunner, RAMCODE_REQUEST* pReq);
// Waits until both slots are done, the older first: 0, or -1 (reported).
int RAMCODE_Sync(RAMCodeRunner* pRunner);
// One request to its end (call, then sync): 0 and *pResult; -1 when the call failed, -2 when
// the wait failed (both reported).
int RAMCODE_Run(RAMCodeRunner* pRunner, RAMCODE_REQUEST* pReq, int32_t* pResult);
// Result of a done slot: 0 and *pResult, or -1 when the slot holds no finished request.
int RAMCODE_GetResult(const RAMCodeRunner* pRunner, int Slot, int32_t* pResult);
// Waits for the slot, then reads NumBytes from Offset of its buffer: bytes read, or < 0.
int RAMCODE_ReadBuffer(RAMCodeRunner* pRunner, int Slot, uint32_t Offset, uint32_t NumBytes, void* pDest);
// Reads NumBytes of flash at Base + Addr through the Read entry (directly when there is none).
// 0, or -1 (reported).
int RAMCODE_ReadFlash(RAMCodeRunner* pRunner, uint32_t TimeoutMs, uint32_t Base, uint32_t Addr,
                      uint32_t NumBytes, void* pDest);
// Halts a running background RAMCode and drops what is pending.
void RAMCODE_Stop(RAMCodeRunner* pRunner);
// Stops and forgets the download: the next use downloads again.
void RAMCODE_Reset(RAMCodeRunner* pRunner);
// Resets and frees the image copy.
void RAMCODE_Free(RAMCodeRunner* pRunner);

/*
 * CPU registers preserved around flash programming, by core id: the list of the core (count, 0
 * when the core is not supported). Save reads them into paCache (XRELAY_ReadRegs_64 for an
 * AArch64 core in AArch64 state, else XRELAYARM_ReadRegs), Restore writes them back.
 * Count of registers, or RAMCODE_REGS_* (nothing reported: the module has the texts).
 */
enum { RAMCODE_REGS_NOT_SUPPORTED = -1, RAMCODE_REGS_CACHE_FULL = -2, RAMCODE_REGS_FAILED = -3 };
int RAMCODE_GetPreservedRegs(uint32_t CoreId, const uint32_t** ppaRegIndex);
int RAMCODE_SaveRegs(uint32_t CoreId, bool IsAArch64, uint64_t* paCache, uint32_t CacheSize);
int RAMCODE_RestoreRegs(uint32_t CoreId, bool IsAArch64, const uint64_t* paCache, uint32_t CacheSize);

static_assert(RAMCODE_PROBE_BLOCK_SIZE == 56 && RAMCODE_PROBE_HEADER_SIZE_BG == 36,
              "the mailbox sizes are fixed");
