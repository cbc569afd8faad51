/*
 * Turns device packs (a zip archive, a folder, or a lone .pdsc description) into DbDevice records
 * with flash banks and loaders, and collects a warning for whatever it leaves out. PackFiles hides
 * whether files come from an archive or a folder. ReadPack picks one, parses the description and
 * walks family, subFamily, device and variant elements; each level copies its parent's Level and
 * applies its own processor attributes, memories and algorithms before EmitDevice builds a device.
 * For each flash memory, EmitDevice reads the covering algorithm files once per pack through Ctx
 * and asks FlmSectorLayout for the sector runs inside that memory. LoadPack puts a per-pack cache
 * in front of this for archives only, keyed by the archive's stat fingerprint and the reader's
 * build, and PrunePackCache deletes stale entries.
 */
#include "xrelay/devdb/Pack.h"

#include "xrelay/util/Util.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>

namespace xr {

namespace {

// Case-insensitive suffix test; a string shorter than the suffix is never a match, which also
// keeps substr within range.
bool EndsWithNoCase(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && IEquals(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// True only when stat succeeds and names a folder; a path that does not exist is no folder.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Something that is neither a file nor a folder (a FIFO, a device): reading it could block. */
bool IsSpecial(const std::string& path) {
  // A path that stat cannot reach counts as not special, so it goes on to the usual open and fails
  // there with its own warning.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
}

// Rounds up to whole mebibytes: 0 gives "0 MB", 1 and 0x100000 both give "1 MB", and 0x100001
// gives "2 MB".
std::string MegaBytes(uint64_t n) {
  return Format("%llu MB", static_cast<unsigned long long>((n + 0xFFFFF) >> 20));
}

/* The files of a pack, by their names in the description (relative, '/' or '\'). */
class PackFiles {
public:
  // Virtual so that ReadPack's unique_ptr<PackFiles> destroys a ZipPack through its base, which
  // closes the archive.
  virtual ~PackFiles() = default;
  /* The description's name inside the pack; "" with err when there is none. */
  virtual std::string FindPdsc(std::string& err) = 0;
  /* Reads a file of at most limit bytes: true, or false with err ("" when the file is missing). */
  virtual bool Read(const std::string& name, uint64_t limit, std::vector<uint8_t>& data,
                    std::string& err) = 0;
};

// Builds the reason text that callers put after a file's name, e.g. "it holds 3 MB, more than the
// 2 MB it may have".
std::string TooLarge(uint64_t size, uint64_t limit, const char* what) {
  return Format("it holds %s, more than the %s %s may have", MegaBytes(size).c_str(),
                MegaBytes(limit).c_str(), what);
}

// Names in a description may use backslashes, while zip lookup and folder paths want '/'; the
// caller's string is left unchanged because the argument is a copy.
std::string Slashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

class ZipPack : public PackFiles {
public:
  ~ZipPack() override {
    // zip_discard closes without writing anything back, which fits an archive opened with
    // ZIP_RDONLY.
    if (zip_) zip_discard(zip_);
  }
  bool Open(const std::string& path, std::string& err) {
    int code = 0;
    zip_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (zip_) return true;
    zip_error_t ze;
    // zip_open reports failure only as a code, which is wrapped in a zip_error_t just to get its
    // text.
    zip_error_init_with_code(&ze, code);
    err = Format("cannot be read as a zip archive (%s)", zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return false;
  }
  std::string FindPdsc(std::string& err) override {
    std::string best;
    // Picks the .pdsc entry with the fewest '/' in its name, i.e. nearest the archive root. Only a
    // strictly smaller depth replaces the current choice, so among equal depths the first in
    // archive order stays; "Foo.pdsc" beats "sub/Bar.pdsc".
    zip_int64_t n = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < n; i++) {
      const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), 0);
      if (!name || !EndsWithNoCase(name, ".pdsc")) continue;
      std::string s = name;
      auto depth = [](const std::string& t) { return std::count(t.begin(), t.end(), '/'); };
      if (best.empty() || depth(s) < depth(best)) best = s;
    }
    if (best.empty()) err = "the archive holds no .pdsc description";
    return best;
  }
  bool Read(const std::string& name, uint64_t limit, std::vector<uint8_t>& data, std::string& err) override {
    err.clear();
    // Lookup ignores case. A name not in the archive, or one whose stat fails, returns false with
    // err left empty, which callers read as a missing file.
    zip_int64_t index = zip_name_locate(zip_, Slashes(name).c_str(), ZIP_FL_NOCASE);
    zip_stat_t st;
    if (index < 0 || zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0) return false;
    // Without a known size the limit cannot be checked before allocating, so the entry is refused.
    if (!(st.valid & ZIP_STAT_SIZE)) {
      err = "its size is unknown";
      return false;
    }
    /* The size the archive gives is what would be allocated: it is checked before reading. */
    if (st.size > limit) {
      err = TooLarge(st.size, limit, "it");
      return false;
    }
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
    if (!f) {
      err = "it cannot be read from the archive";
      return false;
    }
    data.resize(static_cast<size_t>(st.size));
    // An empty entry is not read at all, and got stays 0 to match the empty buffer. A short read
    // sets err, so the result is false even though data was resized.
    zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    if (got != static_cast<zip_int64_t>(data.size())) err = "it cannot be read from the archive";
    return err.empty();
  }

private:
  zip_t* zip_ = nullptr;
};

// Serves pack files straight from a folder on disk; a bare .pdsc path is served this way too, with
// its folder as dir.
class FolderPack : public PackFiles {
public:
  /* pdsc: the description's file name in the folder, or "" to look for it. */
  FolderPack(std::string dir, std::string pdsc) : dir_(std::move(dir)), pdsc_(std::move(pdsc)) {}
  std::string FindPdsc(std::string& err) override {
    // A description named at construction is returned without checking that it exists; Read finds
    // that out.
    if (!pdsc_.empty()) return pdsc_;
    std::vector<std::string> found;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (EndsWithNoCase(e->d_name, ".pdsc")) found.push_back(e->d_name);
      closedir(d);
    }
    // Sorted so the choice does not depend on readdir order: among several descriptions the
    // alphabetically first wins. A folder that cannot be opened gives the same error as an empty
    // one.
    std::sort(found.begin(), found.end());
    if (found.empty()) err = "the folder holds no .pdsc description";
    return found.empty() ? std::string() : found.front();
  }
  bool Read(const std::string& name, uint64_t limit, std::vector<uint8_t>& data, std::string& err) override {
    err.clear();
    const std::string path = dir_ + "/" + Slashes(name);
    struct stat st;
    // A file that is not there returns false with err empty, as ZipPack does.
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
      err = "it is no regular file";
      return false;
    }
    // The stat size is checked first so a huge file is refused unread. data.size() is checked
    // again afterwards because the file can grow between stat and ReadFile.
    if (static_cast<uint64_t>(st.st_size) > limit) {
      err = TooLarge(static_cast<uint64_t>(st.st_size), limit, "it");
      return false;
    }
    if (!ReadFile(path, data) || data.size() > limit) {
      err = "it cannot be read";
      return false;
    }
    return true;
  }

private:
  std::string dir_, pdsc_;
};

