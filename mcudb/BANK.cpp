/*
 * BANK - queries on the project's flash banks.
 */
#include "mcudb/BANK.h"

#include <cstring>

#include "core/APP_Log.h"
#include "mcudb/BANKREC.h"
#include "sys/UTIL.h"

namespace {

// Null for a null list, a negative index, or one at or past NumBanks or BANK_MAX_BANKS, so the
// queries need no bounds checks of their own.
const BANK_INFO* _Get(const BANK_LIST* pList, int Bank) {
  if (pList == nullptr || Bank < 0 || Bank >= pList->NumBanks || Bank >= BANK_MAX_BANKS) return nullptr;
  return &pList->aBank[Bank];
}

// Index of the device bank at the bank's base address, or -1.
int _DeviceBank(const BANK_INFO& b) {
  // Internal banks are matched to the device database by base address, not by position in the
  // list; -1 then makes the MCUDB lookups find no bank.
  for (int i = 0; i < MCUDB_GetNumBanks(b.DeviceIndex); i++) {
    if (MCUDB_GetBank(b.DeviceIndex, i)->BaseAddr == b.BaseAddr) return i;
  }
  return -1;
}

int _CapSectors(int n) {
  // Clamps to 0 ... MCUDB_MAX_SECTORS; a negative (failed) count becomes 0 sectors.
  return n < 0 ? 0 : (n > MCUDB_MAX_SECTORS ? MCUDB_MAX_SECTORS : n);
}

// Size with gaps from the bank's own layout (OrgNumChips as given); 0, or -1 when unknown.
int _LayoutSize(const BANK_INFO& b, int OrgNumChips, uint64_t* pSize) {
  *pSize = 0;
  // Internal banks ignore OrgNumChips: the loader's layout is taken as one chip.
  if (b.IsInternal) {
    return MCUDB_GetBankSize(b.DeviceIndex, _DeviceBank(b), b.acLoaderName, true, pSize);
  }
  // An external bank without a known device gives -1, which BANK_GetSize turns into 0.
  if (!b.DeviceKnown) return -1;
  return FLASHDEV_GetSize(b.DeviceIndex, OrgNumChips, true, pSize);
}

void _ErrorLine(const char* sText) {
  // Report texts end with "\r\n"; the log adds its own line end.
  char ac[256];
  UTIL_strcpy(ac, sText, sizeof(ac));
  size_t n = std::strlen(ac);
  while (n && (ac[n - 1] == '\n' || ac[n - 1] == '\r'))
    ac[--n] = 0;
  APP_ErrorOut(ac);
}

// Logs one error per '\n'-separated line, each cut to 255 characters; a final '\n' ends the loop
// without an empty line, while two '\n' in a row log an empty one.
void _ErrorLines(const char* sText) {
  while (*sText) {
    const char* pEnd = std::strchr(sText, '\n');
    size_t n = pEnd ? size_t(pEnd - sText) : std::strlen(sText);
    char ac[256];
    UTIL_strcpy(ac, "", sizeof(ac));
    std::memcpy(ac, sText, n < sizeof(ac) - 1 ? n : sizeof(ac) - 1);
    ac[n < sizeof(ac) - 1 ? n : sizeof(ac) - 1] = 0;
    APP_ErrorOut(ac);
    sText += n + (pEnd ? 1 : 0);
  }
}

} // namespace

int BANK_GetNumSectors(const BANK_LIST* pList, int Bank) {
  const BANK_INFO* b = _Get(pList, Bank);
  if (b == nullptr || b->Disabled) return 0;
  // A detected bank is one sector covering its whole range, as BANK_GetSector returns it.
  if (b->AutoDetect) return 1;
  if (b->IsInternal)
    return _CapSectors(MCUDB_GetBankNumSectors(b->DeviceIndex, _DeviceBank(*b), b->acLoaderName));
  // An external bank without a known device has no sectors.
  return b->DeviceKnown ? _CapSectors(FLASHDEV_GetNumSectors(b->DeviceIndex)) : 0;
}

