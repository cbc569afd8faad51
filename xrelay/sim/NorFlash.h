/*
 * NorFlash.h - parallel NOR flash on the external memory bus of the simulated board: one chip,
 * or two chips side by side, of the parts of the external flash device list, with the AMD
 * command set (unlock cycles, program, sector and chip erase, DQ7 data polling and DQ6 toggle)
 * or the Intel command set (status register SR.7, word program, write buffer, block erase),
 * both answering the CFI query with the primary extended table.
 *
 * Bus: a chip is 16 bits wide, or 8 bits in byte mode; n chips side by side make a bus of
 * n x the chip width, each chip on its own byte lanes. The chips see the bus address divided
 * by the bus width in bytes, at least 2, as their command address: 0x555 and 0x2AA are the
 * unlock cycles, 0x55 the CFI query, and query byte q answers at command address q. (A single
 * chip in byte mode is an x8/x16 part whose address line A-1 is the bus's bit 0.)
 *
 * Time is virtual: an operation keeps a chip busy for the part's datasheet typical time. An
 * operation that the probe starts puts its time on the clock at once; one that the core
 * starts runs on the core's time, and the core's next poll of the busy chip after the first
 * waits for the end at once instead of spinning.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "xrelay/sim/At32f425.h"

namespace xr {

/* One part: geometry and command set as in the external flash device list, times from its
   datasheet (typical values). */
struct NorPart {
  const char* name;
  int cmdSet; /* 1 Intel, 2 AMD (the list's "Command set") */
  uint16_t manufacturerId, deviceId;
  struct Region {
    uint32_t count, size;
  } regions[4];           /* in address order, up to a zero count */
  bool topBoot;           /* AMD: the query lists the regions from the top, with boot flag 3 */
  uint32_t writeBuffer;   /* bytes of the write buffer, 0 without */
  double wordProgramUs;   /* one word */
  double byteProgramUs;   /* one byte, in byte mode */
  double bufferProgramUs; /* a whole write buffer */
  double sectorEraseUs;
  double chipEraseUs;
  uint32_t Size() const;
};

/* The part of that name (any case), or null. */
const NorPart* FindNorPart(const std::string& name);

/* What the simulator configuration says about the board's NOR flash. */
struct NorConfig {
  std::vector<std::string> parts; /* one or two; empty: the board has none */
  bool byteMode = false;          /* 8-bit chips */
  bool queryAfterUnlock = false;  /* the chips answer the CFI query only after the unlock cycles */
};

class NorFlash : public ExternalMemory {
public:
  static constexpr uint32_t kBase = At32f425::kExtMemBase;

  /* The chips of the board; 0, or negative with err. */
  int Configure(const NorConfig& cfg, VirtualClock& clock, std::string& err);
  /* Bytes of the whole bank as the bus sees it (all chips). */
  uint32_t Size() const { return size_; }
  /* The cells, interleaved as the bus sees them; before use, may be pointed elsewhere (Size
     bytes, such as a mapped state file). */
  void UseCells(uint8_t* cells);
  std::span<uint8_t> Cells() { return {cells_, size_}; }
  uint32_t BusBytes() const { return busBytes_; }

  uint32_t Base() const override { return kBase; }
  uint32_t Extent() const override { return size_; }
  bool Read(uint32_t offset, unsigned size, uint32_t& value, bool core) override;
  bool Write(uint32_t offset, unsigned size, uint32_t value, bool core) override;
  /* Whether a chip is still busy at the current virtual time. */
  bool Busy() const;

private:
  enum class Mode { Array, Query, Id, Status, Program, BufferCount, BufferData, EraseConfirm, ProgramError };
  struct Chip {
    const NorPart* part = nullptr;
    uint32_t lane = 0; /* its first byte lane */
    Mode mode = Mode::Array;
    int unlock = 0;        /* AMD: cycles of the unlock sequence seen (0..2), 3..5 behind 0x80 */
    bool unlocked = false; /* AMD: the last command followed the unlock cycles */
    uint8_t status = 0x80; /* Intel status register */
    double busyUntilUs = 0;
    int busyPolls = 0;   /* polls of the core while busy */
    uint8_t dq7 = 0;     /* AMD: what DQ7 reads while busy */
    bool toggle = false; /* AMD DQ6 */
    std::vector<uint8_t> query;
    uint32_t bufferStart = 0, bufferLeft = 0; /* Intel write buffer: chip byte address, words left */
    std::vector<std::pair<uint32_t, uint32_t>> buffer;
  };

  void BuildQuery(Chip& c) const;
  uint32_t ChipRead(Chip& c, uint32_t cmdAddr, uint32_t byteAddr, bool core);
  void ChipWrite(Chip& c, uint32_t cmdAddr, uint32_t byteAddr, uint32_t data, bool core);
  void AmdWrite(Chip& c, uint32_t cmdAddr, uint32_t byteAddr, uint32_t data, bool core);
  void IntelWrite(Chip& c, uint32_t cmdAddr, uint32_t byteAddr, uint32_t data, bool core);
  /* Chip-side cell access: byte address of the chip, width of the chip. */
  uint32_t CellRead(const Chip& c, uint32_t byteAddr) const;
  bool Program(Chip& c, uint32_t byteAddr, uint32_t data); /* false: a 0 would become 1 */
  void EraseBlockAt(Chip& c, uint32_t byteAddr);
  void BusyFor(Chip& c, double us, bool core);
  bool ChipBusy(const Chip& c) const;
  uint32_t ChipSize(const Chip& c) const;

  VirtualClock* clock_ = nullptr;
  std::vector<Chip> chips_;
  bool byteMode_ = false, queryAfterUnlock_ = false;
  uint32_t chipBytes_ = 2; /* width of a chip in bytes */
  uint32_t busBytes_ = 2;
  uint32_t size_ = 0;
  std::vector<uint8_t> own_;
  uint8_t* cells_ = nullptr;
};

} // namespace xr
