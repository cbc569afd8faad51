/*
 * GdbBackendTest.cpp - the probe library over a GDB remote server: a scripted server of the
 * test (a memory and registers of its own) sees what the library asks, and the library must
 * make the best of what the server offers: its packet size, binary writes, its register
 * numbering, run-length answers, breakpoints and reset.
 */
#include "SimHarness.h"
#include "tests/GdbPacket.h"
#include "tests/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

using xrt::ErrorTexts;

/* A server that answers every request through the handler (empty: not supported) and keeps
   the requests. */
class ScriptedServer {
public:
  using Handler = std::function<std::string(const std::string&)>;
  /* interrupted: the stop reply to the interrupt byte */
  explicit ScriptedServer(Handler h, std::string interrupted = "T02")
      : handler_(std::move(h)), interrupted_(std::move(interrupted)) {
    listener_ = BindLoopback(2, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string Where() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  /* Requests that start with prefix, as sent (binary data escaped). */
  std::vector<std::string> Requests(const std::string& prefix) {
    std::vector<std::string> r;
    for (const std::string& q : Requests())
      if (q.rfind(prefix, 0) == 0) r.push_back(q);
    return r;
  }
  /* Sends a packet of its own (a stop reply). */
  void Push(const std::string& payload) {
    std::lock_guard<std::mutex> l(mu_);
    pushed_.push_back(payload);
  }

private:
  static void Packet(int fd, const std::string& payload) {
    std::string s = GdbFrame(payload);
    send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
  /* The payload with escapes undone (binary X data). */
  static std::string Unescape(const std::string& raw) {
    std::string p;
    for (size_t i = 0; i < raw.size(); i++)
      p += raw[i] == '}' && i + 1 < raw.size() ? static_cast<char>(raw[++i] ^ 0x20) : raw[i];
    return p;
  }
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int fd = accept(listener_, nullptr, nullptr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string in;
      while (!stop_) {
        {
          std::lock_guard<std::mutex> l(mu_);
          for (const std::string& s : pushed_)
            Packet(fd, s);
          if (!pushed_.empty()) running_ = false;
          pushed_.clear();
        }
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 5) != 1) continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        for (;;) {
          while (!in.empty() && in[0] != '$') {
            if (in[0] == '\x03' && running_) { /* the interrupt byte */
              running_ = false;
              Packet(fd, interrupted_);
            }
            in.erase(0, 1); /* acks */
          }
          size_t h = in.find('#');
          if (h == std::string::npos || in.size() < h + 3) break;
          std::string raw = in.substr(1, h - 1), req = Unescape(raw);
          in.erase(0, h + 3);
          send(fd, "+", 1, MSG_NOSIGNAL);
          {
            std::lock_guard<std::mutex> l(mu_);
            requests_.push_back(running_ ? "while running: " + raw : raw);
          }
          if (running_) continue; /* a server takes nothing but the interrupt while its core runs */
          if (req == "c") {       /* answered by a stop reply later */
            running_ = true;
            continue;
          }
          Packet(fd, handler_(req));
        }
      }
      close(fd);
    }
  }
  Handler handler_;
  std::string interrupted_;
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  bool running_ = false; /* the core runs: after c, until a stop reply */
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_, pushed_;
};

/* What the core reports after at most 500 polls for its halt (1: halted). */
int PollHalted() {
  int halted = 0;
  for (int i = 0; i < 500 && halted == 0; i++)
    halted = XRELAYARM_IsHalted();
  return halted;
}

uint32_t HexU32(const std::string& s) {
  return static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 16));
}

/* A Cortex-M of the test's server: 64 KB of memory at 0x20000000 and registers by the
   server's numbers, little endian. */
struct FakeTarget {
  std::string features = "PacketSize=100"; /* 256 bytes */
  bool binary = true;
  std::map<std::string, std::string> xml; /* target description by annex, none when empty */
  std::vector<uint8_t> mem = std::vector<uint8_t>(0x10000, 0);
  std::map<uint32_t, uint32_t> regs;
  std::map<uint32_t, size_t> widths; /* bytes of a register in p answers, 4 when not listed */
  std::string monitorReply = "";     /* qRcmd: "" not supported */
  std::function<std::string(const std::string&)> rle; /* optional answer of an m request */

