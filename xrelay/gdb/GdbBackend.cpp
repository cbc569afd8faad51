/*
 * GdbBackend.cpp - the target of a probe behind a GDB remote server.
 */
#include "xrelay/gdb/GdbBackend.h"

#include "xrelay/util/Util.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

namespace xr {

namespace {

constexpr uint32_t kXpsrApsr = 0xF80F0000u, kXpsrEpsr = 0x0700FC00u, kXpsrIpsr = 0x000001FFu;
constexpr uint32_t kVtor = 0xE000ED08u;
/* between the tries of a connection that the server turned away */
constexpr std::chrono::milliseconds kRetryPause{50};

/* The ARMv8-M registers from 65 on, by name. */
const char* const kExtNames[] = {"vpr",      "msp_ns",    "psp_ns",    "msp_s",      "psp_s",     "msplim_s",
                                 "psplim_s", "msplim_ns", "psplim_ns", "control_ns", "primask_ns"};

std::string Lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

/* The value of attribute name in the element text, or "". */
std::string Attribute(const std::string& element, const char* name) {
  std::string key = std::string(" ") + name + "=";
  size_t at = element.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (at >= element.size()) return "";
  char quote = element[at];
  if (quote != '"' && quote != '\'') return "";
  size_t end = element.find(quote, at + 1);
  return end == std::string::npos ? "" : element.substr(at + 1, end - at - 1);
}

/* Whether an answer is text as hex digits (a monitor command's output, as some servers answer
   qRcmd instead of "O" packets and "OK"). */
bool IsHexText(const std::string& reply) {
  std::string bytes;
  return !reply.empty() && reply != "OK" && GdbClient::FromHex(reply, bytes);
}

/* Whether an answer is a stop reply ("S05", "T05thread:..."), which no question of the opening
   has as its answer. */
bool IsStopReply(const std::string& reply) {
  return reply.size() >= 3 && (reply[0] == 'S' || reply[0] == 'T') &&
         isxdigit(static_cast<unsigned char>(reply[1])) && isxdigit(static_cast<unsigned char>(reply[2]));
}

uint64_t LittleEndian(const std::string& bytes, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = std::min<size_t>(n, 8); i-- > 0;)
    v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

void PutLittleEndian(std::string& bytes, size_t at, size_t n, uint64_t value) {
  for (size_t i = 0; i < n; i++)
    bytes[at + i] = static_cast<char>(i < 8 ? value >> (8 * i) : 0);
}

/* The part of the xPSR a view register shows. */
uint32_t XpsrMask(uint32_t index) {
  switch (index) {
  case 21:
    return kXpsrApsr;
  case 22:
    return kXpsrEpsr;
  case 23:
    return kXpsrIpsr;
  case 29:
    return kXpsrApsr | kXpsrIpsr;
  case 30:
    return kXpsrApsr | kXpsrEpsr;
  case 31:
    return kXpsrEpsr | kXpsrIpsr;
  default:
    return 0;
  }
}

} // namespace

GdbBackend::~GdbBackend() {
  Detach();
}

int GdbBackend::Ask(const std::string& packet, std::string& reply, std::string& err, std::string* output) {
  return client_.Transact(packet, reply, err, output);
}

int GdbBackend::Refused(const std::string& what, const std::string& reply, std::string& err) {
  if (reply.empty())
    err = Format("GDB server at %s cannot %s (not supported by the server)", client_.Where().c_str(),
                 what.c_str());
  else if (reply[0] == 'E')
    err = Format("GDB server at %s refused to %s (error %s)", client_.Where().c_str(), what.c_str(),
                 reply.substr(0, 16).c_str());
  else
    err = Format("GDB server at %s sent a malformed answer when asked to %s", client_.Where().c_str(),
                 what.c_str());
  return -1;
}

void GdbBackend::LogChildOutput() {
  if (!child_) return;
  for (const std::string& line : child_->TakeOutput())
    if (log_ && !Trim(line).empty()) log_("OpenOCD: " + line);
}

int GdbBackend::Open(const std::string& server, int timeoutMs, std::string& err) {
  std::string hostPort = server;
  if (OpenOcdChild::Names(server)) {
    child_ = std::make_unique<OpenOcdChild>();
    int rc = child_->Start(server, timeoutMs, hostPort, err);
    LogChildOutput();
    if (rc != 0) return child_.reset(), -1;
  }
  if (OpenServer(hostPort, timeoutMs, err) == 0) return 0;
  client_.Close();
  LogChildOutput();
  child_.reset();
  return -1;
}

int GdbBackend::OpenServer(const std::string& hostPort, int timeoutMs, std::string& err) {
  /* A server that serves one debugger at a time turns a new one away (it closes the connection
     before it answers) while it still holds the former, which may be letting go just now: the
     connection is tried again until the time-out. */
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 5000);
  std::string reply;
  for (;;) {
    if (client_.Connect(hostPort, timeoutMs, err) != 0) return -1;
    if (Ask("qSupported:swbreak+;hwbreak+;xmlRegisters=arm", reply, err) == 0) break;
    if (!client_.ClosedByServer() || std::chrono::steady_clock::now() + kRetryPause >= end) return -1;
    std::this_thread::sleep_for(kRetryPause);
  }
  /* A server may greet a new debugger with a stop reply of the last one's session (QEMU does
     when one detached from a core that ran on): the answer to the question still comes. */
  for (int stale = 0; IsStopReply(reply); stale++) {
    const int rc = stale < 4 ? client_.Receive(reply, client_.TimeoutMs(), err) : -1;
    if (rc < 0) return stale < 4 ? -1 : Refused("tell what it supports", reply, err);
    if (rc == 0)
      return err = Format("GDB server at %s did not answer within %d ms", hostPort.c_str(),
                          client_.TimeoutMs()),
             -1;
  }
  bool noAck = false;
  for (const std::string& f : Split(reply, ';')) {
    if (IStartsWith(f, "PacketSize=")) {
      uint32_t size = 0;
      if (ParseU32("0x" + f.substr(11), size) && size >= 64)
        packetSize_ = std::min<size_t>(size, GdbClient::kMaxReply);
    } else if (f == "qXfer:features:read+") {
      xferFeatures_ = true;
    } else if (f == "QStartNoAckMode+") {
      noAck = true;
    }
  }
  if (noAck) {
    if (Ask("QStartNoAckMode", reply, err) != 0) return -1;
    if (reply == "OK") client_.SetNoAck();
  }
  /* Why the target stopped: it halts for a debugger that attaches. */
  if (Ask("?", reply, err) != 0) return -1;
  if (reply.empty() || (reply[0] != 'S' && reply[0] != 'T')) {
    if (!reply.empty() && (reply[0] == 'W' || reply[0] == 'X'))
      return err = Format("GDB server at %s has no running target (%s)", hostPort.c_str(), reply.c_str()), -1;
    std::string stop;
    if (client_.Interrupt(err) != 0) return -1;
    int rc = client_.Receive(stop, client_.TimeoutMs(), err);
    if (rc < 0) return -1;
    if (rc == 0)
      return err = Format("GDB server at %s: the core did not halt within %d ms", hostPort.c_str(),
                          client_.TimeoutMs()),
             -1;
  }
  running_ = false;
  Forget();
  if (ReadDescription(err) != 0) return -1;
  /* OpenOCD tells a debugger that the core stopped only at its next poll of the target (100 ms
     apart): its own commands start the core and wait for the halt in a tight loop instead. */
  std::string version;
  ocd_ = Monitor("version", version, err) == 0 && version.find("Open On-Chip Debugger") != std::string::npos;
  return 0;
}

