/*
 * RAMCODE_Runner - one engine for both kinds of RAMCode: the ABI rows, the family rows, the work
 * RAM layouts, download, direct and background calls, and the registers preserved around them.
 */
#include "flash/RAMCODE_Runner.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "probe/PROBE.h"
#include "sys/SYS.h"

namespace {

enum { ABI_CMSIS, ABI_PROBE, NUM_ABIS };
enum { MAX_POLL_SPACING = 8 };
// Target time that one wait on the probe covers at most: short enough that an abort or a
// request's timeout is seen soon, long enough that the longest common operations (a chip erase,
// a buffer of halfwords programmed at tens of microseconds each) end within one step instead of
// paying a second round trip.
constexpr uint32_t WAIT_STEP_US = 50000;
// Distance of the two CMSIS command blocks.
constexpr uint32_t CMSIS_BLOCK_STRIDE = 56;
// Algorithm numbers of the probe library that keep 32 bytes free behind the header.
enum { ALGO_KEEPS_32_A = 4, ALGO_KEEPS_32_B = 24, ALGO_EXTRA_FREE = 32 };
// Family-11 cores whose core id has this top byte halt on HLT, not BKPT (the image is patched).
constexpr uint32_t CORE_ID_TOP_HLT = 0x14;
// Family 10 runs with bit 7 of the byte at this address cleared.
constexpr uint32_t FAMILY10_CTRL_ADDR = 0x020000A8u;

// ---------------------------------------------------------------------------------------------
// Target access, texts and register dumps

enum { RAMCODE_MSG_SIZE = 1536, RAMCODE_MSG_SIZE_SHORT = 1024 };

// Cortex-M cores with the ARMv8-M stack limit registers (70-73), cleared for every call.
const uint32_t RAMCODE_aCoreWithStackLimits[5] = {0x060100FFu, 0x0E0200FFu, 0x0E0300FFu, 0x0E0400FFu,
                                                  0x0E0500FFu};

std::string RAMCODE_vFormat(const char* sFormat, va_list Args) {
  char ac[RAMCODE_MSG_SIZE];
  std::vsnprintf(ac, sizeof(ac), sFormat, Args);
  return ac;
}

std::string RAMCODE_Format(const char* sFormat, ...) __attribute__((format(printf, 1, 2)));
std::string RAMCODE_Format(const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  std::string s = RAMCODE_vFormat(sFormat, Args);
  va_end(Args);
  return s;
}

// Text to pfErrorOut (if any), cut to fit MaxSize bytes with its terminator.
void RAMCODE_Report(RAMCODE_ERROR_FUNC* pfErrorOut, const std::string& Text,
                    size_t MaxSize = RAMCODE_MSG_SIZE) {
  std::string s = Text.size() >= MaxSize ? Text.substr(0, MaxSize - 1) : Text;
  if (pfErrorOut) pfErrorOut(s.c_str());
}

// Reads through pfReadMem (null: the probe directly); 0, or -1.
int RAMCODE_ReadTarget(RAMCODE_READMEM_FUNC* pfReadMem, uint32_t Addr, uint32_t NumBytes, void* pDest) {
  int r = pfReadMem ? pfReadMem(Addr, NumBytes, pDest) : XRELAYARM_ReadMemEx(Addr, NumBytes, pDest, 0);
  return r < 0 ? -1 : 0;
}

int RAMCODE_WriteTarget(uint32_t Addr, uint32_t NumBytes, const void* pData) {
  return XRELAYARM_WriteMemEx(Addr, NumBytes, pData, 0) < 0 ? -1 : 0;
}

uint32_t RAMCODE_ReadReg(uint32_t Index) {
  uint32_t v = 0;
  XRELAYARM_ReadReg(Index, &v);
  return v;
}

uint64_t RAMCODE_ReadReg64(uint32_t Index) {
  uint64_t v = 0;
  XRELAY_ReadRegs_64(&Index, &v, nullptr, 1);
  return v;
}

// Little-endian word at Off of a Size-byte block; bytes past its end read as 0.
uint32_t RAMCODE_LoadLE32(const uint8_t* p, uint32_t Size, uint32_t Off) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4 && Off + i < Size; i++)
    v |= (uint32_t)p[Off + i] << (8 * i);
  return v;
}

// The ARM modes: name, and the register the LR of the mode lives in (else 16).
struct ArmMode {
  uint32_t Bits;
  const char* sName;
  uint32_t LRReg;
};
const ArmMode _aMode[] = {{16, "User mode", 16},  {17, "FIQ mode", 24},   {18, "IRQ mode", 33},
                          {19, "SVC mode", 27},   {23, "ABORT mode", 30}, {27, "UNDEF mode", 36},
                          {31, "System mode", 16}};
const ArmMode* _ModeOf(uint32_t CPSR) {
  for (const ArmMode& m : _aMode) {
    if (m.Bits == (CPSR & 0x1Fu)) return &m;
  }
  return nullptr;
}
const char* RAMCODE_ModeName(uint32_t CPSR) {
  return (CPSR & 0x10u) && _ModeOf(CPSR) ? _ModeOf(CPSR)->sName : "Unknown mode";
}
uint32_t RAMCODE_ModeLR(uint32_t CPSR) {
  return _ModeOf(CPSR) ? _ModeOf(CPSR)->LRReg : 16;
}

std::string RAMCODE_Dashes(int n) {
  return std::string((size_t)n, '-');
}
std::string RAMCODE_DumpHeader() {
  return "\n" + RAMCODE_Dashes(70) + " Registers " + RAMCODE_Dashes(85) + "\n";
}
std::string RAMCODE_DumpFooter() {
  return RAMCODE_Dashes(172) + "\n\n";
}

std::string RAMCODE_FullDump() {
  static const uint32_t aIndex[] = {9,  8,  0,  1,  2,  3,  4,  5,  6,  7,  10, 11, 12,
                                    13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 17, 26,
                                    27, 25, 29, 30, 28, 32, 33, 31, 35, 36, 34};
  uint32_t r[sizeof(aIndex) / sizeof(aIndex[0])];
  for (size_t i = 0; i < sizeof(aIndex) / sizeof(aIndex[0]); i++)
    r[i] = RAMCODE_ReadReg(aIndex[i]);
  std::string Mode = RAMCODE_Format("%s%s%s%s", RAMCODE_ModeName(r[1]), (r[1] & 0x20u) ? ", THUMB" : ", ARM",
                                    (r[1] & 0x40u) ? ", FIQ dis." : "", (r[1] & 0x80u) ? ", IRQ dis." : "");
  return RAMCODE_DumpHeader() +
         RAMCODE_Format("    \tPC      = %.8X\n    \tCPSR = %.8X (%s)\n\n"
                        "Current:\tR0   = %.8X,\tR1   = %.8X,\tR2   = %.8X,\tR3   = %.8X\n"
                        "    \tR4   = %.8X,\tR5   = %.8X,\tR6   = %.8X,\tR7   = %.8X\n",
                        r[0], r[1], Mode.c_str(), r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]) +
         RAMCODE_Format("USR:\tR8   = %.8X,\tR9   = %.8X,\tR10 = %.8X,\tR11 = %.8X,\tR12 = %.8X\n"
                        "    \tR13 = %.8X,\tR14 = %.8X\n"
                        "FIQ:\tR8   = %.8X,\tR9   = %.8X,\tR10 = %.8X,\tR11 = %.8X,\tR12 = %.8X\n"
                        "    \tR13 = %.8X,\tR14 = %.8X,\tSPSR = %.8X\n",
                        r[10], r[11], r[12], r[13], r[14], r[15], r[16], r[17], r[18], r[19], r[20], r[21],
                        r[22], r[23], r[24]) +
         RAMCODE_Format("SVC:\tR13 = %.8X,\tR14 = %.8X,\tSPSR = %.8X\n"
                        "ABT:\tR13 = %.8X,\tR14 = %.8X,\tSPSR = %.8X\n"
                        "IRQ:\tR13 = %.8X,\tR14 = %.8X,\tSPSR = %.8X\n"
                        "UND:\tR13 = %.8X,\tR14 = %.8X,\tSPSR = %.8X\n",
                        r[25], r[26], r[27], r[28], r[29], r[30], r[31], r[32], r[33], r[34], r[35], r[36]) +
         RAMCODE_DumpFooter();
}

std::string RAMCODE_ShortDump(uint32_t PCReg) {
  uint32_t r[8];
  for (uint32_t i = 0; i < 8; i++)
    r[i] = RAMCODE_ReadReg(i);
  return RAMCODE_DumpHeader() +
         RAMCODE_Format("    \tPC   = %.8X\nCurrent:\tR0   = %.8X,\tR1   = %.8X,\tR2   = %.8X,\tR3   = %.8X\n"
                        "    \tR4   = %.8X,\tR5   = %.8X,\tR6   = %.8X,\tR7   = %.8X\n",
                        RAMCODE_ReadReg(PCReg), r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]) +
         RAMCODE_DumpFooter();
}

const char* RAMCODE_Activity(const RAMCODE_REQUEST* pReq) {
  return pReq->sActivity ? pReq->sActivity : "";
}

// Halts a running core and drops the requests posted but not yet waited for.
void RAMCODE_HaltSlots(uint8_t* pIsRunning, RAMCODE_SLOT aSlot[RAMCODE_NUM_SLOTS]) {
  if (*pIsRunning) XRELAYARM_Halt();
  *pIsRunning = 0;
  for (int i = 0; i < RAMCODE_NUM_SLOTS; i++) {
    if (aSlot[i].State == RAMCODE_SLOT_POSTED) aSlot[i].State = RAMCODE_SLOT_FREE;
  }
}

