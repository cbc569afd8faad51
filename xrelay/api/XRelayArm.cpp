/*
 * XRelayArm.cpp - the entry points of the probe library over its back ends: the simulated
 * chip, or a target behind a GDB remote server (TargetBackend.h).
 *
 * Every entry point takes the library lock, checks its arguments and the state it needs
 * (probe open, target connected, core halted), calls the back end, reports a failure through
 * the error-out handler and records the call with its arguments and result in the log file.
 */
#include "xrelayarm.h"

#include "xrelay/sim/At32f425.h"
#include "xrelay/devdb/BankQuery.h"
#include "xrelay/devdb/DeviceDb.h"
#include "xrelay/sim/FlashStore.h"
#include "xrelay/gdb/GdbBackend.h"
#include "xrelay/sim/NorFlash.h"
#include "xrelay/devdb/CfiAlgo.h"
#include "xrelay/servers/BitbangServer.h"
#include "xrelay/api/GdbServerTarget.h"
#include "xrelay/devdb/LoaderScript.h"
#include "xrelay/sim/ProgFs.h"
#include "xrelay/sim/RamLess.h"
#include "xrelay/sim/SimConfig.h"
#include "xrelay/sim/SimTarget.h"
#include "xrelay/api/StandAlone.h"
#include "xrelay/util/Util.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace xr;

namespace {

/* The library ships with the program and carries its version (V7.92e is 79205). */
constexpr int kVersion = XRELAY_VERSION;
// The core IDs that Scan, and the stand-alone run, report when the probe's configuration names no
// core ID of its own: the first on SWD, the second on JTAG.
constexpr uint32_t kSwdId = 0x2BA01477u, kJtagId = 0x4BA00477u;
// Below this supply in millivolts, NeedConnected, Connect and the stand-alone run refuse to work,
// and Scan finds nothing.
constexpr uint32_t kMinVTargetMv = 1200;
// 1 MiB: the most that all of WA_AddRange's saved ranges may hold together.
constexpr uint32_t kWorkAreaLimit = 1u << 20;

// A copy of target memory taken by WA_AddRange, written back by WA_Restore at the same address.
struct SavedRange {
  uint32_t addr;
  std::vector<uint8_t> data;
};

// All state of the library, one instance for the whole process (see S). Every entry point locks mu
// before it touches any other field.
struct Session {
  // Recursive, because entry points call other locked code: XRELAYARM_IsHalted calls SimPoll, and
  // both take the lock.
  std::recursive_mutex mu;
  XRELAYARM_LOG_FUNC* errorOut = nullptr;
  XRELAYARM_LOG_FUNC* logOut = nullptr;
  FILE* log = nullptr;
  // Log times are milliseconds since this moment, the first use of the session.
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  std::string lastError;
  // Set by every Fail and cleared only by a successful Connect; XRELAYARM_HasError reports it.
  bool hasError = false;
  // Virtual time in microseconds, moved on by round trips, transfers, reset delays and waits,
  // never by the host's own clock.
  VirtualClock clock;

  DeviceDb db;
  std::vector<DeviceDb> formerDbs; /* replaced, still referred to by what they handed out */
  std::string dbPath;              /* "" = beside the library */
  std::vector<ProbeConfig> probes;
  bool probesLoaded = false;
  std::string configPath, configText;
  struct timespec configTime = {};
  // The probe index that the next open uses; SelectUSB and SelectByUSBSN set it.
  int selectedPort = 0;
  int module = 0;

  bool open = false, lost = false;
  // Index into probes of the open probe, -1 when none is open; CurrentProbe relies on this pairing
  // with open.
  int probe = -1;
  // Round trips since the probe was opened, compared with the configuration's injected-fault
  // counts in NeedOpen.
  uint32_t calls = 0;
  int64_t roundTrips = 0;            /* since the library was loaded */
  std::map<int, int64_t> pfuncCalls; /* XRELAY_GetpFunc index: calls of its function */
  std::map<int, Script> scripts;     /* loaded loader scripts by handle */
  RamLessLoader ramless;             /* the RAM-less loader (functions 17, 26, 27, 56) */
  int nextScript = 1;
  uint32_t vtargetMv = 0;
  FlashStore store; /* declared before the target, which keeps pointers into it */
  FlashStore norStore;
  std::unique_ptr<NorFlash> nor;         /* the board's NOR flash, when the configuration names one */
  std::unique_ptr<TargetBackend> target; /* the simulated chip or a GDB remote */
  std::string selectedIp;                /* SelectIP: "HOST:PORT" of a GDB remote server */
  // The folder with this probe's flash cells, NOR cells and files, set by OpenProbe from its
  // serial number and module.
  std::string stateDir;
  ProgFs fs;

  bool connected = false;
  // The interface, speed, core, device and reset settings survive a close: BeginSession resets
  // only speed, work area and chain position.
  int tif = XRELAYARM_TIF_SWD;
  uint32_t speedKHz = 4000;
  bool adaptive = false;
  uint32_t core = 0; /* selected core word, 0 none */
  std::string device;
  int endian = 0;
  int resetType = 0, resetDelay = 0, resetPullsReset = 1;
  bool resetHeld = false;
  int irPre = 0, drPre = 0;
  bool chainPosSet = false; /* ConfigJTAG named the target's position in the chain */
  std::vector<XRELAYARM_JTAG_DEVICE_CONF> chain;
  std::vector<std::string> chainNames;
  std::vector<SavedRange> workArea;
  // JTAG bits stored by StoreCmd and StoreData, charged as one transfer by WriteBits.
  uint32_t queuedBits = 0;
  std::string scriptFile;
  std::vector<XRELAYARM_INDICATOR_STATE> indicators;
  // Holds the text that XRELAYARM_OpenEx returns on failure, so that the pointer stays valid after
  // the call.
  std::string openError;
  std::string firmwareCopy;