int GdbBackend::Monitor(const std::string& command, std::string& output, std::string& err) {
  output.clear();
  std::string reply;
  if (Ask("qRcmd," + GdbClient::ToHex(reinterpret_cast<const uint8_t*>(command.data()), command.size()),
          reply, err, &output) != 0)
    return -1;
  if (reply == "OK") return 0;
  std::string text;
  if (IsHexText(reply) && GdbClient::FromHex(reply, text)) { /* the output itself stands for OK */
    output += text;
    return 0;
  }
  return Refused("run the command \"" + command + "\"", reply, err);
}

int GdbBackend::SendWait(std::string& err) {
  /* the state after the wait comes back as the command's result: "halted" or "running" */
  const std::string command = Format("catch {wait_halt %d}; [target current] curstate", kWaitSliceMs);
  if (client_.Send("qRcmd," +
                       GdbClient::ToHex(reinterpret_cast<const uint8_t*>(command.data()), command.size()),
                   err) != 0)
    return -1;
  waitPending_ = true;
  return 0;
}

int GdbBackend::TakeWait(int timeoutMs, std::string& err) {
  std::string reply, output;
  int rc = client_.Receive(reply, timeoutMs, err, &output);
  if (rc <= 0) return rc;
  waitPending_ = false;
  std::string text;
  if (reply != "OK" && (!IsHexText(reply) || !GdbClient::FromHex(reply, text)))
    return Refused("wait for the core to halt", reply, err);
  TakeState(text.empty() ? output : text);
  return 1;
}

void GdbBackend::TakeState(const std::string& said) {
  /* the state is the last line said: "halted", "running" (or "debug-running"), else the core
     is in reset or the server lost it */
  std::string line;
  for (const std::string& l : Split(said, '\n'))
    if (!Trim(l).empty()) line = Lower(Trim(l));
  if (line == "halted") {
    running_ = false;
    lastSignal_ = 5;
    Forget();
  } else if (line.find("running") == std::string::npos) {
    running_ = false;
    fault_ = Format("GDB server at %s lost the core while it ran (%s)", client_.Where().c_str(),
                    Trim(said).c_str());
  }
}

int GdbBackend::SettleWait(std::string& err) {
  if (!waitPending_) return 0;
  int rc = TakeWait(client_.TimeoutMs(), err);
  if (rc < 0) return -1;
  if (rc == 0)
    return err = Format("GDB server at %s did not answer within %d ms", client_.Where().c_str(),
                        client_.TimeoutMs()),
           -1;
  return 0;
}

void GdbBackend::Detach() {
  LetGo();
  if (child_) { /* the OpenOCD of this connection ends with it */
    LogChildOutput();
    child_->Stop();
    LogChildOutput();
    child_.reset();
  }
}

