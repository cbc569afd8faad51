// The simulated chip's JTAG debug port, bit by bit: TAP states, IR and DR scans, the debug
// port's posted reads, WAIT and sticky errors, the AHB-AP's transfers, and the core's debug
// registers, against a small target of the test's own.
#include "xrelay/servers/DebugPort.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using xr::DebugPort;

// Memory everywhere but at 0x10000000..0x1FFFFFFF, 76 registers, run control by hand.
class FakeTarget : public xr::GdbTarget {
public:
  int Attach(std::string&) override {
    running = false;
    ++attaches;
    return 0;
  }
  int ReadMem(uint32_t addr, uint32_t n, uint8_t* data, std::string& err) override {
    if (Hole(addr, n)) return Fail(err);
    reads.push_back({addr, n});
    for (uint32_t i = 0; i < n; ++i)
      data[i] = mem.count(addr + i) ? mem[addr + i] : 0;
    return 0;
  }
  int WriteMem(uint32_t addr, uint32_t n, const uint8_t* data, std::string& err) override {
    if (Hole(addr, n)) return Fail(err);
    writes.push_back({addr, n});
    for (uint32_t i = 0; i < n; ++i)
      mem[addr + i] = data[i];
    return 0;
  }
  int ReadReg(uint32_t i, uint32_t& v, std::string& err) override {
    if (running || i >= 76) return Fail(err);
    v = regs[i];
    return 0;
  }
  int WriteReg(uint32_t i, uint32_t v, std::string& err) override {
    if (running || i >= 76) return Fail(err);
    regs[i] = v;
    return 0;
  }
  int Go(std::string&) override {
    running = true;
    return 0;
  }
  int Step(std::string&) override {
    regs[15] += 2;
    ++steps;
    return 0;
  }
  int Poll(std::string& fault, std::string&) override {
    if (running && stopNext) {
      running = false;
      stopNext = false;
      fault = faultText;
    }
    return running ? 0 : 1;
  }
  void Halt() override { running = false; }
  int SetBreakpoint(uint32_t index, uint32_t addr, std::string&) override {
    bps[index] = addr;
    return 0;
  }
  int Reset(bool halt, std::string&) override {
    resets.push_back(halt);
    running = !halt;
    regs[15] = 0x08000100;
    return 0;
  }
  uint32_t Word(uint32_t addr) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i)
      v |= uint32_t{mem.count(addr + i) ? mem[addr + i] : uint8_t{0}} << (8 * i);
    return v;
  }
  void SetWord(uint32_t addr, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i)
      mem[addr + i] = uint8_t(v >> (8 * i));
  }

  std::map<uint32_t, uint8_t> mem;
  std::vector<std::pair<uint32_t, uint32_t>> reads, writes;
  uint32_t regs[76] = {};
  std::map<uint32_t, uint32_t> bps;
  std::vector<bool> resets;
  bool running = true, stopNext = false;
  std::string faultText;
  int attaches = 0, steps = 0;

private:
  static bool Hole(uint32_t addr, uint32_t n) { return addr < 0x20000000u && addr + n > 0x10000000u; }
  static int Fail(std::string& err) {
    err = "no memory there";
    return -1;
  }
};

constexpr uint32_t kCtrlStat = 0x4, kSelect = 0x8, kRdBuff = 0xC;
constexpr uint32_t kCsw = 0x00, kTar = 0x04, kDrw = 0x0C;
constexpr uint32_t kPowerUp = 0x50000000u, kStickyErr = 0x20u, kStickyOrun = 0x2u, kOrunDetect = 0x1u;
constexpr uint32_t kDhcsr = 0xE000EDF0u, kDcrsr = 0xE000EDF4u, kDcrdr = 0xE000EDF8u, kDemcr = 0xE000EDFCu,
                   kDfsr = 0xE000ED30u, kAircr = 0xE000ED0Cu;
constexpr uint32_t kKey = 0xA05F0000u, kSHalt = 1u << 17, kSRegRdy = 1u << 16, kSRetire = 1u << 24,
                   kSReset = 1u << 25;

