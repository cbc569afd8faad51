/*
 * PRODUCTION_Record - the record of every board, and serial numbers from the record store.
 *
 * With a record store named in the project's PRODUCTION settings (RecordStore, or -recordstore
 * for one run), each production cycle and each program or verify run writes one record: when and
 * where it ran, the probe, device, project and data (with their CRCs), the serial number written,
 * the result, the failing step and its error, and the duration. The store is reached before the
 * target is touched; a store that cannot be reached fails the run there. A record that cannot be
 * written after the board was worked on fails the run too, and waits in the spool beside the
 * project ("<project>_Records.spool") that the next run sends first.
 *
 * All of it runs on the job worker thread.
 */
#pragma once

#include <cstdint>

#include "store/STORE.h"

struct DataImage;
struct OPS_FAILURE;
struct PRODUCTION_SN;
struct PROJECT_PRODUCTION;

// The store of this run instead of the project's (the command line); "" or null: the project's.
void PRODUCTION_SetRecordStoreOverride(const char* sStore);

// The record of one run, from its begin to its end; the run holds it.
struct PRODUCTION_RECORD {
  bool Active = false;      // a store is named: the run ends with a record
  bool StoreFailed = false; // the store could not be reached at the begin (reported then)
  bool SNOnBoard = false;   // the board carries the record's serial number
  uint32_t StartMs = 0;
  STORE_RECORD Rec;
};

// Begins the record of a run (sOperation "production", "program", ...), inside its log operation.
// 0 with the store ready or records off; -1 when the store cannot be reached (reported).
int PRODUCTION_RecordBegin(PRODUCTION_RECORD* pRun, const char* sOperation);
// The serial number written into the board's data (a number claimed from the store's counter is
// given back or used up by the record).
void PRODUCTION_RecordSerialNumber(PRODUCTION_RECORD* pRun, const PRODUCTION_SN& SN);
// The serial number of the record is on the board now (whatever fails later, it stays there).
void PRODUCTION_RecordSerialNumberOnBoard(PRODUCTION_RECORD* pRun);
// Ends the record: Result 0 passed, 1 cancelled, else failed; pImage the data worked with; pFailure
// (may be null) what failed: its step (else the run's operation), address and code, and its text
// (else the errors the run reported). The failing step also goes to the run's result. 0, or -1 when
// the record could not go to the store (reported; kept in the spool, as failed in the step "record"
// when the run had passed).
int PRODUCTION_RecordEnd(PRODUCTION_RECORD* pRun, int Result, DataImage* pImage, const OPS_FAILURE* pFailure);

// Closes the store kept open from run to run (at the program's end: SQLite's journal goes into the
// database file).
void PRODUCTION_RecordCloseStore(void);
// Where the run's connection comes from (the command line's -usb over the project's): the probe
// serial number of a record whose run opened no probe.
void PRODUCTION_SetRecordConnection(void (*pfGetConnection)(int* pKind, uint32_t* pNumber, char* sHost,
                                                            int HostSize));

// Whether serial numbers come from the record store (SNFromStore with a store named).
bool PRODUCTION_IsSerialFromStore(const PROJECT_PRODUCTION& Prod);
// Takes the next serial number from the store's counter for this project. 0, or -1 (reported).
int PRODUCTION_TakeStoreSerialNumber(const PROJECT_PRODUCTION& Prod, uint32_t* pValue);

// Writes the records of the store as CSV: all of them, or (sFrom and sTo given) those with a serial
// number in [FROM, TO] (decimal or 0x-hexadecimal) or begun in a range of UTC times
// (YYYY-MM-DD[THH:MM[:SS]], each a prefix: a day holds the whole day). 0, or -1 (reported).
int PRODUCTION_ExportRecords(const char* sPath, const char* sFrom, const char* sTo);
