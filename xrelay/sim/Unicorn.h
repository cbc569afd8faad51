#pragma once
/*
 * Unicorn.h - the CPU emulator of the simulated chips, loaded when the first one is opened: a
 * probe that talks to a GDB server, or a program that opens no simulated chip, never pays for
 * loading it.
 */
#include <unicorn/unicorn.h>

#include <string>

namespace xr {

struct UnicornApi {
  decltype(&::uc_open) open;
  decltype(&::uc_close) close;
  decltype(&::uc_strerror) strerror;
  decltype(&::uc_ctl) ctl;
  decltype(&::uc_hook_add) hook_add;
  decltype(&::uc_hook_del) hook_del;
  decltype(&::uc_mem_map_ptr) mem_map_ptr;
  decltype(&::uc_mmio_map) mmio_map;
  decltype(&::uc_reg_read) reg_read;
  decltype(&::uc_reg_write) reg_write;
  decltype(&::uc_emu_start) emu_start;
  decltype(&::uc_emu_stop) emu_stop;
};

/* The emulator's functions, the library loaded on the first call; nullptr with err set when it
   cannot be loaded. */
const UnicornApi* LoadUnicorn(std::string& err);

} // namespace xr
