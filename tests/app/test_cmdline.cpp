// The command line in-process: matching, the string rule, both passes against recorded
// operations, and the settings the settings pass leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "app/CMDLINE.h"
#include "app/CMDLINE_Test.h"
#include "core/APP.h"
#include "core/APP_Log.h"
#include "probe/PROBE_Test.h"

namespace {

// Each recorded operation appends one line here: its name, then its arguments as Record's callers
// format them. SetUp clears it, so a case sees only the calls of its own run.
std::vector<std::string> _Calls;
// Every text handed to the probe entry XRELAYARM_ExecCommand, in order. The action-pass checks
// look at its first and last entries.
std::vector<std::string> _ProbeCommands;
// What every recording operation returns. A case sets it to -1 to make each operation fail.
int _OpResult = 0;

// Upper-case hex with a "0x" prefix and no leading zeros: 0x8000000 gives "0x8000000", and 0 gives
// "0x0". That is the form the expected call lines use.
std::string Hex(uint32_t v) {
  char ac[16];
  std::snprintf(ac, sizeof(ac), "0x%X", v);
  return ac;
}

// The working directory with a trailing slash, or "/" when getcwd fails. The expected calls prefix
// relative file names with it, since the parser passes them on as absolute paths: "a.hex" becomes
// Cwd() + "a.hex".
std::string Cwd() {
  char ac[1024];
  return getcwd(ac, sizeof(ac)) ? std::string(ac) + "/" : "/";
}

// Shared by every operation in kRecordingOps. It records the line first, so a failing operation
// still shows up in _Calls as the last call made.
int Record(const std::string& s) {
  _Calls.push_back(s);
  return _OpResult;
}

// Every operation the action pass can call, recorded by name and arguments.
const CMDLINE_OPERATIONS kRecordingOps = {
    .pfOpenProject = [](const char* p,
                        bool d) { return Record("openprj " + std::string(p) + (d ? " +data" : "")); },
    .pfSaveProjectAs = [](const char* p) { return Record("saveprjas " + std::string(p)); },
    .pfSaveProject = [] { return Record("saveprj"); },
    .pfIsDataWindowOpen = nullptr,
    .pfOpenDataFile =
        [](const char* p, uint32_t a, bool h) {
          // The start address is always printed, even as 0x0. " addr" is added only when the flag
          // is set, so "data.hex,0x8000000" records "0x0" with no flag.
          return Record("open " + std::string(p) + " " + Hex(a) + (h ? " addr" : ""));
        },
    .pfSaveDataFileAs =
        [](const char* p, bool h, uint32_t f, uint32_t l) {
          // The range is recorded only when the flag is set. For a hex file it is dropped even
          // when it was given.
          return Record("saveas " + std::string(p) + (h ? " " + Hex(f) + "-" + Hex(l) : ""));
        },
    .pfSaveDataFile = [] { return Record("save"); },
    .pfMergeDataFile =
        [](const char* p, uint32_t a, bool h) {
          // Same format as the open line, so merge and open cases read alike.
          return Record("merge " + std::string(p) + " " + Hex(a) + (h ? " addr" : ""));
        },
    .pfRelocate = [](int32_t o) { return Record("relocate " + std::to_string(o)); },
    .pfDeleteRange = [](uint32_t f, uint32_t l) { return Record("delrange " + Hex(f) + "-" + Hex(l)); },
    .pfEliminateBlank = [] { return Record("eliminate"); },
    .pfConnect = [] { return Record("connect"); },
    .pfDisconnect = [] { return Record("disconnect"); },
    .pfEraseSectors = [] { return Record("erasesectors"); },
    .pfAreAllSectorsSelected = [] { return false; },
    .pfEraseChip = [] { return Record("erasechip"); },
    .pfProgram = [](bool v) { return Record(v ? "programverify" : "program"); },
    .pfAutoProgram = [] { return Record("auto"); },
    .pfVerify = [] { return Record("verify"); },
    .pfReadChip = [] { return Record("readchip"); },
    .pfReadRange = [](uint32_t f, uint32_t l) { return Record("readrange " + Hex(f) + "-" + Hex(l)); },
    .pfReadSectors = [] { return Record("readsectors"); },
    .pfGetReadRangeProposal = nullptr,
    .pfSaveStamperConfig = [](const char* p) { return Record("savecfg " + std::string(p)); },
    .pfSaveStamperData = [](const char* p) { return Record("savedat " + std::string(p)); },
    .pfDownloadStamper = [] { return Record("download"); },
    .pfSecureChip = [] { return Record("securechip"); },
    .pfCheckBlank = [] { return Record("checkblank"); },
    .pfStartApp = [] { return Record("startapp"); },
    .pfDownloadStamperSN = [] { return Record("downloadsn"); },
    .pfStamperFileAction = [](int a, const char* p) { return Record("file " + std::to_string(a) + " " + p); },
    .pfSetRecordStore = [](const char* p) { return Record("recordstore " + std::string(p)); },
    .pfExportRecords =
        [](const char* p, const char* f, const char* t) {
          // The range appears only when the first bound is non-empty, as "first-last" with both
          // bounds exactly as the parser handed them over, dates included.
          return Record("exportrecords " + std::string(p) +
                        (*f ? " " + std::string(f) + "-" + t : std::string()));
        },
};

// Each test runs CMDLINE_Parse in-process with the recording operations and a fake probe entry.
// Loops call SetUp again before each case, so every case starts from cleared records and reset
// application flags.
class CmdLine : public ::testing::Test {
protected:
  // Resets everything a pass can change: the records, the operation table, the parser's own state
  // and the application flags. Repeated calls within one test are how the cases stay independent.
  void SetUp() override {
    _Calls.clear();
    _ProbeCommands.clear();
    _OpResult = 0;
    // Keeps whatever table is installed at this moment. TearDown puts that table back.
    SavedOps = *CMDLINE_GetOperations();
    *CMDLINE_GetOperations() = kRecordingOps;
    // Clears what the parser kept from an earlier run, such as the remembered range and the ID
    // code.
    CMDLINE_ResetForTest();
    APP_SetExitCode(0);
    APP_SetAutoExit(false);
    APP_SetProjectGiven(false);
    APP_SetStartModeSet(false);
    APP_SetStartMode(1);
    APP_SetCmdLineActive(false);
    // The unary + turns the captureless lambda into a plain function pointer, which can then be
    // cast to void*. The fake clears the error buffer only when one is given with a non-zero size,
    // and reports success for every command.
    PROBE_SetEntry(
        "XRELAYARM_ExecCommand", (void*)+[](const char* s, char* e, int n) {
          _ProbeCommands.push_back(s);
          if (e && n) e[0] = 0;
          return 0;
        });
  }
  // Puts back the operation table saved by the last SetUp and drops the fake probe entry.
  void TearDown() override {
    *CMDLINE_GetOperations() = SavedOps;
    PROBE_ResetEntries();
    APP_SetExitCode(0);
    APP_SetAutoExit(false);
    APP_SetCmdLineActive(false);
  }
  // Runs one pass over "tforge <Args...>"; the log lines land in Out.
  int Run(std::vector<std::string> Args, int Mode) {
    // The program path becomes argv[0], as the parser expects from main. Args is a local copy, so
    // the char pointers into its strings stay valid through the call.
    Args.insert(Args.begin(), "/opt/tforge/tforge");
    std::vector<char*> argv;
    for (std::string& a : Args)
      argv.push_back(a.data());
    // A null entry after the last argument, as in main's argv; the count given to the parser
    // leaves it out.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    int r = CMDLINE_Parse((int)Args.size(), argv.data(), Mode);
    Out = ::testing::internal::GetCapturedStdout();
    return r;
  }
  std::string Out;
  CMDLINE_OPERATIONS SavedOps;
};

// A table of argument-to-entry cases. "-openprjx.tforge" matches "-openprj" rather than "-open",
// "-OPEN" matches regardless of case, and "-sav" is shorter than every option, so it matches none.
TEST(CmdLineTable, MatchingIsCaseBlindPrefixAndTheLongestEntryWins) {
  struct {
    const char* sArg;
    const char* sExpected; // null: no entry
  } aCase[] = {
      {"-OPEN", "-open"},
      {"-openprjx.tforge", "-openprj"},
      {"-openx.tforge", "-open"},
      {"-openocd-f board.cfg", "-openocd"},
      {"-verify", "-verify"},
      {"-v", "-v"},
      {"-vx", "-v"},
      {"-saveprjasa.tforge", "-saveprjas"},
      {"-saveprj", "-saveprj"},
      {"-saveasout.hex", "-saveas"},
      {"-save0x1000,0x2000", "-save"},
      {"-sav", nullptr},
      {"-programverify", "-programverify"},
      {"-PROGRAM", "-program"},
      {"-production", "-production"},
      {"-download", "-download"},
      {"-downloadsn", "-downloadsn"},
      {"-downloadfilea.bin,jobs", "-downloadfile"},
      {"?", "?"},
      {"?anything", "?"},
      {"-h", "-help"},
      {"--HELP", "-help"},
      {"-hide", "-hide"},
      {"-hx", nullptr},
      {"-DisHDx", nullptr},
      {"-bogus", nullptr},
      {"project.tforge", nullptr},
      {"", nullptr},
  };
  // ASSERT_NE stops the case before p->sOption would be read through a null entry.
  for (const auto& c : aCase) {
    const CMDLINE_OPTION* p = CMDLINE_FindOption(c.sArg);
    if (c.sExpected == nullptr) {
      EXPECT_EQ(p, nullptr) << c.sArg;
    } else {
      ASSERT_NE(p, nullptr) << c.sArg;
      EXPECT_STREQ(p->sOption, c.sExpected) << c.sArg;
    }
  }
}

// n is the length of the text written, so the string is built from exactly that many characters.
TEST(CmdLineTable, HelpTextListsEveryOptionWithItsHelp) {
  static char ac[16384];
  int n = CMDLINE_GetHelpText(ac, sizeof(ac));
  std::string s(ac, (size_t)n);
  // rfind with position 0 can only match at the very start, so a result of 0 means the text begins
  // with this heading and the first two entries.
  EXPECT_EQ(
      s.rfind("Valid command line options:\r\n\r\n-openprj\t\t Opens an existing project\n\t\t   Syntax:\t "
              "-openprj<FILENAME>\r\n-saveprjas  \t Saves current project in a different file\n",
              0),
      0u);
  EXPECT_NE(
      s.find("\r\n-eliminate  \t Eliminates blank areas in data file\r\n-connect\t\t Connects to target\r\n"),
      std::string::npos);
  EXPECT_NE(s.find("\r\n-unsecurechip  \t deprecated function, see http"), std::string::npos);
  EXPECT_NE(s.find("\r\n-setrxidcode\t\t Sets the RXIDCode to be used by the DLL.\n\t\t   Syntax:\t "
                   "-setrxidcode<IDCodeString> (32 Characters, 16 IDCode bytes)\r\n"),
            std::string::npos);
  // Each entry is looked for in table order, each after the one before. An entry ends with the
  // "\r\n" that also begins the next entry, so the search steps back 2 characters from the
  // previous end. Pos 0 means the first search starts at 0.
  size_t Pos = 0;
  for (const CMDLINE_OPTION& o : CMDLINE_OptionTable) {
    std::string Entry = "\r\n" + std::string(o.sOption) + o.sHelp + "\r\n";
    size_t p = s.find(Entry, Pos ? Pos - 2 : 0);
    ASSERT_NE(p, std::string::npos) << o.sOption;
    Pos = p + Entry.size();
  }
  // Equality means nothing follows the last table entry.
  EXPECT_EQ(Pos, s.size()) << "the text ends with the last option";
}

// The cases show the rules. Leading blanks are skipped, a trailing "\r\n" is cut but trailing
// spaces are kept, and a quote, comma or newline ends the value. A quote or newline is consumed; a
// comma is left in the rest. The longest accepted value is 256 characters with Size 512 and 4 with
// Size 8.
TEST_F(CmdLine, GetStringFollowsTheQuoteCommaAndLengthRules) {
  struct {
    std::string In;
    int Size;
    int Result;
    const char* sValue;
    const char* sRest;
    const char* sMessage;
  } aCase[] = {
      {"data.bin,0x100", 512, 0, "data.bin", ",0x100", nullptr},
      {"\"my,data.bin\",0x100", 512, 0, "my,data.bin", ",0x100", nullptr},
      {"  spaced name.hex  \r\n", 512, 0, "spaced name.hex  ", "", nullptr},
      {"a\"b", 512, 0, "a", "b", nullptr},
      {"first\nsecond", 512, 0, "first", "second", nullptr},
      {"", 512, -1, "", "", "CMDLINE_GetString:  Missing string"},
      {"\"\",x", 512, -1, "", ",x", "CMDLINE_GetString:  Missing string"},
      {",x", 512, -1, "", ",x", "CMDLINE_GetString:  Missing string"},
      {std::string(256, 'n'), 512, 0, nullptr, "", nullptr},
      {std::string(257, 'n'), 512, -1, nullptr, nullptr, "CMDLINE_GetString: String to long"},
      {"abcd", 8, 0, "abcd", "", nullptr},
      {"abcde", 8, -1, nullptr, nullptr, "CMDLINE_GetString: String to long"},
  };
  for (const auto& c : aCase) {
    APP_SetExitCode(0);
    // The value is pre-filled, so a case that expects a value proves the call actually wrote one.
    char acDest[512] = "garbage";
    const char* s = c.In.c_str();
    ::testing::internal::CaptureStdout();
    int r = CMDLINE_GetString(acDest, c.Size, &s);
    std::string Log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.Result) << c.In;
    if (c.sValue) {
      EXPECT_STREQ(acDest, c.sValue) << c.In;
    }
    if (c.sRest) {
      EXPECT_STREQ(s, c.sRest) << c.In;
    }
    // The exit code is set to 1 on exactly the failing cases and left at 0 otherwise.
    EXPECT_EQ(APP_GetExitCode(), r < 0 ? 1 : 0) << c.In;
    if (c.sMessage) {
      EXPECT_NE(Log.find(c.sMessage), std::string::npos) << c.In << Log;
    }
  }
  // Without a destination the call returns 0 and leaves the read position where it was.
  const char* s = "x";
  EXPECT_EQ(CMDLINE_GetString(nullptr, 512, &s), 0);
  EXPECT_STREQ(s, "x") << "nothing happens without a destination";
}