  std::string operator()(const std::string& q) {
    if (q.rfind("qSupported", 0) == 0) return features + (xml.empty() ? "" : ";qXfer:features:read+");
    if (q == "?") return "S05";
    if (q.rfind("qXfer:features:read:", 0) == 0) {
      std::string annex = q.substr(20, q.find(':', 20) - 20);
      auto it = xml.find(annex);
      return it == xml.end() ? "E00" : "l" + it->second;
    }
    if (q[0] == 'm') {
      if (rle) return rle(q);
      if (HexU32(q.substr(1)) == 0xE000ED08u) return "00000020"; /* VTOR: the vector table in RAM */
      uint32_t a = HexU32(q.substr(1)) - 0x20000000u, n = HexU32(q.substr(q.find(',') + 1));
      if (a >= mem.size() || n > mem.size() - a) return "E01";
      return GdbHex(std::vector<uint8_t>(mem.begin() + a, mem.begin() + a + n));
    }
    if (q[0] == 'X' || q[0] == 'M') {
      if (q[0] == 'X' && !binary) return "";
      uint32_t a = HexU32(q.substr(1)) - 0x20000000u, n = HexU32(q.substr(q.find(',') + 1));
      std::string data = q.substr(q.find(':') + 1);
      for (uint32_t i = 0; i < n; i++)
        mem[a + i] =
            q[0] == 'X' ? static_cast<uint8_t>(data[i]) : static_cast<uint8_t>(HexU32(data.substr(2 * i, 2)));
      return "OK";
    }
    if (q[0] == 'p') {
      uint32_t num = HexU32(q.substr(1)), v = regs[num];
      std::vector<uint8_t> b = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
      b.resize(widths.count(num) ? widths[num] : 4);
      return GdbHex(b);
    }
    if (q[0] == 'P') {
      std::string hex = q.substr(q.find('=') + 1);
      uint32_t v = 0;
      for (size_t i = 0; i + 1 < hex.size() && i < 8; i += 2)
        v |= HexU32(hex.substr(i, 2)) << (4 * i);
      regs[HexU32(q.substr(1))] = v;
      return "OK";
    }
    if (q[0] == 'Z' || q[0] == 'z') return "OK";
    if (q.rfind("qRcmd,", 0) == 0) return monitorReply;
    return "";
  }
};

class GdbBackendTest : public xrt::SimTest {
protected:
  /* Opens the probe on the server and connects to its target. */
  void Open(ScriptedServer& server) {
    ASSERT_EQ(XRELAYARM_SelectIP(server.Where().c_str(), 0), 0);
    ASSERT_EQ(XRELAYARM_OpenEx(nullptr, &xrt::CollectError), nullptr) << ErrorTexts().back();
    ASSERT_EQ(XRELAYARM_Connect(), 0);
  }
  void WriteWhileRunning(const char* interrupted);
};

/* A probe of the configuration names its server; a wrong entry or a server that is not there
   fails the opening with a text that says so. */
TEST_F(GdbBackendTest, TheConfigurationNamesTheServer) {
  FakeTarget target;
  ScriptedServer server(std::ref(target));
  const std::string refused = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::string lines;
    const char* error; /* nullptr: opens */
  };
  const Case cases[] = {
      {"Backend = GDB " + server.Where() + "\nGdbTimeoutMs = 500", nullptr},
      {"Backend = GDB", "invalid value \"GDB\" for Backend"},
      {"Backend = GDB localhost", "invalid value \"GDB localhost\" for Backend"},
      {"Backend = Emulator", "invalid value \"Emulator\" for Backend"},
      {"Backend = GDB " + server.Where() + "\nGdbTimeoutMs = 0", "invalid value \"0\" for GdbTimeoutMs"},
      {"Backend = GDB " + refused, "Could not connect to the GDB server at 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Configure(c.lines);
    ErrorTexts().clear();
    XRELAYARM_SelectUSB(0); /* reads the configuration */
    const char* opened = XRELAYARM_OpenEx(nullptr, &xrt::CollectError);
    if (!c.error) {
      EXPECT_EQ(opened, nullptr) << ErrorTexts().back();
    } else {
      ASSERT_FALSE(ErrorTexts().empty());
      EXPECT_NE(ErrorTexts().back().find(c.error), std::string::npos) << ErrorTexts().back();
    }
    XRELAYARM_Close();
  }
}