int BANK_GetSector(const BANK_LIST* pList, int Bank, uint32_t n, uint32_t* pAddr, uint32_t* pSize) {
  const BANK_INFO* b = _Get(pList, Bank);
  // The count is 0 for a disabled bank, so no n passes and it never yields a sector.
  if (b == nullptr || n >= uint32_t(BANK_GetNumSectors(pList, Bank))) return -1;
  if (b->AutoDetect) {
    uint32_t First, Last;
    if (BANK_GetRange(pList, Bank, &First, &Last) < 0) return -1;
    if (pAddr) *pAddr = First;
    if (pSize) *pSize = Last - First + 1; // a span of 4 GB is capped below
    return 0;
  }
  if (b->IsInternal)
    return MCUDB_GetBankSector(b->DeviceIndex, _DeviceBank(*b), b->acLoaderName, n, pAddr, pSize);
  // Internal banks take the loader's layout at the device bank's base; external ones use the
  // project's BaseAddr and chip count.
  return FLASHDEV_GetSector(b->DeviceIndex, b->OrgNumChips, b->BaseAddr, n, pAddr, pSize);
}

uint64_t BANK_GetSize(const BANK_LIST* pList, int Bank) {
  const BANK_INFO* b = _Get(pList, Bank);
  uint64_t Size = 0;
  // 0 for detected banks and for any failed layout lookup; BANK_GetRange takes 0 as an unknown
  // size.
  if (b == nullptr || b->AutoDetect || _LayoutSize(*b, b->OrgNumChips, &Size) < 0) return 0;
  return Size;
}

int BANK_GetRange(const BANK_LIST* pList, int Bank, uint32_t* pFirst, uint32_t* pLast) {
  const BANK_INFO* b = _Get(pList, Bank);
  if (b == nullptr) return -1;
  uint64_t Size = BANK_GetSize(pList, Bank);
  uint64_t Last;
  // Example: a bank of unknown size at 0x08000000 with another bank at 0x08100000 ends at
  // 0x080FFFFF; with no bank above it, Last stays 0xFFFFFFFF.
  if (Size == 0) {
    // Up to the next bank above it.
    Last = 0xFFFFFFFFu;
    for (int i = 0; i < pList->NumBanks && i < BANK_MAX_BANKS; i++) {
      uint32_t Base = pList->aBank[i].BaseAddr;
      if (i != Bank && Base > b->BaseAddr && Base - 1 < Last) Last = Base - 1;
    }
    // A detected bank never spans more than 2 GB, whatever lies above it.
    if (b->AutoDetect && Last - b->BaseAddr + 1 > 0x80000000u) Last = uint64_t(b->BaseAddr) + 0x80000000u - 1;
  } else {
    Last = uint64_t(b->BaseAddr) + Size - 1;
  }
  // Base plus size may pass 4 GB: base 0xF0000000 with size 0x20000000 gives 0x10FFFFFFF, cut to
  // 0xFFFFFFFF.
  if (Last > 0xFFFFFFFFu) Last = 0xFFFFFFFFu;
  if (pFirst) *pFirst = b->BaseAddr;
  if (pLast) *pLast = uint32_t(Last);
  return 0;
}

int BANK_GetTotalSectors(const BANK_LIST* pList) {
  int n = 0;
  for (int i = 0; pList && i < pList->NumBanks && i < BANK_MAX_BANKS; i++)
    n += BANK_GetNumSectors(pList, i);
  return n;
}

bool BANK_IsSectorSelected(const BANK_LIST* pList, int Bank, uint32_t Sector) {
  const BANK_INFO* b = _Get(pList, Bank);
  if (b == nullptr) return false;
  if (b->AutoDetect) return true; // no sector layout: the whole bank
  if (b->BankSelMode)
    return Sector < MCUDB_MAX_SECTORS && ((b->abSectorSel[Sector >> 3] >> (Sector & 7)) & 1u);
  // Both ends are included; BANK_SelectAll sets 0 ... 0xFFFF.
  return Sector >= b->StartSector && Sector <= b->EndSector;
}

