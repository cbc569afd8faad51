/*
 * StandAlone.cpp - the simulated Stamper programming a board on its own.
 *
 * Files (little-endian): a 256-byte envelope (text in bytes 0-247, the covered size at 248, a
 * CRC-32 at 252 over bytes 0-247 and 256 up to the covered size), then
 * - Stamper.cfg: blocks {u32 length, u32 id, payload} ended by {4, 0, 0}; the covered size is
 *   the whole file, a multiple of 2048;
 * - Stamper.dat: a table of {address, size, file offset, running CRC} entries ended by an
 *   all-zero one; the covered size is the header size H, the blocks' bytes follow it.
 *
 * The flash algorithm runs as on the programmer: its image at the start of the work RAM, a
 * 512-byte stack behind it, then a breakpoint instruction that is the return address of
 * every call, then one page buffer.
 */
#include "xrelay/api/StandAlone.h"

#include "xrelay/sim/At32f425.h"
#include "xrelay/devdb/CfiAlgo.h"
#include "xrelay/devdb/LoaderScript.h"
#include "xrelay/sim/ProgFs.h"
#include "xrelay/util/Util.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace xr {
namespace {

// Size of the envelope that opens both files; the block list of Stamper.cfg and the range table of
// Stamper.dat both start at this offset.
constexpr uint32_t kEnvelope = 256;
// Stack room for the CMSIS flash algorithm, placed between its image and the breakpoint word; the
// stack grows down from the breakpoint address toward the image.
constexpr uint32_t kStackSize = 512;
// The word written at the breakpoint address; every CMSIS call returns to it, which halts the core
// so that CallAt sees the return.
constexpr uint32_t kBreakpoint = 0xBE00BE00u;
// Counts steps executed, not steps listed, so a branch that jumps back forever is stopped after
// this many executions.
constexpr uint32_t kMaxInitSteps = 10000; /* steps executed, so that a branch loop ends */

// Bitwise CRC-32 with the reflected polynomial, with no inversion at either end. Callers start
// from 0 and pass one call's result into the next, so several separate ranges form one running
// checksum.
uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n) {
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; k++)
      crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

