// A throw-away PostgreSQL cluster for the record store's tests: initdb in a temporary folder, the
// server on a free local port, removed again by the destructor. The server refuses to run as
// root; under root (CI) it runs as the unprivileged user "nobody", its folder handed to that user.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class PgCluster {
public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  PgCluster() = default;
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster() {
    if (_Dir.empty()) return;
    Stop();
    std::system(("rm -rf '" + _Dir + "'").c_str());
  }

  // Creates the cluster and starts its server. False with *pWhy when this machine cannot run one:
  // the tests then skip with that reason.
  // Durable: the server syncs its commits to disk as a real one does (the tests need not).
  bool Start(std::string* pWhy, bool Durable = false) {
    _Fsync = Durable ? "on" : "off";
    if (access((std::string(kBin) + "/initdb").c_str(), X_OK) != 0) {
      *pWhy = std::string("the PostgreSQL 15 server programs are not installed (") + kBin +
              "; Debian package postgresql)";
      return false;
    }
    char ac[] = "/tmp/tforge-pg-XXXXXX";
    if (mkdtemp(ac) == nullptr) {
      *pWhy = "no temporary folder";
      return false;
    }
    _Dir = ac;
    if (geteuid() == 0) {
      struct passwd* pw = getpwnam("nobody");
      if (pw == nullptr || chown(_Dir.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
          std::system("command -v runuser >/dev/null 2>&1") != 0) {
        *pWhy = "running as root, and the server cannot be started as the user nobody (runuser)";
        return false;
      }
      _As = "runuser -u nobody -- ";
    }
    std::string Log = _Dir + "/initdb.log";
    if (_Run(std::string(kBin) + "/initdb -D '" + _Dir + "/data' -A trust -U tforge -E UTF8 --no-sync >'" +
             Log + "' 2>&1") != 0) {
      *pWhy = "initdb failed, see " + Log;
      return false;
    }
    for (int Try = 0; Try < 5; Try++) {
      _Port = _FreePort();
      if (_Port > 0 && StartServer()) return true;
    }
    *pWhy = "the server did not start, see " + _Dir + "/server.log";
    return false;
  }
  // Starts the server again after Stop (same port).
  bool StartServer() {
    return _Run(std::string(kBin) + "/pg_ctl -D '" + _Dir + "/data' -l '" + _Dir +
                "/server.log' -w -t 30 -o \"-p " + std::to_string(_Port) + " -k '" + _Dir +
                "' -c listen_addresses=127.0.0.1 -c fsync=" + _Fsync +
                " -c max_connections=60\" start >/dev/null 2>&1") == 0;
  }
  // Stops the server at once (the connections end without a word to the clients).
  void Stop() {
    _Run(std::string(kBin) + "/pg_ctl -D '" + _Dir + "/data' -m immediate -w stop >/dev/null 2>&1");
  }
  std::string Uri(const std::string& Db = "postgres") const {
    return "postgresql://tforge@127.0.0.1:" + std::to_string(_Port) + "/" + Db;
  }
  // Runs SQL through psql in database Db; its output (unaligned, tuples only).
  std::string Psql(const std::string& SQL, const std::string& Db = "postgres") const {
    std::string Cmd = "psql -X -A -t -q -d '" + Uri(Db) + "' -c \"" + SQL + "\" 2>&1";
    std::string Out;
    if (FILE* p = popen(Cmd.c_str(), "r")) {
      char ac[4096];
      size_t n;
      while ((n = fread(ac, 1, sizeof(ac), p)) > 0)
        Out.append(ac, n);
      pclose(p);
    }
    return Out;
  }

private:
  int _Run(const std::string& Cmd) const { return std::system((_As + Cmd).c_str()); }
  static int _FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof(a);
    int Port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &Len) == 0) {
      Port = ntohs(a.sin_port);
    }
    close(s);
    return Port;
  }
  std::string _Dir, _As, _Fsync = "off";
  int _Port = -1;
};
