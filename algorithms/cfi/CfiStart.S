/* The head of the CFI NOR flash RAMCode: the breakpoint the entries return to, the entry table
   the probe library hands out (offsets from the image start, which is linked at 0) and the
   geometry the library fills in for the bank. */
  .syntax unified
  .thumb
  .section .text.head, "ax"
  .global cfi_image_start
cfi_image_start:
  bkpt 0
  nop                       /* image start + 2: no background entry */
  .word 0x52494643          /* "CFIR" */
  /* entries by operation code 0-15 (0: none) */
  .word 0, 0, cfi_e_blank, cfi_e_crc, cfi_e_info, cfi_e_read, cfi_e_program, cfi_e_erase
  .word cfi_e_prepare, cfi_e_restore, cfi_e_erase_chip, cfi_e_verify, cfi_e_checksum, 0, 0, 0
  .global cfi_geometry
  .balign 4
cfi_geometry:               /* XRELAYARM_CFI_GEOMETRY: tag, type, buffer, bus bytes, chips, 8 regions */
  .space 20 + 8 * 12
  .global cfi_bank_base
cfi_bank_base:              /* the bank's base address */
  .word 0

/* Each entry calls its C function and returns to the image start, where the core halts. */
  .macro entry name, func
  .thumb_func
  .global \name
\name:
  bl \func
  b cfi_image_start
  .endm
  entry cfi_e_blank, CfiBlankCheck
  entry cfi_e_crc, CfiCrc
  entry cfi_e_info, CfiFlashInfo
  entry cfi_e_read, CfiRead
  entry cfi_e_program, CfiProgram
  entry cfi_e_erase, CfiErase
  entry cfi_e_prepare, CfiPrepare
  entry cfi_e_restore, CfiRestore
  entry cfi_e_erase_chip, CfiEraseChip
  entry cfi_e_verify, CfiVerify
  entry cfi_e_checksum, CfiChecksum