void GdbBackend::LetGo() {
  if (!client_.IsOpen() || detached_) return;
  detached_ = true;
  std::string err, reply;
  if (waitPending_ && SettleWait(err) != 0) return client_.Close();
  const bool run = running_;
  /* a running core is not stopped, unless breakpoints of ours are set that it would still meet */
  if (running_ && !serverBps_.empty() && Halt(err) != 0) return client_.Close();
  if (!running_) {
    Flush(err);
    for (const auto& [addr, users] : serverBps_)
      if (Ask(Format("z1,%x,2", addr), reply, err) != 0 || reply != "OK")
        Ask(Format("z0,%x,2", addr), reply, err);
    serverBps_.clear();
    bkptAt_.reset();
    /* A detach does not resume a halted core on every server, and closing does not either: a
       core that ran, or that was reset since its last run (the application is to start), is
       continued first. One halted at the end of a flash algorithm stays halted. */
    if ((run || resetSinceRun_) && Continue(false, err) != 0) return client_.Close();
  }
  if (running_ && client_.Send("D", err) == 0) /* the answer only tells that the server let go */
    client_.Receive(reply, std::min(client_.TimeoutMs(), 1000), err);
  client_.Close();
}

/* ---- target description ------------------------------------------------------------------ */

int GdbBackend::ReadXfer(const std::string& annex, std::string& text, std::string& err) {
  text.clear();
  const size_t chunk = packetSize_ > 16 ? packetSize_ - 16 : 64;
  for (;;) {
    std::string reply;
    if (Ask(Format("qXfer:features:read:%s:%zx,%zx", annex.c_str(), text.size(), chunk), reply, err) != 0)
      return -1;
    if (reply.empty() || (reply[0] != 'm' && reply[0] != 'l'))
      return Refused("read the target description " + annex, reply, err);
    text.append(reply, 1);
    if (reply[0] == 'l') return 0;
    if (reply.size() == 1 || text.size() > GdbClient::kMaxReply)
      return Refused("read the target description " + annex, "?", err);
  }
}

void GdbBackend::ParseFeature(const std::string& xml, uint32_t& next, std::vector<std::string>& includes) {
  size_t at = 0;
  for (;;) {
    size_t reg = xml.find("<reg", at), inc = xml.find("<xi:include", at);
    size_t start = std::min(reg, inc);
    if (start == std::string::npos) return;
    size_t end = xml.find('>', start);
    if (end == std::string::npos) return;
    std::string element = xml.substr(start, end - start);
    at = end;
    if (start == inc) {
      std::string href = Attribute(element, "href");
      if (!href.empty()) includes.push_back(href);
      continue;
    }
    if (element.size() > 4 && !isspace(static_cast<unsigned char>(element[4]))) continue; /* <register...> */
    uint32_t num = next, bits = 32;
    if (std::string n = Attribute(element, "regnum"); !n.empty()) ParseU32(n, num);
    ParseU32(Attribute(element, "bitsize"), bits);
    std::string name = Lower(Attribute(element, "name"));
    if (!name.empty()) regs_[name] = Reg{num, bits};
    next = num + 1;
  }
}

int GdbBackend::ReadDescription(std::string& err) {
  regs_.clear();
  if (xferFeatures_) {
    std::string xml;
    if (ReadXfer("target.xml", xml, err) != 0) return -1;
    std::vector<std::string> includes;
    uint32_t next = 0;
    ParseFeature(xml, next, includes);
    for (size_t i = 0; i < includes.size() && i < 32; i++) {
      if (ReadXfer(includes[i], xml, err) != 0) return -1;
      ParseFeature(xml, next, includes);
    }
  }
  if (regs_.count("pc") && regs_.count("sp")) {
    LayOutBlock();
    return 0;
  }
  /* No description, or none of a Cortex-M: r0-r15 as 0-15, and xPSR where the register block
     shows it. The classic block has the eight FPA registers of 12 bytes and their status after
     PC, xPSR at 25; a block of 17 words has it at 16, where 25 is another register or none. */
  regs_.clear();
  for (uint32_t i = 0; i <= 12; i++)
    regs_["r" + std::to_string(i)] = Reg{i, 32};
  regs_["sp"] = Reg{13, 32};
  regs_["lr"] = Reg{14, 32};
  regs_["pc"] = Reg{15, 32};
  std::string reply, bytes;
  if (Ask("g", reply, err) != 0) return -1;
  const size_t classic = 16 * 4 + 8 * 12 + 4 + 4;
  /* No block to go by, or the classic block: the classic numbering. */
  if (!GdbClient::FromHex(reply, bytes) || bytes.size() < 16 * 4 || bytes.size() >= classic)
    regs_["xpsr"] = Reg{25, 32};
  else if (bytes.size() >= 17 * 4)
    regs_["xpsr"] = Reg{16, 32};
  LayOutBlock();
  if (bytes.size() >= classic) { /* the FPA registers and their status fill the gap */
    for (uint32_t n = 16; n <= 25; n++)
      block_[n] = Slot{16 * 4 + std::min<size_t>(n - 16, 8) * 12 + (n == 25 ? 4 : 0), n < 24 ? 12u : 4u};
  }
  return 0;
}

void GdbBackend::LayOutBlock() {
  block_.clear();
  std::map<uint32_t, uint32_t> bits;
  for (const auto& [name, r] : regs_)
    bits[r.num] = r.bits;
  size_t at = 0;
  for (const auto& [num, b] : bits) {
    block_[num] = Slot{at, (b + 7) / 8};
    at += (b + 7) / 8;
  }
  gPacket_ = gWrite_ = -1;
}

/* 0 with the block read (the registers in it known), 1 when the server has no usable block,
   negative with err. */
