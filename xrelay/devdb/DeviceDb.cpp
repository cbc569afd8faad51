/*
 * Reads the device database, an INI file whose "Device" sections give each device's name, core,
 * RAM, byte order, flash banks and, per bank, its loaders. It then adds the devices of packs found
 * beside the database, in the user's pack folder and at a pack path named directly. ParseDevice
 * turns one section into a DbDevice and reads loader images and compiles loader scripts while
 * loading, so a broken file makes Load fail rather than a later programming run. Get, Find and
 * FillInfo give access by index, and GetLoaderDesc fills a descriptor whose pointers refer into
 * the database until the next successful Load replaces it.
 */
#include "xrelay/devdb/DeviceDb.h"

#include "xrelay/devdb/LoaderScript.h"
#include "xrelay/devdb/Pack.h"
#include "xrelay/devdb/AlgoInfo.h"
#include "xrelay/util/Util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>

namespace xr {

namespace {

/* Kind 13: external CFI flash; its file is a loader script with the bus ("FLASH_CFIConfig"). */
constexpr uint32_t kLoaderKindCfiScript = 13;

// Reads the script text and translates it into the compiled form that is stored as the loader's
// image; returns 0, or negative with err.
int CompileLoaderScript(const std::string& file, std::vector<uint8_t>& compiled, std::string& err) {
  std::string text;
  if (!ReadTextFile(file, text)) {
    err = Format("cannot read the loader script \"%s\"", file.c_str());
    return -1;
  }
  return TranslateScript(text, compiled, err);
}

/* A file handed over by path is read by the program only when it programs: one that cannot be
   read is a fault of the database, found when it loads rather than at a board on the line. */
bool IsReadableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

} // namespace

// These fix the layouts of the records handed across the library's interface: if any member size
// changes, the build stops instead of silently shifting fields for the caller.
static_assert(sizeof(XRELAYARM_DEVICE_INFO) == XRELAYARM_DEVICE_INFO_SIZE, "device record size is fixed");
static_assert(sizeof(XRELAYARM_LOADER_DESC) == 72, "loader descriptor size is fixed");
static_assert(offsetof(XRELAYARM_LOADER_DESC, Flags) == 68, "loader flags sit at byte 68");
static_assert(sizeof(XRELAYARM_FOLDER_ENTRY) == 276, "folder entry size is fixed");
static_assert(sizeof(XRELAYARM_FLASH_BANK_INFO) == 32, "bank record size is fixed");

/* Loaders whose descriptor carries the library's algorithm information. */
static bool HasAlgoInfo(uint32_t kind) {
  // Covers kinds from XRELAYARM_LOADER_KIND_INTERNAL up to 4, plus the RAM-less kind; ParseDevice
  // also reads the file of these kinds into the image.
  return (kind >= XRELAYARM_LOADER_KIND_INTERNAL && kind <= 4) || kind == XRELAYARM_LOADER_KIND_RAMLESS;
}

// The bank spans from 0 to the end of its last run, and a gap before a run's offset counts. For
// "2*0x1000, 1*0x1000@0x8000": the first run ends at 0x2000, the offset 0x8000 moves the end
// there, and adding 0x1000 gives 0x9000.
uint32_t DbBank::Size() const {
  uint32_t end = 0;
  for (const auto& r : regions) {
    // The walk stops at the zero entry that ParseSectorLayout appends.
    if (r.NumSectors == 0) break;
    if (r.Offset > end) end = r.Offset;
    end += r.NumSectors * r.SectorSize;
  }
  return end;
}

// Returns the first bank whose base matches exactly, or nullptr.
const DbBank* DbDevice::FindBank(uint32_t base) const {
  for (const auto& b : banks)
    if (b.base == base) return &b;
  return nullptr;
}

int ParseSectorLayout(const std::string& text, std::vector<XRELAYARM_SECTOR_REGION>& regions,
                      std::string& err) {
  regions.clear();
  // next holds where the previous run ended, which is the offset a run without "@" gets; for
  // "4*0x4000, 1*0x10000" the runs sit at 0 and 0x10000.
  uint32_t next = 0;
  for (const auto& part : Split(text, ',')) {
    size_t star = part.find('*');
    size_t at = part.find('@');
    uint32_t count = 0, size = 0, offset = next;
    if (star == std::string::npos || !ParseU32(part.substr(0, star), count) ||
        !ParseU32(part.substr(star + 1, at == std::string::npos ? std::string::npos : at - star - 1), size) ||
        (at != std::string::npos && !ParseU32(part.substr(at + 1), offset)) || count == 0 || size == 0) {
      err = Format("invalid sector run \"%s\" (expected COUNT*SIZE or COUNT*SIZE@OFFSET)", part.c_str());
      return -1;
    }
    // At most eight runs are allowed, plus the zero terminator appended after the loop.
    if (regions.size() == 8) {
      err = "more than 8 sector runs";
      return -1;
    }
    regions.push_back({count, size, offset});
    next = offset + count * size;
  }
  regions.push_back({0, 0, 0});
  return 0;
}

static int ParseDevice(const IniSection& sec, const std::string& dir, DbDevice& dev, std::string& err) {
  // need sets err for every missing key, so after the three calls err names the last missing one.
  auto need = [&](const char* key) -> const std::string* {
    const std::string* v = sec.Find(key);
    if (!v) err = Format("device at line %d lacks \"%s\"", sec.line, key);
    return v;
  };
  const std::string *name = need("Name"), *manu = need("Manufacturer"), *core = need("Core");
  if (!name || !manu || !core) return -1;
  dev.name = *name;
  dev.manu = *manu;
  if (const std::string* f = sec.Find("Family")) dev.family = *f;
  // Core must be a number; Family is optional and stays empty when absent.
  if (!ParseU32(*core, dev.core)) {
    err = Format("device \"%s\": invalid core word \"%s\"", name->c_str(), core->c_str());
    return -1;
  }
  if (const std::string* ram = sec.Find("RAM")) {
    auto parts = Split(*ram, ',');
    if (parts.size() != 2 || !ParseU32(parts[0], dev.ramAddr) || !ParseU32(parts[1], dev.ramSize)) {
      err = Format("device \"%s\": RAM must be \"address, size\"", name->c_str());
      return -1;
    }
  }
  // Endian defaults to 0 (little); only "Big" or "Little", in any case, are accepted.
  if (const std::string* e = sec.Find("Endian")) {
    if (IEquals(*e, "Big"))
      dev.endian = 1;
    else if (!IEquals(*e, "Little")) {
      err = Format("device \"%s\": Endian must be Little or Big", name->c_str());
      return -1;
    }
  }
  // Items are walked in file order, so a Loader line can only attach to a Bank line above it.
  for (const auto& [key, value] : sec.items) {
    if (IEquals(key, "Bank")) {
      auto parts = Split(value, '|');
      DbBank bank;
      // The fields are name, base and sector runs, optionally followed by an erase unit and a
      // comma list of other bank bases that a chip erase clears.
      if (parts.size() < 3 || parts.size() > 5 || !ParseU32(parts[1], bank.base)) {
        err = Format(
            "device \"%s\": Bank must be \"name | base | sectors [| erase unit [| chip erase clears]]\"",
            name->c_str());
        return -1;
      }
      // An empty or zero erase unit passes the power-of-two test and keeps 0, meaning one sector.
      // For example, 0x1000 passes, while 0x1800 fails because 0x1800 & 0x17FF is 0x1000.
      if (parts.size() >= 4 && !Trim(parts[3]).empty() &&
          (!ParseU32(parts[3], bank.eraseUnit) || (bank.eraseUnit & (bank.eraseUnit - 1)) != 0)) {
        err = Format("device \"%s\", bank \"%s\": the erase unit \"%s\" is no power of two", name->c_str(),
                     parts[0].c_str(), parts[3].c_str());
        return -1;
      }
      if (parts.size() == 5) {
        for (const std::string& b : Split(parts[4], ',')) {
          uint32_t base = 0;
          if (!ParseU32(b, base)) {
            err = Format("device \"%s\", bank \"%s\": invalid bank base \"%s\" of what a chip erase clears",
                         name->c_str(), parts[0].c_str(), b.c_str());
            return -1;
          }
          bank.chipEraseClears.push_back(base);
        }
      }
      bank.name = parts[0];
      std::string e2;
      if (ParseSectorLayout(parts[2], bank.regions, e2) != 0) {
        err = Format("device \"%s\", bank \"%s\": %s", name->c_str(), bank.name.c_str(), e2.c_str());
        return -1;
      }
      // The bank count is checked only after the layout parses, so a bad layout is reported first.
      if (dev.banks.size() == XRELAYARM_MAX_FLASH_BANKS) {
        err = Format("device \"%s\": more than 16 banks", name->c_str());
        return -1;
      }
      dev.banks.push_back(std::move(bank));
    } else if (IEquals(key, "Loader")) {
      auto parts = Split(value, '|');
      uint32_t base = 0;
      DbLoader ld;
      // The fields are bank base, loader name, kind and file, optionally followed by a script
      // file.
      if ((parts.size() != 4 && parts.size() != 5) || !ParseU32(parts[0], base) ||
          !ParseU32(parts[2], ld.kind)) {
        err = Format("device \"%s\": Loader must be \"bank base | name | kind | file [| script file]\"",
                     name->c_str());
        return -1;
      }
      DbBank* bank = nullptr;
      for (auto& b : dev.banks)
        if (b.base == base) bank = &b;
      if (!bank) {
        err = Format("device \"%s\": loader \"%s\" for a bank at 0x%08X that is not declared before it",
                     name->c_str(), parts[1].c_str(), base);
        return -1;
      }
      ld.name = parts[1];
      // Absolute paths and empty strings are kept as they are; a relative path such as
      // "algo/x.bin" becomes dir + "/algo/x.bin", dir being the database file's folder.
      auto resolve = [&](const std::string& f) { return f.empty() || f[0] == '/' ? f : dir + "/" + f; };
      ld.file = resolve(parts[3]);
      if (parts.size() == 5) ld.scriptFile = resolve(parts[4]);
      // Image kinds and algorithm-information kinds are read into memory now. The CMSIS file kind
      // is only checked for readability, because the program reads it by path when it programs.
      if ((ld.kind == XRELAYARM_LOADER_KIND_CMSIS_IMAGE || HasAlgoInfo(ld.kind)) &&
          !ReadFile(ld.file, ld.image)) {
        err = Format("device \"%s\": cannot read the loader image \"%s\"", name->c_str(), ld.file.c_str());
        return -1;
      }
      if (ld.kind == XRELAYARM_LOADER_KIND_CMSIS_FILE && !IsReadableFile(ld.file)) {
        err = Format("device \"%s\": cannot read the flash algorithm \"%s\"", name->c_str(), ld.file.c_str());
        return -1;
      }
      if (!ld.scriptFile.empty() && !IsReadableFile(ld.scriptFile)) {
        err = Format("device \"%s\": cannot read the loader script \"%s\"", name->c_str(),
                     ld.scriptFile.c_str());
        return -1;
      }
      // For the CFI script kind, the image holds the compiled loader script, not the file's bytes.
      if (ld.kind == kLoaderKindCfiScript && CompileLoaderScript(ld.file, ld.image, err) != 0) {
        err = Format("device \"%s\": %s", name->c_str(), err.c_str());
        return -1;
      }
      std::string e3;
      // Building the algorithm information here rejects a bad image while loading; GetLoaderDesc
      // builds it again for each descriptor.
      if (HasAlgoInfo(ld.kind) && BuildAlgoInfo(ld.kind, ld.image, ld.algoInfo, e3) != 0) {
        err = Format("device \"%s\": loader \"%s\": %s", name->c_str(), ld.file.c_str(), e3.c_str());
        return -1;
      }
      bank->loaders.push_back(std::move(ld));
    }
  }
  // This check runs after all banks are parsed, so a bank may name one declared after it. The
  // bank's own base or an unknown base is rejected.
  for (const DbBank& b : dev.banks) {
    for (uint32_t base : b.chipEraseClears) {
      if (!dev.FindBank(base) || base == b.base) {
        err = Format(
            "device \"%s\", bank \"%s\": a chip erase clears 0x%08X, which is no other bank of the device",
            name->c_str(), b.name.c_str(), base);
        return -1;
      }
    }
  }
  return 0;
}

// An unset or empty XDG_DATA_HOME falls back to the home folder; with no home folder the result is
// empty.
std::string UserPackDir() {
  if (const char* x = getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/tforge/packs";
  const std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.local/share/tforge/packs";
}

int DeviceDb::Load(const std::string& path, std::string& err) {
  std::string packPath, dbPath = path;
  // For a pack path, the database read is the library's own xrelay-devices.ini, and the pack is
  // added after all other packs.
  if (IsPackPath(path)) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      err = Format("Could not read the device pack \"%s\"", path.c_str());
      return -1;
    }
    packPath = path;
    dbPath = LibraryDir() + "/xrelay-devices.ini";
  }
  std::string text;
  if (!ReadTextFile(dbPath, text)) {
    err = Format("Could not read the device database \"%s\"", dbPath.c_str());
    return -1;
  }
  // Everything is parsed into locals and the members are assigned only at the end, so any failure
  // returns before the previous database is touched.
  std::vector<IniSection> sections;
  std::string e2;
  if (ParseIni(text, sections, e2) != 0) {
    err = Format("Device database \"%s\": %s", dbPath.c_str(), e2.c_str());
    return -1;
  }
  size_t slash = dbPath.rfind('/');
  // Loader files and the "packs" folder are found relative to this folder, which is "." when the
  // path has no slash.
  std::string dir = slash == std::string::npos ? "." : dbPath.substr(0, slash);
  std::vector<DbDevice> devices;
  for (const auto& sec : sections) {
    if (!IEquals(sec.name, "Device")) continue;
    DbDevice dev;
    if (ParseDevice(sec, dir, dev, e2) != 0) {
      err = Format("Device database \"%s\": %s", dbPath.c_str(), e2.c_str());
      return -1;
    }
    devices.push_back(std::move(dev));
  }
  /* Pack devices come after the database's own, which keep their names: a pack device whose
     "Vendor Name" is taken already is left out with a word. */
  std::map<std::string, std::string> taken; /* upper-case "Vendor Name" -> where it comes from */
  // The key is "Manufacturer Name" in upper case, so "Abc D1" and "ABC d1" collide.
  auto key = [](const DbDevice& d) {
    std::string k = d.manu + " " + d.name;
    for (char& ch : k)
      ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return k;
  };
  for (const DbDevice& d : devices)
    taken.emplace(key(d), "the device database \"" + dbPath + "\"");
  std::vector<std::string> warnings;
  std::vector<bool> cachedWarnings; /* per warning: of a pack that came unchanged from the cache */
  // The order here decides which duplicate wins: packs beside the database, then the user's
  // folder, then the pack named by path. The earlier definition is always the one kept.
  std::vector<std::string> packs = FindPacks(dir + "/packs");
  for (const std::string& p : FindPacks(UserPackDir()))
    packs.push_back(p);
  if (!packPath.empty()) packs.push_back(packPath);
  for (const std::string& pack : packs) {
    std::vector<DbDevice> found;
    const size_t w0 = warnings.size();
    // When LoadPack returns true, the warnings it just added are flagged as cached; otherwise the
    // resize below flags them as not cached.
    if (LoadPack(pack, found, warnings))
      cachedWarnings.insert(cachedWarnings.end(), warnings.size() - w0, true);
    cachedWarnings.resize(warnings.size(), false);
    for (DbDevice& d : found) {
      // emplace fails on an existing key and leaves the earlier source in it->second, which the
      // warning then quotes.
      auto [it, added] = taken.emplace(key(d), "pack \"" + pack + "\"");
      if (!added) {
        warnings.push_back(Format("Pack \"%s\": device \"%s %s\" is defined already by %s; it is left out",
                                  pack.c_str(), d.manu.c_str(), d.name.c_str(), it->second.c_str()));
        continue;
      }
      // source records the pack, so FillInfo's sSource tells pack devices apart from database
      // devices, which keep "".
      d.source = pack;
      devices.push_back(std::move(d));
    }
  }
  PrunePackCache(); /* entries of archives that are gone or changed */
  devices_ = std::move(devices);
  warnings_ = std::move(warnings);
  cachedWarnings.resize(warnings_.size(), false);
  warningCached_ = std::move(cachedWarnings);
  path_ = path;
  loaded_ = true;
  return 0;
}

