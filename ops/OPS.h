/*
 * OPS - the flash operations on the target: erase, blank check, program, verify and read back.
 *
 * Every operation shares one frame: a programming request says what to do; the bank loop
 * (OPS_RunBanks) opens each enabled flash bank of the project, hands the per-bank step the
 * part of the request that lies in that bank, and closes the bank again; the plan (ops/PLAN.h)
 * decides from the bank's data which runs of whole sectors ("dirty runs") are erased, programmed
 * and verified, and what an erase clears beyond them; the per-bank programming step
 * (OPS_BankStep) carries the plan out through the bank's flash module, looking at the target and
 * asking where the plan needs it. Production programming builds on the same loop and step.
 *
 * Everything runs on the job worker thread. An operation connects when needed, reports through
 * the log operations and shows a progress dialog that the user can cancel; its outcome is the
 * error flag of the log (and the exit code while the command line runs).
 */
#pragma once

#include <cstdint>
#include <string>

#include "flash/FLASH.h"

struct DataImage;
struct APP_PROGRESS;

/*
 * What made a run fail, handed back beside its result and kept in the board's record: the step of
 * the run that failed (production names its steps; "" until the run says), the target address the
 * failure concerns (-1: none), what failed there (OPS_FAIL_*, 0: nothing the flash operations
 * know) and the text the operation reported for it ("": the operation's errors say it). The first
 * failure of a run is the one kept: what fails after it follows from it.
 */
struct OPS_FAILURE {
  std::string Step;
  int64_t Addr = -1;
  int Code = 0;
  std::string Text;
};
// The codes kept in the records: never renumber them.
enum {
  OPS_FAIL_ERASE = 1,      // the flash module did not erase, or the erase was refused
  OPS_FAIL_NOT_ERASED = 2, // the erase left data in the flash
  OPS_FAIL_PROGRAM = 3,    // the flash module did not program
  OPS_FAIL_MISMATCH = 4,   // the flash does not hold the data
  OPS_FAIL_VERIFY = 5,     // the flash could not be compared with the data
};
// Keeps the failure in *pFailure (may be null) unless it holds one already.
void OPS_NoteFailure(OPS_FAILURE* pFailure, int Code, int64_t Addr, const char* sText = nullptr);

// What one flash operation asks of the bank loop and the per-bank step.
struct OPS_REQUEST {
  DataImage* pRanges; // intersected with each bank: data to program or verify, or data-less ranges
  DataImage* pData;   // the data to program and verify (the same image as pRanges for programming)
  DataImage* pResult; // receives what is read back
  uint8_t Erase;
  uint8_t Program;
  uint8_t Verify;
  uint8_t EraseType;       // OPS_ERASE_SECTORS or OPS_ERASE_CHIP
  uint8_t BlankCheckFirst; // blank-check each piece before erasing it
  uint8_t VerifyType;      // OPS_VERIFY_CRC or OPS_VERIFY_READBACK
  uint8_t VerifyFollows;   // an erase-only pass: a pass that verifies every sector with data follows
  uint8_t SkipUnchanged;   // the sectors that already hold the data are compared first and left alone
  int32_t NumSkipped;      // SkipUnchanged: the sectors left alone over all banks, in the passes that program
  int32_t MismatchSeen;    // 0, or -1 once verification found a difference
  int32_t BytesProgrammed; // over all banks
  int32_t FirstFailAddr;   // the first differing byte, or -1
  uint32_t TargetCRC;      // running CRC-32 of what was read, over ranges and banks
  uint32_t ExpectedCRC;    // and of what was expected
  OPS_FAILURE* pFailure;   // receives the first failure of the erase, program and verify steps (may be null)
};
enum { OPS_ERASE_SECTORS = 1, OPS_ERASE_CHIP = 3 };
enum { OPS_VERIFY_CRC = 1, OPS_VERIFY_READBACK = 2 };

// A run of sectors of equal size within one bank.
struct SECTOR_RUN {
  uint32_t FirstSector; // index within the bank
  uint32_t Addr;
  uint32_t SectorSize;
  uint32_t NumSectors;
  uint32_t Spare; // 0
};
// Kept sorted by address; a run that continues the last one (same sector size, starting where
// it ends) lengthens it instead.
struct SECTOR_RUN_LIST {
  SECTOR_RUN* paRun;
  uint32_t NumRuns;
  uint32_t Capacity; // grows by 256 entries
};
int OPS_AddRun(SECTOR_RUN_LIST* pList, uint32_t FirstSector, uint32_t Addr, uint32_t SectorSize,
               uint32_t NumSectors); // 0, or -1 out of memory
uint64_t OPS_GetRunBytes(const SECTOR_RUN_LIST* pList);
void OPS_FreeRuns(SECTOR_RUN_LIST* pList);

/*
 * The per-bank step: the opened bank, its handle, the request, the bank data (the part of the
 * request's ranges inside the bank's sectors) and the project's settings of the bank.
 * 0, or negative (ends the bank loop).
 */
typedef int OPS_BANK_STEP_FUNC(FlashModuleHandle* pHandle, FlashBank* pBank, OPS_REQUEST* pReq,
                               DataImage* pBankData, const BANK_INFO* pBankInfo);
/*
 * The bank loop. pRanges null: every enabled bank is handed to the step with no bank data.
 * pCounter (may be null) counts the bytes of the bank data of the banks whose step succeeded.
 * DetermineLayout: ask the module for the layout it finds on the target; PrepareRestore:
 * prepare the bank before the step and restore it after. 0, or negative.
 */
