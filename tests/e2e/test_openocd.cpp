// An unmodified OpenOCD between the debuggers and the simulated AT32F425: the simulator's JTAG
// debug port serves the remote bit-bang protocol (xrelay-bitbang, a process of its own with its
// own chip), OpenOCD drives it as a Cortex-M behind a JTAG-DP, and gdb-multiarch and the
// program reach the chip through OpenOCD's GDB port. Every process a test starts is ended on
// every way out of it, and every wait is bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimProjectE2E.h"
#include "tests/GdbServerProcess.h"
#include "tests/OpenOcdProcess.h"
#include "tests/Loopback.h"
#include "tests/TestFiles.h"

namespace {

class OpenOcdE2E : public SimProjectE2E {
protected:
  void SetUp() override {
    if (!HaveOpenOcd()) GTEST_SKIP() << "openocd is not installed: the debug port is not tested through it";
    SimProjectE2E::SetUp();
    if (HasFatalFailure()) return;
    Bitbang = std::make_unique<GdbServerProcess>(XRELAY_BITBANG, std::vector<std::string>{"--port", "0"},
                                                 Home.Path("server"));
    ASSERT_NE(Bitbang->Port, 0) << Bitbang->Out;
    OpenOcd = std::make_unique<OpenOcdProcess>(Bitbang->Port, Home.Dir);
    ASSERT_NE(OpenOcd->Gdb, 0) << ReadAll(OpenOcd->Log);
    // the program reaches OpenOCD through the project's TCP/IP connection; a GDB server measures
    // no clock: the chip's clock after reset is given
    std::string Text = ReadAll(Project);
    Replace(&Text, "  UseAutoSpeed = ", "  UseAutoSpeed = 0");
    Replace(&Text, "  ClockSpeed = ", "  ClockSpeed = 8000000");
    Replace(&Text, "  ConnectMode = ", "  ConnectMode = 2");
    Replace(&Text, "  HostName = ", "  HostName = \"127.0.0.1:" + std::to_string(OpenOcd->Gdb) + "\"");
    WriteAll(Project, Text);
  }
  void TearDown() override {
    OpenOcd.reset(); // before the bit-bang server it talks to
    Bitbang.reset();
  }
  // gdb-multiarch in batch mode on OpenOCD's GDB port with the commands; its output.
  std::string Gdb(const std::vector<std::string>& Commands) {
    std::string Cmd =
        "timeout 120 gdb-multiarch -batch -nx -ex 'set pagination off' -ex 'target extended-remote "
        "127.0.0.1:" +
        std::to_string(OpenOcd->Gdb) + "'";
    for (const auto& c : Commands)
      Cmd += " -ex '" + c + "'";
    std::string Out = Home.Path("gdb.out");
    std::system((Cmd + " > '" + Out + "' 2>&1 < /dev/null").c_str());
    return ReadAll(Out);
  }
  std::string Data(const std::string& Name, size_t Size, uint8_t Seed) {
    std::string Bytes(Size, '\0');
    for (size_t i = 0; i < Size; i++)
      Bytes[i] = char(i * 7 + Seed + (i >> 8));
    std::string Path = Home.Path(Name);
    WriteAll(Path, Bytes);
    return Path;
  }
  static bool Has(const TForgeRun& r, const std::string& Text) {
    return r.Out.find(Text) != std::string::npos;
  }
  std::unique_ptr<GdbServerProcess> Bitbang;
  std::unique_ptr<OpenOcdProcess> OpenOcd;
};

} // namespace

// OpenOCD finds the TAP by its IDCODE, and its examine finds a Cortex-M4 with the FPB's six
// breakpoints and the DWT's four watchpoints.
TEST_F(OpenOcdE2E, OpenOcdExaminesTheChip) {
  std::string Log = ReadAll(OpenOcd->Log);
  EXPECT_NE(Log.find("tap/device found: 0x4ba00477"), std::string::npos) << Log;
  EXPECT_NE(Log.find("Cortex-M4 r0p1 processor detected"), std::string::npos) << Log;
  EXPECT_NE(Log.find("target has 6 breakpoints, 4 watchpoints"), std::string::npos) << Log;
}

