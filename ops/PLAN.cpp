/*
 * PLAN - the plan of one bank's flash operation, made without touching the target.
 */
#include "ops/PLAN.h"

#include <algorithm>
#include <cstdio>

namespace {

using Ranges = std::vector<PLAN_RANGE>;

// Sorted, with overlapping and adjacent ranges merged: the areas a data image would hold.
Ranges _Normalize(Ranges a) {
  std::sort(a.begin(), a.end(), [](const PLAN_RANGE& x, const PLAN_RANGE& y) { return x.First < y.First; });
  Ranges Out;
  for (const PLAN_RANGE& r : a) {
    if (!Out.empty() && uint64_t(Out.back().Last) + 1 >= r.First) {
      Out.back().Last = std::max(Out.back().Last, r.Last);
    } else {
      Out.push_back(r);
    }
  }
  return Out;
}

// What of a (normalized) lies outside every range of b (normalized).
Ranges _Subtract(const Ranges& a, const Ranges& b) {
  Ranges Out;
  for (const PLAN_RANGE& r : a) {
    uint64_t First = r.First;
    for (const PLAN_RANGE& m : b) {
      if (m.Last < First || m.First > r.Last) continue;
      if (m.First > First) Out.push_back({uint32_t(First), m.First - 1});
      First = uint64_t(m.Last) + 1;
      if (First > r.Last) break;
    }
    if (First <= r.Last) Out.push_back({uint32_t(First), r.Last});
  }
  return Out;
}

bool _Intersects(const Ranges& a, uint64_t First, uint64_t Last) {
  for (const PLAN_RANGE& r : a) {
    if (r.First <= Last && r.Last >= First) return true;
  }
  return false;
}

bool _Covers(const Ranges& a, const PLAN_RANGE& x) {
  return _Subtract(Ranges{x}, a).empty();
}

uint64_t _End(const PLAN_SECTOR& s) {
  return uint64_t(s.Addr) + s.Size; // one past the last byte
}

// The sectors of aIn as runs, a run lengthened while the next sector continues it.
std::vector<PLAN_RUN> _Runs(const std::vector<PLAN_SECTOR>& aSector, const std::vector<bool>& aIn) {
  std::vector<PLAN_RUN> a;
  for (uint32_t i = 0; i < aSector.size(); i++) {
    if (!aIn[i]) continue;
    const PLAN_SECTOR& s = aSector[i];
    if (!a.empty()) {
      PLAN_RUN& r = a.back();
      if (r.SectorSize == s.Size && uint64_t(r.Addr) + uint64_t(r.SectorSize) * r.NumSectors == s.Addr &&
          r.FirstSector + r.NumSectors == i) {
        r.NumSectors++;
        continue;
      }
    }
    a.push_back({i, s.Addr, s.Size, 1});
  }
  return a;
}

Ranges _RunRanges(const std::vector<PLAN_RUN>& aRun) {
  Ranges a;
  for (const PLAN_RUN& r : aRun)
    a.push_back({r.Addr, uint32_t(uint64_t(r.Addr) + uint64_t(r.SectorSize) * r.NumSectors - 1)});
  return _Normalize(a);
}

/*
 * The sectors that the erase of the flagged ones really clears: whole units of Unit bytes,
 * aligned from the bank base, of every sector they touch.
 */
std::vector<bool> _Widen(const PLAN_BANK& Bank, const std::vector<bool>& aIn) {
  const uint64_t Unit = Bank.EraseUnit, Limit = uint64_t(0x100000000) - Bank.BaseAddr;
  Ranges aUnits;
  for (size_t i = 0; i < aIn.size(); i++) {
    if (!aIn[i]) continue;
    uint64_t Off = Bank.aSector[i].Addr - Bank.BaseAddr, End = Off + Bank.aSector[i].Size;
    uint64_t First = Off / Unit * Unit, Stop = std::min((End + Unit - 1) / Unit * Unit, Limit);
    aUnits.push_back({uint32_t(Bank.BaseAddr + First), uint32_t(Bank.BaseAddr + Stop - 1)});
  }
  aUnits = _Normalize(aUnits);
  std::vector<bool> aOut(aIn.size());
  for (size_t i = 0; i < aIn.size(); i++) {
    const PLAN_SECTOR& s = Bank.aSector[i];
    aOut[i] = s.Size && _Intersects(aUnits, s.Addr, _End(s) - 1);
  }
  return aOut;
}

// The sectors taken together for skipping: those of one erase unit, or each alone when nothing
// is erased. Group numbers per sector.
std::vector<uint32_t> _Groups(const PLAN_BANK& Bank, bool ByUnit) {
  if (ByUnit) return PLAN_GetEraseGroups(Bank);
  std::vector<uint32_t> a(Bank.aSector.size());
  for (size_t i = 0; i < a.size(); i++)
    a[i] = uint32_t(i);
  return a;
}

enum { _FOUND = 1, _NONE = 0, _NOT_KNOWN = -1 };

/*
 * The first of the areas that holds data as far as the caller knows: _FOUND (*pData from its
 * first byte with data to the area's end), _NONE, or _NOT_KNOWN (*paLook: the areas from the
 * first one not looked at). An area of a bank whose empty value is not known holds data.
 */
int _FindData(const PLAN_INPUT& In, const Ranges& aArea, PLAN_RANGE* pData, Ranges* paLook) {
  const Ranges Looked = _Normalize(In.Known.aLookedAt), Holds = _Normalize(In.Known.aHoldsData);
  for (size_t i = 0; i < aArea.size(); i++) {
    const PLAN_RANGE& a = aArea[i];
    if (!In.Bank.EmptyValueKnown) {
      *pData = a;
      return _FOUND;
    }
    if (!_Covers(Looked, a)) {
      paLook->assign(aArea.begin() + long(i), aArea.end());
      return _NOT_KNOWN;
    }
    for (const PLAN_RANGE& h : Holds) {
      if (h.First <= a.Last && h.Last >= a.First) {
        *pData = {std::max(a.First, h.First), a.Last};
        return _FOUND;
      }
    }
  }
  return _NONE;
}

/*
 * Whether the erase may clear the areas (what it clears beyond the operation's ranges): true to
 * go on with it; false with the plan's State set when the caller has to look or ask first, or
 * with the question set when the answer was No.
 */
bool _MayClear(const PLAN_INPUT& In, const Ranges& aArea, int Kind, int Answer, bool ThroughBank, PLAN* p) {
  if (Answer == PLAN_YES) return true;
  PLAN_RANGE Data{};
  int f = _FindData(In, aArea, &Data, &p->aLook);
  if (f == _NONE) return true;
  if (f == _NOT_KNOWN) {
    p->State = PLAN_LOOK;
    p->ThroughBank = ThroughBank;
    return false;
  }
  p->Question.Kind = Kind;
  p->Question.Data = Data;
  if (Kind == PLAN_ASK_UNITS_CLEAR_MORE) {
    const uint32_t Base = In.Bank.BaseAddr, Unit = In.Bank.EraseUnit;
    uint32_t First = Base + (Data.First - Base) / Unit * Unit;
    p->Question.Unit = {First, uint32_t(std::min<uint64_t>(uint64_t(First) + Unit - 1, 0xFFFFFFFFu))};
  }
  if (Answer == PLAN_NOT_ASKED) p->State = PLAN_ASK;
  return false;
}

bool _Fail(std::string* psError, const char* sFormat, uint32_t a, uint32_t b) {
  char ac[160];
  std::snprintf(ac, sizeof(ac), sFormat, a, b);
  if (psError) *psError = ac;
  return false;
}

bool _CheckRanges(const Ranges& a, std::string* psError) {
  for (const PLAN_RANGE& r : a) {
    if (r.First > r.Last)
      return _Fail(psError, "Range 0x%.8X - 0x%.8X ends before it begins", r.First, r.Last);
  }
  return true;
}

bool _CheckInput(const PLAN_INPUT& In, std::string* psError) {
  const PLAN_BANK& b = In.Bank;
  uint64_t End = b.BaseAddr;
  for (size_t i = 0; i < b.aSector.size(); i++) {
    const PLAN_SECTOR& s = b.aSector[i];
    if (s.Addr < End) {
      return _Fail(psError,
                   "Sector %u of the flash bank @ 0x%.8X overlaps the bank base or the sector before it",
                   uint32_t(i), b.BaseAddr);
    }
    if (_End(s) > uint64_t(0x100000000)) {
      return _Fail(psError, "Sector %u of the flash bank @ 0x%.8X reaches beyond 4 GB", uint32_t(i),
                   b.BaseAddr);
    }
    End = _End(s);
  }
  if (!In.Known.aUnchanged.empty() && In.Known.aUnchanged.size() != b.aSector.size()) {
    return _Fail(psError, "%u sectors known unchanged or changed, but the flash bank has %u",
                 uint32_t(In.Known.aUnchanged.size()), uint32_t(b.aSector.size()));
  }
  return _CheckRanges(In.aData, psError) && _CheckRanges(In.aGiven, psError) &&
         _CheckRanges(b.aChipAlsoClears, psError) && _CheckRanges(In.Known.aLookedAt, psError) &&
         _CheckRanges(In.Known.aHoldsData, psError);
}

// The dirty sectors, less the ones skipped (into p->aSkipped): a group of sectors is skipped when
// every sector of it already holds its data; under a chip erase, only the whole bank.
std::vector<bool> _DirtySectors(const PLAN_INPUT& In, PLAN* p) {
  const std::vector<PLAN_SECTOR>& aSector = In.Bank.aSector;
  const Ranges Data = _Normalize(In.aData);
  const std::vector<bool>& aSame = In.Known.aUnchanged;
  std::vector<bool> aDirty(aSector.size());
  for (size_t i = 0; i < aSector.size(); i++)
    aDirty[i] = aSector[i].Size && _Intersects(Data, aSector[i].Addr, _End(aSector[i]) - 1);
  if (aSame.empty()) return aDirty;
  std::vector<bool> aSkip(aSector.size());
  if (In.Req.Erase && In.Req.Chip) {
    bool All = true;
    for (size_t i = 0; i < aSector.size(); i++)
      All = All && (aSector[i].Size == 0 || aSame[i]);
    aSkip.assign(aSector.size(), All);
  } else {
    std::vector<uint32_t> aGroup = _Groups(In.Bank, In.Req.Erase);
    std::vector<bool> aGroupSame(aSector.empty() ? 0 : aGroup.back() + 1, true);
    for (size_t i = 0; i < aSector.size(); i++) {
      if (aSector[i].Size && !aSame[i]) aGroupSame[aGroup[i]] = false;
    }
    for (size_t i = 0; i < aSector.size(); i++)
      aSkip[i] = aGroupSame[aGroup[i]];
  }
  for (size_t i = 0; i < aSector.size(); i++) {
    if (!aDirty[i] || !aSkip[i]) continue;
    aDirty[i] = false;
    p->aSkipped.push_back(uint32_t(i));
  }
  return aDirty;
}

// The erase part of the plan; false when the plan is not ready (State says why).
bool _PlanErase(const PLAN_INPUT& In, const std::vector<bool>& aDirtySector, PLAN* p) {
  const PLAN_BANK& Bank = In.Bank;
  const Ranges Given = _Normalize(In.aGiven);
  p->Erase = PLAN_ERASE_SECTORS;
  p->aCleared = p->aDirty;
  if (In.Req.Chip && !Bank.ChipEraseOffered) {
    // The whole bank, erased sector by sector, stands in for the chip erase.
    p->Fallback = PLAN_FALLBACK_NOT_OFFERED;
    std::vector<bool> aAll(Bank.aSector.size());
    for (size_t i = 0; i < aAll.size(); i++)
      aAll[i] = Bank.aSector[i].Size != 0;
    p->aErase = _Runs(Bank.aSector, aAll);
    return true;
  }
  if (In.Req.Chip) {
    p->aChipAlsoClears = _Normalize(Bank.aChipAlsoClears);
    if (_MayClear(In, _Subtract(p->aChipAlsoClears, Given), PLAN_ASK_CHIP_CLEARS_MORE,
                  In.Known.ChipClearsMore, false, p)) {
      p->Erase = PLAN_ERASE_CHIP;
      return true;
    }
    if (p->State != PLAN_READY) return false;
    p->Fallback = PLAN_FALLBACK_REFUSED;
    p->Question = PLAN_QUESTION{};
  }
  p->aErase = p->aDirty;
  if (Bank.EraseUnit == 0) return true;
  std::vector<bool> aWide = _Widen(Bank, aDirtySector);
  std::vector<PLAN_RUN> aWideRuns = _Runs(Bank.aSector, aWide);
  p->DirtyBytes = PLAN_GetRunBytes(p->aDirty);
  p->WideBytes = PLAN_GetRunBytes(aWideRuns);
  if (p->WideBytes == p->DirtyBytes) return true;
  p->Widened = true;
  Ranges Added = _Subtract(_Subtract(_RunRanges(aWideRuns), _RunRanges(p->aDirty)), Given);
  if (!_MayClear(In, Added, PLAN_ASK_UNITS_CLEAR_MORE, In.Known.UnitsClearMore, true, p)) {
    if (p->State == PLAN_READY) {
      p->State = PLAN_REFUSED; // nothing is erased
      p->aErase.clear();
      p->aCleared.clear();
    }
    return false;
  }
  p->aCleared = p->aErase = aWideRuns;
  return true;
}

} // namespace

