/*
 * Translates a line-based loader script of named functions and data blocks into a compiled binary
 * image, and reads such an image back into lists of write statements that can be run.
 * TranslateScript checks the text, then lays out a header, an entry table, name records with
 * attributes, and the data. Script::Load checks every offset in an image against its size and
 * keeps only the functions. Call runs one function by name through a caller-supplied write
 * callback until it reaches a return or its end.
 */
#include "xrelay/devdb/LoaderScript.h"

#include "xrelay/util/Util.h"

#include <cstring>
#include <sstream>

namespace xr {

namespace {

/* Compiled layout: a 32-byte header ("PCV2", 8 bytes, number of entries at 12, offset of the
   data area at 16), one 8-byte entry per item (offset of its name record from the end of the
   entry table, offset of its data from the data area), the name records (name, NUL, then
   attributes as LEB128 tag, LEB128 length, value; a 0 ends them), then the data. */
constexpr uint32_t kHeaderSize = 32;
// Attribute tags in a name record; each is followed by a length and then a value of that many
// bytes.
constexpr uint32_t kTagSize = 6; /* size of the item's data */
constexpr uint32_t kTagKind = 7; /* 1 function, 2 data */
constexpr uint32_t kKindFunction = 1, kKindData = 2;
// Each statement compiles to one op byte followed by a little-endian 32-bit address and a 32-bit
// value.
constexpr uint32_t kStatementSize = 9; /* op, address, value */

// Writes seven bits per byte, lowest first, setting the top bit while more bytes follow; 300
// becomes 0xAC 0x02.
void PutLeb(std::vector<uint8_t>& out, uint32_t v) {
  do {
    uint8_t b = v & 0x7Fu;
    v >>= 7;
    out.push_back(static_cast<uint8_t>(b | (v ? 0x80u : 0)));
  } while (v);
}

// Little-endian: lowest byte first.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Get32(const uint8_t* p) {
  // The top byte is widened to uint32_t before shifting, so a byte of 0x80 or more does not shift
  // into the sign bit of an int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads at most five bytes starting at pos and advances pos; returns false when the buffer ends or
// the fifth byte still has its continuation bit set.
bool GetLeb(const uint8_t* p, uint32_t size, uint32_t& pos, uint32_t& v) {
  v = 0;
  for (int shift = 0; shift < 35 && pos < size; shift += 7) {
    uint8_t b = p[pos++];
    v |= static_cast<uint32_t>(b & 0x7Fu) << shift;
    if (!(b & 0x80u)) return true;
  }
  return false;
}

struct Item {
  std::string name;
  uint32_t kind;
  std::vector<uint8_t> data;
};

/* A number as the script writes it: decimal, 0x hexadecimal, or negative decimal. */
bool ParseValue(const std::string& s, uint32_t& v) {
  if (!s.empty() && s[0] == '-') {
    if (!ParseU32(s.substr(1), v)) return false;
    // The negation wraps in 32 bits, so "-1" gives 0xFFFFFFFF.
    v = 0u - v;
    return true;
  }
  return ParseU32(s, v);
}

} // namespace

int TranslateScript(const std::string& text, std::vector<uint8_t>& compiled, std::string& err) {
  std::vector<Item> items;
  // fn points into items. items grows only while fn is null, because "function" and "data" inside
  // a function are rejected, so a reallocation never leaves fn dangling.
  Item* fn = nullptr; /* the function being read */
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& what) {
    err = Format("Loader script, line %d: %s", lineNo, what.c_str());
    return -1;
  };
  while (std::getline(in, line)) {
    lineNo++;
    // Text after '#' is dropped as a comment, and the rest is split on whitespace.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;)
      w.push_back(word);
    if (w.empty()) continue;
    const std::string& kw = w[0];
    if (IEquals(kw, "function") || IEquals(kw, "data")) {
      if (fn) return fail("\"" + kw + "\" inside function " + fn->name + " (missing \"end\")");
      if (w.size() < 2) return fail("\"" + kw + "\" without a name");
      // Names must be unique, ignoring case, across both functions and data.
      for (const Item& it : items)
        if (IEquals(it.name, w[1])) return fail("\"" + w[1] + "\" is defined twice");
      bool isData = IEquals(kw, "data");
      if (!isData && w.size() != 2) return fail("a function takes no arguments");
      items.push_back({w[1], isData ? kKindData : kKindFunction, {}});
      if (isData) {
        // Each value after the name adds four little-endian bytes to the data block.
        for (size_t i = 2; i < w.size(); i++) {
          uint32_t v = 0;
          if (!ParseValue(w[i], v)) return fail("\"" + w[i] + "\" is not a number");
          Put32(items.back().data, v);
        }
      } else {
        fn = &items.back();
      }
    } else if (IEquals(kw, "end")) {
      if (!fn || w.size() != 1) return fail("\"end\" without a function");
      fn = nullptr;
    } else {
      if (!fn) return fail("\"" + kw + "\" outside a function");
      uint8_t op = IEquals(kw, "write8")    ? kScriptWrite8
                   : IEquals(kw, "write16") ? kScriptWrite16
                   : IEquals(kw, "write32") ? kScriptWrite32
                   : IEquals(kw, "return")  ? kScriptReturn
                                            : 0;
      if (!op) return fail("unknown statement \"" + kw + "\"");
      // return takes one value, while write8/16/32 take an address and a value. A return is stored
      // with address 0 and its value in the value slot, so every statement stays 9 bytes. For
      // example, "write32 0x100 5" appends the op byte, then 00 01 00 00, then 05 00 00 00.
      size_t numArgs = op == kScriptReturn ? 1 : 2;
      if (w.size() != numArgs + 1) return fail(Format("\"%s\" takes %zu value(s)", kw.c_str(), numArgs));
      uint32_t a = 0, b = 0;
      if (!ParseValue(w[1], a) || (numArgs == 2 && !ParseValue(w[2], b)))
        return fail("\"" + line + "\": not a number");
      fn->data.push_back(op);
      Put32(fn->data, numArgs == 2 ? a : 0);
      Put32(fn->data, numArgs == 2 ? b : a);
    }
  }
  if (fn) return fail("function " + fn->name + " has no \"end\"");

