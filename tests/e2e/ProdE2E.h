// The example project (counter.tforge and counter.hex) in a private home, on the simulated
// AT32F425, for the end-to-end tests of production programming.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "RunTForge.h"
#include "tests/TestFiles.h"

inline bool Has(const TForgeRun& r, const std::string& s) { return r.Out.find(s) != std::string::npos; }

inline const char* const kSuccess = "Target erased, programmed and verified successfully - Completed after ";
constexpr uint32_t kSNAddr = 0x08000400;

// The example (project and counter.hex) copied into a private home; each test edits the copy.
class ProdE2E : public ::testing::Test {
protected:
  void SetUp() override {
    Text = ReadAll(TFORGE_EXAMPLE_DIR "/counter.tforge");
    ASSERT_FALSE(Text.empty());
    WriteAll(Home.Path("counter.hex"), ReadAll(TFORGE_EXAMPLE_DIR "/counter.hex"));
    Configure("[Probe]\nSerialNumber = 123456\n");
    Save();
  }
  // Replaces the value of "  Key = ..." in the project text.
  void Set(const std::string& Key, const std::string& Value) {
    size_t p = Text.find("  " + Key + " = ");
    ASSERT_NE(p, std::string::npos) << Key;
    size_t e = Text.find_first_of("\r\n", p);
    Text.replace(p, e - p, "  " + Key + " = " + Value);
  }
  void Save() { WriteAll(Project, Text); }
  void Configure(const std::string& Ini) { WriteAll(Home.Path("sim.ini"), Ini); }
  // Env: further variables, which override the home's (another session's folders, say).
  TForgeRun Run(const std::vector<std::string>& Args, const std::string& Env = "") const {
    return Home.Run(Command(Args), SimEnv() + " " + Env);
  }
  pid_t Start(const std::vector<std::string>& Args, const std::string& Env, int* pFdOut) const {
    return Home.Start(Command(Args), SimEnv() + " " + Env, pFdOut);
  }
  std::vector<std::string> Command(std::vector<std::string> Args) const {
    Args.insert(Args.begin(), {"-hide", "-openprj" + Project});
    Args.push_back("-exit");
    return Args;
  }
  std::string SimEnv() const { return "XRELAY_SIM_CONFIG='" + Home.Path("sim.ini") + "'"; }
  // Bytes of the simulated chip's main flash of the probe with serial number SN.
  std::string Flash(uint32_t Addr, size_t n, const std::string& SN = "123456") const {
    std::string Cells = ReadAll(Home.Path("sim/" + SN + "/flash.bin"));
    size_t Off = 20 + (Addr - 0x08000000u); // behind the file's header
    return Cells.size() >= Off + n ? Cells.substr(Off, n) : std::string();
  }
  // The serial number that the board of probe SN carries: its slot holds the number and its
  // complement as two little-endian words; -1 when the slot holds no complete number.
  int64_t BoardNumber(const std::string& SN) const {
    std::string s = Flash(kSNAddr, 8, SN);
    if (s.size() != 8) return -1;
    uint32_t a[2] = {0, 0};
    for (int i = 0; i < 8; i++) a[i / 4] |= (uint32_t)(uint8_t)s[i] << (8 * (i % 4));
    return a[1] == ~a[0] ? (int64_t)a[0] : -1;
  }
  static std::string Bytes(std::initializer_list<int> a) {
    std::string s;
    for (int b : a) s += char(b);
    return s;
  }
  std::string SerialFile() const { return ReadAll(Home.Path("counter_Serial.txt")); }
  // The boot memory of the simulated chip (behind its 64 KB of main flash in the file).
  std::string BootMemory() const {
    std::string Cells = ReadAll(Home.Path("sim/123456/flash.bin"));
    return Cells.size() >= 20 + 0x10000 + 0x1000 ? Cells.substr(20 + 0x10000, 0x1000) : std::string();
  }
  // Intel HEX records of Content at Addr (an extended linear address record first), without the end.
  static std::string HexRecords(uint32_t Addr, const std::string& Content) {
    auto Record = [](uint32_t Offset, int Type, const std::string& Data) {
      char ac[16];
      std::snprintf(ac, sizeof(ac), ":%02X%04X%02X", int(Data.size()), unsigned(Offset & 0xFFFF), Type);
      std::string Line = ac;
      unsigned Sum = unsigned(Data.size()) + ((Offset >> 8) & 0xFF) + (Offset & 0xFF) + unsigned(Type);
      for (char c : Data) {
        std::snprintf(ac, sizeof(ac), "%02X", unsigned(uint8_t(c)));
        Line += ac;
        Sum += uint8_t(c);
      }
      std::snprintf(ac, sizeof(ac), "%02X\n", (0x100 - (Sum & 0xFF)) & 0xFF);
      return Line + ac;
    };
    std::string Out = Record(0, 4, Bytes({int(Addr >> 24), int((Addr >> 16) & 0xFF)}));
    for (size_t i = 0; i < Content.size(); i += 16) Out += Record(Addr + uint32_t(i), 0, Content.substr(i, 16));
    return Out;
  }
  // 4 KB for the boot memory: Seed changes every byte.
  static std::string BootData(int Seed) {
    std::string s(0x1000, '\0');
    for (size_t i = 0; i < s.size(); i++) s[i] = char(i * 13 + size_t(Seed));
    return s;
  }
  // A data file of the example's firmware (when WithFirmware) and Boot in the boot memory, made
  // the project's data file.
  void UseData(bool WithFirmware, const std::string& Boot) {
    std::string Hex = WithFirmware ? ReadAll(TFORGE_EXAMPLE_DIR "/counter.hex") : std::string();
    size_t End = Hex.find(":00000001FF");
    if (End != std::string::npos) Hex.erase(End);
    WriteAll(Home.Path("data.hex"), Hex + HexRecords(0x1FFFE400, Boot) + ":00000001FF\n");
    Set("CurrentFile", "\"data.hex\"");
    Set("ProgramSN", "0"); // the board then holds the file alone, for a -verify of the file
    Save();
  }
  TForgeHome Home;
  std::string Project = Home.Path("counter.tforge");
  std::string Text;
};

