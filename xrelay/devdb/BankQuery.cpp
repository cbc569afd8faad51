/*
 * BankQuery.cpp - the flash-bank query (XRELAY_GetpFunc 70).
 */
#include "xrelay/devdb/BankQuery.h"

#include "xrelay/util/Util.h"

#include <cstring>

namespace xr {

int QueryFlashBank(const DeviceDb& db, int deviceIndex, uint32_t bankAddr, XRELAY_FLASH_BANK_QUERY& info,
                   std::string& err) {
  if (info.SizeOfStruct < sizeof(XRELAY_FLASH_BANK_QUERY)) {
    err = Format("Flash bank query: record size %u, expected %zu", info.SizeOfStruct,
                 sizeof(XRELAY_FLASH_BANK_QUERY));
    return -1;
  }
  const DbDevice* d = nullptr;
  const DbBank* bank = db.GetBank(deviceIndex, bankAddr, d, err);
  if (!bank) return -1;
  const uint32_t size = info.SizeOfStruct;
  memset(&info, 0, sizeof info);
  info.SizeOfStruct = size;
  info.BaseAddr = bank->base;
  info.Size = bank->Size();
  for (const auto& r : bank->regions) {
    if (r.NumSectors == 0) break;
    info.NumSectors += r.NumSectors;
  }
  info.NumLoaders = static_cast<uint32_t>(bank->loaders.size());
  snprintf(info.acName, sizeof info.acName, "%s", bank->name.c_str());
  /* The database lists the main flash first; the other areas (boot memory, option bytes) are
     left to the user. */
  if (bank == &d->banks.front()) info.Flags |= XRELAY_FLASH_BANK_MAIN;
  return 0;
}

} // namespace xr
