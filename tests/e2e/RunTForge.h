// Runs the real tforge binary headless in a private home, settings and state folder.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct TForgeRun {
  int ExitCode = -1;
  std::string Out; // standard output and standard error, in order
  std::string Err; // RunSplit only: standard error (Out then holds standard output alone)
};

class TForgeHome {
public:
  TForgeHome() {
    char ac[] = "/tmp/tforge-e2e-XXXXXX";
    Dir = mkdtemp(ac);
  }
  ~TForgeHome() { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string Path(const std::string& Name) const { return Dir + "/" + Name; }
  // A file of the settings folder (TFORGE_SETTINGS_DIR): the settings file, the settings store.
  std::string Settings(const std::string& Name) const {
    std::system(("mkdir -p '" + Dir + "/settings'").c_str());
    return Dir + "/settings/" + Name;
  }

  // Arguments are passed as given (each one quoted for the shell). sBin: another copy of the
  // program (with its own program directory).
  TForgeRun Run(const std::vector<std::string>& Args, const std::string& ExtraEnv = "",
                const std::string& sBin = TFORGE_BIN) const {
    TForgeRun r;
    FILE* p = popen((Command(Args, ExtraEnv, sBin) + " 2>&1 </dev/null").c_str(), "r");
    if (p == nullptr) return r;
    r.Out = _ReadAll(p);
    int Status = pclose(p);
    r.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    return r;
  }
  // As Run, with standard error kept apart from standard output.
  TForgeRun RunSplit(const std::vector<std::string>& Args, const std::string& ExtraEnv = "") const {
    TForgeRun r;
    const std::string ErrFile = Dir + "/stderr.txt";
    FILE* p = popen((Command(Args, ExtraEnv, TFORGE_BIN) + " 2>'" + ErrFile + "' </dev/null").c_str(), "r");
    if (p == nullptr) return r;
    r.Out = _ReadAll(p);
    int Status = pclose(p);
    r.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    if (FILE* f = fopen(ErrFile.c_str(), "rb")) {
      r.Err = _ReadAll(f);
      fclose(f);
    }
    return r;
  }
  // As Run, on a pseudo-terminal as a person at a console runs it: standard output and error are
  // the terminal (raw, so that every carriage return is the program's own).
  TForgeRun RunOnTerminal(const std::vector<std::string>& Args, const std::string& ExtraEnv = "") const {
    TForgeRun r;
    const std::string Cmd = "exec " + Command(Args, ExtraEnv, TFORGE_BIN) + " </dev/null";
    struct termios Raw;
    cfmakeraw(&Raw);
    int Master = -1;
    pid_t Pid = forkpty(&Master, nullptr, &Raw, nullptr);
    if (Pid < 0) return r;
    if (Pid == 0) {
      execl("/bin/sh", "sh", "-c", Cmd.c_str(), (char*)nullptr);
      _exit(127);
    }
    std::array<char, 4096> Buf;
    ssize_t n;
    while ((n = read(Master, Buf.data(), Buf.size())) > 0) r.Out.append(Buf.data(), (size_t)n); // EIO at the end
    close(Master);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    r.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    return r;
  }
  static std::string _ReadAll(FILE* f) {
    std::string s;
    std::array<char, 4096> Buf;
    size_t n;
    while ((n = fread(Buf.data(), 1, Buf.size(), f)) > 0) s.append(Buf.data(), n);
    return s;
  }
  // Starts the program without waiting for it: its process id (the program itself, so that a test
  // can kill it) and its standard output and error as *pFdOut; -1 on failure.
  pid_t Start(const std::vector<std::string>& Args, const std::string& ExtraEnv, int* pFdOut) const {
    std::string Cmd = "exec " + Command(Args, ExtraEnv, TFORGE_BIN) + " 2>&1 </dev/null";
    int aFd[2];
    if (pipe2(aFd, O_CLOEXEC) != 0) return -1; // not inherited by programs other threads start
    pid_t Pid = fork();
    if (Pid == 0) {
      dup2(aFd[1], 1);
      close(aFd[0]);
      close(aFd[1]);
      execl("/bin/sh", "sh", "-c", Cmd.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(aFd[1]);
    if (Pid < 0) close(aFd[0]);
    *pFdOut = Pid < 0 ? -1 : aFd[0];
    return Pid;
  }
  std::string Command(const std::vector<std::string>& Args, const std::string& ExtraEnv, const std::string& sBin) const {
    // env sets its variables in order: ExtraEnv overrides the private defaults.
    std::string Cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME='" + Dir +
                      "/config' XDG_STATE_HOME='" + Dir + "/state' XDG_DATA_HOME='" + Dir + "/data' XDG_CACHE_HOME='" + Dir +
                      "/cache' XDG_RUNTIME_DIR='" + Dir +
                      "' TFORGE_SETTINGS_DIR='" + Dir + "/settings' XRELAY_SIM_DIR='" + Dir + "/sim' " + ExtraEnv +
                      " '" + sBin + "'";
    for (const std::string& a : Args) {
      std::string q;
      for (char c : a) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
      Cmd += " '" + q + "'";
    }
    return Cmd;
  }
  std::string Dir;
};
