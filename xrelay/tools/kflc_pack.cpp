/*
 * kflc_pack - turns a CMSIS flash algorithm (ELF32, little endian) into a compressed
 * flash-loader image: the "KFLC" header, the table of entry words and the loadable image
 * packed with the LZ77 bit stream the host unpacks.
 *
 *   kflc_pack <algorithm.elf> <image.kflc>
 *
 * Stream: a parameter byte (bits 0-2 w, the base distance width W = w + 2; bits 3-7 the first
 * bits of the stream), then bits least significant first. Token 0 + 8 bits: a literal.
 * Token 1: a match, its length (2-3: 0 + 1 bit; 4-5: 1 1 + 1 bit; 6-259: 1 0 + gamma code),
 * then 3 bits c for the distance (0: the previous one; 1: W bits + 1; 2-7: k = c + W - 2 bits
 * b, 2^k + b + 1). Length 259 ends the stream. The tool unpacks its own result and compares
 * before writing, so a faulty image never reaches the build.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// n counts stream bits. Stream bit n lands at overall bit n+3, least significant bit first within
// each byte. Bytes are appended zeroed, so only one-bits need to be ORed in.
struct Bits {
  std::vector<uint8_t> out;
  size_t n = 0; /* bits written */
  void Put(uint32_t v, int k) {
    for (int i = 0; i < k; i++) {
      size_t pos = n + 3; /* the first five bits share byte 0 with w */
      if (pos / 8 >= out.size()) out.push_back(0);
      if ((v >> i) & 1u) out[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
      n++;
    }
  }
};

// Length code. For example, len 10 gives rest 6, so k is 2 and value is 2. The bits are "1 0",
// then value bit 0 with stop 0, then value bit 1 with stop 1. Unpack turns this back into 4 + 4 +
// 2 = 10.
void PutLength(Bits& b, uint32_t len) {
  if (len < 4) {
    b.Put(0, 1);
    b.Put(len - 2, 1);
  } else if (len < 6) {
    b.Put(3, 2); /* 1, 1 */
    b.Put(len - 4, 1);
  } else {
    b.Put(1, 2); /* 1, 0 */
    uint32_t rest = len - 4;
    int k = 1;
    // k becomes the largest exponent with 2^k <= rest, and at least 1.
    while ((2u << k) <= rest)
      k++;
    uint32_t value = rest - (1u << k);
    for (int i = 0; i < k; i++) {
      b.Put((value >> i) & 1u, 1);
      // A stop bit follows each value bit, except after the seventh, where the weight reaches 128
      // and Unpack stops without reading one. The end marker 259 is rest 255: k 7, value 127.
      if ((2u << i) != 128) b.Put(i == k - 1 ? 1 : 0, 1);
    }
  }
}

// Bit cost of PutLength's encoding: 2 or 3 bits for short lengths, else 2 + k value bits + the
// stop bits (at most 6). Length 10 costs 2 + 2 + 2 = 6 bits.
int LengthBits(uint32_t len) {
  if (len < 6) return len < 4 ? 2 : 3;
  uint32_t rest = len - 4;
  int k = 1;
  while ((2u << k) <= rest)
    k++;
  return 2 + k + (k < 7 ? k : 6);
}

/* Distance code c and its bits for distance d; false when d is out of reach. */
bool DistanceCode(uint32_t d, int W, uint32_t& c, int& k, uint32_t& b) {
  // Code 1 covers distances 1 to 2^W; code c covers 2^k+1 to 2^(k+1) with k = c+W-2. For W=2: 1-4,
  // 5-8, 9-16, and so on up to code 7 with 129-256.
  if (d >= 1 && d <= (1u << W)) {
    c = 1;
    k = W;
    b = d - 1;
    return true;
  }
  for (c = 2; c <= 7; c++) {
    k = static_cast<int>(c) + W - 2;
    if (d >= (1u << k) + 1 && d <= (2u << k)) {
      b = d - (1u << k) - 1;
      return true;
    }
  }
  return false;
}

