/*
 * Unicorn.cpp - loading the CPU emulator on first use.
 */
#include "xrelay/sim/Unicorn.h"

#include "xrelay/util/Util.h"

#include <dlfcn.h>

#include <mutex>

namespace xr {

namespace {

// Looks up one symbol and reports whether it was found. Only the first missing name is recorded,
// so every lookup still runs and the error names that first gap.
template <typename F> bool Resolve(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn && missing.empty()) missing = name;
  return fn != nullptr;
}

} // namespace

// call_once makes one load attempt per process, and it is thread-safe. The function table or the
// failure text is kept in statics, so every later call returns the same table or repeats the same
// error without retrying.
const UnicornApi* LoadUnicorn(std::string& err) {
  static std::once_flag once;
  static UnicornApi api{};
  static std::string failure;
  std::call_once(once, [] {
    /* kept loaded for the life of the process: simulated chips come and go */
    void* lib = dlopen(XRELAY_UNICORN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // dlerror may return null, hence the fallback wording below.
      const char* why = dlerror();
      failure = Format("The CPU emulator of the simulated target (%s) could not be loaded: %s",
                       XRELAY_UNICORN_LIBRARY, why ? why : "unknown reason");
      return;
    }
    std::string missing;
    Resolve(lib, "uc_open", api.open, missing);
    Resolve(lib, "uc_close", api.close, missing);
    Resolve(lib, "uc_strerror", api.strerror, missing);
    Resolve(lib, "uc_ctl", api.ctl, missing);
    Resolve(lib, "uc_hook_add", api.hook_add, missing);
    Resolve(lib, "uc_hook_del", api.hook_del, missing);
    Resolve(lib, "uc_mem_map_ptr", api.mem_map_ptr, missing);
    Resolve(lib, "uc_mmio_map", api.mmio_map, missing);
    Resolve(lib, "uc_reg_read", api.reg_read, missing);
    Resolve(lib, "uc_reg_write", api.reg_write, missing);
    Resolve(lib, "uc_emu_start", api.emu_start, missing);
    Resolve(lib, "uc_emu_stop", api.emu_stop, missing);
    // Even one missing function makes the whole table unusable, although the library stays loaded.
    if (!missing.empty())
      failure = Format("The CPU emulator of the simulated target (%s) lacks %s", XRELAY_UNICORN_LIBRARY,
                       missing.c_str());
  });
  if (!failure.empty()) {
    err = failure;
    return nullptr;
  }
  return &api;
}

} // namespace xr
