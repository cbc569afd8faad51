/*
 * LoopbackServer.cpp - the listening socket and the thread of a simulator's server.
 */
#include "xrelay/servers/LoopbackServer.h"

#include "xrelay/util/Util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xr {

int LoopbackServer::Start(int port, int& bound, std::string& err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (port < 0 || port > 65535) {
    err = Format("%s: invalid port %d", what_, port);
    return -1;
  }
  // A request for port 0 or for the bound port keeps the live socket and thread; bound reports
  // that port.
  if (listenFd_ >= 0 && (port == 0 || port == port_)) {
    bound = port_;
    return 0;
  }
  // Close stops and joins the old thread under mu_ before a new socket is made.
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t alen = sizeof a;
  // The backlog is one, as Run serves one client at a time; getsockname yields the port the kernel
  // picked for port 0.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    err = Format("%s: cannot listen on 127.0.0.1:%d (%s)", what_, port, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  listenFd_ = fd;
  port_ = ntohs(a.sin_port);
  bound = port_;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return 0;
}

void LoopbackServer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  Close();
}

void LoopbackServer::Close() {
  if (listenFd_ < 0) return;
  stop_ = true;
  // Joining before close keeps Run from polling a closed descriptor; the session must honour stop_
  // for the join to end.
  thread_.join();
  close(listenFd_);
  listenFd_ = -1;
  port_ = -1;
}

void LoopbackServer::Run() {
  while (!stop_) {
    pollfd pfd{listenFd_, POLLIN, 0};
    // The 200 ms timeout bounds how long Close waits for the loop to see stop_.
    if (poll(&pfd, 1, 200) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The session runs on this thread, so later clients wait in the backlog.
    session_(fd, stop_);
    close(fd);
  }
}

} // namespace xr
