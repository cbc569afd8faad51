/*
 * FLASH_External - the "External (Normal)" flash module: parallel NOR flash on the target's
 * bus, found by the CFI query, programmed by the probe library's RAMCode for its command set
 * (function 14 with the CFI geometry) through the second RAMCode runner.
 *
 * Order: Open (organisation bytes of the bank: auto-detect, check-id, bus width in bits per
 * chip, number of chips) -> GetFlashInfo (the CFI query: geometry and layout) -> Prepare ->
 * Program / EraseSectors / EraseChip / CRC / blank check -> Restore -> Close. An operation
 * before the query runs it first.
 */
#pragma once

#include <cstdint>

#include "flash/FLASH.h"
#include "xrelayarm.h"

extern const FlashModuleType FLASH_ModuleExternal;

enum { FLASH_EXT_QUERY_BYTES = 0x110 }; // query byte q of a chip at index q (0x10 on are read)

/*
 * Reads the CFI query of the bank at BankAddr with NumChips chips of NumBits bits side by side:
 * per chip the query bytes from 0x10 on into aaQuery[chip]. 0, or -1 (reported through
 * pfErrorOut).
 */
int FLASH_EXT_ReadCFI(uint32_t BankAddr, int NumBits, int NumChips, uint8_t aaQuery[2][FLASH_EXT_QUERY_BYTES],
                      FLASH_ERROR_FUNC* pfErrorOut);
/*
 * Parses the query bytes of NumChips chips into the geometry of the bus (BusBytes wide): command
 * set type, write buffer, regions with the block sizes of all chips together, regions in
 * address order by the boot-block flags. 0, or -1 with the error reported; the region message
 * goes to pfLog (may be null).
 */
int FLASH_EXT_ParseCFI(const uint8_t aaQuery[2][FLASH_EXT_QUERY_BYTES], int NumChips, uint32_t BusBytes,
                       XRELAYARM_CFI_GEOMETRY* pGeometry, FLASH_ERROR_FUNC* pfErrorOut,
                       FLASH_LOG_FUNC* pfLog);
