/*
 * DeviceDb.h - the device database of the probe library: devices with their cores, RAM and
 * flash banks, and per bank the loaders that program it. Read once from the database file
 * (xrelay-devices.ini beside the library, or the path given with "XRelayDevicesXMLPath");
 * loader files are named relative to the database file and read when it is loaded.
 */
#pragma once

#include "xrelayarm.h"

#include <cstdint>
#include <string>
#include <vector>

namespace xr {

struct DbLoader {
  std::string name;
  uint32_t kind = 0;
  std::string file;                       /* absolute path */
  std::string scriptFile;                 /* loader script, absolute path; "" none */
  std::vector<uint8_t> image;             /* kinds 12, 1-4 and 11: the file's bytes, handed over in memory;
                                             kind 13: the loader script in the file, compiled */
  mutable XRELAYARM_ALGO_INFO algoInfo{}; /* kinds 1-4 and 11: filled when the descriptor is asked */
};

struct DbBank {
  std::string name;
  uint32_t base = 0;
  std::vector<XRELAYARM_SECTOR_REGION> regions; /* ends with a zero entry */
  std::vector<DbLoader> loaders;                /* the first is the default */
  uint32_t eraseUnit = 0;                       /* bytes one erase clears, a power of two; 0: a sector */
  std::vector<uint32_t> chipEraseClears;        /* bases of the other banks a chip erase may clear */
  uint32_t Size() const;
};

struct DbDevice {
  std::string name, manu, family;
  uint32_t core = 0;
  uint32_t ramAddr = 0, ramSize = 0;
  uint32_t endian = 0;
  uint32_t clockHz = 0; /* the processor's clock a pack gives; 0 unknown */
  std::string source;   /* the pack it comes from; "" the database file */
  std::vector<DbBank> banks;
  const DbBank* FindBank(uint32_t base) const;
};

class DeviceDb {
public:
  /* Loads the database file and the packs beside it ("packs/") and in the user's data folder
     ("tforge/packs" of XDG_DATA_HOME, else ~/.local/share). A path that names a pack (".pack",
     ".pdsc" or a folder) loads the library's own database file with that pack added.
     0, or negative with err; on failure the database is left as it was. Faults of a pack are
     warnings (Warnings()): what they concern is left out, the rest loads. */
  int Load(const std::string& path, std::string& err);
  const std::vector<std::string>& Warnings() const { return warnings_; }
  /* Whether warning i is of a pack that came unchanged from the cache: said when it was read. */
  bool IsWarningCached(size_t i) const { return i < warningCached_.size() && warningCached_[i]; }
  bool IsLoaded() const { return loaded_; }
  const std::string& Path() const { return path_; }
  int Count() const { return static_cast<int>(devices_.size()); }
  const DbDevice* Get(int index) const;
  /* Index by "Name" or "Manufacturer Name", any case; -1 when unknown. */
  int Find(const std::string& name) const;
  /* Fills the record handed out for a device (pointers into this database). */
  void FillInfo(int index, XRELAYARM_DEVICE_INFO& info) const;
  /* The device at index and its flash bank at bankAddr; nullptr with err when either is unknown. */
  const DbBank* GetBank(int index, uint32_t bankAddr, const DbDevice*& device, std::string& err) const;
  /* 0, or negative with err. */
  int GetLoaderDesc(int index, uint32_t bankAddr, const char* loaderName, XRELAYARM_LOADER_DESC& desc,
                    std::string& err) const;

private:
  bool loaded_ = false;
  std::string path_;
  std::vector<DbDevice> devices_;
  std::vector<std::string> warnings_;
  std::vector<bool> warningCached_;
};

/* The user's pack folder: $XDG_DATA_HOME/tforge/packs, else ~/.local/share/tforge/packs. */
std::string UserPackDir();

/* Parses a sector layout "64*0x400" or "4*0x4000, 1*0x10000, 7*0x20000@0x20000"; 0 or negative. */
int ParseSectorLayout(const std::string& text, std::vector<XRELAYARM_SECTOR_REGION>& regions,
                      std::string& err);

} // namespace xr
