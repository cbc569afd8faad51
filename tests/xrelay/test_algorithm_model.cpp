/* The AT32F425 flash algorithms against a model of the chip of this test's own, apart from the
   probe library's simulator: Unicorn runs the algorithm's code, and the flash controller, the
   clock controller, the watchdog and the debug control are a small model written from the
   register descriptions. The model writes every access into a trace, so that each entry's
   register sequence is held to the one the algorithms promise: unlock, erase, program a halfword
   a step with the program bit set before and cleared after each, wait while feeding the
   watchdog, error check, lock.

   A trace is one token per access, separated by blanks:
     ctrl+1  ctrl-0  cfg+7   a register write that sets or clears these bits (bit numbers)
                             (back-to-back writes that only set bits of the control register
                             read as one: "ctrl+2+6")
     unlock=KEY usdunlock=KEY   the unlock key registers, addr=A  the erase address register
     sts=V   a write to the flash status, sts  a read of it while idle
     wait    the busy wait: the status read busy and the watchdog fed, until the status reads idle
     feed    the watchdog's reload command, wdt=V wdt.div=V wdt.rld=V its other writes
     hA=V wA=V bA=V   a halfword, word or byte written to a flash cell (hexadecimal) */
#include "SimHarness.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

using namespace xrt;

namespace {

constexpr uint32_t kFlash = 0x08000000u, kBoot = 0x1FFFE400u, kUser = 0x1FFFF800u;
constexpr uint32_t kRam = 0x20000000u, kRamSize = 0x5000u;
constexpr uint32_t kBuffer = 0x20003000u, kStackTop = 0x20004F00u, kReturn = 0x20004FF0u;
constexpr uint32_t kSysPage = 0x1FFFE000u, kPeriph = 0x40000000u, kDebug = 0xE0042000u;

constexpr uint32_t kBusyReads = 2; /* reads of the status that find an operation still running */
constexpr uint32_t kKey1 = 0x45670123u, kKey2 = 0xCDEF89ABu;

std::string Hex(uint32_t v) {
  char ac[12];
  snprintf(ac, sizeof ac, "%x", v);
  return ac;
}

/* "name+b+b-b" for the bits that a write sets and clears; "name" when it changes none. */
std::string BitDiff(const char* name, uint32_t before, uint32_t after) {
  std::string s = name;
  for (int b = 0; b < 32; b++)
    if (!(before >> b & 1u) && (after >> b & 1u)) s += "+" + std::to_string(b);
  for (int b = 0; b < 32; b++)
    if ((before >> b & 1u) && !(after >> b & 1u)) s += "-" + std::to_string(b);
  return s;
}

/* The chip's flash side as the algorithms see it. */
class ChipModel {
public:
  /* Presets */
  uint32_t usd = 0;                      /* user system data register (bit 2: watchdog off) */
  uint32_t slibSts = 0, slibRng = 0;     /* protected area status and range */
  uint32_t programErrorAt = 0xFFFFFFFFu; /* programming the cell here sets the program error */
  uint32_t eraseErrorAt = 0xFFFFFFFFu;   /* erasing the sector that holds it sets the error */

  std::array<uint8_t, 0x10000> main;
  std::array<uint8_t, 0x1000> boot;
  std::array<uint8_t, 0x200> user;
  uint32_t ctrl = 0x80u; /* locked from reset */
  std::vector<std::string> tokens;

  ChipModel() {
    main.fill(0xFF);
    boot.fill(0xFF);
    user.fill(0xFF);
  }

  uint32_t Read(uint32_t addr, unsigned size) {
    if (uint8_t* p = Cells(addr, size)) {
      uint32_t v = 0;
      memcpy(&v, p, size);
      return v;
    }
    switch (addr & ~3u) {
    case 0x40022000u:
      return psr_;
    case 0x4002200Cu:
      if (busyReads_) {
        tokens.push_back("busy");
        if (--busyReads_ == 0) Finish();
        return sts_ | 1u;
      }
      tokens.push_back("sts");
      return sts_;
    case 0x40022010u:
      return ctrl;
    case 0x40022014u:
      return addr_;
    case 0x4002201Cu:
      return usd;
    case 0x40022074u:
      return slibSts;
    case 0x40022078u:
      return slibRng;
    case 0x40021000u:
      return crmCtrl_ | ((crmCtrl_ >> 24 & 1u) << 25); /* the PLL is ready once enabled */
    case 0x40021004u:
      return crmCfg_ | (crmCfg_ & 3u) << 2; /* the clock switches at once */
    case 0xE0042004u:
      return dbg_;
    default:
      return 0; /* the watchdog's registers read as 0 */
    }
  }