// Each case runs only the action pass. Relative file names come back prefixed with Dir, and
// relocate offsets are read as hex with a sign: "-0x100" gives -256 and "+20" gives 32. "-exit"
// returns 1 and stops the calls after it.
TEST_F(CmdLine, ActionPassCallsTheOperationsInOrderWithTheirArguments) {
  std::string Dir = Cwd();
  struct {
    std::vector<std::string> Args;
    int Result;
    std::vector<std::string> Calls;
  } aCase[] = {
      {{"-open", "a.hex", "-program"}, 0, {"open " + Dir + "a.hex 0x0", "program"}},
      {{"-OPENa.hex", "-PROGRAMVERIFY"}, 0, {"open " + Dir + "a.hex 0x0", "programverify"}},
      {{"-opendata.bin,0x8000000"}, 0, {"open " + Dir + "data.bin 0x8000000 addr"}},
      {{"-opendata.bin"}, 0, {"open " + Dir + "data.bin 0x0 addr"}},
      {{"-opendata.hex,0x8000000"}, 0, {"open " + Dir + "data.hex 0x0"}},
      {{"-open\"/d/my,data.hex\""}, 0, {"open /d/my,data.hex 0x0"}},
      {{"-open", "/d/with blank.hex"}, 0, {"open /d/with blank.hex 0x0"}},
      {{"-openx.tforge"}, 0, {"openprj " + Dir + "x.tforge +data"}},
      {{"-save0x1000,0x2000"}, 0, {"save"}},
      {{"-saveas/o/out.bin,0x1000,0x1FFF"}, 0, {"saveas /o/out.bin 0x1000-0x1FFF"}},
      {{"-saveas/o/out.bin"}, 0, {"saveas /o/out.bin"}},
      {{"-saveas/o/out.hex,0x1000,0x1FFF"}, 0, {"saveas /o/out.hex"}},
      {{"-merge/m/b.bin,0x400", "-merge/m/c.hex"}, 0, {"merge /m/b.bin 0x400 addr", "merge /m/c.hex 0x0"}},
      {{"-relocate-0x100", "-relocate0x20"}, 0, {"relocate -256", "relocate 32"}},
      {{"-delrange0x10,0x1F", "-readrange0x8000000,0x80003FF"},
       0,
       {"delrange 0x10-0x1F", "readrange 0x8000000-0x80003FF"}},
      {{"-savecfg", "/s/", "Stamper.cfg", "-savedat/s/Stamper.dat"},
       0,
       {"savecfg /s/Stamper.cfg", "savedat /s/Stamper.dat"}},
      {{"-download", "-downloadsn", "-downloadfile/p/a.bin,jobs", "-listfiles", "-uploadfilejobs,/o",
        "-deletefilejobs/a.bin"},
       0,
       {"download", "downloadsn", "file 3 /p/a.bin,jobs", "file 1 ", "file 4 jobs,/o", "file 6 jobs/a.bin"}},
      {{"-connect", "-erasechip", "-securechip", "-disconnect"},
       0,
       {"connect", "erasechip", "securechip", "disconnect"}},
      {{"-connect", "-exit", "-program"}, 1, {"connect"}},
      {{"-unsecurechip", "-auto", "-production"}, 0, {"auto", "auto"}},
      {{"-hide", "-usb5", "-tforgelog", "-connect"}, 0, {"connect"}},
      {{"p.tforge", "-connect"}, 0, {"openprj " + Dir + "p.tforge +data", "connect"}},
      {{"p.tforge", "-open", "a.hex", "-auto"},
       0,
       {"openprj " + Dir + "p.tforge +data", "open " + Dir + "a.hex 0x0", "auto"}},
      // A value given as an argument of its own is never matched again as another option.
      {{"-open", "prj/fw.hex"}, 0, {"open " + Dir + "prj/fw.hex 0x0"}},
      {{"-open", "prjfw.bin,0x400"}, 0, {"open " + Dir + "prjfw.bin 0x400 addr"}},
      // Every binary format of the format table takes a start address, not only ".bin".
      {{"-open", "fw.raw,0x08000000"}, 0, {"open " + Dir + "fw.raw 0x8000000 addr"}},
      {{"-openfw.raw"}, 0, {"open " + Dir + "fw.raw 0x0 addr"}},
      {{"-merge", "m.raw,0x10"}, 0, {"merge " + Dir + "m.raw 0x10 addr"}},
      {{"-saveas", "o.raw,0x10,0x1F"}, 0, {"saveas " + Dir + "o.raw 0x10-0x1F"}},
      // A number with a sign is a value.
      {{"-relocate", "-0x100", "-relocate", "+20"}, 0, {"relocate -256", "relocate 32"}},
      {{"-DisHDparam", "-connect"}, 0, {"connect"}},
      {{"-exportrecords", "r.csv", "-recordstore/r/line.db"}, 0, {"exportrecords " + Dir + "r.csv"}},
      {{"-exportrecords/o/r.csv,2,0x3"}, 0, {"exportrecords /o/r.csv 2-0x3"}},
      {{"-exportrecords\"/o/a,b.csv\", 2026-12-13 , 2026-12-14T08:00"},
       0,
       {"exportrecords /o/a,b.csv 2026-12-13-2026-12-14T08:00"}},
  };
  for (const auto& c : aCase) {
    // Resets the records and flags left by the previous case.
    SetUp();
    EXPECT_EQ(Run(c.Args, CMDLINE_MODE_ACTION), c.Result) << c.Args[0] << Out;
    EXPECT_EQ(_Calls, c.Calls) << c.Args[0];
    EXPECT_EQ(APP_GetExitCode(), 0) << c.Args[0] << Out;
    // The pass always sends "SetMSGBoxTimeout = 0" to the probe first. A pass that ends normally
    // sends "SetMSGBoxTimeout = -1" last and clears the command-line flag; a pass stopped by -exit
    // does neither.
    EXPECT_EQ(_ProbeCommands.front(), "SetMSGBoxTimeout = 0");
    if (c.Result == 0) {
      EXPECT_EQ(_ProbeCommands.back(), "SetMSGBoxTimeout = -1");
      EXPECT_FALSE(APP_IsCmdLineActive());
    } else {
      EXPECT_TRUE(APP_IsCmdLineActive()) << "-exit leaves the flags as they are";
    }
  }
}

