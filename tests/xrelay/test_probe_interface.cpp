/* The probe library's C interface: bad calls, command strings, run control, registers,
   memory, the device database, the programmer's files, state across processes. */
#include "SimHarness.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

using namespace xrt;

namespace {

// Adds nothing to SimTest, so every test of this group runs with the harness's own setup; the
// helpers the tests call unqualified (OpenAndConnect, Configure, Read, Reg, ErrorTexts,
// ErrorContains, dir_) come through it or through SimHarness.h.
class ProbeInterface : public SimTest {};

// Formats a word the way the library's error texts write addresses, "0x" and eight upper-case hex
// digits, e.g. 0x20005000 gives "0x20005000", so a test can look for it as a substring; ten
// characters and the terminator fit in the 16 bytes.
std::string Hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

/* ---- calls that cannot succeed ------------------------------------------------------- */

struct BadCall {
  // Printed with every failed expectation, so a failure names which call broke.
  const char* name;
  // Wraps one library call as a lambda returning its int result; lambdas that capture by reference
  // use buffers declared in the test, which must stay alive while the array is used.
  std::function<int()> call;
};

// No OpenEx has been called here, so each listed call must fail on its own, return a negative
// value and leave exactly one error text.
TEST_F(ProbeInterface, CallsBeforeOpenFailWithAText) {
  uint8_t buf[16];
  uint32_t v = 0;
  XRELAYARM_HW_STATUS st;
  const BadCall calls[] = {
      {"Connect", [] { return XRELAYARM_Connect(); }},
      {"ReadMem", [&] { return XRELAYARM_ReadMem(0x20000000, 4, buf); }},
      {"WriteU32", [] { return XRELAYARM_WriteU32(0x20000000, 1); }},
      {"ReadReg", [&] { return XRELAYARM_ReadReg(0, &v); }},
      {"Go", [] { return XRELAYARM_Go(); }},
      {"IsHalted", [] { return XRELAYARM_IsHalted(); }},
      {"Reset", [] { return XRELAYARM_Reset(); }},
      {"GetHWStatus", [&] { return XRELAYARM_GetHWStatus(&st); }},
      {"GetSN", [] { return XRELAYARM_GetSN(); }},
      {"EMU_FILE_GetSize", [] { return XRELAYARM_EMU_FILE_GetSize("Stamper.cfg"); }},
      {"MeasureCPUSpeed", [] { return XRELAYARM_MeasureCPUSpeed(0x20000000, 0); }},
  };
  for (const auto& c : calls) {
    // The texts are cleared before each call, so the count checked after it belongs to that call
    // alone.
    ErrorTexts().clear();
    EXPECT_LT(c.call(), 0) << c.name;
    // Exactly one: a call that fails silently or reports twice both fail here.
    EXPECT_EQ(ErrorTexts().size(), 1u) << c.name;
  }
  // None of the failed calls may have opened a probe or read a core ID as a side effect.
  EXPECT_EQ(XRELAYARM_IsOpen(), 0);
  EXPECT_EQ(XRELAYARM_GetId(), 0u);
}

// The probe is open and connected first, so every failure below comes from the arguments, not from
// the state.
TEST_F(ProbeInterface, BadArgumentsAfterConnectFailWithAText) {
  OpenAndConnect();
  uint8_t buf[16];
  uint32_t v = 0;
  // Index 0 is a valid register and 99 is not, so the register-list call fails as a whole while
  // its status bytes still tell the two apart.
  const uint32_t idx[] = {0, 99};
  uint32_t vals[2] = {0, 0};
  // Filled with 9, a value the call never writes, so the checks after the loop prove that both
  // status bytes were written.
  uint8_t status[2] = {9, 9};
  // "beyond RAM" reads 8 bytes from 0x20004FFC, running 4 bytes past the RAM end at 0x20005000;
  // "wrapping" starts at 0xFFFFFFFE, so 4 bytes overflow 32 bits; "huge size" asks for 0xFFFFFFFF
  // bytes.
  const BadCall calls[] = {
      {"null read buffer", [] { return XRELAYARM_ReadMem(0x20000000, 4, nullptr); }},
      {"null write data", [] { return XRELAYARM_WriteMem(0x20000000, 4, nullptr); }},
      {"beyond RAM", [&] { return XRELAYARM_ReadMem(0x20004FFC, 8, buf); }},
      {"unmapped", [&] { return XRELAYARM_ReadMem(0x60000000, 4, buf); }},
      {"huge size", [&] { return XRELAYARM_ReadMem(0x20000000, 0xFFFFFFFFu, buf); }},
      {"wrapping", [&] { return XRELAYARM_ReadMem(0xFFFFFFFEu, 4, buf); }},
      {"write unmapped", [] { return XRELAYARM_WriteU32(0x30000000, 1); }},
      {"unaligned U32", [] { return XRELAYARM_WriteU32(0x20000002, 1); }},
      {"register index", [&] { return XRELAYARM_ReadReg(76, &v); }},
      {"null register out", [] { return XRELAYARM_ReadReg(0, nullptr); }},
      {"register list", [&] { return XRELAYARM_ReadRegs(idx, vals, status, 2); }},
      {"breakpoint index", [] { return XRELAYARM_SetBP(6, 0x20000000); }},
      {"CP15", [&] { return XRELAYARM_CP15_ReadReg(2, &v); }},
      {"ICE", [] { return XRELAYARM_WriteICEReg(12, 0, 1); }},
      {"big endian", [] { return XRELAYARM_SetEndian(1); }},
      {"measure outside RAM", [] { return XRELAYARM_MeasureCPUSpeed(0x08000000, 0); }},
      {"null status", [] { return XRELAYARM_GetHWStatus(nullptr); }},
      {"null device record", [] { return XRELAYARM_DEVICE_GetInfo(0, nullptr); }},
      {"null id data", [] { return XRELAYARM_GetIdData(nullptr); }},
      {"indicator list", [] { return XRELAYARM_INDICATORS_SetState(nullptr, 1); }},
      {"config memory range", [&] { return XRELAYARM_ReadEmuConfigMem(buf, 250, 16); }},
      {"TCP/IP", [] { return XRELAYARM_SelectIP("192.0.2.1", 0); }},
      {"interface", [] { return XRELAYARM_TIF_Select(5); }},
  };
  for (const auto& c : calls) {
    ErrorTexts().clear();
    EXPECT_LT(c.call(), 0) << c.name;
    // ASSERT rather than EXPECT, because the next line reads ErrorTexts()[0] and needs the one
    // text to exist.
    ASSERT_EQ(ErrorTexts().size(), 1u) << c.name;
    EXPECT_FALSE(ErrorTexts()[0].empty()) << c.name;
  }
  // The list call failed, yet the valid first index was read (0) and only the bad one marked (1).
  EXPECT_EQ(status[0], 0) << "the good register of the list is read";
  EXPECT_EQ(status[1], 1);
}

// 8 bytes from 0x20004FFC: the first 4 lie in RAM, so the first address that fails is 0x20004FFC +
// 4 = 0x20005000, and the text must name that, not the start address.
TEST_F(ProbeInterface, ReadFailureNamesTheFirstAddressThatFailed) {
  OpenAndConnect();
  uint8_t buf[8];
  EXPECT_LT(XRELAYARM_ReadMem(0x20004FFC, 8, buf), 0);
  ASSERT_FALSE(ErrorTexts().empty());
  // back() is the text of this read, the last one recorded.
  EXPECT_NE(ErrorTexts().back().find("0x20005000"), std::string::npos) << ErrorTexts().back();
}

// Three words from 0x20004FFC: word 0 is the last RAM word, words 1 and 2 at 0x20005000 and
// 0x20005004 lie beyond, so the status bytes read 0, 1, 1 while the call as a whole fails.
TEST_F(ProbeInterface, StatusBytesMarkTheItemsThatFailed) {
  OpenAndConnect();
  uint32_t data[3] = {1, 1, 1};
  uint8_t status[3] = {7, 7, 7};
  EXPECT_LT(XRELAYARM_ReadMemU32(0x20004FFC, 3, data, status), 0);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 1);
  EXPECT_EQ(status[2], 1);
  uint16_t h = 0;
  // One halfword read succeeds, and the call answers with the count of items read, 1.
  EXPECT_EQ(XRELAYARM_ReadMemU16(0x40022010, 1, &h, status), 1);
  EXPECT_EQ(h, 0x80) << "the flash controller starts locked";
}

// The window 0x20000100-0x200001FF is inclusive at both ends; every read that shares one byte with
// it fails, e.g. 0x200000F0 + 0x10 ends at 0xFF and passes, + 0x11 reaches 0x100 and fails, and
// 0x200001FF + 1 is the window's last byte alone.
TEST_F(ProbeInterface, ReadFaultWindowFailsEveryReadThatTouchesIt) {
  Configure("FaultReadErrorAt = 0x20000100-0x200001FF");
  OpenAndConnect();
  struct Case {
    uint32_t addr, numBytes;
    bool fails;
  } const cases[] = {{0x200000F0, 0x10, false}, {0x200000F0, 0x11, true}, {0x20000100, 4, true},
                     {0x20000180, 4, true},     {0x200001FF, 1, true},     {0x200001FC, 0x100, true},
                     {0x20000200, 4, false}};
  // 0x100 bytes, the largest size any case reads.
  std::vector<uint8_t> buf(0x100);
  for (const auto& c : cases) {
    ErrorTexts().clear();
    int rc = XRELAYARM_ReadMem(c.addr, c.numBytes, buf.data());
    EXPECT_EQ(rc < 0, c.fails) << std::hex << c.addr << " + " << c.numBytes;
    // A read that succeeds must leave no text, one that fails exactly one.
    EXPECT_EQ(ErrorTexts().size(), c.fails ? 1u : 0u) << std::hex << c.addr;
  }
}

TEST_F(ProbeInterface, WriteThatRunsPastTheMemoryWritesNothing) {
  OpenAndConnect();
  /* The flash controller unlocked and programming: a write to main flash programs it. */
  ASSERT_EQ(XRELAYARM_WriteU32(0x40022004, 0x45670123u), 0);
  // The second write of the pair to the same address, after the first; with the write below, these
  // steps bring the flash controller into the state the comment above names before the flash case
  // runs.
  ASSERT_EQ(XRELAYARM_WriteU32(0x40022004, 0xCDEF89ABu), 0);
  // Without this sequence a write into main flash would not program the cells, and the flash case
  // below would not test that a half-fitting write leaves flash untouched.
  ASSERT_EQ(XRELAYARM_WriteU32(0x40022010, 1), 0);
  // The last 16 bytes of RAM are set to 0x11 so the "before" copy holds a known content that a
  // partial write of 0x5A would change.
  const std::vector<uint8_t> ones(0x10, 0x11), data(0x20, 0x5A);
  ASSERT_EQ(XRELAYARM_WriteMem(0x20004FF0, 0x10, ones.data()), 0);
  // Both addresses are 16 bytes below an end: RAM ends at 0x20005000 and the 64 KB of main flash
  // at 0x08000000 end at 0x08010000, so a 0x20-byte write has 0x10 bytes inside and 0x10 beyond.
  const uint32_t ends[] = {0x20004FF0, 0x0800FFF0};
  for (uint32_t addr : ends) {
    std::vector<uint8_t> before = Read(addr, 0x10);
    ErrorTexts().clear();
    EXPECT_LT(XRELAYARM_WriteMem(addr, 0x20, data.data()), 0) << std::hex << addr;
    ASSERT_EQ(ErrorTexts().size(), 1u);
    // The text names the first byte beyond the end, addr + 0x10, i.e. 0x20005000 or 0x08010000.
    EXPECT_NE(ErrorTexts()[0].find(Hex(addr + 0x10)), std::string::npos) << ErrorTexts()[0];
    // The 16 bytes that did fit are unchanged: the write is refused whole, not done in part.
    EXPECT_EQ(Read(addr, 0x10), before) << std::hex << addr;
  }
}

/* ---- command strings ----------------------------------------------------------------- */

