/*
 * The plan of one bank's flash operation, alone: tables of layouts, data and requests against
 * the whole plan. Where the plan needs to know the target, a small driver plays the executor:
 * it looks at the areas the plan names in a target of the case's own and gives the case's
 * answers, as the bank step does with the flash and the user.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ops/PLAN.h"

namespace {

using Ranges = std::vector<PLAN_RANGE>;
constexpr uint32_t B = 0x08000000;

// Regions of equal sectors, {count, size}, one after the other from Base.
PLAN_BANK Bank(std::vector<std::pair<uint32_t, uint32_t>> aRegion, uint32_t Unit = 0, uint32_t Base = B) {
  PLAN_BANK b{};
  b.BaseAddr = Base;
  uint64_t a = Base;
  for (auto [n, Size] : aRegion) {
    for (uint32_t i = 0; i < n; i++, a += Size)
      b.aSector.push_back({uint32_t(a), Size});
  }
  b.EraseUnit = Unit;
  b.ChipEraseOffered = true;
  b.EmptyValueKnown = true;
  return b;
}

PLAN_REQUEST Req(const char* sWhat) {
  std::string s = sWhat;
  PLAN_REQUEST r{};
  r.Erase = s.find('E') != std::string::npos || s.find('C') != std::string::npos;
  r.Chip = s.find('C') != std::string::npos;
  r.Program = s.find('P') != std::string::npos;
  r.Verify = s.find('V') != std::string::npos;
  r.VerifyFollows = s.find('F') != std::string::npos;
  r.BlankCheckFirst = s.find('B') != std::string::npos;
  return r;
}

// Runs as "first sector:count", so that a table says which sectors in a line.
std::string Runs(const std::vector<PLAN_RUN>& a) {
  std::string s;
  for (const PLAN_RUN& r : a)
    s += (s.empty() ? "" : " ") + std::to_string(r.FirstSector) + ":" + std::to_string(r.NumSectors);
  return s;
}
std::string Hex(uint32_t v) {
  char ac[16];
  std::snprintf(ac, sizeof(ac), "%X", v);
  return ac;
}
std::string Text(const Ranges& a) {
  std::string s;
  for (const PLAN_RANGE& r : a)
    s += (s.empty() ? "" : " ") + Hex(r.First) + "-" + Hex(r.Last);
  return s;
}

PLAN Make(const PLAN_INPUT& In) {
  PLAN p;
  std::string sError;
  EXPECT_EQ(PLAN_Make(In, &p, &sError), 0) << sError;
  return p;
}

/*
 * The executor's side: looks at the areas the plan names in OnTarget (where the target holds
 * data) until the first that holds some, answers with Chip and Units, and makes the plan again
 * until it is ready or refused. *psSteps tells what was looked at and asked.
 */
PLAN Drive(PLAN_INPUT In, const Ranges& OnTarget, int Chip, int Units, std::string* psSteps) {
  PLAN p;
  for (int Round = 0; Round < 8; Round++) {
    p = Make(In);
    if (p.State == PLAN_LOOK) {
      *psSteps += std::string(p.ThroughBank ? "look(bank) " : "look(probe) ") + Text(p.aLook) + "; ";
      for (const PLAN_RANGE& a : p.aLook) {
        In.Known.aLookedAt.push_back(a);
        bool Found = false;
        for (const PLAN_RANGE& t : OnTarget) {
          if (t.First <= a.Last && t.Last >= a.First) {
            In.Known.aHoldsData.push_back({std::max(a.First, t.First), a.Last});
            Found = true;
            break;
          }
        }
        if (Found) break;
      }
    } else if (p.State == PLAN_ASK) {
      bool ChipAsk = p.Question.Kind == PLAN_ASK_CHIP_CLEARS_MORE;
      *psSteps += std::string(ChipAsk ? "ask chip " : "ask units ") + Text({p.Question.Data}) +
                  (ChipAsk ? "" : " in " + Text({p.Question.Unit})) + "; ";
      (ChipAsk ? In.Known.ChipClearsMore : In.Known.UnitsClearMore) = ChipAsk ? Chip : Units;
    } else {
      return p;
    }
  }
  ADD_FAILURE() << "the plan never got ready: " << *psSteps;
  return p;
}

