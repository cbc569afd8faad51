/* The GDB server of the simulated target: a client of the test speaks the remote serial
   protocol to it in this process, and gdb-multiarch attaches to the server tool. */
#include "SimHarness.h"
#include "tests/GdbPacket.h"
#include "tests/GdbServerProcess.h"
#include "tests/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace xrt;

namespace {

// Every line the library logs through CollectLog accumulates here, so PortIn can find the port the
// server announced; SetUp clears it before opening the library.
std::string g_log;
void CollectLog(const char* text) {
  g_log += std::string(text) + "\n";
}

/* The port named by "GDB server listening on 127.0.0.1:N" in a log, or 0. */
int PortIn(const std::string& log) {
  size_t at = log.find("listening on 127.0.0.1:");
  return at == std::string::npos ? 0 : atoi(log.c_str() + at + strlen("listening on 127.0.0.1:"));
}

// A blocking TCP client for the remote serial protocol; every byte read waits at most 5 s, so a
// silent server turns into "<timeout>" instead of a hang.
class Client {
public:
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // TCP_NODELAY sends single bytes such as "+" and the interrupt byte at once, without waiting
    // to batch them.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  static std::string Frame(const std::string& payload) { return GdbFrame(payload); }
  void Raw(const std::string& bytes) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; the assertion
    // only returns from Raw, so the caller keeps running.
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  /* Sends a packet and gives the reply; console output ("O" packets) goes to console. */
  std::string Ask(const std::string& payload) {
    Raw(Frame(payload));
    return Reply();
  }
  std::string Reply() {
    for (;;) {
      std::string p = Packet();
      // "OK" also starts with 'O', so it is excluded from console output; "O4869" appends 'H' and
      // 'i' and the loop reads the next packet.
      if (p.size() > 1 && p[0] == 'O' && p != "OK") {
        // The i + 1 < size bound skips a trailing unpaired hex digit.
        for (size_t i = 1; i + 1 < p.size(); i += 2)
          console += static_cast<char>(std::stoi(p.substr(i, 2), nullptr, 16));
        continue;
      }
      return p;
    }
  }
  /* The next packet, unescaped; acks are counted. "<timeout>" when nothing comes. */
  std::string Packet() {
    std::string p;
    char c = 0;
    // Anything before '$' is skipped, and the '+' and '-' seen on the way are counted.
    do {
      if (!Byte(c)) return "<timeout>";
      if (c == '+') ++acks;
      if (c == '-') ++naks;
    } while (c != '$');
    while (Byte(c) && c != '#') {
      // An escape is '}' followed by the byte XOR 0x20, so "}]" yields '}' (0x5d ^ 0x20 = 0x7d).
      if (c == '}') {
        Byte(c);
        c = static_cast<char>(c ^ 0x20);
      }
      p += c;
    }
    // The two checksum digits are read and discarded, not verified.
    Byte(c);
    Byte(c);
    // Once no-ack mode is agreed the test clears ack, so no "+" follows a packet.
    if (ack) Raw("+");
    return p;
  }
  bool Connected() const { return fd_ >= 0; }
  void Close() {
    close(fd_);
    fd_ = -1;
  }
  bool Byte(char& c) {
    pollfd pfd{fd_, POLLIN, 0};
    // False on timeout, on error and when the peer has closed (recv returns 0).
    return poll(&pfd, 1, 5000) > 0 && recv(fd_, &c, 1, 0) == 1;
  }

