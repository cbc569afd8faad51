/*
 * GdbClient.h - the host side of the GDB remote serial protocol over TCP: packets with their
 * checksums, acknowledgements until the server lets them go, run-length and escaped binary
 * data, the interrupt byte.
 *
 * Every wait is bounded by the time-out given at connect. A server that closes the
 * connection, stalls, or sends a packet that is malformed or larger than any answer the
 * client asks for ends the wait with an error text; the connection is then unusable and
 * every later call fails at once with the same text.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace xr {

class GdbClient {
public:
  /* Longest packet accepted from a server: memory answers are asked for in pieces of the
     server's packet size, so anything far beyond it is a server gone wrong. */
  static constexpr size_t kMaxReply = 0x40000;

  GdbClient() = default;
  ~GdbClient();
  GdbClient(const GdbClient&) = delete;
  GdbClient& operator=(const GdbClient&) = delete;

  /* Longest wait in ms at Close for the server to close its side. */
  static constexpr int kCloseWaitMs = 1000;

  /* "HOST:PORT"; 0, or negative with err. */
  int Connect(const std::string& hostPort, int timeoutMs, std::string& err);
  /* Ends the connection: the server is told (no more data from us) and its own close awaited,
     at most kCloseWaitMs, unless the connection is broken. */
  void Close();
  /* Whether the server closed the connection (or reset it) since Connect. */
  bool ClosedByServer() const { return closedByServer_; }
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Where() const { return where_; }

  /* Sends a packet and waits for its answer; console output ("O" packets) that comes first
     goes to the output text. 0, or negative with err. */
  int Transact(std::string_view payload, std::string& reply, std::string& err, std::string* output = nullptr);
  /* Sends a packet without waiting for an answer (continue). */
  int Send(std::string_view payload, std::string& err);
  /* The next packet from the server within timeoutMs, console output ("O" packets, the empty
     keep-alive among them) going to the output text: 1 got one, 0 nothing yet (however much
     output came meanwhile), negative with err. */
  int Receive(std::string& reply, int timeoutMs, std::string& err, std::string* output = nullptr);
  /* The interrupt byte: stops a running target, which answers with a stop reply. */
  int Interrupt(std::string& err);
  void SetNoAck() { noAck_ = true; }
  int TimeoutMs() const { return timeoutMs_; }
  /* Packets sent that waited for an answer. */
  int64_t RoundTrips() const { return roundTrips_; }
  /* Packets sent, a continue among them. */
  int64_t PacketsSent() const { return packetsSent_; }

  /* The binary form of data in an X packet: '#', '$', '}' and '*' escaped. */
  static void AppendEscaped(std::string& out, const uint8_t* data, size_t n);
  static std::string ToHex(const uint8_t* data, size_t n);
  /* false when text is not an even number of hex digits. */
  static bool FromHex(std::string_view text, std::string& bytes);

private:
  int Fail(std::string& err, const std::string& text);
  int WriteAll(const std::string& bytes, std::string& err);
  /* Reads what is there into buf_, waiting up to timeoutMs; 1 read, 0 nothing, negative. */
  int Fill(int timeoutMs, std::string& err);
  /* One complete packet from buf_ (acks skipped); 1, 0 incomplete, negative when malformed. */
  int TakePacket(std::string& payload, std::string& err);
  int SendPacket(std::string_view payload, std::string& err);

  int fd_ = -1;
  std::string where_;
  int timeoutMs_ = 5000;
  bool noAck_ = false;
  std::string buf_;
  std::string broken_; /* why the connection is unusable */
  bool closedByServer_ = false;
  int64_t roundTrips_ = 0, packetsSent_ = 0;
  std::string lastSent_; /* for a resend while the server still acknowledges */
  int resends_ = 0, badPackets_ = 0;
};

} // namespace xr