  // The target goes first, since it holds pointers into the flash stores it is closed before them.
  ~Session() {
    target.reset();
    store.Close();
    if (log) fclose(log);
  }
};

// A function-local static, so the session is built on first use, whatever the order in which the
// library's other statics start.
Session& S() {
  static Session s;
  return s;
}

/* ---- errors and log -------------------------------------------------------------------- */

int Fail(const std::string& text) {
  // Every failure passes through here: the text becomes the last error, goes to the error-out
  // handler and to the log. Returning -1 lets callers write return Fail(...).
  Session& s = S();
  s.lastError = text;
  s.hasError = true;
  if (s.errorOut) s.errorOut(text.c_str());
  if (s.log) fprintf(s.log, "    ERROR: %s\n", text.c_str());
  return -1;
}

// Writes one log line per entry point when it goes out of scope. In the CALL macro it is declared
// after the lock, so it is destroyed first and writes while the lock is still held.
class CallLog {
public:
  CallLog(const char* name, std::string args) : name_(name), args_(std::move(args)) {}
  ~CallLog() {
    Session& s = S();
    if (!s.log) return;
    // Example: a call 1.5 s after the session began is logged as T000001500.000.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s.t0).count();
    fprintf(s.log, "T%010.3f %s(%s) returns %s\n", ms, name_, args_.c_str(), result_.c_str());
    fflush(s.log);
  }
  // Each Ret variant records the result as the log should show it and passes the value through
  // unchanged, so an entry point can write return call_.Ret(x).
  int Ret(int v) {
    result_ = std::to_string(v);
    return v;
  }
  uint32_t RetU(uint32_t v) {
    result_ = Format("0x%08X", v);
    return v;
  }
  const char* RetS(const char* v) {
    result_ = v ? Format("\"%s\"", v) : "NULL";
    return v;
  }
  // For results the Ret variants cannot show, such as a value together with a register's contents.
  void Note(std::string r) { result_ = std::move(r); }

private:
  const char* name_;
  std::string args_;
  std::string result_ = "void";
};

// CALL formats the arguments for the log once, at entry; the name comes from __func__ of the entry
// point that expands it.
#define LOCKED std::lock_guard<std::recursive_mutex> lock_(S().mu)
#define CALL(...)                                                                                            \
  LOCKED;                                                                                                    \
  CallLog call_(__func__, Format(__VA_ARGS__))

/* ---- state ----------------------------------------------------------------------------- */

std::string StateRoot() {
  // Priority: XRELAY_SIM_DIR as given, then the XDG state folder, then one under the home folder.
  // An empty variable counts as unset.
  if (const char* d = getenv("XRELAY_SIM_DIR"); d && *d) return d;
  if (const char* x = getenv("XDG_STATE_HOME"); x && *x) return std::string(x) + "/KORVEN/xrelay-sim";
  const std::string home = HomeDir();
  /* An account without any home keeps the state in the working folder, not in a shared one. */
  return (home.empty() ? std::string(".") : home) + "/.local/state/KORVEN/xrelay-sim";
}

// The database's warnings go to the log file only, each time a database is loaded.
void LogDbWarnings(const DeviceDb& db) {
  if (!S().log) return;
  for (const std::string& w : db.Warnings())
    fprintf(S().log, "    WARNING: %s\n", w.c_str());
}

// The database is loaded once and kept. A failed load is reported and tried again at the next
// call, since IsLoaded stays false.
int LoadDb() {
  Session& s = S();
  if (s.db.IsLoaded()) return 0;
  std::string err;
  std::string path = s.dbPath.empty() ? LibraryDir() + "/xrelay-devices.ini" : s.dbPath;
  if (s.db.Load(path, err) != 0) return Fail(err);
  LogDbWarnings(s.db);
  return 0;
}

/* The configuration is read again whenever no probe is open, so that a changed file applies
   to the next connection. */
int LoadProbes() {
  Session& s = S();
  // The list is kept while a probe is open, because s.probe indexes it; a GDB probe appended by
  // OpenGdbProbe is dropped by the next read.
  if (s.probesLoaded && s.open) return 0;
  std::string path, err;
  if (LoadSimConfig(s.probes, path, err) != 0) return Fail(err);
  s.probesLoaded = true;
  s.configPath = path;
  struct stat st {};
  // The time and the text are kept for RefreshVTarget to compare with later. A file that cannot be
  // read leaves both empty, so any later text counts as a change.
  s.configTime = stat(path.c_str(), &st) == 0 ? st.st_mtim : timespec{};
  if (!ReadTextFile(path, s.configText)) s.configText.clear();
  return 0;
}

/* While a probe is open, a change of the configuration file moves its target voltage (and
   nothing else), so that a test can change the supply of a connected target. Every call looks
   at the file's time; reading the status (what a voltage monitor does) also at its text, since
   two writes in a row may carry the same time. */
void RefreshVTarget(bool readText) {
  Session& s = S();
  struct stat st {};
  // A probe opened without a configuration path, or a file that has gone, leaves the voltage as it
  // is.
  if (s.configPath.empty() || stat(s.configPath.c_str(), &st) != 0) return;
  // Without readText an unchanged time ends the check early; GetHWStatus passes true and always
  // compares the text.
  if (!readText && st.st_mtim.tv_sec == s.configTime.tv_sec && st.st_mtim.tv_nsec == s.configTime.tv_nsec)
    return;
  // The new time is stored even when the text turns out unchanged, so the next time check passes
  // until the file is written again.
  s.configTime = st.st_mtim;
  std::string text;
  if (!ReadTextFile(s.configPath, text) || text == s.configText) return;
  s.configText = text;
  std::vector<ProbeConfig> probes;
  std::string path, err;
  // The file is parsed into a separate list, so that a half-written one changes nothing.
  if (LoadSimConfig(probes, path, err) != 0 || s.probe < 0 || static_cast<size_t>(s.probe) >= probes.size())
    return; /* a half-written file: keep what the probe has */
  ProbeConfig& now = s.probes[static_cast<size_t>(s.probe)];
  const ProbeConfig& changed = probes[static_cast<size_t>(s.probe)];
  // The probe at the same index must still be the same one (same serial number); only a change of
  // its voltage moves both the probe record and the live supply.
  if (changed.serialNo != now.serialNo || changed.vtargetMv == now.vtargetMv) return;
  now.vtargetMv = changed.vtargetMv;
  s.vtargetMv = changed.vtargetMv;
}

ProbeConfig* CurrentProbe() {
  Session& s = S();
  // Null when no probe is open, which lets EffectiveSpeed and Scan work without one.
  return s.open && s.probe >= 0 ? &s.probes[static_cast<size_t>(s.probe)] : nullptr;
}

/* Virtual time passes on the link: a core that runs goes on running meanwhile, so a transfer
   of the host overlaps what the RAMCode does on the target. A caller on another thread (the
   program's voltage monitor) leaves the core to the next call of the thread that runs it:
   that call catches up with the time. */
void Spend(double us, bool letCoreRun = true) {
  // Example: a round trip of 100 µs moves the clock from 5000 to 5100, and a running simulated
  // core executes what falls into those 100 µs.
  Session& s = S();
  s.clock.us += us;
  // Only the simulated chip runs along; a GDB back end keeps its own time.
  if (At32f425* chip = SimChip(s.target.get()); chip && letCoreRun) chip->RunAlong();
}

/* Every call that talks to the probe is one round trip and counts; injected faults strike
   after their count. */
int NeedOpen(const char* what, bool letCoreRun = true) {
  // Once the link is lost every later call fails here, without counting, until the probe is closed
  // and opened again.
  Session& s = S();
  if (!s.open) return Fail(Format("%s: no connection to a probe is open", what));
  if (s.lost) return Fail(Format("%s: communication with the probe failed (USB connection lost)", what));
  ProbeConfig& p = *CurrentProbe();
  s.calls++;
  // Example: with lostAfterCalls 5, calls 1 to 5 pass and the 6th marks the link lost and drops
  // the connection; 0 disables this.
  if (p.lostAfterCalls && s.calls > p.lostAfterCalls) {
    s.lost = true;
    s.connected = false;
    return Fail(Format("%s: communication with the probe failed (USB connection lost)", what));
  }
  // The configuration is looked at before the injected voltage change, so that on the call that
  // applies it the injected value wins.
  RefreshVTarget(false);
  /* once: a later change of the supply (command or configuration) holds */
  if (p.voltageAfterCalls && s.calls == p.voltageAfterCalls + 1) s.vtargetMv = p.voltageChangeMv;
  // Only calls that pass every check count as round trips and cost time.
  s.roundTrips++;
  Spend(p.roundTripUs, letCoreRun);
  return 0;
}

// Order of checks: open probe and round trip, then connection, then supply; a supply lost after
// Connect fails every later access here.
int NeedConnected(const char* what) {
  if (NeedOpen(what) != 0) return -1;
  if (!S().connected) return Fail(Format("%s: not connected to the target", what));
  if (S().vtargetMv < kMinVTargetMv)
    return Fail(Format("%s: target lost power (VTarget = %u mV)", what, S().vtargetMv));
  return 0;
}

// IsRunning of the back end decides; the GDB server's step also goes through this check (see
// SimStep).
int NeedHalted(const char* what) {
  if (NeedConnected(what) != 0) return -1;
  if (S().target->IsRunning()) return Fail(Format("%s: CPU is not halted", what));
  return 0;
}

/* A transfer costs about 46 interface clocks per 32-bit word on SWD (JTAG: 41). */
double TransferUs(uint32_t numBytes) {
  Session& s = S();
  double bitsPerByte = s.tif == XRELAYARM_TIF_SWD ? 46.0 / 4 : 41.0 / 4;
  // Adaptive clocking is charged as 4000 kHz; a fixed speed is charged as set, not limited to the
  // probe's maximum as EffectiveSpeed is.
  double khz = s.adaptive ? 4000 : s.speedKHz;
  return numBytes * bitsPerByte * 1000.0 / khz;
}

void AccountTransfer(uint32_t numBytes) {
  Spend(TransferUs(numBytes));
}

// Example: speed 12000 kHz on a probe with maxSpeedKHz 4000 gives 4000.
uint32_t EffectiveSpeed() {
  Session& s = S();
  ProbeConfig* p = CurrentProbe();
  return p ? std::min(s.speedKHz, p->maxSpeedKHz) : s.speedKHz;
}

/* What a scan of the target interface finds: on JTAG the configured chain, else (and without
   a chain) the core's debug port alone. Nothing answers without supply. */
std::vector<JtagDevice> Scan() {
  // The result is built anew on each call from the probe's configuration and the current interface
  // and supply, so a change of either shows at once.
  Session& s = S();
  ProbeConfig* p = CurrentProbe();
  std::vector<JtagDevice> found;
  if (!p || s.vtargetMv < kMinVTargetMv) return found;
  if (s.target && !SimChip(s.target.get())) return found; /* a GDB server does not show its chain */
  // A core ID in the configuration applies on both interfaces; otherwise the default depends on
  // the interface.
  uint32_t coreId = p->hasCoreId ? p->coreId : s.tif == XRELAYARM_TIF_SWD ? kSwdId : kJtagId;
  // A configured chain is used as given only on JTAG; on SWD, or with no chain, the debug port is
  // the single device.
  if (s.tif == XRELAYARM_TIF_JTAG && !p->chain.empty()) {
    found = p->chain;
  } else {
    JtagDevice d;
    d.core = true;
    d.name = s.tif == XRELAYARM_TIF_SWD ? "ARM CoreSight SW-DP" : "ARM CoreSight JTAG-DP";
    found.push_back(d);
  }
  // Each core entry gets the core ID; entries without names get one by kind.
  for (auto& d : found) {
    if (d.core) d.id = coreId;
    if (d.name.empty()) d.name = d.core ? "ARM CoreSight JTAG-DP" : "Unknown device";
  }
  return found;
}

/* Index of the core in the scan: at the position that ConfigJTAG gave (when the IR bits before
   it match too), else the first core; -1 when there is none there. */
int CoreIndex(const std::vector<JtagDevice>& scan) {
  // Example: a scan of a device with IR length 5 followed by the core; ConfigJTAG(5, 1) finds the
  // core at index 1, ConfigJTAG(4, 1) returns -1 since the IR bits before it add up to 5.
  Session& s = S();
  if (s.tif == XRELAYARM_TIF_JTAG && s.chainPosSet) {
    // A position past the end of the scan, or one that is not a core, gives -1.
    if (s.drPre >= static_cast<int>(scan.size()) || !scan[static_cast<size_t>(s.drPre)].core) return -1;
    int ir = 0;
    for (int i = 0; i < s.drPre; i++)
      ir += static_cast<int>(scan[static_cast<size_t>(i)].irLen);
    return ir == s.irPre ? s.drPre : -1;
  }
  // Without a ConfigJTAG position, or on SWD, the first core found wins.
  for (size_t i = 0; i < scan.size(); i++)
    if (scan[i].core) return static_cast<int>(i);
  return -1;
}

// 0 when the scan has no core at the expected place, for example without supply.
uint32_t CoreIdOf(const std::vector<JtagDevice>& scan) {
  int i = CoreIndex(scan);
  return i < 0 ? 0 : scan[static_cast<size_t>(i)].id;
}

// Core words whose top byte is family 1, 3, 6 or 14 count as the Cortex-M class that Connect
// accepts; every other family gives 0.
int CoreClass(uint32_t core) {
  uint32_t fam = core >> 24;
  return fam == 1 || fam == 3 || fam == 6 || fam == 14 ? 1 : 0;
}

/* The state of a probe just opened, its target in place. */
void BeginSession(int probe) {
  // Called after the target is in place; leaves the interface, selected core, device and reset
  // settings as they were before the open.
  Session& s = S();
  s.probe = probe;
  s.open = true;
  s.lost = false;
  s.calls = 0;
  // The supply starts at the configured value; SetSimVTarget, SetVTrefTmp, injected faults and
  // RefreshVTarget may change it later.
  s.vtargetMv = s.probes[static_cast<size_t>(probe)].vtargetMv;
  s.connected = false;
  s.speedKHz = 4000;
  s.adaptive = false;
  s.workArea.clear();
  s.irPre = s.drPre = 0;
  s.chainPosSet = false;
  s.chain.clear();
  s.chainNames.clear();
}

/* A probe whose target is behind a GDB remote server, named by SelectIP or by the probe's
   Backend key. It measures no supply, no clock and no JTAG chain, and keeps no files. */
int OpenGdbProbe() {
  // Works on a copy of the configuration entry, or on a fresh record for SelectIP, with the
  // settings a GDB probe lacks turned off.
  Session& s = S();
  ProbeConfig p;
  if (s.selectedIp.empty()) {
    // Reached with an empty selectedIp only when OpenProbe found a Backend key on the selected
    // port, but the port is checked again here.
    if (s.selectedPort >= static_cast<int>(s.probes.size()))
      return Fail(Format("No probe found at USB port %d", s.selectedPort));
    p = s.probes[static_cast<size_t>(s.selectedPort)];
  } else {
    p.gdbServer = s.selectedIp;
    p.device.clear();
    p.serialNo = 0; /* a server has no serial number */
  }
  p.firmware = "X-Relay GDB remote V1.00 (server " + p.gdbServer + ")";
  p.fileIo = p.fileBrowse = false;
  p.canMeasureClock = false;
  // A round trip costs no virtual time behind a GDB server, because NeedOpen's Spend uses
  // roundTripUs.
  p.roundTripUs = 0;
  // The device's RAM range is handed to the GDB back end when the database knows the device, else
  // 0 and 0.
  const DbDevice* d = s.db.Get(s.db.Find(p.device));
  auto gdb = std::make_unique<GdbBackend>(d ? d->ramAddr : 0, d ? d->ramSize : 0);
  // The back end's protocol lines go to the program's log handler looked up at each line, so a
  // later OpenEx with another handler takes effect.
  gdb->SetLog([](const std::string& line) {
    if (S().logOut) S().logOut(line.c_str());
  });
  std::string err;
  if (gdb->Open(p.gdbServer, static_cast<int>(p.gdbTimeoutMs), err) != 0) return Fail(err);
  s.target = std::move(gdb);
  // The synthesized probe is appended so that CurrentProbe can index it like any configured one.
  s.probes.push_back(p); /* the configuration is read again at the next open */
  BeginSession(static_cast<int>(s.probes.size()) - 1);
  return 0;
}

/* The board's NOR flash on the external memory bus, its cells in the state folder's "nor". */
int OpenNorFlash(const ProbeConfig& p, At32f425& target, std::string& err) {
  Session& s = S();
  // Any NOR flash of a former open is dropped first, so a configuration without one leaves none
  // attached.
  s.nor.reset();
  s.norStore.Close();
  if (p.nor.parts.empty()) return 0;
  auto nor = std::make_unique<NorFlash>();
  // The cells live in the file "nor" of the state folder, sized as the configured parts require,
  // so their contents outlast a close.
  if (nor->Configure(p.nor, s.clock, err) != 0 ||
      s.norStore.Open(s.stateDir + "/nor", nor->Size(), 0, 0, err) != 0)
    return -1;
  nor->UseCells(s.norStore.Cells());
  target.AttachExternal(nor.get());
  s.nor = std::move(nor);
  return 0;
}

int OpenProbe() {
  Session& s = S();
  // The probe list and the device database must both load; either failure is already reported by
  // Fail.
  if (LoadProbes() != 0 || LoadDb() != 0) return -1;
  // A SelectIP host, or a configured probe with a GDB server, goes to the GDB route; everything
  // else opens a simulated chip.
  if (!s.selectedIp.empty() || (s.selectedPort >= 0 && s.selectedPort < static_cast<int>(s.probes.size()) &&
                                !s.probes[static_cast<size_t>(s.selectedPort)].gdbServer.empty()))
    return OpenGdbProbe();
  if (s.selectedPort < 0 || s.selectedPort >= static_cast<int>(s.probes.size()))
    return Fail(Format("No probe found at USB port %d", s.selectedPort));
  ProbeConfig& p = s.probes[static_cast<size_t>(s.selectedPort)];
  // A gang programmer whose slot for the selected module is listed as empty refuses to open.
  for (int slot : p.emptyGangSlots)
    if (slot == s.module)
      return Fail(Format("Gang programmer module #%d does not answer (the slot is empty)", s.module));
  int dev = s.db.Find(p.device);
  const DbDevice* d = s.db.Get(dev);
  if (!d || d->banks.empty())
    return Fail(Format("Simulated target: unknown device \"%s\"", p.device.c_str()));
  TargetConfig tc = p.target;
  // The simulated chip takes its flash size from the first bank and its RAM size from the
  // database; the rest of the target settings come from the configuration.
  tc.flashSize = d->banks[0].Size();
  tc.ramSize = d->ramSize;
  auto target = std::make_unique<At32f425>(tc, s.clock);
  std::string err;
  // Example: probe 123456 with module 2 keeps its state in ROOT/123456/module2; module 0 uses
  // ROOT/123456.
  s.stateDir =
      StateRoot() + "/" + std::to_string(p.serialNo) + (s.module ? "/module" + std::to_string(s.module) : "");
  // The store opens the flash, boot memory and user data cells before the chip uses them; every
  // later failure closes it again.
  if (s.store.Open(s.stateDir, tc.flashSize, At32f425::kBootMemSize, At32f425::kUserDataSize, err) != 0)
    return Fail(err);
  target->UseCells(s.store.Cells());
  if (OpenNorFlash(p, *target, err) != 0) {
    s.store.Close();
    return Fail(err);
  }
  if (target->Open(err) != 0) {
    s.store.Close();
    return Fail(err);
  }
  // A freshly opened probe finds its target running its application, as after power-up; Connect
  // does not halt it.
  target->Reset(false); /* power-up: the application runs */
  // The programmer's own file system, used by the EMU_FILE functions and the stand-alone run,
  // lives in the state folder's "files".
  s.fs.SetRoot(s.stateDir + "/files");
  s.target = std::make_unique<SimTarget>(std::move(target));
  BeginSession(s.selectedPort);
  return 0;
}

// The target goes before its stores, which it points into; the probe list stays until LoadProbes
// reads it again at the next open.
void CloseProbe() {
  Session& s = S();
  s.target.reset();
  s.store.Close();
  s.nor.reset();
  s.norStore.Close();
  s.open = false;
  s.connected = false;
  s.lost = false;
  s.probe = -1;
  s.workArea.clear();
}

/* ---- core names ------------------------------------------------------------------------ */

std::string CoreName(uint32_t core) {
  // A value up to 0xFF is a family alone: 14 becomes 0x0E00FFFF, named "Cortex-M4" with no
  // revision.
  if (core <= 0xFF) core = core << 24 | 0x00FFFFu; /* a family alone */
  // Anything above family 22 is not in the table below.
  if (core > 0x16FFFFFFu) return "Unspecified";
  uint32_t fam = core >> 24, b2 = (core >> 16) & 0xFF, b1 = (core >> 8) & 0xFF;
  uint32_t rev = (core >> 4) & 0xF, patch = core & 0xF;
  // Indexed by family, 0 to 22; the empty entries are families without a name of their own.
  static const char* const kNames[] = {"None", "Cortex-M1", "Coldfire", "Cortex-M3", "Simulator", "XScale",
                                       "",     "ARM7",      "",         "ARM9",      "ARM10",     "ARM11",
                                       "",     "RX",        "",         "Cortex-A5", "PowerPC",   "MIPS",
                                       "8051", "RISC-V",    "",         "BT5511",    ""};
  std::string name = kNames[fam];
  bool cortex = false;
  // Some families pick a member by byte 2 of the word; only the Cortex families carry rNpM below.
  switch (fam) {
  case 1:
  case 3:
  case 15:
    cortex = true;
    break;
  case 6:
    name = b2 == 1 ? "Cortex-M23" : "Cortex-M0";
    cortex = true;
    break;
  case 7:
    // Example: family 7 with byte 2 = 0 and byte 1 = 1 gives "ARM7TDMI-S".
    name = std::string("ARM7") + (b2 == 0 ? "TDMI" : "") + (b1 == 1 ? "-S" : "");
    break;
  case 8: {
    static const char* const a[] = {"Cortex-A8",  "Cortex-A7",  "Cortex-A9",
                                    "Cortex-A12", "Cortex-A15", "Cortex-A17"};
    name = b2 < 6 ? a[b2] : "Cortex-A8";
    cortex = true;
    break;
  }
  case 9:
    name = std::string("ARM9") + (b2 == 0 ? "TDMI" : "") + (b1 == 1 ? "-S" : "");
    break;
  case 12: {
    static const char* const r[] = {"Cortex-R4", "Cortex-R5", "Cortex-R8", "Cortex-R7"};
    name = b2 < 4 ? r[b2] : "Cortex-R4";
    cortex = true;
    break;
  }
  case 14: {
    static const char* const m[] = {"Cortex-M4",  "Cortex-M7", "Cortex-M33",
                                    "Cortex-M55", "STAR",      "Cortex-M85"};
    name = b2 < 6 ? m[b2] : "Unknown Cortex-M4 like";
    cortex = true;
    break;
  }
  case 16:
    name = b2 ? "PowerPC (Nexus 2+)" : "PowerPC (Nexus 1)";
    break;
  case 20: {
    static const char* const a[] = {"Cortex-A53", "Cortex-A57", "Cortex-A72", "Cortex-A35",
                                    "Cortex-R52", "Cortex-A55", "Cortex-A32"};
    name = b2 < 7 ? a[b2] : "Cortex-A53";
    cortex = true;
    break;
  }
  case 22:
    name = b2 == 4 ? "Xtensa LX7" : "Unknown type";
    break;
  default:
    break;
  }
  // A nibble of 15 means unknown and is left out. Example: 0x0E000010 gives "Cortex-M4 r1p0",
  // 0x0E01001F gives "Cortex-M7 r1".
  if (cortex) {
    if (rev != 15 || patch != 15) name += " ";
    if (rev != 15) name += Format("r%u", rev);
    if (patch != 15) name += Format("p%u", patch);
  } else if ((fam == 7 || fam == 9) && rev != 15) {
    name += Format(" Rev.%u", rev);
  }
  return name;
}

/* ---- commands -------------------------------------------------------------------------- */

/* Starts the GDB server of the simulated target (port 0: a free one); the log tells where it
   listens. */
int StartGdbServer(int port, std::string& err) {
  // The server drives the simulated chip through SimGdbTarget; bound receives the port actually
  // used, which differs from port when port is 0.
  int bound = 0;
  if (GdbServerStart(SimGdbTarget(), port, bound, err) != 0) return -1;
  if (S().logOut) S().logOut(Format("GDB server listening on 127.0.0.1:%d", bound).c_str());
  return 0;
}

/* A command as ExecCommand received it: its name as written, and its value. */
struct CommandCall {
  const std::string& name;
  const std::string& value;
  uint32_t number = 0; /* the value as a number, for commands that take one */
};

/* "Command "X": invalid value "V"" unless the value is a number up to max. */
bool NeedNumber(CommandCall& c, uint32_t max, std::string& err) {
  // Example: SetVTrefTmp has max 5500, so "3300" passes and "6000" is refused.
  if (!ParseU32(c.value, c.number) || c.number > max) {
    err = Format("Command \"%s\": invalid value \"%s\"", c.name.c_str(), c.value.c_str());
    return false;
  }
  return true;
}

/* Commands that the simulated probe accepts and has nothing to do for. */
int Accept(CommandCall&, std::string&) {
  return 0;
}

int SetVTrefTmp(CommandCall& c, std::string&) {
  // Without an open probe the value is accepted and changes nothing.
  if (S().open) S().vtargetMv = c.number; /* the probe drives its reference with this voltage */
  return 0;
}

/* The simulated board's supply, for tests: applies to the open probe at once. */
int SetSimVTarget(CommandCall& c, std::string& err) {
  if (!S().open) {
    err = "Command \"SetSimVTarget\": no probe is open";
    return -1;
  }
  S().vtargetMv = c.number;
  return 0;
}

int SimGdbServer(CommandCall& c, std::string& err) {
  Session& s = S();
  if (!s.open) {
    err = "Command \"SimGdbServer\": no probe is open";
    return -1;
  }
  // A GDB server can only sit in front of the simulated chip.
  if (!SimChip(s.target.get())) {
    err = "Command \"SimGdbServer\": the probe's target is behind a GDB server already";
    return -1;
  }
  return StartGdbServer(static_cast<int>(c.number), err);
}

/* The chip's JTAG debug port for a debugger of its own (remote bit-bang on a local port). */
int SimBitbangServer(CommandCall& c, std::string& err) {
  Session& s = S();
  if (!s.open || !SimChip(s.target.get())) {
    err = "Command \"SimBitbangServer\": no simulated chip is open";
    return -1;
  }
  int bound = 0;
  // Listens for a remote bit-bang debugger on the given port (0: a free one) and logs where.
  if (BitbangServerStart(SimGdbTarget(), static_cast<int>(c.number), bound, err) != 0) return -1;
  if (s.logOut) s.logOut(Format("Bit-bang server listening on 127.0.0.1:%d", bound).c_str());
  return 0;
}

/* The start button of a stand-alone programmer: it programs its target from its own files. */
int SimStamperRun(CommandCall&, std::string& err) {
  // A run needs an open probe, target supply of at least 1200 mV and the simulated chip, checked
  // in that order.
  Session& s = S();
  if (!s.open) {
    err = "Command \"SimStamperRun\": no probe is open";
    return -1;
  }
  if (s.vtargetMv < kMinVTargetMv) {
    err = Format("Stand-alone run: no target voltage (%u mV)", s.vtargetMv);
    return -1;
  }
  // Cleared before the run, even when the run then fails, so the program must Connect again before
  // any access through the library.
  s.connected = false; /* the programmer takes the target over */
  At32f425* chip = SimChip(s.target.get());
  if (!chip) {
    err = "Stand-alone run: the probe reaches its target through a GDB server";
    return -1;
  }
  ProbeConfig* probe = CurrentProbe();
  StandAloneTarget env;
  env.vtargetMv = s.vtargetMv;
  // The programmer measures the same core IDs that Scan reports to the library.
  env.coreIdSwd = probe && probe->hasCoreId ? probe->coreId : kSwdId;
  env.coreIdJtag = probe && probe->hasCoreId ? probe->coreId : kJtagId;
  StandAloneResult result;
  int rc = StamperRunStandAlone(*chip, env, s.clock, s.fs, result, err);
  // The display lines are passed on to the log handler and the log file whether the run succeeded
  // or not.
  for (const std::string& line : result.log) {
    if (s.logOut) s.logOut(line.c_str());
    if (s.log) fprintf(s.log, "    Stamper: %s\n", line.c_str());
  }
  if (rc != 0) err = "Stand-alone run failed: " + err;
  return rc;
}

int SetMSGBoxTimeout(CommandCall& c, std::string& err) {
  // "-1" is accepted as it is; otherwise the value must be a number up to 0x7FFFFFFF.
  if (c.value == "-1") return 0;
  return NeedNumber(c, 0x7FFFFFFF, err) ? 0 : -1;
}

// The device must be in the database; the name is kept as written, not as the database spells it.
int SelectDevice(CommandCall& c, std::string& err) {
  Session& s = S();
  if (LoadDb() != 0) {
    err = s.lastError;
    return -1;
  }
  if (s.db.Find(c.value) < 0) {
    err = Format("Unknown device \"%s\"", c.value.c_str());
    return -1;
  }
  s.device = c.value;
  return 0;
}

// The range is checked and then ignored: "100-200" passes, "200-100" and "100" are refused.
int ExcludeFlashCacheRange(CommandCall& c, std::string& err) {
  auto parts = Split(c.value, '-');
  uint32_t a, b;
  if (parts.size() != 2 || !ParseU32(parts[0], a) || !ParseU32(parts[1], b) || b < a) {
    err = Format("Command \"%s\": invalid range \"%s\"", c.name.c_str(), c.value.c_str());
    return -1;
  }
  return 0;
}

// Only checked: 1 to 32 hexadecimal digits, any case.
int SetRXIDCode(CommandCall& c, std::string& err) {
  if (c.value.empty() || c.value.size() > 32 ||
      c.value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    err = Format("Command \"%s\": an ID code is up to 32 hexadecimal digits", c.name.c_str());
    return -1;
  }
  return 0;
}

/* The probes are read first: a gang programmer's number of modules bounds the value. */
int SelectModule(CommandCall& c, std::string& err) {
  // The probes are read first because the port's gangModules bounds the module number.
  Session& s = S();
  if (LoadProbes() != 0) {
    err = s.lastError;
    return -1;
  }
  // With a probe open the open one counts, else the selected port.
  int port = s.open ? s.probe : s.selectedPort;
  int modules = port >= 0 && port < static_cast<int>(s.probes.size()) ? s.probes[port].gangModules : 0;
  if (!NeedNumber(c, 24, err)) return -1;
  // Example with four modules: "3" passes, "5" gives "module #5 does not exist (1..4)"; on a probe
  // without modules any nonzero value is refused.
  if (c.number != 0 && c.number > static_cast<uint32_t>(modules)) { /* 0: the unit itself, on any probe */
    err = modules ? Format("Gang programmer module #%u does not exist (1..%d)", c.number, modules)
                  : std::string("The selected probe is not a gang programmer");
    return -1;
  }
  // Checked after the value, so a wrong value is reported before the open-probe conflict.
  if (s.open) {
    err = "Close the connection to the gang programmer before selecting a module";
    return -1;
  }
  s.module = static_cast<int>(c.number);
  return 0;
}

// The new file is loaded into a separate database first, so a file that fails to load leaves the
// current one in use.
int XRelayDevicesXMLPath(CommandCall& c, std::string& err) {
  Session& s = S();
  if (c.value.empty()) {
    err = "Command \"XRelayDevicesXMLPath\": no path given";
    return -1;
  }
  DeviceDb db;
  if (db.Load(c.value, err) != 0) return -1;
  LogDbWarnings(db);
  /* Names, sector tables and loader descriptors handed out before stay valid until the
     library is unloaded: the old database is kept (moving it leaves its devices in place). */
  if (s.db.IsLoaded()) s.formerDbs.push_back(std::move(s.db));
  s.db = std::move(db);
  s.dbPath = c.value;
  return 0;
}

int ScriptFile(CommandCall& c, std::string& err) {
  // The value must be a quoted path; the quotes are stripped and the file must be readable, but
  // its contents are not used here.
  if (c.value.size() < 2 || c.value.front() != '"' || c.value.back() != '"') {
    err = "Command \"scriptfile\": the path must stand between double quotes";
    return -1;
  }
  std::string path = c.value.substr(1, c.value.size() - 2);
  std::vector<uint8_t> data;
  if (!ReadFile(path, data)) {
    err = Format("Could not open script file \"%s\"", path.c_str());
    return -1;
  }
  S().scriptFile = path;
  return 0;
}

/* What a command's value must be before its handler runs: nothing, a number up to the entry's
   max, or any text, which the handler reads itself. */
enum class Takes { Nothing, Number, Text };

// One entry of the command table; handler receives the value already checked for its Takes kind.
struct Command {
  const char* name; /* matched in any case; a prefix entry matches every name it begins */
  Takes takes;
  uint32_t max;
  int (*handler)(CommandCall& c, std::string& err);
  bool prefix = false;
};

/* The commands of ExecCommand (XRELAYARM_ExecCommand), first match wins. */
const Command kCommands[] = {
    {"EnableFlashDL", Takes::Nothing, 0, Accept},
    {"DisableFlashDL", Takes::Nothing, 0, Accept},
    {"DisablePowerSupplyOnClose", Takes::Nothing, 0, Accept},
    {"SuppressEmuUSBDialog", Takes::Nothing, 0, Accept},
    /* the program hands on a first argument "-DisHD..." as it is: nothing to do here */
    {"DisHD", Takes::Text, 0, Accept, true},
    {"SupplyPower", Takes::Number, 1, Accept},
    {"SetCheckModeAfterRead", Takes::Number, 1, Accept},
    {"SetAllowRemoteRead", Takes::Number, 1, Accept},
    {"SetAllowRemoteWrite", Takes::Number, 1, Accept},
    {"SetEnableMemCache", Takes::Number, 1, Accept},
    {"SetAllowFlashCache", Takes::Number, 1, Accept},
    {"SetOnlyFreeMCUDBOnDLLUnload", Takes::Number, 1, Accept},
    {"SetVTrefTmp", Takes::Number, 5500, SetVTrefTmp},
    {"SetSimVTarget", Takes::Number, 0xFFFF, SetSimVTarget},
    {"SimGdbServer", Takes::Number, 65535, SimGdbServer},
    {"SimBitbangServer", Takes::Number, 65535, SimBitbangServer},
    {"SimStamperRun", Takes::Nothing, 0, SimStamperRun},
    {"SetMSGBoxTimeout", Takes::Text, 0, SetMSGBoxTimeout},
    {"Device", Takes::Text, 0, SelectDevice},
    {"ExcludeFlashCacheRange", Takes::Text, 0, ExcludeFlashCacheRange},
    {"SetRXIDCode", Takes::Text, 0, SetRXIDCode},
    {"SelectModule", Takes::Text, 0, SelectModule}, /* its value is checked after the probes are read */
    {"XRelayDevicesXMLPath", Takes::Text, 0, XRelayDevicesXMLPath},
    {"scriptfile", Takes::Text, 0, ScriptFile},
};

// Example: "disHDxyz" matches the prefix entry "DisHD", since only its first five characters are
// compared and case is ignored.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands) {
    std::string_view n = c.prefix ? std::string_view(name).substr(0, strlen(c.name)) : std::string_view(name);
    if (IEquals(n, c.name)) return &c;
  }
  return nullptr;
}