// gdb-multiarch through OpenOCD: halt, registers and memory, a single step, and a continue that
// ends at a breakpoint instruction; a program of three instructions in RAM shows each.
TEST_F(OpenOcdE2E, GdbHaltsReadsStepsAndContinues) {
  std::string Out = Gdb({"monitor halt", "set {int}0x20000000 = 0xBF00202A", // movs r0,#42; nop
                         "set {int}0x20000004 = 0xBE003001",                 // adds r0,#1; bkpt
                         "x/2wx 0x20000000", "set $pc = 0x20000000", "set $r0 = 0", "stepi",
                         "info registers r0 pc", "continue", "info registers r0 pc"});
  EXPECT_NE(Out.find("0x20000000:\t0xbf00202a\t0xbe003001"), std::string::npos) << Out;
  size_t Step = Out.find("r0             0x2a");
  EXPECT_NE(Step, std::string::npos) << "the step executed the first instruction\n" << Out;
  EXPECT_NE(Out.find("pc             0x20000002"), std::string::npos) << Out;
  EXPECT_NE(Out.find("SIGTRAP"), std::string::npos) << Out;
  EXPECT_NE(Out.find("r0             0x2b"), std::string::npos) << "continue ran to the breakpoint\n" << Out;
  EXPECT_NE(Out.find("pc             0x20000006"), std::string::npos) << Out;
}

