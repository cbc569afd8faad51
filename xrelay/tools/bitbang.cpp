/*
 * xrelay-bitbang - the JTAG debug port of the simulated chip for a debugger of its own, in the
 * remote bit-bang protocol, as a process of its own.
 *
 *   xrelay-bitbang [--config FILE] [--port N]
 *
 * Opens the first simulated probe of the configuration file (XRELAY_SIM_CONFIG when --config
 * is not given, else the file beside the library), takes its core under debug (halted) and
 * serves the debug port on 127.0.0.1:N (N 0 or no --port: a free port). The first line on
 * standard output tells where it listens; it serves until it is interrupted or terminated.
 */
#include "xrelayarm.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
  g_stop = 1;
}

void Print(const char* s) {
  printf("%s\n", s);
  fflush(stdout);
}

int Usage() {
  fprintf(stderr, "usage: xrelay-bitbang [--config FILE] [--port N]\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  std::string port = "0";
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && !strcmp(argv[i], "--config"))
      setenv("XRELAY_SIM_CONFIG", argv[++i], 1);
    else if (i + 1 < argc && !strcmp(argv[i], "--port"))
      port = argv[++i];
    else
      return Usage();
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (const char* err = XRELAYARM_OpenEx(Print, nullptr)) {
    fprintf(stderr, "xrelay-bitbang: %s\n", err);
    return 1;
  }
  char err[256];
  if (XRELAYARM_ExecCommand(("SimBitbangServer = " + port).c_str(), err, sizeof err) != 0) {
    fprintf(stderr, "xrelay-bitbang: %s\n", err);
    XRELAYARM_Close();
    return 1;
  }
  while (!g_stop)
    usleep(100000);
  XRELAYARM_Close();
  return 0;
}
