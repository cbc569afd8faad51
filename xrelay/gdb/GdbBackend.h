/*
 * GdbBackend.h - a probe's target behind a GDB remote server (a debug server driving a real
 * probe, an emulator, or the simulator's own server).
 *
 * Opening connects, agrees on the packet size and the features, halts the core and reads the
 * target description; the library's Cortex-M register numbers are mapped onto the registers
 * it names. Without one, r0-r15 are 0-15 and xPSR is where the server's register block shows
 * it: 25 behind the eight FPA registers of the classic layout, 16 right after PC otherwise.
 * Memory goes in the largest packets the server takes, binary where it can.
 *
 * Registers cost packets, and on a real probe each is a probe transaction: the values of a
 * halted core are kept once read (the whole register block in one `g`), writes are collected
 * and go out before the core runs, in one `G` where the server takes it, else one `P` for each
 * register whose value changed. Before each run a zero-length `X` collects a write error that
 * the server kept back (servers that acknowledge a write before doing it).
 *
 * A core that stops at a BKPT instruction halts on a chip under debug, but not on every
 * server (an emulator runs into the exception): before a run the instruction at the return
 * address (LR) is checked and, when it is a BKPT, a breakpoint of the server is put there.
 */
#pragma once

#include "xrelay/gdb/GdbClient.h"
#include "xrelay/gdb/GdbOpenOcd.h"
#include "xrelay/backend/TargetBackend.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xr {

class GdbBackend final : public TargetBackend {
public:
  /* ramBase, ramSize: the work RAM of the device (for IsRam). */
  GdbBackend(uint32_t ramBase, uint32_t ramSize) : ramBase_(ramBase), ramSize_(ramSize) {}
  ~GdbBackend() override;

  /* Connects to "HOST:PORT" and halts the core; 0, or negative with err. "openocd ARGS"
     starts OpenOCD with the arguments first (GdbOpenOcd.h) and connects to it; it ends when the
     server is let go, and its output goes to the log. */
  int Open(const std::string& hostPort, int timeoutMs, std::string& err);
  /* Where lines for the log go (the output of an OpenOCD started here). */
  void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
  /* Lets the server go: its breakpoints removed, a running core detached without a halt (it
     runs on), one halted since a reset continued first (the application starts, as when a
     probe lets go of the core), one halted at the end of a flash algorithm left halted. */
  void Detach();

  int Read(uint32_t addr, uint32_t numBytes, uint8_t* data, std::string& err) override;
  int Write(uint32_t addr, uint32_t numBytes, const uint8_t* data, std::string& err) override;
  bool IsRam(uint32_t addr, uint32_t numBytes) const override;
  int ReadReg(uint32_t index, uint32_t& value, std::string& err) override;
  int WriteReg(uint32_t index, uint32_t value, std::string& err) override;
  int Reset(bool halt, std::string& err) override;
  int Go(std::string& err) override;
  int PollHalted() override;
  int Halt(std::string& err) override;
  bool IsRunning() const override { return running_; }
  int SetBreakpoint(uint32_t index, uint32_t addr, std::string& err) override;
  std::string TakeFault() override;
  uint32_t CpuClockHz() const override { return 0; }

  size_t PacketSize() const { return packetSize_; }
  bool BinaryWrites() const { return binary_ == 1; }
  int64_t RoundTrips() const { return client_.RoundTrips(); }
  int64_t PacketsSent() const { return client_.PacketsSent(); }

private:
  struct Reg {
    uint32_t num = 0;
    uint32_t bits = 32;
  };
  int OpenServer(const std::string& hostPort, int timeoutMs, std::string& err);
  /* Detach without the OpenOCD of this connection. */
  void LetGo();
  int Ask(const std::string& packet, std::string& reply, std::string& err, std::string* output = nullptr);
  /* An answer "Exx" to what: the error text. */
  int Refused(const std::string& what, const std::string& reply, std::string& err);
  int ReadDescription(std::string& err);
  int ReadXfer(const std::string& annex, std::string& text, std::string& err);
  void ParseFeature(const std::string& xml, uint32_t& next, std::vector<std::string>& includes);
  const Reg* FindReg(const std::string& name) const;
  int ReadServerReg(const Reg& r, uint64_t& value, std::string& err);
  int WriteServerReg(const Reg& r, uint64_t value, std::string& err);
  /* Where the register block of g and G puts each register (by the description, or the
     fallback layout); the values of the block after a g. */
  void LayOutBlock();
  int ReadBlock(std::string& err);
  /* Sends the collected register writes; the register values are forgotten when forget. */
  int Flush(std::string& err);
  void Forget();
  int SendP(uint32_t num, uint64_t value, std::string& err);
  /* A G writes every register of the block in turn: where the block holds MSP or PSP beside
     SP, the one that SP stands for is given SP's new value (or SP the new value of it), or the
     old value would come back. false when it is not known which one SP stands for. */
  bool MatchStackPointers(std::map<uint32_t, uint64_t>& writes) const;
  /* A write error the server kept back, asked for with a zero-length X. */
  int CollectWriteError(std::string& err);
  /* Continues the halted core: collected writes out (and a kept-back write error collected
     when collect), register values forgotten. */
  int Continue(bool collect, std::string& err);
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
  /* A command of the server's monitor (qRcmd); its output (console output, or the answer
     itself). 0, or negative with err. */
  int Monitor(const std::string& command, std::string& output, std::string& err);
  /* OpenOCD: a wait for the halt of at most kWaitSliceMs sent, its answer taken (1 taken, 0 not
     yet, negative), or awaited. */
  int SendWait(std::string& err);
  int TakeWait(int timeoutMs, std::string& err);
  int SettleWait(std::string& err);
  /* The core's state as OpenOCD's curstate said it: running, or halted, or a fault. */
  void TakeState(const std::string& said);
  int Resume(bool resume, int rc, std::string& err);

  /* The output lines of the OpenOCD started here, to the log. */
  void LogChildOutput();

  GdbClient client_;
  std::unique_ptr<OpenOcdChild> child_; /* OpenOCD started for this connection */
  std::function<void(const std::string&)> log_;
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
  bool resetSinceRun_ = false; /* a reset, and no algorithm run since: the core goes on at Detach */
  /* the register block: offset and bytes of each server register in it, by number */
  struct Slot {
    size_t offset = 0, bytes = 0;
  };
  std::map<uint32_t, Slot> block_;
  int gPacket_ = -1, gWrite_ = -1;       /* g and G: -1 not tried, 0 unusable, 1 taken */
  std::string blockData_;                /* the block as last read or written, while the core stays halted */
  std::map<uint32_t, uint64_t> known_;   /* register values while the core stays halted */
  std::map<uint32_t, uint64_t> pending_; /* writes not sent yet */
  std::optional<uint32_t> unchecked_;    /* an X write acknowledged since the last check */
  int resetMonitor_ = -1;                /* "reset halt" of the server: -1 not tried, 0 none, 1 works */
  static constexpr int kWaitSliceMs = 200;
  bool ocd_ = false;         /* the server is OpenOCD: runs through its resume, halts seen by its wait */
  bool monitorRun_ = false;  /* the core runs by the monitor's resume: the connection takes requests */
  bool waitForHalt_ = false; /* the run's halts are waited for (no memory access while it runs yet) */
  bool waitPending_ = false; /* a wait is out and its answer not taken */
};

} // namespace xr
