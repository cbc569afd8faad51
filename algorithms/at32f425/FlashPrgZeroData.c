/*
 * FlashPrgZeroData.c - the AT32F425 main flash algorithm of FlashPrg.c with zero-initialised
 * data, linked in Arm's layout (at32f425_zerodata.ld), for the host's tests: PrgData holds
 * nothing but ZERO_DATA_WORDS words that the compiler leaves to zero-initialisation, and Init
 * fails when any of them is not zero in target RAM, as an algorithm that reads a static
 * variable before writing it would go wrong there.
 *
 * The words are reached through R9, which the host points at PrgData: the linker would resolve
 * an R9-relative offset against the start of the segment, but the words are all PrgData holds,
 * so R9 itself is their address.
 */
#define Init At32Init
#include "FlashPrg.c"
#undef Init

#if !defined(ZERO_DATA_WORDS)
#error "define ZERO_DATA_WORDS, the size of the zero-initialised data in words"
#endif

/* Zero-initialised: the compiler places it in .bss, the linker script in PrgData. */
__attribute__((used)) uint32_t ZeroData[ZERO_DATA_WORDS];

int Init(uint32_t adr, uint32_t clk, uint32_t fnc);

int Init(uint32_t adr, uint32_t clk, uint32_t fnc) {
  const volatile uint32_t* data;
  __asm__ volatile("mov %0, r9" : "=r"(data));
  for (uint32_t i = 0; i < ZERO_DATA_WORDS; i++) {
    if (data[i] != 0) {
      return 1;
    }
  }
  return At32Init(adr, clk, fnc);
}
