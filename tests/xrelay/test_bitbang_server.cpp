/* The simulated chip's debug port behind the bit-bang server tool: a client of the test speaks
   the remote bit-bang protocol to it byte by byte. */
#include "SimHarness.h"
#include "xrelayarm.h"
#include "tests/GdbServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class BitbangClient {
public:
  explicit BitbangClient(int Port) {
    Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(Port));
    Connected = connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~BitbangClient() { close(Fd); }
  // One TCK period: TCK low with TMS and TDI, TDO sampled when asked, then TCK high.
  void Clock(bool Tms, bool Tdi, bool Sample) {
    Out += char('0' + 2 * Tms + Tdi);
    if (Sample) Out += 'R';
    Out += char('4' + 2 * Tms + Tdi);
  }
  // Sends what was queued; the answers to its 'R' requests ("" when none came within 10 s).
  std::string Flush(size_t Answers) {
    send(Fd, Out.data(), Out.size(), MSG_NOSIGNAL);
    Out.clear();
    std::string In;
    char Buf[256];
    pollfd Pfd{Fd, POLLIN, 0};
    while (In.size() < Answers && poll(&Pfd, 1, 10000) > 0) {
      ssize_t n = recv(Fd, Buf, sizeof Buf, 0);
      if (n <= 0) break;
      In.append(Buf, size_t(n));
    }
    return In;
  }
  // Whether the server has closed the connection (within 10 s).
  bool Closed() {
    char c;
    pollfd Pfd{Fd, POLLIN, 0};
    return poll(&Pfd, 1, 10000) > 0 && recv(Fd, &c, 1, 0) == 0;
  }
  // From anywhere to Run-Test/Idle, then a 32-bit DR scan with IDCODE selected by reset.
  uint32_t ReadIdcode() {
    for (int i = 0; i < 5; i++)
      Clock(true, false, false);
    Clock(false, false, false); // Run-Test/Idle
    Clock(true, false, false);  // Select-DR
    Clock(false, false, false); // Capture-DR
    Clock(false, false, false); // Shift-DR
    for (int i = 0; i < 32; i++)
      Clock(i == 31, false, true);
    std::string Bits = Flush(32);
    uint32_t Id = 0;
    for (size_t i = 0; i < Bits.size() && i < 32; i++)
      Id |= uint32_t(Bits[i] == '1') << i;
    return Bits.size() == 32 ? Id : 0;
  }
  int Fd = -1;
  bool Connected = false;
  std::string Out;
};

// The tool on the test's own simulator configuration and state folder.
class BitbangServer : public xrt::SimTest {
protected:
  std::vector<std::string> Args(const std::string& Port) const {
    return {"--config", getenv("XRELAY_SIM_CONFIG"), "--port", Port};
  }
};

} // namespace

// The pins, TDO samples and reset lines of the protocol reach the TAP: the IDCODE comes back
// bit by bit; the blink requests and TRST answer nothing; Q ends the connection and the next
// client finds the port as it was.
TEST_F(BitbangServer, SpeaksTheRemoteBitbangProtocol) {
  GdbServerProcess Server(XRELAY_BITBANG_TOOL, Args("0"));
  ASSERT_NE(Server.Port, 0) << Server.Out;
  {
    BitbangClient c(Server.Port);
    ASSERT_TRUE(c.Connected);
    c.Out = "Bbtr";
    EXPECT_EQ(c.ReadIdcode(), 0x4BA00477u);
    c.Out = "Q";
    c.Flush(0);
    EXPECT_TRUE(c.Closed());
  }
  BitbangClient c(Server.Port);
  ASSERT_TRUE(c.Connected);
  EXPECT_EQ(c.ReadIdcode(), 0x4BA00477u);
  EXPECT_EQ(Server.Stop(), 0) << "the server ends cleanly when terminated";
}

TEST_F(BitbangServer, ToolRefusesABadPort) {
  GdbServerProcess Server(XRELAY_BITBANG_TOOL, Args("70000"));
  EXPECT_EQ(Server.Port, 0);
  EXPECT_NE(Server.Out.find("invalid value \"70000\""), std::string::npos) << Server.Out;
}

namespace {

std::string g_log;
void CollectLog(const char* Text) {
  g_log += std::string(Text) + "\n";
}

int PortIn(const std::string& Log, size_t From) {
  const std::string Tag = "Bit-bang server listening on 127.0.0.1:";
  size_t At = Log.find(Tag, From);
  return At == std::string::npos ? 0 : atoi(Log.c_str() + At + Tag.size());
}

} // namespace

// The library's command: refused without a chip; given again, it drops the client and takes the
// core under debug again (halted), as a debug port just powered up.
TEST_F(BitbangServer, CommandStartsAfreshOnTheOpenChip) {
  char Err[256] = "";
  EXPECT_NE(XRELAYARM_ExecCommand("SimBitbangServer = 0", Err, sizeof Err), 0);
  EXPECT_STREQ(Err, "Command \"SimBitbangServer\": no simulated chip is open");
  g_log.clear();
  ASSERT_EQ(XRELAYARM_OpenEx(&CollectLog, nullptr), nullptr);
  ASSERT_EQ(XRELAYARM_ExecCommand("SimBitbangServer = 0", Err, sizeof Err), 0) << Err;
  int Port = PortIn(g_log, 0);
  ASSERT_GT(Port, 0) << g_log;
  EXPECT_EQ(XRELAYARM_IsHalted(), 1) << "taken under debug";
  BitbangClient First(Port);
  ASSERT_TRUE(First.Connected);
  EXPECT_EQ(First.ReadIdcode(), 0x4BA00477u);

  const uint8_t Loop[2] = {0xFE, 0xE7}; // b .
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000000, 2, Loop), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(15, 0x20000000), 0);
  ASSERT_EQ(XRELAYARM_Go(), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 0);
  size_t Seen = g_log.size();
  ASSERT_EQ(XRELAYARM_ExecCommand("SimBitbangServer = 0", Err, sizeof Err), 0) << Err;
  EXPECT_TRUE(First.Closed()) << "the client of the old port is dropped";
  EXPECT_EQ(XRELAYARM_IsHalted(), 1) << "taken under debug again";
  BitbangClient Second(PortIn(g_log, Seen));
  ASSERT_TRUE(Second.Connected);
  EXPECT_EQ(Second.ReadIdcode(), 0x4BA00477u);
}
