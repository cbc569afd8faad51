/*
 * PRODUCTION_Serial - the serial numbers of production programming.
 *
 * The next serial number lives in the project (SNValue) and in the serial file beside it
 * ("<project>_Serial.txt", text, decimal or 0x-hexadecimal); the file wins when both exist. An
 * optional list file ("<project>_SNList.txt") gives the bytes of serial number n on its line n.
 *
 * Several processes may program boards from the same project at once (one per probe). So that
 * two boards never get the same number, a cycle claims its number: the claims sit in
 * "<project>_Serial.claims" (one "<number> <process id> <process start time>" per line). The claims
 * and the serial file are read and written only under an flock on "<project>_Serial.lock" beside
 * them, which every process that can write the serial file shares, whatever its session. A cycle
 * takes the next number from the serial file that no claim holds; success writes the number after
 * it into the serial file (atomically replaced, never moved backwards) and drops the claim; a
 * failed or cancelled board of a running process gives its claim back, so the number is used again
 * by the next board. The claim of a process that ended without doing either stays: its board may
 * carry the number, so it is passed over (with a line in the log) until the serial file has passed
 * it. A number whose advance would pass 0xFFFFFFFF is refused before a board gets it.
 */
#pragma once

#include <cstdint>

struct DataImage;
struct PROJECT_PRODUCTION;

enum { PRODUCTION_SN_MAX_LEN = 32 }; // bytes of a serial number written into the data

// The serial number a board was given: its value, where its bytes go and how many, and whether it
// came from the record store's counter (Has false: none).
struct PRODUCTION_SN {
  bool Has = false;
  uint32_t Value = 0;
  uint32_t Addr = 0;
  uint32_t NumBytes = 0;
  bool FromStore = false;
};
// With ProgramSN set: takes the next serial number, stores it as SNValue and writes SNLen bytes
// (at most 32) at SNAddr into pImage. 0, or -1 with the error shown. Without ProgramSN: 0.
// *pSN (may be null): the number once it was taken, also when a later step of this fails (the
// board's record names it, and gives it back).
int PRODUCTION_PrepareSerialNumber(DataImage* pImage, PRODUCTION_SN* pSN = nullptr);
// After a successful cycle: logs the number written into the board, SNValue += SNInc, stored in the
// project and the serial file. 0, or -1 with the failure reported; the board's number then stays
// claimed.
int PRODUCTION_AdvanceSerialNumber(void);
// After a failed or cancelled cycle: gives the claimed number back. Harmless when none is held.
void PRODUCTION_ReleaseSerialNumber(void);
// The number in the serial number file (what the next board gets when no claim holds it): 0, or -1
// when there is no serial number file or it holds no number.
int PRODUCTION_GetNextSerialNumber(uint32_t* pValue);
// Writes Value into the serial number file under its lock: the user's choice of the next number,
// backwards too. 0, or -1 (reported).
int PRODUCTION_SetNextSerialNumber(uint32_t Value);
// Installs those two for the project's settings dialog.
void PRODUCTION_InstallSerialHooks(void);

// The serial-number bytes for Value: from a line of the list file (sLine, its first LineLen
// bytes; SNLen pairs of hex digits) or, without a list (sLine null), Value and its complement as
// two little-endian words. The number of bytes (min(SNLen, 32)), or -1 when the line does not
// start with that many hex pairs.
int PRODUCTION_BuildSerialNumber(uint32_t Value, uint32_t SNLen, const char* sLine, uint32_t LineLen,
                                 uint8_t abOut[PRODUCTION_SN_MAX_LEN]);