/* "NAME = VALUE" or "NAME VALUE": 0, or negative with err. */
int ExecOne(const std::string& cmd, std::string& err) {
  // A '=' anywhere splits name and value; without one the first space or tab does, and a name
  // alone has an empty value.
  std::string name, value;
  size_t eq = cmd.find('=');
  if (eq != std::string::npos) {
    name = Trim(std::string_view(cmd).substr(0, eq));
    value = Trim(std::string_view(cmd).substr(eq + 1));
  } else {
    size_t sp = cmd.find_first_of(" \t");
    name = Trim(std::string_view(cmd).substr(0, sp));
    value = sp == std::string::npos ? "" : Trim(std::string_view(cmd).substr(sp + 1));
  }
  const Command* command = FindCommand(name);
  // The whole command line is quoted in the error, not just its name.
  if (!command) {
    err = Format("Unknown command \"%s\"", cmd.c_str());
    return -1;
  }
  CommandCall call{name, value};
  // Example: "EnableFlashDL 1" is refused because that command takes no value.
  if (command->takes == Takes::Nothing && !value.empty()) {
    err = Format("Command \"%s\" takes no value", name.c_str());
    return -1;
  }
  // Numbers are parsed into call.number before the handler runs, so handlers of numeric commands
  // read c.number directly.
  if (command->takes == Takes::Number && !NeedNumber(call, command->max, err)) return -1;
  return command->handler(call, err);
}

