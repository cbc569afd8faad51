/*
 * Simulates the target chip on a Unicorn Cortex-M4 core, with virtual time kept in the shared
 * VirtualClock. RAM is mapped straight onto ram_, while flash, system memory, peripherals and
 * debug registers are MMIO whose callbacks go through BusRead and BusWrite; these sort each
 * address with BlockAt and model the flash controller, clock unit, watchdog, DWT, FPB and plain
 * registers. The core runs in slices (RunSlice, RunCore) on its own time coreUs_; the Step hook
 * counts instructions and SyncClock turns them into microseconds at the current CPU clock. Code at
 * flash addresses is not executed: the core only "spins". Probe accesses (Read, Write, registers)
 * use the same bus with inCore_ false, and Open must succeed before any of it.
 */
#include "xrelay/sim/At32f425.h"

#include "xrelay/util/Util.h"

#include "xrelay/sim/Unicorn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace xr {

namespace {

constexpr uint32_t kFlashRegs = 0x40022000u, kCrmRegs = 0x40021000u, kWdtRegs = 0x40003000u;
constexpr uint32_t kDebugRegs = 0xE0042000u, kScsRegs = 0xE000E000u;
constexpr uint32_t kDwtRegs = 0xE0001000u, kFpbRegs = 0xE0002000u;
constexpr uint32_t kSysMemPage = 0x1FFFE000u; /* boot memory and user system data share it */
// One MMIO mapping covers all peripherals from this base; BlockAt decides per word which model
// answers and which addresses fault.
constexpr uint32_t kApbAhbBase = 0x40000000u, kApbAhbSize = 0x30000u; /* peripherals up to the CRC unit */
constexpr uint32_t kGpioBase = 0x48000000u, kUsbBase = 0x50000000u;
// Five words: word 0 gives the flash size, word 4 reads all ones, and words 8 to 16 are the three
// uid words (see BusRead).
constexpr uint32_t kInfoSize = 0x14u;

/* The peripherals of the reference manual's memory map that the simulator does not model:
   each answers as plain registers that read back what was written. The gaps between them
   (and everything else) are bus faults. */
struct Region {
  uint32_t base, size;
};
constexpr Region kPlainPeripherals[] = {
    {0x40000000u, 0x400},   /* TMR2 */
    {0x40000400u, 0x400},   /* TMR3 */
    {0x40001000u, 0x400},   /* TMR6 */
    {0x40001400u, 0x400},   /* TMR7 */
    {0x40002000u, 0x400},   /* TMR14 */
    {0x40002800u, 0x400},   /* ERTC */
    {0x40002C00u, 0x400},   /* WWDT */
    {0x40003800u, 0x400},   /* SPI2 */
    {0x40004400u, 0x400},   /* USART2 */
    {0x40004800u, 0x400},   /* USART3 */
    {0x40004C00u, 0x400},   /* USART4 */
    {0x40005400u, 0x400},   /* I2C1 */
    {0x40005800u, 0x400},   /* I2C2 */
    {0x40006400u, 0x400},   /* CAN1 */
    {0x40007000u, 0x400},   /* PWC */
    {0x40010000u, 0x400},   /* SCFG */
    {0x40010400u, 0x400},   /* EXINT */
    {0x40012400u, 0x400},   /* ADC1 */
    {0x40012C00u, 0x400},   /* TMR1 */
    {0x40013000u, 0x400},   /* SPI1 */
    {0x40013800u, 0x400},   /* USART1 */
    {0x40014000u, 0x400},   /* TMR15 */
    {0x40014400u, 0x400},   /* TMR16 */
    {0x40014800u, 0x400},   /* TMR17 */
    {0x40020000u, 0x400},   /* DMA1 */
    {0x40023000u, 0x400},   /* CRC */
    {0x48000000u, 0x400},   /* GPIOA */
    {0x48000400u, 0x400},   /* GPIOB */
    {0x48000800u, 0x400},   /* GPIOC */
    {0x48000C00u, 0x400},   /* GPIOD */
    {0x48001400u, 0x400},   /* GPIOF */
    {0x50000000u, 0x40000}, /* OTGFS1 */
};
/* Identification registers of the DWT and the FPB (0xFD0..0xFFC). */
constexpr uint32_t kDwtIds[12] = {0x04, 0, 0, 0, 0x02, 0xB0, 0x3B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
constexpr uint32_t kFpbIds[12] = {0x04, 0, 0, 0, 0x03, 0xB0, 0x2B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
constexpr uint32_t DEMCR_TRCENA = 1u << 24;

constexpr uint32_t STS_BUSY = 1u << 0, STS_PRGMERR = 1u << 2, STS_EPPERR = 1u << 4, STS_ODF = 1u << 5;
constexpr uint32_t CTRL_FPRGM = 1u << 0, CTRL_SECERS = 1u << 1, CTRL_BANKERS = 1u << 2,
                   CTRL_USDPRGM = 1u << 4, CTRL_USDERS = 1u << 5, CTRL_ERSTR = 1u << 6, CTRL_OPLK = 1u << 7,
                   CTRL_USDULKS = 1u << 9;
// Written in this order to the unlock register (offset 0x04, or 0x08 for the user system data);
// see FlashRegWrite.
constexpr uint32_t kKey1 = 0x45670123u, kKey2 = 0xCDEF89ABu;
constexpr uint32_t kBkptInterrupt = 7;   /* Unicorn's exception number of BKPT */
constexpr uint16_t kYield = 0xBF10;      /* the YIELD hint, a no-op on the chip */
constexpr uint32_t kCpuId = 0x410FC241u; /* Cortex-M4 r0p1 */
constexpr double kHickHz = 8e6, kLickHz = 40e3;
constexpr double kHextStartUs = 500; /* the crystal's start-up until HEXTSTBL */
constexpr uint32_t CRM_HICKEN = 1u << 0, CRM_HICKSTBL = 1u << 1, CRM_HEXTEN = 1u << 16,
                   CRM_HEXTSTBL = 1u << 17, CRM_PLLEN = 1u << 24, CRM_PLLSTBL = 1u << 25,
                   CFG_PLLRCS = 1u << 16;
constexpr uint32_t DBG_WDT_PAUSE = 1u << 8; /* debug control: the watchdog stops while the core is halted */

// Checks that [addr, addr + n) lies in [base, base + size) without overflow: n <= size comes
// first, so size - n cannot wrap. Example: addr 0xFFFFFFFE, n 4, base 0xFFFFF000, size 0x1000
// gives addr - base = 0xFFE above 0xFFC, so false, where addr + n would have wrapped to 2.
bool InRange(uint32_t addr, uint32_t n, uint32_t base, uint32_t size) {
  return addr >= base && n <= size && addr - base <= size - n;
}

} // namespace

/* The callbacks that Unicorn calls, with its exact signatures. */
struct CoreHooks {
  // Interrupt hook: BKPT halts with Stop::Bkpt, or under the coreNeverHalts fault sets spinning_
  // so the target keeps reporting running; any other exception number is a fault. The emulation
  // stops in every case.
  static void Intr(uc_engine* uc, uint32_t intno, void* user) {
    auto* t = static_cast<At32f425*>(user);
    uint32_t pc = 0;
    t->api_->reg_read(uc, UC_ARM_REG_PC, &pc);
    if (intno == kBkptInterrupt) {
      if (t->cfg_.faults.coreNeverHalts) {
        t->spinning_ = true; /* keeps "running" until halted */
      } else {
        t->stop_ = At32f425::Stop::Bkpt;
      }
    } else {
      t->NoteFault(Format("Core stopped on exception %u at PC = 0x%08X", intno, pc));
    }
    t->api_->emu_stop(uc);
  }
  /* Before every instruction: once the slice's virtual time is used up, the slice ends here,
     between two instructions, and the next one starts with this instruction. */
  static void Step(uc_engine* uc, uint64_t addr, uint32_t size, void* user) {
    // The pending count holds instructions already run but not yet added by SyncClock. Example:
    // clock 100 us at 8 MHz (0.125 us each) with a slice end of 101 us: after eight instructions
    // 100 + 8 × 0.125 = 101, so the ninth does not start.
    auto* t = static_cast<At32f425*>(user);
    if (t->clock_.us + static_cast<double>(t->pendingInstructions_) * t->usPerInstruction_ >=
        t->sliceEndUs_) {
      t->api_->emu_stop(uc);
      return;
    }
    /* YIELD: the code only waits (for the host); the run ends here, see RunCore. */
    if (size == 2 && t->IsRam(static_cast<uint32_t>(addr), 2) &&
        t->ram_[addr - At32f425::kRamBase] == (kYield & 0xFFu) &&
        t->ram_[addr - At32f425::kRamBase + 1] == (kYield >> 8)) {
      // Only two-byte instructions in RAM are recognised, comparing the low byte of the hint
      // first; the YIELD itself is not counted as executed.
      t->yielded_ = true;
      t->api_->emu_stop(uc);
      return;
    }
    // Counts the instruction about to run; SyncClock later moves the count onto the clock.
    t->pendingInstructions_++;
  }
  static void Code(uc_engine* uc, uint64_t addr, uint32_t, void* user) {
    auto* t = static_cast<At32f425*>(user);
    // The first visit to the PC a run started at is let through once, so Go or Step from a
    // breakpoint moves on instead of stopping at once.
    if (t->skipBpAtStart_ && addr == t->startPc_) {
      t->skipBpAtStart_ = false;
      return;
    }
    // Each breakpoint has a hook limited to its address, but the callback checks every set entry,
    // so any matching one stops the core.
    for (const auto& bp : t->bp_) {
      if (bp.set && bp.addr == static_cast<uint32_t>(addr)) {
        if (t->cfg_.faults.coreNeverHalts) {
          t->spinning_ = true;
        } else {
          t->stop_ = At32f425::Stop::Breakpoint;
        }
        t->api_->emu_stop(uc);
        return;
      }
    }
  }
  static bool Unmapped(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t, void* user) {
    auto* t = static_cast<At32f425*>(user);
    uint32_t pc = 0;
    t->api_->reg_read(uc, UC_ARM_REG_PC, &pc);
    const char* what = type == UC_MEM_FETCH_UNMAPPED   ? "instruction fetch"
                       : type == UC_MEM_WRITE_UNMAPPED ? "write"
                                                       : "read";
    t->NoteBusFault(what, static_cast<unsigned>(size), static_cast<uint32_t>(addr), pc);
    // Returning false makes Unicorn end emu_start with an error; the text noted here is the one
    // kept, since NoteFault keeps the first.
    return false;
  }
  template <uint32_t Base>
  static uint64_t MmioRead(uc_engine* uc, uint64_t offset, unsigned size, void* user) {
    auto* t = static_cast<At32f425*>(user);
    uint32_t addr = Base + static_cast<uint32_t>(offset), value = 0;
    // The Base parameter gives one callback per mapping, turning the offset into an absolute
    // address. SyncClock first brings the clock up to this instruction, so time-dependent
    // registers (flash busy, crystal start-up, cycle counter, watchdog) see the current time.
    t->SyncClock();
    if (!t->BusRead(addr, size, value)) {
      uint32_t pc = 0;
      t->api_->reg_read(uc, UC_ARM_REG_PC, &pc);
      t->NoteBusFault("read", size, addr, pc);
      t->api_->emu_stop(uc);
    }
    // A pending watchdog or system reset ends the run; RunCore then resets the chip.
    if (t->stop_ == At32f425::Stop::WatchdogReset) t->api_->emu_stop(uc);
    return value;
  }
  template <uint32_t Base>
  static void MmioWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* t = static_cast<At32f425*>(user);
    uint32_t addr = Base + static_cast<uint32_t>(offset);
    t->SyncClock();
    if (!t->BusWrite(addr, size, static_cast<uint32_t>(value))) {
      uint32_t pc = 0;
      t->api_->reg_read(uc, UC_ARM_REG_PC, &pc);
      t->NoteBusFault("write", size, addr, pc);
      t->api_->emu_stop(uc);
    }
    t->SyncClock(); /* a new clock setting counts from the next instruction on */
    if (t->stop_ == At32f425::Stop::WatchdogReset) t->api_->emu_stop(uc);
  }
};

// ownCells_ holds main flash, boot memory and user system data back to back, all erased to 0xFF,
// and UseCells points the three spans into it.
At32f425::At32f425(const TargetConfig& config, VirtualClock& clock)
    : cfg_(config), clock_(clock), ownCells_(CellBytes(config.flashSize), 0xFF), ram_(config.ramSize, 0) {
  UseCells(ownCells_.data());
}

// The buffer must hold flashSize + kBootMemSize + kUserDataSize bytes in this order: main flash,
// boot memory, user system data.
void At32f425::UseCells(uint8_t* cells) {
  main_ = std::span<uint8_t>(cells, cfg_.flashSize);
  boot_ = std::span<uint8_t>(cells + cfg_.flashSize, kBootMemSize);
  usd_ = std::span<uint8_t>(cells + cfg_.flashSize + kBootMemSize, kUserDataSize);
}

At32f425::~At32f425() {
  if (uc_) api_->close(uc_);
}

// Flash and RAM must each be a nonzero multiple of 4 KB and at most 256 KB, as Unicorn maps memory
// in 4 KB pages.
int At32f425::Open(std::string& err) {
  if (cfg_.flashSize == 0 || cfg_.flashSize % 0x1000 || cfg_.flashSize > 0x40000 || cfg_.ramSize == 0 ||
      cfg_.ramSize % 0x1000 || cfg_.ramSize > 0x40000) {
    err = Format("Unsupported target geometry: %u KB flash, %u KB RAM", cfg_.flashSize / 1024,
                 cfg_.ramSize / 1024);
    return -1;
  }
  // The destructor closes uc_ only if it was created, so a failure past this point leaves nothing
  // to undo here.
  if (!(api_ = LoadUnicorn(err))) return -1;
  /* UC_MODE_MCLASS would give a Cortex-M33: open as Thumb and choose the model. */
  uc_err e = api_->open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
  if (e == UC_ERR_OK) e = api_->ctl(uc_, UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1), UC_CPU_ARM_CORTEX_M4);
  if (e != UC_ERR_OK) {
    err = Format("Could not create the simulated core: %s", api_->strerror(e));
    return -1;
  }
  int rc = 0;
  MapMemory(err, rc);
  if (rc != 0) return rc;
  uc_hook h;
  // A begin of 1 and an end of 0 make these hooks cover the whole address space.
  api_->hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&CoreHooks::Intr), this, 1, 0);
  api_->hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&CoreHooks::Unmapped), this, 1, 0);
  /* Before anything is translated, so that every block carries it. */
  api_->hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&CoreHooks::Step), this, 1, 0);
  // Loads SP and PC from the vector table and leaves the core halted.
  Reset(true);
  return 0;
}