// ARM7/ARM9: the EmbeddedICE watchpoint that stops the core at Addr (On), or clears it; the
// second unit is set up only when the work RAM lies at 32 or above.
void RAMCODE_SetArmWatchpoint(bool On, uint32_t Addr, uint32_t WorkRAMAddr) {
  if (!On) {
    XRELAYARM_WriteICEReg(12, 0, 1);
    XRELAYARM_WriteICEReg(20, 0, 1);
    return;
  }
  XRELAYARM_WriteICEReg(19, 0xFFFFFFFFu, 1);
  XRELAYARM_WriteICEReg(17, 1, 1);
  XRELAYARM_WriteICEReg(16, Addr, 1);
  XRELAYARM_WriteICEReg(20, 0x100, 1);
  XRELAYARM_WriteICEReg(21, 0xF7, 1);
  if (WorkRAMAddr < 32) {
    XRELAYARM_WriteICEReg(12, 0, 1);
  } else {
    XRELAYARM_WriteICEReg(11, 0xFFFFFFFFu, 1);
    XRELAYARM_WriteICEReg(9, 31, 1);
    XRELAYARM_WriteICEReg(8, 0, 1);
    XRELAYARM_WriteICEReg(12, 0x100, 1);
    XRELAYARM_WriteICEReg(13, 0xF7, 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Family rows

enum { ANY_STATE = -1 };
enum { DUMP_NONE, DUMP_ARM, DUMP_SHORT, DUMP_RX };
enum : uint32_t { REG_MODE_LR = 0xFFFFFFFFu, REG_END = 0xFFFFFFFEu }; // in a text's register list
// How a stop is judged beyond the PC: the status register's bits, or the ARM prefetch abort.
enum { CHECK_PC, CHECK_SR_27, CHECK_MODE_3F, CHECK_ARM_ABORT };
enum {
  SRC_NONE,
  SRC_CONST,
  SRC_STACK,       // S' (the breakpoint word or the header)
  SRC_STACK_THUMB, // S' | 1
  SRC_PRGDATA,
  SRC_ENTRY, // work RAM base + entry offset, and variants of it
  SRC_ENTRY_EVEN,
  SRC_ENTRY_X4_EVEN,
  SRC_ENTRY_X2,
  SRC_ENTRY_X2_24BIT,
  SRC_BASE,
  SRC_BASE_PLUS,
  SRC_MODIFY, // (read & And) | Or
};
static_assert(SRC_MODIFY == 12, "_Value lists the values by source");

// One register written for a call.
struct RegSet {
  uint32_t Reg = 0;
  uint8_t Source = SRC_NONE;
  uint32_t And = 0;
  uint32_t Or = 0; // SRC_CONST: the value; SRC_BASE_PLUS: added to the base
};

// A message with register values: the format takes "%s" (PC or the status name), "%s" (the
// activity), the PC and the registers (64-bit arguments, so every family prints through one form).
struct RegText {
  const char* sFormat = nullptr;
  uint32_t aReg[14] = {REG_END};
  int Dump = DUMP_NONE;
  const char* sStatusFormat = nullptr; // when the status is wrong (null: sFormat)
};

constexpr const char* TIMEOUT_ARM =
    "Timeout while %s, core does not stop. (PC = 0x%.8llX, CPSR = 0x%.8llX, LR = 0x%.8llX)!";
constexpr const char* TIMEOUT_PLAIN = "Timeout while %s, core does not stop.!";
constexpr const char* BG_TIMEOUT_PLAIN = "Timeout while %s, RAMCode did not respond in time!";
constexpr const char* STOP_PC = "%s of target system has unexpected value after %s. (PC = 0x%.8llX)!";
constexpr const char* STOP_CPSR =
    "%s of target system has unexpected value after %s. (PC = 0x%.8llX, CPSR = 0x%.8llX)!";
const RegText ARM_TIMEOUT = {TIMEOUT_ARM, {9, 8, REG_MODE_LR, REG_END}};
const RegText PLAIN_TIMEOUT = {TIMEOUT_PLAIN};
const RegText PLAIN_BG_TIMEOUT = {BG_TIMEOUT_PLAIN};
const RegText CPSR_STOP_FULL = {STOP_CPSR, {8, REG_END}, DUMP_ARM};
const RegText ARM_STOP = {
    "%s of target system has unexpected value after %s. (PC = 0x%.8llX, CPSR = 0x%.8llX, LR = 0x%.8llX)!",
    {8, REG_MODE_LR, REG_END},
    DUMP_ARM};

struct FamilyRow {
  int Family;
  int AlsoFamily = -1;   // another family with the same row
  int State = ANY_STATE; // family 11: the AArch64 state the row is for
  bool Is64 = false;     // registers through the 64-bit calls
  uint32_t PCReg;
  uint32_t StatusReg = 0;
  const char* sStatusName = nullptr; // in a stop text when the status is wrong
  uint32_t ArgLow = 0;               // argument register i is i + ArgLow (i <= 5), i + ArgHigh above
  uint32_t ArgHigh = 0;
  uint32_t BPWord = 0; // the CMSIS return instruction; 0: CMSIS algorithms cannot run here
  RegSet aaSet[NUM_ABIS][6] = {};
  RegSet aDebug[9] = {};                // with RAMCODE_FLAG_DEBUG_REGS
  int aOkOffset[3] = {0, 2, INT32_MIN}; // the probe library's RAMCode: PC - base that counts
  int Check = CHECK_PC;
  RegText Timeout = PLAIN_TIMEOUT;      // direct mode: the core does not stop
  RegText BgTimeout = PLAIN_BG_TIMEOUT; // the probe library's background RAMCode does not answer
  // The core stopped elsewhere: CMSIS algorithms get the PC text and this dump (families that run
  // them only), the probe library's RAMCode the family's text.
  int CMSISStopDump = DUMP_NONE;
  RegText Stop = {STOP_PC};
};

const FamilyRow _aFamily[] = {
    {.Family = RAMCODE_FAMILY_ARM,
     .PCReg = 9,
     .StatusReg = 8,
     .sStatusName = "CPSR",
     .BPWord = 0xFEE7FEE7u,
     .aaSet = {{{8, SRC_MODIFY, 0x200, 0x3F},
                {11, SRC_PRGDATA},
                {15, SRC_STACK},
                {78, SRC_STACK_THUMB},
                {9, SRC_ENTRY_EVEN}},
               {{8, SRC_CONST, 0, 0xFF}, {15, SRC_STACK}, {9, SRC_ENTRY}}},
     .aDebug = {{19, SRC_CONST, 0, 0xFFFFFFFFu},
                {17, SRC_CONST, 0, 0xFFF},
                {16, SRC_BASE},
                {21, SRC_CONST, 0, 0xF7},
                {20, SRC_CONST, 0, 0},
                {11, SRC_CONST, 0, 0xFFFFFFFFu},
                {9, SRC_CONST, 0, 0xFFFFFFFFu},
                {13, SRC_CONST, 0, 0x77},
                {12, SRC_CONST, 0, 0x100}},
     .Check = CHECK_ARM_ABORT,
     .Timeout = ARM_TIMEOUT,
     .BgTimeout = {"Timeout while %s, RAMCode did not respond in time. (PC = 0x%.8llX, CPSR = 0x%.8llX, LR = "
                   "0x%.8llX)!",
                   {9, 8, REG_MODE_LR, REG_END}},
     .CMSISStopDump = DUMP_ARM,
     .Stop = ARM_STOP},
    {.Family = RAMCODE_FAMILY_CORTEX_M,
     .PCReg = 15,
     .StatusReg = 16,
     .BPWord = 0xBE00BE00u,
     .aaSet = {{{16, SRC_CONST, 0, 0x01000000},
                {9, SRC_PRGDATA},
                {13, SRC_STACK},
                {14, SRC_STACK_THUMB},
                {15, SRC_ENTRY}},
               {{16, SRC_CONST, 0, 0x01000000}, {13, SRC_STACK}, {15, SRC_ENTRY}}},
     .Timeout = {"Timeout while %s, core does not stop. (PC = 0x%.8llX, XPSR = 0x%.8llX, SP = 0x%.8llX)!",
                 {15, 16, 13, REG_END}},
     .BgTimeout = {"Timeout while %s, RAMCode did not respond in time (PC = 0x%.8llX, XPSR = 0x%.8llX, SP = "
                   "0x%.8llX)!",
                   {15, 16, 13, REG_END}},
     .CMSISStopDump = DUMP_SHORT,
     .Stop = {STOP_PC, {REG_END}, DUMP_SHORT}},
    {.Family = RAMCODE_FAMILY_CODE_2,
     .PCReg = 21,
     .StatusReg = 19,
     .sStatusName = "SR",
     .aaSet = {{}, {{19, SRC_CONST, 0, 0x2700}, {18, SRC_STACK}, {20, SRC_ENTRY}}},
     .aDebug = {{6, SRC_CONST, 0, 0xFC02},
                {13, SRC_BASE},
                {12, SRC_BASE_PLUS, 0, 2047},
                {7, SRC_CONST, 0, 0x40002010}},
     .Check = CHECK_SR_27,
     .Stop = {"%s of target system has unexpected value after %s. (PC = 0x%.8llX, SR = 0x%.8llX)!",
              {19, REG_END}}},
    {.Family = RAMCODE_FAMILY_CODE_13,
     .PCReg = 19,
     .StatusReg = 20,
     .aaSet = {{}, {{20, SRC_CONST, 0, 0x07020000}, {17, SRC_STACK}, {19, SRC_ENTRY}}},
     .aOkOffset = {0, 1, 2},
     .Stop = {STOP_PC, {REG_END}, DUMP_RX}},
    {.Family = RAMCODE_FAMILY_CODE_16,
     .PCReg = 36,
     .StatusReg = 37,
     .aaSet = {{}, {{1, SRC_STACK}, {36, SRC_ENTRY}}},
     .aOkOffset = {0, 2, -2},
     .Stop = {"%s of target system has unexpected value after %s. (PC = 0x%.8llX, MSR = 0x%.8llX)!",
              {37, REG_END}}},
    {.Family = RAMCODE_FAMILY_CORTEX_R,
     .AlsoFamily = RAMCODE_FAMILY_CORTEX_A,
     .PCReg = 9,
     .StatusReg = 8,
     .sStatusName = "CPSR",
     .BPWord = 0xBE00BE00u,
     .aaSet = {{{8, SRC_MODIFY, 0x240, 0x3F},
                {75, SRC_PRGDATA},
                {15, SRC_STACK},
                {80, SRC_STACK_THUMB},
                {9, SRC_ENTRY_EVEN}},
               {{8, SRC_MODIFY, 0x240, 0x3F}, {15, SRC_STACK}, {9, SRC_ENTRY}}},
     .Check = CHECK_MODE_3F,
     .Timeout = ARM_TIMEOUT,
     .CMSISStopDump = DUMP_SHORT,
     .Stop = CPSR_STOP_FULL},
    {.Family = RAMCODE_FAMILY_CODE_17,
     .PCReg = 54,
     .aaSet = {{}, {{29, SRC_STACK}, {54, SRC_ENTRY_X4_EVEN}}},
     .aOkOffset = {0, INT32_MIN, INT32_MIN},
     .Stop = {"%s of target system has unexpected value after %s. (PC = 0x%.8llX)!\n---- Registers ----\n"
              "R2 = %.8llX, R3 = %.8llX, R4 = %.8llX, R5 = %.8llX,\nR6 = %.8llX, R7 = %.8llX, R16 = %.8llX, "
              "R17 = %.8llX,\nR29 (SP) = %.8llX, ErrorPC = %.8llX, Status = %.8llX, Cause = %.8llX",
              {2, 3, 4, 5, 6, 7, 16, 17, 29, 55, 56, 57, REG_END}}},
    {.Family = RAMCODE_FAMILY_CODE_11,
     .PCReg = 9,
     .StatusReg = 8,
     .sStatusName = "CPSR",
     .aaSet = {{}, {{8, SRC_CONST, 0, 0xFF}, {15, SRC_STACK}, {9, SRC_ENTRY}}},
     .Check = CHECK_ARM_ABORT,
     .Timeout = ARM_TIMEOUT,
     .Stop = ARM_STOP},
    {.Family = RAMCODE_FAMILY_RISCV,
     .PCReg = 4224,
     .ArgLow = 4106,
     .ArgHigh = 4095,
     .BPWord = 0x00100073u,
     .aaSet =
         {{{768, SRC_MODIFY, ~0xBu, 0},
           {1968, SRC_MODIFY, ~0u, 3},
           {4098, SRC_STACK},
           {4097, SRC_STACK},
           {4224, SRC_ENTRY}},
          {{768, SRC_MODIFY, ~0xBu, 0}, {1968, SRC_MODIFY, ~0u, 3}, {4098, SRC_STACK}, {4224, SRC_ENTRY_X2}}},
     .aOkOffset = {0, INT32_MIN, INT32_MIN},
     .Timeout = {"Timeout while %s, core does not stop. (PC = 0x%.8llX, X1 = 0x%.8llX, X2 = 0x%.8llX)!",
                 {4224, 4097, 4098, REG_END}},
     .Stop = {"%s of target system has unexpected value after %s. (PC = 0x%.8llX, SP/X2 = %.8llX)!\n"
              "---- Registers ----\nX10 = %.8llX, X11 = %.8llX, X12 = %.8llX, X13 = %.8llX\n"
              "X14 = %.8llX, X15 = %.8llX, X5 = %.8llX, X6 = %.8llX",
              {4098, 4106, 4107, 4108, 4109, 4110, 4111, 4101, 4102, REG_END}}},
    {.Family = RAMCODE_FAMILY_CODE_21,
     .PCReg = 32,
     .aaSet = {{}, {{37, SRC_CONST, 0, 0}, {46, SRC_CONST, 0, 0}, {35, SRC_STACK}, {32, SRC_ENTRY_X2_24BIT}}},
     .aOkOffset = {0, INT32_MIN, INT32_MIN},
     .Stop = {"%s of target system has unexpected value after %s. (PC = 0x%.8llX, DPTR = %.8llX)!\n"
              "---- Registers ----\nR0 = %.2llX, R1 = %.2llX, R2 = %.2llX, R3 = %.2llX, R4 = %.2llX, R5 = "
              "%.2llX, R6 = %.2llX, R7 = %.2llX, A = %.2llX, B = %.2llX, PSW = %.2llX, SP = %.2llX",
              {33, 0, 1, 2, 3, 4, 5, 6, 7, 34, 36, 37, 35, REG_END}}},
    {.Family = RAMCODE_FAMILY_ARMV8A,
     .State = 1,
     .Is64 = true,
     .PCReg = 33,
     .StatusReg = 34,
     .BPWord = 0xD4400000u,
     .aaSet = {{{30, SRC_STACK}, {32, SRC_STACK}, {33, SRC_ENTRY_EVEN}}, {{32, SRC_STACK}, {33, SRC_ENTRY}}},
     .Timeout = {"Timeout while %s, core does not stop. (PC = 0x%.8llX, CPSR = 0x%.8llX)!",
                 {33, 34, REG_END}}},
    {.Family = RAMCODE_FAMILY_ARMV8A,
     .State = 0,
     .PCReg = 147,
     .StatusReg = 149,
     .sStatusName = "CPSR",
     .ArgLow = 116,
     .ArgHigh = 116,
     .BPWord = 0x0000BA80u,
     .aaSet = {{{149, SRC_MODIFY, 0x240, 0x3F},
                {125, SRC_PRGDATA},
                {129, SRC_STACK},
                {130, SRC_STACK_THUMB},
                {147, SRC_ENTRY_EVEN}},
               {{149, SRC_MODIFY, 0x240, 0x3F}, {129, SRC_STACK}, {147, SRC_ENTRY}}},
     .Check = CHECK_MODE_3F,
     .Timeout = {"Timeout while %s, core does not stop. (PC = 0x%.8llX, CPSR = 0x%.8llX)!",
                 {147, 149, REG_END}},
     .Stop = {STOP_PC, {149, REG_END}, DUMP_NONE, STOP_CPSR}},
};

// The row of a family in a state (the state matters for family 11 only).
const FamilyRow* _FamilyRow(int Family, bool IsAArch64) {
  for (const FamilyRow& f : _aFamily) {
    bool StateFits = f.State == ANY_STATE || f.State == int(IsAArch64);
    if ((f.Family == Family || f.AlsoFamily == Family) && StateFits) return &f;
  }
  return nullptr;
}

// Device family code of the probe library -> family.
struct FamilyCode {
  int Code;
  int Family;
};
const FamilyCode _aFamilyCode[] = {
    {1, RAMCODE_FAMILY_CORTEX_M},  {3, RAMCODE_FAMILY_CORTEX_M},  {6, RAMCODE_FAMILY_CORTEX_M},
    {14, RAMCODE_FAMILY_CORTEX_M}, {12, RAMCODE_FAMILY_CORTEX_R}, {8, RAMCODE_FAMILY_CORTEX_A},
    {15, RAMCODE_FAMILY_CORTEX_A}, {19, RAMCODE_FAMILY_RISCV},    {20, RAMCODE_FAMILY_ARMV8A},
    {2, RAMCODE_FAMILY_CODE_2},    {11, RAMCODE_FAMILY_CODE_11},  {13, RAMCODE_FAMILY_CODE_13},
    {16, RAMCODE_FAMILY_CODE_16},  {17, RAMCODE_FAMILY_CODE_17},  {21, RAMCODE_FAMILY_CODE_21},
};

// ---------------------------------------------------------------------------------------------
// ABI rows: entries and argument layouts, return rule, mailbox

enum { LEN_ANY, LEN_ZERO, LEN_NONZERO };
enum {
  ARG_NONE,
  ARG_ZERO,
  ARG_ADDR, // bank base + offset
  ARG_LENGTH,
  ARG_VALUE,
  ARG_VALUE_BYTE,
  ARG_EXTRA,
  ARG_BUFFER0,
  ARG_RAM_PLUS_B, // work RAM base + B
  ARG_BANK,
  ARG_CLOCK,
  ARG_INIT_CODE,
};
static_assert(ARG_INIT_CODE == 11, "_Setup lists the values by argument");
enum { RESULT_R0, RESULT_ZERO_OK }; // r0, or 0 when r0 is 0 and -1 otherwise

// One entry of an operation; the first row whose entry the algorithm has is called.
struct OpRow {
  uint32_t Op;
  int Length = LEN_ANY;
  int Entry;
  int Args[4] = {}; // ARG_*, up to the first ARG_NONE
  int Result = RESULT_R0;
  bool ReadFlashOnly = false; // direct mode: only RAMCODE_ReadFlash calls it
};

const OpRow _aCMSISOp[] = {
    {.Op = RAMCODE_OP_BLANK_CHECK,
     .Entry = MCUDB_ENTRY_CHECK_BLANK,
     .Args = {ARG_ADDR, ARG_LENGTH, ARG_VALUE_BYTE}},
    {.Op = RAMCODE_OP_BLANK_CHECK,
     .Entry = MCUDB_ENTRY_BLANK_CHECK,
     .Args = {ARG_ADDR, ARG_LENGTH, ARG_VALUE_BYTE}},
    {.Op = RAMCODE_OP_CALC_CRC,
     .Entry = MCUDB_ENTRY_CALC_CRC,
     .Args = {ARG_VALUE, ARG_ADDR, ARG_LENGTH, ARG_EXTRA}},
    {.Op = RAMCODE_OP_FLASH_INFO, .Entry = MCUDB_ENTRY_GET_FLASH_INFO, .Args = {ARG_BUFFER0, ARG_RAM_PLUS_B}},
    {.Op = RAMCODE_OP_READ,
     .Entry = MCUDB_ENTRY_READ,
     .Args = {ARG_ADDR, ARG_LENGTH, ARG_BUFFER0},
     .ReadFlashOnly = true},
    {.Op = RAMCODE_OP_PROGRAM, .Entry = MCUDB_ENTRY_PROGRAM, .Args = {ARG_ADDR, ARG_LENGTH, ARG_BUFFER0}},
    {.Op = RAMCODE_OP_PROGRAM,
     .Entry = MCUDB_ENTRY_PROGRAM_PAGE,
     .Args = {ARG_ADDR, ARG_LENGTH, ARG_BUFFER0}},
    {.Op = RAMCODE_OP_ERASE, .Length = LEN_ZERO, .Entry = MCUDB_ENTRY_ERASE_CHIP_EX, .Args = {}},
    {.Op = RAMCODE_OP_ERASE, .Length = LEN_ZERO, .Entry = MCUDB_ENTRY_ERASE_CHIP, .Args = {}},
    {.Op = RAMCODE_OP_ERASE,
     .Length = LEN_NONZERO,
     .Entry = MCUDB_ENTRY_ERASE,
     .Args = {ARG_ADDR, ARG_VALUE, ARG_LENGTH}},
    {.Op = RAMCODE_OP_ERASE,
     .Length = LEN_NONZERO,
     .Entry = MCUDB_ENTRY_ERASE_SECTOR,
     .Args = {ARG_ADDR, ARG_VALUE, ARG_LENGTH}},
    {.Op = RAMCODE_OP_PREPARE, .Entry = MCUDB_ENTRY_PREPARE, .Args = {ARG_ZERO, ARG_ZERO, ARG_ZERO}},
    {.Op = RAMCODE_OP_PREPARE,
     .Entry = MCUDB_ENTRY_INIT,
     .Args = {ARG_BANK, ARG_CLOCK, ARG_INIT_CODE},
     .Result = RESULT_ZERO_OK},
    {.Op = RAMCODE_OP_RESTORE, .Entry = MCUDB_ENTRY_RESTORE, .Args = {ARG_ZERO}},
    {.Op = RAMCODE_OP_RESTORE,
     .Entry = MCUDB_ENTRY_UNINIT,
     .Args = {ARG_INIT_CODE},
     .Result = RESULT_ZERO_OK},
    {.Op = RAMCODE_OP_VERIFY, .Entry = MCUDB_ENTRY_VERIFY_EX, .Args = {ARG_ADDR, ARG_LENGTH, ARG_BUFFER0}},
    {.Op = RAMCODE_OP_VERIFY, .Entry = MCUDB_ENTRY_VERIFY, .Args = {ARG_ADDR, ARG_LENGTH, ARG_BUFFER0}},
};

const OpRow _aProbeOp[] = {
    {.Op = RAMCODE_OP_BLANK_CHECK,
     .Entry = XRELAYARM_ALGO_ENTRY_BLANK_CHECK,
     .Args = {ARG_ADDR, ARG_LENGTH, ARG_VALUE_BYTE}},
    {.Op = RAMCODE_OP_CALC_CRC, .Entry = XRELAYARM_ALGO_ENTRY_CRC, .Args = {ARG_VALUE, ARG_ADDR, ARG_LENGTH}},
    {.Op = RAMCODE_OP_FLASH_INFO, .Entry = XRELAYARM_ALGO_ENTRY_FLASH_INFO, .Args = {ARG_BUFFER0}},
    {.Op = RAMCODE_OP_READ, .Entry = XRELAYARM_ALGO_ENTRY_READ, .Args = {ARG_ADDR, ARG_LENGTH, ARG_BUFFER0}},
    {.Op = RAMCODE_OP_PROGRAM,
     .Entry = XRELAYARM_ALGO_ENTRY_PROGRAM,
     .Args = {ARG_ADDR, ARG_LENGTH, ARG_BUFFER0}},
    {.Op = RAMCODE_OP_VERIFY,
     .Entry = XRELAYARM_ALGO_ENTRY_VERIFY,
     .Args = {ARG_ADDR, ARG_LENGTH, ARG_BUFFER0}},
    {.Op = RAMCODE_OP_ERASE,
     .Length = LEN_NONZERO,
     .Entry = XRELAYARM_ALGO_ENTRY_ERASE,
     .Args = {ARG_ADDR, ARG_VALUE, ARG_LENGTH}},
    {.Op = RAMCODE_OP_ERASE,
     .Length = LEN_ZERO,
     .Entry = XRELAYARM_ALGO_ENTRY_ERASE_CHIP,
     .Args = {ARG_BANK}},
    {.Op = RAMCODE_OP_PREPARE, .Entry = XRELAYARM_ALGO_ENTRY_PREPARE, .Args = {ARG_BANK, ARG_CLOCK}},
    {.Op = RAMCODE_OP_RESTORE, .Entry = XRELAYARM_ALGO_ENTRY_RESTORE, .Args = {ARG_BANK}},
    {.Op = RAMCODE_OP_CHECKSUM, .Entry = XRELAYARM_ALGO_ENTRY_CHECKSUM, .Args = {ARG_ADDR, ARG_LENGTH}},
};

int64_t _CMSISEntry(const RAMCodeRunner* p, int Index) {
  return p->pInfo && p->pInfo->aEntryOffset[Index] >= 0 ? p->pInfo->aEntryOffset[Index] : -1;
}
int64_t _ProbeEntry(const RAMCodeRunner* p, int Index) {
  return p->pAlgo && p->pAlgo->aEntry[Index] != 0 ? int64_t(p->pAlgo->aEntry[Index]) : -1;
}

} // namespace

struct RAMCODE_ABI {
  int Column; // of the family rows
  const OpRow* paOp;
  size_t NumOps;
  int64_t (*pfEntry)(const RAMCodeRunner* p, int Index); // entry offset, or -1 when absent
  // CMSIS: the entries return to the breakpoint word at S' and only PC = S' counts; else to the
  // image start, with the family's offsets and status check.
  bool ReturnsToBreakpoint;
  uint32_t BlockWords; // command block
  // CMSIS: the Start entry serves the blocks from r0 = block 0; else the background image
  // starts at its start + 2 with r0 = the header, which tells it where the blocks are.
  bool HeaderMailbox;
  bool BgTimeoutRegs; // the family's background timeout text (else the plain one)
};

namespace {

const RAMCODE_ABI _CMSIS = {
    .Column = ABI_CMSIS,
    .paOp = _aCMSISOp,
    .NumOps = sizeof(_aCMSISOp) / sizeof(_aCMSISOp[0]),
    .pfEntry = _CMSISEntry,
    .ReturnsToBreakpoint = true,
    .BlockWords = RAMCODE_BLOCK_NUM_WORDS,
    .HeaderMailbox = false,
    .BgTimeoutRegs = false,
};
const RAMCODE_ABI _Probe = {
    .Column = ABI_PROBE,
    .paOp = _aProbeOp,
    .NumOps = sizeof(_aProbeOp) / sizeof(_aProbeOp[0]),
    .pfEntry = _ProbeEntry,
    .ReturnsToBreakpoint = false,
    .BlockWords = RAMCODE_PROBE_BLOCK_NUM_WORDS,
    .HeaderMailbox = true,
    .BgTimeoutRegs = true,
};

// ---------------------------------------------------------------------------------------------
// Registers preserved around flash programming, by the top byte of the core id.

#define RANGE2(a) (a), (a) + 1
#define RANGE4(a) RANGE2(a), RANGE2((a) + 2)
#define RANGE8(a) RANGE4(a), RANGE4((a) + 4)
#define RANGE16(a) RANGE8(a), RANGE8((a) + 8)
#define RANGE32(a) RANGE16(a), RANGE16((a) + 16)

const uint32_t _aRegsCortexM[] = {16, 20, RANGE8(0), RANGE4(8), 12, 14, 15, 17, 18};
const uint32_t _aRegsCortexMv8[] = {16, 20, RANGE8(0), RANGE4(8), 12, 14, 15, 17, 18, RANGE8(66), RANGE2(74)};
const uint32_t _aRegsARM[] = {RANGE8(0), RANGE4(10), RANGE2(14), 16, 9, 8, 30, 28, 36, 34};
const uint32_t _aRegs0D[] = {RANGE16(0), RANGE8(16), 24};
const uint32_t _aRegs11[] = {1,  RANGE2(2), RANGE4(4), RANGE8(8), RANGE16(16), 33, 34,
                             36, 40,        41,        54,        55,          57, 58};
const uint32_t _aRegsRISCV[] = {RANGE32(4096), 4224, 768};
const uint32_t _aRegsAArch64[] = {RANGE32(0), 33, RANGE8(34), RANGE4(42), RANGE2(46), 48};
const uint32_t _aRegs15[] = {RANGE32(0), RANGE4(32), RANGE2(36), 46, 47};

struct PreserveList {
  uint8_t TopByte;
  const uint32_t* paReg;
  int NumRegs;
};
#define PRESERVE(b, a)                                                                                       \
  { (b), (a), (int)(sizeof(a) / sizeof((a)[0])) }
const PreserveList _aPreserve[] = {
    PRESERVE(0x01, _aRegsCortexM), PRESERVE(0x03, _aRegsCortexM), PRESERVE(0x06, _aRegsCortexM),
    PRESERVE(0x0E, _aRegsCortexM), PRESERVE(0x07, _aRegsARM),     PRESERVE(0x08, _aRegsARM),
    PRESERVE(0x09, _aRegsARM),     PRESERVE(0x0C, _aRegsARM),     PRESERVE(0x0F, _aRegsARM),
    PRESERVE(0x0D, _aRegs0D),      PRESERVE(0x11, _aRegs11),      PRESERVE(0x13, _aRegsRISCV),
    PRESERVE(0x14, _aRegsAArch64), PRESERVE(0x15, _aRegs15),
};

// ---------------------------------------------------------------------------------------------

void _Error(const RAMCodeRunner* p, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
void _Error(const RAMCodeRunner* p, const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  RAMCODE_Report(p->pfErrorOut, RAMCODE_vFormat(sFormat, Args));
  va_end(Args);
}

uint32_t _RoundUp(uint32_t v, uint32_t a) {
  return (v + a - 1) / a * a;
}

// The family row the runner's RAMCode can run on, or null.
const FamilyRow* _Row(const RAMCodeRunner* p) {
  const FamilyRow* t = _FamilyRow(p->Family, p->IsAArch64);
  if (t == nullptr || p->pABI == nullptr) return nullptr;
  if (p->pABI->ReturnsToBreakpoint && t->BPWord == 0) return nullptr;
  return t;
}

// A register as the family reads it (64-bit calls in AArch64 state).
uint64_t _RegOf(const FamilyRow* t, uint32_t Index) {
  return t->Is64 ? RAMCODE_ReadReg64(Index) : RAMCODE_ReadReg(Index);
}

// Probe-library number of argument register i (also the result register for i = 0).
uint32_t _ArgReg(const FamilyRow* t, int i) {
  return (uint32_t)i + (i <= 5 ? t->ArgLow : t->ArgHigh);
}

// The address the entries return to: S' (the breakpoint word) or the image start.
uint32_t _ReturnAddr(const RAMCodeRunner* p) {
  return p->pABI && p->pABI->ReturnsToBreakpoint ? RAMCODE_GetBPAddr(p) : p->WorkRAMAddr;
}

// A message of a family: "%s" (What), the activity, then the registers (PC first when HasPC).
std::string _RegText(const FamilyRow* t, const char* sFormat, const uint32_t* paReg, const char* sWhat,
                     const char* sActivity, bool HasPC, uint64_t PC) {
  unsigned long long a[15] = {};
  int n = 0;
  if (HasPC) a[n++] = PC;
  for (int i = 0; i < 14 && paReg[i] != REG_END; i++, n++) {
    // The LR of the mode that the CPSR (the register before it) shows.
    a[n] = paReg[i] == REG_MODE_LR ? _RegOf(t, RAMCODE_ModeLR((uint32_t)a[n - 1])) : _RegOf(t, paReg[i]);
  }
  if (HasPC) {
    return RAMCODE_Format(sFormat, sWhat, sActivity, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                          a[9], a[10], a[11], a[12], a[13]);
  }
  return RAMCODE_Format(sFormat, sActivity, a[0], a[1], a[2]);
}

void _ReportTimeout(const RAMCodeRunner* p, const char* sActivity, bool Background) {
  const FamilyRow* t = _Row(p);
  const RegText* pText = &PLAIN_TIMEOUT;
  if (Background) {
    pText = t && p->pABI->BgTimeoutRegs ? &t->BgTimeout : &PLAIN_BG_TIMEOUT;
  } else if (t) {
    pText = &t->Timeout;
  }
  RAMCODE_Report(p->pfErrorOut, _RegText(t, pText->sFormat, pText->aReg, nullptr, sActivity, false, 0));
}

// Family 3: PC 19, PSW 20, USP 16, ISP 17, R0-R15 0-15.
std::string _DumpRX() {
  uint32_t r[16];
  for (uint32_t i = 0; i < 16; i++)
    r[i] = RAMCODE_ReadReg(i);
  std::string Head = "\n" + RAMCODE_Dashes(47) + " Registers " + RAMCODE_Dashes(60) + "\n";
  return Head +
         RAMCODE_Format("\tPC  = %.8X,\tPSW = %.8X\n\tUSP = %.8X,\tISP = %.8X\n"
                        "\tR0  = %.8X,\tR1  = %.8X,\tR2  = %.8X,\tR3  = %.8X\n"
                        "\tR4  = %.8X,\tR5  = %.8X,\tR6  = %.8X,\tR7  = %.8X\n",
                        RAMCODE_ReadReg(19), RAMCODE_ReadReg(20), RAMCODE_ReadReg(16), RAMCODE_ReadReg(17),
                        r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]) +
         RAMCODE_Format("\tR8  = %.8X,\tR9  = %.8X,\tR10 = %.8X,\tR11 = %.8X\n"
                        "\tR12 = %.8X,\tR13 = %.8X,\tR14 = %.8X,\tR15 = %.8X\n",
                        r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]) +
         RAMCODE_Dashes(120) + "\n\n";
}

bool _AtOkOffset(const RAMCodeRunner* p, const FamilyRow* t, uint64_t PC) {
  if (p->pABI->ReturnsToBreakpoint) return PC == RAMCODE_GetBPAddr(p);
  for (int o : t->aOkOffset) {
    if (o != INT32_MIN && (uint32_t)PC == p->WorkRAMAddr + (uint32_t)o) return true;
  }
  return false;
}

// The PC after a run: true when the core returned; otherwise the family's message.
bool _CheckStop(const RAMCodeRunner* p, const char* sActivity) {
  const FamilyRow* t = _Row(p);
  if (t == nullptr) {
    _Error(p, "PC of target system has unexpected value after %s. (PC = 0x%.8X)!", sActivity, 0u);
    return false;
  }
  uint64_t PC = _RegOf(t, t->PCReg);
  if (RAMCODE_IsReturned(p, PC)) return true;
  if (!p->pABI->ReturnsToBreakpoint && t->Check == CHECK_ARM_ABORT && (PC == 16 || PC == 0xFFFF0010u)) {
    RAMCODE_Report(p->pfErrorOut,
                   RAMCODE_Format("Data abort occurred while %s.\n", sActivity) + RAMCODE_FullDump());
    return false;
  }
  const RegText CMSISStop = {STOP_PC, {REG_END}, t->CMSISStopDump};
  const RegText& Text = p->pABI->ReturnsToBreakpoint ? CMSISStop : t->Stop;
  bool StatusWrong = _AtOkOffset(p, t, PC);
  const char* sFormat = StatusWrong && Text.sStatusFormat ? Text.sStatusFormat : Text.sFormat;
  const char* sWhat = StatusWrong && t->sStatusName ? t->sStatusName : "PC";
  std::string s = _RegText(t, sFormat, Text.aReg, sWhat, sActivity, true, t->Is64 ? PC : (uint32_t)PC);
  switch (Text.Dump) {
  case DUMP_ARM:
    RAMCODE_Report(p->pfErrorOut, s + RAMCODE_FullDump());
    break;
  case DUMP_SHORT:
    RAMCODE_Report(p->pfErrorOut, s + RAMCODE_ShortDump(t->PCReg), RAMCODE_MSG_SIZE_SHORT);
    break;
  case DUMP_RX:
    RAMCODE_Report(p->pfErrorOut, s + _DumpRX());
    break;
  default:
    RAMCODE_Report(p->pfErrorOut, s);
    break;
  }
  return false;
}

bool _Aborted(const RAMCodeRunner* p) {
  return p->pfAbort && p->pfAbort() != 0;
}

bool _TimedOut(uint32_t StartMs, uint32_t TimeoutMs) {
  return SYS_TIME_GetMs() - StartMs >= TimeoutMs;
}

// ---------------------------------------------------------------------------------------------
// Calls

struct CallSetup {
  int64_t EntryOffset;
  uint32_t aArg[4];
  int NumArgs;
  int Result; // RESULT_*
};

// The entry and argument registers of a request; false when the algorithm has no entry for it.
bool _Setup(const RAMCodeRunner* p, const RAMCODE_REQUEST* pReq, bool AllowRead, CallSetup* pSetup) {
  const RAMCODE_ABI* a = p->pABI;
  for (size_t i = 0; a && i < a->NumOps; i++) {
    const OpRow& o = a->paOp[i];
    if (o.Op != pReq->Op || (o.ReadFlashOnly && !AllowRead)) continue;
    if ((o.Length == LEN_ZERO && pReq->Length) || (o.Length == LEN_NONZERO && !pReq->Length)) continue;
    int64_t Off = a->pfEntry(p, o.Entry);
    if (Off < 0) continue;
    *pSetup = CallSetup{Off, {}, 0, o.Result};
    const uint32_t aValue[] = {0,
                               0,
                               pReq->BankBase + pReq->Offset,
                               pReq->Length,
                               pReq->Value,
                               pReq->Value & 0xFFu,
                               pReq->ExtraValue,
                               RAMCODE_GetBufferAddr(p, 0),
                               p->WorkRAMAddr + p->Layout.BufferSize,
                               pReq->BankBase,
                               p->CPUClockHz,
                               p->InitCode}; // by ARG_*
    for (int Arg : o.Args) {
      if (Arg == ARG_NONE) break;
      pSetup->aArg[pSetup->NumArgs++] = aValue[Arg];
    }
    return true;
  }
  return false;
}

uint32_t _Value(const RAMCodeRunner* p, const RegSet& r, int64_t EntryOffset) {
  uint32_t Base = p->WorkRAMAddr;
  uint32_t Off = (uint32_t)EntryOffset;
  if (r.Source == SRC_MODIFY) return (RAMCODE_ReadReg(r.Reg) & r.And) | r.Or;
  const uint32_t aValue[] = {0,
                             r.Or,
                             RAMCODE_GetBPAddr(p),
                             RAMCODE_GetBPAddr(p) | 1u,
                             Base + (p->pInfo ? p->pInfo->PrgDataAddr : 0),
                             Base + Off,
                             (Base + Off) & ~1u,
                             (Base + Off * 4) & ~1u,
                             Base + Off * 2,
                             (Base & 0xFFFFFFu) + Off * 2,
                             Base,
                             Base + r.Or}; // by SRC_*
  return aValue[r.Source];
}

// Writes the family's registers for a call of the entry with the arguments; 0 or -1.
int _SetRegisters(const RAMCodeRunner* p, int64_t EntryOffset, const uint32_t* paArg, int NumArgs) {
  const FamilyRow* t = _Row(p);
  if (t == nullptr) return -1;
  std::vector<uint32_t> aIndex;
  std::vector<uint64_t> aValue;
  auto Set = [&](uint32_t Index, uint64_t Value) {
    aIndex.push_back(Index);
    aValue.push_back(Value);
  };
  for (int i = 0; i < NumArgs; i++)
    Set(_ArgReg(t, i), paArg[i]);
  for (const RegSet& r : t->aaSet[p->pABI->Column]) {
    if (r.Source != SRC_NONE) Set(r.Reg, _Value(p, r, EntryOffset));
  }
  if (p->Family == RAMCODE_FAMILY_CORTEX_M) {
    for (uint32_t Id : RAMCODE_aCoreWithStackLimits) {
      if (Id == p->CoreId) {
        for (uint32_t r = 70; r <= 73; r++)
          Set(r, 0);
      }
    }
  }
  if (t->Is64) {
    return XRELAY_WriteRegs_64(aIndex.data(), aValue.data(), nullptr, (uint32_t)aIndex.size()) < 0 ? -1 : 0;
  }
  std::vector<uint32_t> a32(aValue.begin(), aValue.end());
  return XRELAYARM_WriteRegs(aIndex.data(), a32.data(), nullptr, (uint32_t)aIndex.size()) < 0 ? -1 : 0;
}

// What a direct run needs around it (On before, off after): the EmbeddedICE watchpoint on the
// return address (ARM7/ARM9), or with RAMCODE_FLAG_DEBUG_REGS the family's debug registers; the
// control bit of family 10.
void _AroundRun(const RAMCodeRunner* p, bool On) {
  const FamilyRow* t = _Row(p);
  bool Flagged = (p->Flags & RAMCODE_FLAG_DEBUG_REGS) != 0;
  if (p->Family == RAMCODE_FAMILY_ARM && !Flagged) {
    RAMCODE_SetArmWatchpoint(On, _ReturnAddr(p), p->WorkRAMAddr);
  } else if (On && Flagged && t) {
    for (const RegSet& r : t->aDebug) {
      if (r.Source != SRC_NONE) XRELAYARM_WriteICEReg(r.Reg, _Value(p, r, 0), 1);
    }
  }
  if (p->Family == RAMCODE_FAMILY_CODE_21) {
    uint8_t b = 0;
    if (XRELAYARM_ReadMemEx(FAMILY10_CTRL_ADDR, 1, &b, 0) < 0) return;
    b = On ? (uint8_t)(b & ~0x80u) : (uint8_t)(b | 0x80u);
    XRELAYARM_WriteMemEx(FAMILY10_CTRL_ADDR, 1, &b, 0);
  }
}

int _Go(const RAMCodeRunner* p) {
  int r = (p->Flags & RAMCODE_FLAG_INT_ENABLED) ? XRELAYARM_Go() : XRELAYARM_GoIntDis();
  return r < 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Direct mode

int _CallDirect(RAMCodeRunner* p, RAMCODE_REQUEST* pReq, bool AllowRead) {
  RAMCODE_SLOT& Slot = p->aSlot[0];
  Slot.Req = *pReq;
  Slot.State = RAMCODE_SLOT_POSTED;
  RAMCODE_REQUEST& Req = Slot.Req;
  const char* sActivity = RAMCODE_Activity(&Req);
  auto Fail = [&]() {
    Slot.State = RAMCODE_SLOT_FREE;
    return -1;
  };
  CallSetup Setup;
  if (!_Setup(p, &Req, AllowRead, &Setup)) {
    // An entry that the algorithm lacks: the result says so, the target stays untouched.
    Req.Result = pReq->Result = -1;
    Slot.State = RAMCODE_SLOT_DONE;
    return 0;
  }
  uint32_t Buffer0 = RAMCODE_GetBufferAddr(p, 0);
  if (Req.NumBytesIn && RAMCODE_WriteTarget(Buffer0, Req.NumBytesIn, Req.pInData) != 0) {
    _Error(p, "Failed to write data for %s to target RAM @ 0x%.8X.", sActivity, Buffer0);
    return Fail();
  }
  if (Req.pfBefore && Req.pfBefore(p, &Req) < 0) return Fail();
  if (_SetRegisters(p, Setup.EntryOffset, Setup.aArg, Setup.NumArgs) != 0) {
    _Error(p, "Failed to set CPU registers for %s.", sActivity);
    return Fail();
  }
  _AroundRun(p, true);
  uint32_t StartMs = SYS_TIME_GetMs();
  if (_Go(p) != 0) {
    XRELAYARM_Halt();
    _AroundRun(p, false);
    _Error(p, "Failed to start the core for %s.", sActivity);
    return Fail();
  }
  for (;;) {
    int Halted = XRELAYARM_IsHalted();
    if (Halted > 0) break;
    bool Aborted = Halted == 0 && _Aborted(p);
    if (Halted < 0 || Aborted || _TimedOut(StartMs, Req.TimeoutMs)) {
      XRELAYARM_Halt();
      _AroundRun(p, false);
      if (Halted < 0) {
        _Error(p, "Failed to check whether the core has stopped while %s.", sActivity);
      } else if (!Aborted) {
        _ReportTimeout(p, sActivity, false);
      }
      return Fail();
    }
  }
  _AroundRun(p, false);
  if (!_CheckStop(p, sActivity)) return Fail();
  const FamilyRow* t = _Row(p);
  if (t == nullptr) return Fail(); // the registers were set through the same row
  uint32_t R0 = (uint32_t)_RegOf(t, _ArgReg(t, 0));
  Req.Result = Setup.Result == RESULT_ZERO_OK ? (R0 == 0 ? 0 : -1) : (int32_t)R0;
  if (Req.NumBytesOut && RAMCODE_ReadTarget(p->pfReadMem, Buffer0, Req.NumBytesOut, Req.pOutData) != 0) {
    _Error(p, "Failed to read the result of %s from target RAM @ 0x%.8X.", sActivity, Buffer0);
    return Fail();
  }
  pReq->Result = Req.Result;
  Slot.State = RAMCODE_SLOT_DONE;
  if (Req.pfAfter && Req.pfAfter(p, &Req) < 0) return -1;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Background mode

int _StartBackground(RAMCodeRunner* p, const char* sActivity) {
  uint32_t Block0 = RAMCODE_GetBlockAddr(p, 0);
  int64_t Entry;
  uint32_t Arg0;
  if (p->pABI->HeaderMailbox) {
    const RAMCODE_LAYOUT& L = p->Layout;
    uint32_t aHeader[RAMCODE_HDR_NUM_WORDS] = {};
    aHeader[RAMCODE_HDR_BLOCK0] = Block0;
    aHeader[RAMCODE_HDR_BLOCK1] = L.NumBuffers > 1 ? RAMCODE_GetBlockAddr(p, 1) : 0;
    aHeader[RAMCODE_HDR_NUM_BLOCKS] = L.NumBuffers;
    aHeader[RAMCODE_HDR_BUFFER_SIZE] = L.BufferSize;
    aHeader[RAMCODE_HDR_BANK_BASE] = p->BankBase;
    aHeader[RAMCODE_HDR_CLOCK] = p->CPUClockHz;
    aHeader[RAMCODE_HDR_FLAGS] = p->pAlgo ? p->pAlgo->Flags : 0;
    Arg0 = RAMCODE_GetBPAddr(p);
    bool Ok = RAMCODE_WriteTarget(Arg0, sizeof(aHeader), aHeader) == 0;
    static const uint32_t aIdle[2] = {RAMCODE_STATUS_POSTED, 0};
    for (uint32_t i = 0; Ok && i < L.NumBuffers; i++) {
      Ok = RAMCODE_WriteTarget(RAMCODE_GetBlockAddr(p, (int)i) + 4 * RAMCODE_BLOCK_STATUS, sizeof(aIdle),
                               aIdle) == 0;
    }
    if (!Ok) {
      _Error(p, "Failed to write the mailbox of the RAMCode for %s.", sActivity);
      return -1;
    }
    Entry = 2;
  } else {
    // Both blocks idle (status posted, no operation) in one write, from block 0's status word to
    // the end of block 1; the words of block 1 before its status are zeros until it is posted.
    uint32_t aIdle[(CMSIS_BLOCK_STRIDE + RAMCODE_BLOCK_SIZE) / 4 - RAMCODE_BLOCK_STATUS] = {};
    aIdle[0] = aIdle[(CMSIS_BLOCK_STRIDE / 4)] = RAMCODE_STATUS_POSTED;
    // Block 1's operation word is the last one written.
    static_assert(CMSIS_BLOCK_STRIDE / 4 + RAMCODE_BLOCK_OP == sizeof(aIdle) / 4 + RAMCODE_BLOCK_STATUS - 1);
    if (RAMCODE_WriteTarget(Block0 + 4 * RAMCODE_BLOCK_STATUS, sizeof(aIdle), aIdle) != 0) {
      _Error(p, "Failed to write the command blocks of the RAMCode for %s.", sActivity);
      return -1;
    }
    Entry = p->pInfo->aEntryOffset[MCUDB_ENTRY_START];
    Arg0 = Block0;
  }
  if (_SetRegisters(p, Entry, &Arg0, 1) != 0) {
    _Error(p, "Failed to set CPU registers for %s.", sActivity);
    return -1;
  }
  if (_Go(p) != 0) {
    _Error(p, "Failed to start the core for %s.", sActivity);
    XRELAYARM_Halt();
    return -1;
  }
  p->IsRunning = 1;
  p->SlotCounter = 0;
  std::memset(p->aSlot, 0, sizeof(p->aSlot));
  return 0;
}

// The core stopped while the background RAMCode should serve requests: it faulted or returned. -1.
int _BackgroundStopped(RAMCodeRunner* p, const char* sActivity) {
  p->IsRunning = 0;
  // Back at its return address the stop check has nothing to say: the RAMCode returned.
  if (_CheckStop(p, sActivity))
    _Error(p, "RAMCode returned while %s instead of serving requests.", sActivity);
  return -1;
}

// A request that does not finish in time: the core halted, the family's text. -1.
int _BackgroundTimeout(RAMCodeRunner* p, const char* sActivity) {
  RAMCODE_Stop(p);
  _ReportTimeout(p, sActivity, true);
  return -1;
}

// Waits for the status word of a slot by reading it over the link. The core runs on while the
// host polls it; the status is read less and less often (up to every MAX_POLL_SPACING polls),
// since the RAMCode already serves the other block when this one is done late.
// 0 with the status in *pStatus, or -1 (reported, except an abort).
int _PollStatus(RAMCodeRunner* p, const RAMCODE_SLOT& Slot, uint32_t StatusAddr, uint32_t* pStatus) {
  const char* sActivity = RAMCODE_Activity(&Slot.Req);
  for (int Spacing = 1;; Spacing = Spacing < MAX_POLL_SPACING ? 2 * Spacing : Spacing) {
    uint32_t aStatus[4];
    if (RAMCODE_ReadTarget(p->pfReadMem, StatusAddr, sizeof(aStatus), aStatus) != 0) {
      _Error(p, "Failed to read the status of the RAMCode while %s.", sActivity);
      return -1;
    }
    if (aStatus[0] != RAMCODE_STATUS_POSTED && aStatus[0] != RAMCODE_STATUS_BUSY) {
      *pStatus = aStatus[0];
      return 0;
    }
    for (int k = 0; k < Spacing; k++) {
      int Halted = XRELAYARM_IsHalted();
      if (Halted > 0) return _BackgroundStopped(p, sActivity);
      if (Halted < 0) {
        p->IsRunning = 0;
        _Error(p, "Failed to check whether the core has stopped while %s.", sActivity);
        return -1;
      }
      if (_Aborted(p)) return -1;
      if (_TimedOut(Slot.StartMs, Slot.Req.TimeoutMs)) return _BackgroundTimeout(p, sActivity);
    }
  }
}

// Waits for the status word of a slot on the probe, which reads it without traffic on the link:
// one round trip per step of at most WAIT_STEP_US of target time, with the abort query and the
// timeout checked between the steps. Same results as _PollStatus.
int _WaitStatusOnProbe(RAMCodeRunner* p, const RAMCODE_SLOT& Slot, uint32_t StatusAddr, uint32_t* pStatus,
                       XRELAY_WAIT_WORD_FUNC* pfWait) {
  const char* sActivity = RAMCODE_Activity(&Slot.Req);
  // Posted (0x7FFFFFFE) and busy (0x7FFFFFFF) differ in bit 0 only: masked, both mean "not done".
  const uint32_t Mask = ~(RAMCODE_STATUS_POSTED ^ RAMCODE_STATUS_BUSY);
  for (;;) {
    int r = pfWait(StatusAddr, Mask, RAMCODE_STATUS_POSTED, WAIT_STEP_US, pStatus);
    if (r == XRELAY_WAIT_CHANGED) return 0;
    if (r == XRELAY_WAIT_HALTED || r == XRELAY_WAIT_FAULTED) return _BackgroundStopped(p, sActivity);
    if (r < 0) {
      _Error(p, "Failed to read the status of the RAMCode while %s.", sActivity);
      return -1;
    }
    if (_Aborted(p)) return -1;
    if (_TimedOut(Slot.StartMs, Slot.Req.TimeoutMs)) return _BackgroundTimeout(p, sActivity);
  }
}

// The buffer a request of a slot uses: its own, or buffer 0 when it takes both.
uint32_t _SlotBuffer(const RAMCodeRunner* p, int i, const RAMCODE_REQUEST& Req) {
  return RAMCODE_GetBufferAddr(p, Req.UseBothBuffers ? 0 : i);
}

int _NumSlots(const RAMCodeRunner* p) {
  return p->Layout.NumBuffers >= 2 ? 2 : 1;
}

// Waits until a posted slot is done, reads its output and runs its after-hook. 0, or -1 (every
// pending slot dropped and the core halted).
int _WaitSlot(RAMCodeRunner* p, int i) {
  RAMCODE_SLOT& Slot = p->aSlot[i];
  if (Slot.State != RAMCODE_SLOT_POSTED) return 0;
  RAMCODE_REQUEST& Req = Slot.Req;
  const char* sActivity = RAMCODE_Activity(&Req);
  uint32_t StatusAddr = RAMCODE_GetBlockAddr(p, i) + 4 * RAMCODE_BLOCK_STATUS;
  // A probe that can wait on target memory itself saves the round trip of every poll.
  auto* pfWait = reinterpret_cast<XRELAY_WAIT_WORD_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_WAIT_WORD));
  uint32_t Status = 0;
  int r = pfWait ? _WaitStatusOnProbe(p, Slot, StatusAddr, &Status, pfWait)
                 : _PollStatus(p, Slot, StatusAddr, &Status);
  if (r != 0) {
    RAMCODE_Stop(p);
    return -1;
  }
  Req.Result = (int32_t)Status;
  if (Req.NumBytesOut &&
      RAMCODE_ReadTarget(p->pfReadMem, _SlotBuffer(p, i, Req), Req.NumBytesOut, Req.pOutData) != 0) {
    _Error(p, "Failed to read the result of %s from target RAM @ 0x%.8X.", sActivity, _SlotBuffer(p, i, Req));
    RAMCODE_Stop(p);
    return -1;
  }
  Slot.State = RAMCODE_SLOT_DONE;
  if (Req.pfAfter && Req.pfAfter(p, &Req) < 0) return -1;
  return 0;
}

int _Post(RAMCodeRunner* p, const RAMCODE_REQUEST* pReq) {
  const char* sActivity = RAMCODE_Activity(pReq);
  if (!p->IsRunning && _StartBackground(p, sActivity) != 0) return -1;
  int n = _NumSlots(p);
  int i = (int)(p->SlotCounter % (uint32_t)n);
  int Other = (i + 1) % n;
  if (_WaitSlot(p, i) != 0) return -1;
  // The older slot first, as in a sync: the other one's buffer is taken as well.
  if (pReq->UseBothBuffers && _WaitSlot(p, Other) != 0) return -1;
  p->SlotCounter++;
  RAMCODE_SLOT& Slot = p->aSlot[i];
  Slot.Req = *pReq;
  Slot.State = RAMCODE_SLOT_FREE;
  RAMCODE_REQUEST& Req = Slot.Req;
  uint32_t Buffer = _SlotBuffer(p, i, Req);
  uint32_t Block = RAMCODE_GetBlockAddr(p, i);
  // Input that ends right before the command block, or before the other slot's block while that
  // one is idle, goes to the target together with the block: one transfer instead of two.
  uint32_t Gap = Block - (Buffer + Req.NumBytesIn);
  bool Together =
      Req.NumBytesIn && Req.pfBefore == nullptr && Block >= Buffer + Req.NumBytesIn &&
      (Gap == 0 || (Gap <= CMSIS_BLOCK_STRIDE && Other != i && p->aSlot[Other].State != RAMCODE_SLOT_POSTED));
  if (Req.NumBytesIn && !Together && RAMCODE_WriteTarget(Buffer, Req.NumBytesIn, Req.pInData) != 0) {
    _Error(p, "Failed to write data for %s to target RAM @ 0x%.8X.", sActivity, Buffer);
    RAMCODE_Stop(p);
    return -1;
  }
  if (Req.pfBefore && Req.pfBefore(p, &Req) < 0) {
    // The RAMCode waits on this block next: without it, nothing later could be served.
    RAMCODE_Stop(p);
    return -1;
  }
  uint32_t aWord[RAMCODE_PROBE_BLOCK_NUM_WORDS] = {};
  aWord[RAMCODE_BLOCK_BUFFER_ADDR] = Buffer;
  aWord[RAMCODE_BLOCK_BUFFER_SIZE] = p->Layout.BufferSize * (Req.UseBothBuffers ? 2 : 1);
  aWord[RAMCODE_BLOCK_BANK_BASE] = Req.BankBase;
  aWord[RAMCODE_BLOCK_OFFSET] = Req.Offset;
  aWord[RAMCODE_BLOCK_LENGTH] = Req.Length;
  aWord[RAMCODE_BLOCK_VALUE] = Req.Value;
  aWord[RAMCODE_BLOCK_EXTRA_VALUE] = Req.ExtraValue;
  aWord[RAMCODE_BLOCK_AUX] = Req.Aux;
  aWord[RAMCODE_BLOCK_STATUS_ADDR] = Block + 4 * RAMCODE_BLOCK_STATUS;
  aWord[RAMCODE_BLOCK_NEXT_BLOCK] = RAMCODE_GetBlockAddr(p, Other);
  aWord[RAMCODE_BLOCK_STATUS] = RAMCODE_STATUS_POSTED;
  aWord[RAMCODE_BLOCK_OP] = Req.Op;
  uint32_t BlockSize = 4 * p->pABI->BlockWords;
  bool Ok;
  if (Together) {
    // Ascending addresses: the block arrives last. The other slot's idle block in the gap
    // becomes zeros, which the RAMCode never serves.
    std::vector<uint8_t> aAll(Req.NumBytesIn + Gap + BlockSize, 0);
    std::memcpy(aAll.data(), Req.pInData, Req.NumBytesIn);
    std::memcpy(aAll.data() + Req.NumBytesIn + Gap, aWord, BlockSize);
    Ok = RAMCODE_WriteTarget(Buffer, (uint32_t)aAll.size(), aAll.data()) == 0;
  } else {
    // One write: the RAMCode must never see an operation code without the words that go with it.
    Ok = RAMCODE_WriteTarget(Block, BlockSize, aWord) == 0;
  }
  if (!Ok) {
    _Error(p, "Failed to post %s to the RAMCode @ 0x%.8X.", sActivity, Block);
    RAMCODE_Stop(p);
    return -1;
  }
  Slot.State = RAMCODE_SLOT_POSTED;
  Slot.StartMs = SYS_TIME_GetMs();
  return i;
}

bool _CheckDownloaded(const RAMCodeRunner* p, const RAMCODE_REQUEST* pReq) {
  if (p->IsDownloaded && _Row(p)) return true;
  _Error(p, "Failed to execute RAMCode for %s: the RAMCode is not downloaded.", RAMCODE_Activity(pReq));
  return false;
}

// The probe library's layout up to the buffers: image, stack, header (and the bytes that
// algorithms 4 and 24 keep free).
RAMCODE_LAYOUT _ProbeFixedPart(const RAMCodeRunner* p) {
  RAMCODE_LAYOUT L{};
  L.ImageSize = _RoundUp(p->ImageSize, 8);
  uint32_t Stack = p->pAlgo->StackSize + RAMCODE_PROBE_STACK_EXTRA;
  if (p->IsBackground && Stack < RAMCODE_PROBE_STACK_MIN_BG) Stack = RAMCODE_PROBE_STACK_MIN_BG;
  if (!p->IsBackground && p->Family == RAMCODE_FAMILY_CODE_21) Stack = 0;
  L.StackTop = _RoundUp(L.ImageSize + Stack, 16);
  L.StackSize = L.StackTop - L.ImageSize;
  L.HeaderSize = p->IsBackground ? RAMCODE_PROBE_HEADER_SIZE_BG : RAMCODE_PROBE_HEADER_SIZE;
  L.BufferOffset = L.StackTop + L.HeaderSize;
  if (p->pAlgo->AlgoNo == ALGO_KEEPS_32_A || p->pAlgo->AlgoNo == ALGO_KEEPS_32_B)
    L.BufferOffset += ALGO_EXTRA_FREE;
  return L;
}

} // namespace

void RAMCODE_Init(RAMCodeRunner* pRunner, const CMSISInfo* pInfo) {
  std::memset(pRunner, 0, sizeof(*pRunner));
  pRunner->pABI = &_CMSIS;
  pRunner->pInfo = pInfo;
  if (pInfo) {
    pRunner->pImage = pInfo->pImage;
    pRunner->ImageSize = pInfo->ImageSize;
    pRunner->IsAArch64 = pInfo->Is64;
    pRunner->WantsBackground = pInfo->aEntryOffset[MCUDB_ENTRY_START] >= 0;
  }
}

void RAMCODE_InitProbeAlgo(RAMCodeRunner* pRunner, const XRELAYARM_ALGO_INFO* pAlgo, bool Background) {
  std::memset(pRunner, 0, sizeof(*pRunner));
  pRunner->pABI = &_Probe;
  pRunner->pAlgo = pAlgo;
  pRunner->WantsBackground = Background;
}

int RAMCODE_FamilyOf(int DeviceFamilyCode) {
  for (const FamilyCode& c : _aFamilyCode) {
    if (c.Code == DeviceFamilyCode) return c.Family;
  }
  return RAMCODE_FAMILY_ARM;
}

int RAMCODE_SetCore(RAMCodeRunner* p, int DeviceFamilyCode, uint32_t CoreId, bool IsAArch64) {
  p->Family = RAMCODE_FamilyOf(DeviceFamilyCode);
  p->CoreId = CoreId;
  p->IsAArch64 = IsAArch64;
  p->IsBackground = p->WantsBackground && p->Family == RAMCODE_FAMILY_CORTEX_M;
  if (p->pABI != &_Probe) return 0;
  RAMCODE_Free(p);
  if (p->pAlgo == nullptr) return -1;
  int Index = (p->IsBackground ? XRELAYARM_ALGO_IMAGE_BG_32 : XRELAYARM_ALGO_IMAGE_32) + (IsAArch64 ? 1 : 0);
  const uint8_t* pSrc = p->pAlgo->apImage[Index];
  uint32_t Size = p->pAlgo->aImageSize[Index];
  if (pSrc == nullptr || Size < 2) {
    RAMCODE_Report(p->pfErrorOut, "No matching RAMCode found");
    return -1;
  }
  p->pImageCopy = static_cast<uint8_t*>(SYS_MEM_Alloc(Size, "RAMCODE: Image"));
  if (p->pImageCopy == nullptr) {
    RAMCODE_Report(p->pfErrorOut, "Failed to allocate memory for the RAMCode.");
    return -1;
  }
  std::memcpy(p->pImageCopy, pSrc, Size);
  p->pImage = p->pImageCopy;
  p->ImageSize = Size;
  if (p->Family == RAMCODE_FAMILY_ARMV8A && (CoreId >> 24) == CORE_ID_TOP_HLT) {
    // These cores halt on HLT, not BKPT: the breakpoint at the image start is swapped.
    uint8_t* b = p->pImageCopy;
    if (b[0] == 0x00 && b[1] == 0xBE) {
      b[0] = 0x80;
      b[1] = 0xBA;
    } else if (b[0] == 0xBE && b[1] == 0x00) {
      b[0] = 0xBA;
      b[1] = 0x80;
    }
  }
  return 0;
}

bool RAMCODE_GetBreakpointWord(int Family, bool IsAArch64, uint32_t* pWord) {
  const FamilyRow* t = _FamilyRow(Family, IsAArch64);
  if (t == nullptr || t->BPWord == 0) return false;
  *pWord = t->BPWord;
  return true;
}

int RAMCODE_CalcLayout(RAMCodeRunner* pRunner, uint32_t RAMSize, uint32_t NumBytesToProgram,
                       uint32_t RequestedBufferSize, uint32_t* pBufferAddr, uint32_t* pBufferSize) {
  const CMSISInfo* pInfo = pRunner->pInfo;
  uint64_t P = 1;
  while (pInfo && (P << 1) <= pInfo->PageSize)
    P <<= 1;
  uint64_t Align = pRunner->IsAArch64 ? 16 : 8;
  uint64_t I = (pRunner->ImageSize + Align - 1) / Align * Align;
  uint64_t n = pRunner->IsBackground ? 2 : 1;
  uint64_t H = pRunner->IsBackground ? 120 : 8;
  uint64_t B = P;
  if (pRunner->WantsBackground) {
    if (RequestedBufferSize) {
      B = RequestedBufferSize;
    } else {
      uint32_t N = NumBytesToProgram;
      B = N == 0       ? 0x100000
          : N <= 1024  ? 1024
          : N <= 4096  ? 2048
          : N <= 16384 ? 4096
          : N < 65537  ? 8192
                       : 0x10000;
    }
    uint64_t Pages = B / P ? B / P : 1;
    if (pRunner->IsBackground && Pages > 1) Pages /= 2;
    B = Pages * P;
  }
  uint64_t S = I + RAMCODE_STACK_SIZE;
  uint64_t Usage = n * B + S + H;
  if (RAMSize < Usage) {
    // Shrink the buffers to whole pages; without room for one page, try the short stack.
    auto Fit = [&](uint64_t Stack) {
      S = I + Stack;
      if (RAMSize < S + H) return false;
      B = (RAMSize - S - H) / n / P * P;
      Usage = S + H + n * B;
      return B != 0;
    };
    if (!Fit(RAMCODE_STACK_SIZE) && !Fit(RAMCODE_STACK_SIZE_SHORT)) return -1;
  }
  RAMCODE_LAYOUT& L = pRunner->Layout;
  L = RAMCODE_LAYOUT{};
  L.ImageSize = (uint32_t)I;
  L.StackSize = (uint32_t)(S - I);
  L.StackTop = (uint32_t)S;
  L.BufferOffset = (uint32_t)S + 8;
  L.BufferSize = (uint32_t)B;
  L.BufferStride = (uint32_t)B;
  L.NumBuffers = (uint32_t)n;
  L.BlockOffset = (uint32_t)(S + 8 + 2 * B);
  L.BlockStride = CMSIS_BLOCK_STRIDE;
  L.RAMUsage = (uint32_t)Usage;
  if (pBufferAddr) *pBufferAddr = RAMCODE_GetBufferAddr(pRunner, 0);
  if (pBufferSize) *pBufferSize = L.BufferSize;
  return (int)Usage;
}

uint32_t RAMCODE_GetProbeMinRAM(const RAMCodeRunner* p, uint32_t NumBytes) {
  if (p->pAlgo == nullptr) return 0;
  uint32_t Page = 1u << (p->pAlgo->PageSizeShift & 31u);
  uint64_t B = (uint64_t(NumBytes) + Page - 1) / Page * Page;
  if (B < Page) B = Page;
  if (B < RAMCODE_PROBE_MIN_BUFFER) B = RAMCODE_PROBE_MIN_BUFFER;
  uint64_t n = _ProbeFixedPart(p).BufferOffset + B + (p->IsBackground ? RAMCODE_PROBE_BLOCK_SIZE : 0);
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n);
}

