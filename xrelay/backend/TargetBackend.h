/*
 * TargetBackend.h - what the entry points of the library need of a probe's target: memory,
 * registers, run control and reset. A probe reaches either the simulated chip
 * (sim/SimTarget.h) or a target behind a GDB remote server (gdb/GdbBackend.h). The interface
 * knows no back end: what only the simulator has (its chip, a core that runs along with the
 * probe's clock) is reached through sim/SimTarget.h.
 */
#pragma once

#include <cstdint>
#include <string>

namespace xr {

class TargetBackend {
public:
  virtual ~TargetBackend() = default;
  /* 0, or negative with err. */
  virtual int Read(uint32_t addr, uint32_t numBytes, uint8_t* data, std::string& err) = 0;
  virtual int Write(uint32_t addr, uint32_t numBytes, const uint8_t* data, std::string& err) = 0;
  /* Whether [addr, addr + numBytes) is RAM the library may run code in. */
  virtual bool IsRam(uint32_t addr, uint32_t numBytes) const = 0;
  /* Registers by the Cortex-M numbering of the interface; the core halted. */
  virtual int ReadReg(uint32_t index, uint32_t& value, std::string& err) = 0;
  virtual int WriteReg(uint32_t index, uint32_t value, std::string& err) = 0;
  /* Chip reset, the core halted (halt) or running; 0, or negative with err. */
  virtual int Reset(bool halt, std::string& err) = 0;
  virtual int Go(std::string& err) = 0;
  /* 1 halted, 0 running, negative when the target cannot be reached (TakeFault tells why). */
  virtual int PollHalted() = 0;
  virtual int Halt(std::string& err) = 0;
  virtual bool IsRunning() const = 0;
  virtual int SetBreakpoint(uint32_t index, uint32_t addr, std::string& err) = 0;
  /* The text of the last fault that stopped the core ("" when none) and clears it. */
  virtual std::string TakeFault() = 0;
  /* The core clock in Hz, 0 when unknown. */
  virtual uint32_t CpuClockHz() const = 0;
};

} // namespace xr