  std::vector<uint8_t> names, data, table;
  for (const Item& it : items) {
    // A table entry holds the offsets of the item's name record within the name area and of its
    // data within the data area, both taken before this item is appended.
    Put32(table, static_cast<uint32_t>(names.size()));
    Put32(table, static_cast<uint32_t>(data.size()));
    names.insert(names.end(), it.name.begin(), it.name.end());
    names.push_back(0);
    // Each record carries the kind attribute (one byte) and the size attribute (four bytes), then
    // a 0 that ends the attributes.
    PutLeb(names, kTagKind);
    PutLeb(names, 1);
    names.push_back(static_cast<uint8_t>(it.kind));
    PutLeb(names, kTagSize);
    PutLeb(names, 4);
    Put32(names, static_cast<uint32_t>(it.data.size()));
    names.push_back(0);
    data.insert(data.end(), it.data.begin(), it.data.end());
  }
  compiled.assign({'P', 'C', 'V', '2'});
  compiled.resize(kHeaderSize, 0);
  // For example, one function "Init" of two statements gives an 8-byte table and a 15-byte name
  // record, so the data starts at 32 + 8 + 15 = 55 and holds 18 bytes.
  uint32_t dataOffset = kHeaderSize + static_cast<uint32_t>(table.size() + names.size());
  uint32_t numEntries = static_cast<uint32_t>(items.size());
  memcpy(&compiled[12], &numEntries, 4);
  memcpy(&compiled[16], &dataOffset, 4);
  compiled.insert(compiled.end(), table.begin(), table.end());
  compiled.insert(compiled.end(), names.begin(), names.end());
  compiled.insert(compiled.end(), data.begin(), data.end());
  return 0;
}

