/*
 * at32f425_internal.c - the probe library's own RAMCode for the AT32F425 main flash, run by
 * the program's second RAMCode runner ("Internal (Normal)").
 *
 * Calling convention: the host sets SP and PC and r0-r3; an entry returns by branching to the
 * image start, whose first instruction is a breakpoint, so the core halts there with the result
 * in r0. The image starts with a header that the library reads to fill its algorithm
 * information: the entry offsets (Thumb bit set by the .thumb_func labels), page size, stack size, flags and
 * number.
 *
 * The code keeps no variables and reaches nothing of its own image by address: it runs from
 * wherever the host downloads it.
 */
#include <stdint.h>

#define REG32(addr) (*(volatile uint32_t*)(addr))
#define REG16(addr) (*(volatile uint16_t*)(addr))

#define FLASH_UNLOCK REG32(0x40022004u)
#define FLASH_STS REG32(0x4002200Cu)
#define FLASH_CTRL REG32(0x40022010u)
#define FLASH_ADDR REG32(0x40022014u)
#define STS_BUSY (1u << 0)
#define STS_PRGMERR (1u << 2)
#define STS_EPPERR (1u << 4)
#define CTRL_FPRGM (1u << 0)
#define CTRL_SECERS (1u << 1)
#define CTRL_BANKERS (1u << 2)
#define CTRL_ERSTR (1u << 6)
#define CTRL_OPLK (1u << 7)
#define FLASH_KEY1 0x45670123u
#define FLASH_KEY2 0xCDEF89ABu
#define WDT_CMD REG32(0x40003000u)
#define WDT_CMD_RELOAD 0xAAAAu

#define SECTOR_SIZE 0x400u

/* Status codes of the host's status table, and the completion codes of this RAMCode. */
#define STATUS_PROGRAM_ERROR 4
#define STATUS_LOCKED 6
#define STATUS_ERASE_ERROR 7
#define DONE_PROGRAM 0x40000000u
#define DONE_ERASE 0x40000001u

/* The header and the entry stubs: every entry returns to the breakpoint at the image start. */
__asm__(".section .rc_head,\"ax\",%progbits\n"
        ".syntax unified\n"
        ".thumb\n"
        "rc_base:\n"
        "  bkpt #0\n"          /* every entry returns here */
        "  bkpt #0\n"          /* image start + 2: no background use */
        "  .word 0x31444352\n" /* "RCD1" */
        "  .word 0, 0\n"       /* entries 0, 1 */
        "  .word rc_blank - rc_base\n"
        "  .word rc_crc - rc_base\n"
        "  .word 0\n" /* 4: flash info */
        "  .word 0\n" /* 5: read */
        "  .word rc_program - rc_base\n"
        "  .word rc_erase - rc_base\n"
        "  .word rc_prepare - rc_base\n"
        "  .word rc_restore - rc_base\n"
        "  .word rc_erase_chip - rc_base\n"
        "  .word rc_verify - rc_base\n"
        "  .word rc_checksum - rc_base\n"
        "  .word 0, 0, 0\n" /* 13-15 */
        "  .word 10\n"      /* page size 1 << 10 */
        "  .word 256\n"     /* stack */
        "  .word 0\n"       /* flags */
        "  .word 1\n"       /* algorithm number */
        ".thumb_func\nrc_blank:      bl BlankCheck\n  b rc_base\n"
        ".thumb_func\nrc_program:    bl Program\n  b rc_base\n"
        ".thumb_func\nrc_erase:      bl EraseSectors\n  b rc_base\n"
        ".thumb_func\nrc_prepare:    bl Prepare\n  b rc_base\n"
        ".thumb_func\nrc_restore:    bl Restore\n  b rc_base\n"
        ".thumb_func\nrc_erase_chip: bl EraseChip\n  b rc_base\n"
        ".thumb_func\nrc_verify:     bl Verify\n  b rc_base\n"
        ".thumb_func\nrc_checksum:   bl Checksum\n  b rc_base\n"
        ".thumb_func\nrc_crc:        bl CalcCRC\n  b rc_base\n"
        ".text\n");