int RAMCODE_CalcProbeLayout(RAMCodeRunner* p, uint32_t RAMSize, uint32_t BufferSize, uint32_t NumBuffers) {
  if (p->pAlgo == nullptr) return -1;
  uint32_t Page = 1u << (p->pAlgo->PageSizeShift & 31u);
  RAMCODE_LAYOUT& L = p->Layout;
  L = _ProbeFixedPart(p);
  if (RAMSize <= L.BufferOffset) return -1;
  uint32_t Free = RAMSize - L.BufferOffset;
  uint32_t MinBuffer = Page > (uint32_t)RAMCODE_PROBE_MIN_BUFFER ? Page : (uint32_t)RAMCODE_PROBE_MIN_BUFFER;
  uint32_t B = BufferSize / Page * Page;
  if (B < Page) B = Page;
  uint32_t n = NumBuffers >= 2 ? 2 : 1;
  uint32_t Block = NumBuffers >= 2 || p->IsBackground ? (uint32_t)RAMCODE_PROBE_BLOCK_SIZE : 0u;
  if (n == 2) {
    uint32_t Fit = Free / 2 > Block ? (Free / 2 - Block) / Page * Page : 0;
    if (Fit < B) B = Fit;
    if (B < MinBuffer) {
      n = 1; // two buffers do not fit: one
      B = BufferSize / Page * Page;
      if (B < Page) B = Page;
    }
  }
  if (n == 1) {
    uint32_t Fit = Free > Block ? (Free - Block) / Page * Page : 0;
    if (Fit < B) B = Fit;
    if (B < Page) return -1;
  }
  L.BufferSize = B;
  L.NumBuffers = n;
  L.BufferStride = B + Block;
  L.BlockOffset = L.BufferOffset + B;
  L.BlockStride = B + Block;
  L.RAMUsage = L.BufferOffset + n * (B + Block);
  return (int)L.RAMUsage;
}

