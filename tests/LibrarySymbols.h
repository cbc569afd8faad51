/*
 * The external symbols of static libraries, read with nm: what the layer checks of the program
 * (tests/layers) and of the probe library (tests/xrelay) hold against their tables.
 */
#pragma once

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

// The external symbols of one static library: those some member defines, and those the
// library leaves undefined (used by a member, defined by none).
struct LibrarySymbols {
  std::set<std::string> Defined;
  std::set<std::string> Undefined;
};

// Nm: the nm program; Archive: the library.
inline LibrarySymbols ReadSymbols(const std::string& Nm, const std::string& Archive) {
  LibrarySymbols Lib;
  std::set<std::string> Used;
  std::string Command = Nm + " -g -P '" + Archive + "' 2>/dev/null";
  FILE* p = popen(Command.c_str(), "r");
  if (p == nullptr) return Lib;
  char acLine[4096];
  // "name type [value size]"; a member's header "lib.a[x.o]:" ends in a colon.
  while (std::fgets(acLine, sizeof(acLine), p)) {
    char acName[4000], cType;
    if (std::sscanf(acLine, "%3999s %c", acName, &cType) != 2) continue;
    if (cType == 'U' || cType == 'w' || cType == 'v') {
      Used.insert(acName);
    } else {
      Lib.Defined.insert(acName);
    }
  }
  if (pclose(p) != 0) return LibrarySymbols{}; // unreadable: nothing, which the test reports
  for (const std::string& s : Used) {
    if (!Lib.Defined.count(s)) Lib.Undefined.insert(s);
  }
  return Lib;
}

inline std::string Demangled(const std::string& Name) {
  int Status = 0;
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &Status),
                                           std::free);
  return Status == 0 && p ? std::string(p.get()) : Name;
}

// Name -> its libraries, from "name=path|name=path|...".
inline std::multimap<std::string, std::string> ParseArchives(const std::string& List) {
  std::multimap<std::string, std::string> m;
  size_t Start = 0;
  while (Start < List.size()) {
    size_t End = List.find('|', Start);
    if (End == std::string::npos) End = List.size();
    std::string Item = List.substr(Start, End - Start);
    size_t Eq = Item.find('=');
    if (Eq != std::string::npos) m.emplace(Item.substr(0, Eq), Item.substr(Eq + 1));
    Start = End + 1;
  }
  return m;
}