/* ---- the description ------------------------------------------------------------------ */

struct Memory {
  std::string key; /* id or name: what an inner level names to override it */
  uint32_t start = 0, size = 0;
  // flash and ram are set in ApplyLevel from id or access and are never both true; isDefault and
  // startup come from the attributes "default" and "startup".
  bool flash = false, ram = false, isDefault = false, startup = false;
};

struct Algorithm {
  std::string name; /* file inside the pack; with start, what an inner level names to override it */
  // ramStart and ramSize stay 0 when the description has no RAMstart or RAMsize.
  uint32_t start = 0, size = 0, ramStart = 0, ramSize = 0;
  bool isDefault = false;
};

/* What a level passes down to the levels inside it. */
struct Level {
  // vendor is the Dvendor text before any ':'. family and subFamily are set by ReadPack, not by
  // ApplyLevel.
  std::string vendor, family, subFamily;
  std::map<std::string, std::string> processor; /* Dcore, Dendian, Dclock */
  // Entries accumulate from outer levels. An inner entry with the same key (memories) or the same
  // name and start (algorithms) replaces the inherited one in place, so list order stays that of
  // first appearance.
  std::vector<Memory> memories;
  std::vector<Algorithm> algorithms;
};

// Per-pack state shared by the walk. It holds references to ReadPack's path, files and output
// vectors, so it must not outlive that call.
struct Ctx {
  const std::string& pack;
  std::string pdscDir; /* folder of the description inside the pack, with a trailing '/' or "" */
  PackFiles& files;
  std::vector<DbDevice>& devices;
  std::vector<std::string>& warnings;
  std::map<std::string, std::vector<uint8_t>> flms; /* read once per pack */
  // Set once a failing algorithm file has been reported, so each one is warned about once per
  // pack, however many devices use it.
  std::map<std::string, bool> flmReported;

  // Every message gets the "Pack "<path>": " prefix, which GroupDeviceWarnings matches on later.
  void Warn(const std::string& text) {
    warnings.push_back(Format("Pack \"%s\": %s", pack.c_str(), text.c_str()));
  }
};

// False when the attribute is absent (value is then untouched) or when its text does not parse.
// Optional callers such as RAMstart rely on the default 0 staying.
bool ParseNumber(const pugi::xml_node& n, const char* attr, uint32_t& value) {
  pugi::xml_attribute a = n.attribute(attr);
  return a && ParseU32(a.value(), value);
}

// Only "1" or "true" in any case counts; "yes", "0" or a missing attribute is false.
bool IsTrue(const pugi::xml_node& n, const char* attr) {
  std::string v = n.attribute(attr).value();
  return v == "1" || IEquals(v, "true");
}

/* The level's own elements, applied over what it inherits; an element that cannot be used is
   reported and left out. */
void ApplyLevel(Ctx& c, const pugi::xml_node& node, const std::string& where, Level& level) {
  // Everything from the first ':' on is dropped and the rest trimmed, e.g. "ARM:82" gives "ARM". A
  // level without Dvendor keeps the inherited vendor.
  if (pugi::xml_attribute v = node.attribute("Dvendor")) {
    std::string vendor = v.value();
    level.vendor = Trim(vendor.substr(0, vendor.find(':')));
  }
  for (pugi::xml_node child : node.children()) {
    std::string tag = child.name();
    if (tag == "processor") {
      // Each <processor> attribute overwrites the inherited one of the same name; the others are
      // kept.
      for (pugi::xml_attribute a : child.attributes())
        level.processor[a.name()] = a.value();
    } else if (tag == "memory") {
      Memory m;
      std::string id = child.attribute("id").value(), name = child.attribute("name").value();
      // id is preferred over name as the key; a memory with neither is left out by the check
      // below.
      m.key = id.empty() ? name : id;
      std::string access = child.attribute("access").value();
      if (!ParseNumber(child, "start", m.start) || !ParseNumber(child, "size", m.size) || m.key.empty()) {
        c.Warn(Format("%s: memory \"%s\" lacks a name, start or size; it is left out", where.c_str(),
                      m.key.c_str()));
        continue;
      }
      // With an id, its prefix decides: "IROM1" is flash, "IRAM2" is RAM, and anything else is
      // neither. Without an id, access decides: any 'w' makes RAM ("rw", "rwx"), otherwise an 'x'
      // makes flash ("rx").
      if (!id.empty()) {
        m.flash = IStartsWith(id, "IROM");
        m.ram = IStartsWith(id, "IRAM");
      } else {
        m.ram = access.find('w') != std::string::npos;
        m.flash = !m.ram && access.find('x') != std::string::npos;
      }
      m.isDefault = IsTrue(child, "default");
      m.startup = IsTrue(child, "startup");
      // Keys compare without case, so "IROM1" in a device replaces a family's "irom1" at its
      // position in the list.
      auto same = std::find_if(level.memories.begin(), level.memories.end(),
                               [&](const Memory& o) { return IEquals(o.key, m.key); });
      if (same != level.memories.end())
        *same = m;
      else
        level.memories.push_back(m);
    } else if (tag == "algorithm") {
      Algorithm a;
      a.name = child.attribute("name").value();
      // A size of 0 is refused too, because EmitDevice uses start and size as the span an
      // algorithm covers.
      if (a.name.empty() || !ParseNumber(child, "start", a.start) || !ParseNumber(child, "size", a.size) ||
          a.size == 0) {
        c.Warn(Format("%s: algorithm \"%s\" lacks a name, start or size; it is left out", where.c_str(),
                      a.name.c_str()));
        continue;
      }
      ParseNumber(child, "RAMstart", a.ramStart);
      ParseNumber(child, "RAMsize", a.ramSize);
      a.isDefault = IsTrue(child, "default");
      // An algorithm overrides an inherited one only when both the name (any case) and the start
      // match; the same file at another start becomes a second entry.
      auto same = std::find_if(level.algorithms.begin(), level.algorithms.end(), [&](const Algorithm& o) {
        return IEquals(o.name, a.name) && o.start == a.start;
      });
      if (same != level.algorithms.end())
        *same = a;
      else
        level.algorithms.push_back(a);
    }
  }
}