uint32_t RAMCODE_GetBufferAddr(const RAMCodeRunner* p, int Slot) {
  return p->WorkRAMAddr + p->Layout.BufferOffset + (Slot ? p->Layout.BufferStride : 0);
}

uint32_t RAMCODE_GetBlockAddr(const RAMCodeRunner* p, int Slot) {
  return p->WorkRAMAddr + p->Layout.BlockOffset + (Slot ? p->Layout.BlockStride : 0);
}

uint32_t RAMCODE_GetBPAddr(const RAMCodeRunner* p) {
  return p->WorkRAMAddr + p->Layout.StackTop;
}

bool RAMCODE_IsReturned(const RAMCodeRunner* p, uint64_t PC) {
  const FamilyRow* t = _Row(p);
  if (t == nullptr) return false;
  bool AtStart = _AtOkOffset(p, t, PC);
  if (p->pABI->ReturnsToBreakpoint) return AtStart;
  switch (t->Check) {
  case CHECK_SR_27:
    return AtStart && ((RAMCODE_ReadReg(t->StatusReg) >> 8) & 0xFFu) == 0x27;
  case CHECK_MODE_3F:
    return AtStart && ((uint32_t)_RegOf(t, t->StatusReg) & 0x3Fu) == 0x3F;
  case CHECK_ARM_ABORT: {
    uint32_t CPSR = RAMCODE_ReadReg(t->StatusReg);
    // A breakpoint taken as a prefetch abort: abort mode, the mode's LR just after the image start.
    if ((CPSR & 0xFFu) == 0xD7 && (PC == 12 || PC == 0xFFFF000Cu))
      return RAMCODE_ReadReg(RAMCODE_ModeLR(CPSR)) == p->WorkRAMAddr + 2;
    return AtStart && (CPSR & 0xFFu) == 0xFF;
  }
  default:
    return AtStart;
  }
}