// A JTAG host on the pins: TDO sampled with TCK low, before the rising edge.
class DebugPortTest : public ::testing::Test {
protected:
  bool Clock(bool tms, bool tdi = false) {
    Dp.Pins(false, tms, tdi);
    bool tdo = Dp.Tdo();
    Dp.Pins(true, tms, tdi);
    return tdo;
  }
  void Tms(const char* bits) {
    for (const char* p = bits; *p; ++p)
      Clock(*p == '1');
  }
  void Idle(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      Clock(false);
  }
  // From Run-Test/Idle through a shift of len bits back to Run-Test/Idle.
  uint64_t Shift(uint64_t in, unsigned len) {
    uint64_t out = 0;
    for (unsigned i = 0; i < len; ++i)
      out |= uint64_t{Clock(i == len - 1, (in >> i) & 1u)} << i;
    Tms("10");
    return out;
  }
  uint64_t ScanIr(uint32_t ir) {
    Tms("1100");
    return Shift(ir, 4);
  }
  uint64_t ScanDr(uint64_t in, unsigned len) {
    Tms("100");
    return Shift(in, len);
  }
  // One DPACC or APACC scan: the acknowledge and the result of the previous read.
  std::pair<uint32_t, uint32_t> Acc(uint32_t ir, bool read, uint32_t a, uint32_t data = 0) {
    if (Dp.Ir() != ir) ScanIr(ir);
    uint64_t out = ScanDr(uint64_t{data} << 3 | (a >> 2) << 1 | (read ? 1u : 0u), 35);
    return {uint32_t(out & 7u), uint32_t(out >> 3)};
  }
  void DpWrite(uint32_t a, uint32_t v) { Acc(DebugPort::IrDpacc, false, a, v); }
  void ApWrite(uint32_t a, uint32_t v) { Acc(DebugPort::IrApacc, false, a, v); }
  uint32_t DpRead(uint32_t a) {
    Acc(DebugPort::IrDpacc, true, a);
    return Acc(DebugPort::IrDpacc, true, kRdBuff).second;
  }
  uint32_t ApRead(uint32_t a) {
    Acc(DebugPort::IrApacc, true, a);
    return Acc(DebugPort::IrDpacc, true, kRdBuff).second;
  }
  void PowerUp() { DpWrite(kCtrlStat, kPowerUp); }
  void Write32(uint32_t addr, uint32_t v) {
    ApWrite(kCsw, 0x02);
    ApWrite(kTar, addr);
    ApWrite(kDrw, v);
  }
  uint32_t Read32(uint32_t addr) {
    ApWrite(kCsw, 0x02);
    ApWrite(kTar, addr);
    return ApRead(kDrw);
  }
  void SetUp() override { Tms("111110"); }

  FakeTarget T;
  DebugPort Dp{T};
};

TEST_F(DebugPortTest, TapWalksAllSixteenStatesAndFiveTmsHighAlwaysReset) {
  using S = DebugPort::Tap;
  // From Run-Test/Idle, one TMS bit at a time, through every state of the controller.
  const struct {
    bool tms;
    S state;
  } walk[] = {{1, S::SelectDr}, {0, S::CaptureDr}, {0, S::ShiftDr},  {1, S::Exit1Dr},   {0, S::PauseDr},
              {1, S::Exit2Dr},  {0, S::ShiftDr},   {1, S::Exit1Dr},  {1, S::UpdateDr},  {1, S::SelectDr},
              {1, S::SelectIr}, {0, S::CaptureIr}, {0, S::ShiftIr},  {1, S::Exit1Ir},   {0, S::PauseIr},
              {1, S::Exit2Ir},  {0, S::ShiftIr},   {1, S::Exit1Ir},  {1, S::UpdateIr},  {0, S::Idle},
              {1, S::SelectDr}, {1, S::SelectIr},  {1, S::Reset},    {1, S::Reset},     {0, S::Idle}};
  ASSERT_EQ(Dp.State(), S::Idle);
  for (size_t i = 0; i < std::size(walk); ++i) {
    Clock(walk[i].tms);
    EXPECT_EQ(Dp.State(), walk[i].state) << "step " << i;
  }
  for (const char* path : {"1", "10", "100", "1000", "11000", "1101", "11010"}) {
    Tms("0");
    Tms(path);
    Tms("11111");
    EXPECT_EQ(Dp.State(), S::Reset) << path;
    Tms("0");
  }
  // TCK held high or low clocks nothing; TRST resets the controller and the instruction.
  Dp.Pins(false, true, false);
  Dp.Pins(false, true, false);
  EXPECT_EQ(Dp.State(), S::Idle);
  ScanIr(DebugPort::IrBypass);
  Tms("1");
  Dp.Resets(true, false);
  EXPECT_EQ(Dp.State(), S::Reset);
  EXPECT_EQ(Dp.Ir(), DebugPort::IrIdcode);
  Dp.Resets(false, false);
}

