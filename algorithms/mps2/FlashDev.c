/*
 * FlashDev.c - the FlashDevice descriptor of the MPS2 AN386's RAM-backed flash bank.
 */
#include "FlashOS.h"

__attribute__((section("DevDscr"), used)) const struct FlashDevice FlashDevice = {
    .Vers = FLASH_DRV_VERS,
    .DevName = "MPS2 AN386 SSRAM1 flash",
    .DevType = ONCHIP,
    .DevAdr = MPS2_FLASH_BASE,
    .szDev = MPS2_FLASH_SIZE,
    .szPage = 0x1000u,
    .Res = 0,
    .valEmpty = 0xFF,
    .toProg = 1000u,
    .toErase = 5000u,
    .sectors = {{0x1000u, 0x000000u}, {SECTOR_END}},
};
