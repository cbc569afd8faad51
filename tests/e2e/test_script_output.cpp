// What a line script reads from the program: the station's probes and the device database as
// JSON that a JSON parser takes whole, a quiet terminal that carries errors and results alone, a
// verbose one, and the log levels of the settings.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sstream>
#include <string>
#include <vector>

#include "ProdE2E.h"

namespace {

class ScriptOutputE2E : public ProdE2E {
protected:
  // Standard output of Args as a JSON document; standard error apart.
  QJsonDocument Json(const std::vector<std::string>& Args, TForgeRun* pRun) {
    *pRun = Home.RunSplit(Args, SimEnv());
    QJsonParseError Error{};
    QJsonDocument Doc = QJsonDocument::fromJson(QByteArray::fromStdString(pRun->Out), &Error);
    EXPECT_EQ(Error.error, QJsonParseError::NoError) << Error.errorString().toStdString() << "\n" << pRun->Out;
    return Doc;
  }
  static std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> a;
    std::istringstream s(Text);
    for (std::string Line; std::getline(s, Line);)
      if (!Line.empty()) a.push_back(Line);
    return a;
  }
};

TEST_F(ScriptOutputE2E, ListProbesNamesEveryProbeOfTheStation) {
  Configure("[Probe]\nSerialNumber = 123456\n[Probe]\nSerialNumber = 654321\nDevice = AT32F425C6T7\n"
            "[Probe]\nSerialNumber = 601000124\nNickname = line3-b\nBackend = GDB 127.0.0.1:3333\n");
  TForgeRun r;
  QJsonDocument Doc = Json({"-hide", "-json", "-listprobes", "-exit"}, &r);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  ASSERT_TRUE(Doc.isArray()) << r.Out;
  QJsonArray a = Doc.array();
  ASSERT_EQ(a.size(), 3) << r.Out;
  struct {
    qint64 SN;
    int Port;
    const char* sKind;
    const char* sTarget;
    const char* sNickname;
  } aExpected[] = {{123456, 0, "simulated", "AT32F425C8T7", ""},
                   {654321, 1, "simulated", "AT32F425C6T7", ""},
                   {601000124, 2, "GDB server", "127.0.0.1:3333", "line3-b"}};
  for (int i = 0; i < 3; i++) {
    QJsonObject o = a[i].toObject();
    EXPECT_EQ(o["serialNumber"].toInteger(), aExpected[i].SN);
    EXPECT_EQ(o["port"].toInt(), aExpected[i].Port);
    EXPECT_EQ(o["kind"].toString().toStdString(), aExpected[i].sKind);
    EXPECT_EQ(o["target"].toString().toStdString(), aExpected[i].sTarget);
    EXPECT_EQ(o["nickname"].toString().toStdString(), aExpected[i].sNickname);
  }
  // Without -json, one line a probe among the log.
  r = Home.Run({"-hide", "-listprobes", "-exit"}, SimEnv());
  EXPECT_NE(r.Out.find("Probe S/N 601000124 on USB port 2: GDB server, 127.0.0.1:3333, nickname line3-b"),
            std::string::npos)
      << r.Out;
}

