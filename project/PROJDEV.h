/*
 * PROJDEV - the project's view of the device database: fills PROJECT_DEVICE_HOOKS from the
 * MCU device cache, the flash device list and the bank queries.
 *
 * Installed once by the program (after the device database's own hooks); tests of the project
 * install fakes of their own instead.
 */
#pragma once

void PROJDEV_InstallHooks(void);

// The project's banks as the bank queries take them (internal banks name the project's device).
// 0, or -1 without a project.
struct BANK_LIST;
int PROJDEV_GetBankList(BANK_LIST* pList);

// Before a flash operation (erase, program, verify, blank check, read back) on the project's
// banks that pRanges touches (null: all): 0, or -1 with the reason reported when the project
// cannot be worked on: its device has no flash algorithm (a pack device without one, named with
// its pack; the device of a new project, which nobody chose) and the user gave it no bank, or a
// bank's loader was replaced on opening without anybody choosing (PROJECT_GetReplacedLoader).
struct DataImage;
int PROJDEV_CheckFlashBanks(DataImage* pRanges);