TEST_F(DebugPortTest, InstructionsSelectIdcodeBypassAndTheAccessRegisters) {
  // After reset the IDCODE instruction is in force without an IR scan.
  EXPECT_EQ(ScanDr(0, 32), DebugPort::kIdcode);
  // The IR captures 0b0001, and shifts what was put in.
  EXPECT_EQ(ScanIr(DebugPort::IrBypass), 0x1u);
  EXPECT_EQ(Dp.Ir(), DebugPort::IrBypass);
  // Bypass and every undefined instruction: one bit of delay, captured 0.
  for (uint32_t ir : {0xFu, 0x0u, 0x3u, 0x9u, 0xCu}) {
    ScanIr(ir);
    EXPECT_EQ(ScanDr(0xB, 5), 0x16u) << "IR 0x" << std::hex << ir;
  }
  ScanIr(DebugPort::IrIdcode);
  EXPECT_EQ(ScanDr(0, 32), DebugPort::kIdcode);
  // Pause-DR in the middle of a scan keeps the bits.
  Tms("100");
  uint64_t out = 0;
  for (unsigned i = 0; i < 16; ++i)
    out |= uint64_t{Clock(i == 15)} << i;
  Tms("010"); // Pause-DR, Exit2-DR, Shift-DR
  for (unsigned i = 16; i < 32; ++i)
    out |= uint64_t{Clock(i == 31)} << i;
  Tms("10");
  EXPECT_EQ(out, DebugPort::kIdcode);
}

TEST_F(DebugPortTest, DebugPortReadsArePostedAndPowerUpIsAcknowledged) {
  // The first scan returns the result of the read before it; RDBUFF gives it without a new one.
  auto [ack, prev] = Acc(DebugPort::IrDpacc, true, kCtrlStat);
  EXPECT_EQ(ack, DebugPort::AckOk);
  auto r = Acc(DebugPort::IrDpacc, true, kRdBuff);
  EXPECT_EQ(r.second, 0u) << "nothing requested yet";
  PowerUp();
  EXPECT_EQ(DpRead(kCtrlStat), 0xF0000000u) << "both power-up requests acknowledged";
  EXPECT_EQ(Acc(DebugPort::IrDpacc, true, kRdBuff).second, 0xF0000000u) << "RDBUFF holds the last result";
  DpWrite(kCtrlStat, kPowerUp | 1u << 26);
  EXPECT_EQ(DpRead(kCtrlStat), 0xFC000000u) << "the debug reset request acknowledged";
  DpWrite(kSelect, 0x000000F0u);
  EXPECT_EQ(DpRead(kSelect), 0xF0u);
  EXPECT_EQ(DpRead(0x0), DebugPort::kIdcode);
  // Two reads back to back: each scan carries the result of the one before.
  Acc(DebugPort::IrDpacc, true, kSelect);
  EXPECT_EQ(Acc(DebugPort::IrDpacc, true, kCtrlStat).second, 0xF0u);
  EXPECT_EQ(Acc(DebugPort::IrDpacc, true, kRdBuff).second, 0xFC000000u);
}

TEST_F(DebugPortTest, AccessPortIdentifiesItselfAndOthersReadZero) {
  PowerUp();
  DpWrite(kSelect, 0xF0);
  EXPECT_EQ(ApRead(0xC), DebugPort::kApIdr); // IDR at 0xFC
  EXPECT_EQ(ApRead(0x8), DebugPort::kRomTable | 3u);
  EXPECT_EQ(ApRead(0x4), 0u) << "CFG: little endian";
  DpWrite(kSelect, 0x010000F0);
  EXPECT_EQ(ApRead(0xC), 0u) << "no second access port";
  DpWrite(kSelect, 0);
  // The ROM table lists SCS, DWT and FPB and ends; it identifies as a ROM table.
  EXPECT_EQ(Read32(DebugPort::kRomTable), 0xFFF0F003u);
  EXPECT_EQ(Read32(DebugPort::kRomTable + 0xC), 0u);
  EXPECT_EQ(Read32(DebugPort::kRomTable + 0xFF4), 0x10u);
}