TEST_F(ScriptOutputE2E, ListDevicesAsJsonHoldsEveryField) {
  TForgeRun r;
  QJsonDocument Doc = Json({"-hide", "-json", "-listdevicesAT32F425C8T7", "-exit"}, &r);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  ASSERT_TRUE(Doc.isArray());
  QJsonObject Chip;
  for (const QJsonValue& v : Doc.array())
    if (v.toObject()["name"].toString() == "ArteryTek AT32F425C8T7") Chip = v.toObject();
  ASSERT_FALSE(Chip.isEmpty()) << r.Out;
  EXPECT_EQ(Chip["vendor"].toString(), "ArteryTek");
  EXPECT_EQ(Chip["core"].toString(), "Cortex-M4");
  EXPECT_EQ(Chip["ram"].toObject()["address"].toInteger(), 0x20000000);
  EXPECT_EQ(Chip["ram"].toObject()["size"].toInteger(), 20 * 1024);
  EXPECT_EQ(Chip["source"].toString(), "database");
  EXPECT_TRUE(Chip["hasFlashAlgorithm"].toBool());
  QJsonObject Main = Chip["flashBanks"].toArray()[0].toObject();
  EXPECT_EQ(Main["name"].toString(), "Main flash");
  EXPECT_EQ(Main["address"].toInteger(), 0x08000000);
  EXPECT_EQ(Main["size"].toInteger(), 0x10000);
  QJsonObject Sectors = Main["sectors"].toArray()[0].toObject();
  EXPECT_EQ(Sectors["count"].toInteger(), 64);
  EXPECT_EQ(Sectors["size"].toInteger(), 1024);
  EXPECT_EQ(Main["loaders"].toArray()[0].toString(), "AT32F425 64 KB");
}

// With -json a production cycle ends with one JSON object on standard output, and nothing else
// goes there: what it was, its result, the board's serial number and where it went, the probe, the
// device, the data's CRC, the bytes and the time; a failed one adds the failing step and the error.
TEST_F(ScriptOutputE2E, EachOperationEndsWithOneJsonObject) {
  struct {
    std::vector<std::string> Args;
    int ExitCode;
    const char* sOperation;
    const char* sResult;
  } aCase[] = {
      {{"-json", "-auto"}, 0, "production", "passed"},
      {{"-json", "-erasechip", "-checkblank"}, 0, nullptr, "passed"},
  };
  for (const auto& c : aCase) {
    TForgeRun r = Home.RunSplit(Command(c.Args), SimEnv());
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Err;
    std::vector<std::string> Out = Lines(r.Out);
    ASSERT_FALSE(Out.empty()) << r.Err;
    for (const std::string& Line : Out) {
      QJsonParseError Error{};
      QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(Line), &Error).object();
      ASSERT_EQ(Error.error, QJsonParseError::NoError) << Line;
      EXPECT_EQ(o["result"].toString().toStdString(), c.sResult) << Line;
      for (const char* sKey : {"operation", "bytes", "durationMs", "rateKBps", "device", "probe"})
        EXPECT_TRUE(o.contains(sKey)) << sKey << " in " << Line;
      EXPECT_EQ(o["device"].toString(), "ArteryTek AT32F425C8T7");
      EXPECT_EQ(o["probe"].toInteger(), 123456);
      if (c.sOperation) {
        EXPECT_EQ(Out.size(), 1u) << r.Out;
        EXPECT_EQ(o["operation"].toString().toStdString(), c.sOperation);
        EXPECT_EQ(o["serialNumber"].toInteger(), 1);
        EXPECT_EQ(o["serialAddress"].toInteger(), 0x08000400);
        EXPECT_GT(o["bytes"].toInteger(), 0);
        EXPECT_TRUE(o.contains("dataCRC")) << Line;
        EXPECT_FALSE(o.contains("error")) << Line;
      }
    }
  }
  Set("SNAddr", "0x09000000"); // outside the chip: the cycle fails
  Save();
  TForgeRun r = Home.RunSplit(Command({"-json", "-auto"}), SimEnv());
  EXPECT_EQ(r.ExitCode, 1);
  QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.Out)).object();
  EXPECT_EQ(o["result"].toString(), "failed") << r.Out;
  EXPECT_FALSE(o["error"].toString().isEmpty()) << r.Out;
  EXPECT_FALSE(o["failingStep"].toString().isEmpty()) << r.Out;
  EXPECT_FALSE(o.contains("failedAddress")) << "the flash was not the trouble: " << r.Out;

  // A board whose flash does not take a byte: the failure names where and what.
  Set("SNAddr", "0x08000400");
  Save();
  Configure("[Probe]\nSerialNumber = 123456\nFaultStuckByteAt = 0x08000010\n");
  r = Home.RunSplit(Command({"-json", "-auto"}), SimEnv());
  EXPECT_EQ(r.ExitCode, 1);
  o = QJsonDocument::fromJson(QByteArray::fromStdString(r.Out)).object();
  EXPECT_EQ(o["failingStep"].toString(), "erase, program and verify") << r.Out;
  EXPECT_EQ(o["failedAddress"].toInteger(), 0x08000010) << r.Out;
  EXPECT_EQ(o["errorCode"].toInteger(), 4) << r.Out;
}

