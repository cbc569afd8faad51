/*
 * FlashPrg.c - the CMSIS flash algorithm of the RAM-backed "flash" of the MPS2 AN386 board as
 * QEMU emulates it: its SSRAM1 stands in for program flash, reached through its alias at
 * 0x00400000 (the core fetches its vector table from the same RAM at 0). Erasing fills a
 * sector with 0xFF, programming copies the page, and every step reads back what it wrote, so a
 * memory that does not hold a value is reported.
 *
 * Like the AT32F425 algorithms it is read-only position independent and keeps no variables.
 */
#include "FlashOS.h"

#define SECTOR_SIZE 0x1000u

static int Fill(uint32_t adr, uint32_t sz, uint8_t value) {
  volatile uint32_t* p = (volatile uint32_t*)adr;
  uint32_t word = value * 0x01010101u;
  for (uint32_t i = 0; i < sz / 4; i++) {
    p[i] = word;
    if (p[i] != word) return 1;
  }
  return 0;
}

int Init(uint32_t adr, uint32_t clk, uint32_t fnc) {
  (void)adr;
  (void)clk;
  (void)fnc;
  return 0;
}

int UnInit(uint32_t fnc) {
  (void)fnc;
  return 0;
}

int EraseSector(uint32_t adr) {
  return Fill(adr & ~(SECTOR_SIZE - 1u), SECTOR_SIZE, 0xFF);
}

int EraseChip(void) {
  return Fill(MPS2_FLASH_BASE, MPS2_FLASH_SIZE, 0xFF);
}

/* Whole words where address and buffer allow, the rest byte by byte. */
int ProgramPage(uint32_t adr, uint32_t sz, const uint8_t* buf) {
  uint32_t i = 0;
  if (((adr | (uint32_t)buf) & 3u) == 0) {
    volatile uint32_t* w = (volatile uint32_t*)adr;
    const uint32_t* s = (const uint32_t*)buf;
    for (; i + 4 <= sz; i += 4) {
      w[i / 4] = s[i / 4];
      if (w[i / 4] != s[i / 4]) return 1;
    }
  }
  volatile uint8_t* p = (volatile uint8_t*)adr;
  for (; i < sz; i++) {
    p[i] = buf[i];
    if (p[i] != buf[i]) return 1;
  }
  return 0;
}

int BlankCheck(uint32_t adr, uint32_t sz, uint8_t pat) {
  uint32_t i = 0;
  if ((adr & 3u) == 0) {
    const volatile uint32_t* w = (const volatile uint32_t*)adr;
    uint32_t word = pat * 0x01010101u;
    for (; i + 4 <= sz; i += 4)
      if (w[i / 4] != word) return 1;
  }
  const volatile uint8_t* p = (const volatile uint8_t*)adr;
  for (; i < sz; i++)
    if (p[i] != pat) return 1;
  return 0;
}

/* PrgData: the host points R9 here; nothing in this code uses it. */
__attribute__((section("PrgData"), used)) uint32_t PrgDataReserved = 0;
