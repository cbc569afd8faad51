// Projects at the edges, through the real binary on the simulated AT32F425: an older project that
// names a TCP/IP connection, a project whose last line has no line end, a loader the device
// database no longer has, a pack device without a flash algorithm and the default project
// without a chosen chip. Each case runs its steps from an erased chip and compares the simulated
// flash with what the steps must leave: erased where the project is refused, programmed as the
// example project programs it where it works. Packs are read within limits, and a pack path that
// is a FIFO is skipped instead of waited on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "RunTForge.h"
#include "tests/TestFiles.h"

namespace {

bool Has(const TForgeRun& r, const std::string& s) {
  return r.Out.find(s) != std::string::npos;
}

// Text with the first From replaced by To; the test fails when From is not there.
std::string Replace(std::string Text, const std::string& From, const std::string& To) {
  size_t p = Text.find(From);
  EXPECT_NE(p, std::string::npos) << From;
  if (p != std::string::npos) Text.replace(p, From.size(), To);
  return Text;
}

// Text without the line of Key.
std::string WithoutKey(std::string Text, const std::string& Key) {
  size_t p = Text.find("  " + Key + " = ");
  EXPECT_NE(p, std::string::npos) << Key;
  if (p != std::string::npos) Text.erase(p, Text.find('\n', p) + 1 - p);
  return Text;
}

// A pack whose device has a flash memory but no algorithm for it.
const char* const kPdscWithoutAlgorithm =
    R"(<?xml version="1.0"?><package><vendor>Acme</vendor><name>X</name><devices>
<family Dfamily="X" Dvendor="Acme:999"><processor Dcore="Cortex-M4"/>
<memory id="IRAM1" start="0x20000000" size="0x5000" default="1"/>
<memory id="IROM1" start="0x08000000" size="0x10000" startup="1"/>
<device Dname="ACM9"/></family></devices></package>)";