TEST_F(DebugPortTest, MemoryTransfersBySizeWithByteLanesAndAutoIncrement) {
  PowerUp();
  const struct {
    uint32_t csw, tar;
    std::vector<uint32_t> drw; // as written on the bus lanes
    uint32_t word0, word1;     // the two words at 0x20000000 afterwards
    uint32_t tarAfter;
  } cases[] = {
      {0x12, 0x20000000, {0x11223344, 0x55667788}, 0x11223344, 0x55667788, 0x20000008},
      {0x11, 0x20000002, {0xAAAA0000, 0x0000BBBB}, 0xAAAA0000, 0x0000BBBB, 0x20000006},
      {0x10, 0x20000001, {0x0000CC00, 0x00DD0000, 0xEE000000, 0x000000FF}, 0xEEDDCC00u, 0xFF,
       0x20000005},
      {0x02, 0x20000004, {0x12345678, 0x9ABCDEF0}, 0, 0x9ABCDEF0, 0x20000004}, // no increment
  };
  for (const auto& c : cases) {
    T.mem.clear();
    ApWrite(kCsw, c.csw);
    ApWrite(kTar, c.tar);
    for (uint32_t v : c.drw)
      ApWrite(kDrw, v);
    EXPECT_EQ(T.Word(0x20000000), c.word0) << "CSW 0x" << std::hex << c.csw;
    EXPECT_EQ(T.Word(0x20000004), c.word1) << "CSW 0x" << std::hex << c.csw;
    EXPECT_EQ(ApRead(kTar), c.tarAfter) << "CSW 0x" << std::hex << c.csw;
  }
  // Reads put the data on the lanes of the address.
  T.SetWord(0x20000010, 0x44332211);
  ApWrite(kCsw, 0x10);
  ApWrite(kTar, 0x20000012);
  EXPECT_EQ(ApRead(kDrw), 0x00330000u);
  EXPECT_EQ(ApRead(kDrw), 0x44000000u);
  ApWrite(kCsw, 0x11);
  ApWrite(kTar, 0x20000012);
  EXPECT_EQ(ApRead(kDrw), 0x44330000u);
  // The banked registers reach the four words of TAR's 16-byte block, without increment.
  T.SetWord(0x20000018, 0xCAFEF00D);
  ApWrite(kCsw, 0x12);
  ApWrite(kTar, 0x20000014);
  DpWrite(kSelect, 0x10);
  EXPECT_EQ(ApRead(0x8), 0xCAFEF00Du); // BD2
  DpWrite(kSelect, 0);
  EXPECT_EQ(ApRead(kTar), 0x20000014u);
  // Auto-increment crosses 1 KB boundaries (debuggers of a Cortex-M4 count on 4 KB) and stays
  // in its 4 KB page; packed transfers are refused (read back as off).
  ApWrite(kTar, 0x200003FC);
  ApWrite(kDrw, 1);
  EXPECT_EQ(ApRead(kTar), 0x20000400u);
  ApWrite(kTar, 0x20000FFC);
  ApWrite(kDrw, 1);
  EXPECT_EQ(ApRead(kTar), 0x20000000u);
  ApWrite(kCsw, 0x20);
  EXPECT_EQ(ApRead(kCsw) & 0x37u, 0x00u);
  ApWrite(kCsw, 0x13);
  EXPECT_EQ(ApRead(kCsw) & 0x37u, 0x10u) << "64-bit size is not offered: the size stays";
}

TEST_F(DebugPortTest, BusErrorsAndMissingPowerAreStickyUntilWrittenWithOne) {
  // Before the debug power-up the access port does nothing and reports a sticky error.
  ApWrite(kTar, 0x20000000);
  DpWrite(kCtrlStat, 0);
  EXPECT_EQ(DpRead(kCtrlStat) & kStickyErr, kStickyErr);
  DpWrite(kCtrlStat, kPowerUp | kStickyErr);
  EXPECT_EQ(DpRead(kCtrlStat) & kStickyErr, 0u);
  // A failed bus access: sticky, and the transfers behind it are not done.
  Write32(0x10000000, 1);
  EXPECT_EQ(DpRead(kCtrlStat) & kStickyErr, kStickyErr);
  T.writes.clear();
  Write32(0x20000000, 0xDEADBEEF);
  EXPECT_TRUE(T.writes.empty());
  EXPECT_EQ(T.Word(0x20000000), 0u);
  DpWrite(kCtrlStat, kPowerUp); // writing 0 leaves it
  EXPECT_EQ(DpRead(kCtrlStat) & kStickyErr, kStickyErr);
  DpWrite(kCtrlStat, kPowerUp | kStickyErr);
  Write32(0x20000000, 0xDEADBEEF);
  EXPECT_EQ(T.Word(0x20000000), 0xDEADBEEFu);
  EXPECT_EQ(Read32(0x1FFFFFFC), 0u);
  EXPECT_EQ(DpRead(kCtrlStat) & kStickyErr, kStickyErr) << "a failed read too";
  DpWrite(kCtrlStat, kPowerUp | kStickyErr);
  ApWrite(kCsw, 0x02);
  ApWrite(kTar, 0x20000002);
  ApWrite(kDrw, 5);
  EXPECT_EQ(DpRead(kCtrlStat) & kStickyErr, kStickyErr) << "a word at an unaligned address";
}

