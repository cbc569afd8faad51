/*
 * CfiAlgo.h - the library's algorithm information for external CFI NOR flash (function 14
 * with a CFI geometry): the CFI RAMCode (cfi_ramcode.bin beside the library) with the geometry
 * and the bank base filled into its head. One record per geometry and bank, valid until the
 * library is unloaded.
 */
#pragma once

#include <cstdint>

#include "xrelayarm.h"

namespace xr {

/* The record for a CFI geometry at pOrganisation (tag "CFI") on a Cortex-M core; null for
   anything else, or when the RAMCode file is missing or damaged. */
const XRELAYARM_ALGO_INFO* CfiAlgoInfo(uint32_t core, uint32_t bankAddr, const uint8_t* pOrganisation);

/* Offsets of the RAMCode's head. */
constexpr uint32_t kCfiMagicOffset = 4, kCfiEntryOffset = 8, kCfiGeometryOffset = 0x48;
constexpr uint32_t kCfiBankBaseOffset = kCfiGeometryOffset + sizeof(XRELAYARM_CFI_GEOMETRY);

} // namespace xr