uint64_t PLAN_GetRunBytes(const std::vector<PLAN_RUN>& aRun) {
  uint64_t n = 0;
  for (const PLAN_RUN& r : aRun)
    n += uint64_t(r.SectorSize) * r.NumSectors;
  return n;
}

// A sector joins the group of the one before when both lie in one unit without a gap between
// them, so that no sector is left alone that the erase of its neighbour would clear.
std::vector<uint32_t> PLAN_GetEraseGroups(const PLAN_BANK& Bank) {
  std::vector<uint32_t> a(Bank.aSector.size());
  uint32_t g = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const PLAN_SECTOR& s = Bank.aSector[i];
    bool Same = false;
    if (Bank.EraseUnit && i > 0) {
      const PLAN_SECTOR& p = Bank.aSector[i - 1];
      Same = _End(p) == s.Addr &&
             (p.Addr - Bank.BaseAddr) / Bank.EraseUnit == (s.Addr - Bank.BaseAddr) / Bank.EraseUnit;
    }
    if (i > 0 && !Same) g++;
    a[i] = g;
  }
  return a;
}

int PLAN_Make(const PLAN_INPUT& In, PLAN* pPlan, std::string* psError) {
  *pPlan = PLAN{};
  if (!_CheckInput(In, psError)) return -1;
  PLAN* p = pPlan;
  p->State = PLAN_READY;
  std::vector<bool> aDirtySector = _DirtySectors(In, p);
  p->aDirty = _Runs(In.Bank.aSector, aDirtySector);
  // A bank whose sectors all hold their data is left alone, even by a chip erase.
  bool AllSkipped = !p->aSkipped.empty() && p->aDirty.empty();
  if (In.Req.Erase && !AllSkipped) {
    if (!_PlanErase(In, aDirtySector, p)) return 0;
    p->BlankCheckFirst = In.Req.BlankCheckFirst && In.Bank.EmptyValueKnown && p->Erase == PLAN_ERASE_SECTORS;
    // Where no empty value is known, nothing can be found blank.
    if (In.Bank.EmptyValueKnown) {
      if (In.Req.VerifyFollows) {
        std::vector<bool> aCheck(In.Bank.aSector.size());
        for (const PLAN_RUN& r : p->aCleared) {
          for (uint32_t k = 0; k < r.NumSectors; k++)
            aCheck[r.FirstSector + k] = !aDirtySector[r.FirstSector + k];
        }
        p->aCheck = _Runs(In.Bank.aSector, aCheck);
      } else {
        p->aCheck = p->aCleared;
      }
    }
  }
  if (In.Req.Program) p->aProgram = p->aDirty;
  if (In.Req.Verify) p->aVerify = p->aDirty;
  return 0;
}
