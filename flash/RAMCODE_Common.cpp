/*
 * RAMCODE_Common - what both RAMCode runners share.
 */
#include "flash/RAMCODE_Common.h"

#include <cstdarg>
#include <cstdio>

#include "probe/PROBE.h"

// Turns probe calls for target memory and registers into 0/-1 results, formats messages into
// fixed-size buffers, and builds the register dump text that error reports append. The dumps read
// every value through RAMCODE_ReadReg, and RAMCODE_FullDump names the mode from the CPSR it read
// via RAMCODE_ModeName. RAMCODE_HaltSlots and RAMCODE_SetArmWatchpoint act on the target itself:
// one halts it and frees posted slots, the other writes EmbeddedICE registers.
const uint32_t RAMCODE_aCoreWithStackLimits[5] = {0x060100FFu, 0x0E0200FFu, 0x0E0300FFu, 0x0E0400FFu,
                                                  0x0E0500FFu};

std::string RAMCODE_vFormat(const char* sFormat, va_list Args) {
  char ac[RAMCODE_MSG_SIZE];
  // vsnprintf keeps at most RAMCODE_MSG_SIZE - 1 (1535) characters plus the terminator, so a
  // longer message is cut without notice.
  std::vsnprintf(ac, sizeof(ac), sFormat, Args);
  return ac;
}

std::string RAMCODE_Format(const char* sFormat, ...) {
  va_list Args;
  va_start(Args, sFormat);
  std::string s = RAMCODE_vFormat(sFormat, Args);
  va_end(Args);
  return s;
}

void RAMCODE_Report(RAMCODE_ERROR_FUNC* pfErrorOut, const std::string& Text, size_t MaxSize) {
  // Keeps MaxSize - 1 characters so the text plus its terminator fits: with MaxSize 1024, a
  // 1500-character or a 1024-character text both become 1023.
  std::string s = Text.size() >= MaxSize ? Text.substr(0, MaxSize - 1) : Text;
  if (pfErrorOut) pfErrorOut(s.c_str());
}

int RAMCODE_ReadTarget(RAMCODE_READMEM_FUNC* pfReadMem, uint32_t Addr, uint32_t NumBytes, void* pDest) {
  // Any negative result becomes -1 and any other becomes 0, so a byte count returned by the read
  // is dropped.
  int r = pfReadMem ? pfReadMem(Addr, NumBytes, pDest) : XRELAYARM_ReadMemEx(Addr, NumBytes, pDest, 0);
  return r < 0 ? -1 : 0;
}

int RAMCODE_WriteTarget(uint32_t Addr, uint32_t NumBytes, const void* pData) {
  return XRELAYARM_WriteMemEx(Addr, NumBytes, pData, 0) < 0 ? -1 : 0;
}

uint32_t RAMCODE_ReadReg(uint32_t Index) {
  uint32_t v = 0;
  // The call's status is not checked; v starts at 0 and is returned as it stands after the call.
  XRELAYARM_ReadReg(Index, &v);
  return v;
}

uint64_t RAMCODE_ReadReg64(uint32_t Index) {
  uint64_t v = 0;
  XRELAY_ReadRegs_64(&Index, &v, nullptr, 1);
  return v;
}

uint32_t RAMCODE_LoadLE32(const uint8_t* p, uint32_t Size, uint32_t Off) {
  uint32_t v = 0;
  // Stops at Size: with Size 6 and Off 4 only bytes 4 and 5 are loaded, and the upper two bytes
  // stay 0.
  for (uint32_t i = 0; i < 4 && Off + i < Size; i++)
    v |= (uint32_t)p[Off + i] << (8 * i);
  return v;
}

const char* RAMCODE_ModeName(uint32_t CPSR) {
  // CPSR values with bit 4 clear are reported as unknown before the mode field is looked at.
  if ((CPSR & 0x10u) == 0) return "Unknown mode";
  switch (CPSR & 0x1Fu) {
  case 16:
    return "User mode";
  case 17:
    return "FIQ mode";
  case 18:
    return "IRQ mode";
  case 19:
    return "SVC mode";
  case 23:
    return "ABORT mode";
  case 27:
    return "UNDEF mode";
  case 31:
    return "System mode";
  default:
    return "Unknown mode";
  }
}

uint32_t RAMCODE_ModeLR(uint32_t CPSR) {
  // The indexes match those RAMCODE_FullDump prints as each mode's R14, e.g. FIQ 24 and SVC 27;
  // User, System and any other mode fall back to 16.
  switch (CPSR & 0x1Fu) {
  case 17:
    return 24;
  case 18:
    return 33;
  case 19:
    return 27;
  case 23:
    return 30;
  case 27:
    return 36;
  default:
    return 16;
  }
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
  // The order fills the format slots below: r[0] is register 9 printed as PC, r[1] register 8 as
  // CPSR, and r[23] is register 24, printed as FIQ R14.
  static const uint32_t aIndex[] = {9,  8,  0,  1,  2,  3,  4,  5,  6,  7,  10, 11, 12,
                                    13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 17, 26,
                                    27, 25, 29, 30, 28, 32, 33, 31, 35, 36, 34};
  uint32_t r[sizeof(aIndex) / sizeof(aIndex[0])];
  for (size_t i = 0; i < sizeof(aIndex) / sizeof(aIndex[0]); i++)
    r[i] = RAMCODE_ReadReg(aIndex[i]);
  // From the CPSR in r[1]: bit 5 selects THUMB or ARM, bits 6 and 7 add the FIQ and IRQ disabled
  // notes.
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
  // Registers 0-7 are read as R0-R7; the PC comes from the caller's PCReg, since its index is not
  // fixed here.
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

void RAMCODE_HaltSlots(uint8_t* pIsRunning, RAMCODE_SLOT aSlot[RAMCODE_NUM_SLOTS]) {
  // The halt is issued only when the flag says running, but the flag is cleared either way; slots
  // in any state other than posted keep it.
  if (*pIsRunning) XRELAYARM_Halt();
  *pIsRunning = 0;
  for (int i = 0; i < RAMCODE_NUM_SLOTS; i++) {
    if (aSlot[i].State == RAMCODE_SLOT_POSTED) aSlot[i].State = RAMCODE_SLOT_FREE;
  }
}

void RAMCODE_SetArmWatchpoint(bool On, uint32_t Addr, uint32_t WorkRAMAddr) {
  if (!On) {
    // Clearing writes only registers 12 and 20; the address and mask values written when turning
    // it on stay in place.
    XRELAYARM_WriteICEReg(12, 0, 1);
    XRELAYARM_WriteICEReg(20, 0, 1);
    return;
  }
  XRELAYARM_WriteICEReg(19, 0xFFFFFFFFu, 1);
  XRELAYARM_WriteICEReg(17, 1, 1);
  XRELAYARM_WriteICEReg(16, Addr, 1);
  XRELAYARM_WriteICEReg(20, 0x100, 1);
  XRELAYARM_WriteICEReg(21, 0xF7, 1);
  // Below 32 the unit at registers 8-13 is left disabled; otherwise it gets its values and masks
  // too.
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
