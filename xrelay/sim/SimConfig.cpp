/*
 * Reads the simulator's probe list from an INI file into ProbeConfig records. LoadSimConfig picks
 * the file, parses it with ParseIni and hands each [Probe] section to ParseProbe, which starts
 * from ProbeConfig's defaults. ParseProbe first applies the model defaults from kModels through
 * ApplyModel, then applies every key in the section. The Backend key goes through ParseBackend.
 * The first bad section, key or value stops loading, with an error that names the file and the
 * section's line.
 */
#include "xrelay/sim/SimConfig.h"

#include "xrelay/util/Util.h"

#include <cctype>
#include <cstdlib>
#include <sys/stat.h>

namespace xr {

namespace {

// Defaults of one probe model, found by productId; ApplyModel copies all fields except productId
// into the probe.
struct Model {
  int productId;
  const char* firmware;
  bool adaptive, rs232;
  int gangModules;
};

/* The simulated probe models. The stand-alone programmers (10, 14, 15, 34) name the cores
   they can program on their own at the start of their firmware text. */
const Model kModels[] = {
    {28, "X-Relay Sim V1.00 compiled " __DATE__, false, false, 0},
    {10, "X-Relay ARM / Stamper ARM V4.10 compiled " __DATE__, true, true, 0},
    {14, "X-Relay RX / Stamper RX V4.10 compiled " __DATE__, false, true, 0},
    {15, "X-Relay PPC / Stamper PPC V4.10 compiled " __DATE__, false, true, 0},
    {34, "X-Relay PRO / Stamper PRO V4.10 compiled " __DATE__, true, true, 0},
    {41, "X-Relay Gang ARM V2.00 compiled " __DATE__, false, false, 4},
    {42, "X-Relay Gang PRO V2.00 compiled " __DATE__, true, false, 8},
};

// Returns 0, or -1 with err naming the section's line. A key given twice keeps its last value,
// except JtagDevice, which appends one more chain device each time. Any key not listed here is
// rejected.
int ParseProbe(const IniSection& sec, ProbeConfig& p, std::string& err) {
  /* The model first, so that the other keys override its defaults in any order. */
  if (const std::string* id = sec.Find("ProductId")) {
    uint32_t v = 0;
    // A ProductId that does not parse is skipped here; the loop below then rejects it through
    // bad().
    if (ParseU32(*id, v)) ApplyModel(p, static_cast<int>(v));
  }
  bool uidSet = false;
  for (const auto& item : sec.items) {
    const std::string& key = item.first; // named, not bound: the lambdas below capture them
    const std::string& value = item.second;
    uint32_t v = 0;
    bool num = ParseU32(value, v);
    auto bad = [&]() {
      err = Format("probe at line %d: invalid value \"%s\" for %s", sec.line, value.c_str(), key.c_str());
      return -1;
    };
    // Parses "A" or "A-B" into a fault's address range. An empty value switches the fault off.
    // With last null, only the first address is kept and any B is checked but dropped. With last
    // given, "100-200" sets 100 and 200, and "100" sets both to 100.
    auto range = [&](TargetFaults& f, bool& on, uint32_t& first, uint32_t* last) {
      auto parts = Split(value, '-');
      uint32_t a = 0, b = 0;
      if (value.empty()) {
        on = false;
        return true;
      }
      // Three or more parts, such as "1-2-3", or any part that does not parse, makes the value
      // invalid.
      if (!ParseU32(parts[0], a) || (parts.size() == 2 && !ParseU32(parts[1], b)) || parts.size() > 2)
        return false;
      (void)f;
      on = true;
      first = a;
      if (last) *last = parts.size() == 2 ? b : a;
      return true;
    };
    TargetFaults& f = p.target.faults;
    if (IEquals(key, "SerialNumber")) {
      if (!num) return bad();
      p.serialNo = v;
    } else if (IEquals(key, "ProductId")) {
      if (!num) return bad();
      p.productId = static_cast<int>(v);
    } else if (IEquals(key, "Firmware")) {
      p.firmware = value;
    } else if (IEquals(key, "Capabilities")) {
      // Both flags are cleared first, so only the capabilities named in the value stay on; an
      // empty value turns both off. Empty items such as a trailing comma are skipped.
      p.fileIo = p.fileBrowse = false;
      for (const auto& c : Split(value, ',')) {
        if (IEquals(c, "FileIO"))
          p.fileIo = true;
        else if (IEquals(c, "FileBrowser"))
          p.fileBrowse = true;
        else if (!c.empty())
          return bad();
      }
    } else if (IEquals(key, "Nickname")) {
      // Text past 31 characters is dropped rather than rejected.
      p.nickname = value.substr(0, 31);
    } else if (IEquals(key, "GangModules")) {
      if (!num || v > 24) return bad();
      p.gangModules = static_cast<int>(v);
    } else if (IEquals(key, "RS232")) {
      if (!num) return bad();
      p.rs232 = v != 0;
    } else if (IEquals(key, "VTarget")) {
      if (!num) return bad();
      p.vtargetMv = v;
    } else if (IEquals(key, "Device")) {
      p.device = value;
    } else if (IEquals(key, "MaxSpeed")) {
      if (!num || v == 0) return bad();
      p.maxSpeedKHz = v;
    } else if (IEquals(key, "RoundTripUs")) {
      if (!num || v > 1000000) return bad();
      p.roundTripUs = v;
    } else if (IEquals(key, "AdaptiveClocking")) {
      if (!num) return bad();
      p.adaptive = v != 0;
    } else if (IEquals(key, "CoreId")) {
      if (!num) return bad();
      p.hasCoreId = true;
      p.coreId = v;
    } else if (IEquals(key, "JtagDevice")) {
      /* ID (or "Core" for the CPU's debug port), IR length, name */
      auto parts = Split(value, ',');
      JtagDevice d;
      uint32_t ir = 0;
      // The value needs at least an ID and an IR length of 2 to 32. The ID is either a number or
      // "Core", which marks the CPU's own debug port. Any further parts are joined with ", " to
      // form the name, so "Core,4,CPU,debug" is named "CPU, debug".
      if (parts.size() < 2 || !ParseU32(parts[1], ir) || ir < 2 || ir > 32) return bad();
      if (IEquals(parts[0], "Core"))
        d.core = true;
      else if (!ParseU32(parts[0], d.id))
        return bad();
      d.irLen = ir;
      for (size_t i = 2; i < parts.size(); i++)
        d.name += (i > 2 ? ", " : "") + parts[i];
      // The chain holds at most 32 devices; a 33rd JtagDevice line is rejected.
      if (p.chain.size() >= 32) return bad();
      p.chain.push_back(std::move(d));
    } else if (IEquals(key, "MeasureClock")) {
      if (!num) return bad();
      p.canMeasureClock = v != 0;
    } else if (IEquals(key, "HextHz")) {
      if (!num || v < 1000000 || v > 50000000) return bad();
      p.target.hextHz = v;
    } else if (IEquals(key, "UniqueId")) {
      auto parts = Split(value, ',');
      if (parts.size() != 3) return bad();
      for (size_t i = 0; i < 3; i++)
        if (!ParseU32(parts[i], p.target.uid[i])) return bad();
      uidSet = true;
    } else if (IEquals(key, "EmptyGangSlots")) {
      p.emptyGangSlots.clear();
      for (const auto& part : Split(value, ',')) {
        uint32_t slot = 0;
        if (part.empty()) continue;
        // Empty items are skipped, so "1,,3" gives slots 1 and 3; each slot must lie from 1 to 24,
        // and duplicates are kept.
        if (!ParseU32(part, slot) || slot < 1 || slot > 24) return bad();
        p.emptyGangSlots.push_back(static_cast<int>(slot));
      }
    } else if (IEquals(key, "FaultClockMeasureFails")) {
      if (!num) return bad();
      p.clockMeasureFails = v != 0;
    } else if (IEquals(key, "ProtectedAreaStatus")) {
      if (!num) return bad();
      p.target.slibStatus = v;
    } else if (IEquals(key, "ProtectedAreaRange")) {
      if (!num) return bad();
      p.target.slibRange = v;
    } else if (IEquals(key, "GdbPort")) {
      if (!num || v > 65535) return bad();
      p.gdbPort = v;
    } else if (IEquals(key, "RunSliceUs")) {
      if (!num || v == 0) return bad();
      p.target.runSliceUs = v;
    } else if (IEquals(key, "FaultLostAfterCalls")) {
      if (!num) return bad();
      p.lostAfterCalls = v;
    } else if (IEquals(key, "FaultVoltageAfterCalls")) {
      if (!num) return bad();
      p.voltageAfterCalls = v;
    } else if (IEquals(key, "FaultVoltage")) {
      if (!num) return bad();
      p.voltageChangeMv = v;
    } else if (IEquals(key, "FaultProgramErrorAt")) {
      if (!range(f, f.programError, f.programErrorAddr, nullptr)) return bad();
    } else if (IEquals(key, "FaultEraseErrorAt")) {
      if (!range(f, f.eraseError, f.eraseErrorAddr, nullptr)) return bad();
    } else if (IEquals(key, "FaultStuckByteAt")) {
      if (!range(f, f.stuckByte, f.stuckByteAddr, nullptr)) return bad();
    } else if (IEquals(key, "FaultReadErrorAt")) {
      if (!range(f, f.readError, f.readErrorFirst, &f.readErrorLast)) return bad();
    } else if (IEquals(key, "FaultCoreNeverHalts")) {
      if (!num) return bad();
      f.coreNeverHalts = v != 0;
    } else if (IEquals(key, "NorFlash")) {
      p.nor.parts = Split(value, ',');
      // One or two parts; each must be a name that FindNorPart knows.
      if (p.nor.parts.empty() || p.nor.parts.size() > 2) return bad();
      for (const auto& part : p.nor.parts)
        if (!FindNorPart(part)) return bad();
    } else if (IEquals(key, "NorFlashByteMode")) {
      if (!num) return bad();
      p.nor.byteMode = v != 0;
    } else if (IEquals(key, "NorFlashQueryAfterUnlock")) {
      if (!num) return bad();
      p.nor.queryAfterUnlock = v != 0;
    } else if (IEquals(key, "FaultFlashNeverReady")) {
      if (!num) return bad();
      f.flashNeverReady = v != 0;
    } else if (IEquals(key, "Backend")) {
      if (!ParseBackend(value, p)) return bad();
    } else if (IEquals(key, "GdbTimeoutMs")) {
      if (!num || v == 0) return bad();
      p.gdbTimeoutMs = v;
    } else {
      err = Format("probe at line %d: unknown key \"%s\"", sec.line, key.c_str());
      return -1;
    }
  }
  // Runs after the loop, so a SerialNumber anywhere in the section counts; an explicit UniqueId
  // anywhere keeps all three words as given.
  if (!uidSet) p.target.uid[0] = p.serialNo; /* a different chip on every probe */
  return 0;
}

} // namespace

// Matching is case-insensitive after trimming. "GDB" must be followed by whitespace and at least
// one more character, and what remains after trimming must contain a colon. For example, "gdb
// localhost:3333" sets gdbServer to "localhost:3333", while "GDBX:1" is rejected.
bool ParseBackend(const std::string& text, ProbeConfig& p) {
  std::string t = Trim(text);
  if (IEquals(t, "Simulator")) {
    p.gdbServer.clear();
    return true;
  }
  if (!IStartsWith(t, "GDB") || t.size() < 5 || !isspace(static_cast<unsigned char>(t[3]))) return false;
  p.gdbServer = Trim(t.substr(4));
  return p.gdbServer.find(':') != std::string::npos;
}

// productId is set even when no model matches; the other fields then keep their current values.
void ApplyModel(ProbeConfig& p, int productId) {
  p.productId = productId;
  for (const Model& m : kModels) {
    if (m.productId != productId) continue;
    p.firmware = m.firmware;
    p.adaptive = m.adaptive;
    p.rs232 = m.rs232;
    p.gangModules = m.gangModules;
  }
}

// path is always set, even on failure. If XRELAY_SIM_CONFIG names a file, that file must be
// readable; only the library-side default file may be absent. On an error, probes may already hold
// the sections parsed before the failing one.
int LoadSimConfig(std::vector<ProbeConfig>& probes, std::string& path, std::string& err) {
  const char* env = getenv("XRELAY_SIM_CONFIG");
  path = env && *env ? env : LibraryDir() + "/xrelay-sim.ini";
  probes.clear();
  std::string text;
  if (!ReadTextFile(path, text)) {
    if (env && *env) {
      err = Format("Could not read the simulator configuration \"%s\"", path.c_str());
      return -1;
    }
    probes.emplace_back(); /* no file beside the library: the default probe */
    return 0;
  }
  std::vector<IniSection> sections;
  std::string e2;
  // e2 receives the parser's message so it can be prefixed with the file path.
  if (ParseIni(text, sections, e2) != 0) {
    err = Format("Simulator configuration \"%s\": %s", path.c_str(), e2.c_str());
    return -1;
  }
  for (const auto& sec : sections) {
    if (!IEquals(sec.name, "Probe")) {
      err = Format("Simulator configuration \"%s\": unknown section [%s]", path.c_str(), sec.name.c_str());
      return -1;
    }
    ProbeConfig p;
    if (ParseProbe(sec, p, e2) != 0) {
      err = Format("Simulator configuration \"%s\": %s", path.c_str(), e2.c_str());
      return -1;
    }
    probes.push_back(std::move(p));
  }
  // A file that exists but has no section is an error, unlike an absent file.
  if (probes.empty()) {
    err = Format("Simulator configuration \"%s\" declares no probe", path.c_str());
    return -1;
  }
  return 0;
}

} // namespace xr