  std::string console;
  int acks = 0, naks = 0;
  bool ack = true;

private:
  int fd_ = -1;
};

// Hex in little-endian byte order, as the protocol sends target words: 0x11223344 gives
// "44332211".
std::string LeWord(uint32_t v) {
  char s[9];
  snprintf(s, sizeof s, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
  return s;
}

// Lower-case hex without leading zeros: (0x20000000, 6) gives "20000000,6".
std::string AddrLen(uint32_t addr, uint32_t len) {
  char s[32];
  snprintf(s, sizeof s, "%x,%x", addr, len);
  return s;
}

constexpr uint32_t kRam = 0x20000000u, kFlashKey = 0x40022004u, kFlashCtrl = 0x40022010u;

/* A chip whose vector table says SP 0x20001000, reset at 0x08000100. */
class GdbChip : public SimTest {
protected:
  void SeedVectors() {
    // 64 KiB of erased flash (0xFF) whose first two words are the initial SP and the reset vector;
    // 0x08000101 has the Thumb bit set, so reset lands at 0x08000100.
    std::vector<uint8_t> image(0x10000, 0xFF);
    const uint32_t vectors[2] = {0x20001000u, 0x08000101u};
    memcpy(image.data(), vectors, sizeof vectors);
    SeedFlashImage(123456, image);
  }
};

class GdbServer : public GdbChip {
protected:
  // The vectors are seeded before the library opens, and the server's port is read from the log
  // rather than fixed.
  void SetUp() override {
    SimTest::SetUp();
    Configure("");
    SeedVectors();
    g_log.clear();
    const char* err = XRELAYARM_OpenEx(&CollectLog, &CollectError);
    ASSERT_EQ(err, nullptr) << err;
    char text[256] = "";
    ASSERT_EQ(XRELAYARM_ExecCommand("SimGdbServer = 0", text, sizeof text), 0) << text;
    ASSERT_GT(PortIn(g_log), 0) << g_log;
    ASSERT_TRUE(c_.Connect(PortIn(g_log)));
  }
  void TearDown() override {
    // Detaches only if the test has not closed the socket itself.
    if (c_.Connected()) c_.Ask("D");
    SimTest::TearDown();
  }
  /* Writes Thumb code into RAM and points the PC at it. */
  void Load(const std::vector<uint16_t>& code) { Load(code, c_); }
  // Each halfword keeps the first four digits of LeWord, so 0x3001 becomes "0130"; the length is
  // two bytes per halfword, and "Pf" sets register 15, the pc.
  void Load(const std::vector<uint16_t>& code, Client& c) {
    std::string hex;
    for (uint16_t h : code)
      hex += LeWord(h).substr(0, 4);
    ASSERT_EQ(c.Ask("M" + AddrLen(kRam, static_cast<uint32_t>(code.size() * 2)) + ":" + hex), "OK");
    ASSERT_EQ(c.Ask("Pf=" + LeWord(kRam)), "OK");
  }
  std::string Pc() { return c_.Ask("pf"); }

  Client c_;
};

TEST_F(GdbServer, AnswersQueriesRegistersAndMemory) {
  EXPECT_NE(c_.Ask("qSupported:swbreak+;hwbreak+").find("PacketSize=4000"), std::string::npos);
  EXPECT_EQ(c_.Ask("?"), "S05") << "the core is halted at attach";
  // Asking for 0x3fff bytes fits the whole description in one reply; a small window at offset 0x10
  // shows the 'm' form.
  std::string xml = c_.Ask("qXfer:features:read:target.xml:0,3fff");
  ASSERT_FALSE(xml.empty());
  EXPECT_EQ(xml[0], 'l') << "the description in one piece";
  for (const char* part : {"org.gnu.gdb.arm.m-profile", "name=\"pc\" bitsize=\"32\" regnum=\"15\"",
                           "name=\"xpsr\" bitsize=\"32\" regnum=\"16\"", "org.gnu.gdb.arm.m-system",
                           "name=\"d15\" bitsize=\"64\"", "name=\"fpscr\""})
    EXPECT_NE(xml.find(part), std::string::npos) << part;
  EXPECT_EQ(c_.Ask("qXfer:features:read:target.xml:10,8")[0], 'm') << "a part, more to come";

  const struct {
    std::string ask, reply;
  } cases[] = {
      {"m1ffff7e0,2", "4000"},         /* flash size in KB */
      {"m1ffff7e8,4", LeWord(123456)}, /* the unique ID begins with the S/N */
      {"P0=" + LeWord(0x11223344), "OK"},
      {"p0", LeWord(0x11223344)},
      {"P17=0000803f0000803f", "OK"}, /* d0: S0 and S1 */
      {"p17", "0000803f0000803f"},
      {"M20000010,4:deadbeef", "OK"},
      {"m20000010,4", "deadbeef"},
      {"m20000010,0", ""},
      {"m40030000,4", "E01"}, /* nothing answers there */
      {"m2000xx10,4", "E01"},
      {"M20000010,4:dead", "E01"}, /* fewer bytes than the length */
      {"p99", "E01"},
      {"vMustReplyEmpty", ""},
      {"Z2,20000000,4", ""}, /* watchpoints are not offered */
  };
  for (const auto& t : cases)
    EXPECT_EQ(c_.Ask(t.ask), t.reply) << t.ask;

  /* binary X: the escaped bytes arrive as they were */
  const std::string raw = std::string("\x7d\x23\x24\x2a\x00\x01", 6);
  // Each of 0x7d, 0x23, 0x24 and 0x2a goes out as '}' and the byte XOR 0x20, so '#' becomes
  // "}\x03"; the m read afterwards shows the unescaped bytes.
  std::string escaped;
  for (char ch : raw)
    escaped += ch == 0x7d || ch == 0x23 || ch == 0x24 || ch == 0x2a
                   ? std::string{'}', static_cast<char>(ch ^ 0x20)}
                   : std::string(1, ch);
  EXPECT_EQ(c_.Ask("X20000020,6:" + escaped), "OK");
  EXPECT_EQ(c_.Ask("m20000020,6"), "7d23242a0001");

  std::string regs = c_.Ask("g");
  // 23 registers of 4 bytes, 16 of 8 bytes and one more 4-byte word, two hex digits a byte: (92 +
  // 128 + 4) * 2 = 448 characters.
  EXPECT_EQ(regs.size(), (23u * 4 + 16 * 8 + 4) * 2);
  EXPECT_EQ(regs.substr(0, 8), LeWord(0x11223344));
}

TEST_F(GdbServer, FlashWritesGoThroughTheFlashController) {
  // The write is accepted but the cell still reads erased; only after the two key words and the
  // program bit in the control register does an X write stick, and rewriting 0000 leaves 3412.
  EXPECT_EQ(c_.Ask("M8000400,2:3412"), "OK") << "a locked controller takes the write without effect";
  EXPECT_EQ(c_.Ask("m8000400,2"), "ffff");
  for (uint32_t key : {0x45670123u, 0xCDEF89ABu})
    ASSERT_EQ(c_.Ask("M" + AddrLen(kFlashKey, 4) + ":" + LeWord(key)), "OK");
  ASSERT_EQ(c_.Ask("M" + AddrLen(kFlashCtrl, 4) + ":" + LeWord(1)), "OK"); /* program */
  EXPECT_EQ(c_.Ask("X8000400,2:" + std::string("\x34\x12", 2)), "OK");
  EXPECT_EQ(c_.Ask("m8000400,2"), "3412");
  EXPECT_EQ(c_.Ask("M8000400,2:0000"), "OK");
  EXPECT_EQ(c_.Ask("m8000400,2"), "3412") << "a programmed cell keeps its value";
}

TEST_F(GdbServer, RunControlBreakpointsStepAndReset) {
  /* 0: adds r0, #1   2: adds r0, #1   4: bkpt */
  Load({0x3001, 0x3001, 0xBE00});
  // With r0 at 0, the two adds make 2 before bkpt stops the core at kRam + 4.
  ASSERT_EQ(c_.Ask("P0=" + LeWord(0)), "OK");
  EXPECT_EQ(c_.Ask("c"), "S05");
  EXPECT_EQ(c_.Ask("p0"), LeWord(2));
  EXPECT_EQ(Pc(), LeWord(kRam + 4));

  /* 0: adds r0, #1   2: b 0 -- a loop that only a breakpoint or the interrupt byte ends */
  Load({0x3001, 0xE7FD});
  // The breakpoint at kRam + 2 stops before the branch; once it is removed, a step runs the branch
  // back to kRam.
  EXPECT_EQ(c_.Ask("Z1,20000002,2"), "OK");
  EXPECT_EQ(c_.Ask("c"), "S05");
  EXPECT_EQ(Pc(), LeWord(kRam + 2));
  EXPECT_EQ(c_.Ask("z1,20000002,2"), "OK");
  EXPECT_EQ(c_.Ask("s"), "S05") << "a step over the branch";
  EXPECT_EQ(Pc(), LeWord(kRam));
  EXPECT_EQ(c_.Ask("s"), "S05");
  EXPECT_EQ(Pc(), LeWord(kRam + 2));

  // Sent without waiting, because a running continue replies only when the core stops; the Asks
  // after it are answered meanwhile.
  c_.Raw(Client::Frame("c"));
  EXPECT_EQ(c_.Ask("m1ffff7e0,2"), "4000") << "memory is served while the core runs";
  EXPECT_EQ(c_.Ask("M20000100,2:3412"), "OK");
  EXPECT_EQ(c_.Ask("m20000100,2"), "3412");
  EXPECT_EQ(c_.Ask("p0"), "E01") << "registers only while halted";
  EXPECT_EQ(c_.Ask("c"), "E01") << "it runs already";
  // The interrupt byte goes unframed, and Reply collects the stop reply still owed to the
  // continue.
  c_.Raw("\x03");
  EXPECT_EQ(c_.Reply(), "S02") << "the interrupt byte halts the core";
  EXPECT_EQ(c_.Ask("?"), "S02");

  // Six breakpoints at kRam + 0x100 through kRam + 0x10a use every unit, so a seventh gets E02
  // until one is removed.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(c_.Ask("Z0," + AddrLen(kRam + 0x100 + 2 * i, 2)), "OK") << i;
  EXPECT_EQ(c_.Ask("Z0,20000200,2"), "E02") << "six units";
  EXPECT_EQ(c_.Ask("z0,20000100,2"), "OK");
  EXPECT_EQ(c_.Ask("Z0,20000200,2"), "OK") << "a removed breakpoint frees its unit";

  // The monitor command travels hex-encoded; its text arrives as O packets into console before the
  // final reply.
  EXPECT_EQ(c_.Ask("qRcmd," + GdbHex(std::string("reset halt"))), "OK");
  EXPECT_EQ(Pc(), LeWord(0x08000100)) << "from the vector table";
  // Register 13 is sp, loaded from the first vector word.
  EXPECT_EQ(c_.Ask("p0d"), LeWord(0x20001000));
  EXPECT_NE(c_.console.find("Target reset and halted"), std::string::npos);
  EXPECT_EQ(c_.Ask("qRcmd," + GdbHex(std::string("erase all"))), "E01");
  EXPECT_NE(c_.console.find("Unknown monitor command \"erase all\""), std::string::npos);
}

/* A client that detaches during a run leaves the core running; one that goes away halts it. */
TEST_F(GdbServer, LeavingDuringARun) {
  // Polls up to 200 times at 10 ms, about 2 s, and returns the last value read, so a mismatch
  // shows what state the core was left in.
  auto waitHalted = [](int want) {
    int halted = -1;
    for (int i = 0; i < 200 && (halted = XRELAYARM_IsHalted()) != want; ++i)
      usleep(10000);
    return halted;
  };
  Load({0x3001, 0xE7FD});
  c_.Raw(Client::Frame("c"));
  // A detach while the continue is still pending is answered with OK.
  EXPECT_EQ(c_.Ask("D"), "OK");
  EXPECT_EQ(waitHalted(0), 0) << "detached: the core runs on";
  c_.Close();

  Client second;
  ASSERT_TRUE(second.Connect(PortIn(g_log)));
  EXPECT_EQ(second.Ask("?"), "S05") << "a client that attaches finds the core halted";
  Load({0x3001, 0xE7FD}, second);
  second.Raw(Client::Frame("c"));
  // Closing without D is the client going away, after which the server halts the core.
  second.Close();
  EXPECT_EQ(waitHalted(1), 1) << "a client that goes away during a run leaves the core halted";
}

TEST_F(GdbServer, FaultStopsTheCoreWithItsText) {
  Load({0x6800}); /* ldr r0, [r0] */
  // 0x40030000 is where the memory table expects E01, so the load faults; the stop reply is S0b
  // and the address shows in the console text.
  ASSERT_EQ(c_.Ask("P0=" + LeWord(0x40030000)), "OK");
  EXPECT_EQ(c_.Ask("c"), "S0b");
  EXPECT_NE(c_.console.find("0x40030000"), std::string::npos) << c_.console;
}

TEST_F(GdbServer, AcksChecksumsAndOversizedPackets) {
  // Checksum 00 is wrong: the server sends '-' and no reply, then '+' for the good frame, and
  // Packet counts both before the '$'.
  c_.Raw("$m1ffff7e0,2#00"); /* a wrong checksum is refused and not answered */
  c_.Raw(Client::Frame("m1ffff7e0,2"));
  EXPECT_EQ(c_.Packet(), "4000");
  EXPECT_EQ(c_.naks, 1);
  EXPECT_EQ(c_.acks, 1);

  // 0x2001 bytes take 0x4002 hex digits, past PacketSize 0x4000, so the write gets E03 and a read
  // of the same length gets E01.
  EXPECT_EQ(c_.Ask("M20000000,2001:" + std::string(0x4002, '0')), "E03") << "longer than PacketSize";
  EXPECT_EQ(c_.Ask("m20000000,2001"), "E01") << "a reply longer than PacketSize";

  EXPECT_EQ(c_.Ask("QStartNoAckMode"), "OK");
  c_.ack = false;
  // The count is taken after the OK, so any '+' the server sent later would raise it.
  int acks = c_.acks;
  EXPECT_EQ(c_.Ask("m1ffff7e0,2"), "4000");
  EXPECT_EQ(c_.acks, acks) << "no acks after no-ack mode";
}

/* ---- gdb-multiarch against the server tool ----------------------------------------------- */

std::string Shell(const std::string& command) {
  std::string out;
  // Returns the command's stdout, or an empty string if popen fails; callers add 2>&1 to capture
  // stderr.
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f))
    out.append(buf, n);
  pclose(f);
  return out;
}

