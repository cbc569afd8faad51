// The real binary against targets behind a GDB remote server: QEMU's MPS2 AN386 board
// (programmed and verified through its RAM-backed flash bank), and a small server of the test
// that goes wrong in each of the ways a real one can, which must end the run with a clear error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "SimProjectE2E.h"
#include "tests/GdbPacket.h"
#include "tests/Loopback.h"
#include "tests/TestFiles.h"

namespace {

bool Has(const TForgeRun& r, const std::string& s) {
  return r.Out.find(s) != std::string::npos;
}

// Whether a socket listens on the loopback port (without connecting: QEMU's server takes one
// debugger and lets the machine run when it leaves).
bool Listening(int Port) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char acLine[512];
  bool Found = false;
  while (!Found && fgets(acLine, sizeof acLine, f)) {
    unsigned Local = 0, State = 0;
    if (sscanf(acLine, " %*u: %*x:%x %*x:%*x %x", &Local, &State) == 2)
      Found = Local == unsigned(Port) && State == 0x0A;
  }
  fclose(f);
  return Found;
}

bool HaveQemu() {
  return std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0;
}

// The program's project on the MPS2 AN386 board, with the external bank that a new project
// starts with switched off.
class GdbProjectE2E : public SimProjectE2E {
protected:
  std::string Chip() const override { return "ARM MPS2-AN386"; }
  void SetUp() override {
    SimProjectE2E::SetUp();
    if (HasFatalFailure()) return;
    std::string Text = ReadAll(Project);
    size_t p = Text.find("[FLASH1]"); // the external bank, behind the board's one
    ASSERT_NE(p, std::string::npos) << Text;
    Text.insert(Text.find('\n', p) + 1, "  Disabled = 1\n");
    // a GDB server measures no clock: the board's is given
    Replace(&Text, "  UseAutoSpeed = ", "  UseAutoSpeed = 0");
    Replace(&Text, "  ClockSpeed = ", "  ClockSpeed = 25000000");
    // the board runs its new firmware after -auto
    Replace(&Text, "  AutoPerformsStartApp = ", "  AutoPerformsStartApp = 1");
    WriteAll(Project, Text);
  }
  // A firmware image for the board: the vector table (stack at the top of the work RAM, reset
  // to a branch-to-self at 0x40), then counting bytes. After the debugger leaves, QEMU runs it
  // from the RAM at 0 that the flash bank's alias fills.
  std::string Firmware(const std::string& Name, size_t Size, uint8_t Seed) {
    std::string Bytes(Size, '\0');
    for (size_t i = 0; i < Size; i++)
      Bytes[i] = char(i * 7 + Seed);
    auto Word = [&](size_t At, uint32_t v) {
      for (int k = 0; k < 4; k++)
        Bytes[At + k] = char(v >> (8 * k));
    };
    Word(0, 0x20010000u);
    Word(4, 0x00000041u);
    Bytes[0x40] = char(0xFE); /* b . */
    Bytes[0x41] = char(0xE7);
    std::string Path = Home.Path(Name);
    WriteAll(Path, Bytes);
    return Path;
  }
};