struct CoreName {
  const char* name;
  uint32_t word;
};
// Each Dcore name the probe supports, paired with the word stored in DbDevice::core; EmitDevice
// matches the names without case.
constexpr CoreName kCores[] = {
    {"Cortex-M0", 0x060000FF},  {"Cortex-M0+", 0x060000FF}, {"SC000", 0x060000FF},
    {"Cortex-M1", 0x010000FF},  {"Cortex-M3", 0x030000FF},  {"SC300", 0x030000FF},
    {"Cortex-M4", 0x0E0000FF},  {"Cortex-M7", 0x0E0100FF},  {"Cortex-M23", 0x060100FF},
    {"ARMV8MBL", 0x060100FF},   {"Cortex-M33", 0x0E0200FF}, {"Cortex-M35P", 0x0E0200FF},
    {"ARMV8MML", 0x0E0200FF},   {"Cortex-M55", 0x0E0300FF}, {"ARMV81MML", 0x0E0300FF},
    {"Cortex-M85", 0x0E0500FF},
};

/* An algorithm file of the pack, read once; null with err ("" when it is missing). */
const std::vector<uint8_t>* Flm(Ctx& c, const std::string& name, std::string& err) {
  // Cached by name in Ctx, so another bank or device using the same file gets the same bytes
  // without a second read. A failed read is not cached and is tried again on the next request.
  err.clear();
  auto it = c.flms.find(name);
  if (it != c.flms.end()) return &it->second;
  std::vector<uint8_t> data;
  // Algorithm names are relative to the description's folder, hence the pdscDir prefix.
  if (!c.files.Read(c.pdscDir + name, kMaxFlmSize, data, err)) return nullptr;
  // Returns a pointer into the map; std::map nodes do not move when more are added, so earlier
  // pointers stay valid for the whole pack.
  return &c.flms.emplace(name, std::move(data)).first->second;
}

// File name without its folders and last extension: "Flash/STM32_1M.FLM" gives "STM32_1M", while
// ".flm", whose only dot leads, stays whole.
std::string Stem(const std::string& path) {
  std::string s = Slashes(path);
  s = s.substr(s.rfind('/') + 1);
  size_t dot = s.rfind('.');
  return dot == std::string::npos || dot == 0 ? s : s.substr(0, dot);
}

