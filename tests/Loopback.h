// Sockets of the tests on the loopback: servers that listen on a port the system picks, and
// ports that nothing listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A socket bound to a free port of the loopback, listening when Backlog > 0 (Port 0 when it
// is not).
inline int BindLoopback(int Backlog, int& Port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (Backlog > 0 && listen(fd, Backlog) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    a.sin_port = 0;
  Port = ntohs(a.sin_port);
  return fd;
}

// A port of the loopback that nothing listens on right now (0 when none was found).
inline int FreePort() {
  int Port = 0;
  close(BindLoopback(0, Port));
  return Port;
}