TEST_F(DebugPortTest, BusyAccessPortAnswersWaitAndDropsTheRequest) {
  PowerUp();
  Dp.SetApLatency(20);
  ApWrite(kCsw, 0x12);
  ApWrite(kTar, 0x20000000);
  ApWrite(kDrw, 0x11111111);
  // The next scan comes before the transfer's clocks have passed: WAIT, and nothing done.
  auto r = Acc(DebugPort::IrApacc, false, kDrw, 0x22222222);
  EXPECT_EQ(r.first, DebugPort::AckWait);
  Idle(20);
  r = Acc(DebugPort::IrApacc, true, kTar);
  EXPECT_EQ(r.first, DebugPort::AckOk);
  EXPECT_EQ(Acc(DebugPort::IrDpacc, true, kRdBuff).second, 0x20000004u) << "the waited write did not happen";
  EXPECT_EQ(T.Word(0x20000004), 0u);
  // With overrun detection a WAIT is sticky and stops the access port.
  DpWrite(kCtrlStat, kPowerUp | kOrunDetect);
  ApWrite(kDrw, 0x33333333);
  EXPECT_EQ(Acc(DebugPort::IrDpacc, true, kCtrlStat).first, DebugPort::AckWait);
  Idle(20);
  EXPECT_EQ(DpRead(kCtrlStat) & kStickyOrun, kStickyOrun);
  ApWrite(kDrw, 0x44444444);
  Idle(20);
  EXPECT_EQ(T.Word(0x20000008), 0u);
  DpWrite(kCtrlStat, kPowerUp | kStickyOrun);
  EXPECT_EQ(DpRead(kCtrlStat) & kStickyOrun, 0u);
  // ABORT ends a transfer in progress at once.
  ApWrite(kDrw, 0x55555555);
  Acc(DebugPort::IrAbort, false, 0, 1);
  EXPECT_EQ(Acc(DebugPort::IrDpacc, true, kCtrlStat).first, DebugPort::AckOk);
  EXPECT_EQ(T.Word(0x20000008), 0x55555555u);
}

TEST_F(DebugPortTest, CoreHaltsRunsAndStepsThroughDhcsr) {
  PowerUp();
  EXPECT_EQ(T.attaches, 1);
  uint32_t d = Read32(kDhcsr);
  EXPECT_EQ(d & (kSHalt | kSRegRdy | 3u), kSHalt | kSRegRdy | 3u) << "taken under debug, halted";
  // Without the key a write does nothing.
  Write32(kDhcsr, 0x1);
  EXPECT_FALSE(T.running);
  Write32(kDhcsr, kKey | 0x1);
  EXPECT_TRUE(T.running);
  d = Read32(kDhcsr);
  EXPECT_EQ(d & kSHalt, 0u);
  EXPECT_EQ(d & kSRetire, kSRetire);
  Write32(kDhcsr, kKey | 0x3);
  EXPECT_FALSE(T.running);
  EXPECT_EQ(Read32(kDhcsr) & kSHalt, kSHalt);
  EXPECT_EQ(Read32(kDfsr) & 1u, 1u) << "DFSR: halted on request";
  Write32(kDfsr, 0x1F);
  EXPECT_EQ(Read32(kDfsr), 0u);
  // A step executes one instruction and halts again.
  T.regs[15] = 0x20000100;
  Write32(kDhcsr, kKey | 0x5);
  EXPECT_EQ(T.steps, 1);
  EXPECT_FALSE(T.running);
  EXPECT_EQ(Read32(kDhcsr) & (kSHalt | kSRetire), kSHalt | kSRetire);
  EXPECT_EQ(Read32(kDhcsr) & kSRetire, 0u) << "S_RETIRE_ST clears when read";
  // A core that stops by itself shows it on the next look, with the reason in DFSR.
  Write32(kDhcsr, kKey | 0x1);
  T.stopNext = true;
  EXPECT_EQ(Read32(kDhcsr) & kSHalt, kSHalt);
  EXPECT_EQ(Read32(kDfsr) & 2u, 2u) << "DFSR: breakpoint";
  // Clearing C_DEBUGEN lets a halted core go.
  Write32(kDhcsr, kKey);
  EXPECT_TRUE(T.running);
}

