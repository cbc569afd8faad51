// Projects driven from the command line and at start-up, headless.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/TestVersion.h"
#include "RunTForge.h"

#include "tests/TestFiles.h"

namespace {

// Matches anywhere in the captured output, so a message also counts when it is only part of a
// longer line.
bool Has(const TForgeRun& r, const std::string& s) {
  return r.Out.find(s) != std::string::npos;
}

// Each test gets its own TForgeHome, and SetUp creates its config/KORVEN directory before any run;
// mkdir -p makes an existing directory no error, and the single quotes keep a home path with
// spaces intact for the shell.
class ProjectE2E : public ::testing::Test {
protected:
  void SetUp() override { std::system(("mkdir -p '" + Home.Path("config/KORVEN") + "'").c_str()); }
  TForgeHome Home;
};

TEST_F(ProjectE2E, MissingProjectFailsTheRun) {
  std::string Missing = Home.Path("new.tforge");
  // A project that does not exist fails the batch run with exit code 1, and opening it must not
  // create the file.
  TForgeRun r = Home.Run({"-hide", "-openprj" + Missing, "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Could not open file [" + Missing + "]\nFile not found!")) << r.Out;
  EXPECT_FALSE(std::ifstream(Missing).good());
}

TEST_F(ProjectE2E, SavedProjectReadsBackToTheSameBytes) {
  std::string P = Home.Path("p.tforge"), Q = Home.Path("q.tforge");
  TForgeRun r = Home.Run({"-hide", "-saveprjas" + P, "-exit"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  std::string Text = ReadAll(P);
  // rfind with start position 0 can only match at the very beginning, so this checks that the file
  // opens with the version line, then FileVersion 2, then the GENERAL header.
  EXPECT_EQ(Text.rfind(AppVersionLine() + "  FileVersion = 2\r\n[GENERAL]\r\n", 0), 0u) << Text;
  // Each header is searched with its leading newline, so any match lies past position 0; starting
  // Last at 0 lets EXPECT_GT check that the sections appear in this order.
  size_t Last = 0;
  for (const char* s : {"\n[GENERAL]\r\n", "\n[JTAG]\r\n", "\n[CPU]\r\n", "\n[FLASH]\r\n",
                        "\n[PRODUCTION]\r\n", "\n[PERFORMANCE]\r\n"}) {
    size_t p = Text.find(s);
    ASSERT_NE(p, std::string::npos) << s << Text;
    EXPECT_GT(p, Last) << s;
    Last = p;
  }
  // Opening the saved project and saving it again under a new name must reproduce the same bytes.
  r = Home.Run({"-hide", "-openprj" + P, "-saveprjas" + Q, "-exit"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Project opened successfully")) << r.Out;
  EXPECT_EQ(ReadAll(Q), Text);
  // -saveprj of an unchanged project writes nothing.
  WriteAll(P, Text + "; kept\r\n");
  // The appended comment line does not change the settings, so -saveprj finds nothing to write and
  // the comment must survive on disk.
  r = Home.Run({"-hide", "-openprj" + P, "-saveprj", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(ReadAll(P), Text + "; kept\r\n");
}

TEST_F(ProjectE2E, BareProjectArgumentOpensItAndTheOptionsAfterItRun) {
  std::string P = Home.Path("line.TFORGE"), Q = Home.Path("copy.tforge");
  ASSERT_EQ(Home.Run({"-hide", "-saveprjas" + P, "-exit"}).ExitCode, 0);
  // A typo after it is refused before anything runs, as anywhere else.
  TForgeRun r = Home.Run({P, "-saveprjas" + Q, "-bogus", "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "CMDLINE: Incorrect command line option [-bogus] detected!")) << r.Out;
  EXPECT_FALSE(std::ifstream(Q).good());
  // The upper-case .TFORGE extension still makes the bare argument a project to open.
  r = Home.Run({P, "-saveprjas" + Q, "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Opening project file [" + P + "] ...")) << r.Out;
  EXPECT_TRUE(Has(r, "Project opened successfully")) << r.Out;
  EXPECT_TRUE(std::ifstream(Q).good()) << "the option after the project ran";
}

TEST_F(ProjectE2E, ProjectOpensItsDataFileUnlessOneIsGiven) {
  // The project names app.hex beside it, at a relative path.
  WriteAll(Home.Path("app.hex"), ":0401000001020304F1\n:00000001FF\n");
  WriteAll(Home.Path("other.hex"), ":0401000005060708E1\n:00000001FF\n");
  std::string P = Home.Path("p.tforge");
  ASSERT_EQ(Home.Run({"-hide", "-saveprjas" + P, "-exit"}).ExitCode, 0);
  std::string Text = ReadAll(P);
  size_t p = Text.find("CurrentFile = \"\"");
  ASSERT_NE(p, std::string::npos);
  // 16 is the length of CurrentFile = "" (11 + 3 + 2 characters), so only the empty value is
  // replaced.
  WriteAll(P, Text.replace(p, 16, "CurrentFile = \"app.hex\""));
  std::string Out = Home.Path("out.bin");
  // The saved range 0x100 to 0x103 is inclusive, giving the 4 bytes of the record.
  TForgeRun r = Home.Run({"-hide", "-openprj" + P, "-saveas" + Out + ",0x100,0x103", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(ReadAll(Out), std::string("\x01\x02\x03\x04", 4));
  // With -open given before -openprj, the explicitly named data file wins over the one the project
  // names.
  r = Home.Run(
      {"-hide", "-open" + Home.Path("other.hex"), "-openprj" + P, "-saveas" + Out + ",0x100,0x103", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(ReadAll(Out), std::string("\x05\x06\x07\x08", 4)) << "-open names the data file";
}

TEST_F(ProjectE2E, StartupOpensOrCreatesTheDefaultProject) {
  std::string Default = Home.Path("settings/Default.tforge");
  TForgeRun r = Home.Run({"-hide", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  // The first start finds no default project and creates it; the second opens it and must leave
  // its bytes unchanged.
  EXPECT_TRUE(Has(r, "Creating new project file [" + Default + "] ...")) << r.Out;
  std::string Text = ReadAll(Default);
  EXPECT_NE(Text.find("  FileVersion = 2\r\n"), std::string::npos);
  r = Home.Run({"-hide", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Opening project file [" + Default + "] ...")) << r.Out;
  EXPECT_EQ(ReadAll(Default), Text);

  // Without arguments and "do not ask again" set, the last project opens; when it is gone,
  // the default project does.
  std::string P = Home.Path("last.tforge");
  ASSERT_EQ(Home.Run({"-hide", "-saveprjas" + P, "-exit"}).ExitCode, 0);
  // The -saveprjas run just before makes P the project this test expects to be opened last.
  WriteAll(Home.Settings("registry.ini"),
           "[Software\\KORVEN\\T-Forge]\n\"DontShowAgainStartTForge\"=dword:00000001\n");
  // No arguments at all: with the start dialog suppressed, the last project opens; after P is
  // removed, the default project takes its place.
  r = Home.Run({});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Opening project file [" + P + "] ...")) << r.Out;
  std::remove(P.c_str());
  r = Home.Run({});
  EXPECT_TRUE(Has(r, "Opening project file [" + Default + "] ...")) << r.Out;
}

TEST_F(ProjectE2E, NewerFormatIsRefused) {
  std::string P = Home.Path("future.tforge");
  // FileVersion 3 is above the supported 2; AppVersion 80100 is expected to be reported as V8.01,
  // and the refused file stays byte for byte as written.
  WriteAll(P, "  AppVersion = 80100\r\n  FileVersion = 3\r\n[GENERAL]\r\n");
  TForgeRun r = Home.Run({"-hide", "-openprj" + P, "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "The T-Forge project you are trying to open is from a version of T-Forge (V8.01)"))
      << r.Out;
  EXPECT_TRUE(Has(r, "Project file format version is 3, T-Forge supports max. file format version 2."))
      << r.Out;
  EXPECT_EQ(ReadAll(P), "  AppVersion = 80100\r\n  FileVersion = 3\r\n[GENERAL]\r\n");
}

TEST_F(ProjectE2E, OutdatedBanksNeedUpdateprjInABatchRun) {
  // A project for the simulated AT32F425 whose only bank is not one of the device's.
  std::string P = Home.Path("at.tforge"), Q = Home.Path("at2.tforge"), R = Home.Path("at3.tforge");
  ASSERT_EQ(Home.Run({"-hide", "-saveprjas" + P, "-exit"}).ExitCode, 0);
  std::string Text = ReadAll(P);
  size_t p = Text.find("  ChipName = \"");
  ASSERT_NE(p, std::string::npos);
  // The replacement stops before the CRLF, so the line ending and everything after it stay.
  Text.replace(p, Text.find("\r\n", p) - p, "  ChipName = \"ArteryTek AT32F425C8T7\"");
  WriteAll(P, Text);
  TForgeRun r = Home.Run({"-hide", "-openprj" + P, "-saveprjas" + Q, "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "This project contains outdated flash bank information.")) << r.Out;
  EXPECT_FALSE(std::ifstream(Q).good());

  // -updateprj comes before -openprj, so the update applies when the project is read; the updated
  // project then lists 4 banks, one of them at 0x1FFFF800.
  r = Home.Run({"-hide", "-updateprj", "-openprj" + P, "-saveprjas" + Q, "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  std::string Updated = ReadAll(Q);
  EXPECT_NE(
      Updated.find(
          "[FLASH]\r\n  NumBanks = 4\r\n[FLASH0]\r\n  aRangeSel[1] = 0-63\r\n  BankName = \"Main flash\""),
      std::string::npos)
      << Updated;
  EXPECT_NE(Updated.find("  BaseAddr = 0x1FFFF800\r\n"), std::string::npos) << Updated;
  ASSERT_EQ(Home.Run({"-hide", "-openprj" + Q, "-saveprjas" + R, "-exit"}).ExitCode, 0);
  EXPECT_EQ(ReadAll(R), Updated) << "an updated project opens without a question";

  // 22 is the length of ArteryTek AT32F425C8T7 (9 + 1 + 12), so the whole device name becomes one
  // the device list does not hold.
  Text.replace(Text.find("ArteryTek AT32F425C8T7"), 22, "Nobody X1");
  WriteAll(P, Text);
  r = Home.Run({"-hide", "-openprj" + P, "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Project error: Unknown device specified (Nobody X1).")) << r.Out;
}

TEST_F(ProjectE2E, AutoSaveProjectSavesAChangedProjectAtTheEndOfABatchRun) {
  // Opening a data file stores it in the project, which changes the project.
  WriteAll(Home.Path("app.hex"), ":0401000001020304F1\n:00000001FF\n");
  std::string P = Home.Path("p.tforge");
  ASSERT_EQ(Home.Run({"-hide", "-saveprjas" + P, "-exit"}).ExitCode, 0);
  const std::string Saved = ReadAll(P);
  // The same edit runs with the setting off and on; only with AutoSaveProject = 1 must the project
  // on disk gain the data file at the end of the run.
  for (bool AutoSave : {false, true}) {
    WriteAll(P, Saved);
    WriteAll(Home.Settings("TForgeSettings.ini"),
             std::string("[PROJECT]\r\nAutoSaveProject = ") + (AutoSave ? "1" : "0") + "\r\n");
    TForgeRun r = Home.Run({"-hide", "-openprj" + P, "-open" + Home.Path("app.hex"), "-exit"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    // The data file sits beside the project, so it is expected to be stored by its relative name.
    EXPECT_EQ(ReadAll(P).find("CurrentFile = \"app.hex\"") != std::string::npos, AutoSave) << ReadAll(P);
  }
}

TEST_F(ProjectE2E, DeviceUnderAFormerVendorNameStillOpens) {
  std::string P = Home.Path("sam.tforge");
  ASSERT_EQ(Home.Run({"-hide", "-saveprjas" + P, "-exit"}).ExitCode, 0);
  std::string Text = ReadAll(P);
  size_t p = Text.find("  ChipName = \"");
  ASSERT_NE(p, std::string::npos);
  size_t End = Text.find("\r\n", p);
  // The device list names it by its former vendor; an older project also by its former name.
  for (const char* sName : {"Atmel ATSAM3S4C", "Atmel AT91SAM3S4C"}) {
    std::string Named = Text;
    Named.replace(p, End - p, std::string("  ChipName = \"") + sName + "\"");
    WriteAll(P, Named);
    TForgeRun r = Home.Run({"-hide", "-openprj" + P, "-exit"});
    EXPECT_EQ(r.ExitCode, 0) << sName << "\n" << r.Out;
    EXPECT_FALSE(Has(r, "Unknown device")) << sName << "\n" << r.Out;
    EXPECT_TRUE(Has(r, "Project opened successfully")) << sName << "\n" << r.Out;
  }
}

} // namespace

// -updateprj takes the device's RAM for a work RAM that lies outside it, and only then.
TEST_F(ProjectE2E, UpdateprjTakesTheWorkRamFromTheDeviceWhenItLiesOutsideTheDevicesRam) {
  std::string P = Home.Path("board.tforge"), Q = Home.Path("updated.tforge");
  // -device selects the AT32F425 before saving, so the project carries that device's RAM.
  ASSERT_EQ(Home.Run({"-hide", "-deviceArteryTek AT32F425C8T7", "-saveprjas" + P, "-exit"}).ExitCode, 0);
  const std::string Made = ReadAll(P);
  struct Case {
    const char* sAddr;
    const char* sSize;
    const char* sAddrAfter;
    const char* sSizeAfter;
  };
  // The expected results imply device RAM from 0x20000000 of size 0x5000, ending at 0x20005000.
  // Case two ends at 0x20006000, past that end; case three starts below 0x20000000; case four,
  // 0x20001000 to 0x20002000, lies inside and is kept.
  const Case Cases[] = {
      {"0x30000000", "0x00001000", "0x20000000", "0x00005000"}, // elsewhere
      {"0x20004000", "0x00002000", "0x20000000", "0x00005000"}, // runs past the device's end
      {"0x1FFFF000", "0x00002000", "0x20000000", "0x00005000"}, // starts below it
      {"0x20001000", "0x00001000", "0x20001000", "0x00001000"}, // inside: kept
  };
  // Returns the whole indented key line without its CRLF, or an empty string when the key is
  // absent.
  auto Key = [](const std::string& Text, const std::string& Name) {
    size_t p = Text.find("  " + Name + " = ");
    return p == std::string::npos ? std::string() : Text.substr(p, Text.find("\r\n", p) - p);
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.sAddr);
    std::string Text = Made;
    // Both replacements look up the line as it stands in Made, which Text still holds until it is
    // replaced.
    Text.replace(Text.find(Key(Made, "RAMAddr")), Key(Made, "RAMAddr").size(), std::string("  RAMAddr = ") + c.sAddr);
    Text.replace(Text.find(Key(Made, "RAMSize")), Key(Made, "RAMSize").size(), std::string("  RAMSize = ") + c.sSize);
    WriteAll(P, Text);
    TForgeRun r = Home.Run({"-hide", "-updateprj", "-openprj" + P, "-saveprjas" + Q, "-exit"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    std::string Updated = ReadAll(Q);
    EXPECT_EQ(Key(Updated, "RAMAddr"), std::string("  RAMAddr = ") + c.sAddrAfter) << Updated;
    EXPECT_EQ(Key(Updated, "RAMSize"), std::string("  RAMSize = ") + c.sSizeAfter) << Updated;
    // Without -updateprj the project keeps what it says.
    ASSERT_EQ(Home.Run({"-hide", "-openprj" + P, "-saveprjas" + Q, "-exit"}).ExitCode, 0);
    // A plain open and save keeps the edited address, so the device's RAM is only taken when
    // -updateprj is given.
    EXPECT_EQ(Key(ReadAll(Q), "RAMAddr"), std::string("  RAMAddr = ") + c.sAddr);
  }
}
