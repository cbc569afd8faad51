/*
 * AlgoInfo.h - the library's internal loaders as the device database reads them: the algorithm
 * information of loader kinds 1-4 (a RAMCode image whose header names its entries) and 11 (the
 * text of a RAM-less loader, which the probe runs itself: sim/RamLess.h).
 */
#pragma once

#include "xrelayarm.h"

#include <cstdint>
#include <string>
#include <vector>

namespace xr {

/* Fills the algorithm information of a loader of kind 1-4 (RAMCode image with its "RCD1"
   header) or 11 (RAM-less loader text) from its file's bytes, which it points into; 0, or
   negative with err. */
int BuildAlgoInfo(uint32_t kind, const std::vector<uint8_t>& image, XRELAYARM_ALGO_INFO& info,
                  std::string& err);

/* The "key = value" lines of a RAM-less loader image (Controller, FlashBase, FlashSize,
   SectorSize, BufferSize); false when a value is missing or bad, or the buffer is not a whole
   number of sectors. */
bool ParseRamLessText(const uint8_t* p, uint32_t n, uint32_t& controller, uint32_t& base, uint32_t& size,
                      uint32_t& sector, uint32_t& buffer);

} // namespace xr