// Greedy packing. At each position every distance in the window is tried, and the longest match is
// emitted if it is cheaper than literals; otherwise one literal is emitted.
std::vector<uint8_t> Pack(const std::vector<uint8_t>& in, int w) {
  int W = w + 2;
  Bits bits;
  bits.out.push_back(static_cast<uint8_t>(w));
  uint32_t prevDist = 0;
  size_t i = 0;
  while (i < in.size()) {
    uint32_t bestLen = 0, bestDist = 0;
    // The window ends at 2^(W+6), the top of code 7, so DistanceCode finds a code for every
    // distance tried here.
    uint32_t maxDist = std::min<size_t>(i, 2u << (W + 5));
    for (uint32_t d = 1; d <= maxDist; d++) {
      uint32_t l = 0;
      // Matches stop at 258 because 259 marks the end. A match may overlap the bytes it produces
      // (d < l), such as a run of equal bytes at distance 1, because Unpack copies one byte at a
      // time.
      while (l < 258 && i + l < in.size() && in[i + l] == in[i + l - d])
        l++;
      // On equal length the previous distance wins, because code 0 needs 3 bits and no distance
      // bits.
      bool better = l > bestLen || (l == bestLen && l >= 2 && d == prevDist);
      if (better) {
        bestLen = l;
        bestDist = d;
      }
    }
    int matchBits = 0;
    uint32_t c = 0, b = 0;
    int k = 0;
    if (bestLen >= 2) {
      if (bestDist == prevDist) {
        matchBits = 1 + LengthBits(bestLen) + 3;
      } else if (DistanceCode(bestDist, W, c, k, b)) {
        matchBits = 1 + LengthBits(bestLen) + 3 + k;
      } else {
        bestLen = 0;
      }
    }
    // A literal costs 9 bits per byte. For example, a 2-byte match at a new distance 3 with W=2
    // costs 1 + 2 + 3 + 2 = 8 bits against 18.
    if (bestLen >= 2 && matchBits < static_cast<int>(9 * bestLen)) {
      bits.Put(1, 1);
      PutLength(bits, bestLen);
      if (bestDist == prevDist) {
        bits.Put(0, 3);
      } else {
        bits.Put(c, 3);
        bits.Put(b, k);
      }
      prevDist = bestDist;
      i += bestLen;
    } else {
      bits.Put(0, 1);
      bits.Put(in[i], 8);
      i++;
    }
  }
  // The end marker is a match of length 259 with no distance bits.
  bits.Put(1, 1);
  PutLength(bits, 259);
  return bits.out;
}

/* The host's unpacker, to check the packer against. */
long Unpack(const std::vector<uint8_t>& in, size_t outSize, std::vector<uint8_t>& out) {
  // Returns the unpacked size or a negative code: -101 when the input runs out, -104 for parameter
  // 7, -100 when output would pass outSize, -105 for a zero distance or one reaching before the
  // start. prev starts at 0, so a first code-0 match gives -105.
  if (in.empty()) return -101;
  uint32_t w = in[0] & 7u;
  if (w == 7) return -104;
  int W = static_cast<int>(w) + 2;
  size_t bitPos = 3, totalBits = in.size() * 8;
  bool over = false;
  auto get = [&](int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; i++, bitPos++) {
      if (bitPos >= totalBits)
        over = true;
      else if ((in[bitPos / 8] >> (bitPos % 8)) & 1u)
        v |= 1u << i;
    }
    return v;
  };
  out.clear();
  uint32_t prev = 0;
  for (;;) {
    if (!get(1)) {
      uint32_t lit = get(8);
      if (over) return -101;
      if (out.size() >= outSize) return -100;
      out.push_back(static_cast<uint8_t>(lit));
      continue;
    }
    uint32_t len;
    if (!get(1))
      len = 2 + get(1);
    else if (get(1))
      len = 4 + get(1);
    else {
      uint32_t value = 0, weight = 1;
      for (;;) {
        if (get(1)) value += weight;
        weight *= 2;
        if (weight == 128 || get(1)) break;
      }
      len = 4 + weight + value;
    }
    if (over) return -101;
    if (len == 259) return static_cast<long>(out.size());
    uint32_t c = get(3), dist;
    if (c == 0)
      dist = prev;
    else if (c == 1)
      dist = get(W) + 1;
    else {
      int k = static_cast<int>(c) + W - 2;
      dist = (1u << k) + get(k) + 1;
    }
    if (over) return -101;
    if (dist == 0 || dist > out.size()) return -105;
    prev = dist;
    if (len > outSize - out.size()) return -100;
    for (uint32_t j = 0; j < len; j++)
      out.push_back(out[out.size() - dist]);
  }
}

// An offset that runs past the file gives a zero value instead of reading outside it.
template <typename T> T Get(const std::vector<uint8_t>& f, size_t off) {
  T v{};
  if (off + sizeof(T) <= f.size()) memcpy(&v, &f[off], sizeof(T));
  return v;
}

