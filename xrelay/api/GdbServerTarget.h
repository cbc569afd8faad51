/*
 * GdbServerTarget.h - the simulated probe of this library as the target of its servers (GDB
 * server, bit-bang server): they drive it through the library's entry points like any host.
 * The servers know only the GdbTarget interface; the session hands them this one when it
 * starts them.
 */
#pragma once

#include "xrelay/servers/GdbServer.h"

#include <string>

namespace xr {

/* The simulated probe as a server's target; a function's static, made on the first call. */
GdbTarget& SimGdbTarget();
/* What the target needs beyond the entry points: whether the probe is connected to the core,
   a single step, a poll that tells a fault, the text of the last error. */
bool SimIsConnected();
int SimStep(std::string& err);
/* As IsHalted; fault: the text of a fault that stopped the core. */
int SimPoll(std::string& fault);
std::string SimLastError();

} // namespace xr