class GdbMultiarch : public GdbChip {};

TEST_F(GdbMultiarch, AttachesReadsARegisterAndMemoryAndDetaches) {
  if (system("command -v gdb-multiarch >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "gdb-multiarch is not installed";
  // The tool runs in its own process with the configuration named by XRELAY_SIM_CONFIG, which must
  // carry the free port.
  int port = FreePort();
  Configure("GdbPort = " + std::to_string(port));
  SeedVectors();
  GdbServerProcess server(XRELAY_GDBSERVER_TOOL, {"--config", getenv("XRELAY_SIM_CONFIG")});
  ASSERT_EQ(server.Port, port) << server.Out;
  // timeout 60 bounds a gdb that never returns; -nx skips init files so local settings cannot
  // change the output.
  std::string out =
      Shell("timeout 60 gdb-multiarch -batch -nx -ex 'set architecture arm' -ex 'target extended-remote "
            "127.0.0.1:" +
            std::to_string(port) +
            "' -ex 'p/x $sp' -ex 'x/wx 0x1FFFF7E8' -ex 'monitor reset halt' -ex 'p/x $pc' -ex detach 2>&1");
  EXPECT_NE(out.find("= 0x20001000"), std::string::npos) << out;
  // 0x0001e240 is 123456, the value seeded with the flash image.
  EXPECT_NE(out.find("0x1ffff7e8:\t0x0001e240"), std::string::npos) << out;
  // gdb prints the pc without leading zeros.
  EXPECT_NE(out.find("= 0x8000100"), std::string::npos) << out;
  EXPECT_NE(out.find("detached"), std::string::npos) << out;
  // Stop returning 0 shows the tool was still serving after the detach.
  EXPECT_EQ(server.Stop(), 0) << "the server serves on after the detach and ends when terminated";
}

TEST_F(GdbMultiarch, ToolRefusesWhatItCannotServe) {
  // 70000 lies outside the 16-bit TCP port range; "echo rc=$?" appends the tool's exit status so
  // the test can check it is 1.
  Configure("");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "give --port or set GdbPort"},
      {{"--port", "70000"}, "invalid value \"70000\""},
  };
  for (const auto& t : cases) {
    std::string cmd = std::string(XRELAY_GDBSERVER_TOOL);
    for (const auto& a : t.args)
      cmd += " " + a;
    std::string out = Shell(cmd + " 2>&1; echo rc=$?");
    EXPECT_NE(out.find(t.says), std::string::npos) << out;
    EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  }
}

} // namespace
