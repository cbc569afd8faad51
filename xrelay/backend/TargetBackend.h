/*
 * TargetBackend.h - what the entry points of the library need of a probe's target: memory,
 * registers, run control and reset. A probe reaches either the simulated chip (SimTarget) or a
 * target behind a GDB remote server (GdbBackend.h).
 */
#pragma once

#include "xrelay/sim/At32f425.h"

#include <cstdint>
#include <memory>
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
  /* Lets a running core catch up with the probe's clock (a simulator's matter). */
  virtual void RunAlong() = 0;
  virtual int Halt(std::string& err) = 0;
  virtual bool IsRunning() const = 0;
  virtual int SetBreakpoint(uint32_t index, uint32_t addr, std::string& err) = 0;
  /* The text of the last fault that stopped the core ("" when none) and clears it. */
  virtual std::string TakeFault() = 0;
  /* The core clock in Hz, 0 when unknown. */
  virtual uint32_t CpuClockHz() const = 0;
  /* The simulated chip behind it, or null. */
  virtual At32f425* Chip() { return nullptr; }
};

/* The simulated AT32F425. */
class SimTarget final : public TargetBackend {
public:
  explicit SimTarget(std::unique_ptr<At32f425> chip) : chip_(std::move(chip)) {}
  int Read(uint32_t a, uint32_t n, uint8_t* d, std::string& e) override { return chip_->Read(a, n, d, e); }
  int Write(uint32_t a, uint32_t n, const uint8_t* d, std::string& e) override {
    return chip_->Write(a, n, d, e);
  }
  bool IsRam(uint32_t a, uint32_t n) const override { return chip_->IsRam(a, n); }
  int ReadReg(uint32_t i, uint32_t& v, std::string& e) override { return chip_->ReadReg(i, v, e); }
  int WriteReg(uint32_t i, uint32_t v, std::string& e) override { return chip_->WriteReg(i, v, e); }
  int Reset(bool halt, std::string&) override {
    chip_->Reset(halt);
    return 0;
  }
  int Go(std::string& e) override { return chip_->Go(e); }
  int PollHalted() override { return chip_->PollHalted(); }
  void RunAlong() override { chip_->RunAlong(); }
  int Halt(std::string&) override {
    chip_->Halt();
    return 0;
  }
  bool IsRunning() const override { return chip_->IsRunning(); }
  int SetBreakpoint(uint32_t i, uint32_t a, std::string& e) override { return chip_->SetBreakpoint(i, a, e); }
  std::string TakeFault() override { return chip_->TakeFault(); }
  uint32_t CpuClockHz() const override { return chip_->CpuClockHz(); }
  At32f425* Chip() override { return chip_.get(); }

private:
  std::unique_ptr<At32f425> chip_;
};

} // namespace xr