// Which sectors hold data, over layouts of one and of varying sector sizes.
TEST(Plan, DirtyRunsFollowTheDataOverTheLayout) {
  struct Case {
    const char* sName;
    PLAN_BANK Bank;
    Ranges Data;
    std::string Dirty;
  };
  const PLAN_BANK Equal = Bank({{16, 0x400}});
  const PLAN_BANK Mixed = Bank({{4, 0x4000}, {1, 0x10000}, {3, 0x20000}});
  const Case aCase[] = {
      {"scattered bytes",
       Equal,
       {{B + 0x10, B + 0x20}, {B + 0xC00, B + 0x1001}, {B + 0x3FFF, B + 0x3FFF}},
       "0:1 3:2 15:1"},
      {"one range over many sectors", Equal, {{B + 0x3FF, B + 0x2400}}, "0:10"},
      {"two ranges in one sector", Equal, {{B + 0x800, B + 0x810}, {B + 0xBF0, B + 0xBFF}}, "2:1"},
      {"the first and the last byte", Equal, {{B, B}, {B + 0x3FFF, B + 0x3FFF}}, "0:1 15:1"},
      {"data around the bank only", Equal, {{B - 0x100, B - 1}, {B + 0x4000, B + 0x5000}}, ""},
      {"no data", Equal, {}, ""},
      // A run ends where the sector size changes, even between neighbours.
      {"across a change of size", Mixed, {{B + 0xFFF0, B + 0x1000F}}, "3:1 4:1"},
      {"large sectors apart", Mixed, {{B + 0x20000, B + 0x20000}, {B + 0x60000, B + 0x7FFFF}}, "5:1 7:1"},
      {"every size", Mixed, {{B, B + 0x7FFFF}}, "0:4 4:1 5:3"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    PLAN_INPUT In{c.Bank, c.Data, c.Data, Req("PV"), {}};
    PLAN p = Make(In);
    EXPECT_EQ(p.State, PLAN_READY);
    EXPECT_EQ(Runs(p.aDirty), c.Dirty);
    EXPECT_EQ(Runs(p.aProgram), c.Dirty);
    EXPECT_EQ(Runs(p.aVerify), c.Dirty);
    EXPECT_EQ(p.Erase, PLAN_ERASE_NONE);
    EXPECT_TRUE(p.aErase.empty());
  }
}

/*
 * An erase clears whole units: the sectors grow to them, and what the growth adds is looked at
 * unless the operation was given it. Data there is asked about; No erases nothing.
 */
TEST(Plan, SectorsGrowToEraseUnits) {
  struct Case {
    const char* sName;
    PLAN_BANK Bank;
    Ranges Data, Given, OnTarget;
    int Answer;
    int State;
    std::string Erase, Steps;
  };
  const PLAN_BANK K1 = Bank({{16, 0x400}}, 0x1000);
  PLAN_BANK Unknown = K1;
  Unknown.EmptyValueKnown = false;
  // A unit larger than the bank at the top of the address space: no unit wraps past 4 GB.
  const uint32_t T = 0xFFFF8000;
  const PLAN_BANK Top = Bank({{8, 0x1000}}, 0x10000, T);
  const Case aCase[] = {
      {"units added blank",
       K1,
       {{B + 0x1400, B + 0x1400}},
       {},
       {},
       PLAN_NOT_ASKED,
       PLAN_READY,
       "4:4",
       "look(bank) 8001000-80013FF 8001800-8001FFF; "},
      {"data in the added units, yes",
       K1,
       {{B + 0x1400, B + 0x1400}},
       {},
       {{B + 0x1900, B + 0x1903}},
       PLAN_YES,
       PLAN_READY,
       "4:4",
       "look(bank) 8001000-80013FF 8001800-8001FFF; ask units 8001900-8001FFF in 8001000-8001FFF; "},
      {"data in the added units, no",
       K1,
       {{B + 0x1400, B + 0x1400}},
       {},
       {{B + 0x1000, B + 0x1000}},
       PLAN_NO,
       PLAN_REFUSED,
       "",
       "look(bank) 8001000-80013FF 8001800-8001FFF; ask units 8001000-80013FF in 8001000-8001FFF; "},
      {"the added units were given",
       K1,
       {{B + 0x1400, B + 0x1400}},
       {{B + 0x1000, B + 0x1FFF}},
       {{B + 0x1000, B + 0x1FFF}},
       PLAN_NOT_ASKED,
       PLAN_READY,
       "4:4",
       ""},
      {"whole units need no growth",
       K1,
       {{B + 0x2000, B + 0x2FFF}},
       {},
       {{B, B + 0x3FFF}},
       PLAN_NOT_ASKED,
       PLAN_READY,
       "8:4",
       ""},
      {"runs in two units",
       K1,
       {{B + 0x0, B + 0x0}, {B + 0x3C00, B + 0x3C00}},
       {},
       {},
       PLAN_NOT_ASKED,
       PLAN_READY,
       "0:4 12:4",
       "look(bank) 8000400-8000FFF 8003000-8003BFF; "},
      {"no empty value: asked at once",
       Unknown,
       {{B + 0x1400, B + 0x1400}},
       {},
       {},
       PLAN_YES,
       PLAN_READY,
       "4:4",
       "ask units 8001000-80013FF in 8001000-8001FFF; "},
      {"top of the address space",
       Top,
       {{0xFFFFF000, 0xFFFFFFFF}},
       {},
       {{T, T}},
       PLAN_NO,
       PLAN_REFUSED,
       "",
       "look(bank) FFFF8000-FFFFEFFF; ask units FFFF8000-FFFFEFFF in FFFF8000-FFFFFFFF; "},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    Ranges Given = c.Data;
    Given.insert(Given.end(), c.Given.begin(), c.Given.end());
    PLAN_INPUT In{c.Bank, c.Data, Given, Req("EPV"), {}};
    std::string sSteps;
    PLAN p = Drive(In, c.OnTarget, PLAN_NOT_ASKED, c.Answer, &sSteps);
    EXPECT_EQ(p.State, c.State);
    EXPECT_EQ(sSteps, c.Steps);
    EXPECT_EQ(Runs(p.aErase), c.Erase);
    EXPECT_EQ(p.Erase, PLAN_ERASE_SECTORS);
    if (c.State == PLAN_READY) {
      // Programming and verifying stay with the sectors that hold data.
      EXPECT_EQ(p.aProgram.size(), p.aDirty.size());
      EXPECT_EQ(Runs(p.aCleared), c.Erase);
      EXPECT_EQ(p.Widened, Runs(p.aErase) != Runs(p.aDirty));
      if (p.Widened) {
        EXPECT_EQ(p.WideBytes, PLAN_GetRunBytes(p.aErase));
      }
    } else {
      EXPECT_EQ(p.Question.Kind, PLAN_ASK_UNITS_CLEAR_MORE);
    }
  }
}

/*
 * A chip erase that clears more than the bank: what it clears outside the operation's ranges is
 * looked at through the probe, data there is asked about, and No erases the sectors instead
 * (which may grow to units and ask again). A module without chip erase erases the whole bank
 * sector by sector, asking nothing.
 */
TEST(Plan, ChipEraseAndItsFallbacks) {
  const uint32_t O = 0x1FFFE400, OL = 0x1FFFF3FF; // the area the chip erase also clears
  struct Case {
    const char* sName;
    bool Offered;
    uint32_t Unit;
    Ranges Given, OnTarget;
    int ChipAnswer;
    int Erase, Fallback;
    std::string EraseRuns, Steps;
  };
  const Ranges Data = {{B + 0x800, B + 0xBFF}};
  const Case aCase[] = {
      {"other area blank",
       true,
       0,
       {},
       {},
       PLAN_NOT_ASKED,
       PLAN_ERASE_CHIP,
       PLAN_FALLBACK_NONE,
       "",
       "look(probe) 1FFFE400-1FFFF3FF; "},
      {"other area given",
       true,
       0,
       {{O, OL}},
       {{O, O}},
       PLAN_NOT_ASKED,
       PLAN_ERASE_CHIP,
       PLAN_FALLBACK_NONE,
       "",
       ""},
      {"data there, yes",
       true,
       0,
       {},
       {{O + 0x123, O + 0x123}},
       PLAN_YES,
       PLAN_ERASE_CHIP,
       PLAN_FALLBACK_NONE,
       "",
       "look(probe) 1FFFE400-1FFFF3FF; ask chip 1FFFE523-1FFFF3FF; "},
      {"data there, no",
       true,
       0,
       {},
       {{O + 0x123, O + 0x123}},
       PLAN_NO,
       PLAN_ERASE_SECTORS,
       PLAN_FALLBACK_REFUSED,
       "2:1",
       "look(probe) 1FFFE400-1FFFF3FF; ask chip 1FFFE523-1FFFF3FF; "},
      {"part given, data in the rest",
       true,
       0,
       {{O, O + 0xFF}},
       {{O, O + 0x200}},
       PLAN_NO,
       PLAN_ERASE_SECTORS,
       PLAN_FALLBACK_REFUSED,
       "2:1",
       "look(probe) 1FFFE500-1FFFF3FF; ask chip 1FFFE500-1FFFF3FF; "},
      {"no, then units",
       true,
       0x1000,
       {},
       {{O, O}},
       PLAN_NO,
       PLAN_ERASE_SECTORS,
       PLAN_FALLBACK_REFUSED,
       "0:4",
       "look(probe) 1FFFE400-1FFFF3FF; ask chip 1FFFE400-1FFFF3FF; look(bank) 8000000-80007FF "
       "8000C00-8000FFF; "},
      {"not offered",
       false,
       0x1000,
       {},
       {{O, O}},
       PLAN_NOT_ASKED,
       PLAN_ERASE_SECTORS,
       PLAN_FALLBACK_NOT_OFFERED,
       "0:16",
       ""},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    PLAN_BANK b = Bank({{16, 0x400}}, c.Unit);
    b.ChipEraseOffered = c.Offered;
    b.aChipAlsoClears = {{O, OL}};
    Ranges Given = Data;
    Given.insert(Given.end(), c.Given.begin(), c.Given.end());
    std::string sSteps;
    PLAN p = Drive(PLAN_INPUT{b, Data, Given, Req("CPV"), {}}, c.OnTarget, c.ChipAnswer, PLAN_YES, &sSteps);
    EXPECT_EQ(p.State, PLAN_READY);
    EXPECT_EQ(sSteps, c.Steps);
    EXPECT_EQ(p.Erase, c.Erase);
    EXPECT_EQ(p.Fallback, c.Fallback);
    EXPECT_EQ(Runs(p.aErase), c.EraseRuns);
    EXPECT_EQ(Text(p.aChipAlsoClears), c.Offered ? "1FFFE400-1FFFF3FF" : "");
    // What has to be blank afterwards is what the operation asked to erase, not the whole bank.
    EXPECT_EQ(Runs(p.aCleared), c.Unit && c.Offered ? "0:4" : "2:1");
    EXPECT_EQ(Runs(p.aProgram), "2:1");
  }
}

// After the erase, the sectors are checked blank: all of them, or with a verify to follow only
// those it does not compare; without an empty value none can be.
TEST(Plan, CheckAfterEraseLeavesTheDataToTheVerify) {
  struct Case {
    const char* sReq;
    uint32_t Unit;
    bool EmptyKnown;
    std::string Check;
    bool BlankCheckFirst;
  };
  const Case aCase[] = {
      {"E", 0, true, "2:2 6:1", false},           {"EF", 0, true, "", false},
      {"EFB", 0x1000, true, "0:2 4:2 7:1", true}, {"EB", 0x1000, true, "0:8", true},
      {"EB", 0x1000, false, "", false},           {"CFB", 0, true, "", false},
      {"CB", 0, true, "2:2 6:1", false},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(std::string(c.sReq) + " unit " + std::to_string(c.Unit) +
                 (c.EmptyKnown ? "" : " no empty value"));
    PLAN_BANK b = Bank({{16, 0x400}}, c.Unit);
    b.EmptyValueKnown = c.EmptyKnown;
    Ranges Data = {{B + 0x800, B + 0xFFF}, {B + 0x1800, B + 0x1800}};
    Ranges Given = {{B, B + 0x3FFF}}; // all the growth was given: nothing to ask
    PLAN p = Make(PLAN_INPUT{b, Data, Given, Req(c.sReq), {}});
    ASSERT_EQ(p.State, PLAN_READY);
    EXPECT_EQ(Runs(p.aCheck), c.Check);
    EXPECT_EQ(p.BlankCheckFirst, c.BlankCheckFirst);
    EXPECT_TRUE(p.aProgram.empty());
  }
}

/*
 * Sectors that already hold their data are left alone, but only with every sector that the
 * same erase clears; under a chip erase only the whole bank. Sectors 6 and 7 hold no data and
 * are erased, as the data leaves them.
 */
TEST(Plan, UnchangedSectorsAreSkippedByEraseUnit) {
  struct Case {
    const char* sName;
    const char* sReq;
    uint32_t Unit;
    std::vector<bool> Unchanged;
    std::string Dirty, Skipped;
    int Erase;
  };
  const std::vector<bool> Some = {true, true, true, false, true, true, true, true};
  const std::vector<bool> All(8, true);
  const Case aCase[] = {
      {"units of two", "EPV", 0x800, Some, "2:2", "0 1 4 5", PLAN_ERASE_SECTORS},
      {"sector by sector", "EPV", 0, Some, "3:1", "0 1 2 4 5", PLAN_ERASE_SECTORS},
      {"nothing erased", "PV", 0x800, Some, "3:1", "0 1 2 4 5", PLAN_ERASE_NONE},
      {"chip, one changed", "CPV", 0, Some, "0:6", "", PLAN_ERASE_CHIP},
      {"chip, none changed", "CPV", 0, All, "", "0 1 2 3 4 5", PLAN_ERASE_NONE},
      {"sectors, none changed", "EPV", 0x800, All, "", "0 1 2 3 4 5", PLAN_ERASE_NONE},
      {"nothing known", "EPV", 0x800, {}, "0:6", "", PLAN_ERASE_SECTORS},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    Ranges Data = {{B, B + 0x17FF}};
    PLAN_INPUT In{Bank({{8, 0x400}}, c.Unit), Data, Data, Req(c.sReq), {}};
    In.Known.aUnchanged = c.Unchanged;
    PLAN p = Make(In);
    ASSERT_EQ(p.State, PLAN_READY);
    std::string Skipped;
    for (uint32_t i : p.aSkipped)
      Skipped += (Skipped.empty() ? "" : " ") + std::to_string(i);
    EXPECT_EQ(Skipped, c.Skipped);
    EXPECT_EQ(Runs(p.aDirty), c.Dirty);
    EXPECT_EQ(Runs(p.aProgram), c.Dirty);
    EXPECT_EQ(Runs(p.aVerify), c.Dirty);
    EXPECT_EQ(p.Erase, c.Erase);
    if (c.Erase == PLAN_ERASE_SECTORS) {
      EXPECT_EQ(Runs(p.aErase), c.Dirty);
    }
  }
}

// The groups a comparison with the data takes as one: the sectors of one erase unit, never
// across a gap in the layout, and a sector larger than the unit alone.
TEST(Plan, EraseGroupsAreTheSectorsOfOneUnit) {
  struct Case {
    const char* sName;
    PLAN_BANK Bank;
    std::string Groups;
  };
  PLAN_BANK Gap = Bank({{2, 0x400}}, 0x1000);
  Gap.aSector.push_back({B + 0xC00, 0x400});
  const Case aCase[] = {
      {"sector by sector", Bank({{4, 0x400}}), "0 1 2 3"},
      {"units of two", Bank({{4, 0x400}}, 0x800), "0 0 1 1"},
      {"sizes that differ", Bank({{2, 0x400}, {1, 0x800}, {1, 0x1000}}, 0x1000), "0 0 0 1"},
      {"a gap", Gap, "0 0 1"},
      {"sectors larger than the unit", Bank({{2, 0x800}}, 0x400), "0 1"},
      {"units aligned from the bank base", Bank({{4, 0x400}}, 0x800, B + 0x400), "0 0 1 1"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    std::string Groups;
    for (uint32_t g : PLAN_GetEraseGroups(c.Bank))
      Groups += (Groups.empty() ? "" : " ") + std::to_string(g);
    EXPECT_EQ(Groups, c.Groups);
  }
}

// An erase without data: sectors erase nothing, a chip erase is still one.
TEST(Plan, EmptyData) {
  for (const char* sReq : {"EPV", "CPV"}) {
    SCOPED_TRACE(sReq);
    PLAN p = Make(PLAN_INPUT{Bank({{16, 0x400}}, 0x1000), {}, {}, Req(sReq), {}});
    EXPECT_EQ(p.State, PLAN_READY);
    EXPECT_EQ(p.Erase, sReq[0] == 'C' ? PLAN_ERASE_CHIP : PLAN_ERASE_SECTORS);
    EXPECT_TRUE(p.aErase.empty() && p.aCleared.empty() && p.aProgram.empty() && p.aSkipped.empty());
    EXPECT_FALSE(p.Widened);
  }
}

// A layout's holes (sectors of no size) are never dirty and break runs.
TEST(Plan, HolesInTheLayout) {
  PLAN_BANK b = Bank({{2, 0x400}});
  b.aSector.push_back({B + 0x800, 0});
  b.aSector.push_back({B + 0x1000, 0x400});
  Ranges Data = {{B, B + 0x13FF}};
  PLAN p = Make(PLAN_INPUT{b, Data, Data, Req("CPV"), {}});
  EXPECT_EQ(Runs(p.aDirty), "0:2 3:1");
}

// Input that describes no bank is refused with the reason, and no plan is left behind.
TEST(Plan, BadInputIsRefused) {
  struct Case {
    const char* sName;
    PLAN_INPUT In;
    std::string Error;
  };
  PLAN_BANK Overlap = Bank({{4, 0x400}});
  Overlap.aSector[2].Addr -= 1;
  PLAN_BANK Below = Bank({{4, 0x400}});
  Below.BaseAddr += 1;
  PLAN_BANK Past = Bank({{4, 0x400}}, 0, 0xFFFFF000);
  Past.aSector[3].Size = 0x401;
  PLAN_INPUT Flags{Bank({{4, 0x400}}), {}, {}, Req("EP"), {}};
  Flags.Known.aUnchanged = {true, false};
  const Case aCase[] = {
      {"overlapping sectors",
       {Overlap, {}, {}, Req("E"), {}},
       "Sector 2 of the flash bank @ 0x08000000 overlaps the bank base or the sector before it"},
      {"sector below the base",
       {Below, {}, {}, Req("E"), {}},
       "Sector 0 of the flash bank @ 0x08000001 overlaps the bank base or the sector before it"},
      {"sector past 4 GB",
       {Past, {}, {}, Req("E"), {}},
       "Sector 3 of the flash bank @ 0xFFFFF000 reaches beyond 4 GB"},
      {"reversed range",
       {Bank({{4, 0x400}}), {{B + 0x10, B}}, {}, Req("P"), {}},
       "Range 0x08000010 - 0x08000000 ends before it begins"},
      {"flags of another bank", Flags, "2 sectors known unchanged or changed, but the flash bank has 4"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    PLAN p;
    p.State = PLAN_LOOK;
    std::string sError;
    EXPECT_EQ(PLAN_Make(c.In, &p, &sError), -1);
    EXPECT_EQ(sError, c.Error);
    EXPECT_TRUE(p.aDirty.empty() && p.aErase.empty());
  }
}

} // namespace