int RAMCODE_Download(RAMCodeRunner* p, uint32_t WorkRAMAddr) {
  RAMCODE_Stop(p); // a background RAMCode still running would execute the image being replaced
  p->IsDownloaded = 0;
  if (p->pImage == nullptr || p->ImageSize == 0) {
    _Error(p, "No matching RAMCode found");
    return -1;
  }
  if (p->Layout.StackTop < p->ImageSize) {
    _Error(p, "Failed to download RAMCode: the work RAM layout has not been calculated.");
    return -1;
  }
  p->WorkRAMAddr = WorkRAMAddr;
  if (RAMCODE_WriteTarget(WorkRAMAddr, p->ImageSize, p->pImage) != 0) {
    _Error(p, "Failed to download RAMCode.");
    return -1;
  }
  std::vector<uint8_t> Back(p->ImageSize);
  if (RAMCODE_ReadTarget(p->pfReadMem, WorkRAMAddr, p->ImageSize, Back.data()) != 0) {
    _Error(p, "Failed to read back RAMCode for verification.");
    return -1;
  }
  for (uint32_t i = 0; i < p->ImageSize; i++) {
    if (Back[i] != p->pImage[i]) {
      uint32_t Off = i & ~3u;
      _Error(p, "Verification of RAMCode failed @ address 0x%.8X.\nWrite: 0x%.8X %.8X\nRead: 0x%.8X %.8X",
             WorkRAMAddr + Off, RAMCODE_LoadLE32(p->pImage, p->ImageSize, Off),
             RAMCODE_LoadLE32(p->pImage, p->ImageSize, Off + 4),
             RAMCODE_LoadLE32(Back.data(), p->ImageSize, Off),
             RAMCODE_LoadLE32(Back.data(), p->ImageSize, Off + 4));
      return -1;
    }
  }
  p->IsDownloaded = 1;
  if (!p->pABI->ReturnsToBreakpoint) return 0;
  uint32_t Word;
  if (!RAMCODE_GetBreakpointWord(p->Family, p->IsAArch64, &Word)) {
    _Error(p, "Failed to determine code breakpoint instruction for RAMCode");
    return -1;
  }
  if (XRELAYARM_WriteU32(RAMCODE_GetBPAddr(p), Word) < 0) {
    _Error(p, "Failed to download RAMCode.");
    return -1;
  }
  return 0;
}