void At32f425::MapMemory(std::string& err, int& rc) {
  // Keeps only the first failure in err and rc; later mappings are still attempted.
  auto check = [&](uc_err e, const char* what) {
    if (e != UC_ERR_OK && rc == 0) {
      err = Format("Could not map %s of the simulated target: %s", what, api_->strerror(e));
      rc = -1;
    }
  };
  // RAM is mapped on ram_ itself, so the core reads, writes and executes it without callbacks;
  // writes by the probe therefore need InvalidateCode (see Write).
  check(api_->mem_map_ptr(uc_, kRamBase, ram_.size(), UC_PROT_ALL, ram_.data()), "SRAM");
  // Everything else goes through MMIO callbacks, so each core access to it meets the models of
  // BusRead and BusWrite.
  check(api_->mmio_map(uc_, kFlashBase, main_.size(), &CoreHooks::MmioRead<kFlashBase>, this,
                       &CoreHooks::MmioWrite<kFlashBase>, this),
        "main flash");
  check(api_->mmio_map(uc_, kSysMemPage, 0x2000, &CoreHooks::MmioRead<kSysMemPage>, this,
                       &CoreHooks::MmioWrite<kSysMemPage>, this),
        "system memory");
  /* The boot alias: with the boot pins at their default, main flash appears at 0 as well. */
  check(api_->mmio_map(uc_, 0, main_.size(), &CoreHooks::MmioRead<0>, this, &CoreHooks::MmioWrite<0>, this),
        "boot alias");
  check(api_->mmio_map(uc_, kApbAhbBase, kApbAhbSize, &CoreHooks::MmioRead<kApbAhbBase>, this,
                       &CoreHooks::MmioWrite<kApbAhbBase>, this),
        "peripherals");
  check(api_->mmio_map(uc_, kGpioBase, 0x2000, &CoreHooks::MmioRead<kGpioBase>, this,
                       &CoreHooks::MmioWrite<kGpioBase>, this),
        "GPIO");
  check(api_->mmio_map(uc_, kUsbBase, 0x40000, &CoreHooks::MmioRead<kUsbBase>, this,
                       &CoreHooks::MmioWrite<kUsbBase>, this),
        "USB");
  check(api_->mmio_map(uc_, kDwtRegs, 0x2000, &CoreHooks::MmioRead<kDwtRegs>, this,
                       &CoreHooks::MmioWrite<kDwtRegs>, this),
        "DWT and FPB");
  check(api_->mmio_map(uc_, kDebugRegs, 0x1000, &CoreHooks::MmioRead<kDebugRegs>, this,
                       &CoreHooks::MmioWrite<kDebugRegs>, this),
        "debug control");
  check(api_->mmio_map(uc_, kScsRegs, 0x1000, &CoreHooks::MmioRead<kScsRegs>, this,
                       &CoreHooks::MmioWrite<kScsRegs>, this),
        "system control space");
  // Mapped only if ext_ is set by this point, rounded up to whole 4 KB pages: an extent of 0x1801
  // maps 0x2000 bytes.
  if (ext_ && ext_->Extent())
    check(api_->mmio_map(uc_, kExtMemBase, (ext_->Extent() + 0xFFFu) & ~0xFFFu,
                         &CoreHooks::MmioRead<kExtMemBase>, this, &CoreHooks::MmioWrite<kExtMemBase>, this),
          "external memory");
}

