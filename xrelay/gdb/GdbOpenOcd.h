/*
 * GdbOpenOcd.h - OpenOCD started by the library for a probe whose GDB server is "openocd
 * ARGS": the process runs with the arguments (its interface and target configuration), its GDB
 * server on a free local port and its Tcl and telnet servers off, for as long as the probe
 * stays open. Its output (standard output and error) is collected on a thread of its own, so
 * that the process never blocks on a full pipe, and handed out line by line.
 */
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xr {

class OpenOcdChild {
public:
  OpenOcdChild() = default;
  ~OpenOcdChild() { Stop(); }
  OpenOcdChild(const OpenOcdChild&) = delete;
  OpenOcdChild& operator=(const OpenOcdChild&) = delete;

  /* Whether text names OpenOCD to start ("openocd", alone or followed by its arguments). */
  static bool Names(const std::string& text);
  /* Splits arguments as a shell would (blanks between them, '...' and "..." quote, \ escapes). */
  static bool SplitArgs(const std::string& text, std::vector<std::string>& args, std::string& err);

  /* Starts OpenOCD with the arguments of text ("openocd ARGS") and waits at most timeoutMs
     until its GDB server listens; 0 with "127.0.0.1:PORT" in hostPort, or negative with err
     (OpenOCD missing, or ended or silent before it listened: its last output lines told). */
  int Start(const std::string& text, int timeoutMs, std::string& hostPort, std::string& err);
  /* The output lines since the last call. */
  std::vector<std::string> TakeOutput();
  /* Ends the process (SIGTERM, SIGKILL after 3 s) and waits for it. */
  void Stop();

private:
  void Read(int fd);
  std::string Tail(size_t lines);

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_; /* not taken yet, at most kMaxLines */
  std::vector<std::string> tail_;  /* the last lines, for an error text */
  bool ended_ = false;             /* the output ended (the process closed it) */
};

} // namespace xr
