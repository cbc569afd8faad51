/*
 * GdbServerTarget.cpp - the simulated probe as the GDB server's target: the server drives it
 * through the library's entry points like any host, so flash writes go through the simulated
 * flash controller.
 */
#include "xrelay/api/GdbServerTarget.h"

#include "xrelayarm.h"

namespace xr {
namespace {

// Adapts the GDB server's target interface to the library's entry points. Each method forwards one
// call and turns a nonzero return into -1, with the library's last error text in err. Attach
// connects over SWD only when no connection exists yet and then halts the core. Step and Poll go
// through the simulator's own calls instead.
class SimTarget : public GdbTarget {
public:
  int Attach(std::string& err) override {
    if (!SimIsConnected() && (XRELAYARM_TIF_Select(XRELAYARM_TIF_SWD) != 0 || XRELAYARM_Connect() != 0))
      return Failed(err);
    return XRELAYARM_Halt() == 0 ? 0 : Failed(err);
  }
  int ReadMem(uint32_t addr, uint32_t numBytes, uint8_t* data, std::string& err) override {
    return XRELAYARM_ReadMem(addr, numBytes, data) == 0 ? 0 : Failed(err);
  }
  int WriteMem(uint32_t addr, uint32_t numBytes, const uint8_t* data, std::string& err) override {
    return XRELAYARM_WriteMem(addr, numBytes, data) == 0 ? 0 : Failed(err);
  }
  int ReadReg(uint32_t index, uint32_t& value, std::string& err) override {
    return XRELAYARM_ReadReg(index, &value) == 0 ? 0 : Failed(err);
  }
  int WriteReg(uint32_t index, uint32_t value, std::string& err) override {
    return XRELAYARM_WriteReg(index, value) == 0 ? 0 : Failed(err);
  }
  int Go(std::string& err) override { return XRELAYARM_Go() == 0 ? 0 : Failed(err); }
  int Step(std::string& err) override { return SimStep(err); }
  // SimPoll returns a negative value on failure and otherwise the halted flag, which is passed on
  // as it is.
  int Poll(std::string& fault, std::string& err) override {
    int halted = SimPoll(fault);
    return halted < 0 ? Failed(err) : halted;
  }
  void Halt() override { XRELAYARM_Halt(); }
  int SetBreakpoint(uint32_t index, uint32_t addr, std::string& err) override {
    return XRELAYARM_SetBP(index, addr) == 0 ? 0 : Failed(err);
  }
  int Reset(bool halt, std::string& err) override {
    return (halt ? XRELAYARM_Reset() : XRELAYARM_ResetNoHalt()) == 0 ? 0 : Failed(err);
  }

private:
  // Copies SimLastError's text into err and returns -1, the failure value of the methods here.
  static int Failed(std::string& err) {
    err = SimLastError();
    return -1;
  }
};

} // namespace

// One function-local static instance is built on the first call and shared by every caller.
GdbTarget& SimGdbTarget() {
  static SimTarget t;
  return t;
}

} // namespace xr