/* One chip of the pack from what its levels passed down. */
void EmitDevice(Ctx& c, const std::string& name, const Level& level) {
  std::string where = Format("device \"%s\"", name.c_str());
  // A device without a vendor, or with an unsupported core, is dropped whole with a warning before
  // any flash work is done.
  if (level.vendor.empty()) {
    c.Warn(where + ": no Dvendor; the device is left out");
    return;
  }
  DbDevice dev;
  dev.manu = level.vendor;
  dev.name = name;
  dev.family = level.family;
  // Family "F4" with subFamily "F407" gives "F4 / F407"; with no family it is just the subFamily.
  if (!level.subFamily.empty()) dev.family += (dev.family.empty() ? "" : " / ") + level.subFamily;
  auto attr = [&](const char* key) {
    auto it = level.processor.find(key);
    return it == level.processor.end() ? std::string() : it->second;
  };
  std::string core = attr("Dcore");
  const CoreName* known = nullptr;
  for (const CoreName& k : kCores)
    if (IEquals(core, k.name)) known = &k;
  if (!known) {
    c.Warn(Format("%s: processor Dcore \"%s\" is no core the probe supports; the device is left out",
                  where.c_str(), core.c_str()));
    return;
  }
  dev.core = known->word;
  // Anything but "Big-endian" (any case), including a missing Dendian, counts as little-endian
  // (0).
  dev.endian = IEquals(attr("Dendian"), "Big-endian") ? 1 : 0;
  std::string clock = attr("Dclock");
  // A Dclock that does not parse only warns; the device is still emitted.
  if (!clock.empty() && !ParseU32(clock, dev.clockHz))
    c.Warn(Format("%s: processor Dclock \"%s\" is no number; it is ignored", where.c_str(), clock.c_str()));

  const Memory* ram = nullptr;
  // The first RAM memory is taken, and it is replaced only by a later one marked default while the
  // current one is not. IRAM1 then IRAM2 (default) picks IRAM2; two defaults keep the first.
  for (const Memory& m : level.memories)
    if (m.ram && (!ram || (m.isDefault && !ram->isDefault))) ram = &m;
  if (ram) {
    dev.ramAddr = ram->start;
    dev.ramSize = ram->size;
  }

  /* The startup memory's bank comes first: it is the device's main flash. */
  std::vector<const Memory*> flash;
  for (const Memory& m : level.memories)
    if (m.flash) flash.push_back(&m);
  // Only startup memories move to the front; stable_sort keeps description order among the rest.
  std::stable_sort(flash.begin(), flash.end(),
                   [](const Memory* a, const Memory* b) { return a->startup > b->startup; });
  for (const Memory* m : flash) {
    /* The algorithms that cover the memory's start, the innermost level's first: its default
       wins over an inherited one. */
    std::vector<const Algorithm*> algos;
    // Walking backwards puts algorithms appended by inner levels ahead of inherited ones, and the
    // stable sort then lifts defaults without losing that order. Coverage is tested on the memory
    // start only: an algorithm at 0x08000000 with size 0x100000 covers a memory at 0x08000000 but
    // not one at 0x08100000.
    for (auto a = level.algorithms.rbegin(); a != level.algorithms.rend(); ++a)
      if (m->start >= a->start && m->start - a->start < a->size) algos.push_back(&*a);
    std::stable_sort(algos.begin(), algos.end(),
                     [](const Algorithm* a, const Algorithm* b) { return a->isDefault > b->isDefault; });
    if (algos.empty()) {
      c.Warn(Format("%s: memory \"%s\" at 0x%08X has no flash algorithm; the bank is left out", where.c_str(),
                    m->key.c_str(), m->start));
      continue;
    }
    DbBank bank;
    bank.name = m->key;
    bank.base = m->start;
    for (const Algorithm* a : algos) {
      std::string readErr;
      const std::vector<uint8_t>* flm = Flm(c, a->name, readErr);
      // A file that is absent, unreadable or too large is warned about once per pack; the bank can
      // still get loaders from the other algorithms.
      if (!flm) {
        if (!c.flmReported[a->name])
          c.Warn(Format("%s: algorithm \"%s\": %s", where.c_str(), a->name.c_str(),
                        readErr.empty() ? "the file is missing from the pack"
                                        : (readErr + "; it is left out").c_str()));
        c.flmReported[a->name] = true;
        continue;
      }
      // from and to are offsets within the algorithm's device, limited to the part the memory
      // covers. An algorithm at 0x08000000 of size 0x100000 and a memory at 0x08000000 of size
      // 0x200000 give from 0 and to 0x100000.
      uint32_t from = m->start - a->start;
      uint64_t to = std::min<uint64_t>(a->size, uint64_t(from) + m->size);
      std::string err;
      std::vector<XRELAYARM_SECTOR_REGION> regions;
      if (FlmSectorLayout(*flm, from, static_cast<uint32_t>(to), regions, err) != 0) {
        if (!c.flmReported[a->name])
          c.Warn(Format("%s: algorithm \"%s\": %s", where.c_str(), a->name.c_str(), err.c_str()));
        c.flmReported[a->name] = true;
        continue;
      }
      // The bank's sector layout comes from the first algorithm that yields one; later algorithms
      // only add loaders.
      if (bank.loaders.empty()) bank.regions = std::move(regions);
      DbLoader ld;
      ld.name = Stem(a->name);
      ld.kind = XRELAYARM_LOADER_KIND_CMSIS_IMAGE;
      ld.file = c.pack + "/" + c.pdscDir + Slashes(a->name);
      // Each loader holds its own copy of the whole algorithm file.
      ld.image = *flm;
      bank.loaders.push_back(std::move(ld));
    }
    if (bank.loaders.empty()) continue; /* reported with its algorithm */
    // The limit is checked after the loaders are built, so a surplus memory still costs its
    // algorithm reads before it is dropped.
    if (dev.banks.size() == XRELAYARM_MAX_FLASH_BANKS) {
      c.Warn(Format("%s: more than %d flash memories; memory \"%s\" is left out", where.c_str(),
                    XRELAYARM_MAX_FLASH_BANKS, m->key.c_str()));
      continue;
    }
    // Only the first algorithm of a kept bank can set the RAM, and only while ramSize is 0, so the
    // earliest kept bank (startup first) decides.
    if (dev.ramSize == 0 && algos.front()->ramSize) {
      /* No RAM memory: the work RAM is where the vendor runs the main flash's algorithm. */
      dev.ramAddr = algos.front()->ramStart;
      dev.ramSize = algos.front()->ramSize;
    }
    dev.banks.push_back(std::move(bank));
  }
  // A device is kept even when none of its banks survived; the warnings above say why.
  c.devices.push_back(std::move(dev));
}

// Each device starts from a copy of its parent's level, and each variant from a copy of its
// device's, so nothing one sibling sets reaches another. ApplyLevel runs before the name check, so
// an unnamed element's bad memories are still reported.
void WalkDevices(Ctx& c, const pugi::xml_node& parent, const Level& inherited) {
  for (pugi::xml_node d : parent.children("device")) {
    std::string name = d.attribute("Dname").value();
    Level level = inherited;
    ApplyLevel(c, d, Format("device \"%s\"", name.c_str()), level);
    if (name.empty()) {
      c.Warn("a device element without Dname is left out");
      continue;
    }
    EmitDevice(c, name, level);
    // The device is emitted under its Dname, and each variant again under its Dvariant with the
    // variant's own additions on top.
    for (pugi::xml_node v : d.children("variant")) {
      std::string vname = v.attribute("Dvariant").value();
      Level vlevel = level;
      ApplyLevel(c, v, Format("variant \"%s\"", vname.c_str()), vlevel);
      if (vname.empty()) {
        c.Warn(Format("device \"%s\": a variant without Dvariant is left out", name.c_str()));
        continue;
      }
      EmitDevice(c, vname, vlevel);
    }
  }
}

// Little-endian read. The top byte is widened to uint32_t before shifting so the shift does not go
// into the sign bit of an int.
uint32_t U32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

// Decided by the extension or by being a folder; nothing is opened.
bool IsPackPath(const std::string& path) {
  return EndsWithNoCase(path, ".pack") || EndsWithNoCase(path, ".pdsc") || IsDir(path);
}