int GdbBackend::ReadBlock(std::string& err) {
  if (gPacket_ == 0 || block_.empty()) return 1;
  std::string reply, bytes;
  if (Ask("g", reply, err) != 0) return -1;
  /* the answer must end where a register of the layout ends; those after it are not in it */
  size_t end = 0;
  bool fits = GdbClient::FromHex(reply, bytes) && !bytes.empty();
  for (auto it = block_.begin(); fits && it != block_.end(); ++it) {
    if (end >= bytes.size()) {
      block_.erase(it, block_.end());
      break;
    }
    fits = it->second.offset == end;
    end += it->second.bytes;
  }
  if (!fits || end != bytes.size()) {
    if (gPacket_ == 1) return Refused("read the registers", reply.empty() ? "?" : reply, err);
    gPacket_ = 0;
    return 1;
  }
  gPacket_ = 1;
  blockData_ = bytes;
  for (const auto& [num, slot] : block_)
    if (slot.bytes <= 8 && !pending_.count(num)) known_[num] = LittleEndian(bytes, slot.offset, slot.bytes);
  return 0;
}

void GdbBackend::Forget() {
  known_.clear();
  blockData_.clear();
}

int GdbBackend::SendP(uint32_t num, uint64_t value, std::string& err) {
  uint8_t bytes[8];
  uint32_t bits = 32;
  for (const auto& [name, r] : regs_)
    if (r.num == num) bits = r.bits;
  size_t n = std::min<size_t>((bits + 7) / 8, 8); /* a 1-bit PRIMASK goes as one byte */
  for (size_t i = 0; i < n; i++)
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  std::string reply;
  if (Ask(Format("P%x=", num) + GdbClient::ToHex(bytes, n), reply, err) != 0) return -1;
  if (reply != "OK") return Refused(Format("write register %u", num), reply, err);
  return 0;
}

int GdbBackend::Flush(std::string& err) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto k = known_.find(it->first);
    it = k != known_.end() && k->second == it->second ? pending_.erase(it) : std::next(it);
  }
  if (pending_.empty()) return 0;
  std::map<uint32_t, uint64_t> writes;
  writes.swap(pending_);
  auto inBlock = [&] {
    return std::all_of(writes.begin(), writes.end(),
                       [&](const auto& w) { return block_.count(w.first) > 0; });
  };
  /* one G for the lot, where a fresh g costs no more than the P packets it saves; not to OpenOCD,
     which marks every register of a G changed and writes them all into the core at the next
     resume, where a P costs only its round trip to the server */
  if (!ocd_ && gWrite_ != 0 && gPacket_ != 0 && inBlock() && (!blockData_.empty() || writes.size() > 2)) {
    int rc = blockData_.empty() ? ReadBlock(err) : 0;
    if (rc < 0) return -1;
    if (rc == 0 && inBlock() && MatchStackPointers(writes)) {
      std::string data = blockData_, reply;
      for (const auto& [num, value] : writes)
        PutLittleEndian(data, block_[num].offset, block_[num].bytes, value);
      if (Ask("G" + GdbClient::ToHex(reinterpret_cast<const uint8_t*>(data.data()), data.size()), reply,
              err) != 0)
        return -1;
      if (reply == "OK") {
        gWrite_ = 1;
        blockData_ = data;
        for (const auto& [num, value] : writes)
          known_[num] = value;
        return 0;
      }
      if (!reply.empty() || gWrite_ == 1) return Refused("write the registers", reply, err);
      gWrite_ = 0; /* no G on this server: one P for each register */
    }
  }
  for (const auto& [num, value] : writes) {
    if (auto k = known_.find(num); k != known_.end() && k->second == value) continue; /* as g told */
    if (SendP(num, value, err) != 0) return -1;
    known_[num] = value;
    if (auto b = block_.find(num); b != block_.end() && !blockData_.empty())
      PutLittleEndian(blockData_, b->second.offset, b->second.bytes, value);
  }
  return 0;
}

bool GdbBackend::MatchStackPointers(std::map<uint32_t, uint64_t>& writes) const {
  const Reg *sp = FindReg("sp"), *msp = FindReg("msp"), *psp = FindReg("psp");
  auto inBlock = [&](const Reg* r) { return r && block_.count(r->num) > 0; };
  if (!inBlock(sp) || (!inBlock(msp) && !inBlock(psp))) return true;
  auto valueOf = [&](const Reg* r, uint64_t& v) {
    if (!r) return false;
    if (auto w = writes.find(r->num); w != writes.end()) return v = w->second, true;
    if (auto k = known_.find(r->num); k != known_.end()) return v = k->second, true;
    return false;
  };
  uint64_t xpsr = 0, control = 0;
  if (!valueOf(FindReg("xpsr"), xpsr) || !valueOf(FindReg("control"), control)) return false;
  /* thread mode with SPSEL set runs on PSP, everything else on MSP */
  const Reg* active = (xpsr & kXpsrIpsr) == 0 && (control & 2) ? psp : msp;
  if (!inBlock(active)) return true;
  if (writes.count(sp->num))
    writes[active->num] = writes[sp->num];
  else if (writes.count(active->num))
    writes[sp->num] = writes[active->num];
  return true;
}

