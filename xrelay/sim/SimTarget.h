/*
 * SimTarget.h - the simulated AT32F425 as a probe's target back end. The session reaches what
 * only the simulator has (the chip itself: its clock, supply, JTAG chain, single step, the
 * RAM-less loader) through SimChip, which is null behind any other back end.
 */
#pragma once

#include "xrelay/backend/TargetBackend.h"
#include "xrelay/sim/At32f425.h"

#include <memory>
#include <string>

namespace xr {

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
  int Halt(std::string&) override {
    chip_->Halt();
    return 0;
  }
  bool IsRunning() const override { return chip_->IsRunning(); }
  int SetBreakpoint(uint32_t i, uint32_t a, std::string& e) override { return chip_->SetBreakpoint(i, a, e); }
  std::string TakeFault() override { return chip_->TakeFault(); }
  uint32_t CpuClockHz() const override { return chip_->CpuClockHz(); }
  At32f425& Chip() { return *chip_; }

private:
  std::unique_ptr<At32f425> chip_;
};

/* The simulated chip behind a target, or null when the target is another back end. */
inline At32f425* SimChip(TargetBackend* target) {
  auto* sim = dynamic_cast<SimTarget*>(target);
  return sim ? &sim->Chip() : nullptr;
}

} // namespace xr