uint32_t U32(const uint8_t* p) {
  // Little-endian word; the top byte is widened to 32 bits before its shift so that a byte of 0x80
  // or more does not shift into the sign of an int. Example: bytes 78 56 34 12 give 0x12345678.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A negative size means the file is missing. A zero-byte file gives empty data without a read. Any
// short read fails. The error text from GetSize is dropped in favour of a fixed message.
bool ReadProgFile(ProgFs& fs, const char* name, std::vector<uint8_t>& data, std::string& err) {
  std::string e;
  int size = fs.GetSize(name, e);
  if (size < 0) {
    err = Format("%s not found on the programmer", name);
    return false;
  }
  data.resize(static_cast<size_t>(size));
  if (size && fs.Read(name, data.data(), 0, static_cast<uint32_t>(size), e) != size) {
    err = Format("Could not read %s: %s", name, e.c_str());
    return false;
  }
  return true;
}

/* Checks text, size field and CRC; the covered size, or 0 with err. */
uint32_t CheckEnvelope(const char* name, const char* kind, const std::vector<uint8_t>& f, std::string& err) {
  // Only the fixed prefix is compared, so the generator text after it may vary.
  std::string head = Format("Stamper %s File V1.0 - Generated ", kind);
  if (f.size() < kEnvelope || memcmp(f.data(), head.data(), head.size()) != 0) {
    err = Format("%s is no Stamper %s file", name, kind);
    return 0;
  }
  // The covered size sits at byte 248.
  uint32_t covered = U32(&f[248]);
  // The covered size must be at least the envelope, a multiple of 2048, and inside the file.
  // Example: in a 6144-byte file, 4096 passes, while 3000 or 8192 fail.
  if (covered < kEnvelope || covered % 2048 != 0 || covered > f.size()) {
    err = Format("%s is damaged: size field %u does not fit the file (%zu bytes)", name, covered, f.size());
    return 0;
  }
  // The CRC runs over bytes 0-247, then continues from byte 256 to the covered size, skipping the
  // size and CRC fields themselves.
  uint32_t crc = Crc32(Crc32(0, f.data(), 248), f.data() + kEnvelope, covered - kEnvelope);
  if (crc != U32(&f[252])) {
    err = Format("%s is damaged: CRC 0x%08X does not match its contents (0x%08X)", name, U32(&f[252]), crc);
    return 0;
  }
  return covered;
}

// One init or exit step: an action code, then v0 (an address or a branch target) and v1 (a value,
// or a delay in ms).
struct Step {
  uint32_t action, v0, v1;
};

/* Descriptor flags of the bank (block 301). */
constexpr uint32_t kCanSecure = 0x008, kDetectCfi = 0x200;

// One flash bank: block 301 creates it, and the 3xx blocks after it, up to the next 301, fill it
// in.
struct Bank {
  uint16_t kind = 0; /* 8 CMSIS flash algorithm; 1, 3 the library's RAMCode; 5 external CFI flash */
  uint8_t orgBits = 0, orgChips = 0;
  uint32_t flags = 0;
  struct Region {
    uint32_t count, size, start;
  };
  std::vector<Region> regions;
  std::vector<uint8_t> image;
  // Filled from blocks 307, 309, 317, 318 and 319. The empty value stays 0xFF when block 309 is
  // absent.
  uint32_t pageSize = 0, emptyValue = 0xFF, prgData = 0, toProg = 0, toErase = 0;
  // Every other 4-byte 3xx block lands here, keyed by its id, such as the CMSIS entry ids 310-314.
  std::map<uint32_t, int32_t> entries; /* block id of the entry offset: offset */
  struct RamCode {
    uint8_t bits = 0, chips = 0; /* the bus it is for (304), 0 when it has no descriptor */
    uint32_t base = 0;
    std::vector<uint8_t> image;
  };
  std::vector<RamCode> ramCodes;     /* 303, each after its 304 for a detected flash */
  std::vector<uint8_t> algoInfo;     /* 321 */
  std::vector<uint8_t> loaderScript; /* 327 */
  bool IsCmsis() const { return kind == 8; }
  bool Detects() const { return kind == 5 && (flags & kDetectCfi) != 0; }
  /* The base of a bank whose layout the programmer detects. */
  uint32_t DetectBase() const { return ramCodes.empty() ? 0 : ramCodes[0].base; }
  // Returns -1 when the id has no block. The value is stored signed, so an offset with its top bit
  // set also reads as absent.
  int32_t Entry(uint32_t id) const {
    auto it = entries.find(id);
    return it == entries.end() ? -1 : it->second;
  }
  // The test uses the offset from the region start, compared against the 64-bit region length, so
  // nothing overflows near the top of memory. Example: region {4, 0x1000, 0x08000000} holds
  // 0x08003FFF but not 0x08004000.
  bool Holds(uint32_t addr) const {
    for (const Region& r : regions)
      if (addr >= r.start && addr - r.start < static_cast<uint64_t>(r.count) * r.size) return true;
    /* before its detection a CFI bank takes what lies in the 64 MB from its base */
    return regions.empty() && Detects() && addr - DetectBase() < 0x4000000u;
  }
};

// Holds the parsed Stamper.cfg. Single blocks keep only their last occurrence; steps and banks
// keep file order.
struct Config {
  std::map<uint32_t, std::vector<uint8_t>> single; /* blocks that occur once */
  std::vector<Step> initSteps, exitSteps;
  std::vector<Bank> banks;
  // A missing or empty block gives def. A payload of 4 or more bytes is read as a word; a shorter
  // one gives only its first byte. Example: payload {0x34, 0x12} gives 0x34.
  uint32_t Value(uint32_t id, uint32_t def = 0) const {
    auto it = single.find(id);
    if (it == single.end() || it->second.empty()) return def;
    const std::vector<uint8_t>& p = it->second;
    return p.size() >= 4 ? U32(p.data()) : p[0];
  }
  // True even for an empty payload, which Value would treat as def.
  bool Has(uint32_t id) const { return single.count(id) != 0; }
};

// Walks the blocks from the end of the envelope. It succeeds only on a valid end block and fails
// on any block it does not know, so an unknown id rejects the whole file.
bool ParseConfig(const std::vector<uint8_t>& f, uint32_t size, Config& cfg, std::string& err) {
  uint32_t pos = kEnvelope;
  Bank* bank = nullptr;
  // Reports the offset of the block being parsed.
  auto fail = [&](const char* what, uint32_t id) {
    err = Format("Stamper.cfg: %s (block %u at offset 0x%X)", what, id, pos);
    return false;
  };
  for (;;) {
    // Unsigned difference. The length check below keeps pos at or below size, so this cannot wrap.
    if (size - pos < 8) return fail("the block list has no end", 0);
    uint32_t len = U32(&f[pos]), id = U32(&f[pos + 4]);
    // Measured against the room left after the 8-byte header, so pos + 8 + len never passes size.
    if (len > size - pos - 8) return fail("a block runs past the end of the file", id);
    const uint8_t* p = &f[pos + 8];
    std::vector<uint8_t> payload(p, p + len);
    // Only {4, 0, 0} ends the list. Any other block with id 0 fails.
    if (id == 0) return len == 4 && U32(p) == 0 ? true : fail("a bad end block", id);
    // True for the exact length; otherwise it sets err through fail and yields false, by the comma
    // operator.
    auto need = [&](uint32_t n) { return len == n || (fail("a block of the wrong length", id), false); };
    // Blocks 207 and 209 are 12-byte init and exit steps, kept in file order.
    if (id == 207 || id == 209) {
      if (!need(12)) return false;
      (id == 207 ? cfg.initSteps : cfg.exitSteps).push_back({U32(p), U32(p + 4), U32(p + 8)});
    } else if (id == 301) {
      // Fixed 112 bytes: kind at 0, bus bits at 6, chips at 7, flags at 12, then up to eight
      // 12-byte regions from offset 16 (16 + 96 = 112).
      if (!need(112)) return false;
      cfg.banks.emplace_back();
      bank = &cfg.banks.back();
      bank->kind = static_cast<uint16_t>(p[0] | p[1] << 8);
      bank->orgBits = p[6];
      bank->orgChips = p[7];
      bank->flags = U32(p + 12);
      for (uint32_t r = 0; r < 8; r++) {
        const uint8_t* q = p + 16 + 12 * r;
        // A region count of 0 ends the region list early.
        if (U32(q) == 0) break;
        bank->regions.push_back({U32(q), U32(q + 4), U32(q + 8)});
      }
    } else if (id > 301 && id < 400) {
      static const std::set<uint32_t> known = {303, 304, 305, 306, 307, 308, 309, 310, 311, 312, 313,
                                               314, 315, 316, 317, 318, 319, 320, 321, 322, 323, 325,
                                               326, 327, 328, 329, 330, 331, 332, 333, 334};
      // Blocks 302-399 must be in the list above.
      if (!known.count(id)) return fail("a block this programmer does not know", id);
      // A 3xx block before any 301 has no bank to belong to.
      if (!bank) return fail("flash loader data before its bank", id);
      if (id == 306) {
        bank->image = std::move(payload);
      } else if (id == 304) {
        if (!need(8)) return false;
        Bank::RamCode rc;
        rc.bits = p[0];
        rc.chips = p[1];
        rc.base = U32(p + 4);
        bank->ramCodes.push_back(rc);
      } else if (id == 303) {
        // A 303 fills the last entry only if that entry has a descriptor and no image yet;
        // otherwise it gets a new entry with bits 0. Example: 304, 303, 304, 303 gives two
        // described entries, while a lone 303 gives one entry with bits 0.
        bool waiting =
            !bank->ramCodes.empty() && bank->ramCodes.back().bits && bank->ramCodes.back().image.empty();
        if (!waiting) bank->ramCodes.emplace_back();
        bank->ramCodes.back().image = std::move(payload);
      } else if (id == 321) {
        bank->algoInfo = std::move(payload);
      } else if (id == 327) {
        bank->loaderScript = std::move(payload);
      } else if (id == 305 || id == 308 || id == 333 || id == 334) {
        /* the RAMCode for background use, the reserved byte and the core flags: not needed here */
      } else {
        // Each remaining known 3xx block must carry exactly one word.
        if (!need(4)) return false;
        uint32_t v = U32(p);
        switch (id) {
        case 307:
          bank->pageSize = v;
          break;
        case 309:
          bank->emptyValue = v;
          break;
        case 317:
          bank->prgData = v;
          break;
        case 318:
          bank->toProg = v;
          break;
        case 319:
          bank->toErase = v;
          break;
        default:
          bank->entries[id] = static_cast<int32_t>(v);
          break;
        }
      }
    } else {
      // Ids below 301 and from 400 up must be in this list.
      static const std::set<uint32_t> known = {100, 101, 102, 110, 111, 112, 113, 114, 200, 201, 202,
                                               203, 204, 205, 206, 208, 210, 211, 212, 213, 214, 215,
                                               216, 300, 403, 404, 410, 415, 417, 418, 420, 421, 422,
                                               423, 430, 440, 441, 442, 443, 450, 451, 452, 453, 454};
      if (!known.count(id)) return fail("a block this programmer does not know", id);
      // A repeated id replaces the earlier payload.
      cfg.single[id] = std::move(payload);
    }
    // Skips the 8-byte header and the payload.
    pos += 8 + len;
  }
}

struct DatBlock {
  uint32_t addr;
  std::vector<uint8_t> bytes;
};

// Reads 16-byte table entries from the envelope's end until an all-zero entry. The CRC runs on
// across ranges in table order, so each entry's running value covers its own bytes and those of
// every range before it.
bool ParseData(const std::vector<uint8_t>& f, uint32_t header, std::vector<DatBlock>& blocks,
               std::string& err) {
  uint32_t crc = 0;
  for (uint32_t e = kEnvelope;; e += 16) {
    // The table must end before the header size, which CheckEnvelope has already kept at 256 or
    // more.
    if (header - e < 16) {
      err = "Stamper.dat: the range table has no end";
      return false;
    }
    const uint8_t* p = &f[e];
    uint32_t addr = U32(p), size = U32(p + 4), off = U32(p + 8), run = U32(p + 12);
    if (!addr && !size && !off && !run) return true;
    size_t n = blocks.size();
    // Bytes must lie after the header and inside the file, with 1-2048 bytes per range. The offset
    // is checked first, so the subtraction cannot wrap. Example: in an 8192-byte file, offset 6144
    // with 2048 bytes passes, and 2049 bytes fails.
    if (off < header || off > f.size() || size > f.size() - off || size == 0 || size > 2048) {
      err = Format("Stamper.dat: range %zu (0x%08X, %u bytes) lies outside the file", n, addr, size);
      return false;
    }
    // Continues from the previous range's CRC.
    crc = Crc32(crc, &f[off], size);
    if (crc != run) {
      err = Format("Stamper.dat: range %zu at 0x%08X is damaged: CRC 0x%08X, expected 0x%08X", n, addr, crc,
                   run);
      return false;
    }
    blocks.push_back({addr, std::vector<uint8_t>(&f[off], &f[off] + size)});
  }
}

/* The serial number's bytes: from SNList.txt when the programmer has one, else the number and
   its complement as two little-endian words. */
bool SerialBytes(ProgFs& fs, uint32_t sn, uint32_t len, std::vector<uint8_t>& out, std::string& err) {
  // Allocates 32 zero bytes so the 8-byte fallback always fits; the caller caps len at 32.
  out.assign(32, 0);
  std::vector<uint8_t> list;
  std::string e;
  // The list is used whenever the file exists; a read failure then fails the whole run.
  if (fs.GetSize("SNList.txt", e) >= 0) {
    if (!ReadProgFile(fs, "SNList.txt", list, err)) return false;
    std::string text(list.begin(), list.end());
    size_t at = 0;
    // Skips sn lines, so SN 3 reads the fourth line. Too few lines leave at as npos, which fails
    // below.
    for (uint32_t k = 0; k < sn && at != std::string::npos; k++) {
      at = text.find('\n', at);
      if (at != std::string::npos) at++;
    }
    auto nibble = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    // Two hex digits per byte, from the line's start, with no separators. Example: line "A1B2"
    // with len 2 gives 0xA1, 0xB2.
    for (uint32_t i = 0; i < len; i++) {
      int hi = -1, lo = -1;
      if (at != std::string::npos && at + 2 * i + 2 <= text.size()) {
        hi = nibble(text[at + 2 * i]);
        lo = nibble(text[at + 2 * i + 1]);
      }
      if (hi < 0 || lo < 0) {
        err = Format("Could not read data for SN=%u from SNList.txt", sn);
        return false;
      }
      out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  } else {
    // Example: sn 5 gives 05 00 00 00 FA FF FF FF. A len above 8 keeps zeros after these bytes.
    uint32_t w[2] = {sn, ~sn};
    memcpy(out.data(), w, 8);
  }
  // A len of 0 gives no bytes.
  out.resize(len);
  return true;
}

// Runs init and exit steps and calls into downloaded flash code. Load or LoadRamCode sets bank_
// and the RAM layout that Call, CallAt, Buffer and FirstAddr use, so one of them must run before
// any of these.
class Runner {
public:
  Runner(At32f425& t, VirtualClock& clock, StandAloneResult& res) : t_(t), clock_(clock), res_(res) {}

  void Log(std::string line) { res_.log.push_back(std::move(line)); }

  // var is one accumulator shared by the read, bit, branch and write-var actions of this step
  // list; it starts at 0.
  bool RunSteps(const std::vector<Step>& steps, const char* which, std::string& err) {
    uint32_t var = 0;
    uint32_t executed = 0;
    for (size_t i = 0; i < steps.size(); i++) {
      if (++executed > kMaxInitSteps) {
        err = Format("%s steps: more than %u steps executed, the branches loop", which, kMaxInitSteps);
        return false;
      }
      const Step& s = steps[i];
      uint8_t b[4] = {};
      /* 7..9 and each trio from 12 on: 8, 16 and 32 bits */
      uint32_t trio = s.action < 12 ? s.action - 7 : (s.action - 12) % 3;
      unsigned width = trio == 0 ? 1 : trio == 1 ? 2 : 4;
      auto read = [&](uint32_t& v) {
        std::string e;
        if (t_.Read(s.v0, width, b, e) != 0) {
          err = Format("%s step %zu: Could not read target memory", which, i);
          return false;
        }
        v = width == 1 ? b[0] : width == 2 ? static_cast<uint32_t>(b[0] | b[1] << 8) : U32(b);
        return true;
      };
      // Writes the low w bytes of v, least significant first.
      auto write = [&](uint32_t v, unsigned w) {
        std::string e;
        for (unsigned k = 0; k < w; k++)
          b[k] = static_cast<uint8_t>(v >> 8 * k);
        t_.Write(s.v0, w, b, e); /* as on the probe, the result of a plain write is not checked */
      };
      uint32_t v = 0;
      switch (s.action) {
      case 0:
        // A delay only advances the virtual clock by v1 ms; the target is not touched.
        clock_.us += s.v1 * 1000.0;
        break;
      // These actions are accepted and do nothing.
      case 2:
      case 3:
      case 10:
      case 11:
      case 37:
        break;
      case 4: {
        std::string e;
        if (t_.Go(e) != 0) {
          err = Format("%s step %zu: %s", which, i, e.c_str());
          return false;
        }
        break;
      }
      case 5:
        t_.Halt();
        break;
      case 6:
        t_.Reset(true);
        break;
      case 7:
      case 8:
      case 9:
        if (!read(var)) return false;
        break;
      // Actions 12-14 only verify; 18-20 write v1 first. The full word is compared, so an 8-bit
      // verify with v1 above 0xFF always fails.
      case 12:
      case 13:
      case 14:
      case 18:
      case 19:
      case 20:
        if (s.action >= 18) write(s.v1, width);
        if (!read(v)) return false;
        if (v != s.v1) {
          err = Format("%s step %zu: verify of 0x%08X failed, read 0x%X, expected 0x%X", which, i, s.v0, v,
                       s.v1);
          return false;
        }
        break;
      case 15:
      case 16:
      case 17:
        write(s.v1, width);
        break;
      case 24:
        var &= s.v1;
        break;
      case 25:
        var |= s.v1;
        break;
      case 26:
        var ^= s.v1;
        break;
      // 27 branches when var is 0, 28 when it is not; v0 is the target step index.
      case 27:
      case 28:
        if ((var == 0) == (s.action == 27)) {
          if (s.v0 >= steps.size()) {
            err = Format("%s step %zu: branch to step %u, which does not exist", which, i, s.v0);
            return false;
          }
          // Branching to step 0 sets i to the largest size_t, and the unsigned increment wraps it
          // to 0.
          i = static_cast<size_t>(s.v0) - 1; /* the loop's increment lands on it */
        }
        break;
      // Actions 29-31 store var at v0 with 8, 16 and 32 bits.
      case 29:
        write(var, 1);
        break;
      case 30:
        write(var, 2);
        break;
      case 31:
        write(var, 4);
        break;
      default:
        err = Format("%s step %zu: action %u is not supported in stand-alone mode", which, i, s.action);
        return false;
      }
    }
    return true;
  }

  /* Downloads the bank's CMSIS flash algorithm; false with err. */
  bool Load(const Bank& b, uint32_t ramAddr, uint32_t ramSize, std::string& err) {
    // Layout example: a 1001-byte image rounds up to 1008. At 0x20000000 that gives the breakpoint
    // and initial SP at 0x200005F0 and the page buffer at 0x200005F8.
    bank_ = &b;
    ramCode_ = false;
    base_ = ramAddr;
    uint32_t image = (static_cast<uint32_t>(b.image.size()) + 7) & ~7u;
    bp_ = base_ + image + kStackSize;
    sp_ = bp_;
    // The 8 bytes after the breakpoint address are kept free for the breakpoint word.
    buffer_ = bp_ + 8;
    // The sum is taken in 64 bits so a huge page size cannot wrap past the check. The whole work
    // RAM must also be RAM on the target.
    if (b.pageSize == 0 || b.pageSize > ramSize ||
        static_cast<uint64_t>(image) + kStackSize + 8 + b.pageSize > ramSize || !t_.IsRam(ramAddr, ramSize)) {
      err = Format("Flash bank @ 0x%08X: the flash algorithm (%zu bytes, pages of %u bytes) does not fit the "
                   "work RAM 0x%08X (%u bytes)",
                   FirstAddr(), b.image.size(), b.pageSize, ramAddr, ramSize);
      return false;
    }
    uint8_t bp[4];
    // The breakpoint word is copied in host byte order.
    memcpy(bp, &kBreakpoint, 4);
    return Download(b.image, err) && Put(bp_, bp, 4, err);
  }

  /* Downloads the library's RAMCode: the image, its stack, then one buffer of bufSize bytes. The
     RAMCode returns to its first instruction, a breakpoint. */
  bool LoadRamCode(const Bank& b, const std::vector<uint8_t>& image, uint32_t stack, uint32_t bufSize,
                   uint32_t ramAddr, uint32_t ramSize, std::string& err) {
    // The RAMCode's first instruction is the breakpoint, so the return address is the image start.
    // SP and the buffer share one address rounded up to 16. Example: a 3000-byte image with a
    // 1024-byte stack gives 4032, so the buffer is at base + 0xFC0.
    bank_ = &b;
    ramCode_ = true;
    base_ = ramAddr;
    bp_ = base_;
    sp_ = base_ + ((static_cast<uint32_t>(image.size()) + stack + 15) & ~15u);
    buffer_ = sp_;
    // The image must be at least 4 bytes, and the image, stack and buffer must fit the work RAM.
    if (image.size() < 4 || static_cast<uint64_t>(sp_ - base_) + bufSize > ramSize ||
        !t_.IsRam(ramAddr, ramSize)) {
      err = Format(
          "Flash bank @ 0x%08X: the RAMCode (%zu bytes, a stack of %u bytes, a buffer of %u bytes) does "
          "not fit the work RAM 0x%08X (%u bytes)",
          FirstAddr(), image.size(), stack, bufSize, ramAddr, ramSize);
      return false;
    }
    return Download(image, err);
  }

  /* Calls the CMSIS entry whose offset block is id; its result, or false with err. */
  bool Call(uint32_t id, const char* what, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t timeoutMs,
            uint32_t& result, std::string& err) {
    // The offset comes from the bank's entry blocks; a missing block means no entry.
    int32_t off = bank_->Entry(id);
    if (off < 0) {
      err = Format("Flash bank @ 0x%08X: the flash algorithm has no entry for %s", FirstAddr(), what);
      return false;
    }
    return CallAt(static_cast<uint32_t>(off), what, r0, r1, r2, timeoutMs, result, err);
  }

  /* Runs the code at the offset from the image start until it returns; its r0, or false with err. */
  bool CallAt(uint32_t off, const char* what, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t timeoutMs,
              uint32_t& result, std::string& err) {
    std::string e;
    // The registers are r0-r2 as arguments, r9 as the static base (base plus prgData for CMSIS,
    // base for a RAMCode), SP, LR set to the breakpoint with the Thumb bit, PC with bit 0 cleared,
    // and register 16 set to the Thumb state value.
    const uint32_t regs[][2] = {{0, r0},
                                {1, r1},
                                {2, r2},
                                {9, base_ + (ramCode_ ? 0 : bank_->prgData)},
                                {13, sp_},
                                {14, bp_ | 1},
                                {15, (base_ + off) & ~1u},
                                {16, 0x01000000u}};
    for (const auto& r : regs)
      if (t_.WriteReg(r[0], r[1], e) != 0) {
        err = Format("Flash bank @ 0x%08X: %s: %s", FirstAddr(), what, e.c_str());
        return false;
      }
    // A timeout of 0 means 10 s, measured on the virtual clock.
    double until = clock_.us + (timeoutMs ? timeoutMs : 10000) * 1000.0;
    if (t_.Go(e) != 0) {
      err = Format("Flash bank @ 0x%08X: %s: %s", FirstAddr(), what, e.c_str());
      return false;
    }
    // The loop ends only when the target halts or the virtual clock passes the deadline; the
    // target is then halted and the call fails.
    while (!t_.PollHalted()) {
      if (clock_.us > until) {
        t_.Halt();
        err = Format("Timeout while %s, flash algorithm did not respond in time!", what);
        return false;
      }
    }
    uint32_t pc = 0;
    std::string fault = t_.TakeFault();
    t_.ReadReg(15, pc, e);
    // A fault fails the call even at the right address. Otherwise the PC must be the breakpoint,
    // or for a RAMCode, two bytes past it.
    bool returned = pc == bp_ || (ramCode_ && pc == bp_ + 2);
    if (!fault.empty() || !returned) {
      err = Format("Flash bank @ 0x%08X: %s stopped at 0x%08X instead of returning%s%s", FirstAddr(), what,
                   pc, fault.empty() ? "" : ": ", fault.c_str());
      return false;
    }
    t_.ReadReg(0, result, e);
    return true;
  }

  // Any nonzero r0 counts as failure.
  bool CallOk(uint32_t id, const char* what, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t timeoutMs,
              std::string& err) {
    uint32_t r = 0;
    if (!Call(id, what, r0, r1, r2, timeoutMs, r, err)) return false;
    if (r != 0) {
      err = Format("Flash bank @ 0x%08X: %s failed (result %u)", FirstAddr(), what, r);
      return false;
    }
    return true;
  }

  uint32_t Buffer() const { return buffer_; }
  At32f425& Target() { return t_; }
  // For a bank whose CFI flash is not yet detected, the detect base stands in for the first
  // region.
  uint32_t FirstAddr() const {
    return bank_->regions.empty() ? bank_->DetectBase() : bank_->regions[0].start;
  }

private:
  bool Put(uint32_t addr, const uint8_t* p, uint32_t n, std::string& err) {
    std::string e;
    if (t_.Write(addr, n, p, e) == 0) return true;
    err = Format("Flash bank @ 0x%08X: downloading the flash algorithm failed %s", FirstAddr(), e.c_str());
    return false;
  }
  /* The image at the start of the work RAM, read back. */
  bool Download(const std::vector<uint8_t>& image, std::string& err) {
    std::string e;
    std::vector<uint8_t> back(image.size());
    if (!Put(base_, image.data(), static_cast<uint32_t>(image.size()), err)) return false;
    if (t_.Read(base_, static_cast<uint32_t>(back.size()), back.data(), e) != 0 || back != image) {
      err = Format("Flash bank @ 0x%08X: downloading the flash algorithm failed %s", FirstAddr(), e.c_str());
      return false;
    }
    return true;
  }

  At32f425& t_;
  VirtualClock& clock_;
  StandAloneResult& res_;
  const Bank* bank_ = nullptr;
  bool ramCode_ = false;
  uint32_t base_ = 0, bp_ = 0, sp_ = 0, buffer_ = 0;
};

/* Entry point blocks of a CMSIS flash algorithm. */
constexpr uint32_t kInit = 310, kUnInit = 311, kEraseSector = 312, kProgramPage = 313, kEraseChip = 314;

/* The library's RAMCode of a bank (blocks 303 and 321): entry offsets by operation, page size and
   stack; the image with the geometry of a detected CFI flash filled in. */
struct RamCodeInfo {
  // An entry offset of 0 means the RAMCode lacks that operation.
  uint32_t entry[XRELAYARM_ALGO_NUM_ENTRIES] = {};
  uint32_t pageShift = 0, stack = 0;
  std::vector<uint8_t> image;
};

/* The calls of one bank's algorithm, whichever kind it is. */
class BankAlgo {
public:
  // A null rc_ selects the CMSIS algorithm; otherwise the bank's RAMCode is used.
  BankAlgo(Runner& run, const Bank& b, const RamCodeInfo* rc) : run_(run), b_(b), rc_(rc) {}
  bool Load(uint32_t ramAddr, uint32_t ramSize, std::string& err) {
    if (!rc_) return run_.Load(b_, ramAddr, ramSize, err);
    // The RAMCode buffer is one chunk long.
    return run_.LoadRamCode(b_, rc_->image, rc_->stack, Chunk(), ramAddr, ramSize, err);
  }
  // Example: a pageShift of 10 gives 1024-byte chunks. A CMSIS bank uses its page size, which Load
  // has already checked to be nonzero.
  uint32_t Chunk() const { return rc_ ? 1u << rc_->pageShift : b_.pageSize; }
  /* fn: 1 erase, 2 program (CMSIS Init and UnInit) */
  bool Begin(uint32_t fn, uint32_t to, std::string& err) {
    // A RAMCode gets the bank base in r0; CMSIS Init gets the base and fn in r2.
    return rc_ ? Ram(XRELAYARM_ALGO_ENTRY_PREPARE, "preparing target", Base(), 0, 0, to, 0, err)
               : run_.CallOk(kInit, "initializing the flash algorithm", Base(), 0, fn, to, err);
  }
  bool End(uint32_t fn, uint32_t to, std::string& err) {
    return rc_ ? Ram(XRELAYARM_ALGO_ENTRY_RESTORE, "restoring target", Base(), 0, 0, to, 0, err)
               : run_.CallOk(kUnInit, "uninitializing the flash algorithm", fn, 0, 0, to, err);
  }
  bool EraseSector(uint32_t addr, uint32_t to, std::string& err) {
    // A RAMCode erase also accepts 0x40000001 as success.
    return rc_ ? Ram(XRELAYARM_ALGO_ENTRY_ERASE, "erasing a sector", addr, 1, 0, to, 0x40000001u, err)
               : run_.CallOk(kEraseSector, "erasing a sector", addr, 0, 0, to, err);
  }
  bool EraseChip(uint32_t to, std::string& err) {
    return rc_ ? Ram(XRELAYARM_ALGO_ENTRY_ERASE_CHIP, "erasing the chip", Base(), 0, 0, to, 0x40000001u, err)
               : run_.CallOk(kEraseChip, "erasing the chip", 0, 0, 0, to, err);
  }
  /* n bytes through the buffer to addr */
  bool Program(uint32_t addr, const uint8_t* p, uint32_t n, uint32_t to, std::string& err) {
    // The bytes go to the buffer first; the call then takes the target address, the length and the
    // buffer.
    std::string e;
    if (run_.Target().Write(run_.Buffer(), n, p, e) != 0) {
      err = e;
      return false;
    }
    return rc_ ? Ram(XRELAYARM_ALGO_ENTRY_PROGRAM, "programming flash", addr, n, run_.Buffer(), to,
                     0x40000000u, err)
               : run_.CallOk(kProgramPage, "programming flash", addr, n, run_.Buffer(), to, err);
  }

private:
  uint32_t Base() const { return run_.FirstAddr(); }
  /* A RAMCode entry; 0 and the entry's own completion code are success. */
  bool Ram(int op, const char* what, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t to, uint32_t done,
           std::string& err) {
    // Success is 0, or the given done code when that code is nonzero. Example: a program call
    // returning 0x40000000 passes, while Begin (done 0) accepts only 0.
    uint32_t off = rc_->entry[op], r = 0;
    if (off == 0) {
      err = Format("Flash bank @ 0x%08X: the RAMCode has no entry for %s", Base(), what);
      return false;
    }
    if (!run_.CallAt(off, what, r0, r1, r2, to, r, err)) return false;
    if (r != 0 && (done == 0 || r != done)) {
      err = Format("Flash bank @ 0x%08X: %s failed (status %u)", Base(), what, r);
      return false;
    }
    return true;
  }
  Runner& run_;
  const Bank& b_;
  const RamCodeInfo* rc_;
};

/* One phase for one bank. All banks are erased before any is programmed: a chip erase through
   one bank's algorithm may reach the others. */
enum class Phase { Erase, Program, Verify };

// Runs one phase on one bank. When block 440 is nonzero, blocks 441 and 442 replace the bank's own
// erase and program timeouts.
bool ProgramBank(Phase phase, BankAlgo& algo, At32f425& t, const Config& cfg, const Bank& b,
                 const std::vector<DatBlock>& data, StandAloneResult& res, std::string& err) {
  bool override = cfg.Value(440) != 0;
  uint32_t toErase = override ? cfg.Value(441) : b.toErase, toProg = override ? cfg.Value(442) : b.toProg;
  uint32_t eraseMode = cfg.Value(403), verifyMode = cfg.Value(404), program = cfg.Value(410);
  uint32_t base = b.regions.empty() ? b.DetectBase() : b.regions[0].start;
  std::vector<const DatBlock*> mine;
  // Only the start address of a data block decides its bank.
  for (const DatBlock& d : data)
    if (b.Holds(d.addr)) mine.push_back(&d);
  // A bank with no data is left alone, unless erase mode 3 asks for a chip erase anyway.
  if (mine.empty() && eraseMode != 3) return true;

  // Erase mode 3 erases the chip, mode 2 erases touched sectors that are not blank, and mode 1
  // erases every touched sector.
  if (phase == Phase::Erase && eraseMode != 0) {
    if (!algo.Begin(1, toErase, err)) return false;
    if (eraseMode == 3) {
      if (!algo.EraseChip(toErase, err)) return false;
      res.log.push_back(Format("Bank @ 0x%08X: chip erased", base));
    } else {
      uint32_t erased = 0;
      for (const Bank::Region& r : b.regions)
        for (uint32_t k = 0; k < r.count; k++) {
          // Example: region {8, 0x800, 0x08000000} with k = 3 gives 0x08001800.
          uint32_t s = r.start + k * r.size;
          bool used = false;
          for (const DatBlock* d : mine)
            used |= d->addr < s + r.size && d->addr + d->bytes.size() > s;
          if (!used) continue;
          if (eraseMode == 2) { /* blank check first: a blank sector is left alone */
            std::vector<uint8_t> cur(r.size);
            std::string e;
            // A failed read counts as not blank, so the sector is erased.
            bool blank = t.Read(s, r.size, cur.data(), e) == 0;
            for (uint8_t c : cur)
              blank &= c == static_cast<uint8_t>(b.emptyValue);
            if (blank) continue;
          }
          if (!algo.EraseSector(s, toErase, err)) return false;
          erased++;
        }
      res.log.push_back(Format("Bank @ 0x%08X: %u sector(s) erased", base, erased));
    }
    if (!algo.End(1, toErase, err)) return false;
  }
  // Programming needs block 410 to be nonzero.
  if (phase == Phase::Program && program && !mine.empty()) {
    if (!algo.Begin(2, toProg, err)) return false;
    for (const DatBlock* d : mine)
      for (uint32_t off = 0; off < d->bytes.size(); off += algo.Chunk()) {
        uint32_t n = std::min<uint32_t>(algo.Chunk(), static_cast<uint32_t>(d->bytes.size()) - off);
        if (!algo.Program(d->addr + off, &d->bytes[off], n, toProg, err)) return false;
        res.bytesProgrammed += n;
      }
    if (!algo.End(2, toProg, err)) return false;
  }
  if (phase == Phase::Verify && verifyMode != 0 && !mine.empty()) {
    for (const DatBlock* d : mine) {
      std::vector<uint8_t> cur(d->bytes.size());
      std::string e;
      if (t.Read(d->addr, static_cast<uint32_t>(cur.size()), cur.data(), e) != 0) {
        err = e;
        return false;
      }
      // The vectors differ, so the scan stops at the first differing byte.
      if (cur != d->bytes) {
        size_t i = 0;
        while (cur[i] == d->bytes[i])
          i++;
        err = Format("Verify failed at 0x%08X: read 0x%02X, expected 0x%02X",
                     d->addr + static_cast<uint32_t>(i), cur[i], d->bytes[i]);
        return false;
      }
    }
    res.log.push_back(Format("Bank @ 0x%08X: verified", base));
  }
  return true;
}

/* The RAMCode of a non-CMSIS bank from its blocks; for a detected flash the variant for the bank's
   bus, whose geometry DetectCfi fills in. */
bool GetRamCode(const Bank& b, RamCodeInfo& rc, std::string& err) {
  uint32_t base = b.regions.empty() ? b.DetectBase() : b.regions[0].start;
  // The info block must hold the entry table plus four words; page shift and stack sit at offsets
  // 64 and 68.
  if (b.algoInfo.size() != 4 * (XRELAYARM_ALGO_NUM_ENTRIES + 4)) {
    err = Format("Flash bank @ 0x%08X: Stamper.cfg carries no algorithm information for its RAMCode", base);
    return false;
  }
  for (uint32_t i = 0; i < XRELAYARM_ALGO_NUM_ENTRIES; i++)
    rc.entry[i] = U32(&b.algoInfo[4 * i]);
  rc.pageShift = U32(&b.algoInfo[64]);
  rc.stack = U32(&b.algoInfo[68]);
  // A non-detecting bank takes the first RamCode; a detecting one takes the first whose bus
  // matches the bank's.
  for (const Bank::RamCode& v : b.ramCodes)
    if (!b.Detects() || (v.bits == b.orgBits && v.chips == b.orgChips)) {
      rc.image = v.image;
      break;
    }
  // A page shift above 16 would mean a buffer over 64 KB.
  if (rc.image.empty() || rc.pageShift > 16) {
    err = Format("Flash bank @ 0x%08X: Stamper.cfg carries no RAMCode for a bus of %u x %u bits", base,
                 b.orgChips, b.orgBits);
    return false;
  }
  return true;
}

/* Asks the bank's CFI flash for its geometry on the bank's bus, as the program's external flash
   module does, and fills it into the RAMCode and the bank's regions. */
bool DetectCfi(At32f425& t, Bank& b, RamCodeInfo& rc, std::string& err) {
  // Example: 16 bits on 1 chip gives 2 bus bytes, and 8 bits on 2 chips also gives 2. A chip count
  // of 0 counts as 1.
  uint32_t base = b.DetectBase(), chips = b.orgChips ? b.orgChips : 1, busBytes = b.orgBits / 8 * chips;
  if ((busBytes != 1 && busBytes != 2 && busBytes != 4) || rc.image.size() < kCfiBankBaseOffset + 4) {
    err = Format("Flash bank @ 0x%08X: a bus of %u x %u bits is not supported", base, chips, b.orgBits);
    return false;
  }
  // A query address advances by at least 2 bytes. Example: an 8-bit single chip is read at a
  // stride of 2, so query byte 0x10 comes from base + 0x20.
  uint32_t step = std::max<uint32_t>(busBytes, 2);
  // With two chips, each command is repeated for both. Example: 0x98 on 2 x 16 bits becomes
  // 0x00980098.
  uint32_t repl = chips == 2 ? (b.orgBits == 8 ? 0x0101u : 0x00010001u) : 1u;
  auto cmd = [&](uint32_t at, uint32_t v) {
    uint8_t bytes[4];
    uint32_t w = v * repl;
    for (uint32_t k = 0; k < 4; k++)
      bytes[k] = static_cast<uint8_t>(w >> 8 * k);
    std::string e;
    return t.Write(base + at * step, busBytes, bytes, e) == 0;
  };
  // One byte per query address; only the low byte of each bus read is kept.
  uint8_t q[0x100] = {};
  auto query = [&]() {
    for (uint32_t i = 0; i < sizeof q; i++) {
      uint8_t bytes[4];
      std::string e;
      if (t.Read(base + i * step, busBytes, bytes, e) != 0) return false;
      q[i] = bytes[0];
    }
    return q[0x10] == 'Q' && q[0x11] == 'R' && q[0x12] == 'Y';
  };
  // The plain query comes first; failing that, the same query after the two-write unlock sequence.
  bool found = cmd(0x55, 0x98) && query();
  if (!found) found = cmd(0x555, 0xAA) && cmd(0x2AA, 0x55) && cmd(0x555, 0x98) && query();
  // Both reset commands are sent whether or not the query succeeded, and their results are
  // ignored.
  cmd(0, 0xFF);
  cmd(0, 0xF0);
  if (!found) {
    err = Format("Flash bank @ 0x%08X: Could not find CFI compliant flash device", base);
    return false;
  }
  XRELAYARM_CFI_GEOMETRY g{};
  memcpy(g.acTag, "CFI", 4);
  // The primary algorithm id 1 gives Intel, 3 gives Intel standard, and any other gives AMD.
  uint32_t primary = q[0x13] | q[0x14] << 8;
  g.Type = primary == 1   ? XRELAYARM_CFI_TYPE_INTEL
           : primary == 3 ? XRELAYARM_CFI_TYPE_INTEL_STD
                          : XRELAYARM_CFI_TYPE_AMD;
  if (q[0x2A]) g.WriteBufferSize = (1u << q[0x2A]) * chips;
  // Example: q[0x2A] = 5 (32 bytes) on 2 chips gives an AMD buffered write of 1 << 6 = 64 bytes;
  // on 1 chip it gives 32.
  if (g.Type == XRELAYARM_CFI_TYPE_AMD && q[0x2A] && (1u << q[0x2A]) > 16) {
    g.Type = XRELAYARM_CFI_TYPE_AMD_BUFFER;
    g.WriteBufferSize = 1u << (q[0x2A] + chips / 2);
  }
  g.BusBytes = busBytes;
  g.NumChips = chips;
  uint32_t numRegions = std::min<uint32_t>(q[0x2C], 8), pri = q[0x15] | q[0x16] << 8;
  // The extended table's address must leave room for byte 0xF inside the 256 query bytes; a 3
  // there reverses the region order.
  bool top = pri + 0xF < sizeof q && q[pri] == 'P' && q[pri + 0xF] == 3;
  std::vector<Bank::Region> regions;
  for (uint32_t i = 0; i < numRegions; i++) {
    const uint8_t* r = &q[0x2D + 4 * i];
    // Each region gives its count minus 1 and its size in 256-byte units; size 0 means 128 bytes.
    // Example: bytes 3F 00 00 01 give 64 sectors of 65536 bytes per chip.
    uint32_t size = (r[2] | r[3] << 8) * 256u;
    regions.push_back({(r[0] | r[1] << 8) + 1u, (size ? size : 128u) * chips, 0});
  }
  // With no region list, the whole device is one sector of 2^q[0x27] bytes per chip.
  if (regions.empty()) regions.push_back({1, (1u << q[0x27]) * chips, 0});
  if (top) std::reverse(regions.begin(), regions.end());
  uint32_t offset = 0;
  b.regions.clear();
  // Geometry offsets are relative to the bank base; the bank's regions become absolute. Example: 8
  // sectors of 8 KB put the next region at offset 0x10000.
  for (size_t i = 0; i < regions.size(); i++) {
    g.aRegion[i] = {regions[i].count, regions[i].size, offset};
    b.regions.push_back({regions[i].count, regions[i].size, base + offset});
    offset += regions[i].count * regions[i].size;
  }
  // This patches rc's copy of the image, which BankAlgo later downloads.
  memcpy(&rc.image[kCfiGeometryOffset], &g, sizeof g);
  memcpy(&rc.image[kCfiBankBaseOffset], &base, 4);
  return true;
}

/* Runs a function of a PCode blob when the blob has it; false with err when it fails. */
bool RunPCode(At32f425& t, const std::vector<uint8_t>& pcode, const char* function, const char* which,
              StandAloneResult& res, std::string& err) {
  // An empty blob or a missing function counts as success. A load error, a call error or a
  // negative result fails.
  if (pcode.empty()) return true;
  Script script;
  std::string e;
  if (script.Load(pcode.data(), static_cast<uint32_t>(pcode.size()), e) != 0) {
    err = Format("%s: %s", which, e.c_str());
    return false;
  }
  if (!script.HasFunction(function)) return true;
  int32_t result = 0;
  // Writes size bytes of value, least significant first.
  auto write = [&](uint32_t addr, unsigned size, uint32_t value, std::string& werr) {
    uint8_t b[4];
    for (unsigned k = 0; k < 4; k++)
      b[k] = static_cast<uint8_t>(value >> 8 * k);
    return t.Write(addr, size, b, werr);
  };
  // The script's own error text is preferred over the result code.
  if (script.Call(function, write, result, e) != 0 || result < 0) {
    err = e.empty() ? Format("%s: %s failed (%d)", which, function, result)
                    : Format("%s: %s", which, e.c_str());
    return false;
  }
  res.log.push_back(Format("%s: %s done", which, function));
  return true;
}

} // namespace

// Checks both files and the target first, then runs the init script and steps, detects CFI flash,
// erases, programs and verifies every bank, runs the exit script and steps, and advances the
// serial number. Returns 0 or -1 with err.
int StamperRunStandAlone(At32f425& t, const StandAloneTarget& env, VirtualClock& clock, ProgFs& fs,
                         StandAloneResult& res, std::string& err) {
  /* Everything is read and checked before the chip is touched. */
  std::vector<uint8_t> cfgFile, datFile;
  if (!ReadProgFile(fs, "Stamper.cfg", cfgFile, err) || !ReadProgFile(fs, "Stamper.dat", datFile, err))
    return -1;
  uint32_t cfgSize = CheckEnvelope("Stamper.cfg", "Config", cfgFile, err);
  if (!cfgSize) return -1;
  // Stamper.cfg must be covered to its last byte, while Stamper.dat covers only its header.
  if (cfgSize != cfgFile.size()) {
    err = Format("Stamper.cfg is damaged: size field %u, file %zu bytes", cfgSize, cfgFile.size());
    return -1;
  }
  uint32_t header = CheckEnvelope("Stamper.dat", "Data", datFile, err);
  if (!header) return -1;
  Config cfg;
  std::vector<DatBlock> data;
  if (!ParseConfig(cfgFile, cfgSize, cfg, err) || !ParseData(datFile, header, data, err)) return -1;
  uint32_t tif = cfg.Value(100);
  if (tif != 0 && tif != 1) {
    err = Format("Target interface %u is not supported in stand-alone mode", tif);
    return -1;
  }
  uint32_t speed = cfg.Value(101);
  if (speed == 0) {
    err = "Stamper.cfg: interface speed 0 Hz";
    return -1;
  }
  // Example: 4000000 Hz is logged as 4000 kHz.
  res.log.push_back(speed == 0xFFFFFFFFu ? Format("%s, adaptive clocking", tif ? "SWD" : "JTAG")
                                         : Format("%s at %u kHz", tif ? "SWD" : "JTAG", speed / 1000));
  // Missing count blocks read as 0, so a file with no steps and no count blocks passes.
  if (cfg.Value(206) != cfg.initSteps.size() || cfg.Value(208) != cfg.exitSteps.size() ||
      cfg.Value(300) != cfg.banks.size()) {
    err = "Stamper.cfg: the step or bank counts do not match the blocks that follow them";
    return -1;
  }
  uint32_t core = cfg.Value(200);
  if (core >> 24 != 14 && core >> 24 != 6 && core >> 24 != 3) {
    err = Format("Core 0x%08X of Stamper.cfg does not match the target (Cortex-M)", core);
    return -1;
  }
  /* What the programmer checks of its target and of the file's requests before it touches the chip. */
  if (cfg.Value(201) || cfg.Has(210)) {
    // Without block 210 the mask is all ones, so the whole ID must match.
    uint32_t found = tif ? env.coreIdSwd : env.coreIdJtag, want = cfg.Value(201),
             mask = cfg.Value(210, 0xFFFFFFFFu);
    if ((found & mask) != (want & mask)) {
      err = Format("Unexpected core ID. (Found: 0x%.8X, Expected: 0x%.8X, Mask: 0x%.8X)", found, want, mask);
      return -1;
    }
  }
  if (cfg.Value(450)) {
    uint32_t lo = cfg.Value(451), hi = cfg.Value(452);
    // Both limits are inclusive.
    if (env.vtargetMv < lo || env.vtargetMv > hi) {
      err = Format("Target voltage %u mV is outside the range of %u mV to %u mV", env.vtargetMv, lo, hi);
      return -1;
    }
  }
  if (cfg.Value(403) > 3) {
    err = Format("Stamper.cfg: erase mode %u is not known to this programmer", cfg.Value(403));
    return -1;
  }
  // A secure request always fails; only the message depends on whether any bank has the secure
  // flag.
  if (cfg.Value(415)) {
    bool canSecure = false;
    for (const Bank& b : cfg.banks)
      canSecure |= (b.flags & kCanSecure) != 0;
    err = canSecure ? "Secure chip is not supported by this programmer"
                    : "Could not secure chip. No secure function implemented.";
    return -1;
  }
  for (const Bank& b : cfg.banks)
    if (!b.IsCmsis() && b.kind != 1 && b.kind != 3 && b.kind != 5) {
      err = Format("Flash bank @ 0x%08X: loader kind %u is not supported by this programmer",
                   b.regions.empty() ? 0 : b.regions[0].start, b.kind);
      return -1;
    }
  // Before detection, a detecting bank accepts anything in its 64 MB window.
  for (const DatBlock& d : data) {
    bool held = false;
    for (const Bank& b : cfg.banks)
      held |= b.Holds(d.addr);
    if (!held) {
      err = Format("Stamper.dat: range at 0x%08X lies in no flash bank of Stamper.cfg", d.addr);
      return -1;
    }
  }

  /* Serial number: written into the data where the configuration file names it. */
  bool programSn = cfg.Value(420) != 0;
  uint32_t sn = 0;
  if (programSn) {
    std::vector<uint8_t> text;
    if (!ReadProgFile(fs, "Serial.txt", text, err)) return -1;
    std::string s(text.begin(), text.end());
    // Reads the text up to the first NUL and trims it.
    s = Trim(s.substr(0, s.find('\0')));
    if (!ParseU32(s, sn)) {
      err = Format("Serial.txt holds no serial number (\"%s\")", s.c_str());
      return -1;
    }
    uint32_t addr = cfg.Value(421), len = std::min<uint32_t>(cfg.Value(423), 32);
    std::vector<uint8_t> bytes;
    if (!SerialBytes(fs, sn, len, bytes, err)) return -1;
    // Each serial byte goes into whichever data block covers its address; bytes outside every
    // block are dropped. Example: 4 bytes at 0x08001FFE may span two blocks.
    for (uint32_t i = 0; i < len; i++)
      for (DatBlock& d : data)
        if (addr + i >= d.addr && addr + i - d.addr < d.bytes.size()) d.bytes[addr + i - d.addr] = bytes[i];
    res.log.push_back(Format("Serial number %u at 0x%08X (%u bytes)", sn, addr, len));
  }

  Runner run(t, clock, res);
  // Empty without block 216, in which case RunPCode does nothing.
  const std::vector<uint8_t>& deviceUser =
      cfg.single.count(216) ? cfg.single.at(216) : std::vector<uint8_t>();
  // Every failure from here on halts the core.
  auto fail = [&]() {
    t.Halt();
    return -1;
  };
  t.Reset(true);
  if (!RunPCode(t, deviceUser, "InitTarget", "Script file", res, err) ||
      !run.RunSteps(cfg.initSteps, "Init", err))
    return fail();
  t.Halt();
  /* The RAMCode of each bank that is not programmed by a CMSIS flash algorithm; a bank whose CFI
     flash the programmer detects is asked for its layout now that the init steps have run, and is
     left alone when the data file has nothing for it. */
  std::vector<RamCodeInfo> ramCodes(cfg.banks.size());
  // A skipped bank is neither loaded, programmed nor restored.
  std::vector<bool> skip(cfg.banks.size());
  for (size_t i = 0; i < cfg.banks.size(); i++) {
    Bank& b = cfg.banks[i];
    if (b.IsCmsis()) continue;
    // Every non-CMSIS bank needs its RAMCode, even one that is skipped later.
    if (!GetRamCode(b, ramCodes[i], err)) return fail();
    if (!b.Detects()) continue;
    bool used = false;
    for (const DatBlock& d : data)
      used |= b.Holds(d.addr);
    skip[i] = !used;
    if (skip[i]) continue;
    // FLASH_Prepare runs before the query, so the script can prepare the bus.
    if (!RunPCode(t, b.loaderScript, "FLASH_Prepare", "Flash loader script", res, err) ||
        !DetectCfi(t, b, ramCodes[i], err))
      return fail();
    // After detection, data inside the 64 MB window must fall in the found regions.
    for (const DatBlock& d : data)
      if (d.addr >= b.DetectBase() && d.addr - b.DetectBase() < 0x4000000u && !b.Holds(d.addr)) {
        err = Format("Stamper.dat: range at 0x%08X lies outside the flash found at 0x%08X", d.addr,
                     b.DetectBase());
        return fail();
      }
    res.log.push_back(Format("Bank @ 0x%08X: CFI flash found (%u region(s))", b.DetectBase(),
                             static_cast<unsigned>(b.regions.size())));
  }
  uint32_t ramAddr = cfg.Value(203), ramSize = cfg.Value(204);
  // Phases run in the outer loop, so all banks are erased before any is programmed. Each bank's
  // code is loaded again for each phase because all banks share the work RAM.
  for (Phase phase : {Phase::Erase, Phase::Program, Phase::Verify})
    for (size_t i = 0; i < cfg.banks.size(); i++) {
      if (skip[i]) continue;
      const Bank& b = cfg.banks[i];
      BankAlgo algo(run, b, b.IsCmsis() ? nullptr : &ramCodes[i]);
      if (!algo.Load(ramAddr, ramSize, err) || !ProgramBank(phase, algo, t, cfg, b, data, res, err))
        return fail();
    }
  // Restore scripts run only after all phases have finished.
  for (size_t i = 0; i < cfg.banks.size(); i++)
    if (!skip[i] && !RunPCode(t, cfg.banks[i].loaderScript, "FLASH_Restore", "Flash loader script", res, err))
      return fail();
  if (!run.RunSteps(cfg.exitSteps, "Exit", err) ||
      !RunPCode(t, deviceUser, "ExitTarget", "Script file", res, err))
    return fail();
  res.log.push_back(Format("Target programmed (%u bytes)", res.bytesProgrammed));
  if (programSn) { /* the next board gets the next number; the old file stays until the new one is whole */
    // Example: serial 1000 with block 422 = 1 gives "1001"; the addition wraps at 2^32.
    std::string next = Format("%u", sn + cfg.Value(422));
    std::string e;
    fs.Delete("Serial.tmp", e);
    // A failure here returns -1 after the target is already programmed, and the core is not
    // halted.
    if (fs.Write("Serial.tmp", reinterpret_cast<const uint8_t*>(next.data()), 0,
                 static_cast<uint32_t>(next.size()), e) < 0 ||
        fs.Delete("Serial.txt", e) < 0 || fs.Move("Serial.tmp", "Serial.txt", e) < 0) {
      err = Format("Could not advance the serial number in Serial.txt: %s", e.c_str());
      return -1;
    }
  }
  // Block 417 nonzero starts the application; otherwise the core stays halted.
  if (cfg.Value(417)) {
    t.Reset(false);
    res.log.push_back("Target application started");
  } else {
    t.Halt();
  }
  return 0;
}

} // namespace xr