TEST_F(ProbeInterface, EveryCommandTheProgramSendsIsUnderstood) {
  // The script must exist for the "scriptfile" command to succeed; it holds only a comment line.
  std::string script = dir_ + "/setup.xrs";
  std::ofstream(script) << "// nothing\n";
  // Each must return 0 with an empty text; the doubled space in "SetEnableMemCache  0" and both
  // values -1 and 0 for SetMSGBoxTimeout are accepted forms, while -2 is refused in the value test
  // further down.
  const std::string commands[] = {"EnableFlashDL",
                                  "DisableFlashDL",
                                  "SupplyPower = 1",
                                  "DisablePowerSupplyOnClose",
                                  "SetVTrefTmp 3300",
                                  "Device = AT32F425C8T7",
                                  "ExcludeFlashCacheRange 0x0-0xFFFFFFFF",
                                  "SetEnableMemCache  0",
                                  "SetAllowFlashCache 0",
                                  "SetRXIDCode = 00112233445566778899AABBCCDDEEFF",
                                  "SetCheckModeAfterRead = 0",
                                  "SetCheckModeAfterRead = 1",
                                  "SetAllowRemoteRead = 1",
                                  "SetAllowRemoteWrite = 0",
                                  "SelectModule = 0",
                                  "SetMSGBoxTimeout = 0",
                                  "SetMSGBoxTimeout = -1",
                                  "SuppressEmuUSBDialog",
                                  "XRelayDevicesXMLPath = " + ProgramDir() + "/xrelay-devices.ini",
                                  "SetOnlyFreeMCUDBOnDLLUnload = 1",
                                  "scriptfile = \"" + script + "\"",
                                  "DisHD",
                                  "DisHDparam"};
  for (const auto& c : commands) {
    // Prefilled with "x", so the empty string checked below proves a successful command clears the
    // buffer.
    char err[256] = "x";
    EXPECT_EQ(XRELAYARM_ExecCommand(c.c_str(), err, sizeof err), 0) << c << ": " << err;
    EXPECT_STREQ(err, "") << c;
  }
}

TEST_F(ProbeInterface, BadCommandsAnswerWithAnErrorText) {
  // Each fails: an unknown name, an unknown device, a non-number, an ID code one byte longer than
  // the 32 hex digits accepted above, a path without quotes, a missing script, a range whose end
  // is below its start, a missing database, a value for a command that takes none, and the empty
  // command.
  const char* commands[] = {"NoSuchCommand",
                            "Device = NoSuchChip",
                            "SupplyPower = maybe",
                            "SetRXIDCode = 00112233445566778899AABBCCDDEEFF00",
                            "SelectModule = 3",
                            "scriptfile = /no/quotes",
                            "scriptfile = \"/does/not/exist.xrs\"",
                            "ExcludeFlashCacheRange 0x10-0x0",
                            "XRelayDevicesXMLPath = /no/such/file.ini",
                            "EnableFlashDL = 1",
                            ""};
  for (const char* c : commands) {
    // Starts empty, so the check below proves the failure wrote a text.
    char err[256] = "";
    EXPECT_LT(XRELAYARM_ExecCommand(c, err, sizeof err), 0) << c;
    EXPECT_STRNE(err, "") << c;
  }
  // An 8-byte buffer takes 7 characters and the terminator, so the longer text is cut to 7.
  char small[8];
  EXPECT_LT(XRELAYARM_ExecCommand("NoSuchCommand", small, sizeof small), 0);
  EXPECT_EQ(strlen(small), 7u) << "the text is cut to the buffer";
  // A null command with a null buffer of size 0 fails without writing anywhere.
  EXPECT_LT(XRELAYARM_ExecCommand(nullptr, nullptr, 0), 0);
  // The failed "XRelayDevicesXMLPath" command in the list above must not have dropped the database
  // already loaded.
  EXPECT_GE(XRELAYARM_DEVICE_GetIndex("AT32F425C8T7"), 0) << "a failed database path keeps the old database";
}

/* Before a command's handler runs, its value is checked by what the command takes: nothing, a
   number up to a bound, or text its handler reads. The texts name the command as written. */
TEST_F(ProbeInterface, CommandValuesAreCheckedByWhatTheCommandTakes) {
  const struct {
    const char* command;
    // The expected text, written in full; an empty string means the command is accepted and the
    // text buffer cleared.
    const char* error; /* "": accepted */
  } cases[] = {
      {"EnableFlashDL = 1", "Command \"EnableFlashDL\" takes no value"},
      {"SimStamperRun now", "Command \"SimStamperRun\" takes no value"},
      {"supplypower = 2", "Command \"supplypower\": invalid value \"2\""},
      {"SetVTrefTmp 5501", "Command \"SetVTrefTmp\": invalid value \"5501\""},
      {"SetVTrefTmp 5500", ""},
      {"SetSimVTarget = 3300", "Command \"SetSimVTarget\": no probe is open"},
      {"SimGdbServer = 65536", "Command \"SimGdbServer\": invalid value \"65536\""},
      {"SetMSGBoxTimeout = -2", "Command \"SetMSGBoxTimeout\": invalid value \"-2\""},
      {"SelectModule = 25", "Command \"SelectModule\": invalid value \"25\""},
      {"DISHDanything = 1", ""},
      {"No Such = 1", "Unknown command \"No Such = 1\""},
  };
  // SetVTrefTmp shows the bound is inclusive, 5500 accepted and 5501 refused; SetSimVTarget passes
  // the value check and fails in its handler, which needs an open probe; DISHDanything is
  // accepted, while "No Such = 1" is named as an unknown command in full.
  for (const auto& c : cases) {
    // Prefilled with "x" so an accepted command must clear it to match "".
    char err[256] = "x";
    int rc = XRELAYARM_ExecCommand(c.command, err, sizeof err);
    // The return code is zero exactly when the expected text is empty.
    EXPECT_EQ(rc == 0, c.error[0] == 0) << c.command;
    EXPECT_STREQ(err, c.error) << c.command;
  }
}

/* ---- probes ---------------------------------------------------------------------------- */

TEST_F(ProbeInterface, DefaultProbeDescribesItself) {
  unsetenv("XRELAY_SIM_CONFIG"); /* the configuration shipped beside the library */
  // The serial of the default probe answers 0, an unknown serial -1.
  EXPECT_EQ(XRELAYARM_EMU_SelectByUSBSN(123456), 0);
  EXPECT_EQ(XRELAYARM_EMU_SelectByUSBSN(654321), -1);
  // OpenEx answers nullptr when it opens; IsOpen confirms it below.
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  EXPECT_EQ(XRELAYARM_IsOpen(), 1);
  EXPECT_EQ(XRELAYARM_GetSN(), 123456);
  XRELAYARM_HW_STATUS st{};
  ASSERT_EQ(XRELAYARM_GetHWStatus(&st), 0);
  EXPECT_EQ(st.VTarget, 3300);
  char fw[320];
  // Only a positive length is required; the text itself is not checked.
  EXPECT_GT(XRELAYARM_GetFirmwareString(fw, sizeof fw), 0);
  EXPECT_EQ(XRELAYARM_EMU_HasCapEx(XRELAYARM_CAP_EX_FILE_IO), 1);
  EXPECT_EQ(XRELAYARM_EMU_HasCapEx(XRELAYARM_CAP_EX_FILE_BROWSE), 1);
  // 3 is a capability the default probe does not report.
  EXPECT_EQ(XRELAYARM_EMU_HasCapEx(3), 0);
  ASSERT_EQ(XRELAYARM_TIF_Select(XRELAYARM_TIF_SWD), 0);
  ASSERT_EQ(XRELAYARM_Connect(), 0);
  XRELAYARM_ID_DATA id{};
  ASSERT_EQ(XRELAYARM_GetIdData(&id), 0);
  EXPECT_EQ(id.NumDevices, 1);
  EXPECT_EQ(id.aId[0] & 1u, 1u) << "a valid core ID is odd";
  EXPECT_EQ(XRELAYARM_GetId(), id.aId[0]);
  // The family number 14 is also the number Core2CoreName turns into "Cortex-M4" below.
  EXPECT_EQ(XRELAYARM_GetDeviceFamily(), 14);
  char name[64];
  ASSERT_GT(XRELAYARM_Core2CoreName(14, name, sizeof name), 0);
  EXPECT_STREQ(name, "Cortex-M4");
}

// The first text sets the default probe (product 41, a nickname, two gang modules, file I/O only,
// a 2000 maximum speed); the second adds a [Probe] section with serial 777 and settings of its
// own.
TEST_F(ProbeInterface, ProbesFromTheConfiguration) {
  Configure("ProductId = 41\nNickname = Line 3\nGangModules = 2\nCapabilities = FileIO\nMaxSpeed = 2000",
            "[Probe]\nSerialNumber = 777\nProductId = 14\nRS232 = 1\nVTarget = 1800\nAdaptiveClocking = 1\n");
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  EXPECT_EQ(XRELAYARM_EMU_GetProductId(), 41);
  // Capabilities lists only FileIO, so the browse capability the default probe had is gone.
  EXPECT_EQ(XRELAYARM_EMU_HasCapEx(XRELAYARM_CAP_EX_FILE_BROWSE), 0);
  uint8_t nick[32];
  // The nickname is read from configuration memory at offset 80, 32 bytes, as a terminated string.
  ASSERT_EQ(XRELAYARM_ReadEmuConfigMem(nick, 80, 32), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(nick), "Line 3");
  // SetMaxSpeed takes the configured MaxSpeed, so GetSpeed answers 2000.
  ASSERT_EQ(XRELAYARM_SetMaxSpeed(), 0);
  EXPECT_EQ(XRELAYARM_GetSpeed(), 2000);
  ErrorTexts().clear();
  EXPECT_EQ(XRELAYARM_SetSpeed(XRELAYARM_SPEED_ADAPTIVE), 0) << "no adaptive clocking: no error either";
  EXPECT_EQ(XRELAYARM_GetSpeed(), 2000) << "the fixed speed stays";
  EXPECT_TRUE(ErrorTexts().empty());
  // The module selection is a command that is refused while a probe is open.
  EXPECT_LT(XRELAYARM_ExecCommand("SelectModule = 2", nullptr, 0), 0) << "not while open";
  XRELAYARM_Close();
  // After Close it is accepted; 2 is within the two configured gang modules and 3 is not.
  EXPECT_EQ(XRELAYARM_ExecCommand("SelectModule = 2", nullptr, 0), 0);
  EXPECT_LT(XRELAYARM_ExecCommand("SelectModule = 3", nullptr, 0), 0);

  // The serial from the [Probe] section is known and answers 1, where the default serial answered
  // 0.
  EXPECT_EQ(XRELAYARM_EMU_SelectByUSBSN(777), 1);
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  EXPECT_EQ(XRELAYARM_GetSN(), 777);
  EXPECT_EQ(XRELAYARM_EMU_GetProductId(), 14);
  // One indicator record, passed with a count of 1.
  const XRELAYARM_INDICATOR_STATE on = {1, 1, 3, 1, 0};
  EXPECT_EQ(XRELAYARM_INDICATORS_SetState(&on, 1), 0);
  // This probe has AdaptiveClocking = 1, so adaptive speed is taken and GetSpeed answers -1
  // instead of a fixed speed.
  ASSERT_EQ(XRELAYARM_SetSpeed(XRELAYARM_SPEED_ADAPTIVE), 0);
  EXPECT_EQ(XRELAYARM_GetSpeed(), -1);
  uint8_t none[32];
  ASSERT_EQ(XRELAYARM_ReadEmuConfigMem(none, 80, 32), 0);
  // A probe without a nickname reads 0xFF in the first byte of that configuration memory.
  EXPECT_EQ(none[0], 0xFF) << "no nickname set";
}