void At32f425::NoteFault(const std::string& text) {
  // Only the first fault's text is kept until TakeFault empties it; later faults just keep stop_
  // at Fault.
  if (stop_ != Stop::Fault) fault_ = text;
  stop_ = Stop::Fault;
}

void At32f425::NoteBusFault(const char* what, unsigned size, uint32_t addr, uint32_t pc) {
  NoteFault(Format("Bus fault: %s of %u byte(s) at 0x%08X (PC = 0x%08X)", what, size, addr, pc));
}

void At32f425::SyncClock() {
  // Counted instructions are charged at the rate in force while they ran; the rate from the
  // current clock settings applies to what comes next. At 8 MHz each costs 0.125 us.
  clock_.us += static_cast<double>(pendingInstructions_) * usPerInstruction_;
  pendingInstructions_ = 0;
  usPerInstruction_ = 1e6 / CpuClockHz();
}

// Returns the kept fault text and leaves it empty for the next fault.
std::string At32f425::TakeFault() {
  std::string f = std::move(fault_);
  fault_.clear();
  return f;
}

bool At32f425::IsRam(uint32_t addr, uint32_t numBytes) const {
  return InRange(addr, numBytes, kRamBase, static_cast<uint32_t>(ram_.size()));
}

void At32f425::InvalidateCode(uint32_t addr, uint32_t numBytes) {
  /* Translated blocks of the old bytes would run otherwise. */
  api_->ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), uint64_t{addr},
            static_cast<uint64_t>(addr) + numBytes);
}

/* ---- bus ---------------------------------------------------------------------------- */

At32f425::Block At32f425::BlockAt(uint32_t addr, unsigned size) const {
  // Memory blocks need the whole access inside them and are checked first; register blocks only
  // need the word holding addr, so any width inside a register word answers. None makes the bus
  // fault.
  if (IsRam(addr, size)) return Block::Ram;
  if (ext_ && InRange(addr, size, kExtMemBase, ext_->Extent())) return Block::External;
  if (InRange(addr, size, kFlashBase, static_cast<uint32_t>(main_.size())) ||
      InRange(addr, size, kBootMemBase, kBootMemSize) || InRange(addr, size, kUserDataBase, kUserDataSize))
    return Block::Cells;
  // The boot alias maps addresses from 0 up to the flash size onto main flash.
  if (InRange(addr, size, 0, static_cast<uint32_t>(main_.size()))) return Block::Alias;
  /* Registers answer in whole words. */
  uint32_t word = addr & ~3u;
  if (InRange(word, 4, kFlashRegs, 0x400)) return Block::FlashRegs;
  if (InRange(word, 4, kCrmRegs, 0x400)) return Block::Crm;
  if (InRange(word, 4, kWdtRegs, 0x400)) return Block::Wdt;
  if (InRange(word, 4, kDebugRegs, 0x400)) return Block::Debug;
  if (InRange(word, 4, kScsRegs, 0x1000)) return Block::Scs;
  if (InRange(word, 4, kInfoBase, kInfoSize)) return Block::Info;
  if (InRange(word, 4, kDwtRegs, 0x1000)) return Block::Dwt;
  if (InRange(word, 4, kFpbRegs, 0x1000)) return Block::Fpb;
  for (const Region& r : kPlainPeripherals)
    if (InRange(word, 4, r.base, r.size)) return Block::Plain;
  return Block::None;
}

// Finds which of the three cell areas holds the access and copies its bytes into the zeroed value;
// an access outside all three yields false.
bool At32f425::FlashCellsRead(uint32_t addr, unsigned size, uint32_t& value) {
  const uint8_t* p = nullptr;
  if (InRange(addr, size, kFlashBase, static_cast<uint32_t>(main_.size())))
    p = &main_[addr - kFlashBase];
  else if (InRange(addr, size, kBootMemBase, kBootMemSize))
    p = &boot_[addr - kBootMemBase];
  else if (InRange(addr, size, kUserDataBase, kUserDataSize))
    p = &usd_[addr - kUserDataBase];
  if (!p) return false;
  value = 0;
  memcpy(&value, p, size);
  return true;
}

// Memory blocks return their bytes directly; register blocks build the whole word in reg, and the
// tail picks out the accessed bytes. Example: a byte read at word + 1 shifts by 8 and masks with
// 0xFF, giving bits 15..8.
bool At32f425::BusRead(uint32_t addr, unsigned size, uint32_t& value) {
  value = 0;
  uint32_t word = addr & ~3u, shift = (addr & 3u) * 8;
  uint32_t reg = 0;
  switch (BlockAt(addr, size)) {
  case Block::None:
    return false;
  case Block::Ram:
    memcpy(&value, &ram_[addr - kRamBase], size);
    return true;
  case Block::External:
    return ext_->Read(addr - kExtMemBase, size, value, inCore_);
  case Block::Cells:
    return FlashCellsRead(addr, size, value);
  case Block::Alias:
    // Adding kFlashBase turns an alias address into the main flash address at the same offset.
    return FlashCellsRead(addr + kFlashBase, size, value);
  case Block::Info: {
    uint32_t off = word - kInfoBase;
    // Word 0 puts the flash size in KB in the low half with the high half all ones, so 64 KB reads
    // 0xFFFF0040; words from offset 8 return uid[0], uid[1], uid[2].
    reg = off == 0   ? 0xFFFF0000u | static_cast<uint32_t>(main_.size() / 1024)
          : off >= 8 ? cfg_.uid[(off - 8) / 4]
                     : 0xFFFFFFFFu;
    break;
  }
  case Block::Dwt:
    reg = DwtRead(word - kDwtRegs);
    break;
  case Block::Fpb:
    reg = FpbRead(word - kFpbRegs);
    break;
  case Block::Plain: {
    auto it = plain_.find(word);
    // Plain registers live in plain_, keyed by word address, and read 0 until written.
    reg = it == plain_.end() ? 0 : it->second;
    break;
  }
  case Block::FlashRegs:
    reg = FlashRegRead(word - kFlashRegs);
    break;
  case Block::Crm: {
    uint32_t off = word - kCrmRegs;
    if (off == 0 || off == 4) {
      // The control word is built by CrmCtrlRead; the configuration reads as stored, with SCLKSTS
      // as CrmWrite set it.
      reg = off == 0 ? CrmCtrlRead() : crmCfg_;
    } else {
      auto it = plain_.find(word); /* clock enables, resets, ...: plain registers */
      reg = it == plain_.end() ? 0 : it->second;
    }
    break;
  }
  case Block::Wdt: {
    uint32_t off = word - kWdtRegs;
    reg = off == 4 ? wdtDiv_ : off == 8 ? wdtRld_ : 0; /* command reads 0, status: never updating */
    break;
  }
  case Block::Debug: {
    uint32_t off = word - kDebugRegs;
    // Offset 4 is the debug control word set by DebugCtrlWrite; other offsets past 0 read 0.
    reg = off == 0 ? 0x50092087u : off == 4 ? dbgCtrl_ : 0;
    break;
  }
  case Block::Scs: {
    uint32_t off = word - kScsRegs;
    reg = off == 0xD00   ? kCpuId
          : off == 0xD08 ? vtor_
          : off == 0xDFC ? demcr_
          : off == 0xDF0 ? 0x00000001u
                         : 0;
    break;
  }
  }
  // Full words need their own mask, since 1u << 32 is undefined.
  value = (reg >> shift) & (size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1u);
  return true;
}