  void Write(uint32_t addr, unsigned size, uint32_t v) {
    if (Cells(addr, size)) {
      ProgramCells(addr, size, v);
      return;
    }
    switch (addr & ~3u) {
    case 0x40022000u:
      tokens.push_back(BitDiff("psr", psr_, v));
      psr_ = v;
      break;
    case 0x40022004u:
      tokens.push_back("unlock=" + Hex(v));
      if (unlockStep_ == 1 && v == kKey2) ctrl &= ~0x80u;
      unlockStep_ = v == kKey1 ? 1 : 0;
      break;
    case 0x40022008u:
      tokens.push_back("usdunlock=" + Hex(v));
      if (usdUnlockStep_ == 1 && v == kKey2 && !(ctrl & 0x80u)) ctrl |= 1u << 9;
      usdUnlockStep_ = v == kKey1 ? 1 : 0;
      break;
    case 0x4002200Cu:
      tokens.push_back("sts=" + Hex(v));
      sts_ &= ~(v & 0x34u); /* the error and done bits clear by writing 1 */
      break;
    case 0x40022010u:
      WriteControl(v);
      break;
    case 0x40022014u:
      tokens.push_back("addr=" + Hex(v));
      addr_ = v;
      break;
    case 0x40021000u:
      tokens.push_back(BitDiff("crm", crmCtrl_, v & ~(1u << 25)));
      crmCtrl_ = v & ~(1u << 25);
      break;
    case 0x40021004u:
      tokens.push_back(BitDiff("cfg", crmCfg_, v & ~0xCu));
      crmCfg_ = v & ~0xCu;
      break;
    case 0x40003000u:
      tokens.push_back(v == 0xAAAAu ? "feed" : "wdt=" + Hex(v));
      break;
    case 0x40003004u:
      tokens.push_back("wdt.div=" + Hex(v));
      break;
    case 0x40003008u:
      tokens.push_back("wdt.rld=" + Hex(v));
      break;
    case 0xE0042004u:
      tokens.push_back(BitDiff("dbg", dbg_, v));
      dbg_ = v;
      break;
    default:
      tokens.push_back("?" + Hex(addr) + "=" + Hex(v));
    }
  }

  /* The trace with the busy waits and the set-only control writes folded, as described above. */
  std::string Trace() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < tokens.size(); i++) {
      size_t j = i;
      while (j + 1 < tokens.size() && tokens[j] == "busy" && tokens[j + 1] == "feed")
        j += 2;
      if (j > i && j < tokens.size() && tokens[j] == "sts") {
        out.push_back("wait");
        i = j;
        continue;
      }
      const std::string& t = tokens[i];
      bool setOnly = t.rfind("ctrl+", 0) == 0 && t.find('-') == std::string::npos;
      if (setOnly && !out.empty() && out.back().rfind("ctrl+", 0) == 0 &&
          out.back().find('-') == std::string::npos)
        out.back() += t.substr(4);
      else
        out.push_back(t);
    }
    std::string s;
    for (const auto& t : out)
      s += (s.empty() ? "" : " ") + t;
    return s;
  }

