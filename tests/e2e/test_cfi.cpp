// The board with NOR flash beside the AT32F425 in the real binary: one data file over the chip's
// main flash and the external CFI bank, programmed by -auto and verified by a later process,
// with the simulator configuration that ships for the board.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "RunTForge.h"
#include "tests/TestFiles.h"

namespace {

bool Has(const TForgeRun& r, const std::string& s) {
  return r.Out.find(s) != std::string::npos;
}

constexpr uint32_t kNor = 0x60000000;
const std::string kNorCells = "sim/425160/nor/flash.bin"; // the board's S/N in the shipped configuration
constexpr long kCellsInFile = 8 + 3 * 4;

// Intel HEX of the given ranges.
std::string Hex(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& Ranges) {
  std::string s;
  auto Record = [&](uint8_t Type, uint16_t Addr, const uint8_t* p, size_t n) {
    std::vector<uint8_t> b = {uint8_t(n), uint8_t(Addr >> 8), uint8_t(Addr), Type};
    b.insert(b.end(), p, p + n);
    uint8_t Sum = 0;
    char ac[8];
    s += ":";
    for (uint8_t x : b) {
      std::snprintf(ac, sizeof(ac), "%02X", x);
      s += ac;
      Sum = uint8_t(Sum + x);
    }
    std::snprintf(ac, sizeof(ac), "%02X\n", uint8_t(-Sum));
    s += ac;
  };
  for (const auto& [Base, Data] : Ranges) {
    uint8_t Upper[2] = {uint8_t(Base >> 24), uint8_t(Base >> 16)};
    Record(4, 0, Upper, 2);
    for (size_t i = 0; i < Data.size(); i += 16)
      Record(0, uint16_t(Base + i), Data.data() + i, std::min<size_t>(16, Data.size() - i));
  }
  Record(1, 0, nullptr, 0);
  return s;
}

std::vector<uint8_t> Pattern(size_t n, int Mul, int Add) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = uint8_t(i * Mul + Add);
  return v;
}

// A project for the AT32F425C8T7-NOR, made by the program itself.
class CfiE2E : public ::testing::Test {
protected:
  void SetUp() override {
    std::system(("mkdir -p '" + Home.Path("config/KORVEN") + "'").c_str());
    std::string P = Home.Path("new.tforge");
    ASSERT_EQ(Run({"-saveprjas" + P}, false).ExitCode, 0);
    std::string Text = ReadAll(P);
    Replace(&Text, "  ChipName = \"", "  ChipName = \"ArteryTek AT32F425C8T7-NOR\"");
    Replace(&Text, "  RAMAddr = ", "  RAMAddr = 0x20000000");
    WriteAll(P, Text);
    TForgeRun r = Run({"-updateprj", "-openprj" + P, "-saveprjas" + Project}, false);
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
  }
  static void Replace(std::string* pText, const std::string& Key, const std::string& Line) {
    size_t p = pText->find(Key);
    ASSERT_NE(p, std::string::npos) << Key;
    pText->replace(p, pText->find_first_of("\r\n", p) - p, Line);
  }
  TForgeRun Run(std::vector<std::string> Args, bool WithProject = true) {
    Args.insert(Args.begin(), "-hide");
    if (WithProject) Args.insert(Args.begin() + 1, "-openprj" + Project);
    Args.push_back("-exit");
    return Home.Run(Args, "XRELAY_SIM_CONFIG='" TFORGE_PROGRAM_DIR "/xrelay-sim-nor.ini'");
  }
  std::string Data(const std::string& Name, const std::vector<uint8_t>& Main,
                   const std::vector<uint8_t>& Nor) {
    std::string Path = Home.Path(Name);
    WriteAll(Path, Hex({{0x08000000, Main}, {kNor + 0x4000, Nor}}));
    return Path;
  }
  std::string NorCells(uint32_t Offset, size_t n) {
    std::string Cells = ReadAll(Home.Path(kNorCells));
    return Cells.size() >= kCellsInFile + Offset + n ? Cells.substr(kCellsInFile + Offset, n) : std::string();
  }
  TForgeHome Home;
  std::string Project = Home.Path("nor.tforge");
};

} // namespace

TEST_F(CfiE2E, AutoProgramsMainAndNorFlashInOneRunAndALaterVerifyPasses) {
  std::vector<uint8_t> Main = Pattern(1024, 3, 1), Nor = Pattern(0x3000, 5, 7);
  std::string File = Data("span.hex", Main, Nor);
  TForgeRun r = Run({"-open" + File, "-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Target erased, programmed and verified successfully")) << r.Out;
  EXPECT_TRUE(Has(r, "Start of determining flash info (Bank 1 @ 0x60000000)")) << r.Out;
  EXPECT_TRUE(Has(r, "31 * 64 KB")) << "the layout of the CFI query\n" << r.Out;
  EXPECT_EQ(NorCells(0x4000, Nor.size()), std::string(Nor.begin(), Nor.end()));
  r = Run({"-open" + File, "-verify"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Target verified successfully")) << r.Out;

  // Other data: the NOR sectors that change are erased and programmed again.
  Nor[0x2FFF] ^= 0xFF;
  Main[0] ^= 0xFF;
  File = Data("changed.hex", Main, Nor);
  r = Run({"-open" + File, "-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Erasing range 0x60004000 - 0x60007FFF")) << r.Out;
  EXPECT_EQ(NorCells(0x4000, Nor.size()), std::string(Nor.begin(), Nor.end()));

  // A byte of the NOR flash that changes behind the program's back fails the verify.
  {
    std::fstream f(Home.Path(kNorCells), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekp(kCellsInFile + 0x5000);
    f.put(char(Nor[0x1000] ^ 0x01));
  }
  r = Run({"-open" + File, "-verify"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_FALSE(Has(r, "Target verified successfully")) << r.Out;
}

// Sixteen bytes in the NOR flash alone leave the RAMCode its room in work RAM: -auto programs
// and verifies them, a read back returns them, and a later process verifies them.
TEST_F(CfiE2E, SixteenBytesAreProgrammedVerifiedAndReadBack) {
  std::vector<uint8_t> Nor = Pattern(16, 7, 3);
  std::string File = Home.Path("few.hex");
  WriteAll(File, Hex({{kNor + 0x4000, Nor}}));
  std::string Out = Home.Path("back.bin");
  TForgeRun r = Run({"-open" + File, "-auto", "-readrange0x60004000,0x6000400F", "-saveas" + Out});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Target erased, programmed and verified successfully")) << r.Out;
  EXPECT_EQ(ReadAll(Out), std::string(Nor.begin(), Nor.end()));
  EXPECT_EQ(NorCells(0x4000, Nor.size()), std::string(Nor.begin(), Nor.end()));
  r = Run({"-open" + File, "-verify"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Target verified successfully")) << r.Out;
}