// QEMU's mps2-an386 halted at reset with its GDB server on a free port of the loopback.
class QemuE2E : public GdbProjectE2E {
protected:
  void SetUp() override {
    if (!HaveQemu()) GTEST_SKIP() << "qemu-system-arm is not installed: the QEMU target is not tested";
    GdbProjectE2E::SetUp();
    if (HasFatalFailure()) return;
    StartQemu();
  }
  // The board comes with a firmware in its RAM: QEMU lets the core go on whenever a debugger
  // leaves, and one that runs from a blank vector table locks up and ends QEMU.
  void StartQemu() {
    Port = FreePort();
    ASSERT_NE(Port, 0);
    std::string Gdb = "tcp:127.0.0.1:" + std::to_string(Port);
    std::string Loader = "loader,file=" + Firmware("factory.bin", 0x100, 3) + ",addr=0";
    Pid = fork();
    if (Pid == 0) {
      execlp("qemu-system-arm", "qemu-system-arm", "-M", "mps2-an386", "-S", "-gdb", Gdb.c_str(),
             "-nographic", "-monitor", "none", "-serial", "none", "-device", Loader.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(Pid, 0);
    for (int i = 0; i < 500 && !Listening(Port); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Listening(Port)) << "QEMU did not open its GDB port " << Port;
  }
  void TearDown() override {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }
  std::string Ip() const { return "-ip127.0.0.1:" + std::to_string(Port); }
  pid_t Pid = -1;
  int Port = 0;
};

} // namespace

// A data file goes in through -auto in one process (the server named by -ip) and is verified by
// a second one (the server of the project's TCP/IP connection; QEMU runs the firmware in
// between); a different file then fails the verify at its first difference.
TEST_F(QemuE2E, AutoThenVerifyOfADataFile) {
  std::string Data = Firmware("fw.bin", 0x3000, 1);
  TForgeRun r = Run({Ip(), "-open" + Data + ",0x00400000", "-auto"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Target erased, programmed and verified successfully")) << r.Out;

  // the second run finds the server through the project's TCP/IP connection
  std::string Text = ReadAll(Project);
  Replace(&Text, "  ConnectMode = ", "  ConnectMode = 2");
  Replace(&Text, "  HostName = ", "  HostName = \"127.0.0.1:" + std::to_string(Port) + "\"");
  WriteAll(Project, Text);
  r = Run({"-open" + Data + ",0x00400000", "-verify"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;

  std::string Other = Firmware("other.bin", 0x3000, 2);
  r = Run({Ip(), "-open" + Other + ",0x00400000", "-verify"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_TRUE(Has(r, "Verification failed @ address 0x00400008")) << r.Out;
}

// The README's commands for QEMU as they stand: a project made by -device alone (the external
// bank on, the automatic clock) programs a firmware through the server that -ip names.
TEST_F(QemuE2E, AProjectMadeByDeviceProgramsTheBoard) {
  std::string Prj = Home.Path("mps2.tforge");
  TForgeRun r = Home.Run({"-hide", "-deviceARM MPS2-AN386", "-saveprjas" + Prj, "-exit"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  std::string Fw = Firmware("firmware.bin", 0x1000, 5);
  r = Home.Run({"-hide", "-openprj" + Prj, Ip(), "-open" + Fw + ",0x00400000", "-auto", "-exit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r, "Target erased, programmed and verified successfully")) << r.Out;
}

namespace {

// A GDB server of the test that answers the start of a session (features, stop reason) and
// then goes wrong in one way on the first request that touches the target.
class BadGdbServer {
public:
  enum Fault { GoesAway, ErrorPacket, Stall, Malformed, Oversized };
  explicit BadGdbServer(Fault f) : F(f) {
    Listener = BindLoopback(4, Port);
    Thread = std::thread([this] { Serve(); });
  }
  ~BadGdbServer() {
    Stop = true;
    Thread.join();
    close(Listener);
  }
  int Port = 0;

private:
  static void Packet(int Fd, const std::string& Payload, bool GoodSum = true) {
    std::string s = GdbFrame(Payload, GoodSum);
    send(Fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // Answers one request; false ends the connection.
  bool Answer(int Fd, const std::string& Req) {
    if (Req.rfind("qSupported", 0) == 0) return Packet(Fd, "PacketSize=1000"), true;
    if (Req == "?") return Packet(Fd, "S05"), true;
    switch (F) {
    case GoesAway:
      return false;
    case ErrorPacket:
      Packet(Fd, "E01");
      return true;
    case Stall:
      return true;
    case Malformed:
      Packet(Fd, "OK", false);
      return true;
    case Oversized: {
      std::string Huge = "$" + std::string(300000, 'A');
      send(Fd, Huge.data(), Huge.size(), MSG_NOSIGNAL);
      return true;
    }
    }
    return false;
  }
  void Serve() {
    while (!Stop) {
      pollfd p{Listener, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int Fd = accept(Listener, nullptr, nullptr);
      std::string In;
      bool Open = true;
      while (Open && !Stop) {
        pollfd q{Fd, POLLIN, 0};
        if (poll(&q, 1, 50) != 1) continue;
        char ac[4096];
        ssize_t n = recv(Fd, ac, sizeof ac, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++)
          if (ac[i] == '-') /* asked again: the same damaged answer */
            Packet(Fd, "OK", false);
          else
            In += ac[i];
        for (size_t h; Open && (h = In.find('#')) != std::string::npos && In.size() >= h + 3;) {
          size_t d = In.find('$');
          std::string Req = d < h ? In.substr(d + 1, h - d - 1) : "";
          In.erase(0, h + 3);
          send(Fd, "+", 1, MSG_NOSIGNAL);
          Open = Answer(Fd, Req);
        }
      }
      close(Fd);
    }
  }
  Fault F;
  int Listener = -1;
  std::atomic<bool> Stop{false};
  std::thread Thread;
};

} // namespace

// Whatever a server does wrong, the run ends with exit code 1 and says what went wrong, in
// the time-out of the probe's configuration at most.
TEST_F(GdbProjectE2E, AServerThatMisbehavesEndsTheRunWithAClearError) {
  struct Case {
    BadGdbServer::Fault F;
    const char* sName;
    const char* sText;
  };
  for (const Case& c :
       {Case{BadGdbServer::GoesAway, "goes away", "closed the connection"},
        Case{BadGdbServer::ErrorPacket, "error packet", "(error E01)"},
        Case{BadGdbServer::Stall, "stall", "did not answer within 300 ms"},
        Case{BadGdbServer::Malformed, "malformed", "sent a malformed packet (bad checksum)"},
        Case{BadGdbServer::Oversized, "oversized", "sent a packet of more than 262144 bytes"}}) {
    SCOPED_TRACE(c.sName);
    BadGdbServer Server(c.F);
    std::string Config = Home.Path("sim.ini");
    WriteAll(Config,
             "[Probe]\nBackend = GDB 127.0.0.1:" + std::to_string(Server.Port) + "\nGdbTimeoutMs = 300\n");
    TForgeRun r = Run({"-open" + Firmware("fw.bin", 0x1000, 1) + ",0x00400000", "-auto"},
                      "XRELAY_SIM_CONFIG='" + Config + "'");
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_TRUE(Has(r, "GDB server at 127.0.0.1:" + std::to_string(Server.Port))) << r.Out;
    EXPECT_TRUE(Has(r, c.sText)) << r.Out;
  }
}
