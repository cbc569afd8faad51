/*
 * BankQuery.h - the flash-bank query of the library (XRELAY_GetpFunc 70): what the database
 * knows of one bank of a device, and whether a new project programs it by default.
 */
#pragma once

#include "xrelay/devdb/DeviceDb.h"
#include "xrelayarm.h"

#include <string>

namespace xr {

/* Fills info (SizeOfStruct set by the caller): 0, or negative with err. */
int QueryFlashBank(const DeviceDb& db, int deviceIndex, uint32_t bankAddr, XRELAY_FLASH_BANK_QUERY& info,
                   std::string& err);

} // namespace xr
