/* The library's RAMCode images: one position-independent block from address 0, header first. */
SECTIONS {
  .text 0 : { KEEP(*(.rc_head)) *(.text .text.*) *(.rodata .rodata.*) }
  .data (NOLOAD) : { *(.data .data.* .bss .bss.* COMMON) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
ASSERT(SIZEOF(.data) == 0, "the RAMCode must not hold variables")
