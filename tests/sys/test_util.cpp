// The program's own formatter and the bounded text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/UTIL.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

// Formats into a 256-byte stack buffer through UTIL_sprintf and returns the text, so each case
// compares a whole result string.
template <typename... A> std::string Fmt(const char* sFormat, A... Args) {
  char ac[256];
  UTIL_sprintf(ac, sizeof(ac), sFormat, Args...);
  return ac;
}

TEST(UtilSprintf, Conversions) {
  EXPECT_EQ(Fmt("%8X", 0x1F), "      1F");
  // A precision pads with zeros up to 8 digits, where a width pads with spaces.
  EXPECT_EQ(Fmt("%.8X", 0x1F), "0000001F");
  EXPECT_EQ(Fmt("%08X", 0x1F), "      1F"); // a leading 0 is just a digit of the width
  EXPECT_EQ(Fmt("%d.%.3d sec", 0, 512), "0.512 sec");
  EXPECT_EQ(Fmt("%d", -42), "-42");
  // 0x80000000 cast to int is the most negative 32-bit value, whose magnitude does not fit in an
  // int.
  EXPECT_EQ(Fmt("%i", (int)0x80000000), "-2147483648");
  EXPECT_EQ(Fmt("%u", 0xFFFFFFFFu), "4294967295");
  EXPECT_EQ(Fmt("%x/%X", 0xabcdu, 0xabcdu), "abcd/ABCD");
  EXPECT_EQ(Fmt("%llX", 0x123456789ABCull), "123456789ABC");
  EXPECT_EQ(Fmt("%lld", -5000000000ll), "-5000000000");
  EXPECT_EQ(Fmt("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(Fmt("100%%"), "100%");
  EXPECT_EQ(Fmt("[%5s]", "ab"), "[   ab]");
  EXPECT_EQ(Fmt("[%-5s]", "ab"), "[ab   ]");
  // %p prints hexadecimal in 8 columns padded with spaces: 0x1f gives six spaces and "1f".
  EXPECT_EQ(Fmt("[%p]", (void*)0x1f), "[      1f]");
  EXPECT_EQ(Fmt("a%qb", 1), "ab"); // an unknown conversion is dropped with its percent sign
  EXPECT_EQ(Fmt("%s", (const char*)nullptr), "(null)");
}

TEST(UtilSprintf, AppendsWhenTheBufferIsTheLeadingString) {
  char ac[64] = "Sectors: ";
  // ac is both the destination and the first %s argument; the expected text shows the old contents
  // kept in front of the new ones.
  UTIL_sprintf(ac, sizeof(ac), "%s%d sector%s with %s\r\n", ac, 3, "s", "4 KB");
  EXPECT_STREQ(ac, "Sectors: 3 sectors with 4 KB\r\n");
  char ac2[32] = "0x10";
  UTIL_sprintf(ac2, sizeof(ac2), "%s, 0x%X", ac2, 0x20);
  EXPECT_STREQ(ac2, "0x10, 0x20");
}

TEST(UtilSprintf, TruncatesAndTerminates) {
  char ac[8];
  std::memset(ac, 'x', sizeof(ac));
  // "abcdef-12345" does not fit in 8 bytes: 7 characters and the terminator remain, and the return
  // value is the 7 written, not the 12 wanted.
  int n = UTIL_sprintf(ac, sizeof(ac), "%s-%d", "abcdef", 12345);
  EXPECT_EQ(n, 7);
  EXPECT_STREQ(ac, "abcdef-");
  char one[1] = {'x'};
  // A size of 1 leaves room for the terminator only.
  UTIL_sprintf(one, 1, "abc");
  EXPECT_EQ(one[0], 0);
}

TEST(UtilText, BoundedCopies) {
  char ac[5];
  UTIL_strcpy(ac, "abcdefgh", sizeof(ac));
  EXPECT_STREQ(ac, "abcd");
  UTIL_strcpy(ac, "xy", sizeof(ac));
  // The size bounds the whole result: "xy" plus "1234" stops at 4 characters, "xy12".
  UTIL_strcat(ac, "1234", sizeof(ac));
  EXPECT_STREQ(ac, "xy12");
  UTIL_strcpy(ac, "a", sizeof(ac));
  // At most 2 characters are taken from the source: "a" plus "bc".
  UTIL_strncat(ac, "bcdef", 2, sizeof(ac));
  EXPECT_STREQ(ac, "abc");
  UTIL_strcpy(nullptr, "a", 4);      // nothing happens
  UTIL_strcpy(ac, "zz", 0);          // nothing happens
  EXPECT_STREQ(ac, "abc");
}

TEST(UtilText, CompareAndSearch) {
  EXPECT_EQ(UTIL_stricmp("Hello", "hELLO"), 0);
  EXPECT_LT(UTIL_stricmp("abc", "abd"), 0);
  EXPECT_EQ(UTIL_strnicmp("-OPENprj", "-openprjx", 8), 0);
  // The comparison stops early at the end of the first string: a prefix compares equal.
  EXPECT_EQ(UTIL_strnicmp("-o", "-open", 5), 0);
  // Swapped, the first string is the longer one, so its 'p' meets the end of "-o" and the result
  // is unequal.
  EXPECT_NE(UTIL_strnicmp("-open", "-o", 5), 0);
}

TEST(UtilParse, Numbers) {
  struct Case {
    const char* sText;
    bool Hex;
    int Result;
    int64_t Value;
    // Result 0 is success and -1 failure; Consumed is how far the text pointer moved. For example,
    // "0x" in hex mode consumes 1: the "0" parses as zero, and "x" is not a hex digit.
    int Consumed;
  } aCase[] = {
      {"123", false, 0, 123, 3},         {"  0x1F,", false, 0, 0x1F, 6}, {"1F", true, 0, 0x1F, 2},
      {"-10", false, 0, -10, 3},         {"-0x10", false, 0, -16, 5},    {"8000000", true, 0, 0x8000000, 7},
      {"zz", false, -1, 0, 0},           {"", true, -1, 0, 0},            {"0x", true, 0, 0, 1},
  };
  for (const Case& c : aCase) {
    const char* s = c.sText;
    int64_t v = 0;
    EXPECT_EQ(UTIL_ParseInt(&s, &v, c.Hex), c.Result) << c.sText;
    if (c.Result == 0) {
      EXPECT_EQ(v, c.Value) << c.sText;
      EXPECT_EQ(s - c.sText, c.Consumed) << c.sText;
    }
  }
}

TEST(UtilBits, ByteOrderAndBitFields) {
  uint8_t ab[4];
  // true stores the most significant byte first; reading the same bytes with false reverses them
  // to 0x44332211.
  UTIL_Store32(ab, 0x11223344, true);
  EXPECT_EQ(ab[0], 0x11);
  EXPECT_EQ(UTIL_Load32(ab, false), 0x44332211u);
  UTIL_Store16(ab, 0xA1B2, false);
  EXPECT_EQ(ab[0], 0xB2);
  EXPECT_EQ(UTIL_Load16(ab, true), 0xB2A1);
  uint8_t f[3] = {0, 0, 0};
  UTIL_SetBits(f, 6, 5); // bits 6..10
  // Bits count from bit 0 of byte 0: bits 6 and 7 give 0xC0, and bits 8 to 10 are bits 0 to 2 of
  // byte 1, 0x07.
  EXPECT_EQ(f[0], 0xC0);
  EXPECT_EQ(f[1], 0x07);
  EXPECT_FALSE(UTIL_TestBit(f, 5));
  EXPECT_TRUE(UTIL_TestBit(f, 6));
  EXPECT_TRUE(UTIL_TestBit(f, 10));
  EXPECT_FALSE(UTIL_TestBit(f, 11));
  UTIL_ClrBits(f, 7, 2);
  // Clearing bits 7 and 8 leaves bit 6 in byte 0 (0x40) and bits 9 and 10 in byte 1 (0x06).
  EXPECT_EQ(f[0], 0x40);
  EXPECT_EQ(f[1], 0x06);
}

} // namespace