private:
  uint32_t psr_ = 0, sts_ = 0, addr_ = 0, crmCtrl_ = 3u, crmCfg_ = 0, dbg_ = 0;
  int unlockStep_ = 0, usdUnlockStep_ = 0;
  uint32_t busyReads_ = 0;
  uint32_t opErrors_ = 0; /* error bits that the running operation sets when it ends */
  enum class Op { None, Sector, Bank, UserErase } op_ = Op::None;

  uint8_t* Cells(uint32_t addr, unsigned size) {
    if (addr >= kFlash && addr + size <= kFlash + main.size()) return &main[addr - kFlash];
    if (addr >= kBoot && addr + size <= kBoot + boot.size()) return &boot[addr - kBoot];
    if (addr >= kUser && addr + size <= kUser + user.size()) return &user[addr - kUser];
    return nullptr;
  }

  void WriteControl(uint32_t v) {
    tokens.push_back(BitDiff("ctrl", ctrl, v));
    if (ctrl & 0x80u) {
      ctrl |= v & 0x80u; /* locked: only the lock bit itself can be written */
      return;
    }
    /* The lock and the user system data unlock can be set, respectively cleared, by software. */
    uint32_t keep = ctrl & (1u << 9) & v;
    ctrl = (v & ~(1u << 9)) | keep;
    if ((v & (1u << 6)) && !busyReads_) Start();
  }

  void Start() {
    opErrors_ = 0;
    if (ctrl & (1u << 1)) {
      op_ = Op::Sector;
      if (addr_ / 0x400u == eraseErrorAt / 0x400u) opErrors_ = 1u << 2;
    } else if (ctrl & (1u << 2)) {
      op_ = Op::Bank;
      if (eraseErrorAt >= kFlash && eraseErrorAt < kFlash + main.size()) opErrors_ = 1u << 2;
    } else if ((ctrl & (1u << 5)) && (ctrl & (1u << 9))) {
      op_ = Op::UserErase;
    } else {
      return;
    }
    busyReads_ = kBusyReads;
  }

  /* The running operation ends: the cells change unless it failed. */
  void Finish() {
    ctrl &= ~(1u << 6);
    sts_ |= opErrors_;
    if (!opErrors_) {
      if (op_ == Op::Sector) {
        if (addr_ >= kBoot && addr_ < kBoot + boot.size())
          boot.fill(0xFF); /* the boot memory erases as one */
        else if (addr_ >= kFlash && addr_ < kFlash + main.size())
          std::fill_n(&main[(addr_ - kFlash) & ~0x3FFu], 0x400, 0xFF);
      } else if (op_ == Op::Bank) {
        main.fill(0xFF);
      } else if (op_ == Op::UserErase) {
        user.fill(0xFF);
      }
    }
    op_ = Op::None;
  }

  void ProgramCells(uint32_t addr, unsigned size, uint32_t v) {
    tokens.push_back((size == 2 ? "h" : size == 4 ? "w" : "b") + Hex(addr) + "=" + Hex(v));
    bool user = addr >= kUser;
    uint32_t bit = user ? 1u << 4 : 1u;
    if ((ctrl & 0x80u) || !(ctrl & bit) || (user && !(ctrl & (1u << 9))) || busyReads_) return;
    uint8_t* p = Cells(addr, size);
    opErrors_ = 0;
    if (!std::all_of(p, p + size, [](uint8_t b) { return b == 0xFF; }) ||
        (programErrorAt >= addr && programErrorAt < addr + size))
      opErrors_ = 1u << 2;
    else
      memcpy(p, &v, size);
    busyReads_ = kBusyReads;
  }
};