/* A host without a port is refused, and the next opening fails instead of opening the
   simulated probe of USB port 0. */
TEST_F(GdbBackendTest, AHostWithoutAPortOpensNothing) {
  EXPECT_LT(XRELAYARM_SelectIP("127.0.0.1", 0), 0);
  ASSERT_FALSE(ErrorTexts().empty());
  EXPECT_NE(ErrorTexts().back().find("give the GDB server as HOST:PORT"), std::string::npos)
      << ErrorTexts().back();
  EXPECT_NE(XRELAYARM_OpenEx(nullptr, &xrt::CollectError), nullptr);
  EXPECT_EQ(XRELAYARM_IsOpen(), 0);
}

/* What the protocol does not carry is not made up: no supply, no clock measurement, no chain. */
TEST_F(GdbBackendTest, SupplyClockAndChainAreNotSupported) {
  FakeTarget target;
  ScriptedServer server(std::ref(target));
  Open(server);
  XRELAYARM_HW_STATUS status{};
  EXPECT_EQ(XRELAYARM_GetHWStatus(&status), XRELAYARM_ERR_NOT_SUPPORTED);
  EXPECT_EQ(XRELAYARM_MeasureCPUSpeedEx(0x20000000, 0, 1), 0);
  XRELAYARM_ID_DATA id{};
  EXPECT_EQ(XRELAYARM_GetIdData(&id), 0);
  EXPECT_EQ(id.NumDevices, 0);
  EXPECT_EQ(id.CoreId, 0u);
  EXPECT_EQ(XRELAYARM_JTAG_GetDeviceId(0), 0u);
}

/* Memory goes in packets as large as the server takes (256 bytes here), binary where it can
   (escaping the bytes that frame packets), hexadecimal where it refuses X; what comes back is
   what went in. */
TEST_F(GdbBackendTest, MemoryMovesInTheLargestPacketsTheServerTakes) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "X" : "M");
    FakeTarget target;
    target.binary = binary;
    ScriptedServer server(std::ref(target));
    Open(server);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); i++)
      data[i] = static_cast<uint8_t>(i % 5 == 0 ? "#$}*"[i % 4] : i * 13);
    ASSERT_EQ(XRELAYARM_WriteMem(0x20000100, 1000, data.data()), 0);
    std::vector<uint8_t> back(1000);
    ASSERT_EQ(XRELAYARM_ReadMem(0x20000100, 1000, back.data()), 0);
    XRELAYARM_Close();
    EXPECT_EQ(back, data);
    EXPECT_EQ(std::vector<uint8_t>(target.mem.begin() + 0x100, target.mem.begin() + 0x100 + 1000), data);

    auto writes = server.Requests(binary ? "X" : "M");
    auto reads = server.Requests("m");
    size_t longest = 0;
    for (const std::string& w : writes)
      longest = std::max(longest, w.size());
    EXPECT_LE(longest, 256u - 4);
    EXPECT_GE(longest, 256u - 16) << "packets far below the server's size";
    EXPECT_EQ(reads.size(), (1000 + 123) / 124); /* 124 bytes: 248 hex digits fill the answer */
  }
}

