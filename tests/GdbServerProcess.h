// The simulator's GDB server tool (xrelay-gdbserver) as a child process, for tests and
// benchmarks: it runs with the given arguments and simulator folder, and the port it listens on
// is read from its first lines.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

class GdbServerProcess {
public:
  // StateDir: the simulator's folder of the server ("" keeps XRELAY_SIM_DIR); Port 0 when the
  // server did not start (Out tells why).
  GdbServerProcess(const std::string& Tool, const std::vector<std::string>& Args,
                   const std::string& StateDir = "") {
    int fds[2];
    if (pipe(fds) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      if (!StateDir.empty()) setenv("XRELAY_SIM_DIR", StateDir.c_str(), 1);
      std::vector<char*> Argv{const_cast<char*>(Tool.c_str())};
      for (const auto& a : Args)
        Argv.push_back(const_cast<char*>(a.c_str()));
      Argv.push_back(nullptr);
      execv(Argv[0], Argv.data());
      _exit(127);
    }
    close(fds[1]);
    const std::string Tag = "listening on 127.0.0.1:";
    char c;
    pollfd pfd{fds[0], POLLIN, 0};
    while ((Out.find(Tag) == std::string::npos || Out.back() != '\n') && poll(&pfd, 1, 10000) > 0 &&
           read(fds[0], &c, 1) == 1)
      Out += c;
    close(fds[0]);
    if (size_t At = Out.find(Tag); At != std::string::npos) Port = std::atoi(Out.c_str() + At + Tag.size());
  }
  ~GdbServerProcess() { Stop(); }
  GdbServerProcess(const GdbServerProcess&) = delete;
  GdbServerProcess& operator=(const GdbServerProcess&) = delete;

  // Terminates the server; its exit code (-1 when it did not end by itself).
  int Stop() {
    if (Pid <= 0) return -1;
    int Status = 0;
    kill(Pid, SIGTERM);
    waitpid(Pid, &Status, 0);
    Pid = -1;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

  pid_t Pid = -1;
  int Port = 0;
  std::string Out;
};