int RAMCODE_Call(RAMCodeRunner* pRunner, RAMCODE_REQUEST* pReq) {
  if (!_CheckDownloaded(pRunner, pReq)) return -1;
  if (pRunner->IsBackground) return _Post(pRunner, pReq);
  if (pRunner->aSlot[0].State == RAMCODE_SLOT_POSTED) pRunner->aSlot[0].State = RAMCODE_SLOT_FREE;
  return _CallDirect(pRunner, pReq, false);
}

int RAMCODE_Sync(RAMCodeRunner* pRunner) {
  int Older = (int)(pRunner->SlotCounter % (uint32_t)_NumSlots(pRunner));
  if (_WaitSlot(pRunner, Older) != 0) return -1;
  return _WaitSlot(pRunner, Older ^ 1);
}

int RAMCODE_Run(RAMCodeRunner* pRunner, RAMCODE_REQUEST* pReq, int32_t* pResult) {
  int Slot = RAMCODE_Call(pRunner, pReq);
  if (Slot < 0) return -1;
  if (RAMCODE_Sync(pRunner) < 0) return -2;
  if (!pRunner->IsBackground) {
    *pResult = pReq->Result;
    return 0;
  }
  return RAMCODE_GetResult(pRunner, Slot, pResult) < 0 ? -2 : 0;
}