TEST_F(DebugPortTest, CoreRegistersTransferThroughDcrsrAndDcrdr) {
  PowerUp();
  const struct {
    uint32_t sel, index;
  } regs[] = {{0, 0}, {12, 12}, {13, 13}, {15, 15}, {16, 16}, {17, 17}, {18, 18}, {20, 20}, {33, 32}, {64, 33},
              {69, 38}, {95, 64}};
  for (const auto& r : regs) {
    T.regs[r.index] = 0x1000 + r.sel;
    Write32(kDcrsr, r.sel);
    EXPECT_EQ(Read32(kDhcsr) & kSRegRdy, kSRegRdy);
    EXPECT_EQ(Read32(kDcrdr), 0x1000 + r.sel) << "REGSEL " << r.sel;
    Write32(kDcrdr, 0x2000 + r.sel);
    Write32(kDcrsr, r.sel | 1u << 16);
    EXPECT_EQ(T.regs[r.index], 0x2000 + r.sel) << "REGSEL " << r.sel;
  }
  // While the core runs nothing is transferred and S_REGRDY is clear.
  Write32(kDhcsr, kKey | 0x1);
  Write32(kDcrdr, 0x77);
  Write32(kDcrsr, 0 | 1u << 16);
  EXPECT_EQ(Read32(kDhcsr) & kSRegRdy, 0u);
  EXPECT_EQ(T.regs[0], 0x2000u);
}

TEST_F(DebugPortTest, ResetThroughAircrHonoursVectorCatchAndIsReportedOnce) {
  PowerUp();
  // Without the key nothing happens.
  Write32(kAircr, 0x4);
  EXPECT_TRUE(T.resets.empty());
  Write32(kDemcr, 0x01000001); // TRCENA, VC_CORERESET
  Write32(kAircr, 0x05FA0004);
  ASSERT_EQ(T.resets.size(), 1u);
  EXPECT_TRUE(T.resets[0]) << "vector catch: halted at the reset vector";
  uint32_t d = Read32(kDhcsr);
  EXPECT_EQ(d & (kSHalt | kSReset), kSHalt | kSReset);
  EXPECT_EQ(Read32(kDhcsr) & kSReset, 0u) << "S_RESET_ST clears when read";
  EXPECT_EQ(Read32(kDfsr) & 8u, 8u) << "DFSR: vector catch";
  Write32(kDemcr, 0x01000000);
  Write32(kAircr, 0x05FA0001); // VECTRESET
  ASSERT_EQ(T.resets.size(), 2u);
  EXPECT_FALSE(T.resets[1]);
  EXPECT_EQ(Read32(kDhcsr) & (kSHalt | kSReset), kSReset) << "running after the reset";
  // SRST: leaving it resets the chip.
  Dp.Resets(false, true);
  Dp.Resets(false, false);
  EXPECT_EQ(T.resets.size(), 3u);
}

TEST_F(DebugPortTest, FlashPatchComparatorsBecomeBreakpoints) {
  PowerUp();
  Write32(kDhcsr, kKey | 0x3);
  Write32(0xE0002008, 0x08000101);      // comparator 0: 0x08000100, lower halfword
  Write32(0xE000200C, 0x88000205);      // comparator 1: 0x08000206, upper halfword
  EXPECT_EQ(T.bps[0], 0xFFFFFFFEu) << "the unit is off";
  Write32(0xE0002000, 0x1);             // without KEY: stays off
  EXPECT_EQ(T.bps[0], 0xFFFFFFFEu);
  Write32(0xE0002000, 0x3);
  EXPECT_EQ(T.bps[0], 0x08000100u);
  EXPECT_EQ(T.bps[1], 0x08000206u);
  EXPECT_EQ(T.Word(0xE000200C), 0x88000205u) << "the registers read back";
  // Resuming at a breakpoint stops before the instruction.
  T.regs[15] = 0x08000206;
  Write32(kDhcsr, kKey | 0x1);
  EXPECT_FALSE(T.running);
  EXPECT_EQ(Read32(kDhcsr) & kSHalt, kSHalt);
  EXPECT_EQ(Read32(kDfsr) & 2u, 2u);
  Write32(0xE000200C, 0);
  EXPECT_EQ(T.bps[1], 0xFFFFFFFEu);
  Write32(kDhcsr, kKey | 0x1);
  EXPECT_TRUE(T.running);
}

} // namespace
