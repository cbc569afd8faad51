// The probe library's own loaders in the real binary: the AT32F425 packages whose main flash is
// programmed by the library's RAMCode ("Internal (Normal)") and by the probe itself without
// code in target RAM ("Internal (RAMLess)"). -auto programs, a second process verifies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimProjectE2E.h"
#include "tests/TestFiles.h"

namespace {

bool Has(const TForgeRun& r, const std::string& s) {
  return r.Out.find(s) != std::string::npos;
}

class InternalLoaderE2E : public SimProjectE2E {
protected:
  // A project for Chip, made by the program like the fixture's, with the external bank that a
  // new project starts with switched off.
  void UseChip(const std::string& Chip) {
    std::string P = Home.Path("new.tforge");
    ASSERT_EQ(Home.Run({"-hide", "-saveprjas" + P, "-exit"}).ExitCode, 0);
    std::string Text = ReadAll(P);
    Replace(&Text, "  ChipName = \"", "  ChipName = \"ArteryTek " + Chip + "\"");
    Replace(&Text, "  RAMAddr = ", "  RAMAddr = 0x20000000");
    WriteAll(P, Text);
    TForgeRun r = Home.Run({"-hide", "-updateprj", "-openprj" + P, "-saveprjas" + Project, "-exit"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    Text = ReadAll(Project);
    size_t p = Text.find("[FLASH3]");
    if (p != std::string::npos) Text.insert(Text.find('\n', p) + 1, "  Disabled = 1\n");
    WriteAll(Project, Text);
  }
  // Bytes of their own per Seed, so that each run changes what the flash holds.
  std::string Firmware(size_t n, int Seed) {
    std::string Bytes(n, '\0');
    for (size_t i = 0; i < n; i++)
      Bytes[i] = char(i * 13 + Seed);
    // A run of the empty value in the middle: a chunk that the modules skip.
    for (size_t i = 0x1000; i < 0x1800 && i < n; i++)
      Bytes[i] = '\xFF';
    std::string Path = Home.Path("fw.bin");
    WriteAll(Path, Bytes);
    return Path;
  }
};

} // namespace

TEST_F(InternalLoaderE2E, AutoProgramsAndASecondProcessVerifies) {
  int Seed = 5;
  for (const char* sChip : {"AT32F425K8U7", "AT32F425F8P7"}) {
    SCOPED_TRACE(sChip);
    UseChip(sChip);
    if (HasFatalFailure()) return;
    std::string Data = Firmware(0x2345, Seed++);
    TForgeRun r = Run({"-open" + Data + ",0x08000000", "-auto"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    r = Run({"-open" + Data + ",0x08000000", "-verify"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, "Target verified successfully")) << r.Out;
    EXPECT_TRUE(Has(r, "Data file opened successfully (9029 bytes")) << r.Out;
  }
}

// A few bytes leave the RAMCode its room in work RAM: -auto programs and verifies them, a read
// back returns them, and a later process verifies them.
TEST_F(InternalLoaderE2E, AFewBytesAreProgrammedVerifiedAndReadBack) {
  int Seed = 9;
  for (const char* sChip : {"AT32F425K8U7", "AT32F425F8P7"}) {
    SCOPED_TRACE(sChip);
    UseChip(sChip);
    if (HasFatalFailure()) return;
    std::string Data = Firmware(4, Seed++);
    std::string Out = Home.Path("back.bin");
    TForgeRun r =
        Run({"-open" + Data + ",0x08000000", "-auto", "-readrange0x08000000,0x08000003", "-saveas" + Out});
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, "Target erased, programmed and verified successfully")) << r.Out;
    EXPECT_EQ(ReadAll(Out), ReadAll(Data));
    r = Run({"-open" + Data + ",0x08000000", "-verify"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_TRUE(Has(r, "Target verified successfully")) << r.Out;
  }
}