class EdgesProjectE2E : public ::testing::Test {
protected:
  void SetUp() override {
    Good = ReadAll(TFORGE_EXAMPLE_DIR "/counter.tforge");
    ASSERT_NE(Good.find("\r\n"), std::string::npos) << "the example is written as the program writes";
    WriteAll(Home.Path("counter.hex"), ReadAll(TFORGE_EXAMPLE_DIR "/counter.hex"));
    std::system(("mkdir -p '" + PackDir() + "'").c_str());
    WriteAll(PackDir() + "/Acme.X.pdsc", kPdscWithoutAlgorithm);
    // What the example project leaves on the chip, and the erased chip every case starts from.
    WriteAll(GoodPath(), Good);
    TForgeRun r = Home.Run({"-hide", "-openprj" + GoodPath(), "-auto", "-exit"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    Programmed = Flash();
    Erase();
    Erased = Flash();
    ASSERT_FALSE(Programmed.empty());
    ASSERT_NE(Programmed, Erased);
  }
  std::string GoodPath() const { return Home.Path("good.tforge"); }
  std::string PackDir() const { return Home.Path("data/tforge/packs/Acme.X"); }
  std::string Flash() const { return ReadAll(Home.Path("sim/123456/flash.bin")); }
  void Erase() {
    TForgeRun r = Home.Run({"-hide", "-openprj" + GoodPath(), "-erasechip", "-exit"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
  }
  TForgeHome Home;
  std::string Good, Programmed, Erased;
};

} // namespace

TEST_F(EdgesProjectE2E, ProjectsAtTheEdgesAreHonouredRefusedOrMended) {
  struct Step {
    std::vector<std::string> Args; // "{P}" the case's project, "{Q}" another path beside it
    int ExitCode;
    std::vector<std::string> Texts;  // each in the output, "{P}", "{Q}" and "{PACK}" expanded
    std::vector<std::string> Absent; // none in the output
  };
  struct Case {
    const char* sName;
    std::string Project; // the case's project file; "" none
    std::vector<Step> Steps;
    bool LeavesProgrammed;           // else erased
    const char* sSavedHas = nullptr; // the project file afterwards holds it; null: not checked
    const char* sSavedLacks = nullptr;
    std::string SavedFile = "{P}"; // the project file these two are about
  };
  const std::string Auto = "-auto", Exit = "-exit";
  const std::string NoLoader = "names the loader 'AT32F425 128 KB', which the device database does not have";
  const std::string WithLoader128 =
      Replace(Good, "LoaderName = \"AT32F425 64 KB\"", "LoaderName = \"AT32F425 128 KB\"");
  const std::vector<Case> Cases = {
      {"ConnectIP = 1 without ConnectMode connects to the project's host",
       Replace(Replace(Good, "  ConnectMode = 0\r\n", "  ConnectIP = 1\r\n"), "HostName = \"\"",
               "HostName = \"127.0.0.1:1\""),
       {{{"-openprj{P}", Auto, Exit},
         1,
         {"Could not connect to the GDB server at 127.0.0.1:1"},
         {"Connected successfully"}}},
       false},
      {"ConnectIP = 0 without ConnectMode stays on USB",
       Replace(Good, "  ConnectMode = 0\r\n", "  ConnectIP = 0\r\n"),
       {{{"-openprj{P}", Auto, Exit}, 0, {"Target erased, programmed and verified successfully"}, {}}},
       true},
      {"last line without its line end",
       Good.substr(0, Good.size() - 2),
       {{{"-openprj{P}", Auto, Exit},
         0,
         {"Target erased, programmed and verified successfully"},
         {"incomplete"}}},
       true},
      {"last line cut inside its value",
       Good.substr(0, Good.size() - 3),
       {{{"-openprj{P}", Auto, Exit},
         1,
         {"Project file [{P}] is incomplete: it ends inside a line, it was cut short"},
         {}}},
       false},
      {"-saveprj mends a project that lost a production setting",
       WithoutKey(Good, "SNLen"),
       {{{"-openprj{P}", Auto, Exit},
         1,
         {"Project file [{P}] is incomplete: ProgramSN is set but SNLen is missing"},
         {}},
        {{"-openprj{P}", "-saveprj", Exit},
         0,
         {"Saving project file [{P}]", "Project saved successfully"},
         {}},
        {{"-openprj{P}", Auto, Exit},
         0,
         {"Target erased, programmed and verified successfully"},
         {"incomplete"}}},
       true,
       "  SNLen = 0x00000008\r\n"},
      {"a loader the database no longer has refuses the operation on its bank",
       WithLoader128,
       {{{"-openprj{P}", Auto, Exit},
         1,
         {"Updated specified flash loader for flash bank no. 0 ('Main flash') to 'Default'.",
          "Project opened successfully",
          "Flash bank no. 0 ('Main flash') @ 0x08000000: project file [{P}] " + NoLoader},
         {"has no loader", "Target erased"}},
        {{"-openprj{P}", "-program", Exit}, 1, {NoLoader}, {"has no loader"}}},
       false,
       "AT32F425 128 KB"},
      {"-saveprjas repairs a project whose loader the database no longer has",
       WithLoader128,
       {{{"-openprj{P}", "-saveprjas{Q}", Exit},
         0,
         {"Saving project file [{Q}]", "Project saved successfully"},
         {"ERROR"}},
        {{"-openprj{Q}", Auto, Exit}, 0, {"Target erased, programmed and verified successfully"}, {"ERROR"}}},
       true,
       nullptr,
       "AT32F425 128 KB",
       "{Q}"},
      {"-saveprj keeps the replacing loader",
       WithLoader128,
       {{{"-openprj{P}", "-saveprj", Exit}, 0, {"Project saved successfully"}, {"ERROR"}},
        {{"-openprj{P}", Auto, Exit}, 0, {"Target erased, programmed and verified successfully"}, {}}},
       true,
       nullptr,
       "AT32F425 128 KB"},
      {"a pack device without a flash algorithm",
       "",
       {{{"-deviceAcme ACM9", "-saveprjas{P}", Exit}, 0, {"Device set to \"Acme ACM9\""}, {}},
        {{"-openprj{P}", "-open" + Home.Path("counter.hex"), Auto, Exit},
         1,
         {"Device \"Acme ACM9\" has no flash algorithm (pack \"{PACK}\"): T-Forge cannot program its flash"},
         {"CFI"}},
        {{"-openprj{P}", "-erasechip", Exit},
         1,
         {"Device \"Acme ACM9\" has no flash algorithm (pack \"{PACK}\")"},
         {"CFI"}}},
       false,
       "  Disabled = 1\r\n"},
      {"the default project without a chosen chip",
       "",
       {{{"-open" + Home.Path("counter.hex"), Auto, Exit},
         1,
         {"No device chosen: -listdevices lists the devices, -device<NAME> chooses one"},
         {"CFI"}}},
       false},
  };
  for (size_t i = 0; i < Cases.size(); i++) {
    const Case& c = Cases[i];
    SCOPED_TRACE(c.sName);
    const std::string P = Home.Path("case" + std::to_string(i) + ".tforge");
    const std::string Q = Home.Path("case" + std::to_string(i) + "-fixed.tforge");
    auto Expand = [&](std::string s) {
      for (const auto& [From, To] :
           {std::pair<std::string, std::string>{"{P}", P}, {"{Q}", Q}, {"{PACK}", PackDir()}}) {
        for (size_t p = s.find(From); p != std::string::npos; p = s.find(From, p + To.size()))
          s.replace(p, From.size(), To);
      }
      return s;
    };
    Erase();
    std::remove(Home.Settings("Default.tforge").c_str()); // each case starts from a new default project
    if (!c.Project.empty()) WriteAll(P, c.Project);
    for (const Step& s : c.Steps) {
      std::vector<std::string> Args = {"-hide"};
      for (const std::string& a : s.Args)
        Args.push_back(Expand(a));
      TForgeRun r = Home.Run(Args);
      EXPECT_EQ(r.ExitCode, s.ExitCode) << Args[1] << "\n" << r.Out;
      for (const std::string& t : s.Texts)
        EXPECT_TRUE(Has(r, Expand(t))) << Expand(t) << "\n" << r.Out;
      for (const std::string& t : s.Absent)
        EXPECT_FALSE(Has(r, t)) << t << "\n" << r.Out;
    }
    EXPECT_TRUE(Flash() == (c.LeavesProgrammed ? Programmed : Erased))
        << (c.LeavesProgrammed ? "the chip is not programmed as the example programs it"
                               : "the chip was changed");
    const std::string Saved = ReadAll(Expand(c.SavedFile));
    if (c.sSavedHas) {
      EXPECT_NE(Saved.find(c.sSavedHas), std::string::npos) << Saved;
    }
    if (c.sSavedLacks) {
      EXPECT_EQ(Saved.find(c.sSavedLacks), std::string::npos) << Saved;
    }
  }
}

namespace {

// A zip pack at Path with the given entries.
void WriteZip(const std::string& Path, const std::vector<std::pair<std::string, std::string>>& Entries) {
  int Err = 0;
  zip_t* z = zip_open(Path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &Err);
  ASSERT_NE(z, nullptr);
  for (const auto& [Name, Data] : Entries) {
    zip_source_t* s = zip_source_buffer(z, Data.data(), Data.size(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_GE(zip_file_add(z, Name.c_str(), s, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0); // the buffers are read here
}

} // namespace

// What a pack may make the program read at start-up is limited per entry, and a pack path that is
// neither a file nor a folder is skipped: each is named in a warning, the rest of the database
// (the device of the pack beside them) is there, and the run ends at once.
TEST_F(EdgesProjectE2E, PacksAreReadWithinLimitsAndAFifoIsSkipped) {
  const std::string Packs = Home.Path("data/tforge/packs");
  const std::string Flm32 = ReadAll(std::string(TFORGE_PROGRAM_DIR) + "/flm_main_32k.flm");
  ASSERT_FALSE(Flm32.empty());
  const std::string TwoBanks = R"(<?xml version="1.0"?><package><vendor>Acme</vendor><name>B</name><devices>
<family Dfamily="B" Dvendor="Acme:999"><processor Dcore="Cortex-M4"/>
<memory id="IRAM1" start="0x20000000" size="0x5000" default="1"/>
<memory id="IROM1" start="0x08000000" size="0x8000" startup="1"/>
<memory id="IROM2" start="0x08100000" size="0x8000"/>
<algorithm name="Flash/ACM4_32.FLM" start="0x08000000" size="0x8000" default="1"/>
<algorithm name="Flash/Huge.FLM" start="0x08100000" size="0x8000"/>
<device Dname="BIG1"/></family></devices></package>)";
  struct Case {
    const char* sWhat;
    std::string Path;
    std::function<void(const std::string&)> Make;
    std::string Warning; // after "WARNING: Pack \"<Path>\": "
    const char* sListed; // a device of this pack that is listed, or null
  };
  const std::vector<Case> Cases = {
      {"an algorithm entry above the limit", Packs + "/Acme.Big.pack",
       [&](const std::string& p) {
         WriteZip(p, {{"Acme.Big.pdsc", TwoBanks},
                      {"Flash/ACM4_32.FLM", Flm32},
                      {"Flash/Huge.FLM", std::string((16u << 20) + 1, '\0')}});
       },
       "device \"BIG1\": algorithm \"Flash/Huge.FLM\": it holds 17 MB, more than the 16 MB it may have; it "
       "is left "
       "out",
       "Acme BIG1\n  Core: Cortex-M4\n  RAM: 0x20000000, 20 KB\n  Flash bank \"IROM1\" @ 0x08000000, 32 KB, "
       "loaders: "
       "\"ACM4_32\"\n"},
      {"a description entry above the limit", Packs + "/Acme.Huge.pack",
       [&](const std::string& p) {
         WriteZip(p, {{"Acme.Huge.pdsc", std::string((32u << 20) + 1, ' ')}});
       },
       "\"Acme.Huge.pdsc\": it holds 33 MB, more than the 32 MB it may have; it is left out", nullptr},
      {"a FIFO of a pack's name", Packs + "/Acme.Fifo.pack",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "it is neither a file nor a folder; it is left out", nullptr},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.sWhat);
    c.Make(c.Path);
    // A run that waited on the FIFO would be ended by timeout (exit code 124).
    TForgeRun r = Home.Run({"-hide", "-listdevicesAcme", "-exit"}, "timeout 60");
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, "WARNING: Pack \"" + c.Path + "\": " + c.Warning)) << r.Out;
    EXPECT_TRUE(Has(r, "Acme ACM9\n")) << "the pack beside it loads\n" << r.Out;
    if (c.sListed) {
      EXPECT_TRUE(Has(r, c.sListed)) << r.Out;
    }
    std::remove(c.Path.c_str());
  }
}
