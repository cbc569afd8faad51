/*
 * GdbClient.cpp - packets of the GDB remote serial protocol over a TCP connection.
 */
#include "xrelay/gdb/GdbClient.h"

#include "xrelay/util/Util.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>

namespace xr {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until end, clamped at 0 so a passed deadline never reaches poll as a negative
// timeout, which would wait without limit.
int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Value 0-15 of a hex digit of either case, or -1; callers use the -1 to reject checksums, console
// output and hex answers.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* "O" and hex digits, none at all for the empty keep-alive of a server whose command runs long
   ("OK" is no console output: K is not a hex digit). */
bool IsConsoleOutput(const std::string& p) {
  // The digits after 'O' must be whole bytes, so their count must be even: "OK" has one character
  // after the 'O' and fails here already, while a lone "O" passes as empty output.
  if (p.empty() || p[0] != 'O' || (p.size() - 1) % 2) return false;
  for (size_t i = 1; i < p.size(); i++)
    if (HexDigit(p[i]) < 0) return false;
  return true;
}

} // namespace

// Closing goes through the same orderly shutdown as an explicit Close.
GdbClient::~GdbClient() {
  Close();
}

void GdbClient::Close() {
  // Only on a connection that is not marked broken: the write half is shut, then input is drained
  // and dropped until the server closes its side, an error comes, or min(timeoutMs_, kCloseWaitMs)
  // passes.
  if (fd_ >= 0 && broken_.empty() && shutdown(fd_, SHUT_WR) == 0) {
    /* The server is let see the end and close its side before the socket goes: one that serves
       a single client at a time then takes the next connection, even one that follows at once,
       instead of turning it away while it still holds this one. */
    auto end = Clock::now() + std::chrono::milliseconds(std::min(timeoutMs_, kCloseWaitMs));
    char chunk[4096];
    for (int left = MsLeft(end); left > 0; left = MsLeft(end)) {
      pollfd p{fd_, POLLIN, 0};
      int rc = poll(&p, 1, left);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  // Buffered input is dropped and acknowledgment mode restored, because no-ack mode holds for one
  // connection only.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buf_.clear();
  noAck_ = false;
}

// The text is kept in broken_, so every later WriteAll or Receive fails at once with it and does
// not touch the socket again.
int GdbClient::Fail(std::string& err, const std::string& text) {
  broken_ = text;
  err = text;
  return -1;
}

// Splits at the last colon so a bracketed IPv6 host works: "[::1]:3333" gives host "::1" and port
// 3333. Parse and lookup errors return without marking the client broken. A timeout of zero or
// less becomes 5000 ms.
int GdbClient::Connect(const std::string& hostPort, int timeoutMs, std::string& err) {
  Close();
  broken_.clear();
  closedByServer_ = false;
  where_ = hostPort;
  timeoutMs_ = timeoutMs > 0 ? timeoutMs : 5000;
  size_t colon = hostPort.rfind(':');
  uint32_t port = 0;
  if (colon == std::string::npos || colon == 0 || !ParseU32(hostPort.substr(colon + 1), port) || port == 0 ||
      port > 65535) {
    err = Format("GDB server \"%s\": give it as HOST:PORT", hostPort.c_str());
    return -1;
  }
  std::string host = hostPort.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    err = Format("Could not connect to the GDB server at %s (%s)", hostPort.c_str(), gai_strerror(rc));
    return -1;
  }
  std::string why = "no address";
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  // Each resolved address is tried in turn until one connects; all of them share one deadline, and
  // why keeps the text of the last failure for the error.
  for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, MsLeft(end));
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0)
        rc = 0;
      else {
        // poll returning 0 means the wait ran out, so ETIMEDOUT; otherwise the socket's own
        // pending error is used.
        errno = rc == 0 ? ETIMEDOUT : soErr;
        rc = -1;
      }
    }
    if (rc != 0) {
      why = strerror(errno);
      close(fd);
      continue;
    }
    int one = 1;
    // Small packets such as "+" acknowledgments and short requests go out at once instead of being
    // held back by Nagle's algorithm.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  }
  freeaddrinfo(found);
  if (fd_ < 0) {
    err = Format("Could not connect to the GDB server at %s (%s)", hostPort.c_str(), why.c_str());
    return -1;
  }
  return 0;
}

// The socket is non-blocking, so partial sends are looped; on a full send buffer it waits for
// writability, with one deadline of timeoutMs_ for the whole write. Any other failure counts as
// the server having closed the connection, and MSG_NOSIGNAL keeps that from raising SIGPIPE.
int GdbClient::WriteAll(const std::string& bytes, std::string& err) {
  if (!broken_.empty()) return Fail(err, broken_);
  if (fd_ < 0) return Fail(err, "No connection to a GDB server is open");
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, MsLeft(end)) <= 0)
        return Fail(err, Format("GDB server at %s does not take data (no progress within %d ms)",
                                where_.c_str(), timeoutMs_));
      continue;
    }
    closedByServer_ = true;
    return Fail(err, Format("GDB server at %s closed the connection (%s)", where_.c_str(), strerror(errno)));
  }
  return 0;
}

