// tforge driven from its command line, headless, the way production scripts run it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/TestVersion.h"
#include "RunTForge.h"
#include "app/CMDLINE.h"

#include "tests/TestFiles.h"

namespace {

bool Has(const TForgeRun& r, const std::string& s) {
  return r.Out.find(s) != std::string::npos;
}

class CmdLineE2E : public ::testing::Test {
protected:
  void SetUp() override {
    std::system(("mkdir -p '" + Home.Path("config/KORVEN") + "'").c_str());
    // Four bytes at 0x100 and four at 0x8000.
    WriteAll(Home.Path("app.hex"), ":0401000001020304F1\n:0480000011223344D2\n:00000001FF\n");
  }
  void WriteSettings(const std::string& Text) {
    WriteAll(Home.Settings("TForgeSettings.ini"), Text);
  }
  TForgeHome Home;
};

TEST_F(CmdLineE2E, ExitCodeTellsTheScriptWhatHappened) {
  struct {
    std::vector<std::string> Args;
    int ExitCode;
    const char* sOut;
  } aCase[] = {
      {{"-hide", "-exit"}, 0, "Application log started"},
      {{"-HIDE", "-EXIT"}, 0, "Application log started"},
      {{"-bogus", "-exit"}, 1, "CMDLINE: Incorrect command line option [-bogus] detected!"},
      // An option that takes no value takes no argument after it either.
      {{"-hide", "extra", "-exit"}, 1, "CMDLINE: Incorrect command line option [extra] detected!"},
      {{"data.hex", "-exit"}, 1, "CMDLINE: Incorrect command line option [data.hex] detected!"},
      {{"-readrange0x8000000", "-exit"}, 1, "Separator has to be ','"},
      {{"-open" + std::string(257, 'n') + ".hex", "-exit"}, 1, "CMDLINE_GetString: String to long"},
      {{"-open", "-exit"}, 1, "CMDLINE_GetString:  Missing string"},
      {{"-program", "-exit"}, 1, "Could not program target, no data file opened"},
      {{"-setrxidcode" + std::string(33, '0'), "-exit"}, 1, "is not a valid RX IDCode (too long)."},
      {{"-unsecurechip", "-exit"}, 0, "Deprecated function \"-unsecurechip\" skipped, see "},
  };
  for (const auto& c : aCase) {
    TForgeRun r = Home.Run(c.Args);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Args[0] << "\n" << r.Out;
    EXPECT_TRUE(Has(r, c.sOut)) << c.Args[0] << "\n" << r.Out;
  }
}

TEST_F(CmdLineE2E, HelpPrintsEveryOptionAndEnds) {
  for (const char* sHelp : {"-?", "?", "-help", "--help", "-h", "-HELP"}) {
    TForgeRun r = Home.Run({sHelp});
    EXPECT_EQ(r.ExitCode, 0) << sHelp << r.Out;
    ASSERT_TRUE(Has(r, "Valid command line options:")) << sHelp << r.Out;
    for (const CMDLINE_OPTION& o : CMDLINE_OptionTable) {
      EXPECT_TRUE(Has(r, "\n" + std::string(o.sOption) + o.sHelp + "\r\n")) << sHelp << " " << o.sOption;
    }
    EXPECT_TRUE(Has(r, "\n--help, -h\t\t Displays this text\r\n--version\t\t Prints the version lines\r\n"))
        << r.Out;
  }
  // With a display named, help is still printed and the program ends: no box waits for a click.
  TForgeRun r = Home.Run({"--help"}, "DISPLAY=:99 QT_QPA_PLATFORM=offscreen");
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Valid command line options:")) << r.Out;
}

TEST_F(CmdLineE2E, DataFileOptionsRunInTheOrderWritten) {
  std::string In = Home.Path("app.hex");
  std::string Out = Home.Path("out.bin");
  // The option and its file name as two arguments are joined; capitals are accepted.
  TForgeRun r = Home.Run({"-OPEN", In, "-SAVEAS" + Out + ",0x100,0x103", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(ReadAll(Out), std::string("\x01\x02\x03\x04", 4));

  // A quoted name may hold commas; the range after it still counts.
  std::string Comma = Home.Path("a,b.bin");
  r = Home.Run({"-open" + In, "-saveas\"" + Comma + "\",0x8000,0x8001", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(ReadAll(Comma), "\x11\x22");

  // A binary file opens at the address after its name.
  r = Home.Run({"-open" + Out + ",0x8000000", "-saveas" + Home.Path("moved.hex"), "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_NE(ReadAll(Home.Path("moved.hex")).find(":020000040800F2"), std::string::npos);

  // -exit first ends the actions at once, yet the run ends and succeeds.
  r = Home.Run({"-exit", "-open" + In, "-saveas" + Home.Path("never.hex")});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_FALSE(std::ifstream(Home.Path("never.hex")).good());

  // A failing action stops the rest.
  r = Home.Run({"-open" + Home.Path("missing.hex"), "-saveas" + Home.Path("never.hex"), "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_FALSE(std::ifstream(Home.Path("never.hex")).good());
}

TEST_F(CmdLineE2E, EditingOptionsChangeTheImageBeforeItIsSaved) {
  std::string In = Home.Path("app.hex");
  WriteAll(Home.Path("extra.bin"), "\xAA\xBB");
  // 01 02 03 04 at 0x100, AA BB merged behind it, moved up by 0x1000 in two steps, two bytes
  // deleted; the gap is written as blank bytes.
  std::string Out = Home.Path("out.bin");
  TForgeRun r = Home.Run({"-open" + In, "-merge" + Home.Path("extra.bin") + ",0x104", "-relocate0x1800",
                          "-relocate-0x800", "-delrange0x1101,0x1102", "-saveas" + Out + ",0x1100,0x1105", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Data files merged successfully (10 bytes, 2 ranges, CRC = 0x")) << r.Out;
  EXPECT_EQ(ReadAll(Out), std::string("\x01\xFF\xFF\x04\xAA\xBB", 6));

  // A blank run of 64 bytes and more goes; -save writes the window's own file again.
  std::string Blank = Home.Path("blank.hex");
  WriteAll(Blank, ":0100000001FE\n"
                  ":10001000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0\n"
                  ":10002000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE0\n"
                  ":10003000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD0\n"
                  ":10004000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC0\n"
                  ":0100500002AD\n:00000001FF\n");
  r = Home.Run({"-open" + Blank, "-eliminate", "-save", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "66 bytes (2 ranges) before eliminate operation")) << r.Out;
  EXPECT_TRUE(Has(r, "2 bytes (2 ranges) after eliminate operation")) << r.Out;
  r = Home.Run({"-open" + Blank, "-exit"});
  EXPECT_TRUE(Has(r, "Data file opened successfully (2 bytes, 2 ranges,")) << r.Out;

  // -delrange and -saveas of a binary file need both addresses.
  r = Home.Run({"-open" + In, "-delrange0x100", "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Separator has to be ','")) << r.Out;
  r = Home.Run({"-open" + In, "-saveas" + Out + ",0x100", "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Separator has to be ','")) << r.Out;
}

TEST_F(CmdLineE2E, ConversionAndAChecksumError) {
  std::string S37 = Home.Path("app.s37");
  TForgeRun r = Home.Run({"-hide", "-open" + Home.Path("app.hex"), "-saveas" + S37, "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Data file opened successfully (8 bytes, 2 ranges, CRC of data = 0x")) << r.Out;
  EXPECT_TRUE(Has(r, "Data file saved successfully (8 bytes, 2 ranges)")) << r.Out;
  EXPECT_EQ(ReadAll(S37), "S107010001020304ED\r\nS107800011223344CE\r\nS9030000FC\r\n");

  WriteAll(Home.Path("bad.hex"), ":0401000001020304F1\n:0480000011223344D3\n:00000001FF\n");
  r = Home.Run({"-hide", "-open" + Home.Path("bad.hex"), "-saveas" + Home.Path("never.s37"), "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Error in line 2: Checksum error !\nExpected: 0xD2, found: 0xD3")) << r.Out;
  EXPECT_FALSE(std::ifstream(Home.Path("never.s37")).good());
}

TEST_F(CmdLineE2E, BareProjectFileIsFollowedByTheOptionsAfterIt) {
  // The options after a bare project are checked like any others before anything runs.
  TForgeRun r = Home.Run({Home.Path("line.TFORGE"), "-bogus", "-exit"});
  EXPECT_TRUE(Has(r, "CMDLINE: Incorrect command line option [-bogus] detected!")) << r.Out;
  EXPECT_FALSE(Has(r, "Could not open file")) << r.Out;
  EXPECT_EQ(r.ExitCode, 1);
  r = Home.Run({Home.Path("line.TFORGE"), "-exit"});
  EXPECT_TRUE(Has(r, "Could not open file [" + Home.Path("line.TFORGE") + "]")) << r.Out;
  EXPECT_EQ(r.ExitCode, 1) << "the project could not be opened";
}

TEST_F(CmdLineE2E, TemporaryLogFileReceivesTheLogEvenAfterExit) {
  std::string Log = Home.Path("run.log");
  // Settings options after -exit are still applied.
  TForgeRun r = Home.Run({"-exit", "-tforgelog" + Log});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  std::string Text = ReadAll(Log);
  EXPECT_EQ(Text.rfind("Application log started\n - " + ShortProductName() + " (T-Forge compiled ", 0), 0u) << Text;
  EXPECT_NE(Text.find(" - libxrelayarm.so V"), std::string::npos) << Text;
}

TEST_F(CmdLineE2E, SettingsFileControlsTheLog) {
  // Level 1 keeps the detail lines out.
  WriteSettings("[LOG]\r\nLogLevel = 1\r\n");
  TForgeRun r = Home.Run({"-hide", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Optional command line parameters found")) << r.Out;
  EXPECT_FALSE(Has(r, " - [1]: -hide")) << r.Out;

  // An enabled log with an unquoted file name: the error, and the default file is used.
  WriteSettings("[LOG]\r\nTForgeLogFile=/nowhere/tf.log\r\nEnableTForgeLog = 1\r\n");
  r = Home.Run({"-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Error while parsing subkey \"TForgeLogFile\" in settings file. Syntax error."))
      << r.Out;
  EXPECT_NE(ReadAll(Home.Path("settings/TForge.log")).find("Application log started"), std::string::npos);
}

TEST_F(CmdLineE2E, OversizedSettingsFileEndsABatchRunWithoutTouchingIt) {
  std::string Big = "[LOG]\r\nLogLevel = 1\r\n" + std::string(30001 - 21, ';');
  WriteSettings(Big);
  TForgeRun r = Home.Run({"-open" + Home.Path("app.hex"), "-saveas" + Home.Path("never.hex"), "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "File too large - maximum file size (30000 bytes) exceeded!")) << r.Out;
  EXPECT_TRUE(Has(r, "Failed to initialize T-Forge")) << r.Out;
  EXPECT_TRUE(Has(r, " - [1]: -open")) << "the defaults apply: level 3" << r.Out;
  EXPECT_FALSE(std::ifstream(Home.Path("never.hex")).good());
  EXPECT_EQ(ReadAll(Home.Settings("TForgeSettings.ini")), Big);
}

TEST_F(CmdLineE2E, DataFileOptionsWithoutADataWindowDoNothing) {
  const std::string aOption[] = {"-save", "-save0x100,0x103", "-saveas" + Home.Path("never.hex"),
                                 "-saveas" + Home.Path("never.bin") + ",0x100,0x103",
                                 "-merge" + Home.Path("app.hex")};
  for (const std::string& Option : aOption) {
    TForgeRun r = Home.Run({Option, "-exit"});
    EXPECT_EQ(r.ExitCode, 0) << Option << "\n" << r.Out;
    EXPECT_FALSE(Has(r, "No data file open")) << Option << "\n" << r.Out;
  }
  EXPECT_FALSE(std::ifstream(Home.Path("never.hex")).good());
  EXPECT_FALSE(std::ifstream(Home.Path("never.bin")).good());
}

// Where the summary box of a failed operation starts in the log file (written there, since nobody
// can click it; the terminal has seen its texts as error lines already).
size_t ErrorBoxAt(const std::string& Log) {
  return Log.find(ShortProductName() + " Error: ");
}

TEST_F(CmdLineE2E, FailedDataFileOperationsEndWithTheErrorBox) {
  std::string In = Home.Path("app.hex");
  std::system(("mkdir -p '" + Home.Path("folder.hex") + "'").c_str());
  struct {
    std::vector<std::string> Args;
    std::string sBox; // a text the error box must show
  } aCase[] = {
      {{"-open" + Home.Path("missing.hex")}, "Failed to open data file"},
      {{"-open" + In, "-merge" + Home.Path("missing.hex")}, "Failed to merge data file"},
      {{"-eliminate"}, "Failed to eliminate blank areas"},
      {{"-open" + In, "-saveas" + Home.Path("nodir/out.hex")}, "Failed to save data file"},
      // A folder is no output file: the reason, not a failed write after all the work.
      {{"-open" + In, "-saveas" + Home.Path("folder.hex")}, "Could not write file.\n" + Home.Path("folder.hex")},
      // An end before the start is a mistyped range, not an empty file.
      {{"-open" + In, "-saveas" + Home.Path("x.bin") + ",104,FE"},
       "Invalid address range 0x104 - 0xFE: start address above end address"},
  };
  for (auto& c : aCase) {
    c.Args.push_back("-exit");
    c.Args.push_back("-tforgelog" + Home.Path("run.log"));
    TForgeRun r = Home.Run(c.Args);
    EXPECT_EQ(r.ExitCode, 1) << c.Args[0] << "\n" << r.Out;
    const std::string Log = ReadAll(Home.Path("run.log"));
    size_t Box = ErrorBoxAt(Log);
    ASSERT_NE(Box, std::string::npos) << c.sBox << "\n" << Log;
    EXPECT_NE(Log.find(c.sBox, Box), std::string::npos) << c.sBox << "\n" << Log;
    EXPECT_FALSE(Has(r, "Data file saved successfully")) << r.Out;
    EXPECT_FALSE(Has(r, "Error writing file.")) << r.Out;
  }
  EXPECT_FALSE(std::ifstream(Home.Path("x.bin")).good());
}

TEST_F(CmdLineE2E, FileThatMayBeWrittenIsSavedInPlaceWhenNoTemporaryFileFits) {
  // The temporary file's longer name does not fit in the folder; the file itself is writable.
  const std::string S37 = "S107010001020304ED\r\nS107800011223344CE\r\nS9030000FC\r\n";
  // (Named relative to the working folder: a command-line string holds 256 characters.)
  std::string Name = std::string(246, 'l') + ".s37", Long = Home.Path(Name);
  WriteAll(Long, "old");
  char acCwd[4096];
  ASSERT_NE(getcwd(acCwd, sizeof(acCwd)), nullptr);
  ASSERT_EQ(chdir(Home.Dir.c_str()), 0);
  TForgeRun r = Home.Run({"-open" + Home.Path("app.hex"), "-saveas" + Name, "-exit"});
  ASSERT_EQ(chdir(acCwd), 0);
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(ReadAll(Long), S37);

  if (geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind the superuser";
  // A folder that refuses new files, holding a writable file.
  std::string Dir = Home.Path("locked"), File = Dir + "/app.s37";
  std::system(("mkdir -p '" + Dir + "'").c_str());
  WriteAll(File, "old");
  std::system(("chmod 555 '" + Dir + "'").c_str());
  r = Home.Run({"-open" + Home.Path("app.hex"), "-saveas" + File, "-exit"});
  std::system(("chmod 755 '" + Dir + "'").c_str());
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(ReadAll(File), S37);
}

TEST_F(CmdLineE2E, OpenedAndSavedDataFilesLeadTheRecentList) {
  std::string In = Home.Path("app.hex"), Out = Home.Path("out.s37");
  TForgeRun r = Home.Run({"-open" + In, "-saveas" + Out, "-exit"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  std::string Reg = ReadAll(Home.Settings("registry.ini"));
  size_t List = Reg.find("Recent File List 0");
  ASSERT_NE(List, std::string::npos) << Reg;
  size_t First = Reg.find("\"File1\"=\"" + Out + "\"", List), Second = Reg.find("\"File2\"=\"" + In + "\"", List);
  EXPECT_NE(First, std::string::npos) << Reg;
  EXPECT_NE(Second, std::string::npos) << Reg;
}

// A devices file given on the command line replaces the probe library's own; one that cannot be
// read must end the run, not leave the library's own database in use.
TEST_F(CmdLineE2E, ADevicesFileThatCannotBeReadEndsTheRunWithItsName) {
  const std::string Algo = std::filesystem::path(TFORGE_BIN).parent_path() / "flm_main_64k.flm";
  const std::string Head = "[Device]\nName = LINE1\nManufacturer = Nobody\nCore = 0x060000FF\n"
                           "RAM = 0x20000000, 0x4000\nBank = Main flash | 0x08000000 | 64*0x400\n";
  const std::string Db = Home.Path("devices.ini");
  struct {
    const char* sWhat;
    std::string Text;
    std::string Fault;
  } aCase[] = {
      {"a broken line", Head + "Loader = 0x08000000 | L | 8 | " + Algo + "\nbroken\n", "line 8"},
      {"a missing algorithm file", Head + "Loader = 0x08000000 | L | 8 | gone.flm\n", Home.Path("gone.flm")},
  };
  for (const auto& c : aCase) {
    WriteAll(Db, c.Text);
    TForgeRun r = Home.Run({"-hide", "-xrelaydevicesxmlpath", Db, "-open", Home.Path("app.hex"),
                            "-saveas" + Home.Path("out.hex"), "-exit"});
    EXPECT_EQ(r.ExitCode, 1) << c.sWhat << "\n" << r.Out;
    EXPECT_TRUE(Has(r, "ERROR: Could not use the device database [" + Db + "]")) << c.sWhat << "\n" << r.Out;
    EXPECT_TRUE(Has(r, c.Fault)) << c.sWhat << "\n" << r.Out;
    EXPECT_FALSE(Has(r, "List of MCU devices read successfully")) << c.sWhat << "\n" << r.Out;
    EXPECT_FALSE(std::ifstream(Home.Path("out.hex")).good()) << c.sWhat << ": no option ran";
  }
  // The same file, mended, is used: its one device is the list.
  WriteAll(Db, Head + "Loader = 0x08000000 | L | 8 | " + Algo + "\n");
  TForgeRun r = Home.Run({"-hide", "-xrelaydevicesxmlpath" + Db, "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "List of MCU devices read successfully (1 Devices)")) << r.Out;
}

// The example project on the simulated chip, as a production line runs it.
class CmdLineOnChipE2E : public CmdLineE2E {
protected:
  void SetUp() override {
    CmdLineE2E::SetUp();
    WriteAll(Project, ReadAll(TFORGE_EXAMPLE_DIR "/counter.tforge"));
    WriteAll(Home.Path("counter.hex"), ReadAll(TFORGE_EXAMPLE_DIR "/counter.hex"));
  }
  // The simulated chip's flash, as its state file holds it.
  std::string Flash() const { return ReadAll(Home.Path("sim/123456/flash.bin")); }
  std::string Project = Home.Path("counter.tforge");
};

TEST_F(CmdLineOnChipE2E, AMistypedOptionAfterValidOnesLeavesTheChipAlone) {
  TForgeRun r = Home.Run({"-hide", "-openprj" + Project, "-auto", "-exit"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  const std::string Programmed = Flash();
  ASSERT_FALSE(Programmed.empty());
  struct {
    std::vector<std::string> Args;
    const char* sRefused;
  } aCase[] = {
      {{"-openprj", Project, "-erasechip", "-progrm", "-exit"}, "-progrm"},
      {{"-openprj" + Project, "-erasechip", "-programverfy", "-exit"}, "-programverfy"},
      {{"-openprj" + Project, "-erasesectors", "-exit", "-autp"}, "-autp"},
      {{"-openprj" + Project, "-erasechip", "now", "-exit"}, "now"},
  };
  for (auto& c : aCase) {
    c.Args.insert(c.Args.begin(), "-hide");
    r = Home.Run(c.Args);
    EXPECT_EQ(r.ExitCode, 1) << c.sRefused << "\n" << r.Out;
    EXPECT_TRUE(Has(r, "CMDLINE: Incorrect command line option [" + std::string(c.sRefused) + "] detected!"))
        << r.Out;
    EXPECT_TRUE(Flash() == Programmed) << c.sRefused << ": the chip was changed";
  }
  // The same line without the typo does erase: the check above can see an erase.
  r = Home.Run({"-hide", "-openprj", Project, "-erasechip", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Flash() != Programmed);
}

} // namespace

namespace {

// Every file below Dir with its size: what a run left on disk.
std::string Snapshot(const std::string& Dir) {
  std::string s;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Dir)) {
    s += e.path().string();
    if (e.is_regular_file()) s += " " + std::to_string(e.file_size());
    s += "\n";
  }
  return s;
}

size_t Count(const std::string& Text, const std::string& s) {
  size_t n = 0;
  for (size_t p = Text.find(s); p != std::string::npos; p = Text.find(s, p + 1)) n++;
  return n;
}

TEST_F(CmdLineE2E, HelpAndVersionAnswerWithoutChangingAnythingOnDisk) {
  // A copy of the program folder of its own (a portable copy: writable), so that a file the run
  // made there shows; with and without a forced settings folder.
  namespace fs = std::filesystem;
  fs::path Bin = Home.Path("bin");
  fs::create_directories(Bin);
  for (const fs::directory_entry& e : fs::directory_iterator(fs::path(TFORGE_BIN).parent_path())) {
    if (e.is_regular_file()) fs::copy_file(e.path(), Bin / e.path().filename());
  }
  struct {
    const char* sArg;
    std::vector<std::string> Expected;
  } aCase[] = {
      {"--help", {"Usage: tforge ", "Valid command line options:", "-ip\t\t Overrides connection settings to IP\n\t\t   "
                                                                    "Syntax:\t -ip<HOST>:<PORT> or -ip<HOST>",
                  "Examples:\r\n  tforge -openprj "}},
      {"-h", {"Usage: tforge ", "Valid command line options:", "Examples:"}},
      {"-?", {"Usage: tforge ", "Valid command line options:", "Examples:"}},
      {"--version", {ShortProductName() + " (T-Forge compiled ", "\nlibxrelayarm.so V"}},
  };
  for (const auto& c : aCase) {
    for (const char* sEnv : {"", "TFORGE_SETTINGS_DIR="}) {
      const std::string Before = Snapshot(Home.Dir);
      TForgeRun r = Home.Run({c.sArg}, sEnv, (Bin / "tforge").string());
      EXPECT_EQ(r.ExitCode, 0) << c.sArg << "\n" << r.Out;
      for (const std::string& s : c.Expected) EXPECT_TRUE(Has(r, s)) << c.sArg << ": " << s << "\n" << r.Out;
      EXPECT_FALSE(Has(r, "Application log started")) << c.sArg << ": nothing else runs\n" << r.Out;
      EXPECT_EQ(Snapshot(Home.Dir), Before) << c.sArg << " " << sEnv;
    }
  }
}

TEST_F(CmdLineE2E, ErrorsGoToStandardErrorOnceAndTheLogToStandardOutput) {
  struct {
    std::vector<std::string> Args;
    std::string sError;
  } aCase[] = {
      {{"-bogus", "-exit"}, "CMDLINE: Incorrect command line option [-bogus] detected!"},
      {{"-program", "-exit"}, "Could not program target, no data file opened"},
      {{"-readrange0x8000000", "-exit"}, "Separator has to be ','"},
      {{"-open" + Home.Path("gone.hex"), "-exit"}, "Could not open file [" + Home.Path("gone.hex") + "]"},
  };
  for (const auto& c : aCase) {
    TForgeRun r = Home.RunSplit(c.Args);
    EXPECT_EQ(r.ExitCode, 1) << c.Args[0] << "\n" << r.Out << r.Err;
    EXPECT_EQ(Count(r.Err, c.sError), 1u) << c.Args[0] << "\n" << r.Err;
    EXPECT_EQ(r.Out.find(c.sError), std::string::npos) << c.Args[0] << "\n" << r.Out;
    EXPECT_EQ(r.Err.find("Application log started"), std::string::npos) << c.Args[0] << "\n" << r.Err;
  }
  TForgeRun r = Home.RunSplit({"-program", "-exit"});
  EXPECT_TRUE(r.Out.find("Programming target (0 bytes, 0 ranges) ...") != std::string::npos) << r.Out;
}

TEST_F(CmdLineE2E, ABareDataFileIsOpenedAsAFileManagerHandsItOver) {
  std::string Out = Home.Path("out.hex");
  TForgeRun r = Home.Run({Home.Path("app.hex"), "-saveas" + Out, "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(ReadAll(Out), ":0401000001020304F1\r\n:0480000011223344D2\r\n:00000001FF\r\n");
}

// A flash operation with its progress: a line that redraws itself on a terminal, never without
// one; the final line tells the amount and the rate either way.
TEST_F(CmdLineOnChipE2E, ProgressRedrawsOnATerminalOnlyAndTheFinalLineTellsTheRate) {
  const std::vector<std::string> Args = {"-hide", "-openprj" + Project, "-open" + Home.Path("counter.hex"), "-auto",
                                         "-exit"};
  const std::regex Final("Target erased, programmed and verified successfully - Completed after "
                         "[0-9]+\\.[0-9]{3} sec, [1-9][0-9]* bytes at [0-9]+\\.[0-9] KB/s\n");
  TForgeRun Term = Home.RunOnTerminal(Args);
  EXPECT_EQ(Term.ExitCode, 0) << Term.Out;
  EXPECT_TRUE(std::regex_search(Term.Out, Final)) << Term.Out;
  // Each phase is drawn at its start and at its end at least, and wiped before the next log line.
  const std::regex Redraw("\rProgramming target memory\\.\\.\\.  [0-9]+ of ([0-9]+) bytes \\(100%\\)[^\r\n]*\x1b\\[K");
  EXPECT_TRUE(std::regex_search(Term.Out, Redraw)) << Term.Out;
  EXPECT_TRUE(Has(Term, "\rVerifying range 0x08000000 - ")) << Term.Out;
  EXPECT_GE(Count(Term.Out, "\r\x1b[K"), 2u) << "wiped before the lines that follow";
  EXPECT_EQ(Term.Out.find("\r\n"), std::string::npos) << "lines end as the program writes them";
  // Every frame counts the bytes of its own phase: no placeholder range, and no phase drawn with
  // the figures of the one before (the erase's 100 % under the programming's name, say).
  std::vector<std::string> aFrame;
  for (size_t p = Term.Out.find('\r'); p != std::string::npos; p = Term.Out.find('\r', p + 1)) {
    size_t e = Term.Out.find("\x1b[K", p);
    if (e != std::string::npos && Term.Out.compare(p + 1, 3, "\x1b[K") != 0) aFrame.push_back(Term.Out.substr(p + 1, e - p - 1));
  }
  ASSERT_FALSE(aFrame.empty()) << Term.Out;
  const char* apPhase[] = {"Erasing", "Programming", "Verifying"};
  int Phase = 0;
  for (const std::string& f : aFrame) {
    EXPECT_EQ(f.find(" of 100 bytes"), std::string::npos) << f;
    int This = -1;
    for (int i = 0; i < 3; i++)
      if (f.rfind(apPhase[i], 0) == 0) This = i;
    ASSERT_GE(This, 0) << "a frame names its phase: " << f;
    EXPECT_GE(This, Phase) << "a phase drawn after the next one began: " << f;
    if (This > Phase) {
      EXPECT_NE(f.find("  0 of "), std::string::npos) << "a phase begins at 0: " << f;
    }
    Phase = This;
  }

  TForgeRun Pipe = Home.Run(Args);
  EXPECT_EQ(Pipe.ExitCode, 0) << Pipe.Out;
  EXPECT_TRUE(std::regex_search(Pipe.Out, Final)) << Pipe.Out;
  EXPECT_EQ(Pipe.Out.find('\r'), std::string::npos) << Pipe.Out;
  EXPECT_EQ(Pipe.Out.find("\x1b["), std::string::npos) << Pipe.Out;
}

// Memory outside every flash bank is read through the probe: here the words that the project's
// init steps place in RAM at connect; what the target cannot read is an error.
TEST_F(CmdLineOnChipE2E, ReadRangeOutsideTheFlashReadsTargetMemory) {
  std::string Text = ReadAll(Project);
  const std::string Eol = Text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::string Steps = "  NumInitSteps = 1" + Eol;
  ASSERT_NE(Text.find(Steps), std::string::npos) << Text;
  Text.replace(Text.find(Steps), Steps.size(),
               "  NumInitSteps = 3" + Eol + "  InitStep1_Action = \"Write 32bit\"" + Eol +
                   "  InitStep1_Value0 = 0x20001000" + Eol + "  InitStep1_Value1 = 0x12345678" + Eol +
                   "  InitStep1_Comment = \"\"" + Eol + "  InitStep2_Action = \"Write 32bit\"" + Eol +
                   "  InitStep2_Value0 = 0x20001004" + Eol + "  InitStep2_Value1 = 0xCAFEF00D" + Eol +
                   "  InitStep2_Comment = \"\"" + Eol);
  WriteAll(Project, Text);
  std::string Out = Home.Path("ram.bin");
  TForgeRun r = Home.RunSplit({"-hide", "-openprj" + Project, "-readrange0x20001000,0x20001007", "-saveas" + Out,
                               "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(ReadAll(Out), std::string("\x78\x56\x34\x12\x0D\xF0\xFE\xCA", 8)) << r.Out << r.Err;
  EXPECT_TRUE(r.Err.find("WARNING: 0x20001000 - 0x20001007 lies outside every flash bank: read from target "
                         "memory, not flash") != std::string::npos)
      << r.Err;
  EXPECT_TRUE(r.Out.find("Target memory read successfully. (8 bytes, 1 range)") != std::string::npos) << r.Out;

  r = Home.RunSplit({"-hide", "-openprj" + Project, "-readrange0xA0000000,0xA00000FF", "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_TRUE(r.Err.find("Failed to read memory (0x100 bytes @ address 0xA0000000)") != std::string::npos) << r.Err;
  EXPECT_TRUE(r.Out.find("Target memory read successfully") == std::string::npos) << r.Out;
}

} // namespace
