// Device packs in the probe library's database, seen through the real binary: listed with
// -listdevices, chosen with -device, programmed on a simulated target that is register-compatible
// with the AT32F425; broken packs are named and left out while the rest of the database loads.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "RunTForge.h"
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

std::string ReadBinary(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A family with the processor and the RAM, a subFamily with the main flash and its 64 KB
// algorithm, a device that inherits all of it with a variant that shrinks RAM and the algorithm's
// size (its bank is cut to 32 KB), and a device of 32 KB whose own default algorithm comes before
// the inherited one.
const char* const kPdsc = R"(<?xml version="1.0" encoding="UTF-8"?>
<package schemaVersion="1.7">
  <vendor>Acme</vendor>
  <name>ACM4_DFP</name>
  <devices>
    <family Dfamily="ACM4 Series" Dvendor="Acme:999">
      <processor Dcore="Cortex-M4" Dendian="Little-endian" Dclock="96000000"/>
      <memory id="IRAM1" start="0x20000000" size="0x5000" init="0" default="1"/>
      <subFamily DsubFamily="ACM425">
        <memory id="IROM1" start="0x08000000" size="0x10000" startup="1" default="1"/>
        <algorithm name="Flash/ACM4_64.FLM" start="0x08000000" size="0x10000" RAMstart="0x20000000" RAMsize="0x5000" default="1"/>
        <device Dname="ACM425C8">
          <variant Dvariant="ACM425C8-S">
            <memory id="IRAM1" start="0x20000000" size="0x4000" init="0" default="1"/>
            <algorithm name="Flash/ACM4_64.FLM" start="0x08000000" size="0x8000" default="1"/>
          </variant>
        </device>
        <device Dname="ACM425C6">
          <memory id="IROM1" start="0x08000000" size="0x8000" startup="1" default="1"/>
          <algorithm name="Flash\ACM4_32.FLM" start="0x08000000" size="0x8000" default="1"/>
        </device>
      </subFamily>
    </family>
  </devices>
</package>
)";

const char* const kListing = R"(Acme ACM425C8
  Core: Cortex-M4
  RAM: 0x20000000, 20 KB
  Flash bank "IROM1" @ 0x08000000, 64 KB, loaders: "ACM4_64"
Acme ACM425C8-S
  Core: Cortex-M4
  RAM: 0x20000000, 16 KB
  Flash bank "IROM1" @ 0x08000000, 32 KB, loaders: "ACM4_64"
Acme ACM425C6
  Core: Cortex-M4
  RAM: 0x20000000, 20 KB
  Flash bank "IROM1" @ 0x08000000, 32 KB, loaders: "ACM4_32", "ACM4_64"
)";

// A one-device pack of its own (the cases of broken packs); Body goes inside the family.
std::string OneDevicePdsc(const std::string& Name, const std::string& Body) {
  return R"(<?xml version="1.0"?><package><vendor>Acme</vendor><name>X</name><devices>
<family Dfamily="X" Dvendor="Acme:999"><processor Dcore="Cortex-M4"/>
<memory id="IRAM1" start="0x20000000" size="0x5000" default="1"/>)" +
         Body + "<device Dname=\"" + Name + "\"/></family></devices></package>";
}

