/* The CFI RAMCode as one position-independent image from address 0: the head first. */
SECTIONS {
  .image 0 : { *(.text.head) *(.text .text.*) *(.rodata .rodata.*) }
  RWData (NOLOAD) : { *(.data .data.* .bss .bss.* COMMON) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
ASSERT(SIZEOF(RWData) == 0, "the RAMCode must not hold read-write data")