/* Answers in run-length form are expanded. */
TEST_F(GdbBackendTest, RunLengthAnswersAreExpanded) {
  FakeTarget target;
  target.rle = [](const std::string&) { return std::string("12f*'0"); }; /* "12", 11 times 'f', "0" */
  ScriptedServer server(std::ref(target));
  Open(server);
  uint8_t b[7] = {};
  ASSERT_EQ(XRELAYARM_ReadMem(0x20000000, 7, b), 0) << ErrorTexts().back();
  EXPECT_EQ(std::vector<uint8_t>(b, b + 7), (std::vector<uint8_t>{0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}));
}

/* The library's register numbers reach the server's by the names of its target description
   (here with an include, and xPSR, MSP and the masks where the description puts them);
   without a description the classic numbering applies. */
TEST_F(GdbBackendTest, RegistersFollowTheTargetDescription) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> xml;
    std::map<uint32_t, uint32_t> library; /* library index: the server's number */
  };
  const std::string core =
      "<feature name=\"org.gnu.gdb.arm.m-profile\"><reg name=\"r0\" bitsize=\"32\"/><reg name=\"r1\" "
      "bitsize=\"32\"/><reg name=\"r2\" bitsize=\"32\"/><reg name=\"r3\" bitsize=\"32\"/><reg name=\"r4\" "
      "bitsize=\"32\"/><reg name=\"r5\" bitsize=\"32\"/><reg name=\"r6\" bitsize=\"32\"/><reg name=\"r7\" "
      "bitsize=\"32\"/><reg name=\"r8\" bitsize=\"32\"/><reg name=\"r9\" bitsize=\"32\"/><reg name=\"r10\" "
      "bitsize=\"32\"/><reg name=\"r11\" bitsize=\"32\"/><reg name=\"r12\" bitsize=\"32\"/><reg name=\"sp\" "
      "bitsize=\"32\"/><reg name=\"lr\" bitsize=\"32\"/><reg name=\"pc\" bitsize=\"32\"/><reg name=\"xpsr\" "
      "bitsize=\"32\" regnum=\"25\"/></feature>";
  const std::string system = "<feature name=\"sys\"><reg name=\"msp\" bitsize=\"32\" regnum=\"40\"/><reg "
                             "name=\"psp\" bitsize=\"32\"/><reg name=\"primask\" bitsize=\"1\"/><reg "
                             "name=\"basepri\" bitsize=\"8\"/><reg name=\"faultmask\" bitsize=\"8\"/><reg "
                             "name=\"control\" bitsize=\"8\"/></feature>";
  const std::vector<Case> cases = {
      {"description",
       {{"target.xml", "<target>" + core + "<xi:include href=\"sys.xml\"/></target>"}, {"sys.xml", system}},
       {{0, 0}, {13, 13}, {15, 15}, {16, 25}, {17, 40}, {18, 41}, {24, 42}, {27, 45}}},
      {"none", {}, {{0, 0}, {12, 12}, {13, 13}, {15, 15}, {16, 25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    target.xml = c.xml;
    for (const auto& [lib, num] : c.library)
      target.regs[num] = num >= 42 ? 1 : 0x1000u + lib;
    for (uint32_t num = 42; num <= 45; num++)
      target.widths[num] = 1; /* PRIMASK of one bit and the other masks: one byte each */
    ScriptedServer server(std::ref(target));
    Open(server);
    for (const auto& [lib, num] : c.library) {
      uint32_t v = 0;
      EXPECT_EQ(XRELAYARM_ReadReg(lib, &v), 0) << lib;
      EXPECT_EQ(v, num >= 42 ? 1 : 0x1000u + lib) << lib;
    }
    XRELAYARM_Close();
  }
}

/* A flash algorithm's return address holds a BKPT: a run puts a server breakpoint there
   (servers that do not stop at the instruction need it), then continues; the stop reply
   halts the core. A second run to the same place sets nothing again. */
TEST_F(GdbBackendTest, ARunStopsAtTheBkptOfItsReturnAddress) {
  FakeTarget target;
  target.mem[0x20] = 0x00;
  target.mem[0x21] = 0xBE; /* BKPT at 0x20000020 */
  ScriptedServer server(std::ref(target));
  Open(server);
  for (int run = 0; run < 2; run++) {
    ASSERT_EQ(XRELAYARM_WriteReg(14, 0x20000021), 0);
    ASSERT_EQ(XRELAYARM_WriteReg(15, 0x20000100), 0);
    ASSERT_EQ(XRELAYARM_Go(), 0);
    EXPECT_EQ(XRELAYARM_IsHalted(), 0);
    server.Push("T05");
    EXPECT_EQ(PollHalted(), 1);
  }
  XRELAYARM_Close();
  EXPECT_EQ(server.Requests("Z").size(), 1u);
  ASSERT_FALSE(server.Requests("Z").empty());
  EXPECT_EQ(server.Requests("Z")[0], "Z1,20000020,2");
  EXPECT_EQ(server.Requests("c").size(), 2u);
  EXPECT_EQ(server.Requests("z").size(), 1u) << "the breakpoint stays behind";
  EXPECT_TRUE(server.Requests("D").empty()) << "a halted core is left halted";
}

/* The host writes to a core that runs (the background mode of the flash engine): the core is
   interrupted for the write and goes on after it; one that stopped at its breakpoint
   meanwhile stays halted. */
TEST_F(GdbBackendTest, AWriteToARunningCoreInterruptsItAndLetsItGoOn) {
  for (const char* interrupted : {"T02", "T05"}) { /* servers tell the interrupt either way */
    SCOPED_TRACE(interrupted);
    WriteWhileRunning(interrupted);
  }
}

void GdbBackendTest::WriteWhileRunning(const char* interrupted) {
  FakeTarget target;
  target.regs[15] = 0x20000180; /* where the interrupt finds the core: no breakpoint there */
  ScriptedServer server(std::ref(target), interrupted);
  Open(server);
  ASSERT_EQ(XRELAYARM_WriteReg(14, 0x20000201), 0);
  ASSERT_EQ(XRELAYARM_Go(), 0);
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000300, 4, data), 0) << ErrorTexts().back();
  EXPECT_EQ(XRELAYARM_IsHalted(), 0) << "the core runs on";
  server.Push("T05");
  EXPECT_EQ(PollHalted(), 1);
  XRELAYARM_Close();
  EXPECT_EQ(target.mem[0x303], 4);
  std::vector<std::string> after;
  for (const std::string& q : server.Requests())
    if ((!after.empty() || q == "c") && q != "pf") after.push_back(q.substr(0, 1));
  EXPECT_EQ(after, (std::vector<std::string>{"c", "X", "c"}));
}