/* ---- memory helpers -------------------------------------------------------------------- */

int ReadTarget(const char* what, uint32_t addr, uint32_t numBytes, void* data) {
  // Checks run in order: connection, buffer, size up to 256 MiB; the transfer time is charged
  // before the read, so a failed read costs it too.
  if (NeedConnected(what) != 0) return -1;
  if (numBytes && !data) return Fail(Format("%s: no buffer given", what));
  if (numBytes > 0x10000000u)
    return Fail(Format("%s: 0x%X bytes is beyond any target memory", what, numBytes));
  std::string err;
  AccountTransfer(numBytes);
  if (S().target->Read(addr, numBytes, static_cast<uint8_t*>(data), err) != 0) return Fail(err);
  return 0;
}

// Same checks and cost as ReadTarget, in the other direction.
int WriteTarget(const char* what, uint32_t addr, uint32_t numBytes, const void* data) {
  if (NeedConnected(what) != 0) return -1;
  if (numBytes && !data) return Fail(Format("%s: no data given", what));
  if (numBytes > 0x10000000u)
    return Fail(Format("%s: 0x%X bytes is beyond any target memory", what, numBytes));
  std::string err;
  AccountTransfer(numBytes);
  int rc = S().target->Write(addr, numBytes, static_cast<const uint8_t*>(data), err);
  if (rc != 0) return Fail(err);
  return 0;
}

template <typename T>
int ReadUnits(const char* what, uint32_t addr, uint32_t numItems, T* data, uint8_t* status) {
  if (NeedConnected(what) != 0) return -1;
  if (numItems && !data) return Fail(Format("%s: no buffer given", what));
  // 0x4000000 items of 4 bytes is 0x10000000 bytes, so numItems * sizeof(T) fits in 32 bits for
  // every T used here.
  if (numItems > 0x4000000u) return Fail(Format("%s: %u items is beyond any target memory", what, numItems));
  if (addr % sizeof(T)) return Fail(Format("%s: address 0x%08X is not aligned", what, addr));
  AccountTransfer(numItems * sizeof(T));
  std::string err;
  int failed = -1;
  for (uint32_t i = 0; i < numItems; i++) {
    T v{};
    bool ok = S().target->Read(addr + i * sizeof(T), sizeof(T), reinterpret_cast<uint8_t*>(&v), err) == 0;
    // An item that fails to read is returned as zero and marked 1 in status; readable ones are
    // marked 0.
    data[i] = ok ? v : T{};
    if (status) status[i] = ok ? 0 : 1;
    if (!ok && failed < 0) failed = static_cast<int>(i);
  }
  // After all items were tried, a failure reports an error and returns -1; otherwise the count of
  // items read.
  if (failed >= 0) return Fail(err);
  return static_cast<int>(numItems);
}

// Reads or writes n registers one by one. wide selects 64-bit values: a write keeps only the low
// 32 bits, a read zero-extends.
int RegsCommon(const char* what, const uint32_t* idx, void* values, uint8_t* status, uint32_t n, bool write,
               bool wide) {
  if (NeedHalted(what) != 0) return -1;
  if (n && (!idx || !values)) return Fail(Format("%s: no register list given", what));
  // 4096 bounds the lists a caller may pass; the transfer is charged as 4 bytes a register.
  if (n > 4096) return Fail(Format("%s: %u registers is more than any core has", what, n));
  AccountTransfer(n * 4);
  std::string err, first;
  for (uint32_t i = 0; i < n; i++) {
    int rc;
    if (write) {
      uint64_t v = wide ? static_cast<const uint64_t*>(values)[i] : static_cast<const uint32_t*>(values)[i];
      rc = S().target->WriteReg(idx[i], static_cast<uint32_t>(v), err);
    } else {
      uint32_t v = 0;
      rc = S().target->ReadReg(idx[i], v, err);
      if (wide)
        static_cast<uint64_t*>(values)[i] = v;
      else
        static_cast<uint32_t*>(values)[i] = v;
    }
    if (status) status[i] = rc == 0 ? 0 : 1;
    // Every register is tried; the first error message is reported at the end, and status marks
    // each register 0 or 1.
    if (rc != 0 && first.empty()) first = err;
  }
  if (!first.empty()) return Fail(first);
  return 0;
}

// Shared by Go and GoIntDis: the core must be halted before it can be started.
int RunCommon(const char* what) {
  if (NeedHalted(what) != 0) return -1;
  std::string err;
  if (S().target->Go(err) != 0) return Fail(err);
  return 0;
}

/* ---- XRELAY_GetpFunc functions --------------------------------------------------------- */

/* The probe reads the word over the target interface, back to back, while the core runs on:
   each read takes its transfer time, so a change is seen at most one read late. The host's
   request and the answer are one round trip, whatever the wait. */
int WaitWord(uint32_t Addr, uint32_t Mask, uint32_t Value, uint32_t TimeoutUs, uint32_t* pWord) {
  // Logs the call and counts it under its function index before any check, so refused calls count
  // too.
  CALL("0x%08X, 0x%08X, 0x%08X, %u, %p", Addr, Mask, Value, TimeoutUs, static_cast<void*>(pWord));
  Session& s = S();
  s.pfuncCalls[XRELAY_PFUNC_WAIT_WORD]++;
  if (NeedConnected("Wait on target memory") != 0) return call_.Ret(-1);
  if (Addr & 3u) return call_.Ret(Fail(Format("Wait on target memory: address 0x%08X is not aligned", Addr)));
  // Example at 4000 kHz on SWD with a timeout of 100 µs: polls are 11.5 µs apart, so after eight
  // polls at 92 µs the ninth waits 8 µs and the next check returns TIMEOUT.
  const double endUs = s.clock.us + TimeoutUs;
  const double pollUs = TransferUs(4);
  for (;;) {
    uint32_t word = 0;
    std::string err;
    if (s.target->Read(Addr, 4, reinterpret_cast<uint8_t*>(&word), err) != 0) return call_.Ret(Fail(err));
    if (pWord) *pWord = word;
    // A change anywhere under Mask ends the wait first, even when the core has stopped meanwhile;
    // pWord holds the last word read.
    if ((word & Mask) != (Value & Mask)) return call_.Ret(XRELAY_WAIT_CHANGED);
    // A stopped core ends the wait: halted on its own, or faulted with the fault text reported as
    // an error.
    if (!s.target->IsRunning()) {
      std::string fault = s.target->TakeFault();
      if (fault.empty()) return call_.Ret(XRELAY_WAIT_HALTED);
      Fail(fault);
      return call_.Ret(XRELAY_WAIT_FAULTED);
    }
    if (s.clock.us >= endUs) return call_.Ret(XRELAY_WAIT_TIMEOUT);
    // Waiting lets the core run on, so the RAMCode can change the word while the probe polls.
    Spend(std::min(pollUs, endUs - s.clock.us));
  }
}

// The error is reported, but the result is XRELAYARM_ERR_NOT_SUPPORTED rather than -1, so callers
// can tell a missing capability from a failed call.
int FileCaps(const char* what, bool browse) {
  if (NeedOpen(what) != 0) return -1;
  ProbeConfig& p = *CurrentProbe();
  if (!p.fileIo || (browse && !p.fileBrowse)) {
    Fail(Format("%s: the connected probe/ programmer does not support this file function", what));
    return XRELAYARM_ERR_NOT_SUPPORTED;
  }
  return 0;
}

// Needs both the file and the browse capability; returns the fs's count of entries or a reported
// failure.
int FolderList(const char* sFolder, XRELAYARM_FOLDER_ENTRY* paEntries, int MaxEntries) {
  CALL("\"%s\", %p, %d", sFolder ? sFolder : "(null)", static_cast<void*>(paEntries), MaxEntries);
  if (int rc = FileCaps("List folder", true); rc != 0) return call_.Ret(rc);
  std::string err;
  int n = S().fs.List(sFolder, paEntries, MaxEntries, err);
  return call_.Ret(n < 0 ? Fail(err) : n);
}

int FileMove(const char* sOldPath, const char* sNewPath) {
  CALL("\"%s\", \"%s\"", sOldPath ? sOldPath : "(null)", sNewPath ? sNewPath : "(null)");
  if (int rc = FileCaps("Move file", true); rc != 0) return call_.Ret(rc);
  std::string err;
  int rc = S().fs.Move(sOldPath, sNewPath, err);
  return call_.Ret(rc < 0 ? Fail(err) : rc);
}

const void* AlgoInfo(uint32_t Core, uint32_t BankAddr, const uint8_t* pOrganisation) {
  CALL("0x%08X, 0x%08X, %p", Core, BankAddr, static_cast<const void*>(pOrganisation));
  S().pfuncCalls[XRELAY_PFUNC_ALGO_INFO]++;
  // The CFI algorithm answers for a bank it recognises; for the rest the function returns NULL and
  // the bank's loader is used.
  if (const void* cfi = CfiAlgoInfo(Core, BankAddr, pOrganisation)) {
    call_.Note("CFI RAMCode");
    return cfi;
  }
  call_.Note("NULL"); /* no built-in algorithms: every bank has a loader of its own */
  return nullptr;
}

const char* AlgoName(int AlgoNo) {
  CALL("%d", AlgoNo);
  S().pfuncCalls[XRELAY_PFUNC_ALGO_NAME]++;
  // Only algorithm number 1 has a name; every other number gives NULL.
  return call_.RetS(AlgoNo == 1 ? "AT32F425 main flash" : nullptr);
}

/* The RAM-less loader: each call is one round trip, its data a transfer. */
int RamLessDownload(const uint8_t* pImage, uint32_t NumBytes) {
  CALL("%p, %u", static_cast<const void*>(pImage), NumBytes);
  S().pfuncCalls[XRELAY_PFUNC_RAMLESS_DOWNLOAD]++;
  if (NeedConnected("Download RAM-less loader") != 0) return call_.Ret(-1);
  AccountTransfer(NumBytes);
  std::string err;
  return call_.Ret(S().ramless.Download(pImage, NumBytes, err) != 0 ? Fail(err) : 0);
}

int RamLessWrite(const uint8_t* pData, uint32_t Offset, uint32_t NumBytes) {
  CALL("%p, %u, %u", static_cast<const void*>(pData), Offset, NumBytes);
  S().pfuncCalls[XRELAY_PFUNC_RAMLESS_WRITE]++;
  if (NeedConnected("Write RAM-less buffer") != 0) return call_.Ret(-1);
  AccountTransfer(NumBytes);
  std::string err;
  return call_.Ret(S().ramless.Write(pData, Offset, NumBytes, err) != 0 ? Fail(err) : 0);
}

// Unlike the download and write, a call needs a halted core and the simulated chip, since the
// loader runs on it.
int RamLessCall(const char* sFunction, void* pParams, uint32_t NumBytes) {
  CALL("\"%s\", %p, %u", sFunction ? sFunction : "(null)", pParams, NumBytes);
  S().pfuncCalls[XRELAY_PFUNC_RAMLESS_CALL]++;
  if (NeedHalted("Call RAM-less loader") != 0) return call_.Ret(-1);
  AccountTransfer(NumBytes);
  std::string err;
  At32f425* chip = SimChip(S().target.get());
  if (!chip) return call_.Ret(Fail("The RAM-less loader runs only on the simulated chip"));
  int r = S().ramless.Call(*chip, sFunction, pParams, NumBytes, err);
  return call_.Ret(r < 0 ? Fail(err) : r);
}

// Needs an open probe but no connection, so the loader can be closed after the target is gone.
int RamLessClose(void) {
  CALL("%s", "");
  S().pfuncCalls[XRELAY_PFUNC_RAMLESS_CLOSE]++;
  if (NeedOpen("Close RAM-less loader") != 0) return call_.Ret(-1);
  S().ramless.Close();
  return call_.Ret(0);
}

// Counted only, nothing to prepare on the simulated chip; AfterFlash is the same.
int BeforeFlash(void) {
  CALL("%s", "");
  S().pfuncCalls[XRELAY_PFUNC_BEFORE_FLASH]++;
  return call_.Ret(0);
}

int AfterFlash(void) {
  CALL("%s", "");
  S().pfuncCalls[XRELAY_PFUNC_AFTER_FLASH]++;
  return call_.Ret(0);
}

int ScriptTranslate(const char* sScriptFile, void* (*pfAlloc)(uint32_t NumBytes), uint8_t** ppCompiled,
                    uint32_t* pNumBytes) {
  CALL("\"%s\", %p, %p, %p", sScriptFile ? sScriptFile : "(null)", reinterpret_cast<void*>(pfAlloc),
       static_cast<void*>(ppCompiled), static_cast<void*>(pNumBytes));
  // Counted before the checks, so a refused call counts too.
  S().pfuncCalls[XRELAY_PFUNC_SCRIPT_TRANSLATE]++;
  if (!sScriptFile || !pfAlloc || !ppCompiled || !pNumBytes)
    return call_.Ret(Fail("Loader script: translate needs a file, an allocator and two results"));
  *ppCompiled = nullptr;
  *pNumBytes = 0;
  std::string text, err;
  if (!ReadTextFile(sScriptFile, text))
    return call_.Ret(Fail(Format("Loader script: cannot read \"%s\"", sScriptFile)));
  std::vector<uint8_t> compiled;
  if (TranslateScript(text, compiled, err) != 0)
    return call_.Ret(Fail(Format("%s (%s)", err.c_str(), sScriptFile)));
  // The compiled script is copied into memory from the caller's allocator; the caller owns and
  // frees it.
  auto* out = static_cast<uint8_t*>(pfAlloc(static_cast<uint32_t>(compiled.size())));
  if (!out) return call_.Ret(Fail("Loader script: the caller's allocator gave no memory"));
  memcpy(out, compiled.data(), compiled.size());
  *ppCompiled = out;
  *pNumBytes = static_cast<uint32_t>(compiled.size());
  return call_.Ret(0);
}