// One recv after waiting at most timeoutMs: 1 when bytes were appended to buf_, 0 when nothing
// came (timeout or interruption), -1 when the server closed (recv returning 0) or recv failed.
int GdbClient::Fill(int timeoutMs, std::string& err) {
  pollfd p{fd_, POLLIN, 0};
  int rc = poll(&p, 1, timeoutMs);
  if (rc < 0 && errno == EINTR) return 0;
  if (rc <= 0) return 0;
  char chunk[65536];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (n <= 0) {
    closedByServer_ = true;
    return Fail(err, Format("GDB server at %s closed the connection", where_.c_str()));
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return 1;
}

// 1 with a decoded payload, 0 when no whole packet is buffered yet or a bad one was refused with
// '-', -1 on failure. Acknowledgments and line ends before '$' are skipped; in acknowledgment mode
// a '-' resends the last packet, at most three times for each packet sent.
int GdbClient::TakePacket(std::string& payload, std::string& err) {
  size_t i = 0;
  while (i < buf_.size() && buf_[i] != '$') {
    char c = buf_[i];
    if (c == '-' && !noAck_ && !lastSent_.empty()) {
      buf_.erase(0, i + 1);
      if (++resends_ > 3)
        return Fail(err,
                    Format("GDB server at %s keeps refusing our packets (bad checksum)", where_.c_str()));
      if (WriteAll(lastSent_, err) != 0) return -1;
      i = 0;
      continue;
    }
    if (c != '+' && c != '-' && c != '\r' && c != '\n')
      return Fail(err, Format("GDB server at %s sent a malformed packet (0x%02X outside a packet)",
                              where_.c_str(), static_cast<unsigned char>(c)));
    i++;
  }
  buf_.erase(0, i);
  if (buf_.empty()) return 0;
  size_t hash = buf_.find('#');
  if (hash == std::string::npos) {
    // No '#' yet: more than kMaxReply + 4 bytes buffered can only mean a payload longer than
    // kMaxReply.
    if (buf_.size() > kMaxReply + 4)
      return Fail(err,
                  Format("GDB server at %s sent a packet of more than %zu bytes", where_.c_str(), kMaxReply));
    return 0;
  }
  // '$' sits at 0, so the payload is hash - 1 bytes long.
  if (hash > kMaxReply + 1)
    return Fail(err,
                Format("GDB server at %s sent a packet of more than %zu bytes", where_.c_str(), kMaxReply));
  // Both checksum digits after '#' must have arrived.
  if (buf_.size() < hash + 3) return 0;
  int hi = HexDigit(buf_[hash + 1]), lo = HexDigit(buf_[hash + 2]);
  unsigned sum = 0;
  // The checksum is the byte sum modulo 256 of the raw text between '$' and '#', escapes and
  // repeat marks included.
  for (size_t k = 1; k < hash; k++)
    sum += static_cast<unsigned char>(buf_[k]);
  std::string raw = buf_.substr(1, hash - 1);
  // The packet leaves the buffer before its checksum is judged, so a bad one is never parsed
  // again.
  buf_.erase(0, hash + 3);
  if (hi < 0 || lo < 0 || static_cast<unsigned>(hi * 16 + lo) != (sum & 0xFF)) {
    if (noAck_)
      return Fail(err, Format("GDB server at %s sent a malformed packet (bad checksum)", where_.c_str()));
    // In acknowledgment mode a bad packet gets '-' to ask for it again; more than three bad ones
    // in a row, or any in no-ack mode where no resend comes, breaks the connection.
    if (++badPackets_ > 3)
      return Fail(err, Format("GDB server at %s sent a malformed packet (bad checksum)", where_.c_str()));
    if (WriteAll("-", err) != 0) return -1;
    return 0;
  }
  badPackets_ = 0;
  if (!noAck_ && WriteAll("+", err) != 0) return -1;
  payload.clear();
  payload.reserve(raw.size());
  for (size_t k = 0; k < raw.size(); k++) {
    /* the plain text up to the next escape or repeat in one piece: a memory answer is
       thousands of hex digits, most of them without either */
    const size_t special = std::min(raw.find_first_of("}*", k), raw.size());
    payload.append(raw, k, special - k);
    k = special;
    // Escape: the next byte XOR 0x20, so "}]" (0x5D) gives '}' (0x7D).
    if (k < raw.size() && raw[k] == '}') {
      if (++k >= raw.size())
        return Fail(err,
                    Format("GDB server at %s sent a malformed packet (escape at its end)", where_.c_str()));
      payload += static_cast<char>(raw[k] ^ 0x20);
    } else if (k < raw.size()) {
      // Run-length: the character after '*' minus 29 is how many more copies of the previous
      // character follow. The lowest count taken is ' ' (32), i.e. 3 copies, so "0* " decodes to
      // "0000"; a repeat with nothing before it is malformed.
      if (payload.empty() || ++k >= raw.size() || raw[k] < 29 + 3)
        return Fail(err,
                    Format("GDB server at %s sent a malformed packet (bad repeat count)", where_.c_str()));
      payload.append(static_cast<size_t>(raw[k] - 29), payload.back());
    }
    // Checked after every piece, so an expanded repeat cannot carry the payload past kMaxReply.
    if (payload.size() > kMaxReply)
      return Fail(err,
                  Format("GDB server at %s sent a packet of more than %zu bytes", where_.c_str(), kMaxReply));
  }
  return 1;
}

// Frames "$payload#xx" with the checksum in two lowercase hex digits; the framed packet is kept
// for a resend only in acknowledgment mode.
int GdbClient::SendPacket(std::string_view payload, std::string& err) {
  unsigned sum = 0;
  for (char c : payload)
    sum += static_cast<unsigned char>(c);
  std::string packet;
  packet.reserve(payload.size() + 4);
  packet += '$';
  packet.append(payload);
  packet += Format("#%02x", sum & 0xFF);
  lastSent_ = noAck_ ? std::string() : packet;
  resends_ = 0;
  packetsSent_++;
  return WriteAll(packet, err);
}

int GdbClient::Send(std::string_view payload, std::string& err) {
  return SendPacket(payload, err);
}

// 1 with the first packet that is not console output, 0 when the deadline passes, -1 on failure.
// Console text is decoded into output while output is shorter than kMaxReply, otherwise dropped.
int GdbClient::Receive(std::string& reply, int timeoutMs, std::string& err, std::string* output) {
  if (!broken_.empty()) return Fail(err, broken_);
  if (fd_ < 0) return Fail(err, "No connection to a GDB server is open");
  /* one deadline for the whole wait: console output that keeps coming does not extend it */
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int rc = TakePacket(reply, err);
    if (rc < 0) return -1;
    if (rc > 0) {
      if (!IsConsoleOutput(reply)) return 1;
      std::string text;
      FromHex(std::string_view(reply).substr(1), text);
      if (output && output->size() < kMaxReply) *output += text;
      // A console packet also ends the wait once the deadline has passed.
      if (MsLeft(end) == 0) return 0;
      continue;
    }
    int left = MsLeft(end);
    rc = Fill(left, err);
    if (rc < 0) return -1;
    // Fill returning 0 with time still left (an interrupted poll) just loops.
    if (rc == 0 && left == 0) return 0;
  }
}