// With two gang modules each one has its own files: a file written on module 1 is not found on
// module 2.
TEST_F(ProbeInterface, GangModulesKeepTargetsOfTheirOwn) {
  Configure("ProductId = 42\nGangModules = 2");
  ASSERT_EQ(XRELAYARM_ExecCommand("SelectModule = 1", nullptr, 0), 0);
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  // Writes 2 bytes at offset 0; the call answers a non-negative value on success.
  ASSERT_GE(XRELAYARM_EMU_FILE_Write("Stamper.cfg", reinterpret_cast<const uint8_t*>("m1"), 0, 2), 0);
  XRELAYARM_Close();
  ASSERT_EQ(XRELAYARM_ExecCommand("SelectModule = 2", nullptr, 0), 0);
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  EXPECT_LT(XRELAYARM_EMU_FILE_GetSize("Stamper.cfg"), 0);
  XRELAYARM_Close();
  // The selection is set with a command, not with the configuration, so module 0 is selected again
  // before the test ends.
  ASSERT_EQ(XRELAYARM_ExecCommand("SelectModule = 0", nullptr, 0), 0);
}

// With a target voltage of 0 the probe opens but Connect fails with a text naming the voltage.
TEST_F(ProbeInterface, LowTargetVoltageRefusesTheConnection) {
  Configure("VTarget = 0");
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  EXPECT_LT(XRELAYARM_Connect(), 0);
  EXPECT_TRUE(ErrorContains("voltage"));
  XRELAYARM_ID_DATA id{};
  // Reading the ID data still succeeds, reporting no device found.
  ASSERT_EQ(XRELAYARM_GetIdData(&id), 0);
  EXPECT_EQ(id.NumDevices, 0);
}

TEST_F(ProbeInterface, SupplyVoltageChangesAfterTheConfiguredCalls) {
  // After the configured number of calls the simulated supply drops to 900; the calls made while
  // opening and connecting may count too, so the loop only requires the drop within ten status
  // reads.
  Configure("FaultVoltageAfterCalls = 5\nFaultVoltage = 900");
  OpenAndConnect();
  XRELAYARM_HW_STATUS st{};
  int changedAt = -1;
  // Stops at the first status that reports 900 and records at which read it came.
  for (int i = 0; i < 10 && changedAt < 0; i++) {
    ASSERT_EQ(XRELAYARM_GetHWStatus(&st), 0);
    if (st.VTarget == 900) changedAt = i;
  }
  EXPECT_GE(changedAt, 0);
  uint8_t b;
  EXPECT_LT(XRELAYARM_ReadMem(0x20000000, 1, &b), 0) << "the target has lost its supply";
}

// The target's core is a Cortex-M4 (the default probe's family 14); selecting the core that
// Core2CoreName calls "ARM7TDMI-S" makes Connect fail.
TEST_F(ProbeInterface, ConnectRefusesACoreTheTargetDoesNotHave) {
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  ASSERT_EQ(XRELAYARM_CORE_Select(0x070001FF), 0);
  EXPECT_LT(XRELAYARM_Connect(), 0);
  ASSERT_EQ(XRELAYARM_CORE_Select(0x060000FF), 0);
  EXPECT_EQ(XRELAYARM_Connect(), 0) << "a generic Cortex-M connects";
}

/* ---- run control, registers, memory ----------------------------------------------------- */

/* Thumb code: r1 = [r0]; r2 = r1 + 1; bkpt. */
const uint16_t kLoadAndBreak[] = {0x6801, 0x1c4a, 0xbe00};

// r0 points to 0x20000100, which holds 41, so the program loads 41, adds 1 and stops at its bkpt,
// the third halfword, leaving PC at 0x20000004 and r2 at 42.
TEST_F(ProbeInterface, RunsToABreakpointInstruction) {
  OpenAndConnect();
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, sizeof kLoadAndBreak, kLoadAndBreak), 0);
  ASSERT_EQ(XRELAYARM_WriteU32(0x20000100, 41), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(0, 0x20000100), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(15, 0x20000000), 0);
  ASSERT_EQ(XRELAYARM_Go(), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 1);
  EXPECT_EQ(Reg(15), 0x20000004u);
  EXPECT_EQ(Reg(2), 42u);
  /* New code at the same place runs, not the translation of the old. */
  const uint16_t other[] = {0x2263, 0xbf00, 0xbe00}; /* movs r2, #99; nop; bkpt */
  // The same address is rewritten with different code; a run that still used the first program
  // would leave r2 at 42.
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, sizeof other, other), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(15, 0x20000000), 0);
  // GoIntDis runs the new code the same way and stops at its bkpt.
  ASSERT_EQ(XRELAYARM_GoIntDis(), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 1);
  EXPECT_EQ(Reg(2), 99u);
}

// Breakpoint 0 sits on the second instruction, at 0x20000002; the core stops with PC there before
// executing it, so r2 is still 0.
TEST_F(ProbeInterface, HardwareBreakpointStopsBeforeTheInstruction) {
  OpenAndConnect();
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, sizeof kLoadAndBreak, kLoadAndBreak), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(0, 0x20000100), 0);
  // r2 is cleared first, so a value left by an earlier run cannot pass the check that the add has
  // not run.
  ASSERT_EQ(XRELAYARM_WriteReg(2, 0), 0);
  ASSERT_EQ(XRELAYARM_SetBP(0, 0x20000002), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(15, 0x20000000), 0);
  ASSERT_EQ(XRELAYARM_Go(), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 1);
  EXPECT_EQ(Reg(15), 0x20000002u);
  EXPECT_EQ(Reg(2), 0u);
  // Going on from the breakpoint address executes the add and runs into the bkpt instead of
  // stopping at the same breakpoint again.
  ASSERT_EQ(XRELAYARM_Go(), 0) << "continues from the breakpoint";
  EXPECT_EQ(XRELAYARM_IsHalted(), 1);
  EXPECT_EQ(Reg(15), 0x20000004u);
}

// The first instruction loads from r0; each address in the list is one the simulated chip does not
// answer, so the load halts the core with a bus fault before the bkpt.
TEST_F(ProbeInterface, AccessToUnmappedMemoryIsABusFault) {
  OpenAndConnect();
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, sizeof kLoadAndBreak, kLoadAndBreak), 0);
  const uint32_t addrs[] = {0x60000000u, 0x40003400u, 0x1FFFF400u};
  for (uint32_t addr : addrs) {
    // Texts are cleared per address, so ErrorContains looks only at this address's run.
    ErrorTexts().clear();
    ASSERT_EQ(XRELAYARM_WriteReg(0, addr), 0);
    ASSERT_EQ(XRELAYARM_WriteReg(15, 0x20000000), 0);
    ASSERT_EQ(XRELAYARM_Go(), 0);
    EXPECT_EQ(XRELAYARM_IsHalted(), 1) << std::hex << addr;
    EXPECT_TRUE(ErrorContains("Bus fault")) << std::hex << addr;
    EXPECT_NE(Reg(15), 0x20000004u) << "the breakpoint is not reached";
    // The fault also sets the library's error flag.
    EXPECT_EQ(XRELAYARM_HasError(), 1);
  }
}

// Only "bx r0" is in RAM: the first three cases start fetching at an address with nothing to fetch
// from, the last jumps from RAM to one.
TEST_F(ProbeInterface, GoWhereNothingAnswersIsABusFault) {
  OpenAndConnect();
  const uint16_t jump[] = {0x4700}; /* bx r0 */
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, sizeof jump, jump), 0);
  struct Case {
    const char* name;
    uint32_t pc, r0;
  } const cases[] = {{"Go", 0x60000000, 0},
                     {"Go into the registers", 0x40022000, 0},
                     {"Go at the top", 0xFFFFFFF0, 0},
                     {"jump from RAM", 0x20000000, 0x60000001}};
  for (const auto& c : cases) {
    ErrorTexts().clear();
    ASSERT_EQ(XRELAYARM_WriteReg(0, c.r0), 0);
    ASSERT_EQ(XRELAYARM_WriteReg(15, c.pc), 0);
    ASSERT_EQ(XRELAYARM_Go(), 0) << c.name;
    EXPECT_EQ(XRELAYARM_IsHalted(), 1) << c.name;
    EXPECT_TRUE(ErrorContains("Bus fault: instruction fetch")) << c.name;
    // The text names the address of the failed fetch: the jump target with its Thumb bit cleared,
    // e.g. 0x60000001 & ~1 = 0x60000000, or else the PC the run began at.
    EXPECT_TRUE(ErrorContains(Hex(c.r0 ? c.r0 & ~1u : c.pc))) << c.name;
  }
  /* Flash holds the application, which runs. */
  ASSERT_EQ(XRELAYARM_WriteReg(15, 0x08000100), 0);
  // Starting in flash, where the application is, the core keeps running: IsHalted answers 0.
  ASSERT_EQ(XRELAYARM_Go(), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 0);
  // Halts the running application before the test ends.
  ASSERT_EQ(XRELAYARM_Halt(), 0);
}

/* Each slice runs the core for its virtual time, one instruction a cycle, and ends between two
   instructions: the same run on an idle or a loaded host. (Round trips that take no time keep
   the core from running along with the calls, so that only the slices count.) */
TEST_F(ProbeInterface, RunSlicesEndBetweenInstructionsAfterTheirVirtualTime) {
  // A one-microsecond slice at 8 MHz is 8 instructions; with zero-time round trips the core
  // advances only in the slices, so the counts below are exact.
  Configure("RunSliceUs = 1\nRoundTripUs = 0"); /* 8 instructions at the 8 MHz after reset */
  OpenAndConnect();
  // 200 single-instruction adds, then a bkpt at byte offset 400.
  std::vector<uint16_t> code(200, 0x3201); /* adds r2, #1 */
  code.push_back(0xbe00);
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, static_cast<uint32_t>(code.size() * 2), code.data()), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(2, 0), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(15, 0x20000000), 0);
  // Go runs one slice and each IsHalted poll runs another, so Go and the two polls make 3 slices
  // of 8: 24 adds.
  ASSERT_EQ(XRELAYARM_Go(), 0); /* the first slice */
  EXPECT_EQ(XRELAYARM_IsHalted(), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 0);
  ASSERT_EQ(XRELAYARM_Halt(), 0);
  EXPECT_EQ(Reg(2), 24u);
  // PC is past the 24 halfword instructions: 0x20000000 + 48.
  EXPECT_EQ(Reg(15), 0x20000000u + 2 * 24);
  ASSERT_EQ(XRELAYARM_Go(), 0);
  int polls = 0;
  while (XRELAYARM_IsHalted() == 0 && polls < 100)
    polls++;
  // Go runs 8 more adds (32 in all); each poll that answers 0 runs 8 more, so after (200 - 32) / 8
  // = 21 polls all 200 adds are done and the next poll meets the bkpt, which is the 200 / 8 - 4 of
  // the expectation.
  EXPECT_EQ(polls, 200 / 8 - 4) << "3 slices before the halt, one in Go, 8 instructions each";
  EXPECT_EQ(Reg(2), 200u);
  // PC stops on the bkpt at 0x20000000 + 400.
  EXPECT_EQ(Reg(15), 0x20000000u + 2 * 200);
}

/* The watchdog, started by the probe, runs out while the core stays halted for seconds of
   slow transfers; then a short program runs to its breakpoint. */