// Standard output of a quiet production run holds its result line alone; errors still reach
// standard error.
TEST_F(ScriptOutputE2E, QuietKeepsTheResultAndTheErrors) {
  TForgeRun r = Home.RunSplit(Command({"-q", "-auto"}), SimEnv());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  std::vector<std::string> Out = Lines(r.Out);
  ASSERT_EQ(Out.size(), 1u) << r.Out;
  EXPECT_NE(Out[0].find(kSuccess), std::string::npos) << r.Out;
  Set("SNAddr", "0x09000000"); // outside the chip: the cycle fails
  Save();
  r = Home.RunSplit(Command({"-q", "-auto"}), SimEnv());
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(Lines(r.Out).empty()) << r.Out;
  EXPECT_NE(r.Err.find("ERROR: "), std::string::npos) << r.Err;
}

// -v shows more than the settings' level, and level 0 less than level 1.
TEST_F(ScriptOutputE2E, VerboseAndTheLogLevelsDiffer) {
  auto NumLines = [&](const std::vector<std::string>& Extra, int Level) {
    WriteAll(Home.Settings("TForgeSettings.ini"), "[LOG]\nLogLevel = " + std::to_string(Level) + "\n");
    std::vector<std::string> Args = Extra;
    Args.push_back("-auto");
    TForgeRun r = Home.Run(Command(Args), SimEnv());
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_NE(r.Out.find(kSuccess), std::string::npos) << "the result line is there at level " << Level;
    return Lines(r.Out).size();
  };
  size_t Level0 = NumLines({}, 0), Level1 = NumLines({}, 1), Level3 = NumLines({}, 3);
  size_t Verbose = NumLines({"-v"}, 3);
  EXPECT_LT(Level0, Level1);
  EXPECT_LE(Level1, Level3);
  EXPECT_GT(Verbose, Level3);
}

TEST_F(ScriptOutputE2E, AMistypedOptionIsAnsweredWithTheClosestOne) {
  TForgeRun r = Home.RunSplit(Command({"-progrm"}), SimEnv());
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("CMDLINE: Incorrect command line option [-progrm] detected!"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("Did you mean -program?"), std::string::npos) << r.Err;
}

// -erasetype and -clock change this run alone: the operation follows them, the project file keeps
// its own settings.
TEST_F(ScriptOutputE2E, PerRunChoicesReachTheOperationAndLeaveTheProjectAlone) {
  // The production settings as the file holds them, but for the serial number that each cycle
  // advances.
  auto Settings = [&] {
    std::string Text = ReadAll(Project);
    size_t p = Text.find("  SNValue = ");
    return p == std::string::npos ? Text : Text.erase(p, Text.find('\n', p) - p);
  };
  const std::string Before = Settings();
  struct {
    std::vector<std::string> Args;
    int ExitCode;
    const char* sHas;
    const char* sHasNot;
  } aCase[] = {
      {{"-erasetype", "chip", "-auto", "-saveprj"}, 0, "Start of erasing chip", "Start of erasing sectors"},
      {{"-erasechip", "-erasetypenone", "-auto"}, 0, "Target programmed and verified successfully", kSuccess},
      {{"-clock", "48MHz", "-auto"}, 0, "Selected: 48000 kHz", nullptr},
      {{"-clock8000kHz", "-auto"}, 0, kSuccess, "Measured CPU clock frequency is lower"},
      {{"-erasetypeall", "-auto"}, 1, "-erasetype: \"all\" is no erase type (sectors, chip or none)", kSuccess},
      {{"-clockfast", "-auto"}, 1, "-clock: \"fast\" is no CPU clock", kSuccess},
  };
  for (const auto& c : aCase) {
    TForgeRun r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Args[0] << "\n" << r.Out;
    EXPECT_TRUE(Has(r, c.sHas)) << c.Args[0] << "\n" << r.Out;
    if (c.sHasNot) {
      EXPECT_FALSE(Has(r, c.sHasNot)) << c.Args[0] << "\n" << r.Out;
    }
    EXPECT_EQ(Settings(), Before) << c.Args[0] << ": the project file took the run's choice";
  }
}