int OPS_RunBanks(OPS_BANK_STEP_FUNC* pfStep, OPS_REQUEST* pReq, DataImage* pRanges, uint32_t* pCounter,
                 bool DetermineLayout, bool PrepareRestore);
// Opens the project's bank BankIndex (its size not limited): 0, or -1 (reported, or no such bank).
int OPS_OpenProjectBank(FlashBank* pBank, int BankIndex, bool DetermineLayout);
// The per-bank programming step: erase, program and verify the dirty runs as the request and the
// bank's plan say; with SkipUnchanged the sectors that already hold the data are left alone, and
// a bank that holds all of it is not worked on at all.
int OPS_BankStep(FlashModuleHandle* pHandle, FlashBank* pBank, OPS_REQUEST* pReq, DataImage* pBankData,
                 const BANK_INFO* pBankInfo);

// The sectors of the opened bank that hold any of the bank data, as runs. 0, or -1.
int OPS_DetermineDirtyRuns(FlashBank* pBank, DataImage* pBankData, SECTOR_RUN_LIST* pList,
                           uint64_t* pNumBytes);
// Erases the runs (OPS_ERASE_SECTORS), or the chip (OPS_ERASE_CHIP; the whole bank sector by
// sector where the module has no chip erase). 0, or negative.
int OPS_EraseRuns(FlashBank* pBank, FlashModuleHandle* pHandle, SECTOR_RUN_LIST* pList, int EraseType,
                  bool BlankCheckFirst);
/*
 * Blank check of Addr ... LastAddr: true when blank. Otherwise *pFirstNonBlank and *pValue
 * tell the first byte that is not (both untouched when a failure or a missing function is the
 * reason). AdvanceProgress: each piece checked advances the progress dialog.
 */
bool OPS_BlankCheckRange(uint32_t Addr, uint32_t* pFirstNonBlank, FlashBank* pBank,
                         FlashModuleHandle* pHandle, uint32_t LastAddr, uint8_t EmptyValue, uint8_t* pValue,
                         bool AdvanceProgress);
int OPS_ProgramRuns(DataImage* pData, OPS_REQUEST* pReq, FlashModuleHandle* pHandle, FlashBank* pBank,
                    SECTOR_RUN_LIST* pList); // 0, or negative
int OPS_VerifyRuns(OPS_REQUEST* pReq, DataImage* pData, FlashModuleHandle* pHandle, FlashBank* pBank,
                   SECTOR_RUN_LIST* pList, int VerifyType); // 0, or negative
// Reads First ... Last (widened to whole words) into pResult; blank stretches are added filled
// with the empty value without being read. 0, or -1.
int OPS_ReadRange(DataImage* pResult, FlashBank* pBank, FlashModuleHandle* pHandle, uint32_t First,
                  uint32_t Last);
// An image without a byte makes no board: "Could not <sWhat>, data file [<path>] holds no data"
// (the path of the data window that holds it); nor does a flawed one (DATAIMAGE_GetFlaw): "Could
// not <sWhat>, <flaw>". true when refused (reported).
bool OPS_RefuseEmptyData(DataImage* pData, const char* sWhat);
// Whether the data fits into the selected sectors, offering a relocation. 0 fits, -1 not.
int OPS_CheckDataFits(DataImage* pData);

// The operations; their outcome is also the log's error flag: 0 success, 1 cancelled by the
// user, -1 failure (reported).
int OPS_BlankCheck(void);
int OPS_EraseSectors(void);
int OPS_EraseChip(void);
int OPS_Program(DataImage* pData);
int OPS_ProgramVerify(DataImage* pData);
int OPS_Verify(DataImage* pData);
DataImage* OPS_ReadBack(uint32_t First, uint32_t Last); // the image read, or null
DataImage* OPS_ReadSelectedSectors(void);
DataImage* OPS_ReadChip(void);
// Reads (Kind 0 selected sectors, 1 entire chip, 2 First ... Last) into a new data window with
// its title. 0, or -1.
int OPS_ReadToWindow(int Kind, uint32_t First, uint32_t Last);

// Whether every sector of every enabled bank is selected (chip erase asks otherwise).
bool OPS_AreAllSectorsSelected(void);
// The first read range proposed: the run of contiguous selected sectors from the first selected
// sector on, or the base address of the first bank alone. false without a project.
bool OPS_GetReadRangeProposal(uint32_t* pFirst, uint32_t* pLast);

// The progress dialog of an operation built on the bank loop elsewhere (production programming):
// opened with its text, closed again at the end.
void OPS_BeginProgress(const char* sText);
void OPS_EndProgress(void);
bool OPS_IsCancelled(void); // the user cancelled the progress dialog of the running operation

/*
 * Jobs, with the parameter blocks of core/APP_JobParams.h: "Check blank" none; "Erase flash" a
 * uint32_t (1 selected sectors, 3 chip); "Program flash" APP_PROGRAM_PARAMS; "Verify flash"
 * APP_IMAGE_PARAMS; "Read flash" a uint32_t (0 selected sectors, 1 entire chip, 2 a range, asked
 * for through OPS_SetReadRangeSource).
 */
void OPS_InstallJobs(void); // also the flash engine's hooks
// Asks for the range of "Read flash" (2) when the job brings none: 0 with the range, else cancelled.
void OPS_SetReadRangeSource(int (*pfAsk)(uint32_t* pFirst, uint32_t* pLast));