TEST_F(ProbeInterface, HaltedCoreStopsTheWatchdogWhenDebugControlPausesIt) {
  // The same steps run twice, once with the debug control word written to pause the watchdog while
  // halted and once without.
  OpenAndConnect();
  struct Case {
    const char* name;
    uint32_t debugCtrl;
    bool resets;
  } const cases[] = {{"paused", 1u << 8, false}, {"not paused", 0, true}};
  std::vector<uint8_t> buf(0x1000);
  for (const auto& c : cases) {
    ErrorTexts().clear();
    // Each case begins with Reset, and the program and settings are written after it.
    ASSERT_EQ(XRELAYARM_Reset(), 0);
    ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, sizeof kLoadAndBreak, kLoadAndBreak), 0);
    ASSERT_EQ(XRELAYARM_WriteU32(0xE0042004, c.debugCtrl), 0);
    // 4096 ticks of 0.1 ms run out after about 0.41 s of virtual time, far less than the slow read
    // below.
    ASSERT_EQ(XRELAYARM_WriteU32(0x40003000, 0xCCCC), 0); /* 4096 ticks of 0.1 ms */
    // At 10 kHz a 4 KB read costs 4096 * 46 / 4 / 0.01 us, about 4.7 s, plus the round trip: the
    // core stays halted that long.
    ASSERT_EQ(XRELAYARM_SetSpeed(10), 0);
    ASSERT_EQ(XRELAYARM_ReadMem(0x20000000, 0x1000, buf.data()), 0); /* about 5 s */
    // Back to 4 MHz so the run to the bkpt itself is short.
    ASSERT_EQ(XRELAYARM_SetSpeed(4000), 0);
    ASSERT_EQ(XRELAYARM_WriteReg(0, 0x20000100), 0);
    ASSERT_EQ(XRELAYARM_WriteReg(15, 0x20000000), 0);
    ASSERT_EQ(XRELAYARM_Go(), 0);
    EXPECT_EQ(XRELAYARM_IsHalted(), 1) << c.name;
    EXPECT_EQ(ErrorContains("Target reset"), c.resets) << c.name;
    // A reset means the program never reaches its bkpt at 0x20000004; with the watchdog paused it
    // does.
    EXPECT_EQ(Reg(15) == 0x20000004u, !c.resets) << c.name;
  }
}

// Register numbers follow the Cortex-M numbering: 0 to 12 are r0 to r12, 13 is SP.
TEST_F(ProbeInterface, RegistersByTheirCortexMNumbers) {
  OpenAndConnect();
  for (uint32_t r = 0; r <= 12; r++)
    ASSERT_EQ(XRELAYARM_WriteReg(r, 0x1000 + r), 0);
  // The list mixes general registers with special ones; the order of the reads in v follows this
  // order, not the numbers.
  const uint32_t idx[] = {0, 12, 13, 17, 24, 25, 27, 20};
  ASSERT_EQ(XRELAYARM_WriteReg(13, 0x20004000), 0);
  // 1 written to number 24 and 0x40 to number 25 reappear packed in number 20 as 0x00004001: 0x40
  // in the second byte and 1 in the lowest.
  ASSERT_EQ(XRELAYARM_WriteReg(24, 1), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(25, 0x40), 0);
  uint32_t v[8];
  uint8_t st[8];
  // All eight read; the status bytes are not checked further.
  ASSERT_EQ(XRELAYARM_ReadRegs(idx, v, st, 8), 0);
  EXPECT_EQ(v[0], 0x1000u);
  EXPECT_EQ(v[1], 0x100Cu);
  EXPECT_EQ(v[2], 0x20004000u);
  EXPECT_EQ(v[3], 0x20004000u) << "SP is the main stack pointer after reset";
  EXPECT_EQ(v[4], 1u);
  EXPECT_EQ(v[5], 0x40u);
  EXPECT_EQ(v[6], 0u);
  EXPECT_EQ(v[7], 0x00004001u) << "CFBP packs CONTROL, FAULTMASK, BASEPRI, PRIMASK";
  uint64_t wide[2];
  // The 64-bit form reads only the first two indices, with no status array; index 12 reads 0x100C
  // as before.
  ASSERT_EQ(XRELAY_ReadRegs_64(idx, wide, nullptr, 2), 0);
  EXPECT_EQ(wide[1], 0x100Cu);
  EXPECT_EQ(Reg(16) & 0x01000000u, 0x01000000u) << "the Thumb bit";
}

TEST_F(ProbeInterface, ResetTakesStackAndEntryFromTheVectorTable) {
  // Initial stack pointer and reset entry; the entry has bit 0 set, and Reset must start at
  // 0x08000100 with that bit cleared.
  const uint32_t vectors[2] = {0x20005000, 0x08000101};
  // An erased 64 KB flash image is written for the probe with serial 123456 before it opens.
  SeedFlash(123456, 0x10000, 0xFF);
  {
    // The image file the seeding wrote; the two vector words are patched into it before the probe
    // reads it.
    std::string path = dir_ + "/state/123456/flash.bin";
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.write(reinterpret_cast<const char*>(vectors), 8);
  }
  OpenAndConnect();
  ASSERT_EQ(XRELAYARM_Reset(), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 1);
  EXPECT_EQ(Reg(13), 0x20005000u);
  EXPECT_EQ(Reg(15), 0x08000100u);
  // ResetNoHalt starts the application after the reset instead of holding the core.
  ASSERT_EQ(XRELAYARM_ResetNoHalt(), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 0) << "the application runs";
  uint32_t v;
  // Registers are read only from a halted core.
  EXPECT_LT(XRELAYARM_ReadReg(0, &v), 0) << "no registers while running";
  ASSERT_EQ(XRELAYARM_Halt(), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 1);
}

// Work-area ranges save what memory holds when they are added and put it back on Restore.
TEST_F(ProbeInterface, WorkAreaIsRestoredAsItWasSaved) {
  OpenAndConnect();
  std::vector<uint8_t> before(256);
  for (size_t i = 0; i < before.size(); i++)
    before[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, 256, before.data()), 0);
  ASSERT_EQ(XRELAYARM_WA_AddRange(0x20000000, 64), 0);
  // Overlaps the first range at 0x20000020-0x2000003F; together they cover 0x20000000-0x200000FF,
  // all 256 bytes.
  ASSERT_EQ(XRELAYARM_WA_AddRange(0x20000020, 224), 0);
  std::vector<uint8_t> junk(256, 0xEE);
  // Overwritten after the ranges were added, so Restore must bring back the pattern saved at
  // AddRange.
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, 256, junk.data()), 0);
  ASSERT_EQ(XRELAYARM_WA_Restore(), 0);
  EXPECT_EQ(Read(0x20000000, 256), before);
  // A range in memory the chip does not have is refused.
  EXPECT_LT(XRELAYARM_WA_AddRange(0x60000000, 64), 0);
}

TEST_F(ProbeInterface, VirtualClockCountsTheChipsProgramTime) {
  OpenAndConnect();
  // Loads the 64 KB flash algorithm into RAM at 0x20000000; Call then runs its entry points on the
  // simulated core.
  DownloadAlgorithm("flm_main_64k.flm", 0x20000000);
  ASSERT_EQ(Call("Init"), 0);
  int64_t t0 = XRELAYARM_SIM_GetVirtualTimeUs();
  std::vector<uint8_t> page(0x400, 0x5A);
  ASSERT_EQ(XRELAYARM_WriteMem(BufferAddr(), 0x400, page.data()), 0);
  // One page of 0x400 bytes is 512 halfwords; at the 42 us per halfword of the expectation that is
  // 21504 us of virtual time at least, and the check allows less than twice that.
  ASSERT_EQ(Call("ProgramPage", 0x08000000, 0x400, BufferAddr()), 0);
  int64_t spent = XRELAYARM_SIM_GetVirtualTimeUs() - t0;
  EXPECT_GE(spent, 512 * 42) << "512 halfwords of 42 us each";
  EXPECT_LT(spent, 512 * 42 * 2);
}

/* Every call that talks to the probe is one round trip: the link's fixed time, then its bytes
   at the interface speed (SWD: 46 clocks a word). Calls that stay in the library are free. */
TEST_F(ProbeInterface, EveryProbeCallIsOneRoundTripOnTheVirtualClock) {
  // One run over all operations per link, each with its own fixed round-trip time.
  struct Link {
    const char* name;
    const char* config;
    double roundTripUs;
  } const links[] = {{"default: a full-speed USB probe", "", 1000},
                     {"configured", "RoundTripUs = 250", 250},
                     {"instant", "RoundTripUs = 0", 0}};
  std::vector<uint8_t> buf(0x1000, 0x3C);
  const uint32_t regs[] = {0, 1, 15};
  uint32_t values[3] = {};
  XRELAYARM_HW_STATUS st{};
  struct Op {
    const char* name;
    std::function<int()> call;
    uint32_t numRoundTrips, numBytes;
  } const ops[] = {
      {"4 KB write", [&] { return XRELAYARM_WriteMem(0x20000000, 0x1000, buf.data()); }, 1, 0x1000},
      {"16-byte read", [&] { return XRELAYARM_ReadMem(0x20000010, 16, buf.data()); }, 1, 16},
      {"three registers", [&] { return XRELAYARM_ReadRegs(regs, values, nullptr, 3); }, 1, 12},
      {"halt", [] { return XRELAYARM_Halt(); }, 1, 0},
      {"supply status", [&] { return XRELAYARM_GetHWStatus(&st); }, 1, 0},
      {"library version", [] { return XRELAYARM_GetDLLVersion() > 0 ? 0 : -1; }, 0, 0},
      {"device lookup", [] { return XRELAYARM_DEVICE_GetIndex("AT32F425C8T7") >= 0 ? 0 : -1; }, 0, 0},
  };
  // Each link gets its own configuration and a fresh open and connect.
  for (const Link& link : links) {
    Configure(link.config);
    OpenAndConnect(); /* SWD at 4 MHz */
    for (const Op& op : ops) {
      // Counters and clock are taken per operation, so each expectation covers one call alone.
      int64_t n0 = XRELAYARM_SIM_GetNumRoundTrips(), t0 = XRELAYARM_SIM_GetVirtualTimeUs();
      ASSERT_EQ(op.call(), 0) << link.name << ", " << op.name;
      EXPECT_EQ(XRELAYARM_SIM_GetNumRoundTrips() - n0, op.numRoundTrips) << link.name << ", " << op.name;
      // 46 clocks per 4-byte word, at 4 clocks per microsecond: e.g. the 4 KB write costs 4096 *
      // 46 / 4 / 4 = 11776 us, plus 1000 us on the default link; the three registers count as 12
      // bytes, 34.5 us.
      double expected = op.numRoundTrips * link.roundTripUs + op.numBytes * 46.0 / 4 / 4;
      // A tolerance of 1 us absorbs fractional values such as the 34.5 us above.
      EXPECT_NEAR(static_cast<double>(XRELAYARM_SIM_GetVirtualTimeUs() - t0), expected, 1)
          << link.name << ", " << op.name;
    }
    // At 12 MHz the same 4 KB write takes 4096 * 46 / 4 / 12, about 3925.3 us, plus the link's
    // round trip.
    ASSERT_EQ(XRELAYARM_SetSpeed(12000), 0);
    int64_t t0 = XRELAYARM_SIM_GetVirtualTimeUs();
    ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, 0x1000, buf.data()), 0);
    EXPECT_NEAR(static_cast<double>(XRELAYARM_SIM_GetVirtualTimeUs() - t0), link.roundTripUs + 0x1000 * 46.0 / 4 / 12,
                1)
        << link.name << ": at 12 MHz";
    // Closed before the next link is configured and opened.
    XRELAYARM_Close();
  }
}

/* A running core goes on while the host's calls take their time: a read sees what the core did
   meanwhile. */
TEST_F(ProbeInterface, ACoreRunsAlongWithTheHostsCalls) {
  Configure("RunSliceUs = 1"); /* Go runs the core a microsecond: 8 instructions at 8 MHz */
  OpenAndConnect();
  std::vector<uint16_t> code;
  // 2000 pairs, 4000 instructions, each storing the running count to the word at r3.
  for (int i = 0; i < 2000; i++)
    code.insert(code.end(), {0x3201, 0x601A}); /* adds r2, #1; str r2, [r3] */
  code.push_back(0xbe00);
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, static_cast<uint32_t>(code.size() * 2), code.data()), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(2, 0), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(3, 0x20002000), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(15, 0x20000000), 0);
  // Go runs a 1 us slice, only 8 instructions; the rest must happen during the read that follows.
  ASSERT_EQ(XRELAYARM_Go(), 0);
  uint32_t stored = 0;
  // The read's round trip of 1000 us and 4 bytes at 46 / 4 / 4 = 11.5 us make 1011.5 us; at 8
  // instructions per us that is room for 8092, enough for all 4000 and the bkpt, so the word holds
  // 2000 and the core has halted.
  ASSERT_EQ(XRELAYARM_ReadMem(0x20002000, 4, &stored), 0);
  EXPECT_EQ(stored, 2000u) << "1011.5 us of the read: room for 8092 instructions, 4000 needed";
  EXPECT_EQ(XRELAYARM_IsHalted(), 1);
}