// One request and its answer. No answer in time is a failure that marks the connection broken, so
// a late reply can never be taken as the answer to a later request.
int GdbClient::Transact(std::string_view payload, std::string& reply, std::string& err, std::string* output) {
  if (SendPacket(payload, err) != 0) return -1;
  roundTrips_++;
  int rc = Receive(reply, timeoutMs_, err, output);
  if (rc < 0) return -1;
  if (rc == 0)
    return Fail(err, Format("GDB server at %s did not answer within %d ms", where_.c_str(), timeoutMs_));
  return 0;
}

// Interrupt is a single raw 0x03 byte, not a packet; lastSent_ is cleared so a '-' arriving
// afterwards does not resend an earlier request.
int GdbClient::Interrupt(std::string& err) {
  lastSent_.clear();
  return WriteAll(std::string(1, '\x03'), err);
}

// For binary payloads: the four framing characters become '}' plus the byte XOR 0x20, e.g. '#'
// (0x23) becomes '}' then 0x03; every other byte goes as it is.
void GdbClient::AppendEscaped(std::string& out, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char c = static_cast<char>(data[i]);
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
}

// Two lowercase digits per byte, high nibble first: 0xA5 gives "a5".
std::string GdbClient::ToHex(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    s[2 * i] = kDigits[data[i] >> 4];
    s[2 * i + 1] = kDigits[data[i] & 15];
  }
  return s;
}

// An odd length gives false with no bytes; a bad digit gives false with the bytes decoded before
// it.
bool GdbClient::FromHex(std::string_view text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 2) return false;
  bytes.resize(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); i++) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      bytes.resize(i); /* what came before the bad digit, as it was */
      return false;
    }
    bytes[i] = static_cast<char>(hi * 16 + lo);
  }
  return true;
}

} // namespace xr
