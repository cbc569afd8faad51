/*
 * RAMCODE_Runner2 - runs the probe library's RAMCode (XRELAYARM_ALGO_INFO) in target RAM for
 * the External and Internal flash modules. It takes the request records and operation codes of
 * RAMCODE_Runner, but the RAMCode returns by branching to its own image start, where the first
 * instruction is a breakpoint: no breakpoint word, link register or static base is set up.
 *
 * Work RAM layout (offsets from the work RAM base):
 *   0                image (the one of the core's state), rounded up to 8
 *   after the image  stack: the algorithm's stack size + 64 (at least 256 in background mode),
 *                    the whole block rounded up to 16; the stack pointer starts at its top
 *   HeaderOffset     header: 32 bytes (36 in background mode, where it is the mailbox)
 *   BufferOffset     buffer 0 [+ 56-byte command block 0, buffer 1 + command block 1]
 * Algorithm numbers 4 and 24 keep 32 more bytes free after the header.
 *
 * Background mode (kinds 2 and 4 on Cortex-M cores): the RAMCode is started once at image
 * start + 2 with r0 = the header address and serves the two command blocks; the status words
 * are those of RAMCode_Runner (0x7FFFFFFE posted, 0x7FFFFFFF busy, anything else: the result).
 *
 * Order: RAMCODE2_Init -> RAMCODE2_SetCore -> RAMCODE2_CalcLayout -> RAMCODE2_Download ->
 * RAMCODE2_Call ... RAMCODE2_Sync -> RAMCODE2_Stop; RAMCODE2_Free when done.
 */
#pragma once

#include <cstdint>

#include "flash/RAMCODE_Runner.h"
#include "xrelayarm.h"

// Header of the background mailbox (words from HeaderOffset): 9 words, 36 bytes.
enum {
  RAMCODE2_HDR_BLOCK0,      // address of command block 0
  RAMCODE2_HDR_BLOCK1,      // address of command block 1
  RAMCODE2_HDR_NUM_BLOCKS,  // 1 or 2
  RAMCODE2_HDR_BUFFER_SIZE, // bytes of one buffer
  RAMCODE2_HDR_BANK_BASE,
  RAMCODE2_HDR_CLOCK, // CPU clock in Hz
  RAMCODE2_HDR_FLAGS,
  RAMCODE2_HDR_RESERVED,
  RAMCODE2_HDR_ALIVE, // the RAMCode counts its polls here
  RAMCODE2_HDR_NUM_WORDS
};
enum {
  RAMCODE2_HEADER_SIZE = 32,
  RAMCODE2_HEADER_SIZE_BG = 4 * RAMCODE2_HDR_NUM_WORDS, // 36
  // A command block: the twelve words of RAMCode_Runner's block, then the result and the number
  // of bytes done (56 bytes).
  RAMCODE2_BLOCK_RESULT = RAMCODE_BLOCK_NUM_WORDS,
  RAMCODE2_BLOCK_DONE,
  RAMCODE2_BLOCK_NUM_WORDS,
  RAMCODE2_BLOCK_SIZE = 4 * RAMCODE2_BLOCK_NUM_WORDS, // 56
  RAMCODE2_MIN_BUFFER = 128,
  RAMCODE2_STACK_EXTRA = 64,
  RAMCODE2_STACK_MIN_BG = 256,
};

// The operation of this runner beyond RAMCODE_OP_*: the sum of the bytes of a range.
enum { RAMCODE2_OP_CHECKSUM = 12 };

// Runner flags (RAMCodeRunner2::Flags).
enum {
  RAMCODE2_FLAG_DEBUG_REGS = 0x100,  // families 0 and 2: set the debug registers of a call
  RAMCODE2_FLAG_INT_ENABLED = 0x4000 // run with XRELAYARM_Go, else XRELAYARM_GoIntDis
};

struct RAMCODE2_LAYOUT {
  uint32_t ImageSize;    // image rounded up to 8
  uint32_t StackSize;    // stack block (image + stack rounded up to 16)
  uint32_t HeaderOffset; // = ImageSize + StackSize: also the initial stack pointer
  uint32_t HeaderSize;   // 32 or 36
  uint32_t BufferOffset; // buffer 0
  uint32_t BufferSize;   // B
  uint32_t NumBuffers;   // 1, or 2 (each followed by its command block)
  uint32_t RAMUsage;
};