int GdbBackend::CollectWriteError(std::string& err) {
  if (!unchecked_ || binary_ != 1) return 0;
  const uint32_t addr = *unchecked_;
  unchecked_.reset();
  std::string reply;
  if (Ask(Format("X%x,0:", addr), reply, err) != 0) return -1;
  if (!reply.empty() && reply[0] == 'E')
    return err = Format("GDB server at %s reports that a write to memory failed after it was acknowledged "
                        "(error %s; last write at 0x%08X)",
                        client_.Where().c_str(), reply.substr(0, 16).c_str(), addr),
           -1;
  return 0;
}

int GdbBackend::Continue(bool collect, std::string& err) {
  if (Flush(err) != 0 || (collect && CollectWriteError(err) != 0)) return -1;
  if (client_.Send("c", err) != 0) return -1;
  Forget();
  running_ = true;
  return 0;
}

const GdbBackend::Reg* GdbBackend::FindReg(const std::string& name) const {
  auto it = regs_.find(name);
  if (it == regs_.end() && name == "xpsr") it = regs_.find("cpsr");
  return it == regs_.end() ? nullptr : &it->second;
}

/* ---- registers ----------------------------------------------------------------------------- */

int GdbBackend::ReadServerReg(const Reg& r, uint64_t& value, std::string& err) {
  if (auto p = pending_.find(r.num); p != pending_.end()) return value = p->second, 0;
  if (auto k = known_.find(r.num); k != known_.end()) return value = k->second, 0;
  if (block_.count(r.num) && blockData_.empty()) {
    int rc = ReadBlock(err);
    if (rc < 0) return -1;
    if (auto k = known_.find(r.num); rc == 0 && k != known_.end()) return value = k->second, 0;
  }
  std::string reply, bytes;
  std::string what = Format("read register %u", r.num);
  if (Ask(Format("p%x", r.num), reply, err) != 0) return -1;
  if (reply.empty() || reply[0] == 'E') return Refused(what, reply, err);
  if (!GdbClient::FromHex(reply, bytes) || bytes.size() != (r.bits + 7) / 8 || bytes.size() > 8)
    return Refused(what, "?", err);
  value = LittleEndian(bytes, 0, bytes.size());
  known_[r.num] = value;
  return 0;
}

int GdbBackend::WriteServerReg(const Reg& r, uint64_t value, std::string& err) {
  (void)err; /* collected: the write goes out before the core runs (Flush) */
  if (r.bits < 64) value &= (uint64_t{1} << r.bits) - 1;
  pending_[r.num] = value;
  return 0;
}

int GdbBackend::ReadNamed(const std::string& name, uint32_t& value, bool& present, std::string& err) {
  value = 0;
  const Reg* r = FindReg(name);
  present = r != nullptr;
  if (!r) return 0;
  uint64_t v = 0;
  if (ReadServerReg(*r, v, err) != 0) return -1;
  value = static_cast<uint32_t>(v);
  return 0;
}

int GdbBackend::WriteNamed(const std::string& name, uint32_t value, std::string& err) {
  const Reg* r = FindReg(name);
  if (!r) return 0;
  if (name == "lr") lr_ = value;
  return WriteServerReg(*r, value, err);
}

/* The name of a library register that the server holds by itself ("" for the composed ones). */
static std::string RegName(uint32_t index) {
  static const char* const kCore[] = {"sp", "lr", "pc", "xpsr", "msp", "psp"};
  if (index <= 12) return "r" + std::to_string(index);
  if (index <= 18) return kCore[index - 13];
  if (index == 24) return "primask";
  if (index == 25 || index == 28) return "basepri";
  if (index == 26) return "faultmask";
  if (index == 27) return "control";
  if (index == 32) return "fpscr";
  if (index >= 65 && index <= 75) return kExtNames[index - 65];
  return "";
}

int GdbBackend::ReadReg(uint32_t index, uint32_t& value, std::string& err) {
  value = 0;
  if (running_) return err = "The core is running: halt it before reading registers", -1;
  bool present = false;
  if (index >= 33 && index <= 64) { /* S0-S31: their own, or halves of D0-D15 */
    uint32_t s = index - 33;
    if (FindReg("s" + std::to_string(s))) return ReadNamed("s" + std::to_string(s), value, present, err);
    const Reg* d = FindReg("d" + std::to_string(s / 2));
    if (!d) return err = Format("Register %u does not exist on the target of the GDB server", index), -1;
    uint64_t v = 0;
    if (ReadServerReg(*d, v, err) != 0) return -1;
    value = static_cast<uint32_t>(s % 2 ? v >> 32 : v);
    return 0;
  }
  if (index == 19) return 0; /* reads as zero */
  if (index == 20) {         /* CONTROL, FAULTMASK, BASEPRI, PRIMASK from the top byte down */
    static const char* const kParts[] = {"primask", "basepri", "faultmask", "control"};
    for (int i = 0; i < 4; i++) {
      uint32_t v = 0;
      if (ReadNamed(kParts[i], v, present, err) != 0) return -1;
      value |= (v & 0xFF) << (8 * i);
    }
    return 0;
  }
  if (uint32_t mask = XpsrMask(index)) {
    if (ReadNamed("xpsr", value, present, err) != 0) return -1;
    value &= mask;
    return 0;
  }
  std::string name = RegName(index);
  if (name.empty() || !FindReg(name))
    return err = Format("Register %u does not exist on the target of the GDB server", index), -1;
  return ReadNamed(name, value, present, err);
}