// A device is named as the database writes it, with the blank given as two arguments, or by a part
// of its name that only it holds; a part that several hold names them.
TEST_F(ScriptOutputE2E, ADeviceIsNamedByAnUnambiguousPartOfItsName) {
  struct {
    std::vector<std::string> Args;
    int ExitCode;
    const char* sHas;
  } aCase[] = {
      {{"-device", "ArteryTek", "AT32F425C6T7"}, 0, "Device set to \"ArteryTek AT32F425C6T7\""},
      {{"-deviceK8U7"}, 0, "Device set to \"ArteryTek AT32F425K8U7\""},
      {{"-deviceAT32F425"}, 1, "-device: \"AT32F425\" names 7 devices: \"ArteryTek AT32F425C4T7\", "},
      {{"-deviceXYZ123"}, 1, "-device: unknown device \"XYZ123\""},
  };
  for (const auto& c : aCase) {
    TForgeRun r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Args[0] << "\n" << r.Out;
    EXPECT_TRUE(Has(r, c.sHas)) << c.Args[0] << "\n" << r.Out;
  }
}

// The bash completion offers the options, the values an option takes and files by extension; it
// asks the program itself for the device names.
TEST_F(ScriptOutputE2E, BashCompletionOffersOptionsValuesAndFiles) {
  // Beside the example's counter.tforge and counter.hex.
  for (const char* sName : {"board.tforge", "fw.hex", "fw.S19", "fw.txt", "notes.txt", "complete.sh"})
    WriteAll(Home.Path(sName), "");
  auto Complete = [&](const std::string& Words) {
    WriteAll(Home.Path("complete.sh"), "source '" TFORGE_COMPLETION "'\ncd '" + Home.Dir + "'\nCOMP_WORDS=(" + Words +
                                           ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_tforge\n"
                                           "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '\n");
    const std::string Env = "XDG_CONFIG_HOME='" + Home.Dir + "/config' TFORGE_SETTINGS_DIR='" + Home.Dir +
                            "/settings' XDG_STATE_HOME='" + Home.Dir + "/state'";
    FILE* p = popen(("env -u DISPLAY " + Env + " bash '" + Home.Path("complete.sh") + "' 2>&1").c_str(), "r");
    std::string Out = TForgeHome::_ReadAll(p);
    pclose(p);
    return Out;
  };
  struct {
    std::string Words;
    std::string Offered;
  } aCase[] = {
      {"tforge -erase", "-erasechip -erasesectors -erasetype "},
      {"tforge -ERASET", "-erasetype "},
      {"tforge --v", "--version "},
      {"tforge -erasetype c", "chip "},
      {"tforge -openprj ''", "board.tforge counter.tforge "},
      {"tforge -open f", "fw.S19 fw.hex "},
      {"tforge -saveas n", "notes.txt "},
      {"tforge ''", "board.tforge counter.hex counter.tforge fw.S19 fw.hex "},
      {"'" TFORGE_BIN "' -device 'ArteryTek\\ AT32F425K'", "ArteryTek\\ AT32F425K8U7 "},
  };
  for (const auto& c : aCase)
    EXPECT_EQ(Complete(c.Words), c.Offered) << c.Words;
}

} // namespace
