// End-to-end tests of the real binary: data files cut short, ELF files for another machine, and paths
// that are not regular files (pipes, directories) given as data, project or serial-number file. Each
// case is a run of the real binary on the simulated AT32F425: its exit code, its text and the chip's
// flash afterwards. Every run has a time limit, so that a run that blocks fails instead of hanging.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "ProdE2E.h"

namespace {

// The first NumLines lines of Text.
std::string FirstLines(const std::string& Text, int NumLines) {
  size_t Pos = 0;
  for (int i = 0; i < NumLines && Pos != std::string::npos; i++) {
    Pos = Text.find('\n', Pos);
    if (Pos != std::string::npos) Pos++;
  }
  return Pos == std::string::npos ? Text : Text.substr(0, Pos);
}

// Text without the lines that start with sPrefix.
std::string WithoutLines(const std::string& Text, const std::string& sPrefix) {
  std::string Out;
  for (size_t Pos = 0; Pos < Text.size();) {
    size_t End = Text.find('\n', Pos);
    End = End == std::string::npos ? Text.size() : End + 1;
    std::string Line = Text.substr(Pos, End - Pos);
    if (Line.rfind(sPrefix, 0) != 0) Out += Line;
    Pos = End;
  }
  return Out;
}

class EdgesFilesE2E : public ProdE2E {
protected:
  void SetUp() override {
    ProdE2E::SetUp();
    Hex = ReadAll(TFORGE_EXAMPLE_DIR "/counter.hex");
    ASSERT_EQ(Hex.rfind(":00000001FF"), FirstLines(Hex, 10).size()) << Hex; // the eleventh line
    // The example's firmware as a file cut after its seventh line: the extended address and six
    // records of 16 bytes, no start address, no end record.
    WriteAll(Home.Path("cut.hex"), FirstLines(Hex, 7));
    // Cut into two files that do not overlap: the head with its end record, the tail without and with.
    WriteAll(Home.Path("head.hex"), FirstLines(Hex, 4) + ":00000001FF\n");
    std::string Tail = FirstLines(Hex, 1) + Hex.substr(FirstLines(Hex, 4).size());
    WriteAll(Home.Path("tail.hex"), Tail);
    WriteAll(Home.Path("tail-cut.hex"), WithoutLines(Tail, ":00000001FF"));
    // The firmware's ELF file, and a copy that says it is for x86-64 (e_machine 62).
    std::string Elf = ReadAll(TFORGE_EXAMPLE_DIR "/counter.elf");
    ASSERT_GT(Elf.size(), 52u);
    WriteAll(Home.Path("counter.elf"), Elf);
    Elf[18] = 62;
    Elf[19] = 0;
    WriteAll(Home.Path("x86.elf"), Elf);
    ASSERT_EQ(mkfifo(Home.Path("fifo.hex").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(Home.Path("fifo.tforge").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Home.Path("dir.hex").c_str(), 0700), 0);
  }
  // A run with a time limit: a run that blocks ends with the exit code of timeout (124).
  TForgeRun RunLimited(const std::vector<std::string>& Args) const { return Run(Args, "timeout 20"); }
  std::string Chip() const { return ReadAll(Home.Path("sim/123456/flash.bin")); }
  std::string Hex;
};

// A data file without its end record, or an ELF file for another machine, is refused by every
// operation that puts data on the chip or compares it with the chip, before the target is touched;
// the same data with its end record, or the ARM ELF file, goes on.
TEST_F(EdgesFilesE2E, FlawedDataStaysOffTheChip) {
  // The S-record form of the firmware (four records of up to 32 bytes and S9), cut after its third line.
  ASSERT_EQ(RunLimited({"-open" + Home.Path("counter.hex"), "-saveas" + Home.Path("full.mot")}).ExitCode, 0);
  std::string Mot = ReadAll(Home.Path("full.mot"));
  ASSERT_NE(Mot.find("S9"), std::string::npos) << Mot;
  WriteAll(Home.Path("cut.mot"), FirstLines(Mot, 3));
  // The chip as the full firmware leaves it, without a serial number: what every refusal must leave.
  Set("ProgramSN", "0");
  Save();
  TForgeRun r = RunLimited({"-erasechip", "-open" + Home.Path("counter.hex"), "-program"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  const std::string Programmed = Chip();
  ASSERT_FALSE(Programmed.empty());

  const std::string CutHex = "data file [" + Home.Path("cut.hex") +
                             "] has no end record (last line read: 7), it may have been cut short";
  const std::string CutMot = "data file [" + Home.Path("cut.mot") +
                             "] has no end record (last line read: 3), it may have been cut short";
  const std::string TailCut = "data file [" + Home.Path("tail-cut.hex") + "] has no end record";
  const std::string X86 = "ELF file [" + Home.Path("x86.elf") + "] is for machine 62 (x86-64), not ARM";
  enum { UNCHANGED, PROGRAMMED };
  struct Case {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Text;
    int Flash; // the chip afterwards: as before the run, or holding the firmware
  } aCase[] = {
      {{"-open" + Home.Path("cut.hex"), "-program"}, 1, "Could not program target, " + CutHex, UNCHANGED},
      {{"-open" + Home.Path("cut.hex"), "-verify"}, 1, "Could not verify target, " + CutHex, UNCHANGED},
      {{"-open" + Home.Path("cut.hex"), "-programverify"},
       1,
       "Could not program and verify target, " + CutHex,
       UNCHANGED},
      {{"-open" + Home.Path("cut.hex"), "-auto"}, 1, "Could not auto program target, " + CutHex, UNCHANGED},
      {{"-open" + Home.Path("cut.hex"), "-production"},
       1,
       "Could not auto program target, " + CutHex,
       UNCHANGED},
      {{"-open" + Home.Path("cut.mot"), "-program"}, 1, "Could not program target, " + CutMot, UNCHANGED},
      // A cut file merged into a whole one flaws the whole image.
      {{"-open" + Home.Path("head.hex"), "-merge" + Home.Path("tail-cut.hex"), "-program"},
       1,
       "Could not program target, " + TailCut,
       UNCHANGED},
      {{"-open" + Home.Path("x86.elf"), "-program"}, 1, "Could not program target, " + X86, UNCHANGED},
      {{"-open" + Home.Path("x86.elf"), "-auto"}, 1, "Could not auto program target, " + X86, UNCHANGED},
      // The same data whole: programmed (from an erased chip, so that the run is seen to write).
      {{"-erasechip", "-open" + Home.Path("head.hex"), "-merge" + Home.Path("tail.hex"), "-program"},
       0,
       "Target programmed successfully",
       PROGRAMMED},
      {{"-erasechip", "-open" + Home.Path("counter.elf"), "-program"},
       0,
       "Target programmed successfully",
       PROGRAMMED},
      {{"-open" + Home.Path("counter.elf"), "-verify"}, 0, "Target verified successfully", PROGRAMMED},
  };
  for (const Case& c : aCase) {
    const std::string Before = Chip();
    r = RunLimited(c.Args);
    const std::string What = c.Args[0] + " " + c.Args.back();
    EXPECT_EQ(r.ExitCode, c.ExitCode) << What << "\n" << r.Out;
    EXPECT_TRUE(Has(r, c.Text)) << What << "\n" << r.Out;
    if (c.Flash == UNCHANGED) {
      EXPECT_TRUE(Chip() == Before) << What << ": the chip was changed";
      EXPECT_FALSE(Has(r, "successfully - Completed")) << What << "\n" << r.Out;
    } else {
      EXPECT_TRUE(Chip() == Programmed) << What << ": the chip does not hold the firmware";
    }
  }
}

// Opening such a file for a look, converting it or merging it only warns: the data that is there is
// read and saved.
TEST_F(EdgesFilesE2E, FlawedDataOpensWithAWarning) {
  const std::string Range = ",0x08000000,0x0800005F"; // the six records of cut.hex
  struct Case {
    std::string In, Out, Warning;
  } aCase[] = {
      {"cut.hex", "cut.bin",
       "WARNING: Data file [" + Home.Path("cut.hex") +
           "] has no end record (last line read: 7), it may have been cut short"},
      {"x86.elf", "x86.bin",
       "WARNING: ELF file [" + Home.Path("x86.elf") + "] is for machine 62 (x86-64), not ARM"},
  };
  TForgeRun r = RunLimited({"-open" + Home.Path("counter.hex"), "-saveas" + Home.Path("full.bin") + Range});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  const std::string Full = ReadAll(Home.Path("full.bin"));
  ASSERT_EQ(Full.size(), 0x60u);
  for (const Case& c : aCase) {
    r = RunLimited({"-open" + Home.Path(c.In), "-saveas" + Home.Path(c.Out) + Range});
    EXPECT_EQ(r.ExitCode, 0) << c.In << "\n" << r.Out;
    EXPECT_TRUE(Has(r, c.Warning)) << c.In << "\n" << r.Out;
    EXPECT_TRUE(Has(r, "Data file saved successfully")) << c.In << "\n" << r.Out;
    EXPECT_TRUE(ReadAll(Home.Path(c.Out)) == Full) << c.In;
  }
  // Merged into a whole file: a warning, and the merge is done.
  r = RunLimited({"-open" + Home.Path("head.hex"), "-merge" + Home.Path("tail-cut.hex")});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "WARNING: Data file [" + Home.Path("tail-cut.hex") + "] has no end record")) << r.Out;
  EXPECT_TRUE(Has(r, "Data files merged successfully")) << r.Out;
}

// A pipe, or a directory, where a data, project or serial-number file is expected is refused at
// once: a pipe without a writer would otherwise hold the run in its open for ever.
TEST_F(EdgesFilesE2E, PathsThatAreNotFilesAreRefusedAtOnce) {
  TForgeRun r = RunLimited({"-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  const std::string NotAFile = "]\nThe path is not a regular file (a directory, device or pipe)!";
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    bool WithProject; // run with the example project opened first
    std::string Text;
  } aCase[] = {
      {"data file a pipe",
       {"-open" + Home.Path("fifo.hex"), "-auto"},
       true,
       "Could not open file [" + Home.Path("fifo.hex") + NotAFile},
      {"data file a directory",
       {"-open" + Home.Path("dir.hex"), "-auto"},
       true,
       "Could not open file [" + Home.Path("dir.hex") + NotAFile},
      {"merged file a pipe",
       {"-merge" + Home.Path("fifo.hex"), "-auto"},
       true,
       "Could not open file [" + Home.Path("fifo.hex") + NotAFile},
      {"project a pipe",
       {"-hide", "-openprj" + Home.Path("fifo.tforge"), "-auto", "-exit"},
       false,
       "Could not open file [" + Home.Path("fifo.tforge") + NotAFile},
  };
  for (const Case& c : aCase) {
    const std::string Before = Chip();
    r = c.WithProject ? RunLimited(c.Args) : Home.Run(c.Args, SimEnv() + " timeout 20");
    EXPECT_EQ(r.ExitCode, 1) << c.Name << "\n" << r.Out;
    EXPECT_TRUE(Has(r, c.Text)) << c.Name << "\n" << r.Out;
    EXPECT_TRUE(Chip() == Before) << c.Name << ": the chip was changed";
  }
  // The serial-number file a pipe, then a directory: the cycle stops before the board is touched.
  for (bool Pipe : {true, false}) {
    const std::string Serial = Home.Path("counter_Serial.txt");
    std::remove(Serial.c_str());
    ASSERT_EQ(Pipe ? mkfifo(Serial.c_str(), 0600) : mkdir(Serial.c_str(), 0700), 0);
    const std::string Before = Chip();
    r = RunLimited({"-auto"});
    EXPECT_EQ(r.ExitCode, 1) << Pipe << "\n" << r.Out;
    EXPECT_TRUE(Has(r, "file [" + Serial + NotAFile)) << Pipe << "\n" << r.Out;
    EXPECT_TRUE(Chip() == Before) << Pipe << ": the chip was changed";
    std::remove(Serial.c_str()); // rmdir for the directory
  }
}

} // namespace