/* Unicorn with the model behind its bus, running one algorithm file from the start of RAM. */
class AlgorithmModel : public ::testing::Test {
protected:
  ChipModel chip;
  Algorithm algo;
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);

  void TearDown() override {
    if (uc_) uc_close(uc_);
  }

  /* Loads the file into a fresh core and chip (presets go after this). */
  void Load(const std::string& file) {
    if (uc_) uc_close(uc_);
    uc_ = nullptr;
    chip = ChipModel();
    std::fill(ram.begin(), ram.end(), 0);
    algo = Algorithm::Load(ProgramDir() + "/" + file);
    ASSERT_FALSE(algo.image.empty()) << file;
    ASSERT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), UC_ERR_OK);
    ASSERT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), UC_ERR_OK);
    std::copy(algo.image.begin(), algo.image.end(), ram.begin());
    const uint8_t bkpt[] = {0x00, 0xBE};
    std::copy(bkpt, bkpt + 2, ram.begin() + (kReturn - kRam));
    ASSERT_EQ(uc_mem_map_ptr(uc_, kRam, kRamSize, UC_PROT_ALL, ram.data()), UC_ERR_OK);
    Map<kFlash>(0x10000u);
    Map<kSysPage>(0x2000u);
    Map<kPeriph>(0x30000u);
    Map<kDebug>(0x1000u);
  }

  /* Runs one function with the arguments in r0-r2 and returns r0; the trace starts afresh. A
     function that does not return within its budget of instructions fails the test. */
  uint32_t Call(const std::string& function, uint32_t r0 = 0, uint32_t r1 = 0, uint32_t r2 = 0) {
    chip.tokens.clear();
    int32_t entry = algo.Entry(function);
    if (entry < 0) {
      ADD_FAILURE() << "no function " << function;
      return 0xFFFFFFFFu;
    }
    uint32_t regs[][2] = {{UC_ARM_REG_R0, r0},           {UC_ARM_REG_R1, r1},
                          {UC_ARM_REG_R2, r2},           {UC_ARM_REG_R9, kRam + algo.prgData},
                          {UC_ARM_REG_SP, kStackTop},    {UC_ARM_REG_LR, kReturn | 1u},
                          {UC_ARM_REG_XPSR, 0x01000000u}};
    for (auto& [reg, value] : regs)
      uc_reg_write(uc_, static_cast<int>(reg), &value);
    uc_err e = uc_emu_start(uc_, (kRam + static_cast<uint32_t>(entry)) | 1u, kReturn, 0, 200000);
    uint32_t pc = 0, result = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    uc_reg_read(uc_, UC_ARM_REG_R0, &result);
    EXPECT_EQ(e, UC_ERR_OK) << function << ": " << uc_strerror(e);
    EXPECT_EQ(pc, kReturn) << function << " did not return";
    EXPECT_EQ(chip.ctrl & 0x37u, 0u) << function << " left an operation bit set in the flash control";
    return result;
  }

  std::vector<uint8_t> Ram(uint32_t addr, uint32_t n) const {
    return {ram.begin() + (addr - kRam), ram.begin() + (addr - kRam + n)};
  }
  void PutBuffer(const std::vector<uint8_t>& data) {
    std::copy(data.begin(), data.end(), ram.begin() + (kBuffer - kRam));
  }

private:
  uc_engine* uc_ = nullptr;

  /* Unicorn hands over offsets within a region: one pair of callbacks per region base. */
  template <uint32_t Base> static uint64_t MmioRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
    return static_cast<AlgorithmModel*>(user)->chip.Read(Base + static_cast<uint32_t>(offset), size);
  }
  template <uint32_t Base>
  static void MmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    static_cast<AlgorithmModel*>(user)->chip.Write(Base + static_cast<uint32_t>(offset), size,
                                                   static_cast<uint32_t>(value));
  }
  template <uint32_t Base> void Map(uint32_t size) {
    ASSERT_EQ(uc_mmio_map(uc_, Base, size, &MmioRead<Base>, this, &MmioWrite<Base>, this), UC_ERR_OK)
        << Hex(Base);
  }
};

std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts)
    if (!p.empty()) s += (s.empty() ? "" : " ") + p;
  return s;
}

/* One program step of a halfword: the bit set, the halfword, the wait, the bit cleared, the
   watchdog fed once more, the error check. */
std::string HalfwordStep(int bit, uint32_t addr, uint32_t value) {
  std::string b = std::to_string(bit);
  return Join({"ctrl+" + b, "h" + Hex(addr) + "=" + Hex(value), "wait", "ctrl-" + b, "feed", "sts"});
}
/* An erase at an address: the erase bit, the address, the start, the wait, the bit cleared, the
   error check. */
std::string AddressedErase(uint32_t addr) {
  return "ctrl+1 addr=" + Hex(addr) + " ctrl+6 wait ctrl-1 sts";
}
/* An erase of a whole area (bank erase 2, user system data erase 5). */
std::string WholeErase(int bit) {
  std::string b = std::to_string(bit);
  return "ctrl+" + b + "+6 wait ctrl-" + b + " sts";
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<uint8_t>(seed + i * 0x11);
  return v;
}

/* ---- Init and UnInit ----------------------------------------------------------------- */

struct InitCase {
  const char* name;
  const char* file;
  uint32_t usd; /* bit 2 set: the watchdog does not run from reset */
  bool userData;
};
void PrintTo(const InitCase& c, std::ostream* os) {
  *os << c.name;
}

class InitUnInit : public AlgorithmModel, public ::testing::WithParamInterface<InitCase> {};

/* Clock up (divider, debug pause, PLL), the unlock keys in their order (the user system data's
   too in its own file), the watchdog slowed only where it runs from reset; back down, locked. */