int Fail(const std::string& msg) {
  fprintf(stderr, "kflc_pack: %s\n", msg.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: kflc_pack <algorithm.elf> <image.kflc>");
  FILE* f = fopen(argv[1], "rb");
  if (!f) return Fail(std::string("cannot open ") + argv[1]);
  std::vector<uint8_t> elf;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    elf.insert(elf.end(), buf, buf + n);
  fclose(f);
  // 52 bytes is the size of an ELF32 file header; the magic check also requires class 1 (32-bit)
  // and data 1 (little endian).
  if (elf.size() < 52 || memcmp(elf.data(), "\177ELF\1\1", 6) != 0)
    return Fail("not a little-endian ELF32 file");
  // These are the standard ELF32 header offsets of the section table's offset, entry size, entry
  // count and name-table index.
  uint32_t shoff = Get<uint32_t>(elf, 32);
  uint16_t shentsize = Get<uint16_t>(elf, 46), shnum = Get<uint16_t>(elf, 48),
           shstrndx = Get<uint16_t>(elf, 50);
  if (shentsize != 40 || static_cast<size_t>(shoff) + 40u * shnum > elf.size())
    return Fail("bad section table");
  // Word `field` of section header i: 0 name, 1 type, 2 flags, 3 address, 4 file offset, 5 size, 6
  // link.
  auto sh = [&](int i, int field) { return Get<uint32_t>(elf, shoff + 40u * i + 4u * field); };
  uint32_t strOff = sh(shstrndx, 4);
  auto secName = [&](int i) { return std::string(reinterpret_cast<const char*>(&elf[strOff + sh(i, 0)])); };

  /* Image: every allocated section at its address (the algorithm links at 0). */
  uint32_t lo = 0xFFFFFFFFu, hi = 0, prgData = 0;
  int symtab = -1;
  for (int i = 1; i < shnum; i++) {
    // Type 2 is the symbol table; if there are several, the last one is used.
    if (sh(i, 1) == 2) symtab = i;
    // Only sections with the allocate flag (2) and a nonzero size widen the image bounds.
    if ((sh(i, 2) & 2u) && sh(i, 5)) {
      lo = std::min(lo, sh(i, 3));
      hi = std::max(hi, sh(i, 3) + sh(i, 5));
    }
    if (secName(i) == "PrgData") prgData = sh(i, 3);
  }
  // The image must start at 0 and end by 0x80000, which also keeps every entry address within the
  // 24 bits of its entry word.
  if (symtab < 0 || lo != 0 || hi == 0 || hi > 0x80000) return Fail("unexpected layout of the algorithm");
  std::vector<uint8_t> image(hi, 0);
  // Type 8 sections have no file contents and stay zero-filled in the image.
  for (int i = 1; i < shnum; i++)
    if ((sh(i, 2) & 2u) && sh(i, 5) && sh(i, 1) != 8) memcpy(&image[sh(i, 3)], &elf[sh(i, 4)], sh(i, 5));

  struct Entry {
    const char* name;
    uint32_t kind;
  } const kEntries[] = {{"Init", 0},      {"UnInit", 1},     {"EraseSector", 2}, {"ProgramPage", 3},
                        {"EraseChip", 4}, {"BlankCheck", 5}, {"Verify", 6}};
  std::vector<uint32_t> words;
  uint32_t devOff = 0, devSize = 0;
  uint32_t symOff = sh(symtab, 4), symSize = sh(symtab, 5), symStr = sh(static_cast<int>(sh(symtab, 6)), 4);
  // Symbol entries are 16 bytes: name offset, value, size and info. Entry 0, the null symbol, is
  // skipped.
  for (uint32_t s = 16; s + 16 <= symSize; s += 16) {
    uint32_t nameOff = Get<uint32_t>(elf, symOff + s), value = Get<uint32_t>(elf, symOff + s + 4);
    uint32_t size = Get<uint32_t>(elf, symOff + s + 8);
    uint8_t info = elf[symOff + s + 12];
    std::string name(reinterpret_cast<const char*>(&elf[symStr + nameOff]));
    if (name == "FlashDevice") {
      devOff = value;
      devSize = size;
    }
    // FlashDevice is taken above whatever its type; only function symbols (type 2) become entry
    // words.
    if ((info & 0xF) != 2) continue;
    // Each word puts the kind in the top byte and the low 24 address bits below it; ProgramPage at
    // 0x1A0 gives 0x030001A0.
    for (const auto& e : kEntries)
      if (name == e.name) words.push_back(e.kind << 24 | (value & 0xFFFFFFu));
  }
  if (!devSize) return Fail("no FlashDevice in the algorithm");

  std::vector<uint8_t> best;
  // Tries w 0 to 6, since Unpack rejects 7. Every result is unpacked and compared, and the
  // smallest stream is kept.
  for (int w = 0; w < 7; w++) {
    std::vector<uint8_t> packed = Pack(image, w), check;
    if (Unpack(packed, image.size(), check) != static_cast<long>(image.size()) || check != image)
      return Fail("the packed stream does not unpack to the image");
    if (best.empty() || packed.size() < best.size()) best = packed;
  }

  // The header is "KFLC", four zero bytes, then little-endian words, the entry words, and the
  // packed stream.
  std::vector<uint8_t> out = {'K', 'F', 'L', 'C', 0, 0, 0, 0};
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++)
      out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(0); /* link address */
  put32(static_cast<uint32_t>(image.size()));
  put32(devOff);
  put32(devSize);
  put32(prgData);
  put32(static_cast<uint32_t>(words.size()));
  for (uint32_t wd : words)
    put32(wd);
  out.insert(out.end(), best.begin(), best.end());

  // The output is written under a temporary name and renamed, so the target path never holds a
  // partly written image.
  std::string tmp = std::string(argv[2]) + ".tmp";
  FILE* o = fopen(tmp.c_str(), "wb");
  if (!o || fwrite(out.data(), 1, out.size(), o) != out.size() || fclose(o) != 0)
    return Fail(std::string("cannot write ") + argv[2]);
  if (rename(tmp.c_str(), argv[2]) != 0) return Fail(std::string("cannot write ") + argv[2]);
  return 0;
}
