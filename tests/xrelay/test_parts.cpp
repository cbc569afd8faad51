/*
 * The parts of the probe library hold their order: every #include "..." of a part names its own
 * folder, one that the table "Folders" of xrelay/README.md allows, or the public header
 * xrelayarm.h; every folder with sources has a row; the table lets no two parts include each
 * other; and the symbols each part's static library takes from the others come only from parts
 * its row names (a declaration written by hand escapes the includes, not the link).
 */
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/LibrarySymbols.h"

namespace fs = std::filesystem;

namespace {

const fs::path kLibrary = fs::path(XRELAY_SOURCE_DIR) / "xrelay";

using PartTable = std::map<std::string, std::set<std::string>>;

// Part -> parts it may include, from the rows "| `name/` | `a/` `b/` | ... |" under "## Folders".
PartTable ReadPartTable() {
  std::ifstream f(kLibrary / "README.md");
  PartTable Table;
  std::regex Row(R"(^\| `([a-z0-9_]+)/` \| ([^|]*) \|)");
  std::regex Name(R"(`([a-z0-9_]+)/`)");
  bool InTable = false;
  for (std::string Line; std::getline(f, Line);) {
    if (Line.rfind("## ", 0) == 0) InTable = Line == "## Folders";
    std::smatch m;
    if (!InTable || !std::regex_search(Line, m, Row)) continue;
    std::set<std::string>& Allowed = Table[m[1]];
    std::string Cell = m[2];
    for (std::sregex_iterator i(Cell.begin(), Cell.end(), Name), e; i != e; ++i) Allowed.insert((*i)[1]);
  }
  return Table;
}

// Folders of the library that are no part: the public header, the data files, the programs
// beside the library (they link the shared library and see only its public header).
bool IsNoPart(const std::string& Folder) {
  return Folder == "include" || Folder == "data" || Folder == "tools";
}

bool IsSource(const fs::path& p) {
  std::string Ext = p.extension().string();
  return Ext == ".c" || Ext == ".cpp" || Ext == ".h";
}

// "file:line includes "x", which part/ may not include" for every include of a part that its
// row does not allow, and "part/ has sources but no row" for a folder the table lacks.
std::vector<std::string> IncludeViolations(const fs::path& Library, const PartTable& Table) {
  std::vector<std::string> aBad;
  std::regex Include(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::regex PartPath(R"(^xrelay/([a-z0-9_]+)/)");
  for (const fs::directory_entry& Top : fs::directory_iterator(Library)) {
    std::string Part = Top.path().filename().string();
    if (!Top.is_directory() || IsNoPart(Part)) continue;
    auto Row = Table.find(Part);
    bool HasSources = false;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(Top.path())) {
      if (!e.is_regular_file() || !IsSource(e.path())) continue;
      HasSources = true;
      if (Row == Table.end()) continue;
      std::ifstream f(e.path());
      int n = 0;
      for (std::string Line; std::getline(f, Line);) {
        n++;
        std::smatch m;
        if (!std::regex_search(Line, m, Include)) continue;
        std::string Name = m[1], To = Part; // a bare name is a file of the part's own folder
        if (std::smatch p; std::regex_search(Name, p, PartPath)) {
          To = p[1];
        } else if (Name == "xrelayarm.h") {
          continue; // the public header, for every part
        } else if (Name.find('/') != std::string::npos) {
          To = "?"; // a path that names no part (a relative one, or another folder of the program)
        }
        if (To != Part && !Row->second.count(To))
          aBad.push_back(fs::relative(e.path(), Library.parent_path()).string() + ":" + std::to_string(n) +
                         " includes \"" + Name + "\", which " + Part + "/ may not include");
      }
    }
    if (HasSources && Row == Table.end()) aBad.push_back(Part + "/ has sources but no row in the table");
  }
  return aBad;
}

// "part/ uses symbol, defined only in a/, b/" for every symbol that a part's library takes
// from parts that its row does not name.
std::vector<std::string> UpwardSymbols(const std::multimap<std::string, std::string>& Archives,
                                       const PartTable& Table) {
  std::map<std::string, LibrarySymbols> Parts;
  for (const auto& [Part, Path] : Archives) {
    LibrarySymbols Lib = ReadSymbols(XRELAY_NM, Path);
    LibrarySymbols& p = Parts[Part];
    p.Defined.insert(Lib.Defined.begin(), Lib.Defined.end());
    p.Undefined.insert(Lib.Undefined.begin(), Lib.Undefined.end());
  }
  std::vector<std::string> aBad;
  for (const auto& [Part, Lib] : Parts) {
    auto Row = Table.find(Part);
    for (const std::string& s : Lib.Undefined) {
      if (Lib.Defined.count(s)) continue;
      std::string Definers;
      bool Allowed = false;
      for (const auto& [Other, OtherLib] : Parts) {
        if (Other == Part || !OtherLib.Defined.count(s)) continue;
        Allowed = Allowed || (Row != Table.end() && Row->second.count(Other));
        Definers += (Definers.empty() ? "" : ", ") + Other + "/";
      }
      if (!Definers.empty() && !Allowed)
        aBad.push_back(Part + "/ uses " + Demangled(s) + ", defined only in " + Definers);
    }
  }
  return aBad;
}

std::string Lines(const std::vector<std::string>& a) {
  std::string All;
  for (const std::string& s : a)
    All += s + "\n";
  return All;
}

} // namespace