int ScriptLoad(const uint8_t* pCompiled, uint32_t NumBytes) {
  CALL("%p, %u", static_cast<const void*>(pCompiled), NumBytes);
  Session& s = S();
  s.pfuncCalls[XRELAY_PFUNC_SCRIPT_LOAD]++;
  Script script;
  std::string err;
  if (script.Load(pCompiled, NumBytes, err) != 0) return call_.Ret(Fail(err));
  // Handles start at 1 and only grow, so an unloaded handle is never handed out again in this
  // session.
  int handle = s.nextScript++;
  s.scripts[handle] = std::move(script);
  return call_.Ret(handle);
}

int ScriptUnload(int Handle) {
  CALL("%d", Handle);
  S().pfuncCalls[XRELAY_PFUNC_SCRIPT_UNLOAD]++;
  if (S().scripts.erase(Handle) == 0)
    return call_.Ret(Fail(Format("Loader script: no script %d loaded", Handle)));
  return call_.Ret(0);
}

// Reports an unknown handle itself, so callers only return -1.
const Script* FindScript(int handle) {
  auto it = S().scripts.find(handle);
  if (it == S().scripts.end()) {
    Fail(Format("Loader script: no script %d loaded", handle));
    return nullptr;
  }
  return &it->second;
}

int ScriptHasFunc(int Handle, const char* sFunction) {
  CALL("%d, \"%s\"", Handle, sFunction ? sFunction : "(null)");
  S().pfuncCalls[XRELAY_PFUNC_SCRIPT_HAS_FUNC]++;
  const Script* script = FindScript(Handle);
  if (!script) return call_.Ret(-1);
  // A missing function name answers 0, like a function the script does not have.
  return call_.Ret(sFunction && script->HasFunction(sFunction) ? 1 : 0);
}

int ScriptCall(int Handle, const char* sFunction, int32_t* pResult) {
  CALL("%d, \"%s\", %p", Handle, sFunction ? sFunction : "(null)", static_cast<void*>(pResult));
  S().pfuncCalls[XRELAY_PFUNC_SCRIPT_CALL]++;
  if (!sFunction || !pResult)
    return call_.Ret(Fail("Loader script: call needs a function name and a result"));
  const Script* script = FindScript(Handle);
  if (!script) return call_.Ret(-1);
  std::string err;
  // The script's writes go through WriteTarget, so each needs a connection, costs transfer time
  // and reports its own error.
  auto write = [](uint32_t addr, unsigned size, uint32_t value, std::string&) {
    return WriteTarget("Loader script", addr, size, &value); /* reports its own failure */
  };
  int32_t result = 0;
  // An empty err means the failure was a write already reported, so it is not reported twice.
  if (script->Call(sFunction, write, result, err) != 0) return call_.Ret(err.empty() ? -1 : Fail(err));
  *pResult = result;
  // The result value goes to the log beside the return code.
  call_.Note(Format("0 (result %d)", result));
  return 0;
}

int LoaderDesc(int DeviceIndex, uint32_t BankAddr, uint32_t Flags, const char* sLoaderName,
               XRELAYARM_LOADER_DESC* pDesc) {
  CALL("%d, 0x%08X, %u, \"%s\", %p", DeviceIndex, BankAddr, Flags, sLoaderName ? sLoaderName : "(null)",
       static_cast<void*>(pDesc));
  if (!pDesc) return call_.Ret(Fail("Loader information: no descriptor given"));
  // The caller fills SizeOfStruct; a smaller record is refused before the database is read.
  if (pDesc->SizeOfStruct < sizeof(XRELAYARM_LOADER_DESC))
    return call_.Ret(Fail(Format("Loader information: descriptor size %u, expected %zu", pDesc->SizeOfStruct,
                                 sizeof(XRELAYARM_LOADER_DESC))));
  if (LoadDb() != 0) return call_.Ret(-1);
  std::string err;
  if (S().db.GetLoaderDesc(DeviceIndex, BankAddr, sLoaderName, *pDesc, err) != 0) return call_.Ret(Fail(err));
  return call_.Ret(0);
}

int DbWarning(int Index, char* sBuf, int BufSize) {
  CALL("%d, %p, %d", Index, static_cast<void*>(sBuf), BufSize);
  if (LoadDb() != 0) return call_.Ret(-1);
  const auto& w = S().db.Warnings();
  // An index past the list is -1 without an error, so a caller can count warnings by asking until
  // -1.
  if (Index < 0 || static_cast<size_t>(Index) >= w.size()) return call_.Ret(-1);
  CopyText(sBuf, BufSize, w[static_cast<size_t>(Index)]);
  // 1 when the warning came from the database's cache, 0 otherwise.
  return call_.Ret(S().db.IsWarningCached(static_cast<size_t>(Index)) ? 1 : 0);
}

// The query itself lives in QueryFlashBank; this entry point only checks the record and loads the
// database.
int FlashBankQuery(int DeviceIndex, uint32_t BankAddr, uint32_t Flags, XRELAY_FLASH_BANK_QUERY* pInfo) {
  CALL("%d, 0x%08X, %u, %p", DeviceIndex, BankAddr, Flags, static_cast<void*>(pInfo));
  if (!pInfo) return call_.Ret(Fail("Flash bank query: no record given"));
  if (LoadDb() != 0) return call_.Ret(-1);
  std::string err;
  if (QueryFlashBank(S().db, DeviceIndex, BankAddr, *pInfo, err) != 0) return call_.Ret(Fail(err));
  return call_.Ret(0);
}

} // namespace

/* The simulated core as the GDB server drives it, beside the entry points it calls. */
bool xr::SimIsConnected() {
  // Each of these Sim functions takes the library lock itself, since the GDB server calls them
  // from a thread of its own.
  LOCKED;
  return S().open && !S().lost && S().connected;
}

int xr::SimStep(std::string& err) {
  LOCKED;
  // NeedHalted reports through Fail; the text is passed back to the server as err.
  if (NeedHalted("Step") != 0) {
    err = S().lastError;
    return -1;
  }
  At32f425* chip = SimChip(S().target.get());
  if (!chip) {
    err = "Step: the probe reaches its target through a GDB server";
    return -1;
  }
  return chip->Step(err);
}

// Returns the back end's halted answer, or -1 without a connection; a fault the core took is
// handed out once, reported and returned in fault.
int xr::SimPoll(std::string& fault) {
  LOCKED;
  if (NeedConnected("IsHalted") != 0) return -1;
  int halted = S().target->PollHalted();
  fault = S().target->TakeFault();
  if (!fault.empty()) Fail(fault);
  return halted;
}

std::string xr::SimLastError() {
  LOCKED;
  return S().lastError;
}

/* ======================================================================================== */

extern "C" {

int XRELAYARM_GetDLLVersion(void) {
  CALL("%s", "");
  return call_.Ret(kVersion);
}

const char* XRELAYARM_GetCompileDateTime(void) {
  CALL("%s", "");
  // The build's date and time from the compiler, a literal that lives as long as the library.
  return call_.RetS(__DATE__ " " __TIME__);
}

int XRELAYARM_ExecCommand(const char* sIn, char* sError, int BufferSize) {
  CALL("\"%s\", %p, %d", sIn ? sIn : "(null)", static_cast<void*>(sError), BufferSize);
  // The buffer is emptied first, so after success it holds an empty string.
  CopyText(sError, BufferSize, "");
  std::string err;
  // Leading and trailing blanks of the command are removed before ExecOne splits it.
  int rc = sIn ? ExecOne(Trim(sIn), err) : (err = "No command given", -1);
  if (rc != 0) {
    CopyText(sError, BufferSize, err);
    // A failing command is reported to the error-out handler and the log as well as written to
    // sError.
    Fail(err);
  }
  return call_.Ret(rc);
}

void XRELAYARM_SetErrorOutHandler(XRELAYARM_LOG_FUNC* pfErrorOut) {
  CALL("%p", reinterpret_cast<void*>(pfErrorOut));
  S().errorOut = pfErrorOut;
}

// Takes the lock without CALL: the log is being changed, and the call is logged by hand below once
// the new file is open.
void XRELAYARM_SetLogFile(const char* sFilename) {
  LOCKED;
  Session& s = S();
  if (s.log) {
    fclose(s.log);
    s.log = nullptr;
  }
  // A null or empty name just stops logging.
  if (sFilename && *sFilename) {
    s.log = fopen(sFilename, "a");
    if (!s.log) {
      Fail(Format("Could not open the log file \"%s\"", sFilename));
      return;
    }
    // The header turns the version number into its text: 79205 gives 7, 92 and the fifth letter,
    // "V7.92e".
    fprintf(s.log, "X-Relay probe library V%d.%02d%c log started\n", kVersion / 10000, kVersion / 100 % 100,
            'a' + kVersion % 100 - 1);
    // A temporary: it is destroyed at the end of this statement and writes this call's line into
    // the new log.
    CallLog(__func__, Format("\"%s\"", sFilename));
  }
}

char XRELAYARM_IsOpen(void) {
  CALL("%s", "");
  Session& s = S();
  // A probe whose link was lost counts as closed here, although it stays open until Close.
  return static_cast<char>(call_.Ret(s.open && !s.lost ? 1 : 0));
}

void XRELAYARM_Close(void) {
  CALL("%s", "");
  // Closing when no probe is open does nothing.
  if (S().open) CloseProbe();
}

int XRELAYARM_GetHWStatus(XRELAYARM_HW_STATUS* pStat) {
  CALL("%p", static_cast<void*>(pStat));
  if (!pStat) return call_.Ret(Fail("GetHWStatus: no status record given"));
  // Passes false so a voltage monitor on another thread does not run the core; the core's thread
  // catches up at its next call.
  if (NeedOpen("GetHWStatus", false) != 0) return call_.Ret(-1); /* polled by a thread of its own */
  if (!SimChip(S().target.get()))
    return call_.Ret(XRELAYARM_ERR_NOT_SUPPORTED); /* a GDB server tells no supply */
  // Reads the configuration's text too, since two quick writes may share a time.
  RefreshVTarget(true);
  memset(pStat, 0, sizeof *pStat);
  pStat->VTarget = static_cast<uint16_t>(S().vtargetMv);
  // The signal levels are reported high; only the voltage follows the simulated supply.
  pStat->tres = 1;
  pStat->trst = 1;
  pStat->tms = 1;
  call_.Note(Format("0 (VTarget = %u mV)", pStat->VTarget));
  return 0;
}

int XRELAYARM_SelectUSB(int Port) {
  CALL("%d", Port);
  // The probe list is read first so the port can be checked against it.
  if (LoadProbes() != 0) return call_.Ret(-1);
  if (Port < 0 || Port >= static_cast<int>(S().probes.size()))
    return call_.Ret(Fail(Format("No probe found at USB port %d", Port)));
  // Checked after the port, so a wrong port is reported even while a probe is open.
  if (S().open) return call_.Ret(Fail("Close the open probe before selecting another one"));
  S().selectedPort = Port;
  // A port selection replaces any SelectIP host, which OpenProbe would otherwise prefer.
  S().selectedIp.clear();
  return call_.Ret(0);
}

int XRELAYARM_EMU_SelectByUSBSN(uint32_t SerialNo) {
  CALL("%u", SerialNo);
  if (LoadProbes() != 0) return call_.Ret(-1);
  for (size_t i = 0; i < S().probes.size(); i++) {
    if (S().probes[i].serialNo == SerialNo) {
      // Selecting the probe that is already open is allowed and changes nothing.
      if (S().open && S().probe != static_cast<int>(i))
        return call_.Ret(Fail("Close the open probe before selecting another one"));
      S().selectedPort = static_cast<int>(i);
      S().selectedIp.clear();
      return call_.Ret(static_cast<int>(i));
    }
  }
  // The probes that are there, so that a line script's wrong number is seen at once.
  std::string there;
  for (const auto& probe : S().probes)
    there += (there.empty() ? "" : ", ") + std::to_string(probe.serialNo);
  Fail(Format("No probe with S/N %u found (%s)", SerialNo,
              there.empty() ? "no probe is connected" : ("probes connected: " + there).c_str()));
  return call_.Ret(-1);
}

int XRELAYARM_EMU_GetProbeList(XRELAYARM_PROBE_INFO* paInfo, int MaxInfos) {
  CALL("%p, %d", static_cast<void*>(paInfo), MaxInfos);
  if (LoadProbes() != 0) return call_.Ret(-1);
  const auto& probes = S().probes;
  // Fills at most MaxInfos records, and none with a null array, but returns how many probes there
  // are, so a caller can ask for the count first.
  for (size_t i = 0; i < probes.size() && paInfo != nullptr && static_cast<int>(i) < MaxInfos; i++) {
    XRELAYARM_PROBE_INFO& info = paInfo[i];
    info = XRELAYARM_PROBE_INFO{};
    info.SerialNo = probes[i].serialNo;
    info.Port = static_cast<int>(i);
    const bool gdb = !probes[i].gdbServer.empty();
    CopyText(info.acKind, static_cast<int>(sizeof(info.acKind)), gdb ? "GDB server" : "simulated");
    CopyText(info.acTarget, static_cast<int>(sizeof(info.acTarget)),
             gdb ? probes[i].gdbServer : probes[i].device);
    CopyText(info.acNickname, static_cast<int>(sizeof(info.acNickname)), probes[i].nickname);
  }
  return call_.Ret(static_cast<int>(probes.size()));
}

int XRELAYARM_SelectIP(const char* sHost, int Port) {
  CALL("\"%s\", %d", sHost ? sHost : "(null)", Port);
  /* HOST:PORT of a GDB remote server, or the host with the port apart */
  std::string where = sHost ? Trim(sHost) : "";
  // A port of 0 or less leaves the host as given, which may already carry ":PORT".
  if (Port > 0) where += ":" + std::to_string(Port);
  if (S().open) return call_.Ret(Fail("Close the open probe before selecting another one"));
  S().selectedIp =
      where.empty() ? "?" : where; /* a wrong one fails the opening too, never opens another probe */
  // A host without a port is refused unless OpenOcdChild::Names accepts the name.
  if (where.find(':') == std::string::npos && !OpenOcdChild::Names(where))
    return call_.Ret(Fail(
        Format("Cannot connect to \"%s\" over TCP/IP: give the GDB server as HOST:PORT", where.c_str())));
  return call_.Ret(0);
}

// Opens the selected probe, or reports success for one already open; returns NULL on success, else
// the error text.
const char* XRELAYARM_OpenEx(XRELAYARM_LOG_FUNC* pfLog, XRELAYARM_LOG_FUNC* pfErrorOut) {
  CALL("%p, %p", reinterpret_cast<void*>(pfLog), reinterpret_cast<void*>(pfErrorOut));
  Session& s = S();
  // A null error handler keeps the one set before; the log handler is always replaced.
  if (pfErrorOut) s.errorOut = pfErrorOut;
  s.logOut = pfLog;
  if (s.open && !s.lost) return call_.RetS(nullptr);
  // A probe whose link was lost is closed and opened again from scratch.
  if (s.open) CloseProbe();
  if (OpenProbe() != 0) {
    s.openError = s.lastError;
    // The error is copied into the session so the returned pointer stays valid after this call.
    return call_.RetS(s.openError.c_str());
  }
  if (s.logOut && !SimChip(s.target.get()))
    s.logOut(Format("Connected to GDB server at %s", CurrentProbe()->gdbServer.c_str()).c_str());
  else if (s.logOut)
    s.logOut(Format("Connected to probe S/N %u (simulated)", CurrentProbe()->serialNo).c_str());
  // A simulated probe whose configuration names a GDB port starts its server at once; if it
  // cannot, the open is undone and reported.
  if (std::string err; SimChip(s.target.get()) && CurrentProbe()->gdbPort &&
                       StartGdbServer(static_cast<int>(CurrentProbe()->gdbPort), err) != 0) {
    Fail(err);
    CloseProbe();
    s.openError = s.lastError;
    return call_.RetS(s.openError.c_str());
  }
  return call_.RetS(nullptr);
}

int XRELAYARM_GetSN(void) {
  CALL("%s", "");
  if (NeedOpen("GetSN") != 0) return call_.Ret(-1);
  return call_.Ret(static_cast<int>(CurrentProbe()->serialNo));
}

int XRELAYARM_GetFirmwareString(char* sBuffer, int BufferSize) {
  CALL("%p, %d", static_cast<void*>(sBuffer), BufferSize);
  if (!sBuffer || BufferSize <= 0) return call_.Ret(Fail("GetFirmwareString: no buffer given"));
  // The buffer is emptied before the open check, so a failing call leaves an empty string.
  sBuffer[0] = 0;
  if (NeedOpen("GetFirmwareString") != 0) return call_.Ret(-1);
  CopyText(sBuffer, BufferSize, CurrentProbe()->firmware);
  // The length actually written, after CopyText cut the text to the buffer.
  return call_.Ret(static_cast<int>(strlen(sBuffer)));
}

int XRELAYARM_EMU_GetProductId(void) {
  CALL("%s", "");
  if (NeedOpen("EMU_GetProductId") != 0) return call_.Ret(-1);
  return call_.Ret(CurrentProbe()->productId);
}

int XRELAYARM_EMU_HasCapEx(int CapEx) {
  CALL("%d", CapEx);
  // A failed check returns 0, meaning "no capability", not -1.
  if (NeedOpen("EMU_HasCapEx") != 0) return call_.Ret(0);
  ProbeConfig& p = *CurrentProbe();
  // Only the file I/O and file browse capabilities can be present; every other one answers 0.
  int has = CapEx == XRELAYARM_CAP_EX_FILE_IO       ? p.fileIo
            : CapEx == XRELAYARM_CAP_EX_FILE_BROWSE ? p.fileBrowse
                                                    : 0;
  return call_.Ret(has ? 1 : 0);
}

int XRELAYARM_GetFeatureString(char* sBuffer, int BufferSize) {
  CALL("%p, %d", static_cast<void*>(sBuffer), BufferSize);
  if (!sBuffer || BufferSize <= 0) return call_.Ret(Fail("GetFeatureString: no buffer given"));
  sBuffer[0] = 0;
  if (NeedOpen("GetFeatureString") != 0) return call_.Ret(-1);
  CopyText(sBuffer, BufferSize, "FlashDL, FlashBP, GDB");
  return call_.Ret(static_cast<int>(strlen(sBuffer)));
}

int XRELAYARM_GetConfigData(int* pIRPre, int* pDRPre) {
  CALL("%p, %p", static_cast<void*>(pIRPre), static_cast<void*>(pDRPre));
  if (!pIRPre || !pDRPre) return call_.Ret(Fail("GetConfigData: no result variables given"));
  if (NeedOpen("GetConfigData") != 0) return call_.Ret(-1);
  *pIRPre = S().irPre;
  *pDRPre = S().drPre;
  return call_.Ret(0);
}

int XRELAYARM_ReadEmuConfigMem(uint8_t* pData, uint32_t Offset, uint32_t NumBytes) {
  CALL("%p, %u, %u", static_cast<void*>(pData), Offset, NumBytes);
  if (NumBytes && !pData) return call_.Ret(Fail("ReadEmuConfigMem: no buffer given"));
  // Written so that Offset + NumBytes cannot overflow. Example: Offset 250 allows at most 6 bytes.
  if (Offset > 256 || NumBytes > 256 - Offset)
    return call_.Ret(Fail(
        Format("ReadEmuConfigMem: 0x%X bytes at %u leave the 256-byte configuration", NumBytes, Offset)));
  if (NeedOpen("ReadEmuConfigMem") != 0) return call_.Ret(-1);
  uint8_t mem[256];
  // An unset configuration reads as 0xFF; the nickname, when there is one, takes bytes 80 to 111,
  // zero-padded and cut to 31 characters.
  memset(mem, 0xFF, sizeof mem);
  const std::string& nick = CurrentProbe()->nickname;
  if (!nick.empty()) {
    memset(mem + 80, 0, 32);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): 31 bytes at most into 32 zeroed ones
    memcpy(mem + 80, nick.data(), std::min<size_t>(nick.size(), 31));
  }
  if (NumBytes) memcpy(pData, mem + Offset, NumBytes);
  return call_.Ret(0);
}

