/*
 * test_gdb_backend.cpp - the probe library over a GDB remote server: a scripted server of the
 * test (a memory and registers of its own) sees what the library asks, and the library must
 * make the best of what the server offers: its packet size, binary writes, its register
 * numbering, run-length answers, breakpoints and reset, and cope with what servers do that
 * the protocol does not promise: console output before an answer and while the core runs,
 * monitor output as the answer, write errors told late.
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
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

using xrt::ErrorTexts;

/* A server that answers every request through the handler (empty: not supported; packets
   separated by '\x1f' go out one after the other) and keeps the requests. */
class ScriptedServer {
public:
  using Handler = std::function<std::string(const std::string&)>;
  /* interrupted: the stop reply to the interrupt byte, none when empty */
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
  /* Sends a stop reply of its own, once the core runs. */
  void Push(const std::string& payload) {
    std::lock_guard<std::mutex> l(mu_);
    pushed_.push_back(payload);
  }
  /* While the core runs, console output goes out without end. */
  void Flood() { flood_ = true; }
  /* A packet sent to each client as it connects, before it asks anything. */
  void Greet(const std::string& payload) {
    std::lock_guard<std::mutex> l(mu_);
    greeting_ = payload;
  }
  bool Running() const { return running_; }
  /* Serves one client at a time, as a debug server that looks at its sockets only now and then:
     a connection that comes while it still holds a client is accepted and closed at once. */
  void OneClientAtATime() { oneClient_ = true; }
  int TurnedAway() const { return turnedAway_; }

private:
  static void Packet(int fd, const std::string& payload) {
    for (size_t at = 0, end = 0; end != std::string::npos; at = end + 1) {
      end = payload.find('\x1f', at);
      std::string s = GdbFrame(payload.substr(at, end == std::string::npos ? end : end - at));
      send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    }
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
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!greeting_.empty()) Packet(fd, greeting_);
      }
      if (oneClient_) running_ = false; /* it halts the core for the debugger that attaches */
      std::string in;
      while (!stop_) {
        if (oneClient_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          pollfd l{listener_, POLLIN, 0};
          if (poll(&l, 1, 0) == 1) {
            close(accept(listener_, nullptr, nullptr));
            turnedAway_++;
          }
        }
        if (running_) { /* a stop reply stops a core that runs */
          std::lock_guard<std::mutex> l(mu_);
          for (const std::string& s : pushed_)
            Packet(fd, s);
          if (!pushed_.empty()) running_ = false;
          pushed_.clear();
        }
        if (flood_ && Running()) { /* as much as the client takes, never blocking */
          std::string s = GdbFrame("O") + GdbFrame("O" + GdbHex(std::string("tick\n")));
          send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, flood_ ? 1 : 5) != 1) continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        for (;;) {
          while (!in.empty() && in[0] != '$') {
            if (in[0] == '\x03' && running_) { /* the interrupt byte */
              std::lock_guard<std::mutex> l(mu_);
              requests_.push_back("interrupt");
              if (!interrupted_.empty()) {
                running_ = false;
                Packet(fd, interrupted_);
              }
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
          if (running_ && req == "D") Packet(fd, "OK"); /* it lets go of a running core */
          if (running_) continue; /* a server takes nothing else but the interrupt while its core runs */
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
  std::atomic<bool> stop_{false}, flood_{false}, oneClient_{false};
  std::atomic<int> turnedAway_{0};
  std::atomic<bool> running_{false}; /* the core runs: after c, until a stop reply */
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_, pushed_;
  std::string greeting_;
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
  std::function<std::string(const std::string&)> monitor; /* qRcmd by its command, where given */
  std::function<std::string(const std::string&)> rle;     /* optional answer of an m request */
  std::vector<uint32_t> block;                            /* the registers of g, by number; no g when empty */
  std::map<uint32_t, uint32_t> aliases; /* a G that writes the first writes the second too */
  bool blockWrites = true;              /* G */
  std::string before;                   /* packets that go out before every answer ('\x1f' between them) */
  /* Writes of 8 bytes or more beyond the memory are acknowledged, and their error told at the
     next zero-length X. */
  std::string keptBack;

  std::string operator()(const std::string& q) {
    std::string a = Answer(q);
    return before.empty() ? a : before + '\x1f' + a;
  }
  static std::vector<uint8_t> Bytes(uint32_t v, size_t n) {
    std::vector<uint8_t> b = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    b.resize(n);
    return b;
  }
  size_t Width(uint32_t num) { return widths.count(num) ? widths[num] : 4; }
  std::string Answer(const std::string& q) {
    if (q.rfind("qSupported", 0) == 0) return features + (xml.empty() ? "" : ";qXfer:features:read+");
    if (q == "g" && !block.empty()) {
      std::string hex;
      for (uint32_t num : block)
        hex += GdbHex(Bytes(regs[num], Width(num)));
      return hex;
    }
    if (q[0] == 'G' && !block.empty() && blockWrites) {
      size_t at = 1;
      for (uint32_t num : block) {
        if (at + 2 * Width(num) > q.size()) return "E01";
        uint32_t v = 0;
        for (size_t i = 0; i < std::min<size_t>(Width(num), 4); i++)
          v |= HexU32(q.substr(at + 2 * i, 2)) << (8 * i);
        regs[num] = v;
        if (aliases.count(num)) regs[aliases[num]] = v;
        at += 2 * Width(num);
      }
      return at == q.size() ? "OK" : "E01";
    }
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
      if (n == 0) {
        std::string e = keptBack.empty() ? "OK" : keptBack;
        keptBack.clear();
        return e;
      }
      if (a >= mem.size() || n > mem.size() - a) {
        if (n < 8) return "E01";
        keptBack = "E0E";
        return "OK";
      }
      std::string data = q.substr(q.find(':') + 1);
      for (uint32_t i = 0; i < n; i++)
        mem[a + i] =
            q[0] == 'X' ? static_cast<uint8_t>(data[i]) : static_cast<uint8_t>(HexU32(data.substr(2 * i, 2)));
      return "OK";
    }
    if (q[0] == 'p') {
      uint32_t num = HexU32(q.substr(1));
      return GdbHex(Bytes(regs[num], Width(num)));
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
    if (q.rfind("qRcmd,", 0) == 0 && monitor) {
      std::string command;
      for (size_t i = 6; i + 1 < q.size(); i += 2)
        command += static_cast<char>(HexU32(q.substr(i, 2)));
      return monitor(command);
    }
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

/* Behind a GDB server the simulated chip's CPU emulator stays unloaded: it costs a start-up
   of every run a noticeable time. */
TEST_F(GdbBackendTest, TheCpuEmulatorIsNotLoadedForAServer) {
  FakeTarget target;
  ScriptedServer server(std::ref(target));
  Open(server);
  uint8_t word[4] = {1, 2, 3, 4};
  ASSERT_EQ(XRELAYARM_WriteMem(0x20000100, 4, word), 0);
  XRELAYARM_Close();
  std::ifstream maps("/proc/self/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("libunicorn"), std::string::npos);
}

/* Memory goes in packets as large as the server takes (256 bytes here), binary where it can
   (escaping the bytes that frame packets), hexadecimal where it refuses X; what comes back is
   what went in. A stop reply left over from an earlier debugger's session, which the server
   sends as the connection opens, is not taken for the answer that tells the packet size. */
TEST_F(GdbBackendTest, MemoryMovesInTheLargestPacketsTheServerTakes) {
  struct Case {
    const char* name;
    bool binary;
    const char* greeting;
  };
  const Case cases[] = {
      {"X", true, ""}, {"M", false, ""}, {"X after a stale stop reply", true, "T02thread:p01.01;"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool binary = c.binary;
    FakeTarget target;
    target.binary = binary;
    ScriptedServer server(std::ref(target));
    server.Greet(c.greeting);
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

/* Run lengths and escapes anywhere in an answer, one after the other too, are expanded; a repeat
   with nothing before it or without its count, or an escape at the end, is a malformed answer. */
TEST_F(GdbBackendTest, RunLengthAnswersAreExpanded) {
  struct Case {
    std::string answer;
    std::vector<uint8_t> bytes; /* empty: refused as malformed */
  };
  const Case cases[] = {
      {"12f*'0", {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}}, /* "12", 11 times 'f', "0" */
      {"a}\x11"
       "b*\"",
       {0xA1, 0xBB, 0xBB, 0xBB}},                             /* '1' escaped, 'b' 6 times */
      {"0*\"}\x13*!4", {0x00, 0x00, 0x00, 0x33, 0x33, 0x34}}, /* a run of an escaped '3' */
      {"*\"12", {}},
      {"12*", {}},
      {"12}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeTarget target;
    target.rle = [&](const std::string&) { return c.answer; };
    ScriptedServer server(std::ref(target));
    Open(server);
    ErrorTexts().clear();
    std::vector<uint8_t> b(c.bytes.empty() ? 4 : c.bytes.size());
    const int rc = XRELAYARM_ReadMem(0x20000000, static_cast<uint32_t>(b.size()), b.data());
    if (c.bytes.empty()) {
      EXPECT_LT(rc, 0);
      ASSERT_FALSE(ErrorTexts().empty());
      EXPECT_NE(ErrorTexts().back().find("malformed packet"), std::string::npos) << ErrorTexts().back();
    } else {
      ASSERT_EQ(rc, 0) << ErrorTexts().back();
      EXPECT_EQ(b, c.bytes);
    }
    XRELAYARM_Close();
  }
}

/* The library's register numbers reach the server's by the names of its target description
   (here with an include, and xPSR, MSP and the masks where the description puts them).
   Without a description, xPSR is where the server's register block has it: 25 behind the FPA
   registers of the classic block, 16 in a block of 17 words (where 25 is another register),
   25 when there is no block to go by. */
TEST_F(GdbBackendTest, RegistersFollowTheTargetDescription) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> xml;
    std::map<uint32_t, uint32_t> library; /* library index: the server's number */
    std::vector<uint32_t> block = {};     /* of g */
  };
  std::vector<uint32_t> words17, classic;
  for (uint32_t n = 0; n <= 25; n++) {
    if (n <= 16) words17.push_back(n);
    classic.push_back(n);
  }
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
      {"block of 17 words", {}, {{0, 0}, {13, 13}, {15, 15}, {16, 16}}, words17},
      {"classic block", {}, {{0, 0}, {13, 13}, {15, 15}, {16, 25}}, classic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    target.xml = c.xml;
    target.block = c.block;
    for (uint32_t num = 16; num < 24 && c.block.size() > 24; num++)
      target.widths[num] = 12; /* the FPA registers */
    for (const auto& [lib, num] : c.library)
      target.regs[num] = num >= 42 ? 1 : 0x1000u + lib;
    for (uint32_t num = 42; num <= 45; num++)
      target.widths[num] = 1; /* PRIMASK of one bit and the other masks: one byte each */
    const uint32_t other = c.library.at(16) == 25 ? 16 : 25; /* not xPSR */
    target.regs[other] = 0xBAD;
    ScriptedServer server(std::ref(target));
    Open(server);
    for (const auto& [lib, num] : c.library) {
      uint32_t v = 0;
      EXPECT_EQ(XRELAYARM_ReadReg(lib, &v), 0) << lib;
      EXPECT_EQ(v, num >= 42 ? 1 : 0x1000u + lib) << lib;
    }
    EXPECT_EQ(XRELAYARM_WriteReg(16, 0x01000000u), 0);
    XRELAYARM_Close();
    EXPECT_EQ(target.regs[c.library.at(16)], 0x01000000u);
    EXPECT_EQ(target.regs[other], 0xBADu) << "another register taken for xPSR";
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
    if ((!after.empty() || q == "c") && q != "pf" && q != "g" && q != "interrupt") /* the PC's read aside */
      after.push_back(q.substr(0, 1));
  EXPECT_EQ(after, (std::vector<std::string>{"c", "X", "c"}));
}

/* Reset: the server's "reset halt" where it has one (its answer "OK", or the command's output
   in hex), else the core from its vector table; a monitor that works is used for every reset,
   one that does not is not asked again. */
TEST_F(GdbBackendTest, ResetThroughTheServerOrFromTheVectorTable) {
  const std::string said = GdbHex(std::string("Resetting target\n"));
  const std::string unknown = GdbHex(std::string("Invalid command: reset halt\n"));
  struct Case {
    const char* name;
    std::string monitor;
    bool works;
  };
  for (const Case& c : {Case{"OK", "OK", true}, Case{"output in hex", said, true}, Case{"none", "", false},
                        Case{"refusal in hex", unknown, false}}) {
    SCOPED_TRACE(c.name);
    const bool monitor = c.works;
    FakeTarget target;
    target.monitorReply = c.monitor;
    for (int i = 0; i < 4; i++) { /* SP 0x20008000, reset at 0x20000101 */
      target.mem[i] = uint8_t(0x20008000u >> (8 * i));
      target.mem[4 + i] = uint8_t(0x20000101u >> (8 * i));
    }
    ScriptedServer server(std::ref(target));
    Open(server);
    ASSERT_EQ(XRELAYARM_Reset(), 0) << ErrorTexts().back();
    ASSERT_EQ(XRELAYARM_Reset(), 0) << ErrorTexts().back();
    XRELAYARM_Close();
    /* "reset halt", tried again only where it worked */
    EXPECT_EQ(server.Requests("qRcmd,72657365742068616c74").size(), monitor ? 2u : 1u);
    if (monitor) {
      EXPECT_TRUE(server.Requests("P").empty());
    } else {
      EXPECT_EQ(target.regs[13], 0x20008000u);
      EXPECT_EQ(target.regs[15], 0x20000100u);
      EXPECT_EQ(target.regs[25], 0x01000000u);
    }
  }
}

/* Console output is never the answer: the empty keep-alive of a server whose command runs
   long, and text, before the answers of the connect, of memory reads and of the reset. */
TEST_F(GdbBackendTest, ConsoleOutputBeforeAnAnswerIsNotTheAnswer) {
  const std::string text = "O" + GdbHex(std::string("Target halted\n"));
  for (const std::string& before : {std::string("O"), text, "O\x1f" + text + "\x1fO"}) {
    SCOPED_TRACE(before);
    FakeTarget target;
    target.before = before;
    target.monitorReply = "OK";
    target.mem[4] = 0x5A;
    ScriptedServer server(std::ref(target));
    Open(server);
    uint8_t b[8] = {};
    ASSERT_EQ(XRELAYARM_ReadMem(0x20000000, 8, b), 0) << ErrorTexts().back();
    EXPECT_EQ(b[4], 0x5A);
    ASSERT_EQ(XRELAYARM_Reset(), 0) << ErrorTexts().back();
    XRELAYARM_Close();
    EXPECT_TRUE(server.Requests("P").empty()) << "the monitor's reset was taken for a failure";
  }
}

/* A server that sends console output without end while the core runs, and never reports a
   stop: the look for the halt comes back, and the halt fails with a clear error after the
   configured time-out instead of waiting for ever. */
TEST_F(GdbBackendTest, AFloodOfConsoleOutputEndsTheWaitForAStop) {
  FakeTarget target;
  ScriptedServer server(std::ref(target), ""); /* no stop reply to the interrupt either */
  server.Flood();
  Configure("Backend = GDB " + server.Where() + "\nGdbTimeoutMs = 300");
  XRELAYARM_SelectUSB(0);
  ASSERT_EQ(XRELAYARM_OpenEx(nullptr, &xrt::CollectError), nullptr) << ErrorTexts().back();
  ASSERT_EQ(XRELAYARM_Connect(), 0);
  ASSERT_EQ(XRELAYARM_WriteReg(14, 0x20000201), 0);
  ASSERT_EQ(XRELAYARM_Go(), 0);
  EXPECT_EQ(XRELAYARM_IsHalted(), 0);
  EXPECT_LT(XRELAYARM_Halt(), 0);
  ASSERT_FALSE(ErrorTexts().empty());
  EXPECT_NE(ErrorTexts().back().find("the core did not halt within 300 ms"), std::string::npos)
      << ErrorTexts().back();
  XRELAYARM_Close();
}

/* A server that acknowledges a write before it does it tells a failure at a later packet:
   the zero-length X before a run collects it, and the run fails with it instead of starting
   an algorithm on data that is not there. */
TEST_F(GdbBackendTest, AWriteErrorToldLateFailsTheNextRun) {
  struct Case {
    const char* name;
    uint32_t addr; /* 16 bytes written here */
    const char* error;
  };
  for (const Case& c :
       {Case{"the write went through", 0x20000100u, nullptr},
        Case{"the write failed later", 0x20010000u, "(error E0E; last write at 0x20010000)"}}) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    ScriptedServer server(std::ref(target));
    Open(server);
    const uint8_t data[16] = {1, 2, 3, 4};
    ASSERT_EQ(XRELAYARM_WriteMem(c.addr, 16, data), 0);
    ASSERT_EQ(XRELAYARM_WriteReg(14, 0x20000201), 0);
    ErrorTexts().clear();
    int rc = XRELAYARM_Go();
    if (!c.error) {
      EXPECT_EQ(rc, 0) << ErrorTexts().back();
      EXPECT_EQ(XRELAYARM_IsHalted(), 0);
      server.Push("T05");
      EXPECT_EQ(PollHalted(), 1);
    } else {
      EXPECT_LT(rc, 0);
      ASSERT_FALSE(ErrorTexts().empty());
      EXPECT_NE(ErrorTexts().back().find("a write to memory failed after it was acknowledged"),
                std::string::npos)
          << ErrorTexts().back();
      EXPECT_NE(ErrorTexts().back().find(c.error), std::string::npos) << ErrorTexts().back();
      EXPECT_EQ(XRELAYARM_IsHalted(), 1) << "the core stays halted";
      EXPECT_TRUE(server.Requests("c").empty());
    }
    XRELAYARM_Close();
    EXPECT_EQ(server.Requests("X20010000,0:").size() + server.Requests("X20000100,0:").size(), 1u);
  }
}

/* Start application: a core reset and let go, or reset into its application, runs on when the
   probe closes. A detach alone does not resume a halted core on every server, and a started
   core is never halted to detach: it is continued before D, and not interrupted. */
TEST_F(GdbBackendTest, AStartedApplicationRunsOnAfterTheClose) {
  struct Case {
    const char* name;
    int (*start)();
  };
  for (const Case& c : {Case{"reset, then close", &XRELAYARM_Reset},
                        Case{"reset into the application", &XRELAYARM_ResetNoHalt}}) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    target.monitorReply = "OK";
    ScriptedServer server(std::ref(target));
    Open(server);
    ASSERT_EQ(c.start(), 0) << ErrorTexts().back();
    XRELAYARM_Close();
    EXPECT_TRUE(server.Running());
    std::vector<std::string> tail;
    for (const std::string& q : server.Requests())
      if (!tail.empty() || q == "c") tail.push_back(q);
    EXPECT_EQ(tail, (std::vector<std::string>{"c", "while running: D"}));
  }
}

/* A server that serves one debugger at a time and turns away the next while it holds one:
   the probe opened again right after it closed (start application after programming) is
   served, since the close waits until the server has let the connection go; one opened while
   another debugger still holds the server is served as soon as that one lets go. */
TEST_F(GdbBackendTest, TheNextConnectionIsServedOnceTheServerLetsTheFormerGo) {
  struct Case {
    const char* name;
    bool otherDebugger;
  };
  for (const Case& c : {Case{"the probe opened again at once", false}, Case{"another debugger", true}}) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    target.monitorReply = "OK";
    ScriptedServer server(std::ref(target));
    server.OneClientAtATime();
    std::thread other;
    if (c.otherDebugger) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(server.Where().substr(10))));
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      other = std::thread([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(fd);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100)); /* the server holds it */
    } else {
      Open(server);
      ASSERT_EQ(XRELAYARM_Reset(), 0) << ErrorTexts().back();
      XRELAYARM_Close();
    }
    ASSERT_EQ(XRELAYARM_SelectIP(server.Where().c_str(), 0), 0);
    EXPECT_EQ(XRELAYARM_OpenEx(nullptr, &xrt::CollectError), nullptr) << ErrorTexts().back();
    EXPECT_EQ(XRELAYARM_Connect(), 0);
    uint32_t word = 0;
    EXPECT_EQ(XRELAYARM_ReadMemU32(0x20000000, 1, &word, nullptr), 1) << ErrorTexts().back();
    if (c.otherDebugger)
      EXPECT_GE(server.TurnedAway(), 1);
    else
      EXPECT_EQ(server.TurnedAway(), 0) << "the server had let the former connection go";
    XRELAYARM_Close();
    if (other.joinable()) other.join();
  }
}

/* OpenOCD tells a debugger that its core stopped only at its next poll of the target, 100 ms
   apart: a run is started with its monitor's resume, and its halt waited for by the monitor's
   wait, which ends as soon as the core halts. A caller that reads memory while the core runs
   (the status word of a background call) is answered without a halt of the core, and its runs
   are watched by the state alone. A server that is not OpenOCD runs with continue. */
TEST_F(GdbBackendTest, OpenOcdRunsThroughItsMonitorAndReadsWithoutAHalt) {
  struct Case {
    const char* name;
    bool ocd;
    bool readWhileRunning;
  };
  for (const Case& c :
       {Case{"OpenOCD, a call that ends by itself", true, false},
        Case{"OpenOCD, a background call", true, true}, Case{"another server", false, false}}) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    std::atomic<bool> running{false};
    std::atomic<int> waits{0};
    std::vector<std::string> commands;
    target.monitor = [&](const std::string& command) -> std::string {
      commands.push_back(command);
      if (command == "version")
        return GdbHex(std::string(c.ocd ? "Open On-Chip Debugger 0.12.0\n" : "Unknown command: version\n"));
      if (command == "resume") return running = true, "OK";
      if (command == "halt") return running = false, "OK";
      if (command.find("wait_halt") != std::string::npos && ++waits == 2) running = false; /* halts */
      if (command.find("curstate") != std::string::npos)
        return GdbHex(std::string(running ? "running\n" : "halted\n"));
      return "OK";
    };
    target.mem[0x20] = 0x00;
    target.mem[0x21] = 0xBE; /* BKPT at 0x20000020 */
    target.mem[0x40] = 0x5A;
    ScriptedServer server(std::ref(target));
    Open(server);
    ASSERT_EQ(XRELAYARM_WriteReg(14, 0x20000021), 0);
    ASSERT_EQ(XRELAYARM_Go(), 0) << ErrorTexts().back();
    if (c.readWhileRunning) {
      uint32_t word = 0;
      ASSERT_EQ(XRELAYARM_ReadMemU32(0x20000040, 1, &word, nullptr), 1) << ErrorTexts().back();
      EXPECT_EQ(word, 0x5Au);
      EXPECT_TRUE(running) << "the core ran on";
      EXPECT_EQ(XRELAYARM_IsHalted(), 0);
      running = false; /* the call ends */
    } else if (!c.ocd) {
      server.Push("T05");
    }
    EXPECT_EQ(PollHalted(), 1);
    if (c.ocd) {
      EXPECT_TRUE(server.Requests("c").empty());
      EXPECT_TRUE(std::find(commands.begin(), commands.end(), "halt") == commands.end()) << "never halted";
      EXPECT_EQ(waits > 0, !c.readWhileRunning) << "waits only where nothing is read while it runs";
    } else {
      EXPECT_EQ(server.Requests("c").size(), 1u);
      EXPECT_TRUE(std::find(commands.begin(), commands.end(), "resume") == commands.end());
    }
    XRELAYARM_Close();
  }
}

/* The registers of an algorithm call: one G where the server takes it (the rest of the block
   from the g that read the result), one P for each register that changed where it has g but
   no G, one P for each register where it has neither; the values reach the server either way.
   A block that holds MSP beside SP (the server writes both into the one stack pointer, in
   turn) gets SP's new value in both. */
TEST_F(GdbBackendTest, TheRegistersOfACallGoInAsFewPacketsAsTheServerAllows) {
  struct Case {
    const char* name;
    bool g, G;
    size_t gs, ps;       /* G and P packets of the second call */
    bool banked = false; /* described: r0-pc, xPSR, MSP, PSP and CONTROL, all in the block */
  };
  std::vector<uint32_t> block, banked;
  std::string xml = "<target><feature name=\"m\">";
  for (uint32_t n = 0; n <= 19; n++) {
    if (n <= 16) block.push_back(n);
    banked.push_back(n);
    static const char* const kHigh[] = {"sp", "lr", "pc", "xpsr", "msp", "psp", "control"};
    std::string name = n <= 12 ? "r" + std::to_string(n) : kHigh[n - 13];
    xml += "<reg name=\"" + name + "\" bitsize=\"32\"/>";
  }
  xml += "</feature></target>";
  const uint32_t index[8] = {0, 1, 2, 3, 13, 14, 15, 16};
  for (const Case& c : {Case{"g and G", true, true, 1, 0}, Case{"g only", true, false, 0, 4},
                        Case{"neither", false, false, 0, 8}, Case{"banked SP", true, true, 1, 0, true}}) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    if (c.g) target.block = c.banked ? banked : block;
    if (c.banked) {
      target.xml["target.xml"] = xml;
      target.aliases = {{13, 17}, {17, 13}}; /* SP is MSP while CONTROL is 0 */
    }
    target.blockWrites = c.G;
    target.mem[0x20] = 0x00;
    target.mem[0x21] = 0xBE; /* BKPT at 0x20000020 */
    ScriptedServer server(std::ref(target));
    Open(server);
    size_t before = 0;
    for (uint32_t call = 0; call < 2; call++) {
      const uint32_t value[8] = {0x20000400u + call, 0x400,      2 - call,   0,
                                 0x20002000,         0x20000021, 0x20000101, 0x01000000};
      before = server.Requests().size();
      ASSERT_EQ(XRELAYARM_WriteRegs(index, value, nullptr, 8), 0);
      ASSERT_EQ(XRELAYARM_Go(), 0) << ErrorTexts().back();
      for (uint32_t i = 0; i < 8; i++) /* xPSR is 25 where there is no block to tell */
        EXPECT_EQ(target.regs[index[i] == 16 && !c.g ? 25 : index[i]], value[i])
            << index[i] << ", call " << call;
      /* what the algorithm leaves behind: the result, a scratch register, the return address */
      target.regs[0] = 0;
      target.regs[3] = 0x77;
      target.regs[15] = 0x20000020;
      server.Push("T05");
      ASSERT_EQ(PollHalted(), 1);
      uint32_t pc = 0, r0 = 1;
      ASSERT_EQ(XRELAYARM_ReadReg(15, &pc), 0) << ErrorTexts().back();
      ASSERT_EQ(XRELAYARM_ReadReg(0, &r0), 0);
      EXPECT_EQ(pc, 0x20000020u);
      EXPECT_EQ(r0, 0u);
    }
    std::vector<std::string> call2 = server.Requests();
    call2.erase(call2.begin(), call2.begin() + static_cast<long>(before));
    size_t gs = 0, ps = 0;
    for (const std::string& q : call2) {
      gs += q[0] == 'G';
      ps += q[0] == 'P';
    }
    EXPECT_EQ(gs, c.gs);
    EXPECT_EQ(ps, c.ps) << "r0, r2, r3 and pc changed";
    XRELAYARM_Close();
  }
}

} // namespace