class PackE2E : public ::testing::Test {
protected:
  void SetUp() override {
    std::system(("mkdir -p '" + Home.Path("config/KORVEN") + "' '" + PackDir() + "'").c_str());
    // The 64 KB algorithm in Arm's linker layout (zero-initialised data over its descriptor), whose
    // Init fails unless that data is zero in target RAM; the 32 KB one in the project's own layout.
    Flm64 = ReadBinary(std::string(TFORGE_TEST_ALGO_DIR) + "/flm_main_64k_zerodata.flm");
    Flm32 = ReadBinary(std::string(TFORGE_PROGRAM_DIR) + "/flm_main_32k.flm");
    ASSERT_FALSE(Flm64.empty());
    ASSERT_FALSE(Flm32.empty());
  }
  // The user's pack folder of the private home.
  std::string PackDir() const { return Home.Path("data/tforge/packs"); }
  // The test pack unpacked in Dir.
  void WriteFolder(const std::string& Dir, const std::string& Pdsc = kPdsc) {
    std::system(("mkdir -p '" + Dir + "/Flash'").c_str());
    WriteAll(Dir + "/Acme.ACM4_DFP.pdsc", Pdsc);
    WriteAll(Dir + "/Flash/ACM4_64.FLM", Flm64);
    WriteAll(Dir + "/Flash/ACM4_32.FLM", Flm32);
  }
  // The test pack as a zip archive at Path.
  void WriteZip(const std::string& Path, const std::string& Pdsc = kPdsc) {
    int Err = 0;
    zip_t* z = zip_open(Path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &Err);
    ASSERT_NE(z, nullptr);
    auto Add = [&](const char* Name, const std::string& Data) {
      zip_source_t* s = zip_source_buffer(z, Data.data(), Data.size(), 0);
      ASSERT_NE(s, nullptr);
      ASSERT_GE(zip_file_add(z, Name, s, ZIP_FL_OVERWRITE), 0);
    };
    Add("Acme.ACM4_DFP.pdsc", Pdsc);
    Add("Flash/ACM4_64.FLM", Flm64);
    Add("Flash/ACM4_32.FLM", Flm32);
    ASSERT_EQ(zip_close(z), 0); // the buffers are read here
  }
  // The listing of the Acme devices, from its first line on.
  static std::string Listing(const TForgeRun& r) {
    size_t p = r.Out.find("Acme ACM425C8\n");
    return p == std::string::npos ? r.Out : r.Out.substr(p, std::string(kListing).size());
  }
  TForgeHome Home;
  std::string Flm64, Flm32;
};

} // namespace

// Every way a pack reaches the database gives the same devices, banks and RAM.
TEST_F(PackE2E, ListDevicesShowsWhatThePdscGives) {
  std::string Other = Home.Path("elsewhere");
  std::system(("mkdir -p '" + Other + "'").c_str());
  struct Way {
    const char* sWhat;
    std::string Extra; // the option that names the pack, or ""
  };
  const std::vector<Way> Ways = {
      {"folder in the user's packs", ""},
      {"zip in the user's packs", ""},
      {"zip named on the command line", "-xrelaydevicesxmlpath" + Other + "/Acme.ACM4_DFP.pack"},
      {"bare pdsc named on the command line", "-xrelaydevicesxmlpath" + Other + "/unpacked/Acme.ACM4_DFP.pdsc"},
  };
  for (size_t i = 0; i < Ways.size(); i++) {
    SCOPED_TRACE(Ways[i].sWhat);
    std::system(("rm -rf '" + PackDir() + "' '" + Other + "'; mkdir -p '" + PackDir() + "' '" + Other + "'").c_str());
    if (i == 0) WriteFolder(PackDir() + "/Acme.ACM4_DFP");
    if (i == 1) WriteZip(PackDir() + "/Acme.ACM4_DFP.pack");
    if (i == 2) WriteZip(Other + "/Acme.ACM4_DFP.pack");
    if (i == 3) WriteFolder(Other + "/unpacked");
    std::vector<std::string> Args = {"-hide"};
    if (!Ways[i].Extra.empty()) Args.push_back(Ways[i].Extra);
    Args.insert(Args.end(), {"-listdevicesacme", "-exit"});
    TForgeRun r = Home.Run(Args);
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_EQ(Listing(r), kListing) << r.Out;
    EXPECT_FALSE(Has(r, "WARNING")) << r.Out;
  }
}

TEST_F(PackE2E, ListDevicesKeepsTheBuiltInNamesAndRefusesAPatternThatMatchesNothing) {
  WriteFolder(PackDir() + "/Acme.ACM4_DFP");
  TForgeRun r = Home.Run({"-hide", "-listdevicesAT32F425C8T7", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "ArteryTek AT32F425C8T7\n  Core: Cortex-M4\n  RAM: 0x20000000, 20 KB\n"
                     "  Flash bank \"Main flash\" @ 0x08000000, 64 KB, loaders: \"AT32F425 64 KB\","))
      << r.Out;
  EXPECT_FALSE(Has(r, "Acme")) << r.Out;
  r = Home.Run({"-hide", "-listdevicesNoSuchChip", "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "No device of the database matches \"NoSuchChip\"")) << r.Out;
}