TEST_P(InitUnInit, UnlockAndClockUpThenBackDownAndLocked) {
  const InitCase& c = GetParam();
  Load(c.file);
  chip.usd = c.usd;
  EXPECT_EQ(Call("Init", kFlash, 8000000, 2), 0u);
  EXPECT_EQ(chip.Trace(),
            Join({"cfg cfg+7 cfg-7 dbg+8 psr+0 cfg+19+21 crm+24 cfg+1", "unlock=45670123 unlock=cdef89ab",
                  c.userData ? "usdunlock=45670123 usdunlock=cdef89ab" : "",
                  c.usd & 4u ? "" : "wdt=5555 wdt.div=6 wdt.rld=fff"}));
  EXPECT_EQ(chip.ctrl & 0x80u, 0u) << "unlocked";
  EXPECT_EQ((chip.ctrl >> 9) & 1u, c.userData ? 1u : 0u) << "user system data unlocked";
  EXPECT_EQ(Call("UnInit", 2), 0u);
  EXPECT_EQ(chip.Trace(), Join({"dbg-8 psr-0 cfg-19-21 crm-24 cfg-1", c.userData ? "ctrl-9" : "", "ctrl+7"}));
  EXPECT_EQ(chip.ctrl & 0x280u, 0x80u) << "locked";
}

