/*
 * GdbBackend.h - a probe's target behind a GDB remote server (a debug server driving a real
 * probe, an emulator, or the simulator's own server).
 *
 * Opening connects, agrees on the packet size and the features, halts the core and reads the
 * target description; the library's Cortex-M register numbers are mapped onto the registers
 * it names (without one: r0-r15 as 0-15 and xPSR as 25, the classic numbering of Cortex-M
 * servers). Memory goes in the largest packets the server takes, binary where it can.
 *
 * A core that stops at a BKPT instruction halts on a chip under debug, but not on every
 * server (an emulator runs into the exception): before a run the instruction at the return
 * address (LR) is checked and, when it is a BKPT, a breakpoint of the server is put there.
 */
#pragma once

#include "GdbClient.h"
#include "TargetBackend.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace xr {

class GdbBackend final : public TargetBackend {
public:
  /* ramBase, ramSize: the work RAM of the device (for IsRam). */
  GdbBackend(uint32_t ramBase, uint32_t ramSize) : ramBase_(ramBase), ramSize_(ramSize) {}
  ~GdbBackend() override;

  /* Connects to "HOST:PORT" and halts the core; 0, or negative with err. */
  int Open(const std::string& hostPort, int timeoutMs, std::string& err);
  /* Lets the server go: its breakpoints removed, a running core detached (it runs on), a
     halted one left halted. */
  void Detach();

  int Read(uint32_t addr, uint32_t numBytes, uint8_t* data, std::string& err) override;
  int Write(uint32_t addr, uint32_t numBytes, const uint8_t* data, std::string& err) override;
  bool IsRam(uint32_t addr, uint32_t numBytes) const override;
  int ReadReg(uint32_t index, uint32_t& value, std::string& err) override;
  int WriteReg(uint32_t index, uint32_t value, std::string& err) override;
  int Reset(bool halt, std::string& err) override;
  int Go(std::string& err) override;
  int PollHalted() override;
  void RunAlong() override {}
  int Halt(std::string& err) override;
  bool IsRunning() const override { return running_; }
  int SetBreakpoint(uint32_t index, uint32_t addr, std::string& err) override;
  std::string TakeFault() override;
  uint32_t CpuClockHz() const override { return 0; }

  size_t PacketSize() const { return packetSize_; }
  bool BinaryWrites() const { return binary_ == 1; }
  int64_t RoundTrips() const { return client_.RoundTrips(); }

private:
  struct Reg {
    uint32_t num = 0;
    uint32_t bits = 32;
  };
  int Ask(const std::string& packet, std::string& reply, std::string& err, std::string* output = nullptr);
  /* An answer "Exx" to what: the error text. */
  int Refused(const std::string& what, const std::string& reply, std::string& err);
  int ReadDescription(std::string& err);
  int ReadXfer(const std::string& annex, std::string& text, std::string& err);
  void ParseFeature(const std::string& xml, uint32_t& next, std::vector<std::string>& includes);
  const Reg* FindReg(const std::string& name) const;
  int ReadServerReg(const Reg& r, uint64_t& value, std::string& err);
  int WriteServerReg(const Reg& r, uint64_t value, std::string& err);
  int ReadNamed(const std::string& name, uint32_t& value, bool& present, std::string& err);
  int WriteNamed(const std::string& name, uint32_t value, std::string& err);
  int ReadHalted(uint32_t addr, uint32_t numBytes, uint8_t* data, std::string& err);
  int WriteHalted(uint32_t addr, uint32_t numBytes, const uint8_t* data, std::string& err);
  int ReadChunk(uint32_t addr, uint32_t n, uint8_t* data, uint32_t& got, std::string& err);
  int WriteChunk(uint32_t addr, uint32_t n, const uint8_t* data, uint32_t& done, std::string& err);
  /* Sets (insert) or removes a server breakpoint at addr, hardware first. */
  int ServerBreakpoint(bool insert, uint32_t addr, std::string& err);
  /* Waits for the stop reply after an interrupt or a run. */
  int TakeStop(const std::string& reply);
  int CoreReset(bool halt, std::string& err);
  /* A server takes no request while its core runs: an access to a running core stops it and
     lets it go on afterwards, unless it had stopped by itself meanwhile. */
  int Pause(bool& resume, std::string& err);
  int Resume(bool resume, int rc, std::string& err);

  GdbClient client_;
  uint32_t ramBase_, ramSize_;
  size_t packetSize_ = 400;
  int binary_ = -1; /* X packets: -1 not tried yet, 0 refused, 1 taken */
  bool xferFeatures_ = false;
  std::map<std::string, Reg> regs_; /* by lower-case name */
  bool running_ = false;
  std::string fault_;
  unsigned lastSignal_ = 0;           /* of the last stop reply */
  std::map<uint32_t, uint32_t> bps_;  /* breakpoint index: address */
  std::map<uint32_t, int> serverBps_; /* address: how many users */
  std::optional<uint32_t> lr_;        /* LR as last written, while the core stays halted */
  std::optional<uint32_t> bkptAt_;    /* where the BKPT breakpoint of the last run is */
  bool detached_ = false;
  int resetMonitor_ = -1; /* "reset halt" of the server: -1 not tried, 0 none, 1 works */
};

} // namespace xr
