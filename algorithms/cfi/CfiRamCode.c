/*
 * RAMCode for external CFI NOR flash on a Cortex-M: the AMD command set (unlock cycles, word
 * program, sector and chip erase, DQ6 toggle polling with DQ5 for errors) and the Intel command
 * sets (word or write-buffer program, block erase, status register SR.7), on a bus of one chip
 * or two side by side. The geometry (command set, bus, sector layout) is filled in by the probe
 * library into cfi_geometry before the image is handed out. Position independent, no writable
 * data: it runs wherever the host downloads it, with the stack the host sets.
 *
 * Registers r0-r3 in, the result in r0; the entries of CfiStart.S return to the image start.
 */
#include <stdint.h>

#include "xrelayarm.h"

extern const XRELAYARM_CFI_GEOMETRY cfi_geometry;
extern const uint32_t cfi_bank_base; /* filled in with the geometry */

enum { ST_OK = 0, ST_TIMEOUT = 3, ST_PROGRAM = 4, ST_LOCKED = 6, ST_ERASE = 7 };
enum { MAX_POLLS = 20000000 };

#define G (&cfi_geometry)

static uint32_t Repl(void) { /* a command byte on every chip's lane */
  if (G->NumChips < 2) return 1;
  return G->BusBytes == 2 ? 0x0101u : 0x00010001u;
}
static uint32_t Unit(void) {
  return G->BusBytes < 2 ? 2 : G->BusBytes;
}

static uint32_t Rd(uint32_t a) {
  switch (G->BusBytes) {
  case 1:
    return *(volatile uint8_t*)a;
  case 2:
    return *(volatile uint16_t*)a;
  default:
    return *(volatile uint32_t*)a;
  }
}
static void Wr(uint32_t a, uint32_t v) {
  switch (G->BusBytes) {
  case 1:
    *(volatile uint8_t*)a = (uint8_t)v;
    break;
  case 2:
    *(volatile uint16_t*)a = (uint16_t)v;
    break;
  default:
    *(volatile uint32_t*)a = v;
    break;
  }
}
static uint32_t Word(const uint8_t* p) { /* bus word from the buffer, unaligned */
  uint32_t v = 0;
  for (uint32_t i = 0; i < G->BusBytes; i++)
    v |= (uint32_t)p[i] << (8 * i);
  return v;
}
static int IsIntel(void) {
  return G->Type == XRELAYARM_CFI_TYPE_INTEL || G->Type == XRELAYARM_CFI_TYPE_INTEL_STD;
}

/* AMD */
static void AmdCmd(uint32_t Base, uint32_t Cmd) {
  Wr(Base + 0x555 * Unit(), 0xAA * Repl());
  Wr(Base + 0x2AA * Unit(), 0x55 * Repl());
  Wr(Base + 0x555 * Unit(), Cmd * Repl());
}
/* Waits until DQ6 stops toggling on every chip; a chip that still toggles with DQ5 set failed. */
static int AmdWait(uint32_t Base, uint32_t Addr, int Err) {
  uint32_t dq6 = 0x40 * Repl(), dq5 = 0x20 * Repl();
  for (uint32_t n = 0; n < MAX_POLLS; n++) {
    uint32_t a = Rd(Addr), b = Rd(Addr);
    uint32_t t = (a ^ b) & dq6;
    if (t == 0) return ST_OK;
    if (b & dq5 & (t >> 1)) {
      a = Rd(Addr);
      b = Rd(Addr);
      if ((a ^ b) & dq6) {
        Wr(Base, 0xF0 * Repl());
        return Err;
      }
      return ST_OK;
    }
  }
  Wr(Base, 0xF0 * Repl());
  return ST_TIMEOUT;
}

/* Intel: waits for SR.7 on every chip and turns the status into a result; back to read array. */
static int IntelWait(uint32_t Addr) {
  uint32_t r = Repl(), sr = 0;
  uint32_t n;
  for (n = 0; n < MAX_POLLS; n++) {
    sr = Rd(Addr);
    if ((sr & 0x80 * r) == 0x80 * r) break;
  }
  int st = ST_OK;
  if (n == MAX_POLLS)
    st = ST_TIMEOUT;
  else if (sr & 0x02 * r)
    st = ST_LOCKED;
  else if (sr & 0x20 * r)
    st = ST_ERASE;
  else if (sr & 0x10 * r)
    st = ST_PROGRAM;
  Wr(Addr, 0x50 * r);
  Wr(Addr, 0xFF * r);
  return st;
}

/* Start and size of the sector that holds Addr (bank-relative); 0 when outside the layout. */
static uint32_t SectorAt(uint32_t Off, uint32_t* pStart) {
  uint32_t Pos = 0;
  for (int i = 0; i < 8 && G->aRegion[i].NumSectors; i++) {
    const XRELAYARM_SECTOR_REGION* r = &G->aRegion[i];
    if (r->Offset > Pos) Pos = r->Offset;
    uint32_t End = Pos + r->NumSectors * r->SectorSize;
    if (Off >= Pos && Off < End) {
      *pStart = Pos + (Off - Pos) / r->SectorSize * r->SectorSize;
      return r->SectorSize;
    }
    Pos = End;
  }
  return 0;
}

/* Read array; an Intel part also forgets the errors of commands it did not know (such as the
   AMD reset the CFI query ends with). */
int CfiPrepare(uint32_t Base) {
  if (IsIntel()) Wr(Base, 0x50 * Repl());
  Wr(Base, (IsIntel() ? 0xFF : 0xF0) * Repl());
  return ST_OK;
}