// Each case must return -1, set exit code 1, clear the command-line flag and make no call past the
// failing point. The last two cases fail inside an operation (_OpResult -1) and print no parser
// message.
TEST_F(CmdLine, FailuresStopThePassAndSetTheExitCode) {
  struct {
    std::vector<std::string> Args;
    int OpResult;
    const char* sMessage;
    std::vector<std::string> Calls;
  } aCase[] = {
      {{"-bogus", "-connect"}, 0, "CMDLINE: Incorrect command line option [-bogus] detected!", {}},
      {{"data.hex", "-connect"}, 0, "CMDLINE: Incorrect command line option [data.hex] detected!", {}},
      {{"-readrange0x8000000", "-connect"}, 0, "Separator has to be ','", {}},
      {{"-delrange0x10", "-connect"}, 0, "Separator has to be ','", {}},
      {{"-merge/m/b.bin"}, 0, "Separator has to be ','", {}},
      {{"-saveas/o/out.bin,0x1000"}, 0, "Separator has to be ','", {}},
      {{"-open"}, 0, "CMDLINE_GetString:  Missing string", {}},
      {{"-open" + std::string(257, 'f') + ".hex"}, 0, "CMDLINE_GetString: String to long", {}},
      {{"-opendata.bin,zz"}, 0, "Invalid hexadecimal number [zz]", {}},
      {{"-exportrecords/o/r.csv,5"}, 0, "Separator has to be ','", {}},
      {{"-exportrecords/o/r.csv,1,2,3"}, 0, "-exportrecords: text after the range", {}},
      {{"-exportrecords/o/r.csv"}, -1, nullptr, {"exportrecords /o/r.csv"}},
      // An operation that fails without an error box must not let the run end with 0.
      {{"-connect", "-program"}, -1, nullptr, {"connect"}},
  };
  for (const auto& c : aCase) {
    SetUp();
    // Set after SetUp, which would reset it to 0.
    _OpResult = c.OpResult;
    EXPECT_EQ(Run(c.Args, CMDLINE_MODE_ACTION), -1) << c.Args[0];
    EXPECT_EQ(APP_GetExitCode(), 1) << c.Args[0];
    EXPECT_FALSE(APP_IsCmdLineActive());
    EXPECT_EQ(_Calls, c.Calls) << c.Args[0];
    if (c.sMessage) {
      EXPECT_NE(Out.find(c.sMessage), std::string::npos) << Out;
    }
  }
}