// A folder that cannot be opened gives an empty list. The result is sorted so packs load in a
// fixed order.
std::vector<std::string> FindPacks(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      /* A FIFO or device of a pack's name is found as well: LoadPack leaves it out with a
         warning instead of blocking on it. */
      if (EndsWithNoCase(name, ".pack") || EndsWithNoCase(name, ".pdsc") || IsDir(path))
        found.push_back(path);
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Finds the FlashDevice symbol in a CMSIS flash algorithm ELF and turns its sector table into runs
// covering [from, to), with offsets relative to from and a {0,0,0} entry at the end. Returns 0, or
// -1 with err.
int FlmSectorLayout(const std::vector<uint8_t>& elf, uint32_t from, uint32_t to,
                    std::vector<XRELAYARM_SECTOR_REGION>& regions, std::string& err) {
  const uint8_t* p = elf.data();
  const size_t n = elf.size();
  // An ELF32 header is 52 bytes; bytes 4 and 5 hold the class and the data encoding, which are
  // both 1 for 32-bit little-endian.
  if (n < 52 ||
      memcmp(p,
             "\x7F"
             "ELF",
             4) != 0 ||
      p[4] != 1 || p[5] != 1) {
    err = "not a little-endian 32-bit ELF file";
    return -1;
  }
  // e_shoff is at 32, e_shentsize at 46 and e_shnum at 48. Because the whole table is checked
  // against the file size here, every section header read later lies inside the file.
  uint32_t shoff = U32(p + 32);
  uint16_t shentsize = U16(p + 46), shnum = U16(p + 48);
  if (shentsize < 40 || uint64_t(shoff) + uint64_t(shnum) * shentsize > n) {
    err = "the ELF section table lies outside the file";
    return -1;
  }
  auto sh = [&](uint32_t i) { return p + shoff + size_t(i) * shentsize; };
  for (uint32_t i = 0; i < shnum; i++) {
    const uint8_t* s = sh(i);
    // Section header fields used: type at 4, offset at 16, size at 20, link at 24 and entry size
    // at 36. Any out-of-range field stops the search with the general error at the end.
    if (U32(s + 4) != 2 /* SHT_SYMTAB */) continue;
    uint32_t symOff = U32(s + 16), symSize = U32(s + 20), link = U32(s + 24), entSize = U32(s + 36);
    if (link >= shnum || entSize < 16 || uint64_t(symOff) + symSize > n) break;
    uint32_t strOff = U32(sh(link) + 16), strSize = U32(sh(link) + 20);
    if (uint64_t(strOff) + strSize > n) break;
    // Each ELF32 symbol has its name offset at 0, its value at 4 and its section index at 14. The
    // name compare is bounded by the string table's remaining size.
    for (uint32_t k = 0; k + entSize <= symSize; k += entSize) {
      const uint8_t* sym = p + symOff + k;
      uint32_t nameOff = U32(sym);
      if (nameOff >= strSize ||
          strncmp(reinterpret_cast<const char*>(p + strOff + nameOff), "FlashDevice", strSize - nameOff) != 0)
        continue;
      uint32_t value = U32(sym + 4);
      uint16_t shndx = U16(sym + 14);
      if (shndx == 0 || shndx >= shnum || U32(sh(shndx) + 4) == 8 /* SHT_NOBITS */) break;
      const uint8_t* sec = sh(shndx);
      uint32_t addr = U32(sec + 12), off = U32(sec + 16), size = U32(sec + 20);
      // The symbol value is an address within its section. It is turned into a file offset through
      // the section's address and offset, and it must lie inside the section's bytes.
      if (value < addr || value - addr >= size || uint64_t(off) + size > n) break;
      const uint8_t* fd = p + off + (value - addr);
      size_t avail = size - (value - addr);
      constexpr size_t kSectors = 160; /* the sector list follows the device's fixed fields */
      if (avail < kSectors + 8) break;
      // The word at offset 136 of the record is taken as the device size and caps to; wanted keeps
      // the requested end for the error text.
      const uint32_t devSize = U32(fd + 136), wanted = to;
      if (to > devSize) to = devSize;
      struct Entry {
        uint32_t size, addr;
      };
      std::vector<Entry> list;
      // Entries are (size, address) pairs read until the all-ones pair or the end of the section.
      // A zero size, or an address not above the previous one, fails the whole layout.
      for (size_t q = kSectors; q + 8 <= avail; q += 8) {
        Entry e{U32(fd + q), U32(fd + q + 4)};
        if (e.size == 0xFFFFFFFF && e.addr == 0xFFFFFFFF) break;
        if (e.size == 0 || (!list.empty() && e.addr <= list.back().addr)) {
          err = Format("the sector table of \"FlashDevice\" is broken at sector 0x%X", e.addr);
          return -1;
        }
        list.push_back(e);
      }
      regions.clear();
      // Each entry's run ends where the next entry starts, and the last ends at to. With entries
      // {0x4000 at 0} and {0x10000 at 0x10000}, from 0x8000 and to 0x30000, the result is 2
      // sectors of 0x4000 at offset 0, then 2 of 0x10000 at offset 0x8000.
      for (size_t q = 0; q < list.size(); q++) {
        uint32_t start = std::max(list[q].addr, from);
        uint32_t end = std::min(q + 1 < list.size() ? list[q + 1].addr : to, to);
        if (start >= end) continue;
        /* A run that the cut starts inside begins at the next sector boundary of the run. */
        uint32_t skip = (start - list[q].addr + list[q].size - 1) / list[q].size;
        uint64_t first = uint64_t(list[q].addr) + uint64_t(skip) * list[q].size;
        if (first >= end) continue;
        // A sector that only partly fits before end is dropped, so no run reaches past to.
        uint32_t count = static_cast<uint32_t>((end - first) / list[q].size);
        if (count == 0) continue;
        // At most 8 runs are produced, plus the terminator.
        if (regions.size() == 8) {
          err = "its sector table has more than 8 runs";
          return -1;
        }
        regions.push_back({count, list[q].size, static_cast<uint32_t>(first - from)});
      }
      if (regions.empty()) {
        err = Format("its sector table has no sector between 0x%X and 0x%X (its device has 0x%X bytes)", from,
                     wanted, devSize);
        return -1;
      }
      // The zero entry marks the end of the list for whoever reads regions.
      regions.push_back({0, 0, 0});
      return 0;
    }
    // Only the first symbol table is searched; reaching this point means it held no usable
    // FlashDevice record.
    break;
  }
  err = "no \"FlashDevice\" record with a sector table";
  return -1;
}

namespace {

/* The warnings of one pack from index w0 on that differ only in the device they name ("device "X":
   memory "IROM1" ... has no flash algorithm", for the dozens of variants of a family) become one that
   names them all, or their number past the first few. */
void GroupDeviceWarnings(const std::string& path, std::vector<std::string>& warnings, size_t w0) {
  // Only warnings with exactly this prefix are grouped; the device name runs up to the first "\":
  // " after the prefix.
  const std::string head = Format("Pack \"%s\": device \"", path.c_str());
  std::vector<std::string> order;                            /* what the warnings say, in order */
  std::map<std::string, std::vector<std::string>> devicesOf; /* what a warning says: its devices */
  std::vector<std::string> others;
  for (size_t i = w0; i < warnings.size(); i++) {
    const std::string& w = warnings[i];
    size_t end = w.compare(0, head.size(), head) == 0 ? w.find("\": ", head.size()) : std::string::npos;
    if (end == std::string::npos) {
      // Any other warning is recorded in order as '\n' followed by its index in others, so it
      // keeps its place among the groups.
      order.push_back("\n" + std::to_string(others.size())); /* kept as it is */
      others.push_back(w);
      continue;
    }
    std::string says = w.substr(end + 3);
    // The first warning with a given text fixes where its group appears; later ones only add their
    // device names.
    auto [it, added] = devicesOf.try_emplace(says);
    if (added) order.push_back(says);
    it->second.push_back(w.substr(head.size(), end - head.size()));
  }
  // Everything from w0 on is rebuilt from order; warnings of earlier packs are left untouched.
  warnings.resize(w0);
  for (const std::string& says : order) {
    if (says[0] == '\n') {
      warnings.push_back(others[std::stoul(says.substr(1))]);
      continue;
    }
    const std::vector<std::string>& names = devicesOf[says];
    if (names.size() == 1) {
      warnings.push_back(head + names[0] + "\": " + says);
      continue;
    }
    std::string list;
    // Seven devices with the same text become "Pack "p": 7 devices ("A", "B", "C", "D", "E" and 2
    // more): text". A text from a single device is written back as it was.
    const size_t shown = std::min<size_t>(names.size(), 5);
    for (size_t i = 0; i < shown; i++)
      list += (i ? ", \"" : "\"") + names[i] + "\"";
    if (names.size() > shown) list += Format(" and %zu more", names.size() - shown);
    warnings.push_back(
        Format("Pack \"%s\": %zu devices (%s): %s", path.c_str(), names.size(), list.c_str(), says.c_str()));
  }
}

// Any failure before the walk leaves the whole pack out with one warning; after that, problems
// only drop single elements.
void ReadPack(const std::string& path, std::vector<DbDevice>& devices, std::vector<std::string>& warnings) {
  const size_t w0 = warnings.size();
  std::unique_ptr<PackFiles> files;
  std::string err;
  // Checked first so that a FIFO or a device file is never opened, since reading it could block.
  if (IsSpecial(path)) {
    warnings.push_back(
        Format("Pack \"%s\": it is neither a file nor a folder; it is left out", path.c_str()));
    return;
  }
  if (IsDir(path)) {
    files = std::make_unique<FolderPack>(path, "");
  } else if (EndsWithNoCase(path, ".pdsc")) {
    size_t slash = path.rfind('/');
    files = std::make_unique<FolderPack>(slash == std::string::npos ? "." : path.substr(0, slash),
                                         path.substr(slash == std::string::npos ? 0 : slash + 1));
  } else {
    // Any other path, whatever its extension, is tried as a zip archive.
    auto zip = std::make_unique<ZipPack>();
    if (!zip->Open(path, err)) {
      warnings.push_back(Format("Pack \"%s\": %s; it is left out", path.c_str(), err.c_str()));
      return;
    }
    files = std::move(zip);
  }
  std::string pdsc = files->FindPdsc(err);
  std::vector<uint8_t> text;
  // FindPdsc sets err when it fails. A Read failure with err empty means the file was not found,
  // and it gets its own text.
  if (pdsc.empty() || !files->Read(pdsc, kMaxPdscSize, text, err)) {
    if (!pdsc.empty()) {
      err = err.empty() ? Format("cannot read \"%s\"", pdsc.c_str())
                        : Format("\"%s\": %s", pdsc.c_str(), err.c_str());
    }
    warnings.push_back(Format("Pack \"%s\": %s; it is left out", path.c_str(), err.c_str()));
    return;
  }
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  if (!parsed) {
    warnings.push_back(Format("Pack \"%s\": \"%s\" is not valid XML (%s at byte %td); it is left out",
                              path.c_str(), pdsc.c_str(), parsed.description(), parsed.offset));
    return;
  }
  pugi::xml_node package = doc.child("package");
  if (!package) {
    warnings.push_back(
        Format("Pack \"%s\": \"%s\" has no <package> element; it is left out", path.c_str(), pdsc.c_str()));
    return;
  }
  // pdscDir is the folder part of the description's name with a trailing '/': "Keil/Foo.pdsc"
  // gives "Keil/", and a description at the root gives "".
  size_t slash = Slashes(pdsc).rfind('/');
  Ctx c{path,     slash == std::string::npos ? "" : Slashes(pdsc).substr(0, slash + 1),
        *files,   devices,
        warnings, {},
        {}};
  // Devices directly under a family are walked with the family's level. Each subFamily's devices
  // then get the family level plus the subFamily's own, which devices outside that subFamily never
  // see.
  for (pugi::xml_node family : package.child("devices").children("family")) {
    Level level;
    level.family = family.attribute("Dfamily").value();
    ApplyLevel(c, family, Format("family \"%s\"", level.family.c_str()), level);
    WalkDevices(c, family, level);
    for (pugi::xml_node sub : family.children("subFamily")) {
      Level sl = level;
      sl.subFamily = sub.attribute("DsubFamily").value();
      ApplyLevel(c, sub, Format("subFamily \"%s\"", sl.subFamily.c_str()), sl);
      WalkDevices(c, sub, sl);
    }
  }
  // Grouping covers only this pack's warnings, which is why w0 was taken on entry.
  GroupDeviceWarnings(path, warnings, w0);
}

/* ---- the cache of what was read from a pack archive -------------------------------------- */

/* Bump when the entries change their form. A new build of the reader is told by the file it is
   in (ReaderStamp): an entry of another build is read anew. */
constexpr uint32_t kCacheFormat = 2; /* 2: warnings of several devices grouped */
constexpr char kCacheMagic[8] = {'T', 'F', 'P', 'A', 'C', 'K', '\n', '\0'};

// Every field must match for a cache entry to be used, so rewriting, touching, or replacing the
// archive with another inode or file system makes the entry stale.
struct Fingerprint {
  uint64_t size = 0, mtimeSec = 0, mtimeNsec = 0, ino = 0, dev = 0;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint FingerprintOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
          static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_dev)};
}