int RAMCODE_GetResult(const RAMCodeRunner* pRunner, int Slot, int32_t* pResult) {
  if (Slot < 0 || Slot >= RAMCODE_NUM_SLOTS || pRunner->aSlot[Slot].State != RAMCODE_SLOT_DONE) return -1;
  *pResult = pRunner->aSlot[Slot].Req.Result;
  return 0;
}

int RAMCODE_ReadBuffer(RAMCodeRunner* pRunner, int Slot, uint32_t Offset, uint32_t NumBytes, void* pDest) {
  if (Slot < 0 || Slot >= RAMCODE_NUM_SLOTS) return -1;
  if (_WaitSlot(pRunner, Slot) != 0) return -1;
  uint32_t Addr = RAMCODE_GetBufferAddr(pRunner, Slot) + Offset;
  if (NumBytes && RAMCODE_ReadTarget(pRunner->pfReadMem, Addr, NumBytes, pDest) != 0) {
    _Error(pRunner, "Failed to read target RAM @ 0x%.8X.", Addr);
    return -1;
  }
  return (int)NumBytes;
}

int RAMCODE_ReadFlash(RAMCodeRunner* p, uint32_t TimeoutMs, uint32_t Base, uint32_t Addr, uint32_t NumBytes,
                      void* pDest) {
  if (NumBytes == 0) return 0;
  if (p->pfReadMem == nullptr) {
    _Error(p, "Read call back not set");
    return -1;
  }
  uint8_t* pOut = static_cast<uint8_t*>(pDest);
  RAMCODE_REQUEST Probe{};
  Probe.Op = RAMCODE_OP_READ;
  CallSetup Setup;
  if (!_Setup(p, &Probe, true, &Setup)) {
    if (RAMCODE_Sync(p) != 0) return -1;
    if (RAMCODE_ReadTarget(p->pfReadMem, Base + Addr, NumBytes, pOut) != 0) {
      _Error(p, "Failed to read target memory @ 0x%.8X.", Base + Addr);
      return -1;
    }
    return 0;
  }
  uint32_t B = p->Layout.BufferSize;
  uint32_t Chunk = B < 512 ? B : B & ~511u;
  for (uint32_t Done = 0; Done < NumBytes;) {
    uint32_t n = NumBytes - Done < Chunk ? NumBytes - Done : Chunk;
    RAMCODE_REQUEST Req{};
    Req.TimeoutMs = TimeoutMs;
    Req.Op = RAMCODE_OP_READ;
    Req.BankBase = Base;
    Req.Offset = Addr + Done;
    Req.Length = n;
    Req.pOutData = pOut + Done;
    Req.NumBytesOut = n;
    if (p->IsBackground) {
      Req.sActivity = "Reading memory from target";
      if (RAMCODE_Call(p, &Req) < 0) return -1;
    } else {
      Req.sActivity = "Reading data from flash";
      if (!_CheckDownloaded(p, &Req) || _CallDirect(p, &Req, true) < 0) return -1;
      if (Req.Result < 0) {
        _Error(p, "Failed to read flash @ 0x%.8X (error code = %d).", Base + Addr + Done, Req.Result);
        return -1;
      }
    }
    Done += n;
  }
  return p->IsBackground ? RAMCODE_Sync(p) : 0;
}