bool At32f425::BusWrite(uint32_t addr, unsigned size, uint32_t value) {
  uint32_t word = addr & ~3u, shift = (addr & 3u) * 8;
  // A narrow value is moved to its lane in the word: a halfword 0xABCD at offset 2 becomes
  // 0xABCD0000. Handlers other than plain take v as the whole word, with the other bytes as zero.
  uint32_t v = size == 4 ? value : value << shift;
  // Merges only the written bytes into the stored word, keeping the others.
  auto plain = [&]() {
    uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1u) << shift;
    uint32_t& r = plain_[word];
    r = (r & ~mask) | (v & mask);
  };
  switch (BlockAt(addr, size)) {
  case Block::None:
    return false;
  case Block::Ram:
    memcpy(&ram_[addr - kRamBase], &value, size);
    break;
  case Block::External:
    // inCore_ tells the external memory whether the core or the probe accesses it.
    return ext_->Write(addr - kExtMemBase, size, value, inCore_);
  case Block::Cells:
    FlashCellsWrite(addr, size, value);
    break;
  case Block::Alias:
    FlashCellsWrite(addr + kFlashBase, size, value);
    break;
  case Block::Info:
    break; /* read only */
  case Block::Dwt:
    DwtWrite(word - kDwtRegs, v);
    break;
  case Block::Fpb:
    FpbWrite(word - kFpbRegs, v);
    break;
  case Block::Plain:
    plain();
    break;
  case Block::FlashRegs:
    FlashRegWrite(word - kFlashRegs, v);
    break;
  case Block::Crm:
    // Only the control (0) and configuration (4) registers have a model; the rest of the unit is
    // plain.
    if (word - kCrmRegs <= 4)
      CrmWrite(word - kCrmRegs, v);
    else
      plain();
    break;
  case Block::Wdt:
    WdtWrite(word - kWdtRegs, v);
    break;
  case Block::Debug:
    // Only the debug control word is writable; the rest ignores writes.
    if (word - kDebugRegs == 4) DebugCtrlWrite(v);
    break;
  case Block::Scs: {
    uint32_t off = word - kScsRegs;
    if (off == 0xD08)
      vtor_ = v & ~0x7Fu;
    else if (off == 0xDFC) {
      // Cycles so far are counted before TRCENA may change.
      CycAdvance();
      demcr_ = v;
    } else if (off == 0xD0C && (v >> 16) == 0x05FA && (v & 4u))
      stop_ = Stop::WatchdogReset; /* system reset request */
    break;
  }
  }
  return true;
}

/* ---- flash controller ---------------------------------------------------------------- */

void At32f425::FlashBusyFor(double us) {
  // The probe is charged the whole duration at once and finds the controller done at its deadline;
  // the core gets a deadline in the future that its status reads wait for. Example: a core sector
  // erase of 40000 us started at 100 us ends at 40100 us.
  if (!inCore_) clock_.us += us; /* the probe waits for what it starts */
  busyUntilUs_ = clock_.us + (inCore_ ? us : 0);
  // busyReads_ counts the status reads until the end; -1 under flashNeverReady never reaches 0, so
  // BUSY stays set.
  busyReads_ = cfg_.faults.flashNeverReady ? -1 : 1;
  fSts_ |= STS_BUSY;
}

uint32_t At32f425::FlashRegRead(uint32_t off) {
  switch (off) {
  case 0x00:
    return fPsr_;
  case 0x0C: {
    uint32_t sts = fSts_;
    if (sts & STS_BUSY) {
      /* The first look sees the operation running; then it is over, unless the controller is
         set to hang. The core looks in a loop until then: it skips to the end right away,
         which costs the same virtual time without emulating the loop. A look of the probe
         before the end finds it still running. */
      if (inCore_ && busyReads_ > 0 && clock_.us < busyUntilUs_) clock_.us = busyUntilUs_;
      if (clock_.us >= busyUntilUs_ && busyReads_ > 0 && --busyReads_ == 0) {
        fSts_ = (fSts_ & ~STS_BUSY) | STS_ODF;
      }
    }
    // sts was taken before the update, so the read that ends the operation still shows BUSY and
    // the next one shows ODF.
    return sts;
  }
  case 0x10:
    return fCtrl_;
  case 0x14:
    return fAddr_;
  case 0x1C:
    return fUsd_;
  case 0x74:
    return fSlibSts_;
  case 0x78:
    return fSlibRng_;
  default:
    return 0;
  }
}

void At32f425::FlashRegWrite(uint32_t off, uint32_t value) {
  switch (off) {
  case 0x00:
    fPsr_ = value & 0x37u;
    break;
  case 0x04:
    /* Two keys in order unlock; anything else locks the controller until the next reset. */
    if (keyLockout_) break;
    if (keyStage_ == 0 && value == kKey1)
      keyStage_ = 1;
    else if (keyStage_ == 1 && value == kKey2) {
      keyStage_ = 0;
      fCtrl_ &= ~CTRL_OPLK;
    } else {
      keyStage_ = 0;
      keyLockout_ = true;
    }
    break;
  case 0x08:
    if (fCtrl_ & CTRL_OPLK) break; /* the user system data unlocks only behind the main unlock */
    // Unlike the main keys, a wrong value here only restarts the sequence.
    if (usdKeyStage_ == 0 && value == kKey1)
      usdKeyStage_ = 1;
    else if (usdKeyStage_ == 1 && value == kKey2) {
      usdKeyStage_ = 0;
      fCtrl_ |= CTRL_USDULKS;
    } else {
      usdKeyStage_ = 0;
    }
    break;
  case 0x0C:
    // Writing 1 clears PRGMERR, EPPERR or ODF; BUSY cannot be cleared.
    fSts_ &= ~(value & (STS_PRGMERR | STS_EPPERR | STS_ODF));
    break; /* write 1 to clear */
  case 0x10:
    if (fCtrl_ & CTRL_OPLK) break; /* locked: writes have no effect */
    {
      uint32_t keep = fCtrl_ & CTRL_USDULKS & value; /* the unlock bit can be cleared, not set */
      // Only the listed bits are kept; setting OPLK locks the controller again, and since writes
      // are ignored while locked, only the keys can unlock it.
      fCtrl_ = (value & (CTRL_FPRGM | CTRL_SECERS | CTRL_BANKERS | CTRL_USDPRGM | CTRL_USDERS | CTRL_OPLK |
                         (1u << 10) | (1u << 12))) |
               keep;
      // ERSTR is not stored: each write with it starts the erase chosen by the bits just written,
      // e.g. SECERS | ERSTR erases the sector at fAddr_.
      if (value & CTRL_ERSTR) FlashStart();
    }
    break;
  case 0x14:
    fAddr_ = value;
    break;
  default:
    break; /* status and protection registers are read only */
  }
}

bool At32f425::IsProtectedMainSector(uint32_t sector) const {
  // Main sectors are protected only while bits 3..2 of the status read 2; the range is inclusive,
  // first in bits 10..0 and last from bit 22 up. Example: (5 << 22) | 2 protects sectors 2 to 5.
  if ((fSlibSts_ & 0xCu) != 0x8u) return false;
  uint32_t first = fSlibRng_ & 0x7FFu, last = fSlibRng_ >> 22;
  return sector >= first && sector <= last;
}