// A mistyped option anywhere in the list is refused in either pass before anything is carried
// out: nothing is joined to the option before it when it begins with '-', and an option that
// takes no value takes no text after it.
TEST_F(CmdLine, AMistypedOptionIsRefusedBeforeAnyOptionRuns) {
  // The mistyped element shows up in the error as the parser joined it: "-save" followed by
  // "as.hex" is named "-saveas.hex".
  struct {
    std::vector<std::string> Args;
    const char* sRefused; // the element named by the error
  } aCase[] = {
      {{"-openprj", "P.tforge", "-erasechip", "-progrm", "-exit"}, "-progrm"},
      {{"-open", "a.hex", "-programverfy", "-exit"}, "-programverfy"},
      {{"-connect", "-erasechipx"}, "-erasechipx"},
      {{"-connect", "-exit1"}, "-exit1"},
      {{"-exit", "-progrm"}, "-progrm"}, // after -exit: still read by the settings pass
      {{"-connect", "-hide", "extra"}, "extra"},
      {{"-erasechip", "now"}, "now"},
      {{"-saveprjs"}, "-saveprjs"},
      {{"-savex"}, "-savex"},
      {{"-save0x1000"}, "-save0x1000"},
      {{"-save", "0x1000,0x2000,3"}, "-save0x1000,0x2000,3"},
      {{"-helpme"}, "-helpme"},
      {{"?x"}, "?x"},
      {{"P.tforge", "-connect", "-bogus"}, "-bogus"}, // options after a bare project are checked too
      {{"-relocate", "-0x1G"}, "-0x1G"},
      {{"-relocate", "0x100", "-fade"}, "-fade"}, // a sign and letters is a mistyped option
      {{"-save", "as.hex"}, "-saveas.hex"},       // a value is never matched again as another option
      {{"-open", "-a.hex"}, "-a.hex"},
      {{"-connect", "-"}, "-"},
  };
  // Both passes must refuse the same lists. Run with no SetUp in between, the settings pass would
  // leave its flags set for the action pass, so each case starts fresh.
  for (int Mode : {CMDLINE_MODE_SETTINGS, CMDLINE_MODE_ACTION}) {
    for (const auto& c : aCase) {
      SetUp();
      std::string Name = c.sRefused + std::string(" in pass ") + std::to_string(Mode);
      EXPECT_EQ(Run(c.Args, Mode), -1) << Name << Out;
      EXPECT_NE(
          Out.find("CMDLINE: Incorrect command line option [" + std::string(c.sRefused) + "] detected!"),
          std::string::npos)
          << Name << Out;
      EXPECT_EQ(APP_GetExitCode(), 1) << Name;
      EXPECT_FALSE(APP_IsCmdLineActive()) << Name;
      EXPECT_TRUE(_Calls.empty()) << Name;
      EXPECT_FALSE(APP_IsAutoExit() || APP_IsStartModeSet() || APP_IsProjectGiven() ||
                   CMDLINE_IsDataFileGiven())
          << "the settings pass set nothing: " << Name;
    }
  }
}

