/*
 * GdbServer.h - a GDB remote serial protocol server for the simulated target.
 *
 * The simulator listens on a local TCP port (the probe's GdbPort key, the SimGdbServer
 * command, or the xrelay-gdbserver tool) and serves one client at a time: the features it
 * offers (PacketSize, binary X, the target description, no-ack mode), registers (g/G/p/P),
 * memory (m/M/X), run control (c/s, the interrupt byte, stop replies), breakpoints
 * (Z0/Z1/z0/z1), the monitor commands "reset halt", "reset" and "halt", detach and kill.
 * It drives the core like any host of the probe: a write to flash goes through the
 * simulated flash controller, the server never programs flash by itself.
 */
#pragma once

#include <cstdint>
#include <string>

namespace xr {

/* What the server needs of the target; every call 0 or negative with err. */
class GdbTarget {
public:
  virtual ~GdbTarget() = default;
  /* Connects when needed and halts the core. */
  virtual int Attach(std::string& err) = 0;
  virtual int ReadMem(uint32_t addr, uint32_t numBytes, uint8_t* data, std::string& err) = 0;
  virtual int WriteMem(uint32_t addr, uint32_t numBytes, const uint8_t* data, std::string& err) = 0;
  /* Registers by the probe library's numbering. */
  virtual int ReadReg(uint32_t index, uint32_t& value, std::string& err) = 0;
  virtual int WriteReg(uint32_t index, uint32_t value, std::string& err) = 0;
  virtual int Go(std::string& err) = 0;
  /* Executes one instruction. */
  virtual int Step(std::string& err) = 0;
  /* 1 halted, 0 running, negative with err; fault: the text of a fault that stopped the core. */
  virtual int Poll(std::string& fault, std::string& err) = 0;
  virtual void Halt() = 0;
  virtual int SetBreakpoint(uint32_t index, uint32_t addr, std::string& err) = 0;
  virtual int Reset(bool halt, std::string& err) = 0;
};

/* Starts the server of target on 127.0.0.1:port (0: a free port) unless it already listens
   there; 0 with the port it listens on, or negative with err. One server per process: starting
   it on another port moves it there. The target must outlive the server (a function's static,
   made before the first start, is destroyed after the server's thread has ended). */
int GdbServerStart(GdbTarget& target, int port, int& boundPort, std::string& err);
/* Stops the server and drops its client. */
void GdbServerStop();

} // namespace xr