int GdbBackend::WriteReg(uint32_t index, uint32_t value, std::string& err) {
  if (running_) return err = "The core is running: halt it before writing registers", -1;
  bool present = false;
  if (index >= 33 && index <= 64) {
    uint32_t s = index - 33;
    if (FindReg("s" + std::to_string(s))) return WriteNamed("s" + std::to_string(s), value, err);
    const Reg* d = FindReg("d" + std::to_string(s / 2));
    if (!d) return err = Format("Register %u does not exist on the target of the GDB server", index), -1;
    uint64_t v = 0;
    if (ReadServerReg(*d, v, err) != 0) return -1;
    v = s % 2 ? (v & 0xFFFFFFFFull) | uint64_t{value} << 32 : (v & ~0xFFFFFFFFull) | value;
    return WriteServerReg(*d, v, err);
  }
  if (index == 19) return 0;
  if (index == 20) { /* the parts the server has */
    static const char* const kParts[] = {"primask", "basepri", "faultmask", "control"};
    for (int i = 0; i < 4; i++)
      if (WriteNamed(kParts[i], (value >> (8 * i)) & 0xFF, err) != 0) return -1;
    return 0;
  }
  if (uint32_t mask = XpsrMask(index)) {
    uint32_t old = 0;
    if (ReadNamed("xpsr", old, present, err) != 0) return -1;
    return WriteNamed("xpsr", (old & ~mask) | (value & mask), err);
  }
  std::string name = RegName(index);
  if (name.empty() || !FindReg(name))
    return err = Format("Register %u does not exist on the target of the GDB server", index), -1;
  return WriteNamed(name, value, err);
}

/* ---- memory -------------------------------------------------------------------------------- */

int GdbBackend::ReadChunk(uint32_t addr, uint32_t n, uint8_t* data, uint32_t& got, std::string& err) {
  std::string reply, bytes;
  if (Ask(Format("m%x,%x", addr, n), reply, err) != 0) return -1;
  std::string what = Format("read memory at 0x%08X", addr);
  if (reply.empty() || reply[0] == 'E') return Refused(what, reply, err);
  if (!GdbClient::FromHex(reply, bytes) || bytes.size() > n) return Refused(what, "?", err);
  memcpy(data, bytes.data(), bytes.size()); // NOLINT(bugprone-not-null-terminated-result): bytes, no text
  got = static_cast<uint32_t>(bytes.size());
  return 0;
}

int GdbBackend::Pause(bool& resume, std::string& err) {
  resume = false;
  if (!running_) return 0;
  if (monitorRun_) {
    /* the server reads and writes memory while the core runs: the caller watches a status word,
       and the state is asked for without a wait from now on */
    waitForHalt_ = false;
    return SettleWait(err);
  }
  lastSignal_ = 0;
  if (Halt(err) != 0) return -1;
  /* Stopped by the interrupt (SIGINT), not at a breakpoint: some servers answer the interrupt
     with SIGTRAP too, so a core that is not at one of the breakpoints goes on as well. */
  resume = lastSignal_ == 2;
  if (!resume && lastSignal_ == 5) {
    bool present = false;
    uint32_t pc = 0;
    if (ReadNamed("pc", pc, present, err) != 0) return -1;
    resume = serverBps_.count(pc & ~1u) == 0;
  }
  return 0;
}

int GdbBackend::Resume(bool resume, int rc, std::string& err) {
  if (!resume) return rc;
  std::string e;
  if (Continue(false, e) != 0) {
    if (rc == 0) err = e;
    return -1;
  }
  return rc;
}

int GdbBackend::Read(uint32_t addr, uint32_t numBytes, uint8_t* data, std::string& err) {
  bool resume = false;
  if (Pause(resume, err) != 0) return -1;
  return Resume(resume, ReadHalted(addr, numBytes, data, err), err);
}

int GdbBackend::ReadHalted(uint32_t addr, uint32_t numBytes, uint8_t* data, std::string& err) {
  const uint32_t most = static_cast<uint32_t>(std::max<size_t>((packetSize_ - 8) / 2, 1));
  uint32_t done = 0;
  while (done < numBytes) {
    uint32_t got = 0;
    if (ReadChunk(addr + done, std::min(most, numBytes - done), data + done, got, err) != 0) return -1;
    if (got == 0) return Refused(Format("read memory at 0x%08X", addr + done), "?", err);
    done += got;
  }
  return 0;
}

int GdbBackend::WriteChunk(uint32_t addr, uint32_t n, const uint8_t* data, uint32_t& done, std::string& err) {
  const size_t limit = packetSize_ > 32 ? packetSize_ - 8 : 24;
  std::string packet, reply;
  uint32_t count = 0;
  if (binary_ != 0) {
    /* as many bytes as fit escaped behind the longest header */
    std::string body;
    const size_t header = Format("X%x,%x:", addr, n).size();
    while (count < n) {
      uint8_t b = data[count];
      size_t add = (b == '#' || b == '$' || b == '}' || b == '*') ? 2 : 1;
      if (header + body.size() + add > limit) break;
      GdbClient::AppendEscaped(body, &b, 1);
      count++;
    }
    packet = Format("X%x,%x:", addr, count) + body;
    if (Ask(packet, reply, err) != 0) return -1;
    if (reply == "OK") {
      binary_ = 1;
      done = count;
      unchecked_ = addr;
      return 0;
    }
    if (!reply.empty() || binary_ == 1) return Refused(Format("write memory at 0x%08X", addr), reply, err);
    binary_ = 0; /* the server does not know X: hexadecimal from now on */
  }
  const size_t header = Format("M%x,%x:", addr, n).size();
  count = static_cast<uint32_t>(std::min<size_t>(n, std::max<size_t>((limit - header) / 2, 1)));
  if (Ask(Format("M%x,%x:", addr, count) + GdbClient::ToHex(data, count), reply, err) != 0) return -1;
  if (reply != "OK") return Refused(Format("write memory at 0x%08X", addr), reply, err);
  done = count;
  return 0;
}

