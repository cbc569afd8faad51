// Flash algorithms of other origins in the real binary against the simulated AT32F425: the chip
// is described by a device database of the test's own, which names the algorithm files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SimProjectE2E.h"
#include "tests/TestFiles.h"

namespace {

bool Has(const TForgeRun& r, const std::string& s) {
  return r.Out.find(s) != std::string::npos;
}

size_t Count(const std::string& Text, const std::string& s) {
  size_t n = 0;
  for (size_t p = Text.find(s); p != std::string::npos; p = Text.find(s, p + 1))
    n++;
  return n;
}

std::string Shipped(const std::string& Name) {
  return TFORGE_PROGRAM_DIR "/" + Name;
}

// The project of SimProjectE2E (the external bank switched off), run with a device database of
// the test's own that describes the simulated chip under its own name, with the algorithms given.
class AlgoE2E : public SimProjectE2E {
protected:
  void SetUp() override {
    SimProjectE2E::SetUp();
    if (HasFatalFailure()) return;
    DisableBank("[FLASH3]");
  }
  void WriteDevices(const std::string& MainAlgo, const std::string& BootAlgo = Shipped("flm_bootmem.flm")) {
    WriteAll(Db, "[Device]\nName = AT32F425C8T7\nManufacturer = ArteryTek\nFamily = AT32F425\n"
                 "Core = 0x0E0000FF\nRAM = 0x20000000, 0x5000\nEndian = Little\n"
                 "Bank = Main flash | 0x08000000 | 64*0x400 | | 0x1FFFE400\n"
                 "Bank = Boot memory | 0x1FFFE400 | 4*0x400 | 0x1000 | 0x08000000\n"
                 "Bank = User system data | 0x1FFFF800 | 1*0x200\n"
                 "Loader = 0x08000000 | AT32F425 64 KB | 8 | " +
                     MainAlgo + "\nLoader = 0x1FFFE400 | AT32F425 boot memory | 8 | " + BootAlgo +
                     "\nLoader = 0x1FFFF800 | AT32F425 user system data | 8 | " + Shipped("flm_usersys.flm") +
                     "\n");
  }
  TForgeRun RunOnDevices(std::vector<std::string> Args) {
    Args.insert(Args.begin(), "-xrelaydevicesxmlpath" + Db);
    return Run(Args);
  }
  std::string Bin(const std::string& Name, size_t n) {
    std::string Bytes(n, 0);
    for (size_t i = 0; i < n; i++)
      Bytes[i] = char(i * 13 + 5);
    WriteAll(Home.Path(Name), Bytes);
    return Home.Path(Name);
  }
  std::string Db = Home.Path("devices.ini");
};

} // namespace

// Algorithms linked in Arm's layout keep their zero-initialised data at the descriptor's address;
// theirs fails Init unless that data is zero in target RAM. One is smaller than the descriptor
// but reaches past its downloaded head, the other is larger than the descriptor.
TEST_F(AlgoE2E, ZeroInitialisedDataOfAnAlgorithmInArmsLayoutIsZeroWhenInitRuns) {
  for (const char* sAlgo : {"flm_main_64k_zerodata.flm", "flm_main_64k_zerodata_large.flm"}) {
    SCOPED_TRACE(sAlgo);
    WriteDevices(TFORGE_TEST_ALGO_DIR "/" + std::string(sAlgo));
    std::string Data = Bin("fw.bin", 0x1800);
    TForgeRun r = RunOnDevices({"-open" + Data + ",0x08000000", "-erasechip", "-programverify"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, "Target programmed and verified successfully")) << r.Out;
    r = RunOnDevices({"-open" + Data + ",0x08000000", "-verify"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, "Target verified successfully")) << r.Out;
  }
}

