// OpenOCD as a child process for tests and benchmarks: an unmodified OpenOCD drives the
// simulated AT32F425 behind xrelay-bitbang (its remote bit-bang adapter, JTAG) as a Cortex-M, its
// GDB and Tcl servers on free ports, its output in a log file. Ended (and waited for) with the
// object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/Loopback.h"
#include "tests/TestFiles.h"

inline bool HaveOpenOcd() {
  return std::system("command -v openocd >/dev/null 2>&1") == 0;
}

// Waits for Pid at most Ms milliseconds; true when it has ended (Status then tells how).
inline bool WaitFor(pid_t Pid, int Ms, int* pStatus) {
  for (int Waited = 0;; Waited += 10) {
    if (waitpid(Pid, pStatus, WNOHANG) == Pid) return true;
    if (Waited >= Ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// OpenOCD on the bit-bang server at BitbangPort, its GDB and Tcl servers on free ports; its
// output goes to Log. Gdb is 0 when it did not come up (the log tells why).
class OpenOcdProcess {
public:
  OpenOcdProcess(int BitbangPort, const std::string& Dir) : Log(Dir + "/openocd.log") {
    // A free port can be taken by another test between its choice and OpenOCD's bind: then again
    // on other ports.
    for (int Attempt = 0; Attempt < 3; Attempt++) {
      if (Start(BitbangPort, Dir) || ReadAll(Log).find("already in use") == std::string::npos) break;
    }
  }
  ~OpenOcdProcess() {
    if (Pid <= 0) return;
    int Status = 0;
    kill(Pid, SIGTERM);
    if (!WaitFor(Pid, 10000, &Status)) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
    }
  }
  OpenOcdProcess(const OpenOcdProcess&) = delete;
  OpenOcdProcess& operator=(const OpenOcdProcess&) = delete;

  // A command on OpenOCD's Tcl port and its answer ("" when none came within 10 s).
  std::string Tcl(const std::string& Command) const {
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(TclPort));
    std::string Answer;
    if (connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string Out = Command + "\x1a";
      if (send(Fd, Out.data(), Out.size(), MSG_NOSIGNAL) == ssize_t(Out.size())) {
        char c = 0;
        pollfd Pfd{Fd, POLLIN, 0};
        while (poll(&Pfd, 1, 10000) > 0 && recv(Fd, &c, 1, 0) == 1 && c != '\x1a')
          Answer += c;
      }
    }
    close(Fd);
    return Answer;
  }

  std::string Log;
  pid_t Pid = -1;
  int Gdb = 0, TclPort = 0;

private:
  // One start on two free ports: true when its GDB server listens.
  bool Start(int BitbangPort, const std::string& Dir) {
    Gdb = FreePort();
    TclPort = FreePort();
    std::string Cfg = Dir + "/openocd.cfg";
    WriteAll(Cfg, "adapter driver remote_bitbang\n"
                  "remote_bitbang host 127.0.0.1\n"
                  "remote_bitbang port " +
                      std::to_string(BitbangPort) +
                      "\n"
                      "transport select jtag\n"
                      "jtag newtap at32 cpu -irlen 4 -expected-id 0x4ba00477\n"
                      "dap create at32.dap -chain-position at32.cpu\n"
                      "target create at32.cpu cortex_m -dap at32.dap\n"
                      "gdb_port " +
                      std::to_string(Gdb) +
                      "\n"
                      "tcl_port " +
                      std::to_string(TclPort) +
                      "\n"
                      "telnet_port disabled\n"
                      "gdb_report_data_abort enable\n");
    Pid = fork();
    if (Pid == 0) {
      int Fd = open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(Fd, 1);
      dup2(Fd, 2);
      execlp("openocd", "openocd", "-f", Cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string Ready = "Listening on port " + std::to_string(Gdb) + " for gdb connections";
    int Status = 0;
    for (int i = 0; i < 3000 && ReadAll(Log).find(Ready) == std::string::npos; i++) {
      if (WaitFor(Pid, 10, &Status)) {
        Pid = -1;
        break;
      }
    }
    if (ReadAll(Log).find(Ready) != std::string::npos) return true;
    Gdb = 0;
    if (Pid > 0) { // up without its GDB server: ended before the next attempt
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      Pid = -1;
    }
    return false;
  }
};