INSTANTIATE_TEST_SUITE_P(At32f425, InitUnInit,
                         ::testing::Values(InitCase{"Main16k", "flm_main_16k.flm", 0, false},
                                           InitCase{"Main32k", "flm_main_32k.flm", 0, false},
                                           InitCase{"Main64kWatchdogOff", "flm_main_64k.flm", 4, false},
                                           InitCase{"BootMem", "flm_bootmem.flm", 0, false},
                                           InitCase{"UserData", "flm_usersys.flm", 0, true},
                                           InitCase{"UserDataWatchdogOff", "flm_usersys.flm", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

/* ---- ProgramPage ----------------------------------------------------------------------- */

struct ProgramCase {
  const char* name;
  const char* file;
  uint32_t addr, size;
  int programBit; /* 0 main flash and boot memory, 4 user system data */
};
void PrintTo(const ProgramCase& c, std::ostream* os) {
  *os << c.name;
}

class ProgramPageSteps : public AlgorithmModel, public ::testing::WithParamInterface<ProgramCase> {};

/* Every halfword in a step of its own, bracketed by setting and clearing the program bit:
   aligned data too, and an odd size rounds up to the next halfword. */
TEST_P(ProgramPageSteps, OneHalfwordAStepWithTheProgramBitSetAndClearedAroundEach) {
  const ProgramCase& c = GetParam();
  Load(c.file);
  ASSERT_EQ(Call("Init"), 0u);
  std::vector<uint8_t> data = Bytes((c.size + 1u) & ~1u, 0x21);
  PutBuffer(data);
  EXPECT_EQ(Call("ProgramPage", c.addr, c.size, kBuffer), 0u);
  std::vector<std::string> steps;
  for (uint32_t i = 0; i < data.size(); i += 2)
    steps.push_back(HalfwordStep(c.programBit, c.addr + i, data[i] | data[i + 1] << 8));
  EXPECT_EQ(chip.Trace(), Join(steps));
}

INSTANTIATE_TEST_SUITE_P(
    At32f425, ProgramPageSteps,
    ::testing::Values(ProgramCase{"Main16kThreeBytes", "flm_main_16k.flm", kFlash + 0x100, 3, 0},
                      ProgramCase{"Main32kAligned", "flm_main_32k.flm", kFlash + 0x400, 8, 0},
                      ProgramCase{"Main64kAligned", "flm_main_64k.flm", kFlash + 0xFC00, 12, 0},
                      ProgramCase{"Main64kExtendedCmsisEntry", "flm_main_64k_ext.flm", kFlash, 8, 0},
                      ProgramCase{"BootMemAligned", "flm_bootmem.flm", kBoot + 0xC00, 8, 0},
                      ProgramCase{"UserData", "flm_usersys.flm", kUser, 6, 4}),
    [](const auto& info) { return std::string(info.param.name); });

/* Below the flash the data is copied like memory, without touching the flash controller. */
TEST_F(AlgorithmModel, ProgramPageIntoRamCopiesWithoutAFlashCommand) {
  for (const char* file : {"flm_main_64k.flm", "flm_bootmem.flm"}) {
    SCOPED_TRACE(file);
    Load(file);
    ASSERT_EQ(Call("Init"), 0u);
    std::vector<uint8_t> data = Bytes(6, 0x40);
    PutBuffer(data);
    EXPECT_EQ(Call("ProgramPage", 0x20003800u, 5, kBuffer), 0u);
    EXPECT_EQ(chip.Trace(), "");
    EXPECT_EQ(Ram(0x20003800u, 6), data);
  }
}

struct ProgramFault {
  const char* name;
  const char* file;
  uint32_t addr;
  int programBit;
};
void PrintTo(const ProgramFault& c, std::ostream* os) {
  *os << c.name;
}

class ProgramPageFault : public AlgorithmModel, public ::testing::WithParamInterface<ProgramFault> {};

/* The step that fails has cleared its program bit before its check, clears the error bits and
   ends the call: nothing is written behind it. */
TEST_P(ProgramPageFault, StopsAtTheFailedStepWithTheProgramBitCleared) {
  const ProgramFault& c = GetParam();
  Load(c.file);
  chip.programErrorAt = c.addr + 2;
  ASSERT_EQ(Call("Init"), 0u);
  std::vector<uint8_t> data = Bytes(8, 0x61);
  PutBuffer(data);
  EXPECT_EQ(Call("ProgramPage", c.addr, 8, kBuffer), 1u);
  EXPECT_EQ(chip.Trace(), Join({HalfwordStep(c.programBit, c.addr, data[0] | data[1] << 8),
                                HalfwordStep(c.programBit, c.addr + 2, data[2] | data[3] << 8), "sts=14"}));
}

INSTANTIATE_TEST_SUITE_P(At32f425, ProgramPageFault,
                         ::testing::Values(ProgramFault{"Main", "flm_main_64k.flm", kFlash + 0x800, 0},
                                           ProgramFault{"BootMem", "flm_bootmem.flm", kBoot, 0},
                                           ProgramFault{"UserData", "flm_usersys.flm", kUser, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

/* ---- erase ----------------------------------------------------------------------------- */

struct EraseCase {
  const char* name;
  const char* file;
  uint32_t slibSts, slibRng; /* protected area status and range */
  uint32_t eraseErrorAt;
  const char* function;
  uint32_t addr;
  std::string trace;
  uint32_t result;
};
void PrintTo(const EraseCase& c, std::ostream* os) {
  *os << c.name;
}

/* Sectors first..last of the main flash erased one by one. */
std::string SectorsOneByOne(uint32_t first, uint32_t last) {
  std::vector<std::string> v;
  for (uint32_t i = first; i <= last; i++)
    v.push_back(AddressedErase(kFlash + i * 0x400u));
  return Join(v);
}

constexpr uint32_t kNoError = 0xFFFFFFFFu;
constexpr uint32_t kLibrary = 0xDu;   /* protected area on, and it is the boot memory */
constexpr uint32_t kProtected = 0x9u; /* protected area on over a range of main flash sectors */
constexpr uint32_t kSectors2To5 = (5u << 22) | 2u;

const EraseCase kEraseCases[] = {
    {"MainSector", "flm_main_64k.flm", 0, 0, kNoError, "EraseSector", kFlash + 0xC10,
     AddressedErase(kFlash + 0xC10), 0},
    {"MainSectorInRam", "flm_main_64k.flm", 0, 0, kNoError, "EraseSector", kRam + 0x100, "", 0},
    {"MainProtectedSectorKept", "flm_main_32k.flm", kProtected, kSectors2To5, kNoError, "EraseSector",
     kFlash + 0xC00, "", 0},
    {"MainSectorBehindTheProtectedOnes", "flm_main_32k.flm", kProtected, kSectors2To5, kNoError,
     "EraseSector", kFlash + 0x1800, AddressedErase(kFlash + 0x1800), 0},
    {"MainChipIsOneBankErase", "flm_main_16k.flm", 0, 0, kNoError, "EraseChip", 0, WholeErase(2), 0},
    {"MainChipAroundTheProtectedSectors", "flm_main_32k.flm", kProtected, kSectors2To5, kNoError, "EraseChip",
     0, Join({SectorsOneByOne(0, 1), SectorsOneByOne(6, 31)}), 0},
    {"Main16kChipAroundTheProtectedSectors", "flm_main_16k.flm", kProtected, kSectors2To5, kNoError,
     "EraseChip", 0, Join({SectorsOneByOne(0, 1), SectorsOneByOne(6, 15)}), 0},
    {"Main64kChipAroundTheProtectedSectors", "flm_main_64k.flm", kProtected, kSectors2To5, kNoError,
     "EraseChip", 0, Join({SectorsOneByOne(0, 1), SectorsOneByOne(6, 63)}), 0},
    {"BootMemSectorAtItsFixedAddress", "flm_bootmem.flm", 0, 0, kNoError, "EraseSector", 0x1FFFEC00u,
     AddressedErase(kBoot), 0},
    {"BootMemSectorInRam", "flm_bootmem.flm", 0, 0, kNoError, "EraseSector", kRam, "", 0},
    {"BootMemSectorAsLibraryKept", "flm_bootmem.flm", kLibrary, 0, kNoError, "EraseSector", kBoot, "", 0},
    {"BootMemChipWithProtectionOn", "flm_bootmem.flm", kProtected, kSectors2To5, kNoError, "EraseChip", 0,
     AddressedErase(kBoot), 0},
    {"BootMemChipAsLibraryKept", "flm_bootmem.flm", kLibrary, 0, kNoError, "EraseChip", 0, "", 0},
    {"BootMemChipWithProtectionOffIsTheBankErase", "flm_bootmem.flm", 0, 0, kNoError, "EraseChip", 0,
     WholeErase(2), 0},
    {"UserDataSector", "flm_usersys.flm", 0, 0, kNoError, "EraseSector", 0x1234u, WholeErase(5), 0},
    {"UserDataChip", "flm_usersys.flm", 0, 0, kNoError, "EraseChip", 0, WholeErase(5), 0},
    /* failures: the error bits are cleared and the call ends at once */
    {"MainSectorFails", "flm_main_64k.flm", 0, 0, kFlash + 0x2010, "EraseSector", kFlash + 0x2000,
     AddressedErase(kFlash + 0x2000) + " sts=14", 1},
    {"MainChipFails", "flm_main_16k.flm", 0, 0, kFlash + 0x2010, "EraseChip", 0, WholeErase(2) + " sts=14",
     1},
    {"MainChipStopsAtTheFirstFailedSector", "flm_main_32k.flm", kProtected, kSectors2To5, kFlash + 0x1C00,
     "EraseChip", 0, Join({SectorsOneByOne(0, 1), SectorsOneByOne(6, 7), "sts=14"}), 1},
};

class EraseSteps : public AlgorithmModel, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseSteps, EraseRunsTheControllersSequence) {
  const EraseCase& c = GetParam();
  Load(c.file);
  chip.slibSts = c.slibSts;
  chip.slibRng = c.slibRng;
  chip.eraseErrorAt = c.eraseErrorAt;
  ASSERT_EQ(Call("Init"), 0u);
  EXPECT_EQ(Call(c.function, c.addr), c.result);
  EXPECT_EQ(chip.Trace(), c.trace);
}

INSTANTIATE_TEST_SUITE_P(At32f425, EraseSteps, ::testing::ValuesIn(kEraseCases),
                         [](const auto& info) { return std::string(info.param.name); });

/* ---- the extended algorithm's own program loop ------------------------------------------ */

/* Faster than ProgramPage: aligned words, the program bit held for the run, and cleared at its
   end, after a failed step as well. */
TEST_F(AlgorithmModel, ExtendedProgramHoldsTheBitForTheRunAndClearsItAfterAFailure) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "passing");
    Load("flm_main_64k_ext.flm");
    if (fail) chip.programErrorAt = kFlash + 5;
    ASSERT_EQ(Call("Init"), 0u);
    PutBuffer({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A});
    EXPECT_EQ(Call("KORVEN_FL_Program", kFlash, 10, kBuffer), fail ? 1u : 0u);
    EXPECT_EQ(chip.Trace(),
              fail ? "ctrl+0 w8000000=4030201 wait feed sts w8000004=8070605 wait feed sts sts=14 ctrl-0"
                   : "ctrl+0 w8000000=4030201 wait feed sts w8000004=8070605 wait feed sts "
                     "h8000008=a09 wait feed sts ctrl-0");
  }
}

} // namespace