void At32f425::FlashStart() {
  const TargetFaults& f = cfg_.faults;
  // The injected erase error hits when its address lies inside the area erased.
  auto failsErase = [&](uint32_t first, uint32_t size) {
    return f.eraseError && f.eraseErrorAddr >= first && f.eraseErrorAddr - first < size;
  };
  if (fCtrl_ & CTRL_SECERS) {
    uint32_t a = fAddr_;
    if (InRange(a, 1, kFlashBase, static_cast<uint32_t>(main_.size()))) {
      // Sectors are 1 KB: an offset of 0x1234 gives sector 4, starting at kFlashBase + 0x1000.
      uint32_t sector = (a - kFlashBase) / 0x400u, first = kFlashBase + sector * 0x400u;
      // Busy starts before the checks, so a refused erase still takes its time and ends with ODF
      // beside its error bit.
      FlashBusyFor(cfg_.sectorEraseUs);
      if (IsProtectedMainSector(sector))
        fSts_ |= STS_EPPERR;
      else if (failsErase(first, 0x400))
        fSts_ |= STS_PRGMERR;
      else {
        std::fill_n(main_.begin() + (first - kFlashBase), 0x400, 0xFF);
      }
    } else if (InRange(a, 1, kBootMemBase, kBootMemSize)) {
      /* The boot memory erases as one block, whichever of its addresses is given. */
      FlashBusyFor(cfg_.sectorEraseUs);
      // Boot memory is protected when bits 3..2 read 3.
      if ((fSlibSts_ & 0xCu) == 0xCu)
        fSts_ |= STS_EPPERR;
      else if (failsErase(kBootMemBase, kBootMemSize))
        fSts_ |= STS_PRGMERR;
      else {
        std::fill(boot_.begin(), boot_.end(), 0xFF);
      }
    } else {
      // Outside main flash and boot memory the erase fails at once, with no time spent.
      FlashBusyFor(0);
      fSts_ |= STS_PRGMERR;
    }
  } else if (fCtrl_ & CTRL_BANKERS) {
    // The bank erase clears main flash and boot memory but not the user system data.
    FlashBusyFor(cfg_.bankEraseUs);
    if (fSlibSts_ & 1u)
      fSts_ |= STS_EPPERR; /* a protected area forbids the bank erase */
    else if (failsErase(kFlashBase, static_cast<uint32_t>(main_.size())) ||
             failsErase(kBootMemBase, kBootMemSize))
      fSts_ |= STS_PRGMERR;
    else {
      std::fill(main_.begin(), main_.end(), 0xFF);
      std::fill(boot_.begin(), boot_.end(), 0xFF);
    }
  } else if (fCtrl_ & CTRL_USDERS) {
    // The user system data erases only after its own unlock.
    FlashBusyFor(cfg_.userDataEraseUs);
    if (!(fCtrl_ & CTRL_USDULKS) || failsErase(kUserDataBase, kUserDataSize))
      fSts_ |= STS_PRGMERR;
    else {
      std::fill(usd_.begin(), usd_.end(), 0xFF);
    }
  }
}

// Always returns true: a flash write never faults the bus. It is ignored while locked or without
// the programming bit of its area (USDPRGM with the USD unlock for user system data, FPRGM
// otherwise).
bool At32f425::FlashCellsWrite(uint32_t addr, unsigned size, uint32_t value) {
  bool isUsd = InRange(addr, size, kUserDataBase, kUserDataSize);
  uint32_t progBit = isUsd ? CTRL_USDPRGM : CTRL_FPRGM;
  if ((fCtrl_ & CTRL_OPLK) || !(fCtrl_ & progBit) || (isUsd && !(fCtrl_ & CTRL_USDULKS))) {
    return true; /* not programming: the write has no effect */
  }
  uint8_t* p;
  if (isUsd)
    p = &usd_[addr - kUserDataBase];
  else if (InRange(addr, size, kBootMemBase, kBootMemSize))
    p = &boot_[addr - kBootMemBase];
  else
    p = &main_[addr - kFlashBase];
  // Time is charged per halfword: a byte or halfword costs one, a word two.
  const unsigned halfwords = (size + 1) / 2;
  FlashBusyFor(cfg_.programHalfwordUs * halfwords);
  bool protectedCell = false;
  if (InRange(addr, size, kFlashBase, static_cast<uint32_t>(main_.size())))
    protectedCell = IsProtectedMainSector((addr - kFlashBase) / 0x400u);
  else if (InRange(addr, size, kBootMemBase, kBootMemSize))
    protectedCell = (fSlibSts_ & 0xCu) == 0xCu;
  if (protectedCell) {
    fSts_ |= STS_EPPERR;
    return true;
  }
  const TargetFaults& f = cfg_.faults;
  // Programming only clears bits, so any byte not 0xFF, even one already holding the same value,
  // fails with PRGMERR.
  bool erased = std::all_of(p, p + size, [](uint8_t b) { return b == 0xFF; });
  if (!erased || (f.programError && f.programErrorAddr >= addr && f.programErrorAddr - addr < size)) {
    fSts_ |= STS_PRGMERR; /* the cell keeps what it holds */
    return true;
  }
  memcpy(p, &value, size);
  // The injected stuck byte stays erased after programming, with no error.
  if (f.stuckByte && f.stuckByteAddr >= addr && f.stuckByteAddr - addr < size)
    p[f.stuckByteAddr - addr] = 0xFF;
  return true;
}

/* ---- clock, watchdog ----------------------------------------------------------------- */

uint32_t At32f425::SysClockHz() const {
  // The source comes from SCLKSTS (bits 3..2), which CrmWrite updates only to a ready source: 1 is
  // HEXT, 2 the PLL, anything else HICK at 8 MHz.
  switch ((crmCfg_ >> 2) & 3u) {
  case 1:
    return cfg_.hextHz;
  case 2: {
    /* PLLRCS: HEXT (halved by PLLHEXTDIV) or HICK / 2 */
    double src = (crmCfg_ & (1u << 16)) ? cfg_.hextHz / ((crmCfg_ & (1u << 17)) ? 2.0 : 1.0) : kHickHz / 2;
    // The six-bit multiplier field joins bits 21..18 with bits 30..29 as its top two.
    uint32_t field = ((crmCfg_ >> 18) & 0xFu) | (((crmCfg_ >> 29) & 3u) << 4);
    // Values below 15 multiply by value + 2, 15 by 16, higher ones by value + 1: field 4 on HICK /
    // 2 gives 4 MHz × 6 = 24 MHz, and field 16 multiplies by 17.
    uint32_t mult = field < 15 ? field + 2 : field == 15 ? 16 : field + 1;
    return static_cast<uint32_t>(src * mult);
  }
  default:
    return static_cast<uint32_t>(kHickHz);
  }
}

uint32_t At32f425::CpuClockHz() const {
  uint32_t div = (crmCfg_ >> 4) & 0xFu;
  // Divider values below 8 leave the clock undivided; 8 to 15 shift by the table, so 9 divides by
  // 4 and 15 by 512.
  static const uint32_t shifts[8] = {1, 2, 3, 4, 6, 7, 8, 9};
  return div < 8 ? SysClockHz() : SysClockHz() >> shifts[div - 8];
}

bool At32f425::HextStable() const {
  // HEXT counts as stable 500 us after HEXTEN was set, timed from hextOnUs_.
  return (crmCtrl_ & CRM_HEXTEN) && clock_.us - hextOnUs_ >= kHextStartUs;
}

uint32_t At32f425::CrmCtrlRead() const {
  // Stored stable bits are ignored and recomputed on every read: HICK is stable while enabled, the
  // PLL when it is enabled and its source is (HICK always, HEXT once stable).
  uint32_t v = crmCtrl_ & ~(CRM_HICKSTBL | CRM_HEXTSTBL | CRM_PLLSTBL);
  if (v & CRM_HICKEN) v |= CRM_HICKSTBL;
  if (HextStable()) v |= CRM_HEXTSTBL;
  if ((v & CRM_PLLEN) && (!(crmCfg_ & CFG_PLLRCS) || HextStable()))
    v |= CRM_PLLSTBL; /* locks with its source */
  return v;
}

void At32f425::CrmWrite(uint32_t off, uint32_t value) {
  CycAdvance(); /* the cycles so far at the old clock */
  if (off == 0) {
    // The start time is taken only on a 0 to 1 change, so rewriting HEXTEN does not restart the
    // crystal.
    if (!(crmCtrl_ & CRM_HEXTEN) && (value & CRM_HEXTEN)) hextOnUs_ = clock_.us; /* the crystal starts */
    crmCtrl_ = value & ~(CRM_HICKSTBL | CRM_HEXTSTBL | CRM_PLLSTBL);
  } else if (off == 4) {
    /* The switch happens only to a stable source; SCLKSTS shows what runs. */
    uint32_t sel = value & 3u, sts = (crmCfg_ >> 2) & 3u;
    bool pllLocked = (crmCtrl_ & CRM_PLLEN) && (!(value & CFG_PLLRCS) || HextStable());
    bool ready = sel == 0 || (sel == 1 && HextStable()) || (sel == 2 && pllLocked);
    // The switch is decided at this write only: a source not ready now keeps the old SCLKSTS until
    // the register is written again.
    if (ready) sts = sel;
    crmCfg_ = (value & ~0xCu) | (sts << 2);
  }
}