TEST(XRelayParts, IncludesRunDownOnly) {
  PartTable Table = ReadPartTable();
  ASSERT_GE(Table.size(), 5u) << "no table \"Folders\" in xrelay/README.md";
  for (const std::string& s : IncludeViolations(kLibrary, Table))
    ADD_FAILURE() << s;
}

TEST(XRelayParts, TableHasNoCircle) {
  PartTable Table = ReadPartTable();
  // Depth-first search over "may include"; a part met again on the current path closes a circle.
  std::map<std::string, int> State; // 0 new, 1 on the path, 2 done
  std::vector<std::string> Path;
  std::function<void(const std::string&)> Visit = [&](const std::string& Part) {
    State[Part] = 1;
    Path.push_back(Part);
    for (const std::string& To : Table[Part]) {
      if (State[To] == 1) {
        std::string Circle;
        for (const std::string& s : Path) Circle += s + " -> ";
        ADD_FAILURE() << "circle: " << Circle << To;
      } else if (State[To] == 0) {
        Visit(To);
      }
    }
    Path.pop_back();
    State[Part] = 2;
  };
  for (const auto& Row : Table) {
    if (State[Row.first] == 0) Visit(Row.first);
  }
}

TEST(XRelayParts, LibrariesLinkDownOnly) {
  PartTable Table = ReadPartTable();
  auto Archives = ParseArchives(XRELAY_PART_ARCHIVES);
  ASSERT_FALSE(Archives.empty());
  for (const auto& [Part, Path] : Archives) {
    EXPECT_TRUE(Table.count(Part)) << Part << "/ has a library but no row in the table";
    EXPECT_FALSE(ReadSymbols(XRELAY_NM, Path).Defined.empty()) << Path << " could not be read";
  }
  for (const std::string& s : UpwardSymbols(Archives, Table))
    ADD_FAILURE() << s;
}

// The include check bites: a device-database file that includes the simulated chip, a relative
// path out of its folder, and a folder the table does not know.
TEST(XRelayParts, IncludeCheckFindsABadInclude) {
  fs::path Library = fs::path(::testing::TempDir()) / "xrelay_parts" / "xrelay";
  fs::remove_all(Library);
  fs::create_directories(Library / "devdb");
  fs::create_directories(Library / "probes");
  std::ofstream(Library / "devdb" / "Bad.cpp") << "#include \"xrelay/devdb/DeviceDb.h\"\n"
                                               << "#include \"xrelayarm.h\"\n"
                                               << "#include \"Pack.h\"\n"
                                               << "#include \"xrelay/sim/At32f425.h\"\n"
                                               << "#include \"../sim/Unicorn.h\"\n";
  std::ofstream(Library / "probes" / "Dap.cpp") << "int x;\n";
  std::vector<std::string> aBad = IncludeViolations(Library, ReadPartTable());
  std::vector<std::string> Expected = {
      "xrelay/devdb/Bad.cpp:4 includes \"xrelay/sim/At32f425.h\", which devdb/ may not include",
      "xrelay/devdb/Bad.cpp:5 includes \"../sim/Unicorn.h\", which devdb/ may not include",
      "probes/ has sources but no row in the table"};
  std::sort(aBad.begin(), aBad.end());
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(aBad, Expected) << Lines(aBad);
}

// The link check bites: a library that counts as devdb/ and calls a function of sim/ through a
// declaration of its own, which no include shows.
TEST(XRelayParts, LinkCheckFindsAnUpwardCall) {
  auto Archives = ParseArchives(XRELAY_PART_ARCHIVES);
  Archives.emplace("devdb", XRELAY_UPWARD_CALL_ARCHIVE);
  std::vector<std::string> aBad = UpwardSymbols(Archives, ReadPartTable());
  const std::string Prefix = "devdb/ uses xr::ParseBackend(", Suffix = ", defined only in sim/";
  bool Found = std::any_of(aBad.begin(), aBad.end(), [&](const std::string& s) {
    return s.rfind(Prefix, 0) == 0 && s.size() >= Suffix.size() &&
           s.compare(s.size() - Suffix.size(), Suffix.size(), Suffix) == 0;
  });
  EXPECT_TRUE(Found) << Lines(aBad);
}