// The boot memory's algorithm claims a sector beyond its device size: it is refused once, by a
// text that names the file and the bank, the project stays as it is, the main flash connects and
// programs as before, and an erase of the whole chip, which needs the boot memory, fails by name.
TEST_F(AlgoE2E, AnAlgorithmWithASectorBeyondItsDeviceIsRefusedOnceAndTheOtherBanksProgram) {
  std::string Algo = ReadAll(Shipped("flm_bootmem.flm"));
  size_t Fd = Algo.find("AT32F425 BOOTMEM AP.Flash");
  ASSERT_NE(Fd, std::string::npos);
  Algo[Fd - 2 + 164 + 1] = 0x20; // the first sector at offset 0x2000 of a 4 KB device
  std::string Broken = Home.Path("broken_bootmem.flm");
  WriteAll(Broken, Algo);
  WriteDevices(Shipped("flm_main_64k.flm"), Broken);
  const std::string Before = ReadAll(Project);
  std::string Data = Bin("fw.bin", 0x800);
  TForgeRun r = RunOnDevices({"-open" + Data + ",0x08000000", "-programverify"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(
      Count(r.Out,
            "WARNING: Flash bank \"Boot memory\" @ 0x1FFFE400: The flash loader [" + Broken +
                "] cannot be used:\nSpecified flashloader contains invalid sector offset for sector[0]."),
      1u)
      << r.Out;
  // The parse's own text comes with that warning only, never on its own.
  EXPECT_EQ(Count(r.Out, "invalid sector offset"),
            Count(r.Out, "cannot be used:\nSpecified flashloader contains invalid sector offset"))
      << r.Out;
  EXPECT_TRUE(Has(r, "Target programmed and verified successfully")) << r.Out;
  EXPECT_FALSE(Has(r, "Project change")) << r.Out;
  EXPECT_FALSE(Has(r, "Updated specified flash loader")) << r.Out;
  EXPECT_EQ(ReadAll(Project), Before);

  r = RunOnDevices({"-erasechip"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r,
                  "ERROR: Flash bank \"Boot memory\" @ 0x1FFFE400: Its flash loader \"AT32F425 boot memory\" "
                  "cannot be used."))
      << r.Out;
  EXPECT_TRUE(Has(r, "Failed to erase chip")) << r.Out;
}

// A work RAM inside a bank that the project programs is refused before the probe is touched,
// with both ranges; one that ends right below a bank, or begins right above one, is no overlap.
TEST_F(AlgoE2E, AWorkRAMInsideAFlashBankIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* sAddr;
    const char* sSize;
    const char* sRefusal; // empty: not refused
  };
  const Case aCase[] = {
      {"0x08008000", "0x00001000",
       "ERROR: The work RAM 0x8008000 - 0x8008FFF overlaps flash bank \"Main flash\" 0x8000000 - 0x800FFFF, "
       "which "
       "the project programs."},
      {"0x1FFFF000", "0x00001000",
       "ERROR: The work RAM 0x1FFFF000 - 0x1FFFFFFF overlaps flash bank \"Boot memory\" 0x1FFFE400 - "
       "0x1FFFF3FF"},
      {"0x07FFF000", "0x00001000", ""},
      {"0x08010000", "0x00001000", ""},
  };
  WriteDevices(Shipped("flm_main_64k.flm"));
  const std::string Original = ReadAll(Project);
  std::string Data = Bin("fw.bin", 0x400);
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sAddr);
    std::string Text = Original;
    Replace(&Text, "  RAMAddr = ", std::string("  RAMAddr = ") + c.sAddr);
    Replace(&Text, "  RAMSize = ", std::string("  RAMSize = ") + c.sSize);
    WriteAll(Project, Text);
    TForgeRun r = RunOnDevices({"-open" + Data + ",0x08000000", "-programverify"});
    if (c.sRefusal[0]) {
      EXPECT_EQ(r.ExitCode, 1) << r.Out;
      EXPECT_TRUE(Has(r, c.sRefusal)) << r.Out;
      EXPECT_FALSE(Has(r, "Connected successfully")) << r.Out;
      EXPECT_FALSE(Has(r, "Failed to measure CPU speed")) << r.Out;
    } else {
      // No RAM lies there on the chip: the connect goes on and fails at the probe.
      EXPECT_FALSE(Has(r, "overlaps flash bank")) << r.Out;
      EXPECT_TRUE(Has(r, "Failed to measure CPU speed")) << r.Out;
    }
  }
}