// The function list is cleared first, and bad clears it again, so a failed load leaves no
// functions.
int Script::Load(const uint8_t* p, uint32_t size, std::string& err) {
  functions_.clear();
  auto bad = [&](const char* what) {
    functions_.clear();
    err = Format("Loader script: %s", what);
    return -1;
  };
  if (!p || size < kHeaderSize || memcmp(p, "PCV2", 4) != 0) return bad("not a compiled script");
  uint32_t numEntries = Get32(p + 12), dataOffset = Get32(p + 16);
  // This bound keeps the entry table inside the image. nameAt and dataAt are computed in 64 bits
  // so that an offset near 2^32 cannot wrap around the range checks.
  if (numEntries > (size - kHeaderSize) / 8 || dataOffset > size) return bad("entry table out of range");
  uint32_t namesOffset = kHeaderSize + 8 * numEntries;
  for (uint32_t i = 0; i < numEntries; i++) {
    const uint8_t* e = p + kHeaderSize + 8 * i;
    uint64_t nameAt = static_cast<uint64_t>(namesOffset) + Get32(e);
    // memchr requires the name's NUL to lie inside the image, so the string constructor never
    // reads past the end.
    if (nameAt >= size || !memchr(p + nameAt, 0, size - nameAt)) return bad("name out of range");
    std::string name(reinterpret_cast<const char*>(p + nameAt));
    uint32_t pos = static_cast<uint32_t>(nameAt + name.size() + 1), kind = 0, dataSize = 0;
    for (;;) {
      uint32_t tag = 0, len = 0;
      if (!GetLeb(p, size, pos, tag)) return bad("attributes out of range");
      if (tag == 0) break;
      if (!GetLeb(p, size, pos, len) || len > size - pos) return bad("attributes out of range");
      uint32_t v = 0;
      // Only the first four bytes of a value count, read little-endian; unknown tags are skipped
      // by their length.
      for (uint32_t k = 0; k < len && k < 4; k++)
        v |= static_cast<uint32_t>(p[pos + k]) << (8 * k);
      if (tag == kTagKind) kind = v;
      if (tag == kTagSize) dataSize = v;
      pos += len;
      // A 0 right after an attribute's value ends the list, just as a zero tag would.
      if (pos < size && p[pos] == 0) break;
    }
    uint64_t dataAt = static_cast<uint64_t>(dataOffset) + Get32(e + 4);
    if (dataAt + dataSize > size) return bad("data out of range");
    // Data items are range-checked but not kept.
    if (kind != kKindFunction) continue;
    if (dataSize % kStatementSize) return bad("broken function");
    ScriptFunction f{name, {}};
    for (uint32_t k = 0; k < dataSize; k += kStatementSize) {
      const uint8_t* s = p + dataAt + k;
      // An op must lie between kScriptWrite8 and kScriptReturn.
      if (s[0] < kScriptWrite8 || s[0] > kScriptReturn) return bad("unknown statement");
      f.code.push_back({s[0], Get32(s + 1), Get32(s + 5)});
    }
    functions_.push_back(std::move(f));
  }
  return 0;
}

const ScriptFunction* Script::Find(const std::string& name) const {
  for (const auto& f : functions_)
    if (IEquals(f.name, name)) return &f;
  return nullptr;
}

int Script::Call(const std::string& name,
                 const std::function<int(uint32_t, unsigned, uint32_t, std::string&)>& write, int32_t& result,
                 std::string& err) const {
  // Function names match regardless of case, and the first match is used.
  const ScriptFunction* f = Find(name);
  if (!f) {
    err = Format("Loader script: no function \"%s\"", name.c_str());
    return -1;
  }
  result = 0;
  // Statements run in order. A return ends the call with its value as the signed result, and
  // running off the end leaves the result at 0. Ops other than write8 and write16 write four
  // bytes. A nonzero callback result stops the call with -1, leaving err to the callback.
  for (const ScriptStatement& s : f->code) {
    if (s.op == kScriptReturn) {
      result = static_cast<int32_t>(s.value);
      return 0;
    }
    unsigned size = s.op == kScriptWrite8 ? 1 : s.op == kScriptWrite16 ? 2 : 4;
    if (write(s.addr, size, s.value, err) != 0) return -1;
  }
  return 0;
}

} // namespace xr
