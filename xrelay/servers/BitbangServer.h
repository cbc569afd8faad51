/*
 * BitbangServer.h - the debug port of the simulated chip on a local TCP port, in the remote
 * bit-bang protocol of JTAG debuggers: one ASCII byte per request, '0'..'7' set the pins
 * (4 * TCK + 2 * TMS + TDI), 'R' samples TDO and is answered with '0' or '1', 'r'..'u' set
 * the reset lines (TRST, SRST: 0 0, 0 1, 1 0, 1 1; 1 asserted), 'B'/'b' switch the blink light,
 * 'Q' ends the connection. One client at a time; the debug port outlives its clients.
 */
#pragma once

#include <string>

namespace xr {

class GdbTarget;

/* Starts the server on 127.0.0.1:port (0: a free port), and takes the core of target under debug
   (connected, halted) with a debug port in its reset state; a server that runs already drops
   its client and starts again. 0 with the port, or negative with err. The target must outlive
   the server, as for GdbServerStart. */
int BitbangServerStart(GdbTarget& target, int port, int& boundPort, std::string& err);
void BitbangServerStop();

} // namespace xr