int BANK_GetSelectedRanges(const BANK_LIST* pList, int Bank, DataImage* pImage) {
  if (pList == nullptr || pImage == nullptr) return -1;
  // Bank -1 walks every bank; disabled ones add nothing since they have 0 sectors.
  int First = Bank < 0 ? 0 : Bank, End = Bank < 0 ? pList->NumBanks : Bank + 1;
  int Count = 0;
  for (int i = First; i < End && i < BANK_MAX_BANKS; i++) {
    int n = BANK_GetNumSectors(pList, i);
    for (int s = 0; s < n; s++) {
      uint32_t Addr, Size;
      // Sectors whose address lookup fails are skipped and not counted.
      if (!BANK_IsSectorSelected(pList, i, uint32_t(s)) ||
          BANK_GetSector(pList, i, uint32_t(s), &Addr, &Size) < 0) {
        continue;
      }
      // The ranges carry no data; the return counts sectors, while DATAIMAGE_GetNumRanges gives
      // the ranges.
      if (DATAIMAGE_AddData(pImage, Addr, Size, nullptr) < 0) return -1;
      Count++;
    }
  }
  return Count;
}

int BANK_CheckOverlap(const BANK_LIST* pList) {
  if (pList == nullptr) return 0;
  int n = pList->NumBanks < BANK_MAX_BANKS ? pList->NumBanks : BANK_MAX_BANKS;
  // Both j and k run over every bank, so aaReported keeps each pair to one message and aSizeFailed
  // keeps a size failure to one message per bank.
  bool aaReported[BANK_MAX_BANKS][BANK_MAX_BANKS] = {};
  bool aSizeFailed[BANK_MAX_BANKS] = {};
  int NumProblems = 0;
  char ac[256];
  auto Report = [&](const char* sText) {
    // The header block is written before the first problem only.
    if (NumProblems++ == 0) {
      _ErrorLines(
          "Flash banks in the project are overlapping.\nT-Forge cannot program when there are overlapping "
          "flash banks.\nThe project settings need to be adjusted so that no flash banks are "
          "overlapping\n----------\n");
    }
    _ErrorLine(sText);
  };
  for (int j = 0; j < n; j++) {
    const BANK_INFO& bj = pList->aBank[j];
    for (int k = 0; k < n; k++) {
      const BANK_INFO& bk = pList->aBank[k];
      if (j == k || aaReported[j][k]) continue;
      // Equal bases overlap whatever the sizes, detected banks included.
      if (bj.BaseAddr == bk.BaseAddr) {
        UTIL_sprintf(ac, sizeof(ac), "Bank[%d] @ 0x%X <---> Bank[%d] @ 0x%X\r\n", j, bj.BaseAddr, k,
                     bk.BaseAddr);
        Report(ac);
        aaReported[j][k] = aaReported[k][j] = true;
        continue;
      }
      // Only a bank k starting below j is tested for reaching into j; a detected external bank has
      // no size and is skipped.
      if (bk.BaseAddr > bj.BaseAddr || (!bk.IsInternal && bk.AutoDetect)) continue;
      uint64_t Size = 0;
      // Sizes are taken for one chip here, whatever the bank's OrgNumChips.
      if (_LayoutSize(bk, 1, &Size) < 0) {
        // An external bank of unknown device fails without a message; only internal banks report
        // it.
        if (bk.IsInternal && !aSizeFailed[k]) {
          // Once per bank, not once per bank above it.
          aSizeFailed[k] = true;
          UTIL_sprintf(ac, sizeof(ac), "Bank[%d] @ 0x%X: Failed to determine bank size.\r\n", k, bk.BaseAddr);
          Report(ac);
        }
        continue;
      }
      // Example: k at 0x0 of size 0x20000 against j at 0x10000: 0x20000 > 0x10000, an overlap.
      if (uint64_t(bk.BaseAddr) + Size > bj.BaseAddr) {
        char acSize[32];
        APP_FormatSize(acSize, sizeof(acSize), Size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(Size));
        UTIL_sprintf(ac, sizeof(ac), "Bank[%d] @ 0x%X <---> Bank[%d] %s @ 0x%X\r\n", j, bj.BaseAddr, k,
                     acSize, bk.BaseAddr);
        Report(ac);
        aaReported[j][k] = aaReported[k][j] = true;
      }
    }
  }
  if (NumProblems) APP_ErrorOut("----------");
  return NumProblems;
}

void BANK_SelectAll(BANK_INFO* pBank) {
  // Selects every sector in both modes: all bits set and the range 0 ... 0xFFFF.
  std::memset(pBank->abSectorSel, 0xFF, sizeof(pBank->abSectorSel));
  pBank->StartSector = 0;
  pBank->EndSector = 0xFFFF;
}

void BANK_InitUserBank(BANK_INFO* pBank) {
  *pBank = BANK_INFO{};
  BANKREC_InitUserDefaults(pBank);
  pBank->DeviceIndex = -1;
}

