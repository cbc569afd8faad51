/*
 * FLASH_RAMLess - the "Internal (RAMLess)" flash module: the probe library programs the
 * internal flash itself (algorithm kind 11); nothing runs in target RAM.
 */
#pragma once

#include "flash/FLASH.h"

extern const FlashModuleType FLASH_ModuleRAMLess;