// Any index out of range, negative ones included, gives nullptr.
const DbDevice* DeviceDb::Get(int index) const {
  return index >= 0 && index < Count() ? &devices_[static_cast<size_t>(index)] : nullptr;
}

int DeviceDb::Find(const std::string& name) const {
  // The name is trimmed and the first match wins, so a database device is found before any pack
  // device.
  std::string n = Trim(name);
  for (int i = 0; i < Count(); i++) {
    const DbDevice& d = devices_[static_cast<size_t>(i)];
    if (IEquals(n, d.name) || IEquals(n, d.manu + " " + d.name)) return i;
  }
  return -1;
}

// index must be valid; unlike Get, it is not checked here. The string and region pointers point
// into this database and stay valid until a later Load replaces devices_.
void DeviceDb::FillInfo(int index, XRELAYARM_DEVICE_INFO& info) const {
  const DbDevice& d = devices_[static_cast<size_t>(index)];
  memset(&info, 0, sizeof info);
  info.SizeOfStruct = sizeof info;
  info.Core = d.core;
  info.sName = d.name.c_str();
  info.sManu = d.manu.c_str();
  info.sFamily = d.family.c_str();
  info.sSource = d.source.c_str();
  info.RAMAddr = d.ramAddr;
  info.RAMSize = d.ramSize;
  info.EndianMode = d.endian;
  info.NumBanks = static_cast<uint32_t>(d.banks.size());
  // FlashAddr and FlashSize describe only the first bank; a device without banks leaves them at 0.
  if (!d.banks.empty()) {
    info.FlashAddr = d.banks[0].base;
    info.FlashSize = d.banks[0].Size();
  }
  for (size_t i = 0; i < d.banks.size(); i++) {
    const DbBank& b = d.banks[i];
    XRELAYARM_FLASH_BANK_INFO& out = info.aFlashBank[i];
    out.paSectors = b.regions.data();
    out.sName = b.name.c_str();
    out.BaseAddr = b.base;
    out.LoaderKind = b.loaders.empty() ? 0 : b.loaders[0].kind;
    // The zero terminator of regions is not counted.
    out.NumRegions = static_cast<uint32_t>(b.regions.size() - 1);
    // Each cleared bank sets the bit of its index: clearing the banks at indexes 1 and 2 gives
    // 0x6.
    for (uint32_t base : b.chipEraseClears) {
      for (size_t k = 0; k < d.banks.size(); k++)
        if (d.banks[k].base == base)
          out.ChipEraseClears = static_cast<uint16_t>(out.ChipEraseClears | (1u << k));
    }
    // This computes log2 of the erase unit: 0x1000 gives 12, while 0 (one sector) and 1 both give
    // 0.
    for (uint32_t u = b.eraseUnit; u > 1; u >>= 1)
      out.EraseUnitShift++;
  }
}

