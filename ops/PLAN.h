/*
 * PLAN - what one bank's flash operation erases, programs, verifies and leaves alone, decided
 * before anything touches the target. Plain values in, plain values out: no target, no log, no
 * dialog, no global.
 *
 * The caller fills a PLAN_INPUT (the bank, its data, the request, what it knows of the target
 * and the answers it has) and calls PLAN_Make. A plan that needs more than the caller gave says
 * so in its State: PLAN_LOOK names areas of the target to look at for data, PLAN_ASK a question
 * for the user. The caller records what it found or was answered in the input and makes the plan
 * again, until it is PLAN_READY (execute it) or PLAN_REFUSED (nothing may be erased).
 *
 * Terms: addresses are inclusive (First ... Last); a sector is one entry of the bank's layout,
 * named by its index; a run is a stretch of consecutive sectors of one size; the dirty sectors
 * are the ones that hold any of the bank data; an erase unit is what one erase really clears.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PLAN_RANGE {
  uint32_t First;
  uint32_t Last;
};
struct PLAN_SECTOR {
  uint32_t Addr;
  uint32_t Size; // 0: a hole in the layout, never dirty
};
struct PLAN_RUN {
  uint32_t FirstSector;
  uint32_t Addr;
  uint32_t SectorSize;
  uint32_t NumSectors;
};

struct PLAN_BANK {
  uint32_t BaseAddr;
  std::vector<PLAN_SECTOR> aSector; // in address order, not overlapping
  uint32_t EraseUnit;               // bytes one erase clears, whole units from BaseAddr; 0: one sector
  bool ChipEraseOffered;
  std::vector<PLAN_RANGE> aChipAlsoClears; // what a chip erase of the bank clears besides it
  bool EmptyValueKnown; // else no area can be found blank: every one counts as holding data
};

struct PLAN_REQUEST {
  bool Erase;
  bool Program;
  bool Verify;
  bool Chip;            // a chip erase rather than an erase of the dirty sectors
  bool BlankCheckFirst; // each piece of a sector erase is checked and left alone when blank
  bool VerifyFollows;   // an erase-only pass: a pass that verifies every dirty sector follows
};

enum { PLAN_NOT_ASKED = -1, PLAN_NO = 0, PLAN_YES = 1 };

// What the caller knows of the target and what the user answered.
struct PLAN_KNOWN {
  // Per sector: it already holds what the operation would leave there (empty: not known).
  std::vector<bool> aUnchanged;
  // Areas looked at, and within them where data begins: a range runs from the first byte that
  // holds data to the end of the area looked at.
  std::vector<PLAN_RANGE> aLookedAt;
  std::vector<PLAN_RANGE> aHoldsData;
  int ChipClearsMore = PLAN_NOT_ASKED; // the answers to the questions below
  int UnitsClearMore = PLAN_NOT_ASKED;
};

struct PLAN_INPUT {
  PLAN_BANK Bank;
  std::vector<PLAN_RANGE> aData;  // the bank data
  std::vector<PLAN_RANGE> aGiven; // every range the operation was given: data there may be erased
  PLAN_REQUEST Req;
  PLAN_KNOWN Known;
};

enum { PLAN_READY, PLAN_LOOK, PLAN_ASK, PLAN_REFUSED };
enum { PLAN_ERASE_NONE, PLAN_ERASE_SECTORS, PLAN_ERASE_CHIP };
// Why a chip erase asked for became a sector erase.
enum { PLAN_FALLBACK_NONE, PLAN_FALLBACK_NOT_OFFERED, PLAN_FALLBACK_REFUSED };
enum {
  PLAN_ASK_CHIP_CLEARS_MORE = 1, // No: the dirty sectors are erased instead (and may grow to units)
  PLAN_ASK_UNITS_CLEAR_MORE,     // No: nothing is erased, the step fails (PLAN_REFUSED)
};

// A question: an erase would clear data that the operation was not given.
struct PLAN_QUESTION {
  int Kind;        // PLAN_ASK_...
  PLAN_RANGE Data; // from the first byte that holds data to the end of its area
  PLAN_RANGE Unit; // PLAN_ASK_UNITS_CLEAR_MORE: the erase unit that holds it
};

struct PLAN {
  int State;
  // PLAN_LOOK: the areas to look at in address order (the first that holds data decides), in
  // the bank through its module (ThroughBank) or elsewhere through the probe.
  std::vector<PLAN_RANGE> aLook;
  bool ThroughBank;
  PLAN_QUESTION Question; // PLAN_ASK, and PLAN_REFUSED with the question answered No
  int Erase;              // PLAN_ERASE_...
  int Fallback;           // PLAN_FALLBACK_...
  bool BlankCheckFirst;
  // A chip erase considered that clears more than the bank: what it clears besides.
  std::vector<PLAN_RANGE> aChipAlsoClears;
  bool Widened;        // the dirty sectors grew to whole erase units
  uint64_t DirtyBytes; // and the bytes before and after
  uint64_t WideBytes;
  std::vector<PLAN_RUN> aDirty;   // the dirty sectors not skipped
  std::vector<PLAN_RUN> aCleared; // what the erase must leave blank (the dirty runs, widened)
  std::vector<PLAN_RUN> aErase;   // what a sector erase goes over
  std::vector<PLAN_RUN> aCheck;   // checked blank after the erase: the verify that follows does the rest
  std::vector<PLAN_RUN> aProgram;
  std::vector<PLAN_RUN> aVerify;
  std::vector<uint32_t> aSkipped; // dirty sectors that already hold their data
};

// 0, or -1 for input that cannot describe a bank (*psError says what).
int PLAN_Make(const PLAN_INPUT& In, PLAN* pPlan, std::string* psError);
uint64_t PLAN_GetRunBytes(const std::vector<PLAN_RUN>& aRun);
// The sectors that one erase clears together, as a number per sector (consecutive sectors of one
// erase unit share theirs; without units each sector has its own): what is found unchanged or
// not as one, since a sector is skipped only with its whole unit.
std::vector<uint32_t> PLAN_GetEraseGroups(const PLAN_BANK& Bank);