int GdbBackend::Write(uint32_t addr, uint32_t numBytes, const uint8_t* data, std::string& err) {
  bool resume = false;
  if (Pause(resume, err) != 0) return -1;
  return Resume(resume, WriteHalted(addr, numBytes, data, err), err);
}

int GdbBackend::WriteHalted(uint32_t addr, uint32_t numBytes, const uint8_t* data, std::string& err) {
  /* the instruction under the BKPT breakpoint changes: it is looked at again before the next run */
  if (bkptAt_ && *bkptAt_ + 2 > addr && *bkptAt_ < uint64_t{addr} + numBytes) {
    if (ServerBreakpoint(false, *bkptAt_, err) != 0) return -1;
    bkptAt_.reset();
  }
  uint32_t done = 0;
  while (done < numBytes) {
    uint32_t n = 0;
    if (WriteChunk(addr + done, numBytes - done, data + done, n, err) != 0) return -1;
    done += n;
  }
  return 0;
}

bool GdbBackend::IsRam(uint32_t addr, uint32_t numBytes) const {
  return ramSize_ && addr >= ramBase_ && uint64_t{addr} + numBytes <= uint64_t{ramBase_} + ramSize_;
}

/* ---- run control ----------------------------------------------------------------------------- */

int GdbBackend::ServerBreakpoint(bool insert, uint32_t addr, std::string& err) {
  if (insert && serverBps_[addr]++ > 0) return 0;
  if (!insert) {
    auto it = serverBps_.find(addr);
    if (it == serverBps_.end()) return 0;
    if (--it->second > 0) return 0;
    serverBps_.erase(it);
  }
  std::string reply;
  const char op = insert ? 'Z' : 'z';
  /* hardware first: flash cannot take a BKPT; RAM outside the comparators' reach may need software */
  if (Ask(Format("%c1,%x,2", op, addr), reply, err) != 0) return -1;
  if (reply == "OK") return 0;
  if (Ask(Format("%c0,%x,2", op, addr), reply, err) != 0) return -1;
  if (reply == "OK") return 0;
  if (insert) serverBps_.erase(addr);
  return Refused(Format("%s a breakpoint at 0x%08X", insert ? "set" : "remove", addr), reply, err);
}

int GdbBackend::SetBreakpoint(uint32_t index, uint32_t addr, std::string& err) {
  if (index >= 6) return err = Format("Invalid breakpoint index %u (0..5)", index), -1;
  addr &= ~1u;
  auto it = bps_.find(index);
  if (it != bps_.end()) {
    if (it->second == addr) return 0;
    if (ServerBreakpoint(false, it->second, err) != 0) return -1;
    bps_.erase(it);
  }
  if (ServerBreakpoint(true, addr, err) != 0) return -1;
  bps_[index] = addr;
  return 0;
}

int GdbBackend::Go(std::string& err) {
  if (running_) return 0;
  if (!lr_) {
    bool present = false;
    uint32_t lr = 0;
    if (ReadNamed("lr", lr, present, err) != 0) return -1;
    lr_ = lr;
  }
  uint32_t ret = *lr_ & ~1u;
  if (!bkptAt_ || *bkptAt_ != ret) {
    uint8_t insn[2] = {};
    bool bkpt = Read(ret, 2, insn, err) == 0 && insn[1] == 0xBE;
    if (bkptAt_ && ServerBreakpoint(false, *bkptAt_, err) != 0) return -1;
    bkptAt_.reset();
    if (bkpt) {
      if (ServerBreakpoint(true, ret, err) != 0) return -1;
      bkptAt_ = ret;
    }
  }
  /* a write the server kept back fails the run before it starts */
  if (ocd_) {
    if (Flush(err) != 0 || CollectWriteError(err) != 0) return -1;
    std::string output;
    if (Monitor("resume", output, err) != 0) return -1;
    Forget();
    running_ = true;
    monitorRun_ = true;
    waitForHalt_ = true;
  } else if (Continue(true, err) != 0) {
    return -1;
  }
  resetSinceRun_ = false;
  lr_.reset();
  fault_.clear();
  return 0;
}

int GdbBackend::TakeStop(const std::string& reply) {
  if (reply.empty()) return 0;
  char kind = reply[0];
  if (kind == 'O') return 0; /* console output of the target */
  lastSignal_ = 0;
  unsigned sig = 0;
  std::string hex;
  if ((kind == 'S' || kind == 'T') && reply.size() >= 3 && GdbClient::FromHex(reply.substr(1, 2), hex)) {
    sig = static_cast<uint8_t>(hex[0]);
    lastSignal_ = sig;
    running_ = false;
    /* 5 a breakpoint or a step, 2 the interrupt, 0 a plain halt: anything else stopped the core */
    if (sig != 5 && sig != 2 && sig != 0 && sig != 17 && sig != 19)
      fault_ = Format("The core stopped on signal %u (GDB server at %s)", sig, client_.Where().c_str());
    return 1;
  }
  running_ = false;
  if (kind == 'W' || kind == 'X')
    fault_ = Format("The target of the GDB server at %s ended (%s)", client_.Where().c_str(), reply.c_str());
  else
    fault_ = Format("GDB server at %s sent a malformed stop reply", client_.Where().c_str());
  return 1;
}