// A pack device on a simulated target of its kind: the project made by -device alone programs
// and verifies, and a later process verifies the same board again.
TEST_F(PackE2E, DeviceOfAPackProgramsAndVerifies) {
  WriteZip(PackDir() + "/Acme.ACM4_DFP.pack");
  std::string Sim = Home.Path("sim.ini");
  WriteAll(Sim, "[Probe]\nSerialNumber = 123456\nVTarget = 3300\nDevice = Acme ACM425C8\n");
  std::string Env = "XRELAY_SIM_CONFIG='" + Sim + "'";
  std::string P = Home.Path("acme.tforge");
  TForgeRun r = Home.Run({"-hide", "-deviceAcme ACM425C8", "-saveprjas" + P, "-exit"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  std::string Text = ReadAll(P);
  EXPECT_NE(Text.find("ChipName = \"Acme ACM425C8\""), std::string::npos) << Text;
  EXPECT_NE(Text.find("LoaderName = \"ACM4_64\""), std::string::npos) << Text;

  std::string Data(0x1800, '\0');
  for (size_t i = 0; i < Data.size(); i++) Data[i] = char(i * 13 + 5);
  std::string Bin = Home.Path("app.bin"), Other = Home.Path("other.bin");
  WriteAll(Bin, Data);
  Data[0x1000] = char(Data[0x1000] ^ 0x5A);
  WriteAll(Other, Data);
  r = Home.Run({"-hide", "-openprj" + P, "-open" + Bin + ",0x08000000", "-auto", "-exit"}, Env);
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  r = Home.Run({"-hide", "-openprj" + P, "-open" + Bin + ",0x08000000", "-verify", "-exit"}, Env);
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  r = Home.Run({"-hide", "-openprj" + P, "-open" + Other + ",0x08000000", "-verify", "-exit"}, Env);
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
}

TEST_F(PackE2E, DeviceOfTheBuiltInDatabaseMakesTheProjectOfTheNewProjectDialog) {
  std::string P = Home.Path("board.tforge");
  TForgeRun r = Home.Run({"-hide", "-deviceArteryTek AT32F425C8T7", "-saveprjas" + P, "-exit"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  std::string Text = ReadAll(P);
  for (const char* s : {"ChipName = \"ArteryTek AT32F425C8T7\"", "RAMAddr = 0x20000000", "RAMSize = 0x00005000",
                        "BankName = \"Main flash\"", "BankName = \"Boot memory\"", "BankName = \"User system data\""})
    EXPECT_NE(Text.find(s), std::string::npos) << s << "\n" << Text;
  r = Home.Run({"-hide", "-deviceAcme Nothing", "-saveprjas" + Home.Path("none.tforge"), "-exit"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "-device: unknown device \"Acme Nothing\"")) << r.Out;
}

// A broken pack is named with the element at fault; the good pack beside it still loads.
TEST_F(PackE2E, BrokenPacksAreNamedAndTheRestLoads) {
  struct Case {
    const char* sWhat;
    std::string Path;                                   // the broken pack
    std::function<void(const std::string&)> Make; // writes it
    std::string Text;                                   // its warning, after "Pack \"<path>\": "
  };
  const std::string Flm = "<algorithm name=\"Flash/ACM4_64.FLM\" start=\"0x08000000\" size=\"0x10000\"/>";
  const std::string Rom = "<memory id=\"IROM1\" start=\"0x08000000\" size=\"0x10000\" startup=\"1\"/>";
  std::vector<Case> Cases = {
      {"not a zip", PackDir() + "/Broken.pack",
       [](const std::string& p) { WriteAll(p, "this is no archive"); },
       "cannot be read as a zip archive (Not a zip archive); it is left out"},
      {"pdsc that is not XML", PackDir() + "/Broken",
       [](const std::string& p) {
         std::system(("mkdir -p '" + p + "'").c_str());
         WriteAll(p + "/Broken.pdsc", "<package><devices><family>");
       },
       "\"Broken.pdsc\" is not valid XML ("},
      {"missing FLM", PackDir() + "/Missing",
       [&](const std::string& p) {
         std::system(("mkdir -p '" + p + "'").c_str());
         WriteAll(p + "/M.pdsc", OneDevicePdsc("ACM9", Rom + Flm));
       },
       "device \"ACM9\": algorithm \"Flash/ACM4_64.FLM\": the file is missing from the pack"},
      {"memory without an algorithm", PackDir() + "/NoAlgo",
       [&](const std::string& p) {
         WriteFolder(p, OneDevicePdsc("ACM9", Rom + Flm +
                                                    "<memory id=\"IROM2\" start=\"0x08100000\" size=\"0x8000\"/>"));
       },
       "device \"ACM9\": memory \"IROM2\" at 0x08100000 has no flash algorithm; the bank is left out"},
      {"duplicate device name", PackDir() + "/Twin.pack",
       [&](const std::string& p) { WriteZip(p, OneDevicePdsc("ACM425C8", Rom + Flm)); },
       "device \"Acme ACM425C8\" is defined already by pack \"" + PackDir() + "/Acme.ACM4_DFP\"; it is left out"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.sWhat);
    std::system(("rm -rf '" + PackDir() + "'; mkdir -p '" + PackDir() + "'").c_str());
    WriteFolder(PackDir() + "/Acme.ACM4_DFP");
    c.Make(c.Path);
    TForgeRun r = Home.Run({"-hide", "-listdevicesacme", "-exit"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, "WARNING: Pack \"" + c.Path + "\": " + c.Text)) << r.Out;
    EXPECT_EQ(Listing(r), kListing) << r.Out;
  }
}

// A pack's warnings are said when it is read after a change, once for all the devices they
// concern; an unchanged pack (from the cache) is not repeated on standard error at every run.
TEST_F(PackE2E, AWarningForManyDevicesIsSaidOnceAndNotAgainWhileThePackIsUnchanged) {
  const std::string Pack = PackDir() + "/Acme.ACM7_DFP.pack";
  std::string Devices;
  for (const char* sName : {"ACM71", "ACM72", "ACM73", "ACM74", "ACM75", "ACM76", "ACM77"})
    Devices += std::string("<device Dname=\"") + sName + "\"/>";
  const std::string Pdsc = R"(<?xml version="1.0"?><package><vendor>Acme</vendor><name>ACM7_DFP</name>
<devices><family Dfamily="ACM7" Dvendor="Acme:999"><processor Dcore="Cortex-M4"/>
<memory id="IRAM1" start="0x20000000" size="0x5000" default="1"/>
<memory id="IROM1" start="0x08000000" size="0x10000" startup="1"/>
<algorithm name="Flash/ACM4_64.FLM" start="0x08000000" size="0x10000"/>
<memory id="IROM2" start="0x08100000" size="0x8000"/>)" + Devices +
                           "</family></devices></package>";
  const std::string Warning = "WARNING: Pack \"" + Pack +
                              "\": 7 devices (\"ACM71\", \"ACM72\", \"ACM73\", \"ACM74\", \"ACM75\" and 2 more): "
                              "memory \"IROM2\" at 0x08100000 has no flash algorithm; the bank is left out";
  WriteZip(Pack, Pdsc);
  TForgeRun r = Home.RunSplit({"-hide", "-listdevicesACM7", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(Count(r.Err, Warning), 1u) << r.Err;
  EXPECT_EQ(Count(r.Err, "IROM2"), 1u) << "one warning for the seven devices\n" << r.Err;
  // Unchanged: the log says how many, standard error says nothing of it.
  r = Home.RunSplit({"-hide", "-listdevicesACM7", "-exit"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Err.find("IROM2"), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("1 warning of unchanged device packs, given when they were read"), std::string::npos)
      << r.Out;
  // Changed: said again.
  WriteZip(Pack, Pdsc + "\n");
  r = Home.RunSplit({"-hide", "-listdevicesACM7", "-exit"});
  EXPECT_EQ(Count(r.Err, Warning), 1u) << r.Err;
}