void At32f425::WdtWrite(uint32_t off, uint32_t value) {
  // Checks first, so time already run counts against the old reload and divider.
  WdtCheck();
  if (off == 0) {
    // 0x5555 opens the divider and reload registers, 0xAAAA restarts the count and closes them,
    // and 0xCCCC starts the watchdog; once started, only ResetPeripherals stops it.
    switch (value & 0xFFFFu) {
    case 0x5555:
      wdtAccess_ = true;
      break;
    case 0xAAAA:
      wdtAccess_ = false;
      wdtCountedUs_ = 0;
      break;
    case 0xCCCC:
      wdtEnabled_ = true;
      wdtCountedUs_ = 0;
      break;
    default:
      break;
    }
  } else if (off == 4 && wdtAccess_) {
    // The divider and reload take writes only while opened by 0x5555.
    wdtDiv_ = value & 7u;
  } else if (off == 8 && wdtAccess_) {
    wdtRld_ = value & 0xFFFu;
  }
}

void At32f425::DebugCtrlWrite(uint32_t value) {
  WdtAdvance(); /* the time so far counts as the old setting says */
  dbgCtrl_ = value;
}

void At32f425::CycAdvance() {
  /* The core's own time may lie behind a look of the probe: count what is new only. */
  if (clock_.us <= cycSeenUs_) return;
  // Cycles count only with TRCENA, the counter enable (bit 0) and a running core; cycSeenUs_ moves
  // on regardless, so halted time is skipped. The current CPU clock is used, so callers advance
  // before changing it.
  if ((demcr_ & DEMCR_TRCENA) && (dwtCtrl_ & 1u) && running_) {
    cyc_ += (clock_.us - cycSeenUs_) * CpuClockHz() / 1e6;
    // Wraps like a 32-bit counter.
    if (cyc_ >= 4294967296.0) cyc_ = std::fmod(cyc_, 4294967296.0);
  }
  cycSeenUs_ = clock_.us;
}

uint32_t At32f425::DwtRead(uint32_t off) {
  // The control word reports four comparators in its top bits and keeps the low 24 bits written.
  if (off == 0) return 0x40000000u | (dwtCtrl_ & 0x00FFFFFFu); /* four comparators */
  if (off == 4) {
    CycAdvance();
    return static_cast<uint32_t>(std::llround(cyc_)); /* whole cycles: time * clock is not exact */
  }
  // Offsets 0xFD0 to 0xFFC index the twelve identification words.
  if (off >= 0xFD0) return kDwtIds[(off - 0xFD0) / 4];
  auto it = dwtRegs_.find(off);
  return it == dwtRegs_.end() ? 0 : it->second;
}

void At32f425::DwtWrite(uint32_t off, uint32_t value) {
  CycAdvance();
  if (off == 0)
    dwtCtrl_ = value;
  else if (off == 4)
    cyc_ = value;
  else if (off < 0xFD0)
    dwtRegs_[off] = value;
}

uint32_t At32f425::FpbRead(uint32_t off) const {
  // Only the enable bit is stored.
  if (off == 0) return (fpCtrl_ & 1u) | (6u << 4) | (2u << 8); /* six code, two literal comparators */
  if (off == 4) return fpRemap_;
  // Eight comparator words sit at offsets 0x08 to 0x24.
  if (off >= 8 && off < 8 + 4 * 8) return fpComp_[(off - 8) / 4];
  if (off >= 0xFD0) return kFpbIds[(off - 0xFD0) / 4];
  return 0;
}

void At32f425::FpbWrite(uint32_t off, uint32_t value) {
  if (off == 0) {
    if (value & 2u) fpCtrl_ = value & 1u; /* KEY must be set for the write to count */
  } else if (off == 4) {
    fpRemap_ = value & 0x1FFFFFE0u;
  } else if (off >= 8 && off < 8 + 4 * 8) {
    fpComp_[(off - 8) / 4] = value & 0xDFFFFFFDu;
  }
}

void At32f425::WdtAdvance() {
  if (clock_.us <= wdtSeenUs_) return; /* as CycAdvance */
  // The watchdog counts while enabled, unless the core is halted with DBG_WDT_PAUSE set.
  if (wdtEnabled_ && (running_ || !(dbgCtrl_ & DBG_WDT_PAUSE))) wdtCountedUs_ += clock_.us - wdtSeenUs_;
  wdtSeenUs_ = clock_.us;
}

void At32f425::WdtCheck() {
  WdtAdvance();
  if (!wdtEnabled_) return;
  // One count lasts 1e6 / (40 kHz / (4 << div)) us, with div capped at 6: div 0 gives 100 us, so
  // the reset reload 0xFFF runs out after 4096 × 100 us = 409.6 ms.
  double periodUs = 1e6 / (kLickHz / (4u << std::min<uint32_t>(wdtDiv_, 6)));
  // Expiry is only noticed when WdtCheck runs: around each core run and on each watchdog write.
  if (wdtCountedUs_ > periodUs * (wdtRld_ + 1)) stop_ = Stop::WatchdogReset;
}

/* ---- reset and run control ----------------------------------------------------------- */

void At32f425::ResetPeripherals() {
  // Restores the modelled registers to their reset values; the flash cells and RAM keep their
  // contents.
  fPsr_ = 0;
  fSts_ = 0;
  fCtrl_ = CTRL_OPLK;
  fAddr_ = 0;
  keyStage_ = usdKeyStage_ = 0;
  keyLockout_ = false;
  busyReads_ = 0;
  fSlibSts_ = cfg_.slibStatus;
  fSlibRng_ = cfg_.slibRange;
  /* The user system data register shows the loaded option bytes: FAP, then the SSB byte. */
  fUsd_ = (usd_[0] != 0xA5 ? 1u << 1 : 0) | (static_cast<uint32_t>(usd_[2]) << 2);
  // HICK is on (its stable bit is recomputed by CrmCtrlRead), with HICK as system clock and no
  // divider.
  crmCtrl_ = 0x3u;
  crmCfg_ = 0;
  plain_.clear();
  dbgCtrl_ = 0;
  vtor_ = 0;
  wdtAccess_ = false;
  wdtDiv_ = 0;
  wdtRld_ = 0xFFF;
  wdtEnabled_ = (usd_[2] & 1u) == 0; /* nWDT_ATO_EN clear: the watchdog runs from reset on */
  wdtCountedUs_ = 0;
  // The watchdog counts from now, so earlier time does not count toward a new expiry.
  wdtSeenUs_ = clock_.us;
}

void At32f425::Reset(bool halt) {
  // Cycles up to the reset are counted first.
  CycAdvance();
  ResetPeripherals();
  uint32_t sp = 0, pc = 0;
  // SP and PC come from the first two words of main flash.
  memcpy(&sp, &main_[0], 4);
  memcpy(&pc, &main_[4], 4);
  uint32_t zero = 0, xpsr = 0x01000000u;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; r++)
    api_->reg_write(uc_, r, &zero);
  api_->reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
  api_->reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
  api_->reg_write(uc_, UC_ARM_REG_BASEPRI, &zero);
  api_->reg_write(uc_, UC_ARM_REG_FAULTMASK, &zero);
  api_->reg_write(uc_, UC_ARM_REG_FPSCR, &zero);
  std::fill(std::begin(extRegs_), std::end(extRegs_), 0u);
  // The stack pointer is forced to word alignment.
  sp &= ~3u;
  api_->reg_write(uc_, UC_ARM_REG_MSP, &sp);
  api_->reg_write(uc_, UC_ARM_REG_SP, &sp);
  uint32_t lr = 0xFFFFFFFFu;
  api_->reg_write(uc_, UC_ARM_REG_LR, &lr);
  api_->reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  // The Thumb bit is cleared, as the PC holds the address; RunCore sets it again for emu_start.
  pc &= ~1u;
  api_->reg_write(uc_, UC_ARM_REG_PC, &pc);
  stop_ = Stop::None;
  running_ = !halt;
  spinning_ = !halt; /* the application lives in flash and is not executed */
  cycSeenUs_ = clock_.us;
}

int At32f425::Go(std::string& err) {
  if (running_) {
    err = "CPU is already running";
    return -1;
  }
  WdtAdvance(); /* the halted time counts as halted */
  // CycAdvance likewise skips the halted stretch before running_ turns true.
  CycAdvance();
  running_ = true;
  spinning_ = false;
  skipBpAtStart_ = true;
  // The core's time starts at the host's; the first slice runs at once and PollHalted runs the
  // next ones.
  coreUs_ = clock_.us;
  RunSlice();
  return 0;
}