void RAMCODE_Stop(RAMCodeRunner* pRunner) {
  RAMCODE_HaltSlots(&pRunner->IsRunning, pRunner->aSlot);
}

void RAMCODE_Reset(RAMCodeRunner* pRunner) {
  RAMCODE_Stop(pRunner);
  pRunner->IsDownloaded = 0;
  std::memset(pRunner->aSlot, 0, sizeof(pRunner->aSlot));
  pRunner->SlotCounter = 0;
}

void RAMCODE_Free(RAMCodeRunner* pRunner) {
  RAMCODE_Reset(pRunner);
  if (pRunner->pImageCopy) {
    SYS_MEM_Free(pRunner->pImageCopy);
    if (pRunner->pImage == pRunner->pImageCopy) {
      pRunner->pImage = nullptr;
      pRunner->ImageSize = 0;
    }
  }
  pRunner->pImageCopy = nullptr;
}

int RAMCODE_GetPreservedRegs(uint32_t CoreId, const uint32_t** ppaRegIndex) {
  if (CoreId == 0x0E0200FFu) {
    *ppaRegIndex = _aRegsCortexMv8;
    return (int)(sizeof(_aRegsCortexMv8) / sizeof(_aRegsCortexMv8[0]));
  }
  for (const PreserveList& l : _aPreserve) {
    if (l.TopByte == (CoreId >> 24)) {
      *ppaRegIndex = l.paReg;
      return l.NumRegs;
    }
  }
  *ppaRegIndex = nullptr;
  return 0;
}

// The list of the core and whether it goes through the 64-bit calls; count or RAMCODE_REGS_*.
static int _RegList(uint32_t CoreId, bool IsAArch64, uint32_t CacheSize, const uint32_t** ppa, bool* pIs64) {
  int n = RAMCODE_GetPreservedRegs(CoreId, ppa);
  if (n == 0) return RAMCODE_REGS_NOT_SUPPORTED;
  if ((uint32_t)n > CacheSize || n > RAMCODE_MAX_PRESERVED_REGS) return RAMCODE_REGS_CACHE_FULL;
  *pIs64 = IsAArch64 && (CoreId >> 24) == 0x14;
  return n;
}

int RAMCODE_SaveRegs(uint32_t CoreId, bool IsAArch64, uint64_t* paCache, uint32_t CacheSize) {
  const uint32_t* pa;
  bool Is64 = false;
  int n = _RegList(CoreId, IsAArch64, CacheSize, &pa, &Is64);
  if (n < 0) return n;
  if (Is64) return XRELAY_ReadRegs_64(pa, paCache, nullptr, (uint32_t)n) < 0 ? RAMCODE_REGS_FAILED : n;
  uint32_t a[RAMCODE_MAX_PRESERVED_REGS];
  if (XRELAYARM_ReadRegs(pa, a, nullptr, (uint32_t)n) < 0) return RAMCODE_REGS_FAILED;
  for (int i = 0; i < n; i++)
    paCache[i] = a[i];
  return n;
}

int RAMCODE_RestoreRegs(uint32_t CoreId, bool IsAArch64, const uint64_t* paCache, uint32_t CacheSize) {
  const uint32_t* pa;
  bool Is64 = false;
  int n = _RegList(CoreId, IsAArch64, CacheSize, &pa, &Is64);
  if (n < 0) return n;
  if (Is64) return XRELAY_WriteRegs_64(pa, paCache, nullptr, (uint32_t)n) < 0 ? RAMCODE_REGS_FAILED : n;
  uint32_t a[RAMCODE_MAX_PRESERVED_REGS];
  for (int i = 0; i < n; i++)
    a[i] = (uint32_t)paCache[i];
  return XRELAYARM_WriteRegs(pa, a, nullptr, (uint32_t)n) < 0 ? RAMCODE_REGS_FAILED : n;
}