int XRELAYARM_INDICATORS_SetState(const XRELAYARM_INDICATOR_STATE* paStates, int NumStates) {
  CALL("%p, %d", static_cast<const void*>(paStates), NumStates);
  // Up to 64 states; they are stored and shown nowhere else.
  if (NumStates < 0 || NumStates > 64 || (NumStates && !paStates))
    return call_.Ret(Fail("INDICATORS_SetState: invalid state list"));
  if (NeedOpen("INDICATORS_SetState") != 0) return call_.Ret(-1);
  S().indicators.assign(paStates, paStates + NumStates);
  return call_.Ret(0);
}

/* ---- interface ------------------------------------------------------------------------- */

int XRELAYARM_TIF_Select(int Interface) {
  CALL("%d", Interface);
  if (NeedOpen("TIF_Select") != 0) return call_.Ret(-1);
  if (Interface != XRELAYARM_TIF_JTAG && Interface != XRELAYARM_TIF_SWD && Interface != XRELAYARM_TIF_FINE &&
      Interface != XRELAYARM_TIF_CJTAG)
    return call_.Ret(Fail(Format("Unknown target interface %d", Interface)));
  // Choosing an interface drops the connection, even when it is the same one; Connect must follow.
  S().tif = Interface;
  S().connected = false;
  return call_.Ret(0);
}

int XRELAYARM_SetSpeed(uint32_t Speed) {
  CALL("%u", Speed);
  if (NeedOpen("SetSpeed") != 0) return call_.Ret(-1);
  Session& s = S();
  if (Speed == XRELAYARM_SPEED_ADAPTIVE) {
    /* A probe without adaptive clocking keeps its fixed speed; GetSpeed tells which it is. */
    if (CurrentProbe()->adaptive) s.adaptive = true;
    return call_.Ret(0);
  }
  // 0 kHz is refused, while XRELAYARM_SPEED_ADAPTIVE is handled above.
  if (Speed == 0) return call_.Ret(Fail("SetSpeed: a speed of 0 kHz"));
  s.adaptive = false;
  s.speedKHz = Speed;
  return call_.Ret(0);
}

int XRELAYARM_SetMaxSpeed(void) {
  CALL("%s", "");
  if (NeedOpen("SetMaxSpeed") != 0) return call_.Ret(-1);
  S().adaptive = false;
  S().speedKHz = CurrentProbe()->maxSpeedKHz;
  return call_.Ret(0);
}

int XRELAYARM_GetSpeed(void) {
  CALL("%s", "");
  // -2 means no probe, -1 adaptive clocking; otherwise the speed, capped at the probe's maximum.
  if (NeedOpen("GetSpeed") != 0) return call_.Ret(-2);
  return call_.Ret(S().adaptive ? -1 : static_cast<int>(EffectiveSpeed()));
}

int XRELAYARM_ConfigJTAG(int IRPre, int DRPre) {
  CALL("%d, %d", IRPre, DRPre);
  // The position is checked before the probe is touched, so an invalid one costs no round trip.
  if (IRPre < 0 || DRPre < 0 || IRPre > 1024 || DRPre > XRELAYARM_MAX_JTAG_DEVICES)
    return call_.Ret(
        Fail(Format("ConfigJTAG: invalid chain position (IRPre = %d, DRPre = %d)", IRPre, DRPre)));
  if (NeedOpen("ConfigJTAG") != 0) return call_.Ret(-1);
  S().irPre = IRPre;
  S().drPre = DRPre;
  S().chainPosSet = true;
  return call_.Ret(0);
}

int XRELAYARM_JTAG_ConfigDevices(uint32_t NumDevices, const XRELAYARM_JTAG_DEVICE_CONF* paConf) {
  CALL("%u, %p", NumDevices, static_cast<const void*>(paConf));
  if (NumDevices > XRELAYARM_MAX_JTAG_DEVICES || (NumDevices && !paConf))
    return call_.Ret(Fail("JTAG_ConfigDevices: invalid device list"));
  if (NeedOpen("JTAG_ConfigDevices") != 0) return call_.Ret(-1);
  Session& s = S();
  s.chain.assign(paConf, paConf + NumDevices);
  s.chainNames.clear();
  // A record must be the 20-byte size or the full struct size; on a bad size the call fails with
  // the records before it already copied.
  for (auto& c : s.chain) {
    if (c.SizeOfStruct != 20 && c.SizeOfStruct != sizeof(XRELAYARM_JTAG_DEVICE_CONF))
      return call_.Ret(Fail(Format("JTAG_ConfigDevices: record size %u", c.SizeOfStruct)));
    s.chainNames.push_back(c.sName ? c.sName : "");
  }
  // The names are copied and pointed to only after the vector of names stops growing, so the
  // pointers stay valid and the caller's strings need not live on.
  for (size_t i = 0; i < s.chain.size(); i++)
    s.chain[i].sName = s.chainNames[i].c_str();
  return call_.Ret(0);
}

uint32_t XRELAYARM_JTAG_GetDeviceId(uint32_t DeviceIndex) {
  CALL("%u", DeviceIndex);
  if (NeedOpen("JTAG_GetDeviceId") != 0) return call_.RetU(0);
  auto scan = Scan();
  // A device past the end of the scan, or none without supply, has ID 0.
  return call_.RetU(DeviceIndex < scan.size() ? scan[DeviceIndex].id : 0);
}

int XRELAYARM_JTAG_GetDeviceInfo(uint32_t DeviceIndex, char* sName, int BufferSize) {
  CALL("%u, %p, %d", DeviceIndex, static_cast<void*>(sName), BufferSize);
  CopyText(sName, BufferSize, "");
  if (NeedOpen("JTAG_GetDeviceInfo") != 0) return call_.Ret(-1);
  auto scan = Scan();
  if (DeviceIndex >= scan.size())
    return call_.Ret(Fail(Format("No JTAG device #%u in the chain", DeviceIndex)));
  CopyText(sName, BufferSize, scan[DeviceIndex].name);
  // The result is the device's IR length; the name goes to sName.
  return call_.Ret(static_cast<int>(scan[DeviceIndex].irLen));
}

int XRELAYARM_GetIdData(XRELAYARM_ID_DATA* pIdData) {
  CALL("%p", static_cast<void*>(pIdData));
  if (!pIdData) return call_.Ret(Fail("GetIdData: no record given"));
  // The record is zeroed before the open check, so a failure leaves it empty.
  memset(pIdData, 0, sizeof *pIdData);
  if (NeedOpen("GetIdData") != 0) return call_.Ret(-1);
  auto scan = Scan(); /* empty without supply: nothing answers */
  pIdData->NumDevices = static_cast<int32_t>(scan.size());
  for (size_t i = 0; i < scan.size(); i++) {
    pIdData->aId[i] = scan[i].id;
    pIdData->aIRLen[i] = static_cast<uint8_t>(scan[i].irLen);
    // ScanLen adds up the IR lengths of all devices in the scan.
    pIdData->ScanLen += scan[i].irLen;
  }
  pIdData->CoreId = CoreIdOf(scan);
  return call_.Ret(0);
}

int XRELAYARM_StoreCmd(uint8_t Cmd) {
  CALL("%u", Cmd);
  if (NeedOpen("StoreCmd") != 0) return call_.Ret(-1);
  // A command is counted as 4 bits; StoreData adds the bits given. Both return the bits queued so
  // far.
  S().queuedBits += 4;
  return call_.Ret(static_cast<int>(S().queuedBits));
}

int XRELAYARM_StoreData(const uint32_t* pData, int NumBits) {
  CALL("%p, %d", static_cast<const void*>(pData), NumBits);
  if (!pData || NumBits < 1 || NumBits > 32) return call_.Ret(Fail("StoreData: 1..32 bits of data expected"));
  if (NeedOpen("StoreData") != 0) return call_.Ret(-1);
  S().queuedBits += static_cast<uint32_t>(NumBits);
  return call_.Ret(static_cast<int>(S().queuedBits));
}

