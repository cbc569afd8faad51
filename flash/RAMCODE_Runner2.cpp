/*
 * RAMCODE_Runner2 - the probe library's RAMCode in target RAM: layout, download, direct and
 * background calls, and the register tables of every core family.
 */
#include "flash/RAMCODE_Runner2.h"

#include <cstring>
#include <string>
#include <vector>

#include "flash/RAMCODE_Common.h"
#include "probe/PROBE.h"
#include "sys/SYS.h"

namespace {

// Algorithm numbers 4 and 24 keep 32 more bytes free between the header and buffer 0 (see
// _FixedPart); no other AlgoNo gets the extra space.
enum { ALGO_KEEPS_32_A = 4, ALGO_KEEPS_32_B = 24, ALGO_EXTRA_FREE = 32 };
enum : uint32_t { FLAG_DEBUG_REGS = RAMCODE2_FLAG_DEBUG_REGS };

// ---------------------------------------------------------------------------------------------
// Families: the registers of a call and how its return is recognised.

enum {
  // Where a RegSet takes its value (_Value). SRC_NONE marks an unused entry: the zero-filled tail
  // of aSet and aDebug, which both loops skip.
  SRC_NONE,
  SRC_CONST,
  SRC_STACK,
  // Work RAM base plus the entry offset as given; the _EVEN variants also clear bit 0.
  SRC_ENTRY,
  SRC_ENTRY_EVEN,
  // The entry offset counts 4-byte units: base + 4 * offset, with bit 0 cleared.
  SRC_ENTRY_X4_EVEN,
  SRC_ENTRY_X2,
  // Only the low 24 bits of the work RAM base are kept, and the offset counts 2-byte units. Base
  // 0x20001000 with offset 5 gives 0x001000 + 10 = 0x00100A.
  SRC_ENTRY_X2_24BIT,
  SRC_BASE,
  SRC_BASE_PLUS,
  // Read-modify-write of the register itself: (current value & And) | Or.
  SRC_MODIFY
};
enum { WRITE_REGS, WRITE_REGS64, WRITE_ICE }; // debug registers go through the ICE register call
// How a stop is judged: the PC against the image start (offsets allowed below), plus a check.
enum { CHECK_PC, CHECK_SR_27, CHECK_MODE_3F, CHECK_ARM_ABORT };
enum { DUMP_NONE, DUMP_ARM, DUMP_SHORT, DUMP_RX, DUMP_MIPS, DUMP_RISCV, DUMP_8051 };

// One register a family row writes before a call. Reg is the probe's register index. How chooses
// the write path, but only the debug list sets WRITE_ICE.
struct RegSet {
  uint32_t Reg = 0;
  uint8_t Source = SRC_NONE;
  uint32_t And = 0;
  uint32_t Or = 0; // SRC_CONST: the value; SRC_BASE_PLUS: added to the base
  uint8_t How = WRITE_REGS;
};

// One row per core family, or per family and variant. PCReg and StatusReg feed the return check.
// ArgLow and ArgHigh place the argument registers (see _ArgReg). aSet lists the registers written
// before each call.
struct Family2 {
  int Family;
  int Variant; // family 11: 1 core id top byte 0x14, 0 other; else -1
  bool Is64;
  uint32_t PCReg;
  uint32_t StatusReg; // SR / CPSR / MSR / PSW, 0 none
  uint32_t ArgLow, ArgHigh;
  int aOkOffset[3]; // PC - base that counts as returned; 0x7FFF ends the list
  int Check;
  int Dump;
  RegSet aSet[6];
  RegSet aDebug[9]; // with RAMCODE2_FLAG_DEBUG_REGS (families 0 and 2)
};

// Ends the aOkOffset list early. Any other value, including a negative one, is an accepted PC
// offset from the work RAM base.
constexpr int END = 0x7FFF;

// _Row takes the first row whose Family matches, and for family 11 also the Variant. The two
// family-11 rows differ in width (Is64), PC and status register indices, and argument base. Each
// row sets the stack register from S and the PC from the entry, plus the family's status value
// where it has one. That status value must satisfy the same row's Check, or a normal return is
// reported as an unexpected stop.
const Family2 _aFamily[] = {
    // ARM7/ARM9: as family 8, with the EmbeddedICE watchpoint on the image start.
    {RAMCODE_FAMILY_ARM,
     -1,
     false,
     9,
     8,
     0,
     0,
     {0, 2, END},
     CHECK_ARM_ABORT,
     DUMP_ARM,
     {{8, SRC_CONST, 0, 0xFF}, {15, SRC_STACK}, {9, SRC_ENTRY}},
     {{19, SRC_CONST, 0, 0xFFFFFFFFu, WRITE_ICE},
      {17, SRC_CONST, 0, 0xFFF, WRITE_ICE},
      {16, SRC_BASE, 0, 0, WRITE_ICE},
      {21, SRC_CONST, 0, 0xF7, WRITE_ICE},
      {20, SRC_CONST, 0, 0, WRITE_ICE},
      {11, SRC_CONST, 0, 0xFFFFFFFFu, WRITE_ICE},
      {9, SRC_CONST, 0, 0xFFFFFFFFu, WRITE_ICE},
      {13, SRC_CONST, 0, 0x77, WRITE_ICE},
      {12, SRC_CONST, 0, 0x100, WRITE_ICE}}},
    {RAMCODE_FAMILY_CORTEX_M,
     -1,
     false,
     15,
     16,
     0,
     0,
     {0, 2, END},
     CHECK_PC,
     DUMP_SHORT,
     {{16, SRC_CONST, 0, 0x01000000}, {13, SRC_STACK}, {15, SRC_ENTRY}},
     {}},
    {RAMCODE_FAMILY_UNSUPPORTED_2,
     -1,
     false,
     21,
     19,
     0,
     0,
     {0, 2, END},
     CHECK_SR_27,
     DUMP_NONE,
     {{19, SRC_CONST, 0, 0x2700}, {18, SRC_STACK}, {20, SRC_ENTRY}},
     {{6, SRC_CONST, 0, 0xFC02, WRITE_ICE},
      {13, SRC_BASE, 0, 0, WRITE_ICE},
      {12, SRC_BASE_PLUS, 0, 2047, WRITE_ICE},
      {7, SRC_CONST, 0, 0x40002010, WRITE_ICE}}},
    {RAMCODE_FAMILY_UNSUPPORTED_3,
     -1,
     false,
     19,
     20,
     0,
     0,
     {0, 1, 2},
     CHECK_PC,
     DUMP_RX,
     {{20, SRC_CONST, 0, 0x07020000}, {17, SRC_STACK}, {19, SRC_ENTRY}},
     {}},
    {RAMCODE_FAMILY_UNSUPPORTED_4,
     -1,
     false,
     36,
     37,
     0,
     0,
     {0, 2, -2},
     CHECK_PC,
     DUMP_NONE,
     {{1, SRC_STACK}, {36, SRC_ENTRY}},
     {}},
    {RAMCODE_FAMILY_CORTEX_R,
     -1,
     false,
     9,
     8,
     0,
     0,
     {0, 2, END},
     CHECK_MODE_3F,
     DUMP_ARM,
     {{8, SRC_MODIFY, 0x240, 0x3F}, {15, SRC_STACK}, {9, SRC_ENTRY}},
     {}},
    {RAMCODE_FAMILY_CORTEX_A,
     -1,
     false,
     9,
     8,
     0,
     0,
     {0, 2, END},
     CHECK_MODE_3F,
     DUMP_ARM,
     {{8, SRC_MODIFY, 0x240, 0x3F}, {15, SRC_STACK}, {9, SRC_ENTRY}},
     {}},
    {RAMCODE_FAMILY_UNSUPPORTED_7,
     -1,
     false,
     54,
     0,
     0,
     0,
     {0, END, END},
     CHECK_PC,
     DUMP_MIPS,
     {{29, SRC_STACK}, {54, SRC_ENTRY_X4_EVEN}},
     {}},
    {RAMCODE_FAMILY_UNSUPPORTED_8,
     -1,
     false,
     9,
     8,
     0,
     0,
     {0, 2, END},
     CHECK_ARM_ABORT,
     DUMP_ARM,
     {{8, SRC_CONST, 0, 0xFF}, {15, SRC_STACK}, {9, SRC_ENTRY}},
     {}},
    {RAMCODE_FAMILY_RISCV,
     -1,
     false,
     4224,
     0,
     4106,
     4095,
     {0, END, END},
     CHECK_PC,
     DUMP_RISCV,
     {{768, SRC_MODIFY, ~0xBu, 0}, {1968, SRC_MODIFY, ~0u, 3}, {4098, SRC_STACK}, {4224, SRC_ENTRY_X2}},
     {}},
    {RAMCODE_FAMILY_UNSUPPORTED_10,
     -1,
     false,
     32,
     0,
     0,
     0,
     {0, END, END},
     CHECK_PC,
     DUMP_8051,
     {{37, SRC_CONST, 0, 0}, {46, SRC_CONST, 0, 0}, {35, SRC_STACK}, {32, SRC_ENTRY_X2_24BIT}},
     {}},
    {RAMCODE_FAMILY_ARMV8A,
     1,
     false,
     147,
     149,
     116,
     116,
     {0, 2, END},
     CHECK_MODE_3F,
     DUMP_NONE,
     {{149, SRC_MODIFY, 0x240, 0x3F}, {129, SRC_STACK}, {147, SRC_ENTRY}},
     {}},
    {RAMCODE_FAMILY_ARMV8A,
     0,
     true,
     33,
     34,
     0,
     0,
     {0, 2, END},
     CHECK_PC,
     DUMP_NONE,
     {{32, SRC_STACK, 0, 0, WRITE_REGS64}, {33, SRC_ENTRY, 0, 0, WRITE_REGS64}},
     {}},
};

// Family-11 cores whose core id has this top byte run the AArch32 row (and a patched image).
constexpr uint32_t CORE_ID_TOP_AARCH32 = 0x14;

// The variant is chosen from the core id alone, not from the IsAArch64 state. Core id 0x14000000
// >> 24 is 0x14, so it counts.
bool _IsAArch32Variant(uint32_t CoreId) {
  return (CoreId >> 24) == CORE_ID_TOP_AARCH32;
}

// Returns null when no row matches. Every caller must handle that: Call refuses, and
// _ReportTimeout falls back to its generic text.
const Family2* _Row(const RAMCodeRunner2* p) {
  for (const Family2& f : _aFamily) {
    if (f.Family != p->Family) continue;
    if (f.Variant >= 0 && f.Variant != (int)_IsAArch32Variant(p->CoreId)) continue;
    return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

uint64_t _RegOf(const Family2* t, uint32_t Index) {
  // 64-bit rows read through the 64-bit register call; 32-bit rows zero-extend.
  return t->Is64 ? RAMCODE_ReadReg64(Index) : RAMCODE_ReadReg(Index);
}
// Rounds up to a multiple of a: _RoundUp(1001, 8) is 1008, and _RoundUp(1000, 8) stays 1000.
uint32_t _RoundUp(uint32_t v, uint32_t a) {
  return (v + a - 1) / a * a;
}

// ---------------------------------------------------------------------------------------------
// Register dumps

// Family 3: PC 19, PSW 20, USP 16, ISP 17, R0-R15 0-15.
std::string _DumpRX() {
  // R0-R15 are read once into r[] before the text is built. The PC, PSW, USP and ISP are read as
  // arguments of the first format call.
  uint32_t r[16];
  for (uint32_t i = 0; i < 16; i++)
    r[i] = RAMCODE_ReadReg(i);
  // The two dash runs surround " Registers " so the header lines up with the 120-dash closing
  // line.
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

// The message of a core that stopped elsewhere than the row accepts.
std::string _UnexpectedStop(const Family2* t, const char* sActivity, uint64_t PC, bool StatusWrong,
                            size_t* pMax) {
  *pMax = RAMCODE_MSG_SIZE;
  // In the generic texts sWhat blames the status register only when StatusWrong is set; the ARM
  // and Cortex-R/A cases spell it "CPSR" themselves.
  const char* sWhat = StatusWrong ? "SR" : "PC";
  uint32_t PC32 = (uint32_t)PC;
  switch (t->Family) {
  case RAMCODE_FAMILY_UNSUPPORTED_2:
    return RAMCODE_Format("%s of target system has unexpected value after %s. (PC = 0x%.8X, SR = 0x%.8X)!",
                          sWhat, sActivity, PC32, RAMCODE_ReadReg(19));
  case RAMCODE_FAMILY_UNSUPPORTED_3:
    return RAMCODE_Format("PC of target system has unexpected value after %s. (PC = 0x%.8X)!", sActivity,
                          PC32) +
           _DumpRX();
  case RAMCODE_FAMILY_UNSUPPORTED_4:
    return RAMCODE_Format("PC of target system has unexpected value after %s. (PC = 0x%.8X, MSR = 0x%.8X)!",
                          sActivity, PC32, RAMCODE_ReadReg(37));
  case RAMCODE_FAMILY_UNSUPPORTED_7:
    return RAMCODE_Format(
        "PC of target system has unexpected value after %s. (PC = 0x%.8X)!\n---- Registers ----\n"
        "R2 = %.8X, R3 = %.8X, R4 = %.8X, R5 = %.8X,\nR6 = %.8X, R7 = %.8X, R16 = %.8X, R17 = %.8X,\n"
        "R29 (SP) = %.8X, ErrorPC = %.8X, Status = %.8X, Cause = %.8X",
        sActivity, PC32, RAMCODE_ReadReg(2), RAMCODE_ReadReg(3), RAMCODE_ReadReg(4), RAMCODE_ReadReg(5),
        RAMCODE_ReadReg(6), RAMCODE_ReadReg(7), RAMCODE_ReadReg(16), RAMCODE_ReadReg(17), RAMCODE_ReadReg(29),
        RAMCODE_ReadReg(55), RAMCODE_ReadReg(56), RAMCODE_ReadReg(57));
  case RAMCODE_FAMILY_RISCV:
    return RAMCODE_Format("PC of target system has unexpected value after %s. (PC = 0x%.8X, SP/X2 = %.8X)!\n"
                          "---- Registers ----\nX10 = %.8X, X11 = %.8X, X12 = %.8X, X13 = %.8X\n"
                          "X14 = %.8X, X15 = %.8X, X5 = %.8X, X6 = %.8X",
                          sActivity, PC32, RAMCODE_ReadReg(4098), RAMCODE_ReadReg(4106),
                          RAMCODE_ReadReg(4107), RAMCODE_ReadReg(4108), RAMCODE_ReadReg(4109),
                          RAMCODE_ReadReg(4110), RAMCODE_ReadReg(4111), RAMCODE_ReadReg(4101),
                          RAMCODE_ReadReg(4102));
  case RAMCODE_FAMILY_UNSUPPORTED_10:
    return RAMCODE_Format(
        "PC of target system has unexpected value after %s. (PC = 0x%.8X, DPTR = %.8X)!\n"
        "---- Registers ----\nR0 = %.2X, R1 = %.2X, R2 = %.2X, R3 = %.2X, R4 = %.2X, R5 = %.2X, "
        "R6 = %.2X, R7 = %.2X, A = %.2X, B = %.2X, PSW = %.2X, SP = %.2X",
        sActivity, PC32, RAMCODE_ReadReg(33), RAMCODE_ReadReg(0), RAMCODE_ReadReg(1), RAMCODE_ReadReg(2),
        RAMCODE_ReadReg(3), RAMCODE_ReadReg(4), RAMCODE_ReadReg(5), RAMCODE_ReadReg(6), RAMCODE_ReadReg(7),
        RAMCODE_ReadReg(34), RAMCODE_ReadReg(36), RAMCODE_ReadReg(37), RAMCODE_ReadReg(35));
  case RAMCODE_FAMILY_ARM:
  // Families 0 and 8 also show the LR of the mode in CPSR, chosen by RAMCODE_ModeLR, before the
  // full dump.
  case RAMCODE_FAMILY_UNSUPPORTED_8: {
    uint32_t CPSR = RAMCODE_ReadReg(8);
    return RAMCODE_Format(
               "%s of target system has unexpected value after %s. (PC = 0x%.8X, CPSR = 0x%.8X, LR = "
               "0x%.8X)!",
               StatusWrong ? "CPSR" : "PC", sActivity, PC32, CPSR, RAMCODE_ReadReg(RAMCODE_ModeLR(CPSR))) +
           RAMCODE_FullDump();
  }
  case RAMCODE_FAMILY_CORTEX_R:
  case RAMCODE_FAMILY_CORTEX_A:
    return RAMCODE_Format("%s of target system has unexpected value after %s. (PC = 0x%.8X, CPSR = 0x%.8X)!",
                          StatusWrong ? "CPSR" : "PC", sActivity, PC32, RAMCODE_ReadReg(8)) +
           RAMCODE_FullDump();
  case RAMCODE_FAMILY_CORTEX_M:
    *pMax = RAMCODE_MSG_SIZE_SHORT;
    return RAMCODE_Format("PC of target system has unexpected value after %s. (PC = 0x%.8X)!", sActivity,
                          PC32) +
           RAMCODE_ShortDump(15);
  default:
    // Reached only by families not listed above, i.e. the family-11 rows. Only the AArch32 row has
    // a status register, since the 64-bit row's StatusReg 34 is non-zero too; the CPSR text wins
    // whenever StatusWrong is set.
    if (t->StatusReg && StatusWrong) {
      return RAMCODE_Format(
          "CPSR of target system has unexpected value after %s. (PC = 0x%.8X, CPSR = 0x%.8X)!", sActivity,
          PC32, (uint32_t)_RegOf(t, t->StatusReg));
    }
    if (t->Is64) {
      return RAMCODE_Format("PC of target system has unexpected value after %s. (PC = 0x%.8llX)!", sActivity,
                            (unsigned long long)PC);
    }
    return RAMCODE_Format("PC of target system has unexpected value after %s. (PC = 0x%.8X)!", sActivity,
                          PC32);
  }
}

// Timeout texts: direct mode (the core does not stop) and background mode (no answer).
void _ReportTimeout(const RAMCodeRunner2* p, const char* sActivity, bool Background) {
  // With no row, Family is -1, and both switches below fall to their generic text.
  const Family2* t = _Row(p);
  int Family = t ? t->Family : -1;
  // In background mode the core is expected to keep running. The message says the RAMCode did not
  // answer its mailbox rather than that the core did not stop.
  if (Background) {
    if (Family == RAMCODE_FAMILY_ARM) {
      uint32_t CPSR = RAMCODE_ReadReg(8);
      RAMCODE_Report(
          p->pfErrorOut,
          RAMCODE_Format(
              "Timeout while %s, RAMCode did not respond in time. (PC = 0x%.8X, CPSR = 0x%.8X, LR = "
              "0x%.8X)!",
              sActivity, RAMCODE_ReadReg(9), CPSR, RAMCODE_ReadReg(RAMCODE_ModeLR(CPSR))));
    } else if (Family == RAMCODE_FAMILY_CORTEX_M) {
      RAMCODE_Report(
          p->pfErrorOut,
          RAMCODE_Format(
              "Timeout while %s, RAMCode did not respond in time (PC = 0x%.8X, XPSR = 0x%.8X, SP = "
              "0x%.8X)!",
              sActivity, RAMCODE_ReadReg(15), RAMCODE_ReadReg(16), RAMCODE_ReadReg(13)));
    } else {
      RAMCODE_Report(p->pfErrorOut,
                     RAMCODE_Format("Timeout while %s, RAMCode did not respond in time!", sActivity));
    }
    return;
  }
  // Direct-mode texts read the PC and status (and LR or SP) of the halted core. The caller halts
  // it before calling here, so the values are current.
  switch (Family) {
  case RAMCODE_FAMILY_ARM:
  case RAMCODE_FAMILY_CORTEX_R:
  case RAMCODE_FAMILY_CORTEX_A:
  case RAMCODE_FAMILY_UNSUPPORTED_8: {
    uint32_t CPSR = RAMCODE_ReadReg(8);
    RAMCODE_Report(
        p->pfErrorOut,
        RAMCODE_Format("Timeout while %s, core does not stop. (PC = 0x%.8X, CPSR = 0x%.8X, LR = 0x%.8X)!",
                       sActivity, RAMCODE_ReadReg(9), CPSR, RAMCODE_ReadReg(RAMCODE_ModeLR(CPSR))));
    break;
  }
  case RAMCODE_FAMILY_CORTEX_M:
    RAMCODE_Report(
        p->pfErrorOut,
        RAMCODE_Format("Timeout while %s, core does not stop. (PC = 0x%.8X, XPSR = 0x%.8X, SP = 0x%.8X)!",
                       sActivity, RAMCODE_ReadReg(15), RAMCODE_ReadReg(16), RAMCODE_ReadReg(13)));
    break;
  case RAMCODE_FAMILY_RISCV:
    RAMCODE_Report(
        p->pfErrorOut,
        RAMCODE_Format("Timeout while %s, core does not stop. (PC = 0x%.8X, X1 = 0x%.8X, X2 = 0x%.8X)!",
                       sActivity, RAMCODE_ReadReg(4224), RAMCODE_ReadReg(4097), RAMCODE_ReadReg(4098)));
    break;
  // t is not null here, because Family came from it. The register numbers follow the same two
  // family-11 rows as the table.
  case RAMCODE_FAMILY_ARMV8A:
    if (t->Is64) {
      RAMCODE_Report(p->pfErrorOut,
                     RAMCODE_Format("Timeout while %s, core does not stop. (PC = 0x%.8llX, CPSR = 0x%.8llX)!",
                                    sActivity, (unsigned long long)RAMCODE_ReadReg64(33),
                                    (unsigned long long)RAMCODE_ReadReg64(34)));
    } else {
      RAMCODE_Report(p->pfErrorOut,
                     RAMCODE_Format("Timeout while %s, core does not stop. (PC = 0x%.8X, CPSR = 0x%.8X)!",
                                    sActivity, RAMCODE_ReadReg(147), RAMCODE_ReadReg(149)));
    }
    break;
  default:
    RAMCODE_Report(p->pfErrorOut, RAMCODE_Format("Timeout while %s, core does not stop.!", sActivity));
    break;
  }
}

// ---------------------------------------------------------------------------------------------
// Calls

bool _Aborted(const RAMCodeRunner2* p) {
  // A null pfAbort means the user can never cancel.
  return p->pfAbort && p->pfAbort() != 0;
}
bool _TimedOut(uint32_t StartMs, uint32_t TimeoutMs) {
  // Unsigned subtraction keeps the elapsed time right across a wrap of the millisecond counter.
  // TimeoutMs 0 counts as expired at the first check.
  return SYS_TIME_GetMs() - StartMs >= TimeoutMs;
}
uint32_t _ArgReg(const Family2* t, int i) {
  // Arguments 0-5 sit at ArgLow + i, later ones at ArgHigh + i. For the RISC-V row r0-r3 become
  // 4106-4109; most rows use 0-3.
  return (uint32_t)i + (i <= 5 ? t->ArgLow : t->ArgHigh);
}

// Entry offset of a request (0: absent) and its arguments r0-r3.
uint32_t _Setup(const RAMCodeRunner2* p, const RAMCODE_REQUEST* pReq, uint32_t aArg[4], int* pNumArgs) {
  // aEntry holds offsets from the image start, and 0 means the algorithm has no such entry.
  // _CallDirect turns 0 into Result -1 without running the core.
  const uint32_t* aEntry = p->pInfo->aEntry;
  // Flash address of the request: BankBase 0x08000000 with Offset 0x400 gives 0x08000400.
  uint32_t Addr = pReq->BankBase + pReq->Offset;
  uint32_t Buffer0 = RAMCODE2_GetBufferAddr(p, 0);
  int n = 0;
  uint32_t Entry = 0;
  auto Args = [&](std::initializer_list<uint32_t> l) {
    for (uint32_t v : l)
      aArg[n++] = v;
  };
  switch (pReq->Op) {
  case RAMCODE_OP_BLANK_CHECK:
    Entry = aEntry[XRELAYARM_ALGO_ENTRY_BLANK_CHECK];
    // Only the low byte of Value is passed as the blank value.
    Args({Addr, pReq->Length, pReq->Value & 0xFFu});
    break;
  case RAMCODE_OP_CALC_CRC:
    Entry = aEntry[XRELAYARM_ALGO_ENTRY_CRC];
    Args({pReq->Value, Addr, pReq->Length});
    break;
  case RAMCODE_OP_FLASH_INFO:
    Entry = aEntry[XRELAYARM_ALGO_ENTRY_FLASH_INFO];
    Args({Buffer0});
    break;
  case RAMCODE_OP_READ:
    Entry = aEntry[XRELAYARM_ALGO_ENTRY_READ];
    Args({Addr, pReq->Length, Buffer0});
    break;
  case RAMCODE_OP_PROGRAM:
    Entry = aEntry[XRELAYARM_ALGO_ENTRY_PROGRAM];
    Args({Addr, pReq->Length, Buffer0});
    break;
  case RAMCODE_OP_VERIFY:
    Entry = aEntry[XRELAYARM_ALGO_ENTRY_VERIFY];
    Args({Addr, pReq->Length, Buffer0});
    break;
  case RAMCODE_OP_ERASE:
    // Length 0 selects the chip erase entry, which gets only the bank base; a non-zero length
    // erases the range.
    if (pReq->Length) {
      Entry = aEntry[XRELAYARM_ALGO_ENTRY_ERASE];
      Args({Addr, pReq->Value, pReq->Length});
    } else {
      Entry = aEntry[XRELAYARM_ALGO_ENTRY_ERASE_CHIP];
      Args({pReq->BankBase});
    }
    break;
  case RAMCODE_OP_PREPARE:
    Entry = aEntry[XRELAYARM_ALGO_ENTRY_PREPARE];
    // Prepare gets the bank base and the runner's CPU clock, which must be set before the call.
    Args({pReq->BankBase, p->CPUClockHz});
    break;
  case RAMCODE_OP_RESTORE:
    Entry = aEntry[XRELAYARM_ALGO_ENTRY_RESTORE];
    Args({pReq->BankBase});
    break;
  case RAMCODE2_OP_CHECKSUM:
    Entry = aEntry[XRELAYARM_ALGO_ENTRY_CHECKSUM];
    Args({Addr, pReq->Length});
    break;
  // An unknown Op leaves Entry 0 and no arguments, so the request yields Result -1.
  default:
    break;
  }
  *pNumArgs = n;
  return Entry;
}

// Computes one register value for _SetRegisters or _DebugRegs. EntryOff is 2 for the background
// start and 0 for debug registers. SRC_STACK uses the current layout, so the layout must be
// calculated before any call.
uint32_t _Value(const RAMCodeRunner2* p, const RegSet& r, uint32_t EntryOff) {
  uint32_t Base = p->WorkRAMAddr;
  switch (r.Source) {
  case SRC_CONST:
    return r.Or;
  case SRC_STACK:
    return RAMCODE2_GetStackTop(p);
  case SRC_ENTRY:
    return Base + EntryOff;
  case SRC_ENTRY_EVEN:
    return (Base + EntryOff) & ~1u;
  case SRC_ENTRY_X4_EVEN:
    return (Base + EntryOff * 4) & ~1u;
  case SRC_ENTRY_X2:
    return Base + EntryOff * 2;
  case SRC_ENTRY_X2_24BIT:
    return (Base & 0xFFFFFFu) + EntryOff * 2;
  case SRC_BASE:
    return Base;
  case SRC_BASE_PLUS:
    return Base + r.Or;
  case SRC_MODIFY:
    return (RAMCODE_ReadReg(r.Reg) & r.And) | r.Or;
  default:
    return 0;
  }
}

// Writes the registers of a call (arguments, the row, debug registers); 0 or -1.
int _SetRegisters(const RAMCodeRunner2* p, const Family2* t, uint32_t EntryOff, const uint32_t* paArg,
                  int NumArgs) {
  // All registers go out in one batched write: arguments first, then the row's registers, then the
  // stack-limit zeros. Indices and values are kept in parallel vectors.
  std::vector<uint32_t> aIndex;
  std::vector<uint64_t> aValue;
  for (int i = 0; i < NumArgs; i++) {
    aIndex.push_back(_ArgReg(t, i));
    aValue.push_back(paArg[i]);
  }
  for (const RegSet& r : t->aSet) {
    if (r.Source == SRC_NONE) continue;
    aIndex.push_back(r.Reg);
    aValue.push_back(_Value(p, r, EntryOff));
  }
  if (t->Family == RAMCODE_FAMILY_CORTEX_M) {
    // Only Cortex-M cores whose id is in RAMCODE_aCoreWithStackLimits get registers 70-73 zeroed
    // before each call.
    for (uint32_t Id : RAMCODE_aCoreWithStackLimits) {
      if (Id != p->CoreId) continue;
      for (uint32_t r = 70; r <= 73; r++) {
        aIndex.push_back(r);
        aValue.push_back(0);
      }
    }
  }
  int r;
  if (t->Is64) {
    r = XRELAY_WriteRegs_64(aIndex.data(), aValue.data(), nullptr, (uint32_t)aIndex.size());
  } else {
    // 32-bit rows narrow every value to 32 bits for XRELAYARM_WriteRegs.
    std::vector<uint32_t> a32(aValue.begin(), aValue.end());
    r = XRELAYARM_WriteRegs(aIndex.data(), a32.data(), nullptr, (uint32_t)aIndex.size());
  }
  if (r < 0) return -1;
  return 0;
}

// Debug registers and watchpoints of a run (families 0 and 2), On before it and off after it.
void _DebugRegs(const RAMCodeRunner2* p, const Family2* t, bool On) {
  // Family 0 without the flag uses the EmbeddedICE watchpoint instead of the debug list. The
  // watchpoint is set before the run and cleared after it.
  bool Flagged = (p->Flags & RAMCODE2_FLAG_DEBUG_REGS) != 0;
  if (t->Family == RAMCODE_FAMILY_ARM && !Flagged) {
    // The EmbeddedICE watchpoint on the image start.
    RAMCODE_SetArmWatchpoint(On, p->WorkRAMAddr, p->WorkRAMAddr);
    return;
  }
  // The debug list is written only when switching on and only with the flag. Nothing in it is
  // undone after the run. Rows with an empty aDebug write nothing.
  if (!On || !Flagged) return;
  for (const RegSet& r : t->aDebug) {
    if (r.Source == SRC_NONE) continue;
    XRELAYARM_WriteICEReg(r.Reg, _Value(p, r, 0), 1);
  }
}

// Family 10 runs with bit 7 of the byte at 0x020000A8 cleared.
constexpr uint32_t FAMILY10_CTRL_ADDR = 0x020000A8u;
void _Family10Ctrl(const Family2* t, bool Run) {
  // Only family 10 touches the control byte. A failed read skips the write, so the byte stays as
  // it was.
  if (t->Family != RAMCODE_FAMILY_UNSUPPORTED_10) return;
  uint8_t b = 0;
  if (XRELAYARM_ReadMemEx(FAMILY10_CTRL_ADDR, 1, &b, 0) < 0) return;
  // Run clears bit 7 and the after-run call sets it again.
  b = Run ? (uint8_t)(b & ~0x80u) : (uint8_t)(b | 0x80u);
  XRELAYARM_WriteMemEx(FAMILY10_CTRL_ADDR, 1, &b, 0);
}

int _Go(const RAMCodeRunner2* p) {
  // The flag chooses between running with interrupts enabled or disabled. Any negative return of
  // either call becomes -1.
  return ((p->Flags & RAMCODE2_FLAG_INT_ENABLED) ? XRELAYARM_Go() : XRELAYARM_GoIntDis()) < 0 ? -1 : 0;
}

// After a stop: true when it counts as returned, else reported.
bool _CheckStop(const RAMCodeRunner2* p, const Family2* t, const char* sActivity) {
  uint64_t PC = _RegOf(t, t->PCReg);
  // The row's own check passes first, so a normal return never reaches the abort or message paths.
  if (RAMCODE2_IsReturned(p, (uint32_t)PC)) return true;
  if (t->Check == CHECK_ARM_ABORT) {
    uint32_t PC32 = (uint32_t)PC;
    // Families with CHECK_ARM_ABORT report a stop at either data abort vector address as a data
    // abort, with the full register dump, instead of the unexpected-PC text.
    if (PC32 == 16 || PC32 == 0xFFFF0010u) {
      RAMCODE_Report(p->pfErrorOut,
                     RAMCODE_Format("Data abort occurred while %s.\n", sActivity) + RAMCODE_FullDump());
      return false;
    }
  }
  bool PCOk = false;
  // PCOk records whether the PC sits at one of the row's accepted offsets. In that case the row's
  // status check must have failed, so it is passed as StatusWrong and the message blames the
  // status register.
  for (int o : t->aOkOffset) {
    if (o != END && (uint32_t)PC == p->WorkRAMAddr + (uint32_t)o) PCOk = true;
  }
  size_t Max;
  std::string s = _UnexpectedStop(t, sActivity, PC, PCOk, &Max);
  RAMCODE_Report(p->pfErrorOut, s, Max);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Background mode

int _StartBackground(RAMCodeRunner2* p, const Family2* t, const char* sActivity) {
  // The header sits at S, where the RAMCode's stack ends. Its address is also passed in the first
  // argument register below.
  uint32_t Header = p->WorkRAMAddr + p->Layout.HeaderOffset;
  uint32_t aHeader[RAMCODE2_HDR_NUM_WORDS] = {};
  aHeader[RAMCODE2_HDR_BLOCK0] = RAMCODE2_GetBlockAddr(p, 0);
  // With one buffer the second block address is 0 and NUM_BLOCKS 1.
  aHeader[RAMCODE2_HDR_BLOCK1] = p->Layout.NumBuffers > 1 ? RAMCODE2_GetBlockAddr(p, 1) : 0;
  aHeader[RAMCODE2_HDR_NUM_BLOCKS] = p->Layout.NumBuffers;
  aHeader[RAMCODE2_HDR_BUFFER_SIZE] = p->Layout.BufferSize;
  aHeader[RAMCODE2_HDR_BANK_BASE] = p->BankBase;
  aHeader[RAMCODE2_HDR_CLOCK] = p->CPUClockHz;
  // The flags word comes from the algorithm information; the reserved and alive words go down as
  // 0.
  aHeader[RAMCODE2_HDR_FLAGS] = p->pInfo ? p->pInfo->Flags : 0;
  if (RAMCODE_WriteTarget(Header, sizeof(aHeader), aHeader) != 0) {
    RAMCODE_Report(p->pfErrorOut,
                   RAMCODE_Format("Failed to write the mailbox of the RAMCode for %s.", sActivity));
    return -1;
  }
  // Each block's STATUS and OP words (words 10 and 11) start out as POSTED with op 0, before the
  // core runs.
  static const uint32_t aIdle[2] = {RAMCODE_STATUS_POSTED, 0};
  for (uint32_t i = 0; i < p->Layout.NumBuffers; i++) {
    if (RAMCODE_WriteTarget(RAMCODE2_GetBlockAddr(p, (int)i) + 4 * RAMCODE_BLOCK_STATUS, sizeof(aIdle),
                            aIdle) != 0) {
      RAMCODE_Report(p->pfErrorOut,
                     RAMCODE_Format("Failed to write the mailbox of the RAMCode for %s.", sActivity));
      return -1;
    }
  }
  // Started at the image start + 2 with r0 = the header.
  if (_SetRegisters(p, t, 2, &Header, 1) != 0) {
    RAMCODE_Report(p->pfErrorOut, RAMCODE_Format("Failed to set CPU registers for %s.", sActivity));
    return -1;
  }
  if (_Go(p) != 0) {
    RAMCODE_Report(p->pfErrorOut, RAMCODE_Format("Failed to start the core for %s.", sActivity));
    // If the start fails, the core is halted so that no half-started RAMCode keeps running.
    XRELAYARM_Halt();
    return -1;
  }
  p->IsRunning = 1;
  p->SlotCounter = 0;
  // All slots become free only after the core runs. A failure above leaves IsRunning 0, so the
  // next _Post tries the start again.
  std::memset(p->aSlot, 0, sizeof(p->aSlot));
  return 0;
}

// Returns at once for a slot that is free or already done. It waits only for a posted one, and its
// timeout counts from the slot's StartMs.
int _WaitSlot(RAMCodeRunner2* p, int i) {
  RAMCODE_SLOT& Slot = p->aSlot[i];
  if (Slot.State != RAMCODE_SLOT_POSTED) return 0;
  RAMCODE_REQUEST& Req = Slot.Req;
  const char* sActivity = RAMCODE_Activity(&Req);
  uint32_t StatusAddr = RAMCODE2_GetBlockAddr(p, i) + 4 * RAMCODE_BLOCK_STATUS;
  auto* pfWait = reinterpret_cast<XRELAY_WAIT_WORD_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_WAIT_WORD));
  // Mask is ~1 = 0xFFFFFFFE. POSTED and BUSY differ only in bit 0, so both count as still pending.
  // Any other status word ends the wait and becomes the result.
  const uint32_t Mask = ~(RAMCODE_STATUS_POSTED ^ RAMCODE_STATUS_BUSY);
  uint32_t Status = 0;
  for (;;) {
    int r;
    // With the probe's wait function the probe polls for the change itself. Without it, one read
    // per loop pass compares the status under the same mask.
    if (pfWait) {
      r = pfWait(StatusAddr, Mask, RAMCODE_STATUS_POSTED, 20000, &Status);
    } else {
      r = RAMCODE_ReadTarget(p->pfReadMem, StatusAddr, 4, &Status) < 0
              ? -1
              : ((Status & Mask) != (RAMCODE_STATUS_POSTED & Mask));
      if (r == XRELAY_WAIT_TIMEOUT && XRELAYARM_IsHalted() > 0) r = XRELAY_WAIT_HALTED;
    }
    if (r == XRELAY_WAIT_CHANGED) break;
    const char* sFail = nullptr;
    if (r < 0) sFail = "Failed to read the status of the RAMCode while %s.";
    // A halt or fault of the core while requests are pending means the background RAMCode ended.
    // This is reported and the runner stopped, so the next post starts it again.
    if (r == XRELAY_WAIT_HALTED || r == XRELAY_WAIT_FAULTED)
      sFail = "RAMCode stopped while %s instead of serving requests.";
    if (sFail) {
      RAMCODE_Report(p->pfErrorOut, RAMCODE_Format(sFail, sActivity));
      RAMCODE2_Stop(p);
      return -1;
    }
    // A user abort stops the background RAMCode without any message.
    if (_Aborted(p)) {
      RAMCODE2_Stop(p);
      return -1;
    }
    if (_TimedOut(Slot.StartMs, Req.TimeoutMs)) {
      // The core is halted before the timeout text, so the registers it shows are read from a
      // stopped core.
      XRELAYARM_Halt();
      _ReportTimeout(p, sActivity, true);
      RAMCODE2_Stop(p);
      return -1;
    }
  }
  // The whole status word that ended the wait is the request's result.
  Req.Result = (int32_t)Status;
  // Output is read back only now, from the slot's own buffer. pOutData must therefore stay valid
  // until this slot has been waited for.
  if (Req.NumBytesOut &&
      RAMCODE_ReadTarget(p->pfReadMem, RAMCODE2_GetBufferAddr(p, i), Req.NumBytesOut, Req.pOutData) != 0) {
    RAMCODE_Report(p->pfErrorOut,
                   RAMCODE_Format("Failed to read the result of %s from target RAM.", sActivity));
    RAMCODE2_Stop(p);
    return -1;
  }
  // DONE keeps the result for RAMCODE2_GetResult until the slot is posted again.
  Slot.State = RAMCODE_SLOT_DONE;
  return 0;
}

int _Post(RAMCodeRunner2* p, const Family2* t, const RAMCODE_REQUEST* pReq) {
  const char* sActivity = RAMCODE_Activity(pReq);
  if (!p->IsRunning && _StartBackground(p, t, sActivity) != 0) return -1;
  // Slots are used in turn: SlotCounter 0, 1, 2 go to slots 0, 1, 0 with two buffers. With one
  // buffer every request uses slot 0, so each post waits for the one before.
  int i = (int)(p->SlotCounter % p->Layout.NumBuffers);
  // The earlier request in this slot must finish before its buffer and block are reused. Its
  // result is then overwritten below, so read it with GetResult before the next Call.
  if (_WaitSlot(p, i) != 0) return -1;
  p->SlotCounter++;
  RAMCODE_SLOT& Slot = p->aSlot[i];
  Slot.Req = *pReq;
  // The slot stays FREE while its data and block are written, so a failed write leaves no posted
  // slot for Sync to wait on.
  Slot.State = RAMCODE_SLOT_FREE;
  uint32_t Buffer = RAMCODE2_GetBufferAddr(p, i);
  if (pReq->NumBytesIn && RAMCODE_WriteTarget(Buffer, pReq->NumBytesIn, pReq->pInData) != 0) {
    RAMCODE_Report(p->pfErrorOut,
                   RAMCODE_Format("Failed to write data for %s to target RAM @ 0x%.8X.", sActivity, Buffer));
    RAMCODE2_Stop(p);
    return -1;
  }
  uint32_t Block = RAMCODE2_GetBlockAddr(p, i);
  // Zero-filled, so any block word not set below goes down as 0.
  uint32_t aWord[RAMCODE2_BLOCK_NUM_WORDS] = {};
  aWord[RAMCODE_BLOCK_BUFFER_ADDR] = Buffer;
  aWord[RAMCODE_BLOCK_BUFFER_SIZE] = p->Layout.BufferSize;
  aWord[RAMCODE_BLOCK_BANK_BASE] = pReq->BankBase;
  aWord[RAMCODE_BLOCK_OFFSET] = pReq->Offset;
  aWord[RAMCODE_BLOCK_LENGTH] = pReq->Length;
  aWord[RAMCODE_BLOCK_VALUE] = pReq->Value;
  aWord[RAMCODE_BLOCK_EXTRA_VALUE] = pReq->ExtraValue;
  aWord[RAMCODE_BLOCK_AUX] = pReq->Aux;
  aWord[RAMCODE_BLOCK_STATUS_ADDR] = Block + 4 * RAMCODE_BLOCK_STATUS;
  // With one buffer the block points to itself: (0 + 1) % 1 is 0.
  aWord[RAMCODE_BLOCK_NEXT_BLOCK] = RAMCODE2_GetBlockAddr(p, (i + 1) % (int)p->Layout.NumBuffers);
  aWord[RAMCODE_BLOCK_STATUS] = RAMCODE_STATUS_POSTED;
  aWord[RAMCODE_BLOCK_OP] = pReq->Op;
  // The whole block, including the POSTED status, goes down in one write.
  if (RAMCODE_WriteTarget(Block, sizeof(aWord), aWord) != 0) {
    RAMCODE_Report(p->pfErrorOut,
                   RAMCODE_Format("Failed to post %s to the RAMCode @ 0x%.8X.", sActivity, Block));
    RAMCODE2_Stop(p);
    return -1;
  }
  Slot.State = RAMCODE_SLOT_POSTED;
  // The timeout of a background request runs from here, not from when someone starts waiting for
  // it.
  Slot.StartMs = SYS_TIME_GetMs();
  return i;
}

// ---------------------------------------------------------------------------------------------
// Direct mode

int _CallDirect(RAMCodeRunner2* p, const Family2* t, RAMCODE_REQUEST* pReq) {
  // Direct mode always uses slot 0 and keeps a copy there, so GetResult works the same way as in
  // background mode.
  RAMCODE_SLOT& Slot = p->aSlot[0];
  Slot.Req = *pReq;
  Slot.State = RAMCODE_SLOT_FREE;
  const char* sActivity = RAMCODE_Activity(pReq);
  uint32_t aArg[4];
  int NumArgs = 0;
  uint32_t EntryOff = _Setup(p, pReq, aArg, &NumArgs);
  // No entry for this operation is not a failure of the call: the request is done with Result -1
  // and the core is not run.
  if (EntryOff == 0) {
    pReq->Result = Slot.Req.Result = -1;
    Slot.State = RAMCODE_SLOT_DONE;
    return 0;
  }
  // Direct mode passes buffer 0 and ignores Aux and ExtraValue.
  uint32_t Buffer0 = RAMCODE2_GetBufferAddr(p, 0);
  if (pReq->NumBytesIn && RAMCODE_WriteTarget(Buffer0, pReq->NumBytesIn, pReq->pInData) != 0) {
    RAMCODE_Report(p->pfErrorOut,
                   RAMCODE_Format("Failed to write data for %s to target RAM @ 0x%.8X.", sActivity, Buffer0));
    return -1;
  }
  if (_SetRegisters(p, t, EntryOff, aArg, NumArgs) != 0) {
    RAMCODE_Report(p->pfErrorOut, RAMCODE_Format("Failed to set CPU registers for %s.", sActivity));
    return -1;
  }
  // Debug registers and the family-10 control byte are set just before the run. After() undoes
  // them on every path once the core has been started.
  _DebugRegs(p, t, true);
  _Family10Ctrl(t, true);
  auto After = [&]() {
    _DebugRegs(p, t, false);
    _Family10Ctrl(t, false);
  };
  // The timeout includes the start of the core.
  uint32_t StartMs = SYS_TIME_GetMs();
  if (_Go(p) != 0) {
    XRELAYARM_Halt();
    After();
    RAMCODE_Report(p->pfErrorOut, RAMCODE_Format("Failed to start the core for %s.", sActivity));
    return -1;
  }
  for (;;) {
    int Halted = XRELAYARM_IsHalted();
    if (Halted > 0) break;
    // A failing halt query, a user abort or the timeout ends the wait. Each halts the core first,
    // so its registers can be read and it does not keep running.
    if (Halted < 0 || _Aborted(p) || _TimedOut(StartMs, pReq->TimeoutMs)) {
      XRELAYARM_Halt();
      After();
      if (Halted < 0) {
        RAMCODE_Report(p->pfErrorOut,
                       RAMCODE_Format("Failed to check whether the core has stopped while %s.", sActivity));
      } else if (!_Aborted(p)) {
        _ReportTimeout(p, sActivity, false);
      }
      return -1;
    }
  }
  After();
  // The stop must count as a return, per the row's check, before any result is taken from the
  // registers.
  if (!_CheckStop(p, t, sActivity)) return -1;
  // The result is the first argument register, truncated to 32 bits on 64-bit rows.
  int32_t Result = (int32_t)(uint32_t)_RegOf(t, _ArgReg(t, 0));
  if (pReq->NumBytesOut &&
      RAMCODE_ReadTarget(p->pfReadMem, Buffer0, pReq->NumBytesOut, pReq->pOutData) != 0) {
    RAMCODE_Report(p->pfErrorOut, RAMCODE_Format("Failed to read the result of %s from target RAM @ 0x%.8X.",
                                                 sActivity, Buffer0));
    return -1;
  }
  pReq->Result = Slot.Req.Result = Result;
  Slot.State = RAMCODE_SLOT_DONE;
  return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------

void RAMCODE2_Init(RAMCodeRunner2* pRunner, const XRELAYARM_ALGO_INFO* pInfo, int Kind) {
  // Zeroes everything, host functions included, so pfErrorOut, pfReadMem and pfAbort must be set
  // after Init.
  std::memset(pRunner, 0, sizeof(*pRunner));
  pRunner->pInfo = pInfo;
  pRunner->Kind = Kind;
}

int RAMCODE2_SetCore(RAMCodeRunner2* p, int DeviceFamilyCode, uint32_t CoreId, bool IsAArch64) {
  // Free first releases an earlier image copy and halts any background RAMCode, so SetCore may be
  // called again for another core.
  RAMCODE2_Free(p);
  p->Family = RAMCODE_FamilyOf(DeviceFamilyCode);
  p->CoreId = CoreId;
  p->IsAArch64 = IsAArch64;
  // Background mode needs both an algorithm kind that offers it (2 or 4) and a Cortex-M family.
  // Otherwise the direct image is taken.
  p->IsBackground = (p->Kind == 2 || p->Kind == 4) && p->Family == RAMCODE_FAMILY_CORTEX_M;
  // Without algorithm information this fails without a message.
  if (p->pInfo == nullptr) return -1;
  // The 64-bit image sits one index after its 32-bit counterpart. Background and AArch64 takes
  // XRELAYARM_ALGO_IMAGE_BG_32 + 1.
  int Index = (p->IsBackground ? XRELAYARM_ALGO_IMAGE_BG_32 : XRELAYARM_ALGO_IMAGE_32) + (IsAArch64 ? 1 : 0);
  const uint8_t* pSrc = p->pInfo->apImage[Index];
  uint32_t Size = p->pInfo->aImageSize[Index];
  // At least two bytes are needed for the breakpoint patch below.
  if (pSrc == nullptr || Size < 2) {
    RAMCODE_Report(p->pfErrorOut, "No matching RAMCode found");
    return -1;
  }
  // A private copy, so the patch leaves the library's image untouched. Free releases it.
  p->pImage = static_cast<uint8_t*>(SYS_MEM_Alloc(Size, "RAMCODE2: Image"));
  if (p->pImage == nullptr) {
    RAMCODE_Report(p->pfErrorOut, "Failed to allocate memory for the RAMCode.");
    return -1;
  }
  std::memcpy(p->pImage, pSrc, Size);
  p->ImageSize = Size;
  // Both byte orders of the 0xBE00 halfword are replaced by 0xBA80 in the same order. Any other
  // first halfword is left as it is.
  if (p->Family == RAMCODE_FAMILY_ARMV8A && _IsAArch32Variant(CoreId)) {
    // These cores halt on HLT, not BKPT: the breakpoint at the image start is swapped.
    if (p->pImage[0] == 0x00 && p->pImage[1] == 0xBE) {
      p->pImage[0] = 0x80;
      p->pImage[1] = 0xBA;
    } else if (p->pImage[0] == 0xBE && p->pImage[1] == 0x00) {
      p->pImage[0] = 0xBA;
      p->pImage[1] = 0x80;
    }
  }
  return 0;
}

namespace {
// The part of the layout before the buffers: image, stack, header (and the bytes that algorithms
// 4 and 24 keep free).
RAMCODE2_LAYOUT _FixedPart(const RAMCodeRunner2* p) {
  // The image is rounded to 8. The stack is the algorithm's own plus RAMCODE2_STACK_EXTRA, at
  // least RAMCODE2_STACK_MIN_BG in background mode. The header starts at the next multiple of 16,
  // so an image of 1000 bytes and a stack of 300 put the header at 1312, with StackSize 312.
  RAMCODE2_LAYOUT L{};
  L.ImageSize = _RoundUp(p->ImageSize, 8);
  uint32_t Stack = p->pInfo->StackSize + RAMCODE2_STACK_EXTRA;
  if (p->IsBackground && Stack < RAMCODE2_STACK_MIN_BG) Stack = RAMCODE2_STACK_MIN_BG;
  // Family 10 in direct mode reserves no stack beyond the 16-byte rounding of the image.
  if (!p->IsBackground && p->Family == RAMCODE_FAMILY_UNSUPPORTED_10) Stack = 0;
  L.HeaderOffset = _RoundUp(L.ImageSize + Stack, 16);
  L.StackSize = L.HeaderOffset - L.ImageSize;
  L.HeaderSize = p->IsBackground ? RAMCODE2_HEADER_SIZE_BG : RAMCODE2_HEADER_SIZE;
  L.BufferOffset = L.HeaderOffset + L.HeaderSize;
  if (p->pInfo->AlgoNo == ALGO_KEEPS_32_A || p->pInfo->AlgoNo == ALGO_KEEPS_32_B)
    L.BufferOffset += ALGO_EXTRA_FREE;
  return L;
}
} // namespace

uint32_t RAMCODE2_GetMinRAM(const RAMCodeRunner2* p, uint32_t NumBytes) {
  if (p->pInfo == nullptr) return 0;
  // The shift is masked to 0-31 so the shift is defined; PageSizeShift 9 gives 512-byte pages.
  uint32_t Page = 1u << (p->pInfo->PageSizeShift & 31u);
  // Computed in 64 bits so rounding a large NumBytes cannot wrap. With 512-byte pages, 700 bytes
  // round to 1024, and 0 bytes become one page.
  uint64_t B = (uint64_t(NumBytes) + Page - 1) / Page * Page;
  if (B < Page) B = Page;
  if (B < RAMCODE2_MIN_BUFFER) B = RAMCODE2_MIN_BUFFER;
  // Only background mode adds a command block behind the single buffer. The total is capped at
  // 0xFFFFFFFF.
  uint64_t n = _FixedPart(p).BufferOffset + B + (p->IsBackground ? RAMCODE2_BLOCK_SIZE : 0);
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n);
}

int RAMCODE2_CalcLayout(RAMCodeRunner2* p, uint32_t RAMSize, uint32_t BufferSize, uint32_t NumBuffers) {
  if (p->pInfo == nullptr) return -1;
  uint32_t Page = 1u << (p->pInfo->PageSizeShift & 31u);
  RAMCODE2_LAYOUT& L = p->Layout;
  L = _FixedPart(p);
  // RAM that ends at or before buffer 0 leaves no room for any buffer.
  if (RAMSize <= L.BufferOffset) return -1;
  uint32_t Free = RAMSize - L.BufferOffset;
  // The page-and-minimum floor applies only when trying two buffers. The single-buffer path below
  // requires just one page.
  uint32_t MinBuffer = Page > (uint32_t)RAMCODE2_MIN_BUFFER ? Page : (uint32_t)RAMCODE2_MIN_BUFFER;
  // The requested size is cut down to whole pages but never below one page. With 256-byte pages,
  // 1000 becomes 768 and 100 becomes 256.
  uint32_t B = BufferSize / Page * Page;
  if (B < Page) B = Page;
  uint32_t n = NumBuffers >= 2 ? 2 : 1;
  // Blocks are counted with two buffers or in background mode. RAMCODE2_GetBufferAddr uses the
  // same rule for its stride, so the two must change together.
  uint32_t Block = NumBuffers >= 2 || p->IsBackground ? (uint32_t)RAMCODE2_BLOCK_SIZE : 0u;
  if (n == 2) {
    // Each half of the free RAM holds one buffer and its block. With Free 3072, Block 56 and
    // 256-byte pages: (1536 - 56) / 256 * 256 = 1280, so a request of 2048 shrinks to 1280.
    uint32_t Fit = Free / 2 > Block ? (Free / 2 - Block) / Page * Page : 0;
    if (Fit < B) B = Fit;
    if (B < MinBuffer) {
      n = 1; // two buffers do not fit: one
      // Falling back to one buffer starts again from the requested size, not from the half-size
      // fit.
      B = BufferSize / Page * Page;
      if (B < Page) B = Page;
    }
  }
  if (n == 1) {
    uint32_t Fit = Free > Block ? (Free - Block) / Page * Page : 0;
    if (Fit < B) B = Fit;
    // Fails only when not even one page plus a block fits.
    if (B < Page) return -1;
  }
  L.BufferSize = B;
  L.NumBuffers = n;
  // Example: BufferOffset 1024, two buffers of 1280 and blocks of 56 give 1024 + 2 * 1336 = 3696
  // bytes.
  L.RAMUsage = L.BufferOffset + n * (B + Block);
  return (int)L.RAMUsage;
}

uint32_t RAMCODE2_GetBufferAddr(const RAMCodeRunner2* p, int Slot) {
  uint32_t Block = p->Layout.NumBuffers > 1 || p->IsBackground ? (uint32_t)RAMCODE2_BLOCK_SIZE : 0u;
  // Buffers follow one another with their blocks between them: slot 1 starts BufferSize + Block
  // after slot 0.
  return p->WorkRAMAddr + p->Layout.BufferOffset + (uint32_t)Slot * (p->Layout.BufferSize + Block);
}
uint32_t RAMCODE2_GetBlockAddr(const RAMCodeRunner2* p, int Slot) {
  // Each command block sits right behind its own buffer.
  return RAMCODE2_GetBufferAddr(p, Slot) + p->Layout.BufferSize;
}
uint32_t RAMCODE2_GetStackTop(const RAMCodeRunner2* p) {
  // S: the top of the stack and the start of the header.
  return p->WorkRAMAddr + p->Layout.HeaderOffset;
}

bool RAMCODE2_IsReturned(const RAMCodeRunner2* p, uint32_t PC) {
  const Family2* t = _Row(p);
  if (t == nullptr) return false;
  bool AtStart = false;
  // AtStart holds when the PC equals the work RAM base plus any listed offset. A negative offset
  // such as -2 wraps to just below the base.
  for (int o : t->aOkOffset) {
    if (o != END && PC == p->WorkRAMAddr + (uint32_t)o) AtStart = true;
  }
  switch (t->Check) {
  case CHECK_SR_27:
    // Bits 8-15 of register 19 must be 0x27, the value the family-2 row writes there before the
    // call.
    return AtStart && ((RAMCODE_ReadReg(19) >> 8) & 0xFFu) == 0x27;
  case CHECK_MODE_3F:
    // The low six bits of the status register must all be set, as the rows' SRC_MODIFY entries
    // leave them before the call.
    return AtStart && ((uint32_t)_RegOf(t, t->StatusReg) & 0x3Fu) == 0x3F;
  case CHECK_ARM_ABORT: {
    uint32_t CPSR = RAMCODE_ReadReg(8);
    // A breakpoint taken as a prefetch abort: abort mode, the mode's LR just after the image start.
    if ((CPSR & 0xFFu) == 0xD7 && (PC == 12 || PC == 0xFFFF000Cu))
      return RAMCODE_ReadReg(RAMCODE_ModeLR(CPSR)) == p->WorkRAMAddr + 2;
    // A plain breakpoint stop needs the low CPSR byte the row wrote before the call (0xFF).
    return AtStart && (CPSR & 0xFFu) == 0xFF;
  }
  default:
    return AtStart;
  }
}

int RAMCODE2_Download(RAMCodeRunner2* p, uint32_t WorkRAMAddr) {
  // A background RAMCode still running from the old image is halted before its RAM is overwritten.
  // IsDownloaded is cleared first, so any failure below leaves calls refused.
  RAMCODE2_Stop(p);
  p->IsDownloaded = 0;
  if (p->pImage == nullptr) {
    RAMCODE_Report(p->pfErrorOut, "No matching RAMCode found");
    return -1;
  }
  // WorkRAMAddr is set before the write, and every address of the layout is taken relative to it.
  p->WorkRAMAddr = WorkRAMAddr;
  if (RAMCODE_WriteTarget(WorkRAMAddr, p->ImageSize, p->pImage) != 0) {
    RAMCODE_Report(p->pfErrorOut, "Failed to download RAMCode.");
    return -1;
  }
  std::vector<uint8_t> Back(p->ImageSize);
  if (RAMCODE_ReadTarget(p->pfReadMem, WorkRAMAddr, p->ImageSize, Back.data()) != 0) {
    RAMCODE_Report(p->pfErrorOut, "Failed to read back RAMCode for verification.");
    return -1;
  }
  // The first differing byte is reported with the two words written and the two read back,
  // starting at its word-aligned offset.
  for (uint32_t i = 0; i < p->ImageSize; i++) {
    if (Back[i] == p->pImage[i]) continue;
    uint32_t Off = i & ~3u;
    RAMCODE_Report(
        p->pfErrorOut,
        RAMCODE_Format(
            "Verification of RAMCode failed @ address 0x%.8X.\nWrite: 0x%.8X %.8X\nRead: 0x%.8X %.8X",
            WorkRAMAddr + Off, RAMCODE_LoadLE32(p->pImage, p->ImageSize, Off),
            RAMCODE_LoadLE32(p->pImage, p->ImageSize, Off + 4),
            RAMCODE_LoadLE32(Back.data(), p->ImageSize, Off),
            RAMCODE_LoadLE32(Back.data(), p->ImageSize, Off + 4)));
    return -1;
  }
  p->IsDownloaded = 1;
  return 0;
}

int RAMCODE2_Call(RAMCodeRunner2* p, RAMCODE_REQUEST* pReq) {
  const Family2* t = _Row(p);
  // Both a finished download and a matching family row are required. Without them nothing reaches
  // the core.
  if (!p->IsDownloaded || t == nullptr) {
    RAMCODE_Report(p->pfErrorOut,
                   RAMCODE_Format("Failed to execute RAMCode for %s: the RAMCode is not downloaded.",
                                  RAMCODE_Activity(pReq)));
    return -1;
  }
  // The mode was fixed by SetCore: background requests return the slot at once, direct ones return
  // 0 once done.
  if (p->IsBackground) return _Post(p, t, pReq);
  return _CallDirect(p, t, pReq);
}

int RAMCODE2_Sync(RAMCodeRunner2* p) {
  // Direct mode finishes each request inside Call, so there is nothing to wait for.
  if (!p->IsBackground) return 0;
  // The guard keeps an unset layout (0 buffers) from dividing by zero. With SlotCounter 3 and two
  // buffers, First is 1: the older slot, since slot 0 was posted last.
  int First = (int)(p->SlotCounter % (p->Layout.NumBuffers ? p->Layout.NumBuffers : 1));
  for (uint32_t k = 0; k < RAMCODE_NUM_SLOTS; k++) {
    // A slot that was never posted, such as slot 1 with one buffer, returns at once.
    if (_WaitSlot(p, (First + (int)k) % RAMCODE_NUM_SLOTS) != 0) return -1;
  }
  return 0;
}

int RAMCODE2_GetResult(const RAMCodeRunner2* p, int Slot, int32_t* pResult) {
  // Only a DONE slot has a result. A posted slot must first be waited for (Sync or ReadBuffer),
  // and a free one has none.
  if (Slot < 0 || Slot >= RAMCODE_NUM_SLOTS || p->aSlot[Slot].State != RAMCODE_SLOT_DONE) return -1;
  *pResult = p->aSlot[Slot].Req.Result;
  return 0;
}

void RAMCODE2_Stop(RAMCodeRunner2* p) {
  RAMCODE_HaltSlots(&p->IsRunning, p->aSlot);
}

void RAMCODE2_Reset(RAMCodeRunner2* p) {
  RAMCODE2_Stop(p);
  // The image copy stays, so the next Download can write it again without a new SetCore.
  p->IsDownloaded = 0;
}

void RAMCODE2_Free(RAMCodeRunner2* p) {
  // Reset first, so no background RAMCode runs from the image while its copy is released.
  RAMCODE2_Reset(p);
  if (p->pImage) SYS_MEM_Free(p->pImage);
  p->pImage = nullptr;
  p->ImageSize = 0;
}