int At32f425::Step(std::string& err) {
  if (running_) {
    err = "CPU is already running";
    return -1;
  }
  WdtAdvance();
  CycAdvance();
  running_ = true;
  spinning_ = false;
  skipBpAtStart_ = true;
  // The run budget of half a cycle lets exactly one instruction through: at 8 MHz it is 0.0625 us,
  // so the first passes with 0 pending and the second sees 0.125 us and stops.
  coreUs_ = clock_.us;
  /* A run that ends after the time of half an instruction: the one at the PC still starts. */
  RunCore(clock_.us + 0.5e6 / CpuClockHz());
  // The host clock moves up to the core's time, never back, and not at all for a spinning core.
  clock_.us = std::max(clock_.us, spinning_ ? clock_.us : coreUs_);
  // Halts unless a breakpoint or fault already did.
  if (running_) Halt(); /* the instruction is done (application code in flash is not executed) */
  return 0;
}

void At32f425::RunSlice() {
  if (!running_ || spinning_) return;
  double endUs = clock_.us + cfg_.runSliceUs;
  RunCore(endUs);
  /* The host has waited for the slice, or until the core stopped in it; a core that turned
     out to "run" without executing (the application in flash) takes no time of its own. */
  double seenUs = spinning_ ? coreUs_ : running_ ? endUs : std::min(coreUs_, endUs);
  // Example: a slice from 100 us ending at 150 us in which the core stops at 120 us leaves the
  // clock at 120 us.
  clock_.us = std::max(clock_.us, seenUs);
}

void At32f425::RunAlong() {
  // Catches the core up to the host clock when host-side work has moved time past it.
  if (running_ && !spinning_ && coreUs_ < clock_.us) RunCore(clock_.us);
}

void At32f425::RunCore(double untilUs) {
  // Runs nothing when halted, spinning or already at untilUs.
  if (!running_ || spinning_ || coreUs_ >= untilUs) return;
  /* While the core executes, the clock shows the core's time; the host's comes back after. */
  double hostUs = clock_.us;
  clock_.us = coreUs_;
  stop_ = Stop::None;
  WdtCheck(); /* a watchdog that ran out before the slice resets the chip before it runs */
  if (stop_ == Stop::None) {
    uint32_t pc = 0;
    api_->reg_read(uc_, UC_ARM_REG_PC, &pc);
    // Code in flash is not executed: the core spins and coreUs_ stays, so spinning costs no time.
    if (Block b = BlockAt(pc, 2); b == Block::Cells || b == Block::Alias) {
      spinning_ = true; /* application code in flash: let it "run" */
      clock_.us = hostUs;
      return;
    }
    // A PC neither in RAM nor in flash becomes a bus fault.
    if (!IsRam(pc, 2)) {
      NoteBusFault("instruction fetch", 2, pc, pc); /* nothing answers there */
    } else {
      // startPc_ is what the Code hook compares for its one skip; the rate stays at the current
      // clock until SyncClock.
      startPc_ = pc;
      pendingInstructions_ = 0;
      usPerInstruction_ = 1e6 / CpuClockHz();
      sliceEndUs_ = untilUs;
      inCore_ = true;
      yielded_ = false;
      // The Thumb bit must be set; there is no end address, timeout or count, so only emu_stop
      // from a hook or an error ends the run.
      uc_err e = api_->emu_start(uc_, pc | 1u, 0xFFFFFFFFu, 0, 0);
      inCore_ = false;
      // Cleared here because the Code hook runs only at breakpoint addresses, so a run starting
      // elsewhere leaves it set.
      skipBpAtStart_ = false;
      // Adds the run's instructions to the clock, which still shows core time.
      SyncClock();
      if (yielded_ && e == UC_ERR_OK && stop_ == Stop::None) {
        /* A loop that waits says so with YIELD: the rest of the run passes as the loop would
           spend it, without emulating it, and the core goes on after the hint next time. As
           nothing the host does lands within a run, the loop would have seen no change. */
        api_->reg_read(uc_, UC_ARM_REG_PC, &pc);
        // Skips the two-byte YIELD so the next run starts after it.
        pc += 2;
        api_->reg_write(uc_, UC_ARM_REG_PC, &pc);
        clock_.us = std::max(clock_.us, untilUs);
      }
      // A watchdog that runs out during the run resets the chip now.
      WdtCheck();
      // An error not already reported as a fault is turned into one.
      if (e != UC_ERR_OK && stop_ != Stop::Fault) {
        api_->reg_read(uc_, UC_ARM_REG_PC, &pc);
        NoteFault(Format("Core stopped: %s (PC = 0x%08X)", api_->strerror(e), pc));
      }
    }
  }
  // The core's time where it stopped, where the next run starts.
  coreUs_ = clock_.us;
  switch (stop_) {
  case Stop::Bkpt:
  case Stop::Breakpoint:
  case Stop::Fault:
    WdtAdvance();
    CycAdvance();
    running_ = false;
    break;
  case Stop::WatchdogReset:
    NoteFault(Format("Target reset by %s", "the watchdog or a system reset request"));
    // The reset leaves the core halted, with the fault text telling why.
    Reset(true);
    running_ = false;
    break;
  case Stop::None:
    break; /* the slice is used up: still running */
  }
  // The host's time comes back; callers decide how far it moves.
  clock_.us = hostUs;
}

int At32f425::PollHalted() {
  // Each poll of a running target runs one more slice; 1 means halted.
  if (running_) RunSlice();
  return running_ ? 0 : 1;
}

void At32f425::Halt() {
  // The counters are brought up to now while running_ still counts this time as running.
  WdtAdvance();
  CycAdvance();
  running_ = false;
  spinning_ = false;
}

int At32f425::SetBreakpoint(uint32_t index, uint32_t addr, std::string& err) {
  if (index >= kMaxBreakpoints) {
    err = Format("Invalid breakpoint index %u (0..%u)", index, kMaxBreakpoints - 1);
    return -1;
  }
  Breakpoint& bp = bp_[index];
  // Replacing an entry drops its old hook and flushes the old address's translation.
  if (bp.set) {
    api_->hook_del(uc_, bp.hook);
    InvalidateCode(bp.addr, 2);
  }
  // The Thumb bit is dropped so the address matches the PC seen by the Code hook.
  bp.addr = addr & ~1u;
  uc_hook h = 0;
  if (api_->hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&CoreHooks::Code), this, bp.addr,
                     bp.addr) != UC_ERR_OK) {
    // On failure the old breakpoint is already gone and the entry stays unset.
    bp.set = false;
    err = "Could not set the breakpoint";
    return -1;
  }
  bp.hook = h;
  bp.set = true;
  // Flushes blocks already translated at the address so they pick up the new hook.
  InvalidateCode(bp.addr, 2);
  return 0;
}

/* ---- probe access -------------------------------------------------------------------- */

namespace {
/* The size of the probe's next access at a with left bytes to go: words where aligned, then
   halfwords when asked for, else bytes. */
unsigned AccessSize(uint32_t a, uint32_t left, bool halfwords) {
  // Example with halfwords: a ending in 2 with 7 bytes left gives 2, then 4 at the next word, then
  // 1.
  if ((a & 3u) == 0 && left >= 4) return 4;
  if (halfwords && (a & 1u) == 0 && left >= 2) return 2;
  return 1;
}
} // namespace

bool At32f425::Answers(uint32_t addr, uint32_t numBytes, bool halfwords, uint32_t& bad) const {
  for (uint32_t i = 0; i < numBytes;) {
    uint32_t a = addr + i;
    unsigned size = AccessSize(a, numBytes - i, halfwords);
    // a < addr catches a range wrapping past 0xFFFFFFFF; bad is the first address with no answer.
    if (a < addr || BlockAt(a, size) == Block::None) {
      bad = a;
      return false;
    }
    i += size;
  }
  return true;
}

