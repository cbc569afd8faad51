// The command line as line scripts write it: a project given bare, values given as arguments of
// their own, probe numbers from an empty variable, binary formats with a start address. Each case
// runs the real binary on a blank simulated chip and compares the chip with what the run must
// leave: the firmware, or nothing at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "ProdE2E.h"

namespace {

enum class Chip { Programmed, Blank };

class CmdLineEdgesE2E : public ProdE2E {
protected:
  void SetUp() override {
    ProdE2E::SetUp();
    // A line's project names no data file: the script gives it.
    Set("CurrentFile", "\"\"");
    Save();
    std::system(("mkdir -p '" + Home.Path("prj") + "'").c_str());
    WriteAll(Home.Path("prj/fw.hex"), ReadAll(Home.Path("counter.hex")));
    ASSERT_EQ(Run({"-open" + Home.Path("counter.hex"), "-saveas" + Home.Path("fw.raw")}).ExitCode, 0);
    ASSERT_EQ(Run({"-open" + Home.Path("counter.hex"), "-auto"}).ExitCode, 0);
    Firmware = Flash(0x08000000, 0x40);
    ASSERT_NE(Firmware, Blank());
  }
  static std::string Blank() { return std::string(0x40, '\xFF'); }
  // Runs Args (with the simulator's configuration) in the home as the working directory.
  TForgeRun RunInHome(const std::vector<std::string>& Args) {
    char acCwd[1024];
    EXPECT_NE(getcwd(acCwd, sizeof(acCwd)), nullptr);
    EXPECT_EQ(chdir(Home.Dir.c_str()), 0);
    TForgeRun r = Home.Run(Args, SimEnv());
    EXPECT_EQ(chdir(acCwd), 0);
    return r;
  }
  void EraseChip() {
    TForgeRun r = Run({"-erasechip"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    ASSERT_EQ(Flash(0x08000000, 0x40), Blank());
  }
  std::string Firmware;
};

TEST_F(CmdLineEdgesE2E, WhatAScriptWritesIsWhatTheBoardGets) {
  const std::string P = Project;
  struct Case {
    const char* sWhat;
    std::vector<std::string> Args;
    int ExitCode;
    std::vector<std::string> aHas;
    std::vector<std::string> aHasNot;
    Chip Left;
  } aCase[] = {
      {"a project given bare, then options",
       {P, "-open", "counter.hex", "-auto", "-exit"},
       0,
       {kSuccess},
       {"No data file specified!"},
       Chip::Programmed},
      {"a value whose name begins like an option",
       {"-openprj" + P, "-open", "prj/fw.hex", "-auto", "-exit"},
       0,
       {kSuccess, "prj/fw.hex"},
       {"Could not open file"},
       Chip::Programmed},
      {"offsets with a sign, each an argument of its own",
       {"-openprj", P, "-open", "counter.hex", "-relocate", "-0x100", "-relocate", "+0x100", "-auto",
        "-exit"},
       0,
       {kSuccess},
       {"Incorrect command line option"},
       Chip::Programmed},
      {"a raw binary file at an address",
       {"-openprj" + P, "-open", "fw.raw,0x08000000", "-auto", "-exit"},
       0,
       {kSuccess},
       {"No start address given"},
       Chip::Programmed},
      {"-usb from an empty variable",
       {"-openprj" + P, "-usb", "", "-open", "counter.hex", "-auto", "-exit"},
       1,
       {"-usb: no probe given"},
       {kSuccess},
       Chip::Blank},
      {"-usb with text",
       {"-openprj" + P, "-usbabc", "-open", "counter.hex", "-auto", "-exit"},
       1,
       {"-usb: \"abc\" is neither a probe serial number nor a USB port (0 ... 3)"},
       {kSuccess},
       Chip::Blank},
      {"-usb with a sign",
       {"-openprj" + P, "-usb-1", "-open", "counter.hex", "-auto", "-exit"},
       1,
       {"-usb: \"-1\" is neither"},
       {kSuccess},
       Chip::Blank},
      {"-usb of a probe that is not there",
       {"-openprj" + P, "-usb999", "-open", "counter.hex", "-auto", "-exit"},
       1,
       {"No probe with S/N 999 found (probes connected: 123456)"},
       {kSuccess},
       Chip::Blank},
      {"a typo after a bare project",
       {P, "-open", "counter.hex", "-auto", "-exti"},
       1,
       {"CMDLINE: Incorrect command line option [-exti] detected!"},
       {kSuccess},
       Chip::Blank},
  };
  for (const Case& c : aCase) {
    EraseChip();
    TForgeRun r = RunInHome([&] {
      std::vector<std::string> Args = c.Args;
      Args.insert(Args.begin(), "-hide");
      return Args;
    }());
    EXPECT_EQ(r.ExitCode, c.ExitCode) << c.sWhat << "\n" << r.Out;
    for (const std::string& s : c.aHas)
      EXPECT_TRUE(Has(r, s)) << c.sWhat << ": no \"" << s << "\"\n" << r.Out;
    for (const std::string& s : c.aHasNot)
      EXPECT_FALSE(Has(r, s)) << c.sWhat << ": \"" << s << "\"\n" << r.Out;
    EXPECT_EQ(Flash(0x08000000, 0x40), c.Left == Chip::Programmed ? Firmware : Blank()) << c.sWhat;
  }
}

// Runs without data say nothing of a data file; a run that needs one does.
TEST_F(CmdLineEdgesE2E, OnlyAnActionThatNeedsDataAsksForIt) {
  for (const char* sAction : {"-erasechip", "-checkblank", "-connect", "-readrange0x08000000,0x080000FF"}) {
    TForgeRun r = Run({sAction});
    EXPECT_EQ(r.ExitCode, 0) << sAction << "\n" << r.Out;
    EXPECT_FALSE(Has(r, "No data file specified")) << sAction << "\n" << r.Out;
  }
  EraseChip();
  TForgeRun r = Run({"-auto"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Could not auto program target, no data file opened")) << r.Out;
  EXPECT_EQ(Flash(0x08000000, 0x40), Blank());
}

// The temporary log file of a run that a typo stops holds the refusal, as standard error does.
TEST_F(CmdLineEdgesE2E, AMistypedOptionReachesTheTemporaryLogFile) {
  const std::string Log = Home.Path("line.log");
  TForgeRun r = Home.RunSplit({"-hide", "-openprj" + Project, "-open", Home.Path("counter.hex"), "-progrm",
                               "-tforgelog" + Log, "-exit"},
                              SimEnv());
  EXPECT_EQ(r.ExitCode, 1);
  const std::string Refusal = "CMDLINE: Incorrect command line option [-progrm] detected!";
  EXPECT_NE(r.Err.find(Refusal), std::string::npos) << r.Err;
  EXPECT_NE(ReadAll(Log).find(Refusal), std::string::npos) << ReadAll(Log);
}

} // namespace