int GdbBackend::PollHalted() {
  if (!running_) return 1;
  std::string reply, err;
  if (monitorRun_) {
    /* A run that the algorithm ends by itself: the server waits for the halt in a tight loop, in
       slices; one whose status the caller reads while it runs: the state alone, without a wait. */
    int rc = 0;
    const bool ask = !waitPending_ && !waitForHalt_;
    if (ask)
      rc = Monitor("[target current] curstate", reply, err);
    else if (!waitPending_)
      rc = SendWait(err);
    if (rc == 0 && waitPending_) rc = TakeWait(2, err) < 0 ? -1 : 0;
    if (rc == 0 && ask) TakeState(reply);
    if (rc < 0) {
      fault_ = err;
      running_ = false;
      return -1;
    }
    if (running_) return 0;
    monitorRun_ = false;
    return fault_.empty() ? 1 : -1;
  }
  /* a short look, however much console output the server sends meanwhile */
  int rc = client_.Receive(reply, 2, err);
  if (rc < 0) {
    fault_ = err;
    running_ = false;
    return -1;
  }
  if (rc == 0 || !TakeStop(reply)) return 0;
  return fault_.empty() ? 1 : -1;
}

int GdbBackend::Halt(std::string& err) {
  if (!running_) return 0;
  if (monitorRun_) {
    if (SettleWait(err) != 0) return -1;
    if (running_) {
      std::string output;
      if (Monitor("halt", output, err) != 0) return -1;
      running_ = false;
      lastSignal_ = 2;
      Forget();
    }
    monitorRun_ = false;
    if (!fault_.empty()) return err = TakeFault(), -1;
    return 0;
  }
  int rc = PollHalted();
  if (rc != 0) {
    if (rc < 0) err = TakeFault();
    return rc < 0 ? -1 : 0;
  }
  if (client_.Interrupt(err) != 0) return -1;
  std::string reply;
  /* one deadline, whatever the server sends meanwhile */
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(client_.TimeoutMs());
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    rc = left.count() > 0 ? client_.Receive(reply, static_cast<int>(left.count()), err) : 0;
    if (rc < 0) return -1;
    if (rc == 0)
      return err = Format("GDB server at %s: the core did not halt within %d ms", client_.Where().c_str(),
                          client_.TimeoutMs()),
             -1;
    if (TakeStop(reply)) break;
  }
  /* a stop on a signal of the core is told by the next IsHalted; a target that ended is an error now */
  if (!fault_.empty() && lastSignal_ == 0) return err = TakeFault(), -1;
  return 0;
}

std::string GdbBackend::TakeFault() {
  std::string f;
  f.swap(fault_);
  return f;
}

/* A core reset when the server has no reset of its own: SP and PC from the vector table,
   Thumb state, the masks and CONTROL cleared. */
int GdbBackend::CoreReset(bool halt, std::string& err) {
  uint32_t vtor = 0, vec[2] = {};
  if (Read(kVtor, 4, reinterpret_cast<uint8_t*>(&vtor), err) != 0) vtor = 0;
  if (Read(vtor & ~0x7Fu, 8, reinterpret_cast<uint8_t*>(vec), err) != 0) return -1;
  if (WriteNamed("sp", vec[0] & ~3u, err) != 0 || WriteNamed("pc", vec[1] & ~1u, err) != 0 ||
      WriteNamed("xpsr", 0x01000000u, err) != 0 || WriteNamed("lr", 0xFFFFFFFFu, err) != 0)
    return -1;
  for (const char* r : {"primask", "basepri", "faultmask", "control"})
    if (WriteNamed(r, 0, err) != 0) return -1;
  return halt ? 0 : Go(err);
}

int GdbBackend::Reset(bool halt, std::string& err) {
  if (running_ && Halt(err) != 0) return -1;
  if (Flush(err) != 0) return -1;
  Forget();
  lr_.reset();
  resetSinceRun_ = true;
  if (resetMonitor_ != 0) {
    std::string cmd = "reset halt", reply, output;
    if (Ask("qRcmd," + GdbClient::ToHex(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size()), reply, err,
            &output) != 0)
      return -1;
    bool answered = reply == "OK";
    if (!answered && IsHexText(reply)) { /* the output itself, in hex, stands for OK */
      std::string text;
      GdbClient::FromHex(reply, text);
      output += text;
      answered = true;
    }
    std::string said = Lower(output);
    bool works = answered && said.find("unknown") == std::string::npos &&
                 said.find("invalid") == std::string::npos && said.find("error") == std::string::npos;
    if (works) {
      resetMonitor_ = 1;
      return halt ? 0 : Go(err);
    }
    if (resetMonitor_ == 1) return Refused("reset the target (monitor " + cmd + ")", reply, err);
    resetMonitor_ = 0;
  }
  return CoreReset(halt, err);
}

} // namespace xr
