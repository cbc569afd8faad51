/*
 * RamLess.h - the RAM-less loader that the probe runs itself for loader kind 11 (its text and
 * algorithm information: devdb/AlgoInfo.h), driving the AT32F425 flash controller through the probe's
 * memory accesses (no code in target RAM). Probe-started flash operations put their datasheet
 * times on the virtual clock.
 */
#pragma once

#include "xrelayarm.h"

#include <cstdint>
#include <string>
#include <vector>

namespace xr {

class At32f425;

/* Words of the parameter blocks of XRELAY_GetpFunc 26 (xrelay/README.md). A program or erase
   block may carry a sixth word: the longest time in ms the step may take (0: no bound but the
   loader's own). */
enum { RAMLESS_PREPARE_WORDS = 3, RAMLESS_PROGRAM_WORDS = 5, RAMLESS_RESTORE_WORDS = 1 };
enum { RAMLESS_WORD_TIMEOUT = 5 };

class RamLessLoader {
public:
  /* Takes a loader image (function 17); 0, or negative with err. */
  int Download(const uint8_t* image, uint32_t numBytes, std::string& err);
  /* Stores data into the probe's buffer (function 56); 0, or negative with err. */
  int Write(const uint8_t* data, uint32_t offset, uint32_t numBytes, std::string& err);
  /* Runs a loader function (function 26) on the target: its result, or negative with err. */
  int Call(At32f425& target, const char* function, void* params, uint32_t numBytes, std::string& err);
  /* Forgets the loader (function 27). */
  void Close();
  bool IsLoaded() const { return loaded_; }
  uint32_t BufferSize() const { return bufferSize_; }

private:
  int Prepare(At32f425& t, uint32_t* block, std::string& err);
  int Program(At32f425& t, uint32_t addr, uint32_t numBytes, std::string& err);
  int Erase(At32f425& t, uint32_t addr, uint32_t numBytes, std::string& err);
  int Restore(At32f425& t, std::string& err);
  /* Waits until the controller is done; its status code (0, 3 timeout, 4, 6, 7), or negative. */
  int WaitDone(At32f425& t, int errorCode, std::string& err);
  bool InFlash(uint32_t addr, uint32_t numBytes) const;
  /* Virtual time by which the running program or erase step must be done (0: none). */
  double deadlineUs_ = 0;

  bool loaded_ = false;
  bool prepared_ = false;
  uint32_t controller_ = 0, flashBase_ = 0, flashSize_ = 0, sectorSize_ = 0, bufferSize_ = 0;
  std::vector<uint8_t> buffer_;
};

} // namespace xr
