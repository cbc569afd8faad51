/*
 * GdbServer.cpp - the GDB remote serial protocol server for the simulated target.
 */
#include "xrelay/servers/GdbServer.h"

#include "xrelay/servers/LoopbackServer.h"
#include "xrelay/util/Util.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace xr {
namespace {

/* The largest packet the server takes, in bytes between '$' and '#'. */
constexpr size_t kPacketSize = 0x4000;
/* How long a client may stall in the middle of a packet. */
constexpr int kPacketTimeoutMs = 10000;
// Breakpoint hands out unit indexes 0 to 5 only, so a seventh Z0 or Z1 while all six are set is
// answered with E02.
constexpr int kMaxBreakpoints = 6;
/* The address a free breakpoint unit watches: nothing executes there. */
constexpr uint32_t kNoBreakpoint = 0xFFFFFFFEu;

/* The target description: GDB's register numbers, and the library's index of each. */
struct GdbReg {
  // The name GDB shows, written unchanged into the target description.
  const char* name;
  // Either 32 or 64. It sets the number of hex digits a register takes in g, p and G, and whether
  // a second library register is read or written for it.
  uint32_t bits;
  uint32_t index; /* for d0..d15: the index of the low single */
  // The type attribute of the register in the target description.
  const char* type;
};
// The position in this array is GDB's register number: TargetXml writes it as regnum, and p, P, g
// and G use it. Reordering entries therefore changes what a client reads. For example, d3 reads
// library register 39 as its low word and 40 as its high word.
constexpr GdbReg kRegs[] = {
    {"r0", 32, 0, "uint32"},         {"r1", 32, 1, "uint32"},        {"r2", 32, 2, "uint32"},
    {"r3", 32, 3, "uint32"},         {"r4", 32, 4, "uint32"},        {"r5", 32, 5, "uint32"},
    {"r6", 32, 6, "uint32"},         {"r7", 32, 7, "uint32"},        {"r8", 32, 8, "uint32"},
    {"r9", 32, 9, "uint32"},         {"r10", 32, 10, "uint32"},      {"r11", 32, 11, "uint32"},
    {"r12", 32, 12, "uint32"},       {"sp", 32, 13, "data_ptr"},     {"lr", 32, 14, "uint32"},
    {"pc", 32, 15, "code_ptr"},      {"xpsr", 32, 16, "uint32"},     {"msp", 32, 17, "data_ptr"},
    {"psp", 32, 18, "data_ptr"},     {"primask", 32, 24, "uint32"},  {"basepri", 32, 25, "uint32"},
    {"faultmask", 32, 26, "uint32"}, {"control", 32, 27, "uint32"},  {"d0", 64, 33, "ieee_double"},
    {"d1", 64, 35, "ieee_double"},   {"d2", 64, 37, "ieee_double"},  {"d3", 64, 39, "ieee_double"},
    {"d4", 64, 41, "ieee_double"},   {"d5", 64, 43, "ieee_double"},  {"d6", 64, 45, "ieee_double"},
    {"d7", 64, 47, "ieee_double"},   {"d8", 64, 49, "ieee_double"},  {"d9", 64, 51, "ieee_double"},
    {"d10", 64, 53, "ieee_double"},  {"d11", 64, 55, "ieee_double"}, {"d12", 64, 57, "ieee_double"},
    {"d13", 64, 59, "ieee_double"},  {"d14", 64, 61, "ieee_double"}, {"d15", 64, 63, "ieee_double"},
    {"fpscr", 32, 32, "int"},
};
// 40 entries. A g reply is 23 × 8 + 16 × 16 + 8 = 448 hex digits.
constexpr uint32_t kNumRegs = sizeof(kRegs) / sizeof(kRegs[0]);

std::string TargetXml() {
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                    "<target version=\"1.0\">\n<architecture>arm</architecture>\n";
  // Emits one feature holding kRegs[first..last] inclusive. Registers 17 to 22 (msp to control)
  // get the system group.
  auto feature = [&](const char* name, uint32_t first, uint32_t last) {
    xml += Format("<feature name=\"%s\">\n", name);
    for (uint32_t i = first; i <= last; ++i)
      xml += Format("<reg name=\"%s\" bitsize=\"%u\" regnum=\"%u\" type=\"%s\"%s/>\n", kRegs[i].name,
                    kRegs[i].bits, i, kRegs[i].type, i >= 17 && i <= 22 ? " group=\"system\"" : "");
    xml += "</feature>\n";
  };
  // The three ranges must cover kRegs exactly once and in order: 0 to 16, 17 to 22, then 23 to the
  // last entry.
  feature("org.gnu.gdb.arm.m-profile", 0, 16);
  feature("org.gnu.gdb.arm.m-system", 17, 22);
  feature("org.gnu.gdb.arm.vfp", 23, kNumRegs - 1);
  xml += "</target>\n";
  return xml;
}

// Returns -1 for any non-hex character, and every caller tests for it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case digits per byte, high nibble first: 0xA5 becomes "a5".
std::string ToHex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

// An odd length or any non-hex digit gives false. After a bad digit, out may hold the bytes
// decoded so far, so callers must not use it on false.
bool FromHex(std::string_view hex, std::vector<uint8_t>& out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

/* A hexadecimal number up to the end of text or one of the stop characters; pos moves past it. */
bool ParseHex(std::string_view text, size_t& pos, uint32_t& value, const char* stops) {
  // With an empty stops string, the number runs to the end of text.
  size_t start = pos;
  uint64_t v = 0;
  while (pos < text.size() && !strchr(stops, text[pos])) {
    int d = HexDigit(text[pos]);
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
    // Leading zeros are accepted, but a value over 32 bits is rejected at once: "100000000" fails
    // on its ninth digit.
    if (v > 0xFFFFFFFFu) return false;
    ++pos;
  }
  value = static_cast<uint32_t>(v);
  // An empty number is false. For example, "1f,4" with stops "," gives 0x1f and leaves pos at 2,
  // on the comma.
  return pos > start;
}

/* "addr,len" at the start of args; pos then stands behind it. */
bool ParseAddrLen(std::string_view args, size_t& pos, uint32_t& addr, uint32_t& len) {
  // For "20000000,10:ab", addr is 0x20000000, len is 0x10 and pos stops on the colon. The length
  // also ends at '#' or at the end of args.
  pos = 0;
  if (!ParseHex(args, pos, addr, ",") || pos >= args.size()) return false;
  // Steps over the comma; a missing comma fails above.
  ++pos;
  return ParseHex(args, pos, len, ":#");
}

// Little-endian, as GDB expects register bytes: v = 0x12345678 with 32 bits gives "78563412".
void PutLe(std::string& out, uint64_t v, uint32_t bits) {
  uint8_t b[8];
  for (uint32_t i = 0; i < bits / 8; ++i)
    b[i] = static_cast<uint8_t>(v >> (8 * i));
  out += ToHex(b, bits / 8);
}

// Serves one client connection. Serve loops Next then Handle, and Resume runs the same Next and
// Handle while the core runs.
class Session {
public:
  Session(int fd, GdbTarget& target, const std::atomic<bool>& stop) : fd_(fd), t_(target), stop_(stop) {}
  void Serve();

private:
  // What Next found in the byte stream: a whole packet, the 0x03 interrupt byte between packets,
  // or the end of the connection.
  enum class Got { Packet, Interrupt, Closed };
  Got Next(std::string& packet);
  bool ReadByte(uint8_t& b, int timeoutMs);
  bool Send(const std::string& payload);
  bool SendRaw(const std::string& bytes);
  /* Handles one packet; false ends the session. */
  bool Handle(const std::string& p);
  std::string StopReply(const std::string& fault, bool interrupted);
  std::string Resume(bool step);
  std::string ReadRegText(uint32_t n, bool& ok);
  std::string WriteRegValue(uint32_t n, const uint8_t* bytes);
  std::string Monitor(const std::string& cmd);
  std::string Breakpoint(bool set, std::string_view args);
  /* Console output: only while the client waits for a stop reply or a monitor command. */
  void Console(const std::string& text);

  int fd_;
  GdbTarget& t_;
  const std::atomic<bool>& stop_;
  // Stays true until QStartNoAckMode. While true, each packet is answered with '+' or '-', and
  // sent packets are kept for resending.
  bool ack_ = true;
  bool ended_ = false; /* the client left during a run */
  // The last framed packet, resent whole when the client answers '-'. It stays empty in no-ack
  // mode.
  std::string lastSent_;
  // The bytes of the last recv, with inPos_ as the next unread one. ReadByte drains these before
  // it polls the socket again, and Resume peeks at them.
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  // Answers '?'. It starts as S05 because Attach halts the core.
  std::string lastStop_ = "S05";
  // The session's record of which core unit holds which address. bpSet_ decides whether a unit is
  // free, and bp_ may keep a stale address after a clear.
  uint32_t bp_[kMaxBreakpoints] = {};
  bool bpSet_[kMaxBreakpoints] = {};
};

// A negative timeout waits for ever. Polling in slices of at most 200 ms lets stop_ end the wait
// within about 200 ms.
bool Session::ReadByte(uint8_t& b, int timeoutMs) {
  if (inPos_ < in_.size()) {
    b = in_[inPos_++];
    return true;
  }
  for (int waited = 0;;) {
    if (stop_) return false;
    pollfd pfd{fd_, POLLIN, 0};
    // With a timeout of 10000 this makes 50 slices of 200 ms. With 0, the slice is 0, so a single
    // empty poll returns false.
    int slice = timeoutMs < 0 ? 200 : std::min(200, timeoutMs - waited);
    int r = poll(&pfd, 1, slice);
    // An interrupted poll is retried without counting the time.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) {
      waited += slice;
      if (timeoutMs >= 0 && waited >= timeoutMs) return false;
      continue;
    }
    uint8_t buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // 0 means the peer closed, and both that and an error end the read.
    if (n <= 0) return false;
    // The buffer is refilled only once it is empty, so no unread byte is overwritten.
    in_.assign(buf, buf + n);
    inPos_ = 0;
    b = in_[inPos_++];
    return true;
  }
}

Session::Got Session::Next(std::string& packet) {
  for (;;) {
    uint8_t c = 0;
    if (!ReadByte(c, -1)) return Got::Closed;
    // The interrupt byte counts only between packets; inside a packet it is just data.
    if (c == 0x03) return Got::Interrupt;
    if (c == '-' && !lastSent_.empty()) {
      if (!SendRaw(lastSent_)) return Got::Closed;
      continue;
    }
    if (c != '$') continue; /* acks and noise between packets */
    packet.clear();
    uint8_t sum = 0;
    // Bytes past kPacketSize are still added to the checksum but not stored, so the checksum test
    // covers the whole packet.
    bool tooLong = false;
    for (;;) {
      if (!ReadByte(c, kPacketTimeoutMs)) return Got::Closed;
      if (c == '#') break;
      sum = static_cast<uint8_t>(sum + c);
      if (packet.size() < kPacketSize)
        packet += static_cast<char>(c);
      else
        tooLong = true;
    }
    uint8_t h = 0, l = 0;
    if (!ReadByte(h, kPacketTimeoutMs) || !ReadByte(l, kPacketTimeoutMs)) return Got::Closed;
    int hi = HexDigit(static_cast<char>(h)), lo = HexDigit(static_cast<char>(l));
    // The two checksum characters are case-insensitive hex, and they must equal the modulo-256 sum
    // of every byte between '$' and '#'.
    bool good = hi >= 0 && lo >= 0 && (hi << 4 | lo) == sum;
    if (ack_ && !SendRaw(good ? "+" : "-")) return Got::Closed;
    // Without acks, a packet with a bad checksum is handled as it stands, since no '-' can ask for
    // it again.
    if (!good && ack_) continue;  /* the client sends it again */
    // This marker byte makes Handle answer E03.
    if (tooLong) packet = "\x01"; /* answered with an error */
    return Got::Packet;
  }
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE.
bool Session::SendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Escapes '$', '#', '}' and '*' as '}' followed by the byte XOR 0x20. The checksum covers the
// escaped bytes, so '#' (0x23) goes out as "}" and 0x03.
bool Session::Send(const std::string& payload) {
  std::string out = "$";
  uint8_t sum = 0;
  for (char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      out += '}';
      sum = static_cast<uint8_t>(sum + '}');
      c = static_cast<char>(c ^ 0x20);
    }
    out += c;
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  }
  out += Format("#%02x", sum);
  lastSent_ = ack_ ? out : std::string();
  return SendRaw(out);
}

// Sends an O packet with the hex of text plus a newline. A send failure is ignored here and shows
// up at the next Send.
void Session::Console(const std::string& text) {
  std::string line = text + "\n";
  Send("O" + ToHex(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

// Fault text reaches the client's console before the stop reply, and lastStop_ keeps the reply for
// later '?' packets.
std::string Session::StopReply(const std::string& fault, bool interrupted) {
  if (!fault.empty()) {
    Console(fault);
    lastStop_ = "S0b"; /* SIGSEGV */
  } else {
    lastStop_ = interrupted ? "S02" : "S05"; /* SIGINT, SIGTRAP */
  }
  return lastStop_;
}

std::string Session::Resume(bool step) {
  std::string err, fault;
  // A failed Go or Step is reported as a stop with signal 0b, and its error text goes to the
  // console.
  if ((step ? t_.Step(err) : t_.Go(err)) != 0) return StopReply(err, false);
  for (unsigned spins = 0;; ++spins) {
    int r = t_.Poll(fault, err);
    if (r < 0) return StopReply(err, false);
    if (r == 1) return StopReply(fault, false);
    /* A core that runs on for long lets the host breathe between its slices. */
    pollfd pfd{fd_, POLLIN, 0};
    // For the first 2000 spins the socket is checked without waiting, and after that with a 1 ms
    // wait per spin.
    bool ready = inPos_ < in_.size() || poll(&pfd, 1, spins < 2000 ? 0 : 1) > 0;
    uint8_t c = 0;
    // ReadByte fails here only when the peer closed or errored, because the data was already
    // ready.
    if (stop_ || (ready && !ReadByte(c, 0))) { /* the client went away: the core halts */
      t_.Halt();
      ended_ = true;
      return "";
    }
    if (!ready) continue;
    if (c == 0x03) {
      t_.Halt();
      return StopReply("", true);
    }
    // Acks and stray bytes while running are skipped.
    if (c != '$') continue; /* acks */
    /* Memory and breakpoints are served while the core runs, as a probe reaches them; registers
       and run control answer errors until it stops. D leaves it running. */
    --inPos_;
    std::string p;
    Got g = Next(p);
    if (g == Got::Interrupt) {
      t_.Halt();
      return StopReply("", true);
    }
    if (g == Got::Closed ||
        (!p.empty() && strchr("csvG", p[0]) && p != "vMustReplyEmpty" ? !Send("E01") : !Handle(p))) {
      ended_ = true;
      return "";
    }
  }
}

// A 64-bit register reads index then index + 1, with the second as the high word. On failure it
// gives one 'x' per hex digit, for example "xxxxxxxx" for 32 bits, which GDB shows as unavailable.
std::string Session::ReadRegText(uint32_t n, bool& ok) {
  const GdbReg& r = kRegs[n];
  std::string err;
  uint32_t lo = 0, hi = 0;
  ok = t_.ReadReg(r.index, lo, err) == 0 && (r.bits == 32 || t_.ReadReg(r.index + 1, hi, err) == 0);
  if (!ok) return std::string(r.bits / 4, 'x');
  std::string out;
  PutLe(out, static_cast<uint64_t>(hi) << 32 | lo, r.bits);
  return out;
}

std::string Session::WriteRegValue(uint32_t n, const uint8_t* b) {
  const GdbReg& r = kRegs[n];
  auto word = [&](int at) {
    // The top byte is widened before the shift by 24, so a byte of 0x80 or more does not shift
    // into the sign bit of int.
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                 static_cast<uint32_t>(b[at + 3]) << 24);
  };
  std::string err;
  if (t_.WriteReg(r.index, word(0), err) != 0 ||
      (r.bits == 64 && t_.WriteReg(r.index + 1, word(4), err) != 0))
    return "E01";
  return "OK";
}

std::string Session::Monitor(const std::string& cmd) {
  // Trimmed, then matched exactly: "reset  halt" with two spaces is unknown.
  std::string c = Trim(cmd), err;
  if (c == "reset halt" || c == "reset") {
    bool halt = c == "reset halt";
    if (t_.Reset(halt, err) != 0) {
      Console(err);
      return "E01";
    }
    Console(halt ? "Target reset and halted" : "Target reset and running");
    // A plain reset also sets S05, like reset halt.
    lastStop_ = "S05";
    return "OK";
  }
  if (c == "halt") {
    t_.Halt();
    return "OK";
  }
  Console(Format("Unknown monitor command \"%s\": the server knows \"reset halt\", \"reset\" and \"halt\"",
                 c.c_str()));
  return "E01";
}

std::string Session::Breakpoint(bool set, std::string_view args) {
  /* "type,addr,kind": software and hardware breakpoints both take a unit of the core. */
  if (args.size() < 2 || (args[0] != '0' && args[0] != '1') || args[1] != ',') return "";
  size_t pos = 2;
  uint32_t addr = 0;
  if (!ParseHex(args, pos, addr, ",")) return "E01";
  std::string err;
  int unit = -1;
  for (int i = 0; i < kMaxBreakpoints; ++i)
    if (set ? !bpSet_[i] && unit < 0 : bpSet_[i] && bp_[i] == addr) unit = i;
  // Clearing an address with no breakpoint is OK.
  if (unit < 0) return set ? "E02" : "OK"; /* all units of the core are in use */
  // A cleared unit is pointed at kNoBreakpoint instead of being switched off. The session state
  // changes only after the target accepts the call.
  if (t_.SetBreakpoint(static_cast<uint32_t>(unit), set ? addr : kNoBreakpoint, err) != 0) return "E01";
  bpSet_[unit] = set;
  bp_[unit] = addr;
  return "OK";
}

bool Session::Handle(const std::string& p) {
  std::string err;
  // Everything after the command letter, or empty for an empty packet.
  std::string_view args = std::string_view(p).substr(std::min<size_t>(1, p.size()));
  std::string reply;
  switch (p.empty() ? '\0' : p[0]) {
  case '\x01':
    reply = "E03"; /* longer than the PacketSize offered */
    break;
  case '?':
    reply = lastStop_;
    break;
  case 'H':
  // Any thread selection is accepted.
  case 'T':
    reply = "OK";
    break;
  case 'g': {
    bool ok = true;
    // ok is not checked, so unreadable registers appear as 'x' digits inside a normal reply.
    for (uint32_t n = 0; n < kNumRegs; ++n)
      reply += ReadRegText(n, ok);
    break;
  }
  case 'G': {
    std::vector<uint8_t> bytes;
    if (!FromHex(args, bytes)) {
      reply = "E01";
      break;
    }
    reply = "OK";
    size_t at = 0;
    // Only as many registers are written as whole bytes cover: 20 bytes write r0 to r4. The reply
    // keeps the last error.
    for (uint32_t n = 0; n < kNumRegs && at + kRegs[n].bits / 8 <= bytes.size(); at += kRegs[n].bits / 8, ++n)
      if (std::string r = WriteRegValue(n, bytes.data() + at); r != "OK") reply = r;
    break;
  }
  case 'p': {
    size_t pos = 0;
    uint32_t n = 0;
    bool ok = false;
    // The number runs to the end of the packet, so "p1f" reads register 31 (d4).
    if (!ParseHex(args, pos, n, "") || n >= kNumRegs) {
      reply = "E01";
      break;
    }
    reply = ReadRegText(n, ok);
    if (!ok) reply = "E01";
    break;
  }
  case 'P': {
    size_t pos = 0;
    uint32_t n = 0;
    std::vector<uint8_t> bytes;
    // Takes "n=value", where the value must be exactly 4 or 8 bytes, matching the register.
    if (!ParseHex(args, pos, n, "=") || n >= kNumRegs || pos >= args.size() ||
        !FromHex(args.substr(pos + 1), bytes) || bytes.size() != kRegs[n].bits / 8) {
      reply = "E01";
      break;
    }
    reply = WriteRegValue(n, bytes.data());
    break;
  }
  case 'm': {
    size_t pos = 0;
    uint32_t addr = 0, len = 0;
    // (0x4000 − 4) / 2 = 8190 bytes at most, so the hex reply of 16380 digits fits in PacketSize.
    if (!ParseAddrLen(args, pos, addr, len) || len > (kPacketSize - 4) / 2) {
      reply = "E01";
      break;
    }
    std::vector<uint8_t> data(len);
    // A zero length replies with an empty payload and makes no target access.
    reply = len == 0 || t_.ReadMem(addr, len, data.data(), err) == 0 ? ToHex(data.data(), len) : "E01";
    break;
  }
  case 'M':
  case 'X': {
    size_t pos = 0;
    uint32_t addr = 0, len = 0;
    std::vector<uint8_t> data;
    bool ok = ParseAddrLen(args, pos, addr, len) && pos < args.size() && args[pos] == ':';
    if (ok && p[0] == 'M') {
      ok = FromHex(args.substr(pos + 1), data);
    } else if (ok) {
      for (size_t i = pos + 1; i < args.size(); ++i) {
        uint8_t c = static_cast<uint8_t>(args[i]);
        // An escaped byte is '}' followed by the byte XOR 0x20. A lone '}' at the very end is
        // taken as is.
        if (c == '}' && i + 1 < args.size()) c = static_cast<uint8_t>(args[++i] ^ 0x20);
        data.push_back(c);
      }
    }
    // The decoded byte count must equal len in both M and X.
    if (!ok || data.size() != len) {
      reply = "E01";
      break;
    }
    reply = len == 0 || t_.WriteMem(addr, len, data.data(), err) == 0 ? "OK" : "E01";
    break;
  }
  case 'c':
  case 's': {
    size_t pos = 0;
    uint32_t addr = 0;
    if (!args.empty()) {
      // A resume address is written to the PC (library index 15) before the core runs.
      if (!ParseHex(args, pos, addr, "") || t_.WriteReg(15, addr, err) != 0) {
        reply = "E01";
        break;
      }
    }
    reply = Resume(p[0] == 's');
    // The client left during the run, so nothing more is sent.
    if (ended_) return false;
    break;
  }
  case 'Z':
  case 'z':
    reply = Breakpoint(p[0] == 'Z', args);
    break;
  case 'D':
    // The session ends without halting the core, which keeps running.
    Send("OK");
    return false;
  case 'k':
    return false;
  case 'q':
  case 'Q':
    if (p.starts_with("qSupported")) {
      // PacketSize is sent as hex, "4000".
      reply = Format("PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;swbreak-;hwbreak+", kPacketSize);
    } else if (p == "QStartNoAckMode") {
      // OK still goes out in ack mode, and the client acks it before acks stop.
      Send("OK");
      ack_ = false;
      lastSent_.clear();
      return true;
    } else if (p.starts_with("qXfer:features:read:target.xml:")) {
      size_t pos = 0;
      uint32_t off = 0, len = 0;
      // The annex is followed by "offset,length" in hex.
      std::string_view a = std::string_view(p).substr(strlen("qXfer:features:read:target.xml:"));
      if (!ParseAddrLen(a, pos, off, len)) {
        reply = "E01";
        break;
      }
      std::string xml = TargetXml();
      if (off >= xml.size()) {
        reply = "l";
        break;
      }
      // A chunk is at most 8192 bytes. "l" marks the last one, and "m" says more follows.
      len = std::min<uint32_t>(len, kPacketSize / 2);
      std::string part = xml.substr(off, len);
      reply = (off + part.size() >= xml.size() ? "l" : "m") + part;
    } else if (p.starts_with("qXfer:")) {
      // Only target.xml is offered; any other qXfer object is an error.
      reply = "E00";
    } else if (p == "qAttached") {
      // "1" tells GDB it is attached to a running process, so on quit it detaches instead of
      // killing.
      reply = "1";
    } else if (p.starts_with("qRcmd,")) {
      std::vector<uint8_t> text;
      // The monitor command arrives hex-encoded after "qRcmd,".
      if (!FromHex(std::string_view(p).substr(6), text)) {
        reply = "E01";
        break;
      }
      reply = Monitor(std::string(text.begin(), text.end()));
    } else if (p == "qSymbol::") {
      // OK: no symbol lookups are needed.
      reply = "OK";
    }
    break; /* anything else: not supported (empty reply) */
  default:
    break;
  }
  return Send(reply);
}

void Session::Serve() {
  std::string err;
  // Attach halts the core; this is what lastStop_'s initial S05 assumes.
  if (t_.Attach(err) != 0) return; /* the client sees the connection close */
  std::string packet;
  for (;;) {
    Got g = Next(packet);
    if (g == Got::Closed) return;
    if (g == Got::Interrupt) continue; /* the core is halted already */
    if (!Handle(packet)) return;
  }
}

/* The target that sessions serve; set before the server's thread starts. */
std::atomic<GdbTarget*> g_target{nullptr};

LoopbackServer& TheServer() {
  // Made on first use. Each connection runs one Session, which reads g_target when it starts, so a
  // restart with another target affects only later sessions.
  static LoopbackServer s("GDB server", [](int fd, const std::atomic<bool>& stop) {
    Session(fd, *g_target.load(), stop).Serve();
  });
  return s;
}

} // namespace

int GdbServerStart(GdbTarget& target, int port, int& boundPort, std::string& err) {
  // Stored before Start, so the server's thread finds it set.
  g_target = &target;
  return TheServer().Start(port, boundPort, err);
}

void GdbServerStop() {
  TheServer().Stop();
}

} // namespace xr