// The refusal of a mistyped option names the option it most likely meant, and only a close one.
TEST_F(CmdLine, AMistypedOptionIsAnsweredWithTheClosestOne) {
  // A suggestion appears only for a near miss such as "-progrm". Names far from every option, like
  // "-bogus", "now" and "-x", get none.
  struct {
    const char* sArg;
    const char* sMeant; // null: no suggestion
  } aCase[] = {
      {"-progrm", "-program"},           {"-programverfy", "-programverify"},
      {"-exti", "-exit"},                {"-ERASECHP", "-erasechip"},
      {"-opnprj/x/b.prj", "-openprj"},   {"-savprjas/x/b.prj", "-saveprjas"},
      {"-listdevics", "-listdevices"},   {"-bogus", nullptr},
      {"now", nullptr},                  {"-x", nullptr},
  };
  for (const auto& c : aCase) {
    SetUp();
    // "-connect" comes first, so the refusal is checked on an element that is not the first.
    EXPECT_EQ(Run({"-connect", c.sArg}, CMDLINE_MODE_SETTINGS), -1) << c.sArg;
    if (c.sMeant) {
      EXPECT_NE(Out.find("Did you mean " + std::string(c.sMeant) + "?"), std::string::npos) << c.sArg << Out;
    } else {
      EXPECT_EQ(Out.find("Did you mean"), std::string::npos) << c.sArg << Out;
    }
  }
}

