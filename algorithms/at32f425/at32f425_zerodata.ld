/* Arm's linker layout of a flash algorithm, as the CMSIS scatter file makes it: PrgCode at 0
   and PrgData in one loadable segment, PrgData being zero-initialised data only (a NOBITS
   section), so that the segment's memory size is larger than its file size; the FlashDevice
   descriptor in a second segment placed where the first one's file bytes end, which is
   PrgData's address. The host must give the algorithm zeros there, not the descriptor. */
PHDRS {
  prg PT_LOAD FLAGS(7);
  dev PT_LOAD FLAGS(4);
}
SECTIONS {
  PrgCode 0 : { *(.text .text.*) *(.rodata .rodata.*) } :prg
  PrgData ALIGN(4) (NOLOAD) : { *(.bss .bss.* COMMON) } :prg
  DevDscr ADDR(PrgData) : { *(DevDscr) } :dev
  /* Initialised read-write data would be reached through R9 with offsets that lld resolves
     against the start of the segment: refuse it. FlashPrg.c's unused PrgData word goes. */
  RWData (NOLOAD) : { *(.data .data.*) } :NONE
  /DISCARD/ : { *(PrgData) *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
ASSERT(SIZEOF(RWData) == 0, "the algorithm must not hold initialised read-write data")
ASSERT(SIZEOF(PrgData) > 0, "PrgData must hold the zero-initialised data")
ASSERT(SIZEOF(DevDscr) == 4256, "DevDscr must hold the whole FlashDevice")
