/*
 * Builds the algorithm information for external CFI NOR flash on a Cortex-M core, once for each
 * pair of CFI geometry and bank base. It copies the RAMCode file beside the library, writes the
 * geometry and the bank base into its head, and keeps the record in a process-wide map guarded by
 * a mutex. The returned pointer stays valid because each record lives in its own heap block that
 * the map holds.
 */
#include "xrelay/devdb/CfiAlgo.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "xrelay/util/Util.h"

namespace xr {

namespace {

constexpr uint32_t kMagic = 0x52494643u; /* "CFIR" */

struct Record {
  std::vector<uint8_t> image;
  XRELAYARM_ALGO_INFO info{};
};

bool IsCortexM(uint32_t core) {
  uint32_t family = core >> 24;
  return family == 1 || family == 3 || family == 6 || family == 14;
}

bool Valid(const XRELAYARM_CFI_GEOMETRY& g) {
  bool type = g.Type == XRELAYARM_CFI_TYPE_AMD || g.Type == XRELAYARM_CFI_TYPE_INTEL_STD ||
              g.Type == XRELAYARM_CFI_TYPE_INTEL || g.Type == XRELAYARM_CFI_TYPE_AMD_BUFFER;
  bool bus = g.BusBytes == 1 || g.BusBytes == 2 || g.BusBytes == 4;
  return type && bus && (g.NumChips == 1 || g.NumChips == 2) && g.aRegion[0].NumSectors != 0;
}

} // namespace

const XRELAYARM_ALGO_INFO* CfiAlgoInfo(uint32_t core, uint32_t bankAddr, const uint8_t* pOrganisation) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<Record>> records;
  // The tag is four bytes: "CFI" with its terminating NUL.
  if (!pOrganisation || memcmp(pOrganisation, "CFI", 4) != 0 || !IsCortexM(core)) return nullptr;
  XRELAYARM_CFI_GEOMETRY g;
  memcpy(&g, pOrganisation, sizeof g);
  if (!Valid(g)) return nullptr;
  // The key is the raw geometry bytes followed by the bank address, so the same geometry at two
  // bases gets two records.
  std::string key(reinterpret_cast<const char*>(&g), sizeof g);
  key.append(reinterpret_cast<const char*>(&bankAddr), sizeof bankAddr);
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = records[key];
  if (slot) return &slot->info;
  auto r = std::make_unique<Record>();
  uint32_t magic = 0;
  // On a missing or short file the map slot stays empty, so the next call with this key reads the
  // file again.
  if (!ReadFile(LibraryDir() + "/cfi_ramcode.bin", r->image) || r->image.size() < kCfiBankBaseOffset + 4)
    return nullptr;
  memcpy(&magic, &r->image[kCfiMagicOffset], 4);
  if (magic != kMagic) return nullptr;
  memcpy(&r->image[kCfiGeometryOffset], &g, sizeof g);
  memcpy(&r->image[kCfiBankBaseOffset], &bankAddr, 4);
  XRELAYARM_ALGO_INFO& info = r->info;
  info.SizeOfStruct = sizeof info;
  info.apImage[XRELAYARM_ALGO_IMAGE_32] = r->image.data();
  info.aImageSize[XRELAYARM_ALGO_IMAGE_32] = static_cast<uint32_t>(r->image.size());
  memcpy(info.aEntry, &r->image[kCfiEntryOffset], sizeof info.aEntry);
  info.PageSizeShift = 8;
  info.StackSize = 256;
  info.AlgoNo = -1;
  slot = std::move(r);
  return &slot->info;
}

} // namespace xr
