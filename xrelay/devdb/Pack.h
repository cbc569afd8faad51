/*
 * Pack.h - device packs in the device database: a ".pack" file (a zip archive), an unpacked
 * pack folder or a bare ".pdsc" description. The description's family / subFamily / device /
 * variant levels pass their processor, memories and flash algorithms down (an inner level
 * overrides what it names again); every device and variant becomes a device of the database
 * named "Vendor Name". Each flash memory becomes a bank whose sector layout is the one of its
 * flash algorithm (the ".FLM" read from inside the pack), cut to the algorithm's size.
 *
 * A fault of a pack never fails the database: it becomes a warning that names the pack and the
 * element, and only what it concerns is left out.
 */
#pragma once

#include "xrelay/devdb/DeviceDb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace xr {

/* What is read of a pack at most: a description, and an algorithm file. A larger one is refused
   with a warning that names it (real ones are far smaller; the size a zip archive claims would be
   allocated at every start). */
constexpr uint64_t kMaxPdscSize = 32u << 20;
constexpr uint64_t kMaxFlmSize = 16u << 20;

/* True when path names something to be read as a pack (".pack", ".pdsc" or a folder). */
bool IsPackPath(const std::string& path);

/* The packs in a folder: its ".pack" and ".pdsc" files and its sub-folders, sorted by name;
   none when the folder does not exist. */
std::vector<std::string> FindPacks(const std::string& dir);

/* Reads one pack and appends its devices; problems are appended to warnings. A path that is
   neither a file nor a folder (a FIFO) is left out with a warning, never opened.
   What was read from a pack archive (".pack") is kept in the cache folder
   ($XDG_CACHE_HOME/tforge/packs, else ~/.cache/tforge/packs), one entry per archive path, and
   taken from there while the archive's size, modification time and file are the same: an
   unchanged archive is neither opened nor parsed again. Its warnings come with it. Warnings that
   differ only in the device they name are one warning that names the devices (or their number).
   True when the pack came from the cache (its warnings were said when it was read). */
bool LoadPack(const std::string& path, std::vector<DbDevice>& devices, std::vector<std::string>& warnings);

/* Removes the cache entries of archives that are gone or have changed since. */
void PrunePackCache(void);

/* The sector layout of a flash algorithm (ELF, its "FlashDevice" record) between offset "from"
   and "to" of the device, rebased to "from". 0, or negative with err. */
int FlmSectorLayout(const std::vector<uint8_t>& elf, uint32_t from, uint32_t to,
                    std::vector<XRELAYARM_SECTOR_REGION>& regions, std::string& err);

} // namespace xr
