// The real binary against the simulated AT32F425 behind the simulator's own GDB server: the
// server runs as a process of its own with its own chip, and the program reaches it only
// through the probe library's GDB remote back end (-ip).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "SimProjectE2E.h"
#include "tests/TestFiles.h"

namespace {

class SimGdbServerE2E : public SimProjectE2E {
protected:
  void SetUp() override {
    SimProjectE2E::SetUp();
    if (HasFatalFailure()) return;
    std::string Text = ReadAll(Project);
    // a GDB server measures no clock: the chip's clock after reset is given
    Replace(&Text, "  UseAutoSpeed = ", "  UseAutoSpeed = 0");
    Replace(&Text, "  ClockSpeed = ", "  ClockSpeed = 8000000");
    WriteAll(Project, Text);
    StartServer();
  }
  void StartServer() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string State = Home.Path("server");
    Pid = fork();
    if (Pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      setenv("XRELAY_SIM_DIR", State.c_str(), 1);
      unsetenv("XRELAY_SIM_CONFIG");
      execl(XRELAY_GDBSERVER, XRELAY_GDBSERVER, "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string Out;
    char c;
    pollfd pfd{fds[0], POLLIN, 0};
    const std::string Tag = "listening on 127.0.0.1:";
    while ((Out.find(Tag) == std::string::npos || Out.back() != '\n') && poll(&pfd, 1, 10000) > 0 &&
           read(fds[0], &c, 1) == 1)
      Out += c;
    close(fds[0]);
    size_t At = Out.find(Tag);
    ASSERT_NE(At, std::string::npos) << Out;
    Port = std::atoi(Out.c_str() + At + Tag.size());
  }
  void TearDown() override {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
  }
  std::string Ip() const { return "-ip127.0.0.1:" + std::to_string(Port); }
  std::string Data(const std::string& Name, size_t Size, uint8_t Seed) {
    std::string Bytes(Size, '\0');
    for (size_t i = 0; i < Size; i++)
      Bytes[i] = char(i * 13 + Seed + (i >> 8));
    std::string Path = Home.Path(Name);
    WriteAll(Path, Bytes);
    return Path;
  }
  pid_t Pid = -1;
  int Port = 0;
};

// -auto programs a data file in one process and -verify finds it in a second one; a different
// file fails the verify at its first difference; the server's chip holds the data in its flash.
TEST_F(SimGdbServerE2E, AutoThenVerifyOfADataFile) {
  std::string File = Data("fw.bin", 0x2400, 1);
  TForgeRun r = Run({Ip(), "-open" + File + ",0x08000000", "-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_NE(r.Out.find("Target erased, programmed and verified successfully"), std::string::npos) << r.Out;

  r = Run({Ip(), "-open" + File + ",0x08000000", "-verify"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;

  std::string Other = Data("other.bin", 0x2400, 1);
  std::string Bytes = ReadAll(Other);
  Bytes[0x1234] = char(~Bytes[0x1234]);
  WriteAll(Other, Bytes);
  r = Run({Ip(), "-open" + Other + ",0x08000000", "-verify"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_NE(r.Out.find("Verification failed @ address 0x08001234"), std::string::npos) << r.Out;

  TearDown();
  Pid = -1;
  // the state file of the server's chip: a header of 20 bytes, then main flash
  std::string Flash = ReadAll(Home.Path("server/123456/flash.bin"));
  ASSERT_GE(Flash.size(), 20u + 0x10000u);
  EXPECT_EQ(Flash.substr(20, 0x2400), ReadAll(File));
  EXPECT_EQ(Flash.substr(20 + 0x2400, 0x400), std::string(0x400, '\xFF')) << "the sector behind the data stays erased";
}

} // namespace