#define USED __attribute__((used, noinline))

static void WaitWhileBusy(void) {
  while (FLASH_STS & STS_BUSY)
    WDT_CMD = WDT_CMD_RELOAD;
}

/* The error bits of the last step, cleared: 0 none. */
static uint32_t TakeErrors(void) {
  uint32_t e = FLASH_STS & (STS_PRGMERR | STS_EPPERR);
  if (e) FLASH_STS = e;
  return e;
}

static uint32_t RunErase(uint32_t ctrlBit, uint32_t adr) {
  FLASH_CTRL |= ctrlBit;
  FLASH_ADDR = adr;
  FLASH_CTRL |= CTRL_ERSTR;
  WaitWhileBusy();
  FLASH_CTRL &= ~ctrlBit;
  return TakeErrors();
}

USED int Prepare(uint32_t bank, uint32_t clock) {
  (void)bank;
  (void)clock;
  FLASH_UNLOCK = FLASH_KEY1;
  FLASH_UNLOCK = FLASH_KEY2;
  return (FLASH_CTRL & CTRL_OPLK) ? STATUS_LOCKED : 0;
}

USED int Restore(uint32_t bank) {
  (void)bank;
  FLASH_CTRL |= CTRL_OPLK;
  return 0;
}

/* A locked controller ignores its control bits: nothing would happen, and nothing would say so. */
static int IsLocked(void) {
  return (FLASH_CTRL & CTRL_OPLK) != 0;
}

USED uint32_t EraseSectors(uint32_t adr, uint32_t count, uint32_t len) {
  (void)len;
  if (IsLocked()) return STATUS_LOCKED;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t e = RunErase(CTRL_SECERS, adr + i * SECTOR_SIZE);
    if (e) return (e & STS_EPPERR) ? STATUS_LOCKED : STATUS_ERASE_ERROR;
  }
  return DONE_ERASE;
}

USED uint32_t EraseChip(uint32_t bank) {
  if (IsLocked()) return STATUS_LOCKED;
  uint32_t e = RunErase(CTRL_BANKERS, bank);
  if (e) return (e & STS_EPPERR) ? STATUS_LOCKED : STATUS_ERASE_ERROR;
  return DONE_ERASE;
}

USED uint32_t Program(uint32_t adr, uint32_t len, const uint8_t* buf) {
  if (IsLocked()) return STATUS_LOCKED;
  for (uint32_t i = 0; i < len; i += 2u) {
    FLASH_CTRL |= CTRL_FPRGM;
    REG16(adr + i) = (uint16_t)(buf[i] | (i + 1u < len ? buf[i + 1u] << 8 : 0xFF00u));
    WaitWhileBusy();
    FLASH_CTRL &= ~CTRL_FPRGM;
    uint32_t e = TakeErrors();
    if (e) return (e & STS_EPPERR) ? STATUS_LOCKED : STATUS_PROGRAM_ERROR;
  }
  return DONE_PROGRAM;
}

/* 0 when every byte holds the value, else 1. */
USED int BlankCheck(uint32_t adr, uint32_t len, uint32_t value) {
  for (uint32_t i = 0; i < len; i++) {
    if (*(volatile uint8_t*)(adr + i) != (uint8_t)value) return 1;
  }
  return 0;
}

/* The address after the last byte that equals the buffer. */
USED uint32_t Verify(uint32_t adr, uint32_t len, const uint8_t* buf) {
  for (uint32_t i = 0; i < len; i++) {
    if (*(volatile uint8_t*)(adr + i) != buf[i]) return adr + i;
  }
  return adr + len;
}

USED uint32_t Checksum(uint32_t adr, uint32_t len) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < len; i++)
    sum += *(volatile uint8_t*)(adr + i);
  return sum;
}

/* CRC-32 (reflected, polynomial 0xEDB88320) from crc on, without inversions: the host's. */
USED uint32_t CalcCRC(uint32_t crc, uint32_t adr, uint32_t len) {
  for (uint32_t i = 0; i < len; i++) {
    crc ^= *(volatile uint8_t*)(adr + i);
    for (int k = 0; k < 8; k++)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}