// The program through OpenOCD's GDB port: -auto programs a data file, a second process verifies
// it, and -readrange reads a part of it back.
TEST_F(OpenOcdE2E, ProgramVerifyAndReadBack) {
  std::string File = Data("fw.bin", 0x2400, 5);
  TForgeRun r = Run({"-open" + File + ",0x08000000", "-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << ReadAll(OpenOcd->Log);
  EXPECT_TRUE(Has(r, "Target erased, programmed and verified successfully")) << r.Out;

  r = Run({"-open" + File + ",0x08000000", "-verify"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;

  std::string Out = Home.Path("back.bin");
  r = Run({"-readrange0x08001000,0x080013FF", "-saveas" + Out});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(ReadAll(Out), ReadAll(File).substr(0x1000, 0x400));
}

// Start application through OpenOCD leaves the core running: OpenOCD's state of the target, and
// DHCSR with S_HALT clear.
TEST_F(OpenOcdE2E, StartApplicationLeavesTheCoreRunning) {
  // a vector table first, so that the started application runs from flash
  std::string File = Data("fw.bin", 0x400, 5);
  std::string Bytes = ReadAll(File);
  Bytes.replace(0, 8, std::string("\x00\x10\x00\x20\x01\x01\x00\x08", 8));
  WriteAll(File, Bytes);
  TForgeRun r = Run({"-open" + File + ",0x08000000", "-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;

  r = Run({"-startapp"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Target application started")) << r.Out;
  std::string State;
  for (int i = 0; i < 100 && State != "running"; i++) {
    State = OpenOcd->Tcl("at32.cpu curstate");
    if (State != "running") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(State, "running") << ReadAll(OpenOcd->Log);
  std::string Dhcsr = OpenOcd->Tcl("read_memory 0xE000EDF0 32 1");
  EXPECT_EQ(std::stoul(Dhcsr.empty() ? "0" : Dhcsr, nullptr, 0) & (1u << 17), 0u) << Dhcsr;
}

// Production cycles through OpenOCD that end with start application: each one programs, verifies
// and starts the board with exit code 0, and the core runs afterwards. Starting reaches the
// server again right after the cycle let it go, and OpenOCD serves one GDB client at a time: a
// second connection while it still holds the first is rejected.
TEST_F(OpenOcdE2E, ProductionCyclesStartTheApplicationEveryTime) {
  std::string Text = ReadAll(Project);
  Replace(&Text, "  AutoPerformsStartApp = ", "  AutoPerformsStartApp = 1");
  WriteAll(Project, Text);
  std::string File = Data("fw.bin", 0x400, 9);
  std::string Bytes = ReadAll(File);
  Bytes.replace(0, 8, std::string("\x00\x10\x00\x20\x01\x01\x00\x08", 8)); // runs from flash
  WriteAll(File, Bytes);
  for (int Cycle = 0; Cycle < 20; Cycle++) {
    TForgeRun r = Run({"-open" + File + ",0x08000000", "-auto"});
    ASSERT_EQ(r.ExitCode, 0) << "cycle " << Cycle << "\n" << r.Out << ReadAll(OpenOcd->Log);
    ASSERT_TRUE(Has(r, "Target application started")) << "cycle " << Cycle << "\n" << r.Out;
    std::string State;
    for (int i = 0; i < 100 && State != "running"; i++) {
      State = OpenOcd->Tcl("at32.cpu curstate");
      if (State != "running") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(State, "running") << "cycle " << Cycle << "\n" << ReadAll(OpenOcd->Log);
  }
}

// A project with the automatic CPU clock (what a new project for a device has) programs through
// OpenOCD: the probe cannot measure the clock over the GDB protocol, so the project's clock is
// taken where it gives one, else the clock is measured on the target with its cycle counter, and
// the log says which.
TEST_F(OpenOcdE2E, TheAutomaticClockIsNoRefusal) {
  struct Case {
    const char* ClockSpeed;
    const char* Line;
  } Cases[] = {
      {"0", " kHz (measured on the target with its cycle counter)"},
      {"0x7A1200",
       "CPU clock frequency: 8000 kHz (the project's, not measured: the probe cannot measure it)"},
  };
  std::string File = Data("fw.bin", 0x400, 3);
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.ClockSpeed);
    std::string Text = ReadAll(Project);
    Replace(&Text, "  UseAutoSpeed = ", "  UseAutoSpeed = 1");
    Replace(&Text, "  ClockSpeed = ", std::string("  ClockSpeed = ") + c.ClockSpeed);
    WriteAll(Project, Text);
    TForgeRun r = Run({"-connect", "-open" + File + ",0x08000000", "-auto"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, c.Line)) << r.Out;
    EXPECT_FALSE(Has(r, "Auto detection of CPU clock")) << r.Out;
  }
}

namespace {

// The program starts OpenOCD itself: the project's TCP/IP connection names "openocd" and its
// arguments (the board's configuration, here the simulated chip behind xrelay-bitbang).
class StartedOpenOcdE2E : public SimProjectE2E {
protected:
  void SetUp() override {
    if (!HaveOpenOcd()) GTEST_SKIP() << "openocd is not installed: the debug port is not tested through it";
    SimProjectE2E::SetUp();
    if (HasFatalFailure()) return;
    Bitbang = std::make_unique<GdbServerProcess>(XRELAY_BITBANG, std::vector<std::string>{"--port", "0"},
                                                 Home.Path("server"));
    ASSERT_NE(Bitbang->Port, 0) << Bitbang->Out;
    Cfg = Home.Path("board cfg/at32.cfg"); // a blank in the path: the argument is quoted
    std::system(("mkdir -p '" + Home.Path("board cfg") + "'").c_str());
    WriteAll(Cfg, "adapter driver remote_bitbang\n"
                  "remote_bitbang host 127.0.0.1\n"
                  "remote_bitbang port " +
                      std::to_string(Bitbang->Port) +
                      "\n"
                      "transport select jtag\n"
                      "jtag newtap at32 cpu -irlen 4 -expected-id 0x4ba00477\n"
                      "dap create at32.dap -chain-position at32.cpu\n"
                      "target create at32.cpu cortex_m -dap at32.dap\n");
    std::string Text = ReadAll(Project);
    Replace(&Text, "  ConnectMode = ", "  ConnectMode = 2");
    Replace(&Text, "  HostName = ", "  HostName = \"openocd -f '" + Cfg + "'\"");
    Replace(&Text, "  AutoPerformsStartApp = ", "  AutoPerformsStartApp = 1");
    WriteAll(Project, Text);
  }
  // Whether an OpenOCD on this test's configuration still runs.
  bool OpenOcdLeft() const {
    // the pattern does not match the command line of the shell that runs pgrep
    return std::system(("pgrep -f '^[^ ]*openocd .*" + Cfg + "' >/dev/null").c_str()) == 0;
  }
  std::unique_ptr<GdbServerProcess> Bitbang;
  std::string Cfg;
};

} // namespace

// One command programs the board: OpenOCD is started with the project's arguments, its output
// goes into the log, and it ends with the run; a verify in a new process starts it again. The
// started application runs afterwards (an OpenOCD attached then finds the core running).
TEST_F(StartedOpenOcdE2E, OneCommandProgramsVerifiesAndStartsTheBoard) {
  std::string Bytes(0x400, '\0');
  for (size_t i = 0; i < Bytes.size(); i++)
    Bytes[i] = char(i * 13 + 1);
  Bytes.replace(0, 8, std::string("\x00\x10\x00\x20\x01\x01\x00\x08", 8));
  std::string File = Home.Path("fw.bin");
  WriteAll(File, Bytes);
  TForgeRun r = Run({"-v", "-open" + File + ",0x08000000", "-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_NE(r.Out.find("Target application started"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("OpenOCD: Info : [at32.cpu] Cortex-M4 r0p1 processor detected"), std::string::npos)
      << r.Out;
  EXPECT_FALSE(OpenOcdLeft());
  {
    OpenOcdProcess Look(Bitbang->Port, Home.Dir);
    ASSERT_NE(Look.Gdb, 0) << ReadAll(Look.Log);
    EXPECT_EQ(Look.Tcl("at32.cpu curstate"), "running") << ReadAll(Look.Log);
  }

  r = Run({"-open" + File + ",0x08000000", "-verify"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_FALSE(OpenOcdLeft());

  // The same from the command line alone, over a project that names the USB probe (whose chip
  // was never programmed: a verify there would fail).
  std::string Text = ReadAll(Project);
  Replace(&Text, "  ConnectMode = ", "  ConnectMode = 0");
  WriteAll(Project, Text);
  for (auto Args : {std::vector<std::string>{"-openocd-f '" + Cfg + "'"},
                    std::vector<std::string>{"-openocd", "-f '" + Cfg + "'"}}) {
    Args.insert(Args.end(), {"-open" + File + ",0x08000000", "-verify"});
    r = Run(Args);
    EXPECT_EQ(r.ExitCode, 0) << Args[0] << "\n" << r.Out;
    EXPECT_FALSE(OpenOcdLeft());
  }
  r = Run({"-openocd", "-open" + File + ",0x08000000", "-verify"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_NE(r.Out.find("-openocd: no arguments for OpenOCD"), std::string::npos) << r.Out;
}

// OpenOCD that is missing, that ends at once (a configuration it cannot read), or whose
// arguments cannot be split: a clear error, exit code 1, nothing left running.
TEST_F(StartedOpenOcdE2E, OpenOcdThatCannotServeIsAClearError) {
  struct Case {
    const char* Name;
    std::string HostName, Env, Error;
  } Cases[] = {
      {"missing", "openocd -f '" + Cfg + "'", "PATH=/nonexistent",
       "OpenOCD is not installed: no \"openocd\" on the PATH"},
      {"no such configuration", "openocd -f " + Home.Path("none.cfg"), "",
       "OpenOCD ended before it opened its GDB server (exit code 1); its last output:"},
      {"a quote not closed", "openocd -f '" + Cfg, "", "a quote is not closed"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    std::string Text = ReadAll(Project);
    Replace(&Text, "  HostName = ", "  HostName = \"" + c.HostName + "\"");
    WriteAll(Project, Text);
    TForgeRun r = Run({"-connect"}, c.Env);
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_NE(r.Out.find(c.Error), std::string::npos) << r.Out;
    EXPECT_FALSE(OpenOcdLeft());
  }
}