int XRELAYARM_WriteBits(void) {
  CALL("%s", "");
  if (NeedOpen("WriteBits") != 0) return call_.Ret(-1);
  // Example: a command and 32 data bits make 36 bits, charged as 5 bytes; the queue then starts
  // over.
  AccountTransfer((S().queuedBits + 7) / 8);
  S().queuedBits = 0;
  return call_.Ret(0);
}

/* ---- core and reset -------------------------------------------------------------------- */

int XRELAYARM_CORE_Select(uint32_t Core) {
  CALL("0x%08X", Core);
  // Any value up to family 22 is accepted without an open probe; Connect checks whether the target
  // has such a core.
  if (Core > 0x16FFFFFFu) return call_.Ret(Fail(Format("CORE_Select: unknown core 0x%08X", Core)));
  S().core = Core;
  return call_.Ret(0);
}

int XRELAYARM_Connect(void) {
  CALL("%s", "");
  if (NeedOpen("Connect") != 0) return call_.Ret(-1);
  Session& s = S();
  // Checks in order: supply, interface, selected core class, then a core at the JTAG position; the
  // GDB back end skips the last one since its scan is empty.
  if (s.vtargetMv < kMinVTargetMv)
    return call_.Ret(
        Fail(Format("Could not connect: target voltage too low (VTarget = %u mV)", s.vtargetMv)));
  if (s.tif == XRELAYARM_TIF_FINE)
    return call_.Ret(Fail("Could not connect: the target does not answer on FINE"));
  if (s.core && !CoreClass(s.core))
    return call_.Ret(Fail(
        Format("Could not connect: no %s core found, the target has a Cortex-M4", CoreName(s.core).c_str())));
  if (SimChip(s.target.get()) && CoreIndex(Scan()) < 0)
    return call_.Ret(Fail(Format("Could not connect: no Cortex-M core at the configured JTAG chain position "
                                 "(IRPre = %d, DRPre = %d)",
                                 s.irPre, s.drPre)));
  s.connected = true;
  // A successful connect clears the error flag that XRELAYARM_HasError reads; the handshake is
  // charged as 64 bytes.
  s.hasError = false;
  AccountTransfer(64);
  return call_.Ret(0);
}

uint32_t XRELAYARM_GetId(void) {
  CALL("%s", "");
  // Without an open, live and connected probe the ID is 0, without an error.
  if (!S().open || !S().connected || S().lost) return call_.RetU(0);
  return call_.RetU(CoreIdOf(Scan()));
}

int XRELAYARM_GetDeviceFamily(void) {
  CALL("%s", "");
  // Connected, the selected core's family is reported, else 14; without a connection only a
  // selected core gives a family.
  if (S().open && S().connected) return call_.Ret(S().core ? static_cast<int>(S().core >> 24) : 14);
  if (S().core) return call_.Ret(static_cast<int>(S().core >> 24));
  return call_.Ret(Fail("GetDeviceFamily: no core selected or connected"));
}

int XRELAYARM_Core2CoreName(uint32_t Core, char* sBuffer, int BufferSize) {
  CALL("0x%08X, %p, %d", Core, static_cast<void*>(sBuffer), BufferSize);
  if (!sBuffer || BufferSize <= 0) return call_.Ret(Fail("Core2CoreName: no buffer given"));
  std::string n = CoreName(Core);
  CopyText(sBuffer, BufferSize, n);
  return call_.Ret(static_cast<int>(strlen(sBuffer)));
}

int XRELAYARM_SetEndian(int BigEndian) {
  CALL("%d", BigEndian);
  if (BigEndian != 0 && BigEndian != 1)
    return call_.Ret(Fail(Format("SetEndian: invalid value %d", BigEndian)));
  // Returns the previous setting; only little endian (0) is accepted.
  int prev = S().endian;
  if (BigEndian) return call_.Ret(Fail("SetEndian: the Cortex-M4 target is little endian only"));
  S().endian = BigEndian;
  return call_.Ret(prev);
}

int XRELAYARM_MeasureCPUSpeedEx(uint32_t RAMAddr, int PreserveMem, int AllowFail) {
  CALL("0x%08X, %d, %d", RAMAddr, PreserveMem, AllowFail);
  /* The probe stops a running core for the measurement and lets it go on afterwards; the
     measuring loop runs in the RAM given, which it leaves as it was. */
  if (NeedConnected("MeasureCPUSpeed") != 0) return call_.Ret(-1);
  ProbeConfig& p = *CurrentProbe();
  // A probe that cannot measure answers 0 as its clock and reports no error.
  if (!p.canMeasureClock) return call_.Ret(0); /* not supported on this probe */
  // AllowFail turns a failed measurement into a result of 0 without an error.
  auto cannot = [&](const std::string& text) { return AllowFail ? 0 : Fail(text); };
  // The 64 bytes at RAMAddr must be RAM.
  if (!S().target->IsRam(RAMAddr, 64))
    return call_.Ret(
        cannot(Format("Failed to measure CPU speed: no RAM for the measurement at 0x%08X", RAMAddr)));
  // The measurement costs 2000 µs of virtual time, during which a running core runs on.
  Spend(2000); /* the measuring loop */
  if (p.clockMeasureFails)
    return call_.Ret(cannot("Failed to measure CPU speed: the measuring loop did not stop"));
  return call_.Ret(static_cast<int>(S().target->CpuClockHz()));
}

int XRELAYARM_MeasureCPUSpeed(uint32_t RAMAddr, int PreserveMem) {
  return XRELAYARM_MeasureCPUSpeedEx(RAMAddr, PreserveMem, 0);
}

int XRELAYARM_Halt(void) {
  CALL("%s", "");
  if (NeedConnected("Halt") != 0) return call_.Ret(-1);
  std::string err;
  if (S().target->Halt(err) != 0) return call_.Ret(Fail(err));
  return call_.Ret(0);
}

int XRELAYARM_IsHalted(void) {
  CALL("%s", "");
  std::string fault;
  // Through SimPoll, which takes the library lock a second time.
  return call_.Ret(SimPoll(fault));
}

int XRELAYARM_Go(void) {
  CALL("%s", "");
  return call_.Ret(RunCommon("Go"));
}

int XRELAYARM_GoIntDis(void) {
  // The core must be halted first, as for Go.
  CALL("%s", "");
  /* No interrupt source is simulated: running with interrupts masked is the same run. */
  return call_.Ret(RunCommon("GoIntDis"));
}

int XRELAYARM_SetBP(uint32_t BPIndex, uint32_t Addr) {
  CALL("%u, 0x%08X", BPIndex, Addr);
  if (NeedConnected("SetBP") != 0) return call_.Ret(-1);
  std::string err;
  // The back end checks the index and address.
  if (S().target->SetBreakpoint(BPIndex, Addr, err) != 0) return call_.Ret(Fail(err));
  return call_.Ret(0);
}

int XRELAYARM_HasError(void) {
  CALL("%s", "");
  return call_.Ret(S().hasError ? 1 : 0);
}

static int DoReset(const char* what, bool halt) {
  if (NeedConnected(what) != 0) return -1;
  Session& s = S();
  std::string err;
  // Reset with or without halt; resetDelay milliseconds are added to the virtual clock afterwards,
  // e.g. 50 ms moves it by 50000 µs.
  if (s.target->Reset(halt, err) != 0) return Fail(err);
  s.clock.us += s.resetDelay * 1000.0;
  return 0;
}

int XRELAYARM_Reset(void) {
  CALL("%s", "");
  return call_.Ret(DoReset("Reset", true));
}

int XRELAYARM_ResetNoHalt(void) {
  CALL("%s", "");
  return call_.Ret(DoReset("ResetNoHalt", false));
}

int XRELAYARM_ResetPullsRESET(int OnOff) {
  CALL("%d", OnOff);
  // Stored and returned; the previous setting is the result.
  int prev = S().resetPullsReset;
  S().resetPullsReset = OnOff ? 1 : 0;
  return call_.Ret(prev);
}

int XRELAYARM_SetResetType(int ResetType) {
  CALL("%d", ResetType);
  // Types and delays are stored only; the delay is added by DoReset.
  if (ResetType < 0 || ResetType > 0xFF)
    return call_.Ret(Fail(Format("SetResetType: invalid type %d", ResetType)));
  int prev = S().resetType;
  S().resetType = ResetType;
  return call_.Ret(prev);
}

int XRELAYARM_SetResetDelay(int Delay) {
  CALL("%d", Delay);
  if (Delay < 0 || Delay > 0xFFFF)
    return call_.Ret(Fail(Format("SetResetDelay: invalid delay %d ms", Delay)));
  int prev = S().resetDelay;
  S().resetDelay = Delay;
  return call_.Ret(prev);
}

int XRELAYARM_SetRESET(void) {
  CALL("%s", "");
  if (NeedOpen("SetRESET") != 0) return call_.Ret(-1);
  std::string err;
  /* leaving reset starts the application */
  if (S().resetHeld && S().target->Reset(false, err) != 0) return call_.Ret(Fail(err));
  S().resetHeld = false;
  return call_.Ret(0);
}

int XRELAYARM_ClrRESET(void) {
  CALL("%s", "");
  if (NeedOpen("ClrRESET") != 0) return call_.Ret(-1);
  // Holding reset halts the core until SetRESET releases it.
  S().resetHeld = true;
  std::string err;
  if (S().target->Halt(err) != 0) return call_.Ret(Fail(err));
  return call_.Ret(0);
}

/* ---- memory and registers -------------------------------------------------------------- */

int XRELAYARM_ReadMem(uint32_t Addr, uint32_t NumBytes, void* pData) {
  CALL("0x%08X, 0x%X, %p", Addr, NumBytes, pData);
  return call_.Ret(ReadTarget("ReadMem", Addr, NumBytes, pData));
}

int XRELAYARM_ReadMemEx(uint32_t Addr, uint32_t NumBytes, void* pData, uint32_t Flags) {
  CALL("0x%08X, 0x%X, %p, 0x%X", Addr, NumBytes, pData, Flags);
  int rc = ReadTarget("ReadMemEx", Addr, NumBytes, pData);
  // The Ex variants return the byte count on success instead of 0.
  return call_.Ret(rc < 0 ? rc : static_cast<int>(NumBytes));
}

int XRELAYARM_ReadMemU8(uint32_t Addr, uint32_t NumItems, uint8_t* pData, uint8_t* pStatus) {
  CALL("0x%08X, %u, %p, %p", Addr, NumItems, static_cast<void*>(pData), static_cast<void*>(pStatus));
  return call_.Ret(ReadUnits("ReadMemU8", Addr, NumItems, pData, pStatus));
}

int XRELAYARM_ReadMemU16(uint32_t Addr, uint32_t NumItems, uint16_t* pData, uint8_t* pStatus) {
  CALL("0x%08X, %u, %p, %p", Addr, NumItems, static_cast<void*>(pData), static_cast<void*>(pStatus));
  return call_.Ret(ReadUnits("ReadMemU16", Addr, NumItems, pData, pStatus));
}

int XRELAYARM_ReadMemU32(uint32_t Addr, uint32_t NumItems, uint32_t* pData, uint8_t* pStatus) {
  CALL("0x%08X, %u, %p, %p", Addr, NumItems, static_cast<void*>(pData), static_cast<void*>(pStatus));
  return call_.Ret(ReadUnits("ReadMemU32", Addr, NumItems, pData, pStatus));
}

int XRELAYARM_WriteMem(uint32_t Addr, uint32_t NumBytes, const void* pData) {
  CALL("0x%08X, 0x%X, %p", Addr, NumBytes, pData);
  return call_.Ret(WriteTarget("WriteMem", Addr, NumBytes, pData));
}

int XRELAYARM_WriteMemEx(uint32_t Addr, uint32_t NumBytes, const void* pData, uint32_t Flags) {
  CALL("0x%08X, 0x%X, %p, 0x%X", Addr, NumBytes, pData, Flags);
  int rc = WriteTarget("WriteMemEx", Addr, NumBytes, pData);
  return call_.Ret(rc < 0 ? rc : static_cast<int>(NumBytes));
}

int XRELAYARM_WriteU8(uint32_t Addr, uint8_t Data) {
  CALL("0x%08X, 0x%02X", Addr, Data);
  return call_.Ret(WriteTarget("WriteU8", Addr, 1, &Data));
}

int XRELAYARM_WriteU16(uint32_t Addr, uint16_t Data) {
  CALL("0x%08X, 0x%04X", Addr, Data);
  // A 16-bit write needs an even address, a 32-bit one an address divisible by 4.
  if (Addr & 1u) return call_.Ret(Fail(Format("WriteU16: address 0x%08X is not aligned", Addr)));
  return call_.Ret(WriteTarget("WriteU16", Addr, 2, &Data));
}

int XRELAYARM_WriteU32(uint32_t Addr, uint32_t Data) {
  CALL("0x%08X, 0x%08X", Addr, Data);
  if (Addr & 3u) return call_.Ret(Fail(Format("WriteU32: address 0x%08X is not aligned", Addr)));
  return call_.Ret(WriteTarget("WriteU32", Addr, 4, &Data));
}

int XRELAYARM_WA_AddRange(uint32_t Addr, uint32_t NumBytes) {
  CALL("0x%08X, 0x%X", Addr, NumBytes);
  Session& s = S();
  size_t held = 0;
  for (const auto& r : s.workArea)
    held += r.data.size();
  // Example: with 0xC0000 bytes already saved, adding 0x50000 would pass 1 MiB and is refused.
  if (NumBytes > kWorkAreaLimit || held + NumBytes > kWorkAreaLimit)
    return call_.Ret(Fail(Format("WA_AddRange: more than %u bytes to preserve", kWorkAreaLimit)));
  SavedRange r{Addr, std::vector<uint8_t>(NumBytes)};
  // The range is read when it is added; a range that cannot be read is not saved.
  if (ReadTarget("WA_AddRange", Addr, NumBytes, r.data.data()) != 0) return call_.Ret(-1);
  s.workArea.push_back(std::move(r));
  return call_.Ret(0);
}