void BANK_CreateFromDevice(BANK_LIST* pList, int DeviceIndex) {
  pList->NumBanks = 0;
  int n = MCUDB_GetNumBanks(DeviceIndex);
  // Device banks past BANK_MAX_BANKS are dropped.
  for (int i = 0; i < n && i < BANK_MAX_BANKS; i++) {
    const MCUDB_BANK* pDev = MCUDB_GetBank(DeviceIndex, i);
    BANK_INFO& b = pList->aBank[pList->NumBanks++];
    BANK_InitUserBank(&b);
    UTIL_strcpy(b.acBankName, pDev->sName, sizeof(b.acBankName));
    // The loader listed first for the bank names it; without one, "Default".
    const char* sLoader = XRELAY_DEVICE_GetLoaderName(DeviceIndex, pDev->BaseAddr, 0, 0);
    UTIL_strcpy(b.acLoaderName, sLoader ? sLoader : "Default", sizeof(b.acLoaderName));
    b.BaseAddr = pDev->BaseAddr;
    b.DeviceIndex = DeviceIndex;
    b.IsInternal = 1;
    b.AutoDetect = 0;
    b.OrgNumBits = 32;
    b.OrgNumChips = 1;
    BANK_SelectAll(&b);
  }
  // A device without banks still leaves one user bank, so the list is never empty.
  if (pList->NumBanks == 0) {
    BANK_InitUserBank(&pList->aBank[0]);
    pList->NumBanks = 1;
  }
}

void BANK_SelectFlashDevice(BANK_INFO* pBank, int DeviceIndex) {
  // An index outside the list falls back to device 0.
  if (DeviceIndex < 0 || DeviceIndex >= FLASHDEV_GetNumDevices()) DeviceIndex = 0;
  FLASH_DEVICE d{};
  pBank->DeviceIndex = DeviceIndex;
  pBank->DeviceKnown = 1;
  pBank->IsInternal = 0;
  if (FLASHDEV_GetDevice(DeviceIndex, &d) == 0) {
    // CheckId becomes 3 only when both Id8 and Id16 are non-zero, else 0.
    pBank->CheckId = (d.Id8 && d.Id16) ? 3 : 0;
    // The bus width can only narrow OrgNumBits, never widen it.
    if (d.BusWidth && pBank->OrgNumBits > d.BusWidth) pBank->OrgNumBits = d.BusWidth;
  }
  // Keeps chips times bits within 32: 4 chips of 16 bits become 32 / 16 = 2 chips.
  if (pBank->OrgNumBits && pBank->OrgNumChips * pBank->OrgNumBits > 32) {
    pBank->OrgNumChips = static_cast<uint8_t>(32 / pBank->OrgNumBits);
  }
  BANK_SelectAll(pBank);
}

int BANK_FormatRangeSummary(const BANK_LIST* pList, int Bank, char* sDest, int DestSize) {
  // Emptied first, so sDest holds "" on each failure return.
  UTIL_strcpy(sDest, "", DestSize);
  DataImage* pImage = DATAIMAGE_Create();
  if (pImage == nullptr) return -1;
  int NumSectors = BANK_GetSelectedRanges(pList, Bank, pImage);
  if (NumSectors < 0) {
    DATAIMAGE_Delete(pImage);
    return -1;
  }
  uint32_t NumRanges = DATAIMAGE_GetNumRanges(pImage);
  UTIL_sprintf(sDest, DestSize, "%d Sector%s, %u Range%s:", NumSectors, NumSectors == 1 ? "" : "s", NumRanges,
               NumRanges == 1 ? "" : "s");
  for (uint32_t i = 0; i < NumRanges && i < 1024; i++) {
    uint32_t Start = 0, NumBytes = 0;
    DATAIMAGE_GetRange(pImage, i, &Start, &NumBytes);
    char ac[40];
    // Ends are inclusive: 0x1000 bytes at 0x8000 print as "0x8000 - 0x8FFF".
    UTIL_sprintf(ac, sizeof(ac), "\r\n0x%X - 0x%X", Start, Start + NumBytes - 1);
    UTIL_strcat(sDest, ac, DestSize);
  }
  DATAIMAGE_Delete(pImage);
  return NumSectors;
}