/* A loop that only waits says so with YIELD (a no-op on the chip): the rest of each run passes
   without emulating it, and the loop still sees the host's write at the next call. */
TEST_F(ProbeInterface, AYieldingLoopSpendsItsRunsWaiting) {
  OpenAndConnect();
  // The loop reads the word at r0 and leaves for the bkpt at offset 12 once it is non-zero; r2
  // counts the passes.
  const uint16_t code[] = {
      0x6801, /* loop: ldr r1, [r0] */
      0x3201, /*       adds r2, #1 */
      0x2900, /*       cmp r1, #0 */
      0xD101, /*       bne done */
      0xBF10, /*       yield */
      0xE7F9, /*       b loop */
      0xBE00, /* done: bkpt */
  };
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, sizeof code, code), 0);
  ASSERT_EQ(XRELAYARM_WriteU32(0x20001000, 0), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(0, 0x20001000), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(2, 0), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(15, 0x20000000), 0);
  // Measured from before Go, so the slices of Go and the three polls and their round trips all
  // count.
  int64_t t0 = XRELAYARM_SIM_GetVirtualTimeUs();
  ASSERT_EQ(XRELAYARM_Go(), 0);
  // Each poll runs the core again; the word is still 0, so it stays in the loop.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(XRELAYARM_IsHalted(), 0);
  EXPECT_GE(XRELAYARM_SIM_GetVirtualTimeUs() - t0, 4 * 1000 + 3 * 1000) << "the slices and round trips pass";
  // The host writes 1 while the core is between runs; the next run reads it.
  ASSERT_EQ(XRELAYARM_WriteU32(0x20001000, 1), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 1) << "the write is seen on the next run";
  // The bkpt is the seventh halfword: 0x20000000 + 12.
  EXPECT_EQ(Reg(15), 0x2000000Cu);
  // r2 counts loop passes, so these bounds measure how many passes the runs made in all.
  EXPECT_LE(Reg(2), 12u) << "one pass a run, not the thousands that 8 ms at 8 MHz would spin";
  EXPECT_GE(Reg(2), 8u);
}

/* The probe waits on a target word while the core runs on: one round trip, however long the
   wait, and the virtual time of the wait passes. Each program counts r2 down (two instructions
   of 0.125 us a pass: 10 ms), then does its part. */
TEST_F(ProbeInterface, ProbeWaitsOnATargetWordWhileTheCoreRuns) {
  // The wait is reached only through the function table; the test fails at once if the index gives
  // no function.
  OpenAndConnect(); /* round trips of 1 ms, slices of 1 ms */
  auto* wait = reinterpret_cast<XRELAY_WAIT_WORD_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_WAIT_WORD));
  ASSERT_NE(wait, nullptr);
  const uint32_t word = 0x20001000;
  struct Case {
    const char* name;
    std::vector<uint16_t> tail; /* after the count; empty: the core is not started */
    uint32_t mask, timeoutUs;
    int result;
    uint32_t seen;
    double endUs; /* from before Go: Go's round trip and slice, the wait's round trip, the rest */
    const char* error;
  } const cases[] = {
      {"the word changes", {0x2155, 0x6001, 0xE7FE}, 0xFFFFFFFF, 50000, XRELAY_WAIT_CHANGED, 0x55, 1000 + 10000, nullptr},
      {"a change outside the mask", {0x2155, 0x6001, 0xE7FE}, 0xFFFFFF00, 20000, XRELAY_WAIT_TIMEOUT, 0x55,
       2000 + 1000 + 20000, nullptr},
      {"nothing changes", {0xE7FE}, 0xFFFFFFFF, 5000, XRELAY_WAIT_TIMEOUT, 0, 2000 + 1000 + 5000, nullptr},
      {"the core halts", {0xBE00}, 0xFFFFFFFF, 50000, XRELAY_WAIT_HALTED, 0, 1000 + 10000, nullptr},
      {"the core faults", {0x6819, 0xE7FE}, 0xFFFFFFFF, 50000, XRELAY_WAIT_FAULTED, 0, 1000 + 10000, "Bus fault"},
      {"the core is not running", {}, 0xFFFFFFFF, 50000, XRELAY_WAIT_HALTED, 0, 1000, nullptr},
  };
  // Each case writes the count loop and its tail anew, clears the word and sets the registers
  // before waiting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorTexts().clear();
    std::vector<uint16_t> code = {0x3A01, 0xD1FD}; /* loop: subs r2, #1; bne loop */
    code.insert(code.end(), c.tail.begin(), c.tail.end());
    ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, static_cast<uint32_t>(code.size() * 2), code.data()), 0);
    ASSERT_EQ(XRELAYARM_WriteU32(word, 0), 0);
    const uint32_t regs[] = {0, 2, 3, 15};
    // r0 holds the word's address, r2 the count of 40000 passes (the 10 ms of the comment above),
    // r3 0x60000000, PC the start.
    uint32_t values[] = {word, 40000, 0x60000000, 0x20000000};
    ASSERT_EQ(XRELAYARM_WriteRegs(regs, values, nullptr, 4), 0);
    int64_t t0 = XRELAYARM_SIM_GetVirtualTimeUs();
    // An empty tail skips Go, so the wait meets a core that is not running.
    if (!c.tail.empty()) {
      ASSERT_EQ(XRELAYARM_Go(), 0);
    }
    int64_t n0 = XRELAYARM_SIM_GetNumRoundTrips();
    uint32_t seen = 0xDEADBEEF;
    // seen starts at 0xDEADBEEF, so the check that follows proves the wait always writes the
    // word's last value.
    EXPECT_EQ(wait(word, c.mask, 0, c.timeoutUs, &seen), c.result);
    EXPECT_EQ(seen, c.seen);
    // Exactly one round trip, however long the wait took in virtual time.
    EXPECT_EQ(XRELAYARM_SIM_GetNumRoundTrips() - n0, 1);
    // "nothing changes" ends after Go's round trip and slice (2000), the wait's round trip (1000)
    // and its 5000 us timeout: 8000 us; the cases that end by an event instead stop near 11000,
    // when the count finishes, within 30 us.
    EXPECT_NEAR(static_cast<double>(XRELAYARM_SIM_GetVirtualTimeUs() - t0), c.endUs, 30);
    if (c.error) {
      EXPECT_TRUE(ErrorContains(c.error));
    } else {
      EXPECT_TRUE(ErrorTexts().empty()) << ErrorTexts()[0];
    }
    // Stops the core so the next case writes its program to a halted core.
    ASSERT_EQ(XRELAYARM_Halt(), 0);
  }
  // word + 2 is not on a 4-byte boundary; the wait refuses it with a text.
  EXPECT_LT(wait(word + 2, 0xFFFFFFFF, 0, 1000, nullptr), 0);
  EXPECT_TRUE(ErrorContains("not aligned"));
}

/* ---- device database --------------------------------------------------------------------- */

TEST_F(ProbeInterface, DeviceDatabaseHoldsTheAt32f425Variants) {
  // With index -1 and no record the call answers the count of devices.
  int n = XRELAYARM_DEVICE_GetInfo(-1, nullptr);
  ASSERT_GT(n, 4);
  struct Variant {
    const char* name;
    uint32_t mainSectors;
    const char* loader;
  } const variants[] = {{"AT32F425C4T7", 16, "flm_main_16k.flm"},
                        {"ArteryTek AT32F425C6T7", 32, "flm_main_32k.flm"},
                        {"at32f425c8t7", 64, "flm_main_64k.flm"}};
  auto* loaderDesc = reinterpret_cast<XRELAY_LOADER_DESC_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_LOADER_DESC));
  ASSERT_NE(loaderDesc, nullptr);
  for (const auto& v : variants) {
    int idx = XRELAYARM_DEVICE_GetIndex(v.name);
    ASSERT_GE(idx, 0) << v.name;
    XRELAYARM_DEVICE_INFO info{};
    // The record's size is set by the caller; a smaller size is refused at the end of this test.
    info.SizeOfStruct = XRELAYARM_DEVICE_INFO_SIZE;
    ASSERT_EQ(XRELAYARM_DEVICE_GetInfo(idx, &info), 0);
    EXPECT_EQ(info.Core, 0x0E0000FFu);
    EXPECT_EQ(info.RAMAddr, 0x20000000u);
    ASSERT_EQ(info.NumBanks, 3u) << v.name;
    // A bank whose sector list is null ends the list of banks, here after the three banks.
    EXPECT_EQ(info.aFlashBank[3].paSectors, nullptr) << "the bank list ends";
    const uint32_t bases[3] = {0x08000000, 0x1FFFE400, 0x1FFFF800};
    // Main flash has 16, 32 or 64 sectors of 0x400 bytes by variant (16, 32 or 64 KB, as in the
    // loader names); the other two banks have fixed sizes.
    const XRELAYARM_SECTOR_REGION regions[3] = {{v.mainSectors, 0x400, 0}, {4, 0x400, 0}, {1, 0x200, 0}};
    for (int b = 0; b < 3; b++) {
      EXPECT_EQ(info.aFlashBank[b].BaseAddr, bases[b]);
      EXPECT_EQ(info.aFlashBank[b].LoaderKind, 8u);
      EXPECT_EQ(info.aFlashBank[b].paSectors[0].NumSectors, regions[b].NumSectors);
      EXPECT_EQ(info.aFlashBank[b].paSectors[0].SectorSize, regions[b].SectorSize);
      // Each bank's region list ends with a region of zero sectors.
      EXPECT_EQ(info.aFlashBank[b].paSectors[1].NumSectors, 0u);
      XRELAYARM_LOADER_DESC desc{};
      desc.SizeOfStruct = sizeof desc;
      ASSERT_EQ(loaderDesc(idx, bases[b], 0, "Default", &desc), 0);
      EXPECT_EQ(desc.LoaderKind, 8u);
      struct stat st {};
      // The algorithm file named by the descriptor exists on disk.
      EXPECT_EQ(stat(desc.sAlgoFile, &st), 0) << desc.sAlgoFile;
    }
    XRELAYARM_LOADER_DESC desc{};
    desc.SizeOfStruct = sizeof desc;
    ASSERT_EQ(loaderDesc(idx, 0x08000000, 0, "Default", &desc), 0);
    std::string file = desc.sAlgoFile;
    // Only the file name is compared; the folder depends on where the library found its data.
    EXPECT_EQ(file.substr(file.rfind('/') + 1), v.loader);
    // The first loader name for the main bank; the descriptor call must accept this name as well
    // as "Default".
    const char* first = XRELAY_DEVICE_GetLoaderName(idx, 0x08000000, 0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(loaderDesc(idx, 0x08000000, 0, first, &desc), 0) << "the enumerated name is accepted";
    EXPECT_LT(loaderDesc(idx, 0x08000000, 0, "No such loader", &desc), 0);
    // 0x08001000 lies inside main flash but is no bank's base, and the descriptor call takes bank
    // base addresses only.
    EXPECT_LT(loaderDesc(idx, 0x08001000, 0, "Default", &desc), 0) << "no bank there";
  }
  XRELAYARM_DEVICE_INFO small{};
  // A record whose stated size is 100 is refused rather than partly filled.
  small.SizeOfStruct = 100;
  EXPECT_LT(XRELAYARM_DEVICE_GetInfo(0, &small), 0);
  XRELAYARM_DEVICE_INFO past{};
  past.SizeOfStruct = XRELAYARM_DEVICE_INFO_SIZE;
  // n is one past the last valid index; any non-zero answer is accepted.
  EXPECT_NE(XRELAYARM_DEVICE_GetInfo(n, &past), 0);
}