int At32f425::Read(uint32_t addr, uint32_t numBytes, uint8_t* data, std::string& err) {
  const TargetFaults& f = cfg_.faults;
  // The injected read error hits when [readErrorFirst, readErrorLast] overlaps [addr, addr +
  // numBytes): with first 0x100 and last 0x1FF, a read of 0x20 bytes at 0xF0 fails at 0x100.
  if (numBytes && f.readError && addr <= f.readErrorLast &&
      (f.readErrorFirst <= addr || f.readErrorFirst - addr < numBytes)) {
    err =
        Format("Failed to read memory @ 0x%08X: no answer from the target", std::max(addr, f.readErrorFirst));
    return -1;
  }
  // A range wholly in RAM is copied at once.
  if (IsRam(addr, numBytes)) {
    memcpy(data, &ram_[addr - kRamBase], numBytes);
    return 0;
  }
  uint32_t bad = 0;
  // The whole range is checked before any access, so nothing is read unless every access answers.
  if (!Answers(addr, numBytes, false, bad)) {
    err = Format("Failed to read memory @ 0x%08X: no memory there", bad);
    return -1;
  }
  for (uint32_t i = 0; i < numBytes;) {
    uint32_t v = 0;
    // Reads use words where aligned, else bytes.
    unsigned size = AccessSize(addr + i, numBytes - i, false);
    BusRead(addr + i, size, v);
    memcpy(data + i, &v, size);
    i += size;
  }
  return 0;
}

int At32f425::Write(uint32_t addr, uint32_t numBytes, const uint8_t* data, std::string& err) {
  if (IsRam(addr, numBytes)) {
    memcpy(&ram_[addr - kRamBase], data, numBytes);
    // The core may have translated code from these bytes.
    InvalidateCode(addr, numBytes);
    return 0;
  }
  uint32_t bad = 0;
  // Writes may use halfwords where aligned; nothing is written unless every access answers.
  if (!Answers(addr, numBytes, true, bad)) {
    err = Format("Failed to write memory @ 0x%08X: no memory there", bad);
    return -1;
  }
  for (uint32_t i = 0; i < numBytes;) {
    uint32_t v = 0;
    unsigned size = AccessSize(addr + i, numBytes - i, true);
    memcpy(&v, data + i, size);
    BusWrite(addr + i, size, v);
    i += size;
  }
  // A reset requested by the probe's writes takes effect at once; a running target keeps running
  // and a halted one stays halted.
  if (stop_ == Stop::WatchdogReset) Reset(!running_);
  return 0;
}

/* ---- registers ----------------------------------------------------------------------- */

namespace {
// xPSR masks of the APSR flags, the EPSR execution bits and the IPSR exception number.
constexpr uint32_t kXpsrApsr = 0xF80F0000u, kXpsrEpsr = 0x0700FC00u, kXpsrIpsr = 0x1FFu;
}

int At32f425::ReadReg(uint32_t index, uint32_t& value, std::string& err) {
  if (running_) {
    err = "Could not read CPU register: CPU is not halted";
    return -1;
  }
  uint32_t xpsr = 0;
  api_->reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  xpsr |= 0x01000000u; /* Unicorn keeps the Thumb state apart; this core is never without it */
  auto read = [&](int r) {
    uint32_t v = 0;
    api_->reg_read(uc_, r, &v);
    return v;
  };
  // Index map: 0 to 12 are R0 to R12, 13 SP, 14 LR, 15 PC, 16 xPSR, 17 MSP, 18 PSP, 19 always 0,
  // 20 CONTROL, FAULTMASK, BASEPRI and PRIMASK packed from the top byte down, 21 to 31 views of
  // xPSR and the masks, 32 FPSCR, 33 to 64 S0 to S31, then extRegs_ up to kNumRegs.
  if (index <= 12)
    value = read(UC_ARM_REG_R0 + static_cast<int>(index));
  else if (index == 13)
    value = read(UC_ARM_REG_SP);
  else if (index == 14)
    value = read(UC_ARM_REG_LR);
  else if (index == 15)
    value = read(UC_ARM_REG_PC);
  else if (index == 16)
    value = xpsr;
  else if (index == 17)
    value = read(UC_ARM_REG_MSP);
  else if (index == 18)
    value = read(UC_ARM_REG_PSP);
  else if (index == 19)
    value = 0;
  else if (index == 20)
    value = (read(UC_ARM_REG_CONTROL) & 0xFFu) << 24 | (read(UC_ARM_REG_FAULTMASK) & 1u) << 16 |
            (read(UC_ARM_REG_BASEPRI) & 0xFFu) << 8 | (read(UC_ARM_REG_PRIMASK) & 1u);
  else if (index == 21)
    value = xpsr & kXpsrApsr;
  else if (index == 22)
    value = xpsr & kXpsrEpsr;
  else if (index == 23)
    value = xpsr & kXpsrIpsr;
  else if (index == 24)
    value = read(UC_ARM_REG_PRIMASK) & 1u;
  else if (index == 25 || index == 28)
    value = read(UC_ARM_REG_BASEPRI) & 0xFFu;
  else if (index == 26)
    value = read(UC_ARM_REG_FAULTMASK) & 1u;
  else if (index == 27)
    value = read(UC_ARM_REG_CONTROL) & 0x7u;
  else if (index == 29)
    value = xpsr & (kXpsrApsr | kXpsrIpsr);
  else if (index == 30)
    value = xpsr & (kXpsrApsr | kXpsrEpsr);
  else if (index == 31)
    value = xpsr & (kXpsrIpsr | kXpsrEpsr);
  else if (index == 32)
    value = read(UC_ARM_REG_FPSCR);
  else if (index <= 64)
    value = read(UC_ARM_REG_S0 + static_cast<int>(index - 33));
  else if (index < kNumRegs)
    value = extRegs_[index - 65];
  else {
    err = Format("Could not read CPU register: unknown register index %u", index);
    return -1;
  }
  return 0;
}

int At32f425::WriteReg(uint32_t index, uint32_t value, std::string& err) {
  if (running_) {
    err = "Could not write CPU register: CPU is not halted";
    return -1;
  }
  auto write = [&](int r, uint32_t v) { api_->reg_write(uc_, r, &v); };
  uint32_t xpsr = 0;
  api_->reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  auto writeXpsr = [&](uint32_t mask, uint32_t v) {
    /* The core executes Thumb code only: the T bit stays set. */
    write(UC_ARM_REG_XPSR, ((xpsr & ~mask) | (v & mask)) | 0x01000000u);
  };
  // Uses the same index map as ReadReg; SP, MSP and PSP are word-aligned, the PC loses its Thumb
  // bit and index 19 ignores writes.
  if (index <= 12)
    write(UC_ARM_REG_R0 + static_cast<int>(index), value);
  else if (index == 13)
    write(UC_ARM_REG_SP, value & ~3u);
  else if (index == 14)
    write(UC_ARM_REG_LR, value);
  else if (index == 15)
    write(UC_ARM_REG_PC, value & ~1u);
  else if (index == 16)
    writeXpsr(kXpsrApsr | kXpsrEpsr | kXpsrIpsr, value);
  else if (index == 17)
    write(UC_ARM_REG_MSP, value & ~3u);
  else if (index == 18)
    write(UC_ARM_REG_PSP, value & ~3u);
  else if (index == 19) {
  } else if (index == 20) {
    // Index 20 splits by byte: PRIMASK from bit 0, BASEPRI from bits 15..8, FAULTMASK from bit 16,
    // CONTROL from bits 26..24.
    write(UC_ARM_REG_PRIMASK, value & 1u);
    write(UC_ARM_REG_BASEPRI, (value >> 8) & 0xFFu);
    write(UC_ARM_REG_FAULTMASK, (value >> 16) & 1u);
    write(UC_ARM_REG_CONTROL, (value >> 24) & 0x7u);
  } else if (index == 21)
    writeXpsr(kXpsrApsr, value);
  else if (index == 22)
    writeXpsr(kXpsrEpsr, value);
  else if (index == 23)
    writeXpsr(kXpsrIpsr, value);
  else if (index == 24)
    write(UC_ARM_REG_PRIMASK, value & 1u);
  else if (index == 25 || index == 28)
    write(UC_ARM_REG_BASEPRI, value & 0xFFu);
  else if (index == 26)
    write(UC_ARM_REG_FAULTMASK, value & 1u);
  else if (index == 27)
    write(UC_ARM_REG_CONTROL, value & 0x7u);
  else if (index == 29)
    writeXpsr(kXpsrApsr | kXpsrIpsr, value);
  else if (index == 30)
    writeXpsr(kXpsrApsr | kXpsrEpsr, value);
  else if (index == 31)
    writeXpsr(kXpsrIpsr | kXpsrEpsr, value);
  else if (index == 32)
    write(UC_ARM_REG_FPSCR, value);
  else if (index <= 64)
    write(UC_ARM_REG_S0 + static_cast<int>(index - 33), value);
  else if (index < kNumRegs)
    extRegs_[index - 65] = value;
  else {
    err = Format("Could not write CPU register: unknown register index %u", index);
    return -1;
  }
  return 0;
}

} // namespace xr
