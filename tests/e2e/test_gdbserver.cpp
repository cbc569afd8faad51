// The real binary against the simulated AT32F425 behind the simulator's own GDB server: the
// server runs as a process of its own with its own chip, and the program reaches it only
// through the probe library's GDB remote back end (-ip).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SimProjectE2E.h"
#include "tests/GdbServerProcess.h"
#include "tests/TestFiles.h"

namespace {

class SimGdbServerE2E : public SimProjectE2E {
protected:
  void SetUp() override {
    SimProjectE2E::SetUp();
    if (HasFatalFailure()) return;
    std::string Text = ReadAll(Project);
    // a GDB server measures no clock: the chip's clock after reset is given
    Replace(&Text, "  UseAutoSpeed = ", "  UseAutoSpeed = 0");
    Replace(&Text, "  ClockSpeed = ", "  ClockSpeed = 8000000");
    WriteAll(Project, Text);
    Server = std::make_unique<GdbServerProcess>(XRELAY_GDBSERVER, std::vector<std::string>{"--port", "0"},
                                                Home.Path("server"));
    ASSERT_NE(Server->Port, 0) << Server->Out;
  }
  std::string Ip() const { return "-ip127.0.0.1:" + std::to_string(Server->Port); }
  std::string Data(const std::string& Name, size_t Size, uint8_t Seed) {
    std::string Bytes(Size, '\0');
    for (size_t i = 0; i < Size; i++)
      Bytes[i] = char(i * 13 + Seed + (i >> 8));
    std::string Path = Home.Path(Name);
    WriteAll(Path, Bytes);
    return Path;
  }
  std::unique_ptr<GdbServerProcess> Server;
};

// The README's commands for the simulator's server as they stand: a project made by -device
// alone (its automatic clock, the power switch it starts with) programs the chip through -ip.
TEST_F(SimGdbServerE2E, AProjectMadeByDeviceProgramsTheChip) {
  std::string Prj = Home.Path("board.tforge");
  TForgeRun r = Home.Run({"-hide", "-deviceArteryTek AT32F425C8T7", "-saveprjas" + Prj, "-exit"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  std::string File = Data("firmware.bin", 0x2000, 7);
  r = Home.Run({"-hide", "-openprj" + Prj, Ip(), "-open" + File + ",0x08000000", "-auto", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_NE(r.Out.find("Target erased, programmed and verified successfully"), std::string::npos) << r.Out;
}

// -auto programs a data file in one process and -verify finds it in a second one; a different
// file fails the verify at its first difference; the server's chip holds the data in its flash.
TEST_F(SimGdbServerE2E, AutoThenVerifyOfADataFile) {
  std::string File = Data("fw.bin", 0x2400, 1);
  TForgeRun r = Run({Ip(), "-open" + File + ",0x08000000", "-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_NE(r.Out.find("Target erased, programmed and verified successfully"), std::string::npos) << r.Out;

  r = Run({Ip(), "-open" + File + ",0x08000000", "-verify"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;

  std::string Other = Data("other.bin", 0x2400, 1);
  std::string Bytes = ReadAll(Other);
  Bytes[0x1234] = char(~Bytes[0x1234]);
  WriteAll(Other, Bytes);
  r = Run({Ip(), "-open" + Other + ",0x08000000", "-verify"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_NE(r.Out.find("Verification failed @ address 0x08001234"), std::string::npos) << r.Out;

  EXPECT_EQ(Server->Stop(), 0) << "the server ends cleanly when terminated";
  // the state file of the server's chip: a header of 20 bytes, then main flash
  std::string Flash = ReadAll(Home.Path("server/123456/flash.bin"));
  ASSERT_GE(Flash.size(), 20u + 0x10000u);
  EXPECT_EQ(Flash.substr(20, 0x2400), ReadAll(File));
  EXPECT_EQ(Flash.substr(20 + 0x2400, 0x400), std::string(0x400, '\xFF'))
      << "the sector behind the data stays erased";
}

// A chip of a device pack behind the server: the pack gives the processor's clock (Dclock), and
// a project made for it keeps the automatic clock it is made with.
class PackGdbServerE2E : public SimProjectE2E {
protected:
  void SetUp() override {
    std::string Pack = Home.Path("data/tforge/packs/Acme");
    std::system(("mkdir -p '" + Pack + "/Flash'").c_str());
    std::string Bin = TFORGE_BIN;
    WriteAll(Pack + "/Flash/ACM4_64.FLM", ReadAll(Bin.substr(0, Bin.rfind('/')) + "/flm_main_64k.flm"));
    WriteAll(Pack + "/Acme.ACM4_DFP.pdsc", R"(<?xml version="1.0"?><package><vendor>Acme</vendor>
<name>ACM4_DFP</name><devices><family Dfamily="ACM4" Dvendor="Acme:999">
<processor Dcore="Cortex-M4" Dendian="Little-endian" Dclock="96000000"/>
<memory id="IRAM1" start="0x20000000" size="0x5000" default="1"/>
<memory id="IROM1" start="0x08000000" size="0x10000" startup="1" default="1"/>
<algorithm name="Flash/ACM4_64.FLM" start="0x08000000" size="0x10000" default="1"/>
<device Dname="ACM425C8"/></family></devices></package>
)");
    SimProjectE2E::SetUp();
    if (HasFatalFailure()) return;
    Server = std::make_unique<GdbServerProcess>(XRELAY_GDBSERVER, std::vector<std::string>{"--port", "0"},
                                                Home.Path("server"));
    ASSERT_NE(Server->Port, 0) << Server->Out;
  }
  std::string Chip() const override { return "Acme ACM425C8"; }
  std::unique_ptr<GdbServerProcess> Server;
};

} // namespace

// The automatic clock through a GDB server is the pack's clock, and the log says so.
TEST_F(PackGdbServerE2E, TheAutomaticClockIsThePacksClock) {
  ASSERT_NE(ReadAll(Project).find("  UseAutoSpeed = 0x00000001"), std::string::npos) << ReadAll(Project);
  std::string File = Home.Path("fw.bin");
  WriteAll(File, std::string(0x400, '\x5A'));
  TForgeRun r = Run(
      {"-ip127.0.0.1:" + std::to_string(Server->Port), "-connect", "-open" + File + ",0x08000000", "-auto"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_NE(r.Out.find("CPU clock frequency: 96000 kHz (the device pack's, not measured)"), std::string::npos)
      << r.Out;
}