TEST_F(ProbeInterface, DeviceDatabaseHasCoreOnlyDevicesAndCurrentNamesOfFormerOnes) {
  // Devices with a core but no flash of their own: each is found and reports no banks.
  const char* names[] = {"Cortex-M0",
                         "Cortex-M3",
                         "Cortex-M4",
                         "Atmel ATSAM3S4C",
                         "Atmel ATSAM3A2C",
                         "NXP LPC2148",
                         "Infineon XMC1201-0016",
                         "Xilinx XC7Z020",
                         "IDT ZAMC4100",
                         "Realtek RTL8762A",
                         "Itron TRIFECTA (info blocks)"};
  for (const char* name : names) {
    int idx = XRELAYARM_DEVICE_GetIndex(name);
    ASSERT_GE(idx, 0) << name;
    XRELAYARM_DEVICE_INFO info{};
    info.SizeOfStruct = XRELAYARM_DEVICE_INFO_SIZE;
    ASSERT_EQ(XRELAYARM_DEVICE_GetInfo(idx, &info), 0);
    EXPECT_EQ(info.NumBanks, 0u) << name;
    EXPECT_EQ(info.aFlashBank[0].paSectors, nullptr) << name;
  }
  // The database knows only current names; mapping a former name is left to the calling program.
  EXPECT_EQ(XRELAYARM_DEVICE_GetIndex("Atmel AT91SAM3S4C"), -1) << "former names are the program's to map";
  char core[64];
  // Only the name written into the buffer is checked, not the returned length.
  XRELAYARM_Core2CoreName(0x070001FF, core, sizeof core);
  EXPECT_STREQ(core, "ARM7TDMI-S");
}

/* The program keeps the device records it read; another database must not take them away. */
TEST_F(ProbeInterface, AnotherDeviceDatabaseLeavesWhatWasHandedOutIntact) {
  // The shipped database is loaded first, so the records kept below come from it.
  const std::string shipped = ProgramDir() + "/xrelay-devices.ini";
  ASSERT_EQ(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + shipped).c_str(), nullptr, 0), 0);
  int idx = XRELAYARM_DEVICE_GetIndex("AT32F425C8T7");
  ASSERT_GE(idx, 0);
  XRELAYARM_DEVICE_INFO info{};
  info.SizeOfStruct = XRELAYARM_DEVICE_INFO_SIZE;
  ASSERT_EQ(XRELAYARM_DEVICE_GetInfo(idx, &info), 0);
  auto* loaderDesc = reinterpret_cast<XRELAY_LOADER_DESC_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_LOADER_DESC));
  XRELAYARM_LOADER_DESC desc{};
  desc.SizeOfStruct = sizeof desc;
  ASSERT_EQ(loaderDesc(idx, 0x08000000, 0, "Default", &desc), 0);
  const char* loaderName = XRELAY_DEVICE_GetLoaderName(idx, 0x08000000, 0, 0);
  ASSERT_NE(loaderName, nullptr);
  // Copied into strings while the shipped database is in use; after the other database loads, the
  // kept pointers are compared against these copies.
  const std::string name = info.sName, bank = info.aFlashBank[0].sName, file = desc.sAlgoFile,
                    loader = loaderName;

  std::string other = dir_ + "/other-devices.ini";
  // A one-device database replacing the shipped one.
  std::ofstream(other) << "[Device]\nName = OTHER1\nManufacturer = Nobody\nCore = 0x0E0000FF\n"
                          "RAM = 0x20000000, 0x1000\nBank = Internal flash | 0x08000000 | 32*0x800\n";
  ASSERT_EQ(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + other).c_str(), nullptr, 0), 0);
  // Loading replaces the whole database; the AT32F425 devices are gone from lookups.
  EXPECT_EQ(XRELAYARM_DEVICE_GetIndex("AT32F425C8T7"), -1);
  int otherIdx = XRELAYARM_DEVICE_GetIndex("OTHER1");
  ASSERT_GE(otherIdx, 0);
  XRELAYARM_DEVICE_INFO otherInfo{};
  otherInfo.SizeOfStruct = XRELAYARM_DEVICE_INFO_SIZE;
  ASSERT_EQ(XRELAYARM_DEVICE_GetInfo(otherIdx, &otherInfo), 0);

  // The record read before the switch still points to the old name, bank name and 64 sectors of
  // 0x400.
  EXPECT_EQ(info.sName, name);
  EXPECT_EQ(info.aFlashBank[0].sName, bank);
  EXPECT_EQ(info.aFlashBank[0].paSectors[0].NumSectors, 64u);
  EXPECT_EQ(info.aFlashBank[0].paSectors[0].SectorSize, 0x400u);
  EXPECT_EQ(desc.sAlgoFile, file);
  EXPECT_EQ(desc.paSectors[0].NumSectors, 64u);
  // Compares the kept pointer's text with the copy, since loader is a std::string.
  EXPECT_EQ(loaderName, loader);
  // The shipped database again, so tests that look up AT32F425C8T7 find it.
  ASSERT_EQ(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + shipped).c_str(), nullptr, 0), 0);
}

/* A loader may name a script file beside its algorithm; the descriptor hands it over by path. */
TEST_F(ProbeInterface, LoaderNamesItsScriptFile) {
  std::string db = dir_ + "/script-devices.ini";
  /* The files named must be there (the program reads them, the library only checks that it can). */
  const std::string abs = dir_ + "/abs";
  // Both folders get an algorithm and a script, for the relative and the absolute loader lines.
  std::filesystem::create_directories(abs);
  for (const std::string& f : {dir_ + "/algo.flm", dir_ + "/loader.script", abs + "/algo.flm", abs + "/loader.script"})
    std::ofstream(f) << "x";
  // Loader fields are bank base, name, kind, algorithm file and an optional script file; relative
  // names are taken from the database's folder.
  std::ofstream(db) << "[Device]\nName = SCRIPTED\nManufacturer = Nobody\nCore = 0x0E0000FF\n"
                       "Bank = Main flash | 0x08000000 | 64*0x400\n"
                       "Loader = 0x08000000 | With script | 8 | algo.flm | loader.script\n"
                       "Loader = 0x08000000 | Absolute | 8 | "
                    << abs << "/algo.flm | " << abs << "/loader.script\n"
                    << "Loader = 0x08000000 | Without | 8 | algo.flm\n";
  ASSERT_EQ(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + db).c_str(), nullptr, 0), 0);
  int idx = XRELAYARM_DEVICE_GetIndex("SCRIPTED");
  ASSERT_GE(idx, 0);
  auto* loaderDesc = reinterpret_cast<XRELAY_LOADER_DESC_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_LOADER_DESC));
  struct Case {
    const char* loader;
    std::string script; /* "" none */
  } const cases[] = {{"With script", dir_ + "/loader.script"}, {"Absolute", abs + "/loader.script"}, {"Without", ""}};
  for (const Case& c : cases) {
    XRELAYARM_LOADER_DESC desc{};
    desc.SizeOfStruct = sizeof desc;
    ASSERT_EQ(loaderDesc(idx, 0x08000000, 0, c.loader, &desc), 0) << c.loader;
    // A loader without a script hands out a null path, compared here as "".
    EXPECT_EQ(desc.sScriptFile ? desc.sScriptFile : "", c.script) << c.loader;
  }
  // A sixth field is one more than a loader line takes; the text names the format with its
  // optional script part.
  std::ofstream(db) << "[Device]\nName = BAD\nManufacturer = Nobody\nCore = 0x0E0000FF\n"
                       "Bank = Main flash | 0x08000000 | 64*0x400\n"
                       "Loader = 0x08000000 | Six | 8 | algo.flm | loader.script | more\n";
  char err[256] = "";
  EXPECT_LT(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + db).c_str(), err, sizeof err), 0);
  EXPECT_NE(std::string(err).find("[| script file]"), std::string::npos) << err;
  const std::string shipped = ProgramDir() + "/xrelay-devices.ini";
  // The shipped database again for the tests that follow.
  ASSERT_EQ(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + shipped).c_str(), nullptr, 0), 0);
}

/* A database that cannot be used whole is refused with its name and the fault, and the one in use
   stays: a missing algorithm file is found when the database loads, not at a board on the line. */
TEST_F(ProbeInterface, ADatabaseThatCannotBeReadIsRefusedWithItsName) {
  const std::string shipped = ProgramDir() + "/xrelay-devices.ini";
  // The shipped database is in use before each broken one is tried.
  ASSERT_EQ(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + shipped).c_str(), nullptr, 0), 0);
  std::ofstream(dir_ + "/present.flm") << "x";
  const std::string head = "[Device]\nName = D1\nManufacturer = Nobody\nCore = 0x0E0000FF\n"
                           "Bank = Main flash | 0x08000000 | 64*0x400\n";
  struct Case {
    const char* what;
    std::string text;
    // Expected besides the database's quoted path: the line fault, or the full path of the missing
    // or unusable file, resolved in the test folder.
    std::string fault; /* besides the database's name */
  } const cases[] = {
      {"a line without '='", head + "this line is broken\n", "line 6: expected \"Key = Value\""},
      {"a missing algorithm", head + "Loader = 0x08000000 | L | 8 | gone.flm\n", dir_ + "/gone.flm"},
      {"a folder for an algorithm", head + "Loader = 0x08000000 | L | 8 | .\n", dir_ + "/."},
      {"a missing script", head + "Loader = 0x08000000 | L | 8 | present.flm | gone.script\n",
       dir_ + "/gone.script"},
      {"a missing image", head + "Loader = 0x08000000 | L | 12 | gone.kflc\n", dir_ + "/gone.kflc"},
  };
  const std::string db = dir_ + "/broken-devices.ini";
  for (const Case& c : cases) {
    std::ofstream(db) << c.text;
    char err[512] = "";
    // Each broken database is refused as a whole on loading.
    EXPECT_LT(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + db).c_str(), err, sizeof err), 0) << c.what;
    EXPECT_NE(std::string(err).find("\"" + db + "\""), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(std::string(err).find(c.fault), std::string::npos) << c.what << ": " << err;
    // The refused database leaves the shipped one in use, and none of its devices appear.
    EXPECT_GE(XRELAYARM_DEVICE_GetIndex("AT32F425C8T7"), 0) << c.what << ": the database in use stays";
    EXPECT_EQ(XRELAYARM_DEVICE_GetIndex("D1"), -1) << c.what;
  }
  // The same device with an existing algorithm loads, and D1 is found.
  std::ofstream(db) << head + "Loader = 0x08000000 | L | 8 | present.flm\n";
  EXPECT_EQ(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + db).c_str(), nullptr, 0), 0);
  EXPECT_GE(XRELAYARM_DEVICE_GetIndex("D1"), 0);
  // The shipped database again for the tests that follow.
  ASSERT_EQ(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + shipped).c_str(), nullptr, 0), 0);
}

TEST_F(ProbeInterface, OtherFunctionIndicesAreNotSupported) {
  // Each listed index hands out a function.
  for (int i : {14, 15, 17, 19, 20, 26, 27, 50, 51, 56, 59, 61, 62, 63, 64, 65, 70})
    EXPECT_NE(XRELAY_GetpFunc(i), nullptr) << i;
  // Negative, zero and a large index hand out none.
  for (int i : {-1, 0, 1000})
    EXPECT_EQ(XRELAY_GetpFunc(i), nullptr) << i;
}

/* Functions 19 and 20 run around flash programming and are counted, so that a test sees that
   a loader ran them; 14 has no algorithm information for any bank. */
