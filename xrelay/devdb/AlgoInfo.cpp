/*
 * AlgoInfo.cpp - algorithm information of the library's internal loaders.
 */
#include "xrelay/devdb/AlgoInfo.h"

#include "xrelay/util/Util.h"

#include <cstring>

namespace xr {

namespace {

constexpr uint32_t kMagic = 0x31444352u; /* "RCD1" after the two breakpoint halfwords */
/* Words of the RAMCode header from byte 4: magic, 16 entries, page shift, stack, flags, number. */
constexpr uint32_t kHeaderWords = 1 + XRELAYARM_ALGO_NUM_ENTRIES + 4;

// Assembles a little-endian 32-bit word from four bytes at off, so callers must first check that
// off + 3 lies inside the vector; the top byte is widened to uint32_t so that shifting it by 24
// stays unsigned.
uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

} // namespace

bool ParseRamLessText(const uint8_t* p, uint32_t n, uint32_t& controller, uint32_t& base, uint32_t& size,
                      uint32_t& sector, uint32_t& buffer) {
  std::string text(reinterpret_cast<const char*>(p), n);
  uint32_t* aField[] = {&controller, &base, &size, &sector, &buffer};
  const char* aKey[] = {"Controller", "FlashBase", "FlashSize", "SectorSize", "BufferSize"};
  bool aSeen[5] = {};
  size_t pos = 0;
  // Splits the text at '\n'; a last line without one ends at the text's end, and pos then passes
  // the size, which ends the loop.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // Any line that is neither blank, a '#' comment nor a "key = value" pair fails the whole
    // parse.
    if (eq == std::string::npos) return false;
    std::string key = Trim(line.substr(0, eq));
    // Keys match case-insensitively; unknown keys are ignored, and a repeated key overwrites the
    // earlier value.
    for (int i = 0; i < 5; i++) {
      if (IEquals(key, aKey[i])) {
        if (!ParseU32(Trim(line.substr(eq + 1)), *aField[i])) return false;
        aSeen[i] = true;
      }
    }
  }
  for (bool b : aSeen)
    if (!b) return false;
  // For example, sector 0x1000 with buffer 0x4000 passes, while buffer 0x1800 fails because it is
  // not a whole number of sectors.
  return sector != 0 && buffer != 0 && buffer % sector == 0 && size != 0;
}

int BuildAlgoInfo(uint32_t kind, const std::vector<uint8_t>& image, XRELAYARM_ALGO_INFO& info,
                  std::string& err) {
  // Zeroing first leaves every field that a kind does not set at 0, and AlgoNo stays -1 for
  // RAM-less loaders.
  memset(&info, 0, sizeof info);
  info.SizeOfStruct = sizeof info;
  info.AlgoNo = -1;
  if (kind == XRELAYARM_LOADER_KIND_RAMLESS) {
    uint32_t controller, base, size, sector, buffer;
    if (!ParseRamLessText(image.data(), static_cast<uint32_t>(image.size()), controller, base, size, sector,
                          buffer)) {
      err = "RAM-less loader: needs Controller, FlashBase, FlashSize, SectorSize and BufferSize (a whole "
            "number of sectors)";
      return -1;
    }
    info.apImage[XRELAYARM_ALGO_IMAGE_32] = image.data();
    info.aImageSize[XRELAYARM_ALGO_IMAGE_32] = static_cast<uint32_t>(image.size());
    uint32_t shift = 0;
    // Takes the smallest shift with 1 << shift >= sector: sector 0x1000 gives 12, and sector
    // 0x1800 gives 13.
    while ((1u << shift) < sector)
      shift++;
    info.PageSizeShift = shift;
    info.BufferSize = buffer;
    info.aParam[0] = sector; /* the block's words 2-4: sector size, program width, empty value */
    info.aParam[1] = 2;
    info.aParam[2] = 0xFF;
    return 0;
  }
  // The size check must come before any Le32 call, since the header words and entries are read
  // without further bounds checks.
  if (image.size() < 4 + 4 * kHeaderWords || Le32(image, 4) != kMagic) {
    err = "RAMCode image: no \"RCD1\" header after the breakpoint at its start";
    return -1;
  }
  info.apImage[XRELAYARM_ALGO_IMAGE_32] = image.data();
  info.aImageSize[XRELAYARM_ALGO_IMAGE_32] = static_cast<uint32_t>(image.size());
  for (uint32_t i = 0; i < XRELAYARM_ALGO_NUM_ENTRIES; i++) {
    info.aEntry[i] = Le32(image, 8 + 4 * i);
    // Entries are offsets from the image's start, so each must fall inside the image.
    if (info.aEntry[i] >= image.size()) {
      err = Format("RAMCode image: entry %u lies outside the image", i);
      return -1;
    }
  }
  size_t tail = 8 + 4 * XRELAYARM_ALGO_NUM_ENTRIES;
  info.PageSizeShift = Le32(image, tail);
  info.StackSize = Le32(image, tail + 4);
  info.Flags = Le32(image, tail + 8);
  info.AlgoNo = static_cast<int32_t>(Le32(image, tail + 12));
  return 0;
}

} // namespace xr
