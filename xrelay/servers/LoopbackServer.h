/*
 * LoopbackServer.h - a server of the simulator on a local TCP port: one thread that accepts one
 * client at a time and hands it to the server's session.
 */
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace xr {

class LoopbackServer {
public:
  /* Serves one client on fd until it leaves or stop is set; the server closes fd. */
  using Session = std::function<void(int fd, const std::atomic<bool>& stop)>;
  /* what: the server's name in errors ("GDB server"). */
  LoopbackServer(const char* what, Session session) : what_(what), session_(std::move(session)) {}
  ~LoopbackServer() { Stop(); }
  /* Listens on 127.0.0.1:port (0: a free port) unless it already listens there; starting it on
     another port moves it there. 0 with the port it listens on, or negative with err. */
  int Start(int port, int& bound, std::string& err);
  /* Stops the server and drops its client. */
  void Stop();

private:
  void Run();
  void Close();

  const char* what_;
  Session session_;
  std::mutex mu_;
  int listenFd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace xr