struct RAMCodeRunner2 {
  RAMCODE_ABORT_FUNC* pfAbort;
  RAMCODE_ERROR_FUNC* pfErrorOut;
  RAMCODE_READMEM_FUNC* pfReadMem; // null: the probe is read directly
  const XRELAYARM_ALGO_INFO* pInfo;
  uint8_t* pImage; // the image to download (a copy, patched for the core), or null
  uint32_t ImageSize;
  uint32_t Flags; // RAMCODE2_FLAG_*
  uint32_t WorkRAMAddr;
  RAMCODE2_LAYOUT Layout;
  uint32_t CPUClockHz; // written to the mailbox header
  uint32_t BankBase;   // written to the mailbox header
  int Kind;            // algorithm kind of the bank (1-4, 5)
  int Family;          // RAMCODE_FAMILY_* (all twelve)
  uint32_t CoreId;
  uint8_t IsAArch64;
  uint8_t IsBackground; // kinds 2 and 4 on family 1
  uint8_t IsRunning;
  uint8_t IsDownloaded;
  RAMCODE_SLOT aSlot[RAMCODE_NUM_SLOTS];
  uint32_t SlotCounter;
};

// Zeroes the runner and takes the algorithm information (must outlive the runner) and the kind.
void RAMCODE2_Init(RAMCodeRunner2* pRunner, const XRELAYARM_ALGO_INFO* pInfo, int Kind);
// Sets family, core id and state and picks the image (normal or background, 32 or 64 bit),
// copying and patching it (family 11, core id top byte 0x14: first halfword 0xBE00 -> 0xBA80).
// 0, or -1 when the information has no image for the core ("No matching RAMCode found").
int RAMCODE2_SetCore(RAMCodeRunner2* pRunner, int DeviceFamilyCode, uint32_t CoreId, bool IsAArch64);
// Lays out RAMSize bytes with NumBuffers buffers of BufferSize bytes (whole pages, at least one
// page and 128 bytes; two buffers only when both fit, else one; BufferSize shrinks to what fits).
// RAM usage, or -1 when not even one page fits.
int RAMCODE2_CalcLayout(RAMCodeRunner2* pRunner, uint32_t RAMSize, uint32_t BufferSize, uint32_t NumBuffers);
// The least RAM a layout needs to hold NumBytes in one buffer (whole pages, at least one page and
// 128 bytes) behind the image, its stack and the header (after RAMCODE2_SetCore).
uint32_t RAMCODE2_GetMinRAM(const RAMCodeRunner2* pRunner, uint32_t NumBytes);
uint32_t RAMCODE2_GetBufferAddr(const RAMCodeRunner2* pRunner, int Slot);
uint32_t RAMCODE2_GetBlockAddr(const RAMCodeRunner2* pRunner, int Slot); // background mode
uint32_t RAMCODE2_GetStackTop(const RAMCodeRunner2* pRunner);
// Whether the core counts as returned with this PC (and, for family 2, the SR of register 19;
// for families 5, 6, 8, 11 the mode register); used by the call and told by the tests.
bool RAMCODE2_IsReturned(const RAMCodeRunner2* pRunner, uint32_t PC);

// Downloads, reads back and compares the image at WorkRAMAddr. 0, or -1 (reported).
int RAMCODE2_Download(RAMCodeRunner2* pRunner, uint32_t WorkRAMAddr);
// The request's hooks are not run by this runner.
// Direct mode: runs the entry of pReq->Op until the core stops and fills pReq->Result; 0 (the
// slot), or -1 (reported; an abort is not). Background mode: posts the request to the next slot
// and returns it at once. Op RAMCODE_OP_ERASE with Length 0 calls the erase-chip entry.
int RAMCODE2_Call(RAMCodeRunner2* pRunner, RAMCODE_REQUEST* pReq);
int RAMCODE2_Sync(RAMCodeRunner2* pRunner); // 0, or -1 (reported)
int RAMCODE2_GetResult(const RAMCodeRunner2* pRunner, int Slot, int32_t* pResult);
void RAMCODE2_Stop(RAMCodeRunner2* pRunner);  // halts a background RAMCode, drops pending slots
void RAMCODE2_Reset(RAMCodeRunner2* pRunner); // stops and forgets the download
void RAMCODE2_Free(RAMCodeRunner2* pRunner);  // resets and frees the image copy

static_assert(RAMCODE2_BLOCK_SIZE == 56 && RAMCODE2_HEADER_SIZE_BG == 36, "the mailbox sizes are fixed");
