/*
 * BitbangServer.cpp - the remote bit-bang server of the simulated chip's debug port.
 */
#include "xrelay/servers/BitbangServer.h"

#include "xrelay/servers/DebugPort.h"
#include "xrelay/servers/GdbServer.h"
#include "xrelay/servers/LoopbackServer.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/socket.h>

namespace xr {
namespace {

/* Handles the requests of one chunk; the answers to 'R' go to out. false: the client quits. */
bool Serve(DebugPort& dp, const char* in, size_t n, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    char c = in[i];
    if (c >= '0' && c <= '7') {
      int v = c - '0';
      dp.Pins((v & 4) != 0, (v & 2) != 0, (v & 1) != 0);
    } else if (c == 'R') {
      out += dp.Tdo() ? '1' : '0';
    } else if (c >= 'r' && c <= 'u') {
      int v = c - 'r';
      dp.Resets((v & 2) != 0, (v & 1) != 0);
    } else if (c == 'Q') {
      return false;
    } /* 'B', 'b': no light to blink; anything else is ignored */
  }
  return true;
}

/* Serves one client: the pins come in chunks, the answers to a chunk go out together; between
   chunks a running core runs on. */
void Client(DebugPort& dp, int fd, const std::atomic<bool>& stop) {
  char buf[4096];
  std::string out;
  while (!stop) {
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, dp.Running() ? 1 : 200);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    if (r == 0) {
      if (dp.Running()) dp.RunAlong();
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    out.clear();
    bool more = Serve(dp, buf, static_cast<size_t>(n), out);
    for (size_t done = 0; done < out.size();) {
      ssize_t w = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
    if (!more) return;
  }
}

/* The debug port outlives its clients; the server's thread ends before it. */
std::unique_ptr<DebugPort> g_port;

LoopbackServer& TheServer() {
  static LoopbackServer s("Bit-bang server",
                          [](int fd, const std::atomic<bool>& stop) { Client(*g_port, fd, stop); });
  return s;
}

} // namespace

int BitbangServerStart(GdbTarget& target, int port, int& boundPort, std::string& err) {
  LoopbackServer& server = TheServer();
  server.Stop(); /* the port starts afresh on the session of now */
  g_port = std::make_unique<DebugPort>(target);
  return server.Start(port, boundPort, err);
}

void BitbangServerStop() {
  TheServer().Stop();
}

} // namespace xr