TEST_F(ProbeInterface, FlashHooksAreCountedAndNoBankHasBuiltInAlgorithms) {
  // Opened and connected before the hooks run.
  OpenAndConnect();
  const int hooks[] = {XRELAY_PFUNC_BEFORE_FLASH, XRELAY_PFUNC_AFTER_FLASH};
  for (int index : hooks) {
    auto* hook = reinterpret_cast<XRELAY_FLASH_HOOK_FUNC*>(XRELAY_GetpFunc(index));
    ASSERT_NE(hook, nullptr) << index;
    int64_t before = XRELAYARM_SIM_GetNumPFuncCalls(index);
    // The counter of the other hook, which must not move when this one runs.
    int64_t other = XRELAYARM_SIM_GetNumPFuncCalls(index == 19 ? 20 : 19);
    EXPECT_EQ(hook(), 0) << index;
    EXPECT_EQ(hook(), 0) << index;
    // Two calls add exactly 2 to this hook's own counter.
    EXPECT_EQ(XRELAYARM_SIM_GetNumPFuncCalls(index) - before, 2) << index;
    EXPECT_EQ(XRELAYARM_SIM_GetNumPFuncCalls(index == 19 ? 20 : 19), other) << index;
  }
  auto* algoInfo = reinterpret_cast<XRELAY_ALGO_INFO_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_ALGO_INFO));
  ASSERT_NE(algoInfo, nullptr);
  // Passed as the bank organisation for the main flash; the answer is null either way.
  const uint8_t organisation[4] = {2, 1, 0, 0};
  EXPECT_EQ(algoInfo(0x0E0000FFu, 0x08000000, organisation), nullptr);
  EXPECT_EQ(algoInfo(0x0E0000FFu, 0x60000000, nullptr), nullptr);
  // No algorithm information is no error: no text is left.
  EXPECT_TRUE(ErrorTexts().empty()) << "having none is no error";
}

/* ---- loader scripts ----------------------------------------------------------------------- */

struct ScriptFuncs {
  // Each member is fetched from the function table when the struct is built, once for each
  // fixture; none is checked for null here.
  XRELAY_SCRIPT_TRANSLATE_FUNC* translate =
      reinterpret_cast<XRELAY_SCRIPT_TRANSLATE_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_TRANSLATE));
  XRELAY_SCRIPT_LOAD_FUNC* load = reinterpret_cast<XRELAY_SCRIPT_LOAD_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_LOAD));
  XRELAY_SCRIPT_UNLOAD_FUNC* unload =
      reinterpret_cast<XRELAY_SCRIPT_UNLOAD_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_UNLOAD));
  XRELAY_SCRIPT_HAS_FUNC_FUNC* has =
      reinterpret_cast<XRELAY_SCRIPT_HAS_FUNC_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_HAS_FUNC));
  XRELAY_SCRIPT_CALL_FUNC* call = reinterpret_cast<XRELAY_SCRIPT_CALL_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_SCRIPT_CALL));
};

// The allocator the translate call uses for the compiled bytes; it uses malloc so that Translate
// can release them with free.
void* AllocForScript(uint32_t n) {
  return malloc(n);
}

class LoaderScript : public ProbeInterface {
protected:
  /* Writes the text to a file and translates it: 0 with the compiled bytes, or its result. */
  int Translate(const std::string& text, std::vector<uint8_t>& compiled) {
    // The text is written to the same file each time, overwriting the one before.
    std::string path = dir_ + "/loader.script";
    std::ofstream(path) << text;
    // Sentinel values: a failing translate must reset them to nullptr and 0, as checked below.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    uint32_t n = 1234;
    int rc = f_.translate(path.c_str(), &AllocForScript, &out, &n);
    // The bytes are copied out before the buffer is freed.
    if (rc == 0) compiled.assign(out, out + n);
    if (rc != 0) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(n, 0u);
    }
    // On failure out is nullptr, and free of a null pointer does nothing.
    free(out);
    return rc;
  }
  // The script functions fetched for this fixture.
  ScriptFuncs f_;
};

// Two functions and one data item; the writes use three widths and the first function returns a
// value.
const char kLoaderScript[] = R"(# What a loader does around programming.
function FLASH_Prepare
  write32 0x20004000 0x12345678   # a word
  write8  0x20004005 0xAB
  write16 0x20004006 0xCDEF
  return 48000000
end
function FLASH_Restore
  write32 0x20004000 0
end
data FLASH_AlgoParams 1 2 3 4 5 6 7 8 9 0x400
)";

TEST_F(LoaderScript, FunctionsRunOnTheTargetByName) {
  OpenAndConnect();
  std::vector<uint8_t> compiled;
  ASSERT_EQ(Translate(kLoaderScript, compiled), 0);
  ASSERT_GT(compiled.size(), 32u);
  // The compiled bytes begin with the four characters "PCV2".
  EXPECT_EQ(std::string(compiled.begin(), compiled.begin() + 4), "PCV2");
  int64_t calls = XRELAYARM_SIM_GetNumPFuncCalls(XRELAY_PFUNC_SCRIPT_CALL);
  // A positive handle names the loaded script.
  int handle = f_.load(compiled.data(), static_cast<uint32_t>(compiled.size()));
  ASSERT_GT(handle, 0);
  // The caller's copy is zeroed, so the calls below succeed only if load kept bytes of its own.
  compiled.assign(compiled.size(), 0); /* the library keeps its own copy */
  EXPECT_EQ(f_.has(handle, "FLASH_Prepare"), 1);
  EXPECT_EQ(f_.has(handle, "flash_restore"), 1) << "names in any case";
  EXPECT_EQ(f_.has(handle, "FLASH_Erase"), 0);
  // A name defined as data answers 0, like a name not defined at all.
  EXPECT_EQ(f_.has(handle, "FLASH_AlgoParams"), 0) << "data is no function";

  int32_t result = -1;
  ASSERT_EQ(f_.call(handle, "FLASH_Prepare", &result), 0);
  EXPECT_EQ(result, 48000000);
  // Little-endian bytes: 0x12345678 at 0x20004000 is 78 56 34 12, 0xAB lands at offset 5 and
  // 0xCDEF at 6 as EF CD; offset 4 is not written and reads 0.
  EXPECT_EQ(Read(0x20004000, 8), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0x00, 0xAB, 0xEF, 0xCD}));
  ASSERT_EQ(f_.call(handle, "FLASH_Restore", &result), 0);
  EXPECT_EQ(result, 0) << "a function without return answers 0";
  EXPECT_EQ(Read(0x20004000, 4), std::vector<uint8_t>(4, 0));
  ErrorTexts().clear();
  EXPECT_LT(f_.call(handle, "FLASH_Erase", &result), 0);
  EXPECT_TRUE(ErrorContains("FLASH_Erase"));
  // Three calls counted: the two that ran and the one for FLASH_Erase that failed.
  EXPECT_EQ(XRELAYARM_SIM_GetNumPFuncCalls(XRELAY_PFUNC_SCRIPT_CALL) - calls, 3);

  XRELAYARM_Close();
  // The handle outlives the probe; a call without a target fails.
  EXPECT_LT(f_.call(handle, "FLASH_Prepare", &result), 0) << "no target to write";
  EXPECT_EQ(f_.unload(handle), 0);
  EXPECT_LT(f_.has(handle, "FLASH_Prepare"), 0);
  // Unloading the same handle twice fails the second time, and the unloaded handle is unknown to
  // has.
  EXPECT_LT(f_.unload(handle), 0);
}

TEST_F(LoaderScript, BadScriptsAreRefusedWithTheirLine) {
  struct Case {
    const char* name;
    const char* text;
    // A part of the text that ErrorContains must find, with the line where the script breaks.
    const char* error;
  } const cases[] = {
      {"unknown statement", "function F\n  jump 1\nend\n", "line 2: unknown statement \"jump\""},
      {"missing end", "function F\n  return 1\n", "function F has no \"end\""},
      {"statement outside a function", "write32 1 2\n", "line 1: \"write32\" outside a function"},
      {"defined twice", "data A 1\ndata a 2\n", "line 2: \"a\" is defined twice"},
      {"not a number", "function F\n  write32 zz 1\nend\n", "line 2:"},
      {"too few values", "function F\n  write16 0x20000000\nend\n", "line 2: \"write16\" takes 2 value(s)"},
      {"end alone", "end\n", "line 1: \"end\" without a function"},
      {"nested", "function F\nfunction G\nend\n", "line 2: \"function\" inside function F"},
  };
  for (const Case& c : cases) {
    ErrorTexts().clear();
    std::vector<uint8_t> compiled;
    EXPECT_LT(Translate(c.text, compiled), 0) << c.name;
    EXPECT_TRUE(ErrorContains(c.error)) << c.name << ": " << (ErrorTexts().empty() ? "" : ErrorTexts()[0]);
  }
  uint8_t* out = nullptr;
  uint32_t n = 0;
  // A file that does not exist fails to translate.
  EXPECT_LT(f_.translate((dir_ + "/missing.script").c_str(), &AllocForScript, &out, &n), 0);
  // A 40-byte buffer with the right first four bytes whose entry table lies beyond it; load must
  // refuse it and the first 8 bytes alone.
  const uint8_t junk[40] = {'P', 'C', 'V', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  EXPECT_LE(f_.load(junk, sizeof junk), 0) << "an entry table beyond the buffer";
  EXPECT_LE(f_.load(junk, 8), 0);
}

/* ---- memory of any size and alignment ----------------------------------------------------- */

/* Reads and writes of any length at any address: RAM round-trips without touching the bytes
   around, and flash (also through its boot alias at 0) reads what the cells hold. */
TEST_F(ProbeInterface, MemoryOfAnySizeAtAnyAlignment) {
  // A pattern that differs from byte to byte: e.g. at i = 0x3FD, 0x3FD * 13 + 3 = 0x33DC, stored
  // as 0xDC.
  std::vector<uint8_t> flash(0x10000);
  for (size_t i = 0; i < flash.size(); i++)
    flash[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  // The image becomes the flash of the probe with serial 123456 before it opens.
  SeedFlashImage(123456, flash);
  OpenAndConnect();
  // Every length up to 8, an odd 13, and 0x401, one byte more than a 0x400 sector.
  const uint32_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 13, 0x401};
  // Start offsets 0 to 3 give every alignment to a 4-byte word.
  for (uint32_t offset = 0; offset < 4; offset++) {
    for (uint32_t length : lengths) {
      std::vector<uint8_t> ram(0x480, 0xEE), data(length);
      for (uint32_t i = 0; i < length; i++)
        data[i] = static_cast<uint8_t>(0x40 + i * 3 + offset);
      // RAM around the write is filled with 0xEE, so a byte touched outside the written range
      // shows in the comparison below.
      ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, 0x480, ram.data()), 0);
      // The Ex forms answer the number of bytes moved.
      EXPECT_EQ(XRELAYARM_WriteMemEx(0x20000010 + offset, length, data.data(), 0), static_cast<int>(length));
      // The expected RAM image: 0xEE everywhere except the written bytes.
      std::copy(data.begin(), data.end(), ram.begin() + 0x10 + offset);
      std::vector<uint8_t> back(0x480);
      EXPECT_EQ(XRELAYARM_ReadMemEx(0x20000000, 0x480, back.data(), 0), 0x480);
      EXPECT_EQ(back, ram) << offset << "+" << length;
      std::vector<uint8_t> part(length);
      EXPECT_EQ(XRELAYARM_ReadMemEx(0x20000010 + offset, length, part.data(), 0), static_cast<int>(length));
      EXPECT_EQ(part, data) << offset << "+" << length;
      for (uint32_t base : {0x08000000u, 0u}) {
        // 0x3FD + offset is within 3 bytes below the sector boundary at 0x400, so every length but
        // the shortest crosses it.
        uint32_t at = 0x3FD + offset; /* across a sector boundary */
        EXPECT_EQ(XRELAYARM_ReadMemEx(base + at, length, part.data(), 0), static_cast<int>(length));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), flash.begin() + at)) << std::hex << base + at << "+" << length;
      }
    }
  }
  std::vector<uint8_t> tail(3);
  // 0x0800FFFD + 3 ends exactly at the end of the 64 KB flash, 0x08010000; 4 bytes reach one
  // beyond.
  EXPECT_EQ(XRELAYARM_ReadMemEx(0x0800FFFD, 3, tail.data(), 0), 3) << "up to the last byte of the flash";
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), flash.end() - 3));
  EXPECT_LT(XRELAYARM_ReadMemEx(0x0800FFFD, 4, tail.data(), 0), 0) << "one byte beyond it";
}

/* ---- programmer files ----------------------------------------------------------------- */