// Each case runs the settings pass and then the action pass on the same state, as a real start
// does. GE 0 accepts the 1 that "-exit " returns.
TEST_F(CmdLine, ValuesAndRangesAreStillJoinedAndAProjectAfterAPlainOptionOpens) {
  std::string Dir = Cwd();
  struct {
    std::vector<std::string> Args;
    std::vector<std::string> Calls;
  } aCase[] = {
      {{"-open", "a.hex", "-relocate-100"}, {"open " + Dir + "a.hex 0x0", "relocate -256"}},
      {{"-usb", "5", "-ip", "probe.local", "-connect"}, {"connect"}},
      {{"-save", "0x1000,0x2000"}, {"save"}},
      {{"-save", " 0x1000 , 0x2000 "}, {"save"}},
      {{"-exit "}, {}},
      // A project file after an option without a value stands alone: it opens, and the options
      // after it run on it.
      {{"-connect", "P.tforge", "-program"}, {"connect", "openprj " + Dir + "P.tforge +data", "program"}},
  };
  for (const auto& c : aCase) {
    SetUp();
    EXPECT_GE(Run(c.Args, CMDLINE_MODE_SETTINGS), 0) << c.Args[0] << Out;
    EXPECT_GE(Run(c.Args, CMDLINE_MODE_ACTION), 0) << c.Args[0] << Out;
    EXPECT_EQ(_Calls, c.Calls) << c.Args[0];
    EXPECT_EQ(APP_GetExitCode(), 0) << c.Args[0] << Out;
  }
}