const DbBank* DeviceDb::GetBank(int index, uint32_t bankAddr, const DbDevice*& device,
                                std::string& err) const {
  device = Get(index);
  if (!device) {
    err = Format("Unknown device index %d", index);
    return nullptr;
  }
  const DbBank* bank = device->FindBank(bankAddr);
  if (!bank) err = Format("Device \"%s\" has no flash bank at 0x%08X", device->name.c_str(), bankAddr);
  return bank;
}

int DeviceDb::GetLoaderDesc(int index, uint32_t bankAddr, const char* loaderName, XRELAYARM_LOADER_DESC& desc,
                            std::string& err) const {
  const DbDevice* d = nullptr;
  const DbBank* bank = GetBank(index, bankAddr, d, err);
  if (!bank) return -1;
  const DbLoader* ld = nullptr;
  // A null name asks for "Default". The loop keeps the last loader whose name matches, so a loader
  // explicitly named "Default" wins; otherwise "Default" falls back to the bank's first loader.
  std::string want = loaderName ? loaderName : "Default";
  for (const auto& l : bank->loaders)
    if (IEquals(l.name, want)) ld = &l;
  if (!ld && IEquals(want, "Default") && !bank->loaders.empty()) ld = &bank->loaders[0];
  if (!ld) {
    err = Format("Flash bank \"%s\" @ 0x%08X of \"%s\" has no loader \"%s\"", bank->name.c_str(), bankAddr,
                 d->name.c_str(), want.c_str());
    return -1;
  }
  memset(&desc, 0, sizeof desc);
  desc.SizeOfStruct = sizeof desc;
  desc.LoaderKind = ld->kind;
  desc.sAlgoFile = ld->file.c_str();
  // Image kinds hand over the bytes read while loading; the CFI script kind hands over its
  // compiled script instead.
  if (ld->kind == XRELAYARM_LOADER_KIND_CMSIS_IMAGE || HasAlgoInfo(ld->kind)) {
    desc.pImage = ld->image.data();
    desc.ImageSize = static_cast<uint32_t>(ld->image.size());
  } else if (ld->kind == kLoaderKindCfiScript) {
    desc.pCompiledScript = ld->image.data();
    desc.CompiledScriptSize = static_cast<uint32_t>(ld->image.size());
  }
  if (HasAlgoInfo(ld->kind)) {
    std::string e2;
    // algoInfo is mutable, so this const method rebuilds it in place on every call, and desc
    // points at it.
    if (BuildAlgoInfo(ld->kind, ld->image, ld->algoInfo, e2) != 0) {
      err = e2;
      return -1;
    }
    desc.pAlgoInfo = &ld->algoInfo;
  }
  if (!ld->scriptFile.empty()) desc.sScriptFile = ld->scriptFile.c_str();
  // The sector runs are shared with the bank and counted without their terminator.
  desc.paSectors = bank->regions.data();
  desc.NumRegions = static_cast<uint32_t>(bank->regions.size() - 1);
  desc.Flags = 1;
  return 0;
}

} // namespace xr