TEST_F(ProbeInterface, ProgrammerFilesFoldersMoveAndRename) {
  // The file functions need only an open probe, no connection.
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  auto* list = reinterpret_cast<XRELAY_FOLDER_LIST_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_FOLDER_LIST));
  auto* move = reinterpret_cast<XRELAY_FILE_MOVE_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_FILE_MOVE));
  // A write of 0 bytes creates an empty file.
  ASSERT_EQ(XRELAYARM_EMU_FILE_Write("Stamper.cfg", nullptr, 0, 0), 0) << "creates the file";
  EXPECT_EQ(XRELAYARM_EMU_FILE_GetSize("Stamper.cfg"), 0);
  const uint8_t data[] = "0123456789";
  EXPECT_EQ(XRELAYARM_EMU_FILE_Write("Stamper.cfg", data, 0, 6), 6);
  // 4 bytes at offset 6 extend the file to 10 bytes.
  EXPECT_EQ(XRELAYARM_EMU_FILE_Write("Stamper.cfg", data + 6, 6, 4), 4);
  // Offset 20 lies beyond the 10-byte end, which would leave a gap.
  EXPECT_LT(XRELAYARM_EMU_FILE_Write("Stamper.cfg", data, 20, 1), 0) << "no holes";
  uint8_t back[16] = {};
  // 16 are asked for from offset 2, but only the 8 bytes up to the end are there.
  EXPECT_EQ(XRELAYARM_EMU_FILE_Read("Stamper.cfg", back, 2, 16), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 8), "23456789");

  ASSERT_EQ(XRELAYARM_EMU_FILE_Write("Lot7\\tmp.txt", data, 0, 1), 1);
  ASSERT_EQ(XRELAYARM_EMU_FILE_Delete("Lot7\\tmp.txt"), 0);
  // Backslash paths are accepted; after the move the file is found in Lot7 and no longer at the
  // top.
  ASSERT_EQ(move("Stamper.cfg", "Lot7\\Stamper.cfg"), 0);
  EXPECT_LT(XRELAYARM_EMU_FILE_GetSize("Stamper.cfg"), 0);
  // The same file is found with a forward slash.
  EXPECT_EQ(XRELAYARM_EMU_FILE_GetSize("Lot7/Stamper.cfg"), 10);
  ASSERT_EQ(move("Lot7", "Lot8"), 0) << "folders rename too";
  // A folder cannot be moved into itself.
  EXPECT_LT(move("Lot8", "Lot8\\inner"), 0);

  XRELAYARM_FOLDER_ENTRY entries[4];
  // The top folder lists ".", ".." and Lot8, 3 entries.
  ASSERT_EQ(list("\\", entries, 4), 3);
  EXPECT_STREQ(entries[0].acName, ".");
  EXPECT_STREQ(entries[1].acName, "..");
  EXPECT_STREQ(entries[2].acName, "Lot8");
  // The folder flag reads as 1 in the attributes.
  EXPECT_EQ(entries[2].Attributes & XRELAYARM_FILE_ATTR_FOLDER, 1u);
  // The answer is the count of all entries, 3, even when only 2 fit.
  ASSERT_EQ(list("Lot8", entries, 2), 3) << "the count of all entries, more than fit";
  ASSERT_EQ(list("Lot8", entries, 4), 3);
  EXPECT_STREQ(entries[2].acName, "Stamper.cfg");
  EXPECT_EQ(entries[2].Size, 10u);
  EXPECT_GE(entries[2].Year, 2024);

  // Deleting a folder deletes the files it holds.
  EXPECT_EQ(XRELAYARM_EMU_FILE_Delete("Lot8"), 0) << "a folder goes with what it holds";
  EXPECT_LT(XRELAYARM_EMU_FILE_GetSize("Lot8\\Stamper.cfg"), 0);
  // Paths that leave the probe's root, the empty name, the root itself and null are all refused
  // for writing.
  const char* outside[] = {"..\\escape.txt", "a/../../b", "", "\\", nullptr};
  for (const char* p : outside)
    EXPECT_LT(XRELAYARM_EMU_FILE_Write(p, data, 0, 1), 0) << (p ? p : "null");
  // Listing the parent of the root is refused too.
  EXPECT_LT(list("..", entries, 4), 0);
}

TEST_F(ProbeInterface, FileSizeIsAnAnswerForAMissingFileAndAnErrorForNoName) {
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  // A missing file answers negative but leaves no text.
  EXPECT_LT(XRELAYARM_EMU_FILE_GetSize("Missing.cfg"), 0);
  EXPECT_TRUE(ErrorTexts().empty()) << "no such file is not an error";
  // A null name, a path out of the root and the empty name are errors and leave one text each.
  const char* bad[] = {nullptr, "..\\escape.txt", ""};
  for (const char* name : bad) {
    ErrorTexts().clear();
    EXPECT_LT(XRELAYARM_EMU_FILE_GetSize(name), 0) << (name ? name : "null");
    ASSERT_EQ(ErrorTexts().size(), 1u) << (name ? name : "null");
    EXPECT_FALSE(ErrorTexts()[0].empty());
  }
}

// FileIO without the browse capability: listing folders answers not-supported, while writing a
// file works.
TEST_F(ProbeInterface, FileFunctionsNeedTheCapabilities) {
  Configure("Capabilities = FileIO");
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  auto* list = reinterpret_cast<XRELAY_FOLDER_LIST_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_FOLDER_LIST));
  XRELAYARM_FOLDER_ENTRY e[2];
  EXPECT_EQ(list("\\", e, 2), XRELAYARM_ERR_NOT_SUPPORTED);
  EXPECT_GE(XRELAYARM_EMU_FILE_Write("Serial.txt", reinterpret_cast<const uint8_t*>("1"), 0, 1), 0);
  XRELAYARM_Close();
  // With an empty capability list, file writes are refused as well.
  Configure("Capabilities =");
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  EXPECT_LT(XRELAYARM_EMU_FILE_Write("Serial.txt", reinterpret_cast<const uint8_t*>("1"), 0, 1), 0);
}

/* ---- log, state ----------------------------------------------------------------------- */

TEST_F(ProbeInterface, LogFileRecordsEveryCallWithArgumentsAndResult) {
  std::string log = dir_ + "/probe.log";
  // Every call is logged to this file until logging is switched off.
  XRELAYARM_SetLogFile(log.c_str());
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, nullptr), nullptr);
  // Before Connect this write fails with -1, and the log records the result and the "not
  // connected" text.
  XRELAYARM_WriteU32(0x20000000, 0x1234);
  XRELAYARM_Connect();
  XRELAYARM_WriteU32(0x20000000, 0xCAFE);
  // Logging ends before the file is read, so the last call's line is in it.
  XRELAYARM_SetLogFile(nullptr);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("XRELAYARM_OpenEx("), std::string::npos);
  // Arguments are logged in hex, the value as eight digits.
  EXPECT_NE(text.find("XRELAYARM_WriteU32(0x20000000, 0x00001234) returns -1"), std::string::npos) << text;
  EXPECT_NE(text.find("not connected"), std::string::npos) << "the error text too";
  EXPECT_NE(text.find("XRELAYARM_Connect() returns 0"), std::string::npos) << text;
  EXPECT_NE(text.find("XRELAYARM_WriteU32(0x20000000, 0x0000CAFE) returns 0"), std::string::npos);
}

TEST_F(ProbeInterface, AnotherProcessSeesWhatWasProgrammed) {
  OpenAndConnect();
  DownloadAlgorithm("flm_main_64k.flm", 0x20000000);
  ASSERT_EQ(Call("Init"), 0);
  // The sector is erased first, so the 2 bytes after the 8 programmed ones read 0xFF.
  ASSERT_EQ(Call("EraseSector", 0x08003000), 0);
  const uint8_t data[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67};
  ASSERT_EQ(XRELAYARM_WriteMem(BufferAddr(), 8, data), 0);
  ASSERT_EQ(Call("ProgramPage", 0x08003000, 8, BufferAddr()), 0);
  /* No Close: a crash after programming must not lose it either. */
  std::string cmd = std::string(XRELAY_READFLASH_TOOL) + " 0x08003000 10";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[128] = {};
  size_t n = fread(out, 1, sizeof out - 1, p);
  // The tool must exit with status 0.
  EXPECT_EQ(pclose(p), 0) << cmd;
  EXPECT_EQ(std::string(out, n), "DEADBEEF01234567FFFF\n");
}

TEST_F(ProbeInterface, DamagedStateFileStartsFromAnErasedChip) {
  std::string d = dir_ + "/state/123456";
  // Creates the probe's state folder with the shell so the damaged file can be placed before the
  // probe opens.
  ASSERT_EQ(system(("mkdir -p '" + d + "'").c_str()), 0);
  // A file that begins like a state file but is cut short; the probe must start from erased flash
  // instead of failing.
  std::ofstream(d + "/flash.bin") << "XRSIMFL1 truncated";
  OpenAndConnect();
  // Erased flash reads 0xFF.
  EXPECT_EQ(Read(0x08000000, 16), std::vector<uint8_t>(16, 0xFF));
}

/* A bank says what an erase of it really clears: its erase unit and the other banks a chip erase
   clears; a unit that is no power of two or a bank that is not there is refused with the file. */
TEST_F(ProbeInterface, BanksSayWhatAnEraseClears) {
  // Bank fields after the sectors are the erase unit and the base of another bank a chip erase of
  // this one clears.
  const std::string shipped = ProgramDir() + "/xrelay-devices.ini";
  struct Case {
    const char* banks;
    const char* error; /* null: the database loads */
  } const cases[] = {
      {"Bank = A | 0x08000000 | 64*0x400 | | 0x1FFFE400\nBank = B | 0x1FFFE400 | 4*0x400 | 0x1000 | 0x08000000\n"
       "Bank = C | 0x1FFFF800 | 1*0x200\n",
       nullptr},
      {"Bank = A | 0x08000000 | 64*0x400 | 0x0C00\n", "no power of two"},
      {"Bank = A | 0x08000000 | 64*0x400 | 0 | 0x1FFFE400\n", "no other bank of the device"},
      {"Bank = A | 0x08000000 | 64*0x400 | 0 | 0x08000000\n", "no other bank of the device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.banks);
    std::string db = dir_ + "/erase-devices.ini";
    // The same device head for every case, followed by the case's bank lines.
    std::ofstream(db) << "[Device]\nName = ERASER\nManufacturer = Nobody\nCore = 0x0E0000FF\n" << c.banks;
    char err[512] = "";
    int r = XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + db).c_str(), err, sizeof err);
    if (c.error) {
      EXPECT_LT(r, 0);
      EXPECT_NE(std::string(err).find(c.error), std::string::npos) << err;
      // The refusal names the database's path along with the fault.
      EXPECT_NE(std::string(err).find(db), std::string::npos) << err;
      continue;
    }
    ASSERT_EQ(r, 0) << err;
    XRELAYARM_DEVICE_INFO info{};
    info.SizeOfStruct = XRELAYARM_DEVICE_INFO_SIZE;
    ASSERT_EQ(XRELAYARM_DEVICE_GetInfo(XRELAYARM_DEVICE_GetIndex("ERASER"), &info), 0);
    // Bank A gives no erase unit, read as shift 0; it clears bank B at 0x1FFFE400, bank index 1,
    // so its mask is 1 << 1 = 0x2.
    EXPECT_EQ(info.aFlashBank[0].EraseUnitShift, 0u);
    EXPECT_EQ(info.aFlashBank[0].ChipEraseClears, 0x2u);
    // Bank B's unit 0x1000 is 2 to the 12th, a shift of 12; it clears bank A, index 0, mask 0x1;
    // bank C names nothing and reads 0.
    EXPECT_EQ(info.aFlashBank[1].EraseUnitShift, 12u);
    EXPECT_EQ(info.aFlashBank[1].ChipEraseClears, 0x1u);
    EXPECT_EQ(info.aFlashBank[2].ChipEraseClears, 0u);
  }
  // The shipped database again for the tests that follow.
  ASSERT_EQ(XRELAYARM_ExecCommand(("XRelayDevicesXMLPath = " + shipped).c_str(), nullptr, 0), 0);
}

} // namespace