int XRELAYARM_WA_Restore(void) {
  CALL("%s", "");
  Session& s = S();
  int rc = 0;
  /* Newest first, so that overlapping ranges end as they were before the first save. */
  for (auto it = s.workArea.rbegin(); it != s.workArea.rend(); ++it)
    if (WriteTarget("WA_Restore", it->addr, static_cast<uint32_t>(it->data.size()), it->data.data()) != 0)
      rc = -1;
  // Every range is written back even when one fails, and the list is emptied either way.
  s.workArea.clear();
  return call_.Ret(rc);
}

int XRELAYARM_ReadReg(uint32_t RegIndex, uint32_t* pData) {
  CALL("%u, %p", RegIndex, static_cast<void*>(pData));
  if (!pData) return call_.Ret(Fail("ReadReg: no result variable given"));
  *pData = 0;
  int rc = RegsCommon("ReadReg", &RegIndex, pData, nullptr, 1, false, false);
  if (rc == 0) call_.Note(Format("0 (0x%08X)", *pData));
  // On success the Note above, with the register's value, is kept in the log instead of a plain 0.
  return rc == 0 ? 0 : call_.Ret(rc);
}

int XRELAYARM_WriteReg(uint32_t RegIndex, uint32_t Data) {
  CALL("%u, 0x%08X", RegIndex, Data);
  return call_.Ret(RegsCommon("WriteReg", &RegIndex, &Data, nullptr, 1, true, false));
}

int XRELAYARM_ReadRegs(const uint32_t* paRegIndex, uint32_t* paData, uint8_t* paStatus, uint32_t NumRegs) {
  CALL("%p, %p, %p, %u", static_cast<const void*>(paRegIndex), static_cast<void*>(paData),
       static_cast<void*>(paStatus), NumRegs);
  return call_.Ret(RegsCommon("ReadRegs", paRegIndex, paData, paStatus, NumRegs, false, false));
}

int XRELAYARM_WriteRegs(const uint32_t* paRegIndex, const uint32_t* paData, uint8_t* paStatus,
                        uint32_t NumRegs) {
  CALL("%p, %p, %p, %u", static_cast<const void*>(paRegIndex), static_cast<const void*>(paData),
       static_cast<void*>(paStatus), NumRegs);
  // The const_cast only meets RegsCommon's signature; with write true it only reads the values.
  return call_.Ret(
      RegsCommon("WriteRegs", paRegIndex, const_cast<uint32_t*>(paData), paStatus, NumRegs, true, false));
}

int XRELAY_ReadRegs_64(const uint32_t* paRegIndex, uint64_t* paData, uint8_t* paStatus, uint32_t NumRegs) {
  CALL("%p, %p, %p, %u", static_cast<const void*>(paRegIndex), static_cast<void*>(paData),
       static_cast<void*>(paStatus), NumRegs);
  return call_.Ret(RegsCommon("ReadRegs_64", paRegIndex, paData, paStatus, NumRegs, false, true));
}

int XRELAY_WriteRegs_64(const uint32_t* paRegIndex, const uint64_t* paData, uint8_t* paStatus,
                        uint32_t NumRegs) {
  CALL("%p, %p, %p, %u", static_cast<const void*>(paRegIndex), static_cast<const void*>(paData),
       static_cast<void*>(paStatus), NumRegs);
  return call_.Ret(
      RegsCommon("WriteRegs_64", paRegIndex, const_cast<uint64_t*>(paData), paStatus, NumRegs, true, true));
}

int XRELAYARM_WriteICEReg(uint32_t RegIndex, uint32_t Value, int AllowDelay) {
  CALL("%u, 0x%08X, %d", RegIndex, Value, AllowDelay);
  if (NeedConnected("WriteICEReg") != 0) return call_.Ret(-1);
  // Refused on every connected target: the simulated core has no EmbeddedICE.
  return call_.Ret(Fail("WriteICEReg: the Cortex-M4 target has no EmbeddedICE"));
}

int XRELAYARM_WriteDebugReg(uint32_t RegIndex, uint32_t Data) {
  CALL("0x%08X, 0x%08X", RegIndex, Data);
  if (NeedConnected("WriteDebugReg") != 0) return call_.Ret(-1);
  // Only word-aligned addresses at 0xE0000000 or above are taken; the value is written as a plain
  // word there.
  if ((RegIndex & 3u) || RegIndex < 0xE0000000u)
    return call_.Ret(Fail(Format("WriteDebugReg: 0x%08X is not a debug register address", RegIndex)));
  return call_.Ret(WriteTarget("WriteDebugReg", RegIndex, 4, &Data));
}

int XRELAYARM_CP15_ReadReg(uint32_t RegIndex, uint32_t* pData) {
  CALL("%u, %p", RegIndex, static_cast<void*>(pData));
  // The result is zeroed even before the checks.
  if (pData) *pData = 0;
  if (NeedConnected("CP15_ReadReg") != 0) return call_.Ret(-1);
  return call_.Ret(Fail("CP15_ReadReg: the Cortex-M4 target has no CP15"));
}

int XRELAYARM_CP15_WriteReg(uint32_t RegIndex, uint32_t Data) {
  CALL("%u, 0x%08X", RegIndex, Data);
  if (NeedConnected("CP15_WriteReg") != 0) return call_.Ret(-1);
  return call_.Ret(Fail("CP15_WriteReg: the Cortex-M4 target has no CP15"));
}

/* ---- device database ------------------------------------------------------------------- */

int XRELAYARM_DEVICE_GetIndex(const char* sDeviceName) {
  CALL("\"%s\"", sDeviceName ? sDeviceName : "(null)");
  if (!sDeviceName) return call_.Ret(Fail("DEVICE_GetIndex: no name given"));
  if (LoadDb() != 0) return call_.Ret(-1);
  // A name the database does not know gives Find's negative result, not a reported error.
  return call_.Ret(S().db.Find(sDeviceName));
}

int XRELAYARM_DEVICE_GetInfo(int DeviceIndex, XRELAYARM_DEVICE_INFO* pInfo) {
  CALL("%d, %p", DeviceIndex, static_cast<void*>(pInfo));
  if (LoadDb() != 0) return call_.Ret(-1);
  // DeviceIndex -1 asks for the count of devices and needs no record.
  if (DeviceIndex == -1) return call_.Ret(S().db.Count());
  if (!pInfo) return call_.Ret(Fail("DEVICE_GetInfo: no record given"));
  if (pInfo->SizeOfStruct < XRELAYARM_DEVICE_INFO_SIZE)
    return call_.Ret(Fail(Format("DEVICE_GetInfo: record size %u, expected %d", pInfo->SizeOfStruct,
                                 XRELAYARM_DEVICE_INFO_SIZE)));
  if (DeviceIndex < 0 || DeviceIndex >= S().db.Count()) return call_.Ret(-1); /* past the end: no error */
  S().db.FillInfo(DeviceIndex, *pInfo);
  // The clock is filled from the database's device on top of what FillInfo sets.
  pInfo->ClockHz = S().db.Get(DeviceIndex)->clockHz;
  return call_.Ret(0);
}

int XRELAY_DEVICE_GetInfo(int DeviceIndex, XRELAYARM_DEVICE_INFO* pInfo) {
  return XRELAYARM_DEVICE_GetInfo(DeviceIndex, pInfo);
}

const char* XRELAY_DEVICE_GetLoaderName(int DeviceIndex, uint32_t BankAddr, uint32_t Flags, int LoaderIndex) {
  CALL("%d, 0x%08X, %u, %d", DeviceIndex, BankAddr, Flags, LoaderIndex);
  if (LoadDb() != 0) return call_.RetS(nullptr);
  const DbDevice* d = S().db.Get(DeviceIndex);
  const DbBank* b = d ? d->FindBank(BankAddr) : nullptr;
  // NULL for an unknown device, bank or loader index, without an error, so a caller can list a
  // bank's loaders by counting up.
  if (!b || LoaderIndex < 0 || LoaderIndex >= static_cast<int>(b->loaders.size())) return call_.RetS(nullptr);
  return call_.RetS(b->loaders[static_cast<size_t>(LoaderIndex)].name.c_str());
}

/* ---- programmer files ------------------------------------------------------------------ */

int XRELAYARM_EMU_FILE_Write(const char* sFile, const uint8_t* pData, uint32_t Offset, uint32_t NumBytes) {
  CALL("\"%s\", %p, %u, %u", sFile ? sFile : "(null)", static_cast<const void*>(pData), Offset, NumBytes);
  // FileCaps' code is turned into -1 here, whatever the reason.
  if (FileCaps("EMU_FILE_Write", false) != 0) return call_.Ret(-1);
  std::string err;
  int n = S().fs.Write(sFile, pData, Offset, NumBytes, err);
  return call_.Ret(n < 0 ? Fail(err) : n);
}

int XRELAYARM_EMU_FILE_Read(const char* sFile, uint8_t* pData, uint32_t Offset, uint32_t NumBytes) {
  CALL("\"%s\", %p, %u, %u", sFile ? sFile : "(null)", static_cast<void*>(pData), Offset, NumBytes);
  if (FileCaps("EMU_FILE_Read", false) != 0) return call_.Ret(-1);
  std::string err;
  int n = S().fs.Read(sFile, pData, Offset, NumBytes, err);
  return call_.Ret(n < 0 ? Fail(err) : n);
}

int XRELAYARM_EMU_FILE_GetSize(const char* sFile) {
  CALL("\"%s\"", sFile ? sFile : "(null)");
  if (FileCaps("EMU_FILE_GetSize", false) != 0) return call_.Ret(-1);
  std::string err;
  int n = S().fs.GetSize(sFile, err);
  // A negative size with an empty err is returned as it is, without an error.
  return call_.Ret(n < 0 && !err.empty() ? Fail(err) : n); /* "not a file" is an answer, not an error */
}

int XRELAYARM_EMU_FILE_Delete(const char* sFile) {
  CALL("\"%s\"", sFile ? sFile : "(null)");
  if (FileCaps("EMU_FILE_Delete", false) != 0) return call_.Ret(-1);
  std::string err;
  int rc = S().fs.Delete(sFile, err);
  return call_.Ret(rc < 0 ? Fail(err) : rc);
}

void* XRELAY_GetpFunc(int Index) {
  CALL("%d", Index);
  void* f = nullptr;
  // Every index below hands out a function of this library; a program calls it without going
  // through the exported names.
  switch (Index) {
  case XRELAY_PFUNC_ALGO_INFO:
    f = reinterpret_cast<void*>(&AlgoInfo);
    break;
  case XRELAY_PFUNC_ALGO_NAME:
    f = reinterpret_cast<void*>(&AlgoName);
    break;
  case XRELAY_PFUNC_RAMLESS_DOWNLOAD:
    f = reinterpret_cast<void*>(&RamLessDownload);
    break;
  case XRELAY_PFUNC_RAMLESS_WRITE:
    f = reinterpret_cast<void*>(&RamLessWrite);
    break;
  case XRELAY_PFUNC_RAMLESS_CALL:
    f = reinterpret_cast<void*>(&RamLessCall);
    break;
  case XRELAY_PFUNC_RAMLESS_CLOSE:
    f = reinterpret_cast<void*>(&RamLessClose);
    break;
  case XRELAY_PFUNC_BEFORE_FLASH:
    f = reinterpret_cast<void*>(&BeforeFlash);
    break;
  case XRELAY_PFUNC_AFTER_FLASH:
    f = reinterpret_cast<void*>(&AfterFlash);
    break;
  case XRELAY_PFUNC_SCRIPT_TRANSLATE:
    f = reinterpret_cast<void*>(&ScriptTranslate);
    break;
  case XRELAY_PFUNC_SCRIPT_LOAD:
    f = reinterpret_cast<void*>(&ScriptLoad);
    break;
  case XRELAY_PFUNC_SCRIPT_UNLOAD:
    f = reinterpret_cast<void*>(&ScriptUnload);
    break;
  case XRELAY_PFUNC_SCRIPT_HAS_FUNC:
    f = reinterpret_cast<void*>(&ScriptHasFunc);
    break;
  case XRELAY_PFUNC_SCRIPT_CALL:
    f = reinterpret_cast<void*>(&ScriptCall);
    break;
  case XRELAY_PFUNC_FOLDER_LIST:
    f = reinterpret_cast<void*>(&FolderList);
    break;
  case XRELAY_PFUNC_FILE_MOVE:
    f = reinterpret_cast<void*>(&FileMove);
    break;
  case XRELAY_PFUNC_LOADER_DESC:
    f = reinterpret_cast<void*>(&LoaderDesc);
    break;
  case XRELAY_PFUNC_WAIT_WORD:
    f = reinterpret_cast<void*>(&WaitWord);
    break;
  case XRELAY_PFUNC_FLASH_BANK_QUERY:
    f = reinterpret_cast<void*>(&FlashBankQuery);
    break;
  case XRELAY_PFUNC_DB_WARNING:
    f = reinterpret_cast<void*>(&DbWarning);
    break;
  // An unknown index gives NULL.
  default:
    break; /* not supported */
  }
  call_.Note(f ? "function" : "NULL");
  return f;
}

int64_t XRELAYARM_SIM_GetVirtualTimeUs(void) {
  CALL("%s", "");
  // Virtual time in whole microseconds, the fraction cut off.
  int64_t us = static_cast<int64_t>(S().clock.us);
  call_.Note(std::to_string(us));
  return us;
}

int64_t XRELAYARM_SIM_GetNumPFuncCalls(int Index) {
  CALL("%d", Index);
  auto it = S().pfuncCalls.find(Index);
  // An index whose function was never called counts 0.
  int64_t n = it == S().pfuncCalls.end() ? 0 : it->second;
  call_.Note(std::to_string(n));
  return n;
}

int64_t XRELAYARM_SIM_GetNumRoundTrips(void) {
  CALL("%s", "");
  int64_t n = S().roundTrips;
  /* behind a GDB server the round trips are the packets exchanged with it */
  if (auto* gdb = dynamic_cast<GdbBackend*>(S().open ? S().target.get() : nullptr)) n = gdb->RoundTrips();
  call_.Note(std::to_string(n));
  return n;
}

} // extern "C"
