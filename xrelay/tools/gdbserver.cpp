/*
 * xrelay-gdbserver - the GDB server of the simulated target as a process of its own.
 *
 *   xrelay-gdbserver [--config FILE] [--port N]
 *
 * Opens the first simulated probe of the configuration file (XRELAY_SIM_CONFIG when --config
 * is not given, else the file beside the library) and serves its target on 127.0.0.1:N; N 0
 * takes a free port. Without --port the probe's GdbPort key names the port. The first line on
 * standard output tells where the server listens; the process serves until it is interrupted
 * or terminated. Errors of the target reach the client as error replies.
 */
#include "xrelayarm.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

bool g_listening = false;

void Print(const char* s) {
  if (!strncmp(s, "GDB server listening", 20)) g_listening = true;
  printf("%s\n", s);
  fflush(stdout);
}

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
  g_stop = 1;
}

int Usage() {
  fprintf(stderr, "usage: xrelay-gdbserver [--config FILE] [--port N]\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  std::string port;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && !strcmp(argv[i], "--config")) {
      setenv("XRELAY_SIM_CONFIG", argv[++i], 1);
    } else if (i + 1 < argc && !strcmp(argv[i], "--port")) {
      port = argv[++i];
    } else {
      return Usage();
    }
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN); /* a reader of the output that has gone does not end the server */
  if (const char* err = XRELAYARM_OpenEx(Print, nullptr)) {
    fprintf(stderr, "xrelay-gdbserver: %s\n", err);
    return 1;
  }
  if (!port.empty()) {
    char err[256];
    if (XRELAYARM_ExecCommand(("SimGdbServer = " + port).c_str(), err, sizeof err) != 0) {
      fprintf(stderr, "xrelay-gdbserver: %s\n", err);
      XRELAYARM_Close();
      return 1;
    }
  }
  if (!g_listening) {
    fprintf(stderr,
            "xrelay-gdbserver: no port to listen on: give --port or set GdbPort in the probe's section\n");
    XRELAYARM_Close();
    return 1;
  }
  while (!g_stop)
    usleep(100000);
  XRELAYARM_Close();
  return 0;
}