/* Reset: the server's "reset halt" where it has one, else the core from its vector table. */
TEST_F(GdbBackendTest, ResetThroughTheServerOrFromTheVectorTable) {
  for (const char* monitor : {"OK", ""}) {
    SCOPED_TRACE(*monitor ? "monitor" : "vector table");
    FakeTarget target;
    target.monitorReply = monitor;
    for (int i = 0; i < 4; i++) { /* SP 0x20008000, reset at 0x20000101 */
      target.mem[i] = uint8_t(0x20008000u >> (8 * i));
      target.mem[4 + i] = uint8_t(0x20000101u >> (8 * i));
    }
    ScriptedServer server(std::ref(target));
    Open(server);
    ASSERT_EQ(XRELAYARM_Reset(), 0) << ErrorTexts().back();
    XRELAYARM_Close();
    ASSERT_EQ(server.Requests("qRcmd").size(), 1u);
    EXPECT_EQ(server.Requests("qRcmd")[0], "qRcmd,72657365742068616c74"); /* "reset halt" */
    if (*monitor) {
      EXPECT_TRUE(server.Requests("P").empty());
    } else {
      EXPECT_EQ(target.regs[13], 0x20008000u);
      EXPECT_EQ(target.regs[15], 0x20000100u);
      EXPECT_EQ(target.regs[25], 0x01000000u);
    }
  }
}

} // namespace
