/*
 * GdbOpenOcd.cpp - OpenOCD as a child process of the library.
 */
#include "xrelay/gdb/GdbOpenOcd.h"

#include "xrelay/util/Util.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace xr {

namespace {

// lines_ stops growing at kMaxLines until TakeOutput empties it, while tail_ always keeps just the
// last kTailLines for error texts.
constexpr size_t kMaxLines = 2000, kTailLines = 8;

/* The program on PATH, "" when there is none. */
std::string FindOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  // Without PATH the search uses /usr/bin then /bin; an empty entry, as in "a::b", stands for the
  // current directory.
  for (const std::string& dir : Split(path ? path : "/usr/bin:/bin", ':')) {
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // Only an executable regular file counts, so a directory named openocd is passed over and the
    // search goes on.
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return file;
  }
  return "";
}

/* A free TCP port on the loopback (0 when none could be had). */
int FreeLocalPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

} // namespace

bool OpenOcdChild::Names(const std::string& text) {
  std::string t = Trim(text);
  // The match ignores case on the trimmed text: "OpenOCD -f x.cfg" and "openocd" qualify,
  // "openocdx" does not, since the eighth character must be a blank.
  return IStartsWith(t, "openocd") && (t.size() == 7 || isspace(static_cast<unsigned char>(t[7])));
}

bool OpenOcdChild::SplitArgs(const std::string& text, std::vector<std::string>& args, std::string& err) {
  args.clear();
  std::string cur;
  bool have = false;
  char quote = 0;
  // have marks that an argument has begun even when it is empty, so '' gives an empty argument;
  // inside double quotes a backslash escapes only a quote or backslash ("a\"b" gives a"b), inside
  // single quotes every character is kept as is.
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < text.size() &&
               (text[i + 1] == '"' || text[i + 1] == '\\'))
        cur += text[++i];
      else
        cur += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      have = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      cur += text[++i];
      have = true;
    } else if (isspace(static_cast<unsigned char>(c))) {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (quote) return err = Format("OpenOCD arguments \"%s\": a quote is not closed", text.c_str()), false;
  if (have) args.push_back(cur);
  return true;
}

int OpenOcdChild::Start(const std::string& text, int timeoutMs, std::string& hostPort, std::string& err) {
  std::vector<std::string> args;
  // substr(7) drops the word "openocd"; the text must already pass Names, since a trimmed text
  // shorter than seven characters makes substr throw.
  if (!SplitArgs(Trim(text).substr(7), args, err)) return -1;
  const std::string program = FindOnPath("openocd");
  if (program.empty())
    return err =
               "OpenOCD is not installed: no \"openocd\" on the PATH (install it, e.g. the package openocd)",
           -1;
  const int port = FreeLocalPort();
  if (port == 0) return err = "OpenOCD cannot be started: no free local port for its GDB server", -1;
  /* the ports first, so that the configuration files given find them set; the Tcl and telnet
     servers off, failed reads answered as errors, not zeros */
  std::vector<std::string> argv = {program,
                                   "-c",
                                   Format("gdb_port %d", port),
                                   "-c",
                                   "tcl_port disabled",
                                   "-c",
                                   "telnet_port disabled",
                                   "-c",
                                   "gdb_report_data_abort enable"};
  // The caller's arguments follow the -c commands, so their configuration files run with the ports
  // already set.
  argv.insert(argv.end(), args.begin(), args.end());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return err = Format("OpenOCD cannot be started (%s)", strerror(errno)), -1;
  // cargv points into the strings of argv, which must stay unchanged until execv.
  std::vector<char*> cargv;
  for (std::string& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    return err = Format("OpenOCD cannot be started (%s)", strerror(errno)), -1;
  }
  if (pid_ == 0) {
    // Standard output and error both go to the pipe and standard input comes from /dev/null; exit
    // code 127 tells that execv failed.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  // With the parent's write end closed, Read sees end of file once the child closes its output.
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
  const std::string ready = Format("Listening on port %d for gdb connections", port);
  // The deadline is never shorter than 10 s, whatever timeoutMs is.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 10000));
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // lines_ is scanned whole every 10 ms and not drained, so TakeOutput still hands out these
      // lines later.
      for (const std::string& line : lines_)
        if (line.find(ready) != std::string::npos) return hostPort = Format("127.0.0.1:%d", port), 0;
      // ended_ means the pipe closed before the ready line came; the loop leaves to reap the child
      // and report its exit code.
      if (ended_) break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      err = Format("OpenOCD did not open its GDB server within %d ms; its last output:\n%s",
                   std::max(timeoutMs, 10000), Tail(kTailLines).c_str());
      Stop();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int status = 0;
  if (reader_.joinable()) reader_.join();
  waitpid(pid_, &status, 0);
  pid_ = -1;
  err = Format("OpenOCD ended before it opened its GDB server (exit code %d); its last output:\n%s",
               WIFEXITED(status) ? WEXITSTATUS(status) : -1, Tail(kTailLines).c_str());
  return -1;
}

void OpenOcdChild::Read(int fd) {
  std::string part;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    part.append(buf, static_cast<size_t>(n));
    // An incomplete line stays in part until the next read completes it; a trailing '\r' is
    // dropped so CRLF output reads like LF output.
    for (size_t nl; (nl = part.find('\n')) != std::string::npos; part.erase(0, nl + 1)) {
      std::string line = part.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard<std::mutex> l(mu_);
      if (lines_.size() < kMaxLines) lines_.push_back(line);
      tail_.push_back(line);
      if (tail_.size() > kTailLines) tail_.erase(tail_.begin());
    }
  }
  close(fd);
  std::lock_guard<std::mutex> l(mu_);
  // Text after the last newline becomes a final line once the pipe closes.
  if (!part.empty()) {
    lines_.push_back(part);
    tail_.push_back(part);
  }
  ended_ = true;
}

std::string OpenOcdChild::Tail(size_t lines) {
  std::lock_guard<std::mutex> l(mu_);
  std::string t;
  // The start index is the size minus lines, or 0: asking 8 of 10 lines starts at index 2.
  for (size_t i = tail_.size() > lines ? tail_.size() - lines : 0; i < tail_.size(); i++)
    t += "  " + tail_[i] + "\n";
  return t.empty() ? "  (none)\n" : t;
}

std::vector<std::string> OpenOcdChild::TakeOutput() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  // The swap empties lines_, so the next call gets only newer lines and Read may collect up to
  // kMaxLines again.
  out.swap(lines_);
  return out;
}

void OpenOcdChild::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // 300 polls of 10 ms give SIGTERM about 3 s before SIGKILL.
    for (int i = 0; i < 300 && !gone; i++) {
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // The reader is joined last, after the child is reaped, so that Read has seen the pipe close.
  if (reader_.joinable()) reader_.join();
}

} // namespace xr