// The zeroed table has no operations at all. Each option must then fail by its own name rather
// than crash, and "-exit" is never reached.
TEST_F(CmdLine, AnOperationThisBuildLacksFailsWithItsName) {
  for (const char* sOption : {"-connect", "-saveprj", "-readchip", "-download"}) {
    SetUp();
    *CMDLINE_GetOperations() = CMDLINE_OPERATIONS{};
    // -1 means the pass failed; a "-exit" that had been reached would return 1.
    EXPECT_EQ(Run({sOption, "-exit"}, CMDLINE_MODE_ACTION), -1);
    EXPECT_EQ(APP_GetExitCode(), 1);
    EXPECT_NE(Out.find("Command line option [" + std::string(sOption) + "] is not available"),
              std::string::npos)
        << Out;
  }
}

// A settings-only run. It makes no operation calls, yet records the data file, the auto exit, the
// project update, and start mode 0 from "-hide".
TEST_F(CmdLine, SettingsPassLeavesItsSettingsAndSkipsActions) {
  EXPECT_EQ(Run({"-exit", "-open", "a.hex", "-hide", "-updateprj", "-usb123456",
                 "-setrxidcode0123456789ABCDEF", "-xrelaydevicesxmlpath/etc/dev.xml", "-connect"},
                CMDLINE_MODE_SETTINGS),
            0)
      << Out;
  EXPECT_TRUE(_Calls.empty());
  EXPECT_TRUE(APP_IsAutoExit()) << "settings after -exit are applied too";
  EXPECT_TRUE(CMDLINE_IsDataFileGiven());
  EXPECT_TRUE(CMDLINE_IsAutoUpdateProject());
  EXPECT_TRUE(APP_IsStartModeSet());
  EXPECT_EQ(APP_GetStartMode(), 0);
  EXPECT_STREQ(CMDLINE_GetIDCode(), "0123456789ABCDEF");
  EXPECT_STREQ(CMDLINE_GetDevicesXMLPath(), "/etc/dev.xml");
  // No project is passed, so the connection comes from "-usb123456" alone. Values above 3 are
  // serial numbers (Kind 1).
  CMDLINE_CONNECTION Conn;
  CMDLINE_GetConnection(&Conn, nullptr);
  EXPECT_EQ(Conn.Kind, 1);
  EXPECT_EQ(Conn.Number, 123456u);

  // A project file given bare is followed by the options after it.
  SetUp();
  // The upper-case ".TFORGE" extension is still taken as a project file.
  EXPECT_EQ(Run({"P.TFORGE", "-min"}, CMDLINE_MODE_SETTINGS), 0) << Out;
  EXPECT_TRUE(APP_IsProjectGiven());
  EXPECT_TRUE(APP_IsStartModeSet());
  EXPECT_EQ(APP_GetExitCode(), 0);

  // The record store of the run: a file relative to the working directory, a server's URI as given.
  SetUp();
  // In the settings pass "-recordstore" calls the operation once per occurrence. A plain name
  // becomes a path under the working directory; a URI is passed on unchanged.
  EXPECT_EQ(
      Run({"-recordstore", "line.db", "-recordstore", "postgresql://line@db:5433/records?sslmode=require"},
          CMDLINE_MODE_SETTINGS),
      0)
      << Out;
  EXPECT_EQ(_Calls,
            (std::vector<std::string>{"recordstore " + Cwd() + "line.db",
                                      "recordstore postgresql://line@db:5433/records?sslmode=require"}));
  SetUp();
  EXPECT_EQ(Run({"-recordstore"}, CMDLINE_MODE_SETTINGS), -1);
  EXPECT_NE(Out.find("-recordstore: no record store named"), std::string::npos) << Out;

  SetUp();
  // 33 characters are too many for the ID code. The code stays empty and the exit code becomes 1.
  EXPECT_EQ(Run({"-setcpuidcode" + std::string(33, 'A')}, CMDLINE_MODE_SETTINGS), -1);
  EXPECT_NE(Out.find("is not a valid RX IDCode (too long)."), std::string::npos) << Out;
  EXPECT_STREQ(CMDLINE_GetIDCode(), "");
  EXPECT_EQ(APP_GetExitCode(), 1);
}

