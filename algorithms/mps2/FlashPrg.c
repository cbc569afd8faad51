/*
 * FlashPrg.c - the CMSIS flash algorithm of the RAM-backed "flash" of the MPS2 AN386 board as
 * QEMU emulates it: its SSRAM1 stands in for program flash, reached through its alias at
 * 0x00400000 (the core fetches its vector table from the same RAM at 0). Erasing fills a
 * sector with 0xFF, programming copies the page, and every step reads back what it wrote, so a
 * memory that does not hold a value is reported.
 *
 * Besides the CMSIS entries it offers the extended ones that spare the host calls and reads over
 * a debug server, where every call stops and restarts the emulated core: Erase of several sectors
 * in one call, EraseChip, CheckBlank and CalcCRC (the host verifies and blank-checks by CRC on the
 * target instead of reading the bank back).
 *
 * Like the AT32F425 algorithms it is read-only position independent and keeps no variables: the
 * CRC table is constant data reached PC-relative.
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

/* Erases numSectors sectors from the one holding adr (the host also passes the index of the
   first sector, which the address already gives). */
int KORVEN_FL_Erase(uint32_t adr, uint32_t firstSector, uint32_t numSectors) {
  (void)firstSector;
  adr &= ~(SECTOR_SIZE - 1u);
  if (adr < MPS2_FLASH_BASE || adr >= MPS2_FLASH_BASE + MPS2_FLASH_SIZE ||
      numSectors > (MPS2_FLASH_BASE + MPS2_FLASH_SIZE - adr) / SECTOR_SIZE)
    return 1;
  return Fill(adr, numSectors * SECTOR_SIZE, 0xFF);
}

int KORVEN_FL_EraseChip(void) {
  return EraseChip();
}

/* 0 when every byte holds pat, else 1. */
int KORVEN_FL_CheckBlank(uint32_t adr, uint32_t sz, uint32_t pat) {
  return BlankCheck(adr, sz, (uint8_t)pat);
}

/* The reflected CRC-32 of the host (polynomial 0xEDB88320, no inversion), four bits a step. */
static const uint32_t kCrcNibble[16] = {
    0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu, 0x76DC4190u, 0x6B6B51F4u, 0x4DB26158u, 0x5005713Cu,
    0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu, 0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu};

#define CRC_NIBBLE(crc) ((crc) = ((crc) >> 4) ^ kCrcNibble[(crc)&0xFu])

/* Bytes up to the first word boundary, then whole words (eight nibble steps each, the same as
   their four bytes in address order on this little-endian core), then the rest. */
uint32_t KORVEN_FL_CalcCRC(uint32_t crc, uint32_t adr, uint32_t sz, uint32_t extra) {
  (void)extra;
  const volatile uint8_t* p = (const volatile uint8_t*)adr;
  uint32_t i = 0;
  for (; i < sz && ((adr + i) & 3u); i++) {
    crc ^= p[i];
    CRC_NIBBLE(crc);
    CRC_NIBBLE(crc);
  }
  const volatile uint32_t* w = (const volatile uint32_t*)(adr + i);
  for (; sz - i >= 4u; i += 4u, w++) {
    crc ^= *w;
    for (int k = 0; k < 8; k++)
      CRC_NIBBLE(crc);
  }
  for (; i < sz; i++) {
    crc ^= p[i];
    CRC_NIBBLE(crc);
    CRC_NIBBLE(crc);
  }
  return crc;
}