/* The size and modification time of the file this reader is part of (the library). */
std::pair<uint64_t, uint64_t> ReaderStamp() {
  // dladdr on this function's own address finds the file the code was loaded from. When that
  // fails, the stamp is {0,0}, which is written and compared like any other value.
  Dl_info info{};
  struct stat st;
  if (dladdr(reinterpret_cast<void*>(&ReaderStamp), &info) == 0 || info.dli_fname == nullptr ||
      stat(info.dli_fname, &st) != 0)
    return {0, 0};
  return {static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec)};
}

// Appends values in host byte order, which CacheIn reads back the same way, so an entry reads
// correctly only on a host with the same byte order.
class CacheOut {
public:
  void U32(uint32_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void U64(uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  // Strings and byte blocks are stored as a 64-bit length followed by their bytes.
  void Str(const std::string& s) {
    U64(s.size());
    bytes_ += s;
  }
  void Bytes(const std::vector<uint8_t>& b) {
    U64(b.size());
    bytes_.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  void Raw(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  const std::string& Text() const { return bytes_; }

private:
  std::string bytes_;
};

/* Reads what CacheOut wrote; any read past the end fails the whole entry. */
class CacheIn {
public:
  // Borrows b's bytes, so b must outlive the reader.
  explicit CacheIn(const std::vector<uint8_t>& b) : p_(b.data()), left_(b.size()) {}
  bool Ok() const { return ok_; }
  bool AtEnd() const { return ok_ && left_ == 0; }
  uint32_t U32() {
    uint32_t v = 0;
    Take(&v, sizeof v);
    return v;
  }
  uint64_t U64() {
    uint64_t v = 0;
    Take(&v, sizeof v);
    return v;
  }
  std::string Str() {
    uint64_t n = U64();
    // The length is checked against the bytes left before allocating, so a damaged length cannot
    // ask for a huge string.
    if (!ok_ || n > left_) return Fail<std::string>();
    std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    Skip(static_cast<size_t>(n));
    return s;
  }
  std::vector<uint8_t> Bytes() {
    uint64_t n = U64();
    if (!ok_ || n > left_) return Fail<std::vector<uint8_t>>();
    std::vector<uint8_t> b(p_, p_ + n);
    Skip(static_cast<size_t>(n));
    return b;
  }
  /* A count of items of at least minSize bytes each that the rest can hold. */
  uint32_t Count(size_t minSize) {
    // A count of 1000 items of at least 36 bytes needs 36000 bytes left. With fewer, the reader
    // fails and returns 0, so the caller resizes to nothing.
    uint32_t n = U32();
    if (ok_ && uint64_t(n) * minSize > left_) ok_ = false;
    return ok_ ? n : 0;
  }
  void Take(void* dst, size_t n) {
    // After the first failure every later read yields zeros or empty values, so callers check Ok
    // or AtEnd once at the end.
    if (!ok_ || n > left_) {
      ok_ = false;
      std::memset(dst, 0, n);
      return;
    }
    std::memcpy(dst, p_, n);
    Skip(n);
  }

private:
  template <typename T> T Fail() {
    ok_ = false;
    return T();
  }
  void Skip(size_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

/* The cache folder: $XDG_CACHE_HOME/tforge/packs, else ~/.cache/tforge/packs; "" without either. */
std::string CacheDir() {
  // An empty XDG_CACHE_HOME is treated as unset.
  if (const char* x = getenv("XDG_CACHE_HOME"); x && *x) return std::string(x) + "/tforge/packs";
  const std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.cache/tforge/packs";
}

/* One entry per pack path, named by a hash of it (the entry holds the path itself). */
std::string CacheFile(const std::string& dir, const std::string& pack) {
  // Folds each byte of the path in with an xor and then a multiply. Two paths with the same hash
  // share one file, but ReadCache compares the stored path, so a clash only costs a reread.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : pack)
    h = (h ^ ch) * 1099511628211ull;
  return Format("%s/%016llx.cache", dir.c_str(), static_cast<unsigned long long>(h));
}

// Besides the path and fingerprint, the header stores the size limits and the reader stamp, so
// ReadHeader rejects an entry made under other limits or by another build.
void WriteHeader(CacheOut& o, const std::string& pack, const Fingerprint& f) {
  o.Raw(kCacheMagic, sizeof kCacheMagic);
  o.U32(kCacheFormat);
  o.Str(pack);
  o.U64(f.size);
  o.U64(f.mtimeSec);
  o.U64(f.mtimeNsec);
  o.U64(f.ino);
  o.U64(f.dev);
  o.U64(kMaxPdscSize);
  o.U64(kMaxFlmSize);
  const auto [size, time] = ReaderStamp();
  o.U64(size);
  o.U64(time);
}

/* The pack path of a cache entry whose header reads; "" else. */
std::string ReadHeader(CacheIn& in, Fingerprint& f) {
  // Fields are read in the order WriteHeader wrote them. The limits and the stamp are compared in
  // place, and any mismatch or failed read gives "".
  char magic[sizeof kCacheMagic];
  in.Take(magic, sizeof magic);
  if (!in.Ok() || memcmp(magic, kCacheMagic, sizeof magic) != 0 || in.U32() != kCacheFormat) return "";
  std::string pack = in.Str();
  f.size = in.U64();
  f.mtimeSec = in.U64();
  f.mtimeNsec = in.U64();
  f.ino = in.U64();
  f.dev = in.U64();
  if (in.U64() != kMaxPdscSize || in.U64() != kMaxFlmSize) return "";
  const auto [size, time] = ReaderStamp();
  if (in.U64() != size || in.U64() != time || !in.Ok()) return "";
  return pack;
}

// The field order here must match ReadDevice exactly, because no field carries a tag.
void WriteDevice(CacheOut& o, const DbDevice& d) {
  for (const std::string* s : {&d.name, &d.manu, &d.family})
    o.Str(*s);
  for (uint32_t v : {d.core, d.ramAddr, d.ramSize, d.endian, d.clockHz})
    o.U32(v);
  o.U32(static_cast<uint32_t>(d.banks.size()));
  for (const DbBank& b : d.banks) {
    o.Str(b.name);
    o.U32(b.base);
    o.U32(b.eraseUnit);
    o.U32(static_cast<uint32_t>(b.regions.size()));
    for (const XRELAYARM_SECTOR_REGION& r : b.regions) {
      for (uint32_t v : {r.NumSectors, r.SectorSize, r.Offset})
        o.U32(v);
    }
    o.U32(static_cast<uint32_t>(b.chipEraseClears.size()));
    for (uint32_t v : b.chipEraseClears)
      o.U32(v);
    o.U32(static_cast<uint32_t>(b.loaders.size()));
    for (const DbLoader& l : b.loaders) {
      o.Str(l.name);
      o.U32(l.kind);
      o.Str(l.file);
      o.Str(l.scriptFile);
      o.Bytes(l.image);
    }
  }
}

DbDevice ReadDevice(CacheIn& in) {
  DbDevice d;
  for (std::string* s : {&d.name, &d.manu, &d.family})
    *s = in.Str();
  for (uint32_t* v : {&d.core, &d.ramAddr, &d.ramSize, &d.endian, &d.clockHz})
    *v = in.U32();
  // Count's sizes are lower bounds on what each item takes, e.g. 36 for a loader: four 8-byte
  // lengths and a 4-byte kind.
  d.banks.resize(in.Count(12));
  for (DbBank& b : d.banks) {
    b.name = in.Str();
    b.base = in.U32();
    b.eraseUnit = in.U32();
    b.regions.resize(in.Count(12));
    for (XRELAYARM_SECTOR_REGION& r : b.regions) {
      for (uint32_t* v : {&r.NumSectors, &r.SectorSize, &r.Offset})
        *v = in.U32();
    }
    b.chipEraseClears.resize(in.Count(4));
    for (uint32_t& v : b.chipEraseClears)
      v = in.U32();
    b.loaders.resize(in.Count(36));
    for (DbLoader& l : b.loaders) {
      l.name = in.Str();
      l.kind = in.U32();
      l.file = in.Str();
      l.scriptFile = in.Str();
      l.image = in.Bytes();
    }
  }
  return d;
}

/* What the cache holds for the archive as it is now: true with its devices and warnings. */
bool ReadCache(const std::string& file, const std::string& pack, const Fingerprint& now,
               std::vector<DbDevice>& devices, std::vector<std::string>& warnings) {
  struct stat st;
  std::vector<uint8_t> data;
  /* The entry is the program's own; one larger than a pack may make it is no entry of ours. */
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxPdscSize + 64 * kMaxFlmSize || !ReadFile(file, data))
    return false;
  CacheIn in(data);
  Fingerprint f;
  // The stored path must equal pack, which also tells apart two packs whose paths hash to the same
  // file.
  if (ReadHeader(in, f) != pack || !(f == now)) return false;
  std::vector<std::string> w(in.Count(8));
  for (std::string& s : w)
    s = in.Str();
  std::vector<DbDevice> d(in.Count(32));
  for (DbDevice& x : d)
    x = ReadDevice(in);
  // Leftover bytes or a failed read reject the entry. Devices and warnings are appended only after
  // this check, so a bad entry adds nothing.
  if (!in.AtEnd()) return false;
  for (std::string& s : w)
    warnings.push_back(std::move(s));
  for (DbDevice& x : d)
    devices.push_back(std::move(x));
  return true;
}

// Stores what ReadPack just appended, passed as a pointer and count into the caller's vectors;
// write errors are ignored.
void WriteCache(const std::string& dir, const std::string& file, const std::string& pack,
                const Fingerprint& f, const DbDevice* paDevice, size_t numDevices,
                const std::string* paWarning, size_t numWarnings) {
  CacheOut o;
  WriteHeader(o, pack, f);
  o.U32(static_cast<uint32_t>(numWarnings));
  for (size_t i = 0; i < numWarnings; i++)
    o.Str(paWarning[i]);
  o.U32(static_cast<uint32_t>(numDevices));
  for (size_t i = 0; i < numDevices; i++)
    WriteDevice(o, paDevice[i]);
  std::string err;
  /* A cache that cannot be written costs the next start the reading again, nothing else. */
  if (MakeDirs(dir) == 0) WriteFileAtomic(file, o.Text().data(), o.Text().size(), err);
}

} // namespace

// Returns true only when the result came from the cache; either way, this pack's devices and
// warnings are appended.
bool LoadPack(const std::string& path, std::vector<DbDevice>& devices, std::vector<std::string>& warnings) {
  struct stat st;
  /* Pack archives are cached: a folder or a bare description can change in any file of it. */
  const bool archive = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !EndsWithNoCase(path, ".pdsc");
  // Without a cache folder, or for anything but an archive, the pack is read directly.
  const std::string dir = archive ? CacheDir() : std::string();
  if (dir.empty()) {
    ReadPack(path, devices, warnings);
    return false;
  }
  const std::string file = CacheFile(dir, path);
  const Fingerprint f = FingerprintOf(st);
  if (ReadCache(file, path, f, devices, warnings)) return true;
  // Marks where this pack's results begin, so that only they are written to the cache.
  const size_t d0 = devices.size(), w0 = warnings.size();
  ReadPack(path, devices, warnings);
  WriteCache(dir, file, path, f, devices.data() + d0, devices.size() - d0, warnings.data() + w0,
             warnings.size() - w0);
  return false;
}

// Deletes each .cache entry whose header does not read (including entries of another format or
// build), whose pack path no longer exists, or whose pack's fingerprint has changed.
void PrunePackCache(void) {
  const std::string dir = CacheDir();
  if (dir.empty()) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> gone;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!EndsWithNoCase(name, ".cache")) continue;
    /* The header alone tells whose entry it is. */
    std::vector<uint8_t> head(4096);
    FILE* fp = fopen((dir + "/" + name).c_str(), "rb");
    if (!fp) continue;
    // Only the first 4096 bytes are read; an entry whose header does not fit in them reads as ""
    // and is deleted too.
    head.resize(fread(head.data(), 1, head.size(), fp));
    fclose(fp);
    CacheIn in(head);
    Fingerprint f;
    std::string pack = ReadHeader(in, f);
    struct stat st;
    if (pack.empty() || stat(pack.c_str(), &st) != 0 || !(FingerprintOf(st) == f))
      gone.push_back(dir + "/" + name);
  }
  closedir(d);
  // Deletion waits until after closedir, so the folder does not change while readdir walks it.
  for (const std::string& g : gone)
    unlink(g.c_str());
}

} // namespace xr