// A probe number that is not one stops the settings pass: an unset $SN in a line script must not
// program the board on port 0.
TEST_F(CmdLine, AUsbValueThatIsNoProbeNumberIsRefused) {
  // Each value is followed by "-connect", so a refused value must stop the pass before the
  // connection. Values above 0xFFFFFFFF, such as 4294967296 or 0x1FFFFFFFF, are refused like
  // non-numbers.
  struct {
    std::vector<std::string> Args;
    const char* sText;
  } aCase[] = {
      {{"-usb"}, "-usb: no probe given"},
      {{"-usb", ""}, "-usb: no probe given"},
      {{"-usbabc"}, "-usb: \"abc\" is neither a probe serial number nor a USB port (0 ... 3)"},
      {{"-usb-1"}, "-usb: \"-1\" is neither"},
      {{"-usb", "-1"}, "-usb: \"-1\" is neither"},
      {{"-usb12x"}, "-usb: \"12x\" is neither"},
      {{"-usb0x"}, "-usb: \"0x\" is neither"},
      {{"-usb4294967296"}, "-usb: \"4294967296\" is neither"},
      {{"-usb0x1FFFFFFFF"}, "-usb: \"0x1FFFFFFFF\" is neither"},
  };
  // After each refusal, no connection override may remain.
  for (const auto& c : aCase) {
    SetUp();
    std::vector<std::string> Args = c.Args;
    Args.push_back("-connect");
    EXPECT_EQ(Run(Args, CMDLINE_MODE_SETTINGS), -1) << c.sText << Out;
    EXPECT_NE(Out.find(c.sText), std::string::npos) << Out;
    EXPECT_EQ(APP_GetExitCode(), 1) << c.sText;
    EXPECT_FALSE(CMDLINE_HasConnectionOverride()) << c.sText;
  }
}

TEST_F(CmdLine, ConnectionComesFromTheOverrideOrTheProject) {
  // ConnectMode is the first field and is overwritten per case. The project's other values decide
  // the result only when no override was given.
  CMDLINE_PROJECT_CONNECTION Project = {0, 2, 987654, "probe.local"};
  struct {
    std::vector<std::string> Args;
    int ProjectMode;
    uint8_t Kind;
    uint32_t Number;
    const char* sHost;
  } aCase[] = {
      {{}, 0, 0, 2, ""},
      {{}, 1, 1, 987654, ""},
      {{}, 2, 2, 0, "probe.local"},
      {{"-usb3"}, 2, 0, 3, ""},
      {{"-usb4"}, 0, 1, 4, ""},
      {{"-usb0x10"}, 0, 1, 16, ""},
      {{"-usb", " 7 "}, 0, 1, 7, ""},
      {{"-usb0xFFFFFFFF"}, 0, 1, 0xFFFFFFFFu, ""},
      {{"-ip192.168.0.9"}, 0, 2, 0, "192.168.0.9"},
      {{"-ip" + std::string(200, 'h')}, 0, 2, 0, nullptr},
  };
  // Cases with no arguments skip the pass entirely, so only the project decides. Mode 0 gives Kind
  // 0 with Number 2, mode 1 gives Kind 1 with 987654, and mode 2 gives Kind 2 with the host.
  // "-usb3" gives Kind 0, since 0 ... 3 are USB ports.
  for (const auto& c : aCase) {
    SetUp();
    if (!c.Args.empty()) {
      ASSERT_EQ(Run(c.Args, CMDLINE_MODE_SETTINGS), 0);
    }
    Project.ConnectMode = c.ProjectMode;
    CMDLINE_CONNECTION Conn;
    CMDLINE_GetConnection(&Conn, &Project);
    EXPECT_EQ(Conn.Kind, c.Kind);
    EXPECT_EQ(Conn.Number, c.Number);
    if (c.sHost) {
      EXPECT_STREQ(Conn.acHost, c.sHost);
    } else {
      // A 200-character host is cut to 127 characters.
      EXPECT_EQ(std::string(Conn.acHost), std::string(127, 'h'));
    }
  }
}

TEST_F(CmdLine, RangeIsRememberedAndProposedByTheDialog) {
  uint32_t First = 0, Last = 0;
  // Right after SetUp no range is remembered.
  EXPECT_FALSE(CMDLINE_GetRememberedRange(&First, &Last));
  ASSERT_EQ(Run({"-readrange0x100,0x1FF"}, CMDLINE_MODE_ACTION), 0);
  ASSERT_TRUE(CMDLINE_GetRememberedRange(&First, &Last));
  EXPECT_EQ(First, 0x100u);
  EXPECT_EQ(Last, 0x1FFu);
  // Without a GUI the dialog cannot ask: the command ends, the range stays.
  EXPECT_EQ(CMDLINE_GetAddressRange("", CMDLINE_RANGE_DELETE, &First, &Last), 1);
  // Inside a script an empty range is an error, not a question.
  EXPECT_EQ(Run({"-delrange"}, CMDLINE_MODE_ACTION), -1);
  EXPECT_EQ(APP_GetExitCode(), 1);
  // After the failed "-delrange", no recorded call may be a bare "delrange".
  EXPECT_TRUE(_Calls.empty() || _Calls.back() != "delrange");
}

} // namespace