int CfiRestore(uint32_t Base) {
  return CfiPrepare(Base);
}

static uint32_t BankBase(void) {
  return cfi_bank_base;
}

int CfiProgram(uint32_t Addr, uint32_t Len, const uint8_t* pBuf) {
  uint32_t Base = BankBase(), w = G->BusBytes, r = Repl();
  uint32_t Buf = G->WriteBufferSize > w ? G->WriteBufferSize : 0;
  int st = ST_OK;
  while (Len && st == ST_OK) {
    if (IsIntel() && Buf) {
      /* Up to the end of the write buffer's window. */
      uint32_t n = Buf - (Addr & (Buf - 1));
      if (n > Len) n = Len;
      uint32_t Words = (n + w - 1) / w, i;
      for (i = 0; i < MAX_POLLS; i++) {
        Wr(Addr, 0xE8 * r);
        if ((Rd(Addr) & 0x80 * r) == 0x80 * r) break;
      }
      if (i == MAX_POLLS) {
        IntelWait(Addr);
        return ST_TIMEOUT;
      }
      Wr(Addr, (Words - 1) * r);
      for (i = 0; i < Words; i++)
        Wr(Addr + i * w, Word(pBuf + i * w));
      Wr(Addr, 0xD0 * r);
      st = IntelWait(Addr);
      Addr += Words * w;
      pBuf += Words * w;
      Len = Len > Words * w ? Len - Words * w : 0;
      continue;
    }
    uint32_t v = Word(pBuf);
    if (IsIntel()) {
      Wr(Addr, 0x40 * r);
      Wr(Addr, v);
      st = IntelWait(Addr);
    } else {
      AmdCmd(Base, 0xA0);
      Wr(Addr, v);
      st = AmdWait(Base, Addr, ST_PROGRAM);
    }
    Addr += w;
    pBuf += w;
    Len = Len > w ? Len - w : 0;
  }
  return st;
}

static int EraseSector(uint32_t Base, uint32_t Addr) {
  uint32_t r = Repl();
  if (IsIntel()) {
    Wr(Addr, 0x20 * r);
    Wr(Addr, 0xD0 * r);
    return IntelWait(Addr);
  }
  AmdCmd(Base, 0x80);
  Wr(Base + 0x555 * Unit(), 0xAA * r);
  Wr(Base + 0x2AA * Unit(), 0x55 * r);
  Wr(Addr, 0x30 * r);
  return AmdWait(Base, Addr, ST_ERASE);
}

/* Erases Count sectors from the one at Addr (with Count 0: those that Len bytes touch). */
int CfiErase(uint32_t Addr, uint32_t Count, uint32_t Len) {
  uint32_t Base = BankBase(), Start, Size;
  uint32_t End = Addr + Len;
  while (Count ? Count-- > 0 : Addr < End) {
    Size = SectorAt(Addr - Base, &Start);
    if (Size == 0) return ST_ERASE;
    int st = EraseSector(Base, Base + Start);
    if (st != ST_OK) return st;
    Addr = Base + Start + Size;
  }
  return ST_OK;
}

int CfiEraseChip(uint32_t Base) {
  if (IsIntel()) { /* no chip erase: every block */
    uint32_t Start, Size, Off = 0;
    while ((Size = SectorAt(Off, &Start)) != 0) {
      int st = EraseSector(Base, Base + Start);
      if (st != ST_OK) return st;
      Off = Start + Size;
    }
    return ST_OK;
  }
  AmdCmd(Base, 0x80);
  AmdCmd(Base, 0x10);
  return AmdWait(Base, Base, ST_ERASE);
}

int CfiBlankCheck(uint32_t Addr, uint32_t Len, uint32_t Value) {
  const volatile uint8_t* p = (const volatile uint8_t*)Addr;
  for (uint32_t i = 0; i < Len; i++)
    if (p[i] != (uint8_t)Value) return 1;
  return 0;
}

uint32_t CfiCrc(uint32_t Crc, uint32_t Addr, uint32_t Len) {
  const volatile uint8_t* p = (const volatile uint8_t*)Addr;
  for (uint32_t i = 0; i < Len; i++) {
    Crc ^= p[i];
    for (int k = 0; k < 8; k++)
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return Crc;
}

uint32_t CfiChecksum(uint32_t Addr, uint32_t Len) {
  const volatile uint8_t* p = (const volatile uint8_t*)Addr;
  uint32_t Sum = 0;
  for (uint32_t i = 0; i < Len; i++)
    Sum += p[i];
  return Sum;
}

int CfiRead(uint32_t Addr, uint32_t Len, uint8_t* pBuf) {
  const volatile uint8_t* p = (const volatile uint8_t*)Addr;
  for (uint32_t i = 0; i < Len; i++)
    pBuf[i] = p[i];
  return 0;
}

uint32_t CfiVerify(uint32_t Addr, uint32_t Len, const uint8_t* pBuf) {
  const volatile uint8_t* p = (const volatile uint8_t*)Addr;
  for (uint32_t i = 0; i < Len; i++)
    if (p[i] != pBuf[i]) return Addr + i;
  return Addr + Len;
}

int CfiFlashInfo(XRELAYARM_SECTOR_REGION* paRegion) {
  for (int i = 0; i < 8; i++) {
    paRegion[i].NumSectors = G->aRegion[i].NumSectors;
    paRegion[i].SectorSize = G->aRegion[i].SectorSize;
    paRegion[i].Offset = G->aRegion[i].Offset;
  }
  return 0;
}
