/*
 * STORE - the record store: tables, records, serial numbers, the spool and the text forms.
 */
#include "store/STORE.h"
#include "store/STORE_DB.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "sys/SYS.h"

struct STORE {
  std::unique_ptr<StoreDB> pDB;
  const STORE_SQL* pSQL;
};

namespace {

constexpr uint64_t _LARGEST = 0xFFFFFFFFu;
constexpr int _SPOOL_LOCK_TIMEOUT_MS = 30000;

std::string _Dec(uint64_t v) {
  return std::to_string(v);
}

// A cell as an unsigned number; false for NULL or text that is none.
bool _Number(const STORE_VALUE& v, uint64_t* p) {
  if (!v || v->empty()) return false;
  char* pEnd = nullptr;
  unsigned long long n = std::strtoull(v->c_str(), &pEnd, 10);
  if (*pEnd != 0) return false;
  *p = n;
  return true;
}

// A transaction that is rolled back unless committed.
class Transaction {
public:
  explicit Transaction(STORE* p) : _p(p) {}
  ~Transaction() {
    std::string Ignored;
    if (_Open) _p->pDB->Exec(STORE_SQL_ROLLBACK, {}, nullptr, nullptr, &Ignored);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  int Begin(std::string* pError) {
    if (_p->pDB->Exec(_p->pSQL->sBeginWrite, {}, nullptr, nullptr, pError) != 0) return -1;
    _Open = true;
    return 0;
  }
  int Commit(std::string* pError) {
    int r = _p->pDB->Exec(STORE_SQL_COMMIT, {}, nullptr, nullptr, pError);
    if (r == 0) _Open = false;
    return r;
  }

private:
  STORE* _p;
  bool _Open = false;
};

int _Exec(STORE* p, const char* sSQL, const std::vector<STORE_VALUE>& aParam, std::string* pError,
          std::vector<STORE_ROW>* paRow = nullptr, int64_t* pChanged = nullptr) {
  return p->pDB->Exec(sSQL, aParam, paRow, pChanged, pError);
}

// The schema version of the store: 0 for one without tables.
int _GetVersion(STORE* p, int* pVersion, std::string* pError) {
  std::vector<STORE_ROW> aRow;
  if (_Exec(p, STORE_SQL_GET_VERSION, {}, pError, &aRow) != 0) return -1;
  uint64_t v = 0;
  *pVersion = !aRow.empty() && !aRow[0].empty() && _Number(aRow[0][0], &v) ? (int)v : 0;
  return 0;
}

// Creates the tables, or brings those of an older T-Forge up to date, in one transaction.
int _Upgrade(STORE* p, std::string* pError) {
  const STORE_SQL& SQL = *p->pSQL;
  int Version = 0;
  std::string Ignored;
  if (_GetVersion(p, &Version, &Ignored) == 0 && Version == SQL.NumVersions) return 0;
  Transaction T(p);
  if (T.Begin(pError) != 0) return -1;
  if (SQL.sSchemaLock && _Exec(p, SQL.sSchemaLock, {}, pError) != 0) return -1;
  if (_Exec(p, STORE_SQL_SCHEMA_TABLE, {}, pError) != 0 || _GetVersion(p, &Version, pError) != 0) return -1;
  if (Version > SQL.NumVersions) {
    *pError = "its tables are of version " + std::to_string(Version) + ", newer than this program knows (" +
              std::to_string(SQL.NumVersions) + ")";
    return -1;
  }
  if (Version == SQL.NumVersions) return 0;
  for (int v = Version; v < SQL.NumVersions; v++) {
    for (const char* const* pp = SQL.papSchema[v]; *pp; pp++) {
      if (_Exec(p, *pp, {}, pError) != 0) return -1;
    }
  }
  if (_Exec(p, STORE_SQL_CLEAR_VERSION, {}, pError) != 0 ||
      _Exec(p, STORE_SQL_SET_VERSION, {_Dec((uint64_t)SQL.NumVersions)}, pError) != 0) {
    return -1;
  }
  return T.Commit(pError);
}

STORE_VALUE _OptNumber(bool Has, uint64_t v) {
  return Has ? STORE_VALUE(_Dec(v)) : std::nullopt;
}

// The accessors of the columns' table: a text, a 32-bit number, a part of the serial number (NULL
// for a record without one).
template <std::string STORE_RECORD::*M> STORE_VALUE _GetText(const STORE_RECORD& r) {
  return r.*M;
}
template <std::string STORE_RECORD::*M> void _SetText(STORE_RECORD& r, const STORE_VALUE& v) {
  r.*M = v.value_or("");
}
template <uint32_t STORE_RECORD::*M> STORE_VALUE _GetU32(const STORE_RECORD& r) {
  return _Dec(r.*M);
}
template <uint32_t STORE_RECORD::*M> void _SetU32(STORE_RECORD& r, const STORE_VALUE& v) {
  uint64_t n = 0;
  r.*M = _Number(v, &n) ? (uint32_t)n : 0;
}
template <uint32_t STORE_RECORD::*M> STORE_VALUE _GetSNPart(const STORE_RECORD& r) {
  return _OptNumber(r.HasSN, r.*M);
}
STORE_VALUE _GetProbeSN(const STORE_RECORD& r) {
  return _OptNumber(r.ProbeSN >= 0, (uint64_t)r.ProbeSN);
}
void _SetProbeSN(STORE_RECORD& r, const STORE_VALUE& v) {
  uint64_t n = 0;
  r.ProbeSN = _Number(v, &n) ? (int64_t)n : -1;
}
STORE_VALUE _GetFailedAddr(const STORE_RECORD& r) {
  return _OptNumber(r.FailedAddr >= 0, (uint64_t)r.FailedAddr);
}
void _SetFailedAddr(STORE_RECORD& r, const STORE_VALUE& v) {
  uint64_t n = 0;
  r.FailedAddr = _Number(v, &n) ? (int64_t)n : -1;
}
STORE_VALUE _GetErrorCode(const STORE_RECORD& r) {
  return _OptNumber(r.ErrorCode != 0, r.ErrorCode);
}
void _SetSN(STORE_RECORD& r, const STORE_VALUE& v) {
  uint64_t n = 0;
  r.HasSN = _Number(v, &n);
  r.SN = r.HasSN ? (uint32_t)n : 0;
}

using R = STORE_RECORD;
constexpr uint64_t _INT64 = (uint64_t)INT64_MAX;

// clang-format off
constexpr STORE_COLUMN _aColumn[] = {
  // name          type in the store        since  CSV name         hex    number    get / set
  {"uid",         "TEXT NOT NULL UNIQUE",   1, nullptr,          false, 0,        _GetText<&R::Uid>,        _SetText<&R::Uid>},
  {"time_utc",    "TEXT NOT NULL",          1, "time_utc",       false, 0,        _GetText<&R::Time>,       _SetText<&R::Time>},
  {"station",     "TEXT NOT NULL",          1, "station",        false, 0,        _GetText<&R::Station>,    _SetText<&R::Station>},
  {"operation",   "TEXT NOT NULL",          1, "operation",      false, 0,        _GetText<&R::Operation>,  _SetText<&R::Operation>},
  {"probe_sn",    "BIGINT",                 1, "probe_sn",       false, _INT64,   _GetProbeSN,              _SetProbeSN},
  {"device",      "TEXT NOT NULL",          1, "device",         false, 0,        _GetText<&R::Device>,     _SetText<&R::Device>},
  {"project",     "TEXT NOT NULL",          1, "project",        false, 0,        _GetText<&R::Project>,    _SetText<&R::Project>},
  {"project_crc", "BIGINT NOT NULL",        1, "project_crc",    true,  _LARGEST, _GetU32<&R::ProjectCRC>,  _SetU32<&R::ProjectCRC>},
  {"data_file",   "TEXT NOT NULL",          1, "data_file",      false, 0,        _GetText<&R::DataFile>,   _SetText<&R::DataFile>},
  {"data_crc",    "BIGINT NOT NULL",        1, "data_crc",       true,  _LARGEST, _GetU32<&R::DataCRC>,     _SetU32<&R::DataCRC>},
  {"sn_counter",  "TEXT NOT NULL",          1, nullptr,          false, 0,        _GetText<&R::SNCounter>,  _SetText<&R::SNCounter>},
  {"sn",          "BIGINT",                 1, "serial_number",  false, _LARGEST, _GetSNPart<&R::SN>,       _SetSN},
  {"sn_addr",     "BIGINT",                 1, "sn_addr",        true,  _LARGEST, _GetSNPart<&R::SNAddr>,   _SetU32<&R::SNAddr>},
  {"sn_len",      "INTEGER",                1, "sn_len",         false, _LARGEST, _GetSNPart<&R::SNLen>,    _SetU32<&R::SNLen>},
  {"result",      "TEXT NOT NULL",          1, "result",         false, 0,        _GetText<&R::Result>,     _SetText<&R::Result>},
  {"failed_step", "TEXT NOT NULL",          1, "failed_step",    false, 0,        _GetText<&R::FailedStep>, _SetText<&R::FailedStep>},
  {"error_text",  "TEXT NOT NULL",          1, "error_text",     false, 0,        _GetText<&R::ErrorText>,  _SetText<&R::ErrorText>},
  {"duration_ms", "BIGINT NOT NULL",        1, "duration_ms",    false, _LARGEST, _GetU32<&R::DurationMs>,  _SetU32<&R::DurationMs>},
  {"failed_addr", "BIGINT",                 2, "failed_addr",    true,  _LARGEST, _GetFailedAddr,           _SetFailedAddr},
  {"error_code",  "INTEGER",                2, "error_code",     false, _LARGEST, _GetErrorCode,            _SetU32<&R::ErrorCode>},
};
// clang-format on

// The columns of a record, in the table's order: numbers in decimal, NULL for what the record does
// not have.
std::vector<STORE_VALUE> _Columns(const STORE_RECORD& r) {
  std::vector<STORE_VALUE> a;
  for (const STORE_COLUMN& c : _aColumn)
    a.push_back(c.pfGet(r));
  return a;
}

STORE_RECORD _RecordOf(const STORE_ROW& Row) {
  STORE_RECORD r;
  for (size_t i = 0; i < std::size(_aColumn); i++)
    _aColumn[i].pfSet(r, i < Row.size() ? Row[i] : std::nullopt);
  return r;
}

/*********************************************************************
 * Text forms
 */
// Spool fields: tab-separated, with backslash, tab and line ends escaped.
std::string _Escape(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '\\')
      r += "\\\\";
    else if (c == '\t')
      r += "\\t";
    else if (c == '\n')
      r += "\\n";
    else if (c == '\r')
      r += "\\r";
    else
      r += c;
  }
  return r;
}

std::vector<std::string> _SplitFields(const std::string& Line) {
  std::vector<std::string> a(1);
  for (size_t i = 0; i < Line.size(); i++) {
    char c = Line[i];
    if (c == '\t') {
      a.emplace_back();
    } else if (c == '\\' && i + 1 < Line.size()) {
      char n = Line[++i];
      a.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      a.back() += c;
    }
  }
  return a;
}

// The forms of a spool line, each a tag and its number of fields (the tag and the columns of its
// time): a line of an older form, left by an older version, lacks the later columns. Lines are
// written in the last form.
struct SPOOL_FORM {
  const char* sTag;
  size_t NumFields;
};
constexpr SPOOL_FORM _aSpoolForm[] = {{"R1", 19}, {"R2", 21}};
constexpr SPOOL_FORM _SpoolForm = _aSpoolForm[std::size(_aSpoolForm) - 1];
static_assert(std::size(_aColumn) + 1 == _SpoolForm.NumFields,
              "a record with other columns is a spool line of another form: give it a tag of its own");

std::string _CSVField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string r = "\"";
  for (char c : s)
    r += c == '"' ? std::string("\"\"") : std::string(1, c);
  return r + "\"";
}

std::string _Hex32(uint32_t v) {
  char ac[16];
  std::snprintf(ac, sizeof(ac), "0x%08X", v);
  return ac;
}

/*********************************************************************
 * Spool file
 */
// A spool file, its lock or its aside file that is there but no regular file (a link, which could
// point at a file of another account, a pipe, a device) is refused: -1 with *pError.
int _RefuseOther(const std::string& Path, std::string* pError) {
  struct stat St;
  if (lstat(Path.c_str(), &St) != 0 || S_ISREG(St.st_mode)) return 0;
  *pError = "[" + Path + "] is no regular file" + (S_ISLNK(St.st_mode) ? " (a link is not followed)" : "");
  return -1;
}

std::string _ReadFile(const char* sPath, bool* pOk) {
  std::string s;
  *pOk = true;
  int h = SYS_FILE_Open(sPath, SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (h < 0) {
    *pOk = SYS_GetLastError() == SYS_ERR_FILE_NOT_FOUND;
    return s;
  }
  char ac[65536];
  int n;
  while ((n = SYS_FILE_Read(h, ac, sizeof(ac))) > 0)
    s.append(ac, (size_t)n);
  if (n < 0) *pOk = false;
  SYS_FILE_Close(h);
  return s;
}

// Replaces the spool as a whole (removed when Text is empty), flushed before it takes the old one's place.
int _WriteSpool(const char* sPath, const std::string& Text, std::string* pError) {
  if (Text.empty()) {
    if (SYS_FILE_IsFile(sPath) && SYS_FILE_Delete(sPath) != 0) {
      *pError = std::string("could not delete file [") + sPath + "]";
      return -1;
    }
    return 0;
  }
  SYS_ATOMIC_FILE File;
  if (_RefuseOther(sPath, pError) != 0) return -1;
  // The records are the station's own: readable by its account alone.
  if (SYS_FILE_BeginReplace(&File, sPath) != 0 || fchmod(File.hFile, 0600) != 0 ||
      SYS_FILE_Write(File.hFile, Text.data(), (uint32_t)Text.size()) != (int)Text.size()) {
    if (File.hFile >= 0) SYS_FILE_AbortReplace(&File);
    *pError = std::string("could not write file [") + sPath + "]";
    return -1;
  }
  if (SYS_FILE_CommitReplace(&File) != 0) {
    *pError = std::string("could not write file [") + sPath + "]";
    return -1;
  }
  return 0;
}

class SpoolLock {
public:
  int Take(const char* sSpoolPath, std::string* pError) {
    std::string Path = std::string(sSpoolPath) + ".lock";
    if (_RefuseOther(Path, pError) != 0) return -1;
    if (_Lock.Take(Path.c_str(), _SPOOL_LOCK_TIMEOUT_MS) == 0) return 0;
    *pError = "could not lock file [" + Path + "]";
    return -1;
  }

private:
  SYS_FILE_LOCK _Lock;
};

} // namespace

/*********************************************************************
 * Opening
 */
namespace {

// The length of a PostgreSQL URI's scheme with its "://" (in any case), 0 for none.
size_t _SchemeLen(const char* sName) {
  for (const char* s : {"postgresql://", "postgres://"}) {
    if (strncasecmp(sName, s, std::strlen(s)) == 0) return std::strlen(s);
  }
  return 0;
}

bool _IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether a text begins as libpq's "key=value" string does (a word, then "="), a string with a key
// that libpq does not know included.
bool _LooksLikeKeywords(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && _IsSpace(s[i]))
    i++;
  size_t Key = i;
  while (i < s.size() && (std::isalpha((unsigned char)s[i]) || s[i] == '_'))
    i++;
  if (i == Key) return false;
  while (i < s.size() && _IsSpace(s[i]))
    i++;
  return i < s.size() && s[i] == '=';
}

// Where the passwords are in a store name: {first, length} of each value (a URI's user
// information and "password=" of its query, or the password of libpq's "key=value" string).
std::vector<std::pair<size_t, size_t>> _Passwords(const std::string& s) {
  std::vector<std::pair<size_t, size_t>> a;
  size_t Scheme = _SchemeLen(s.c_str());
  if (Scheme) {
    size_t Query = s.find('?', Scheme);
    size_t At = s.rfind('@', Query == std::string::npos ? std::string::npos : Query);
    if (At != std::string::npos && At >= Scheme) {
      size_t Colon = s.find(':', Scheme);
      if (Colon < At) a.push_back({Colon + 1, At - Colon - 1});
    }
    for (size_t p = Query; p != std::string::npos && p < s.size(); p = s.find('&', p + 1)) {
      if (s.compare(p + 1, 9, "password=") != 0) continue;
      size_t First = p + 10, End = s.find('&', First);
      a.push_back({First, (End == std::string::npos ? s.size() : End) - First});
    }
    return a;
  }
  // "password = value" of a key=value string, the value bare or in single quotes (with backslash
  // escapes); also where a string with a typo became part of a path.
  for (size_t p = 0; (p = s.find("password", p)) != std::string::npos; p += 8) {
    if (p > 0 && !_IsSpace(s[p - 1]) && s[p - 1] != '/') continue;
    size_t i = p + 8;
    while (i < s.size() && _IsSpace(s[i]))
      i++;
    if (i >= s.size() || s[i] != '=') continue;
    i++;
    while (i < s.size() && _IsSpace(s[i]))
      i++;
    bool Quoted = i < s.size() && s[i] == '\'';
    size_t First = Quoted ? ++i : i;
    while (i < s.size() && (Quoted ? s[i] != '\'' : !_IsSpace(s[i])))
      i += s[i] == '\\' ? 2 : 1;
    a.push_back({First, std::min(i, s.size()) - First});
  }
  return a;
}

constexpr const char* _HIDDEN = "****";

} // namespace

bool STORE_IsServer(const char* sName) {
  return _SchemeLen(sName) != 0 || STORE_IsPostgreSQLKeywords(sName);
}

bool STORE_HasPassword(const char* sName) {
  for (const auto& Pw : _Passwords(sName)) {
    if (Pw.second > 0) return true;
  }
  return false;
}

std::string STORE_GetDisplayName(const char* sName) {
  std::string s = sName;
  std::vector<std::pair<size_t, size_t>> a = _Passwords(s);
  for (size_t i = a.size(); i-- > 0;) // from the end: the places before stay valid
    s.replace(a[i].first, a[i].second, _HIDDEN);
  return s;
}

std::string STORE_HidePasswords(const std::string& Text, const char* sName) {
  std::string s = Text, Name = sName;
  for (const auto& Pw : _Passwords(Name)) {
    std::string Secret = Name.substr(Pw.first, Pw.second);
    if (Secret.empty()) continue;
    for (size_t p = 0; (p = s.find(Secret, p)) != std::string::npos; p += std::strlen(_HIDDEN))
      s.replace(p, Secret.size(), _HIDDEN);
  }
  return s;
}

STORE* STORE_Open(const char* sName, std::string* pError) {
  bool Server = STORE_IsServer(sName);
  std::string Name = sName;
  // libpq knows the scheme in lower case only.
  for (size_t i = 0; i < _SchemeLen(sName); i++)
    Name[i] = (char)std::tolower((unsigned char)Name[i]);
  // A file named "host=db passwrd=x" is a connection string with a typo: refused, not made a file.
  std::string Base = Name.substr(Name.find_last_of('/') + 1);
  if (!Server && _LooksLikeKeywords(Base) && Base.find_first_of(" \t") != std::string::npos) {
    STORE_IsPostgreSQLKeywords(Base.c_str(), pError);
    *pError = STORE_HidePasswords("it is no connection string that libpq takes (" + *pError + ")", sName);
    return nullptr;
  }
  StoreDB* pDB = Server ? STORE_OpenPostgreSQL(Name.c_str(), pError) : STORE_OpenSQLite(sName, pError);
  if (pDB == nullptr) {
    *pError = STORE_HidePasswords(*pError, sName);
    return nullptr;
  }
  auto* p = new STORE{std::unique_ptr<StoreDB>(pDB), &STORE_GetSQL(Server)};
  if (_Upgrade(p, pError) != 0) {
    *pError = STORE_HidePasswords(*pError, sName);
    delete p;
    return nullptr;
  }
  return p;
}

void STORE_Close(STORE* pStore) {
  delete pStore;
}

int STORE_Check(STORE* p, std::string* pError) {
  int Version = 0;
  return _GetVersion(p, &Version, pError);
}

std::string STORE_NowUTC(void) {
  auto Now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(Now);
  auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count() % 1000;
  std::tm Tm;
  gmtime_r(&t, &Tm);
  char ac[40];
  std::strftime(ac, sizeof(ac), "%Y-%m-%dT%H:%M:%S", &Tm);
  char acAll[48];
  std::snprintf(acAll, sizeof(acAll), "%s.%03dZ", ac, (int)Ms);
  return acAll;
}

/*********************************************************************
 * Records and serial numbers
 */
int STORE_AddRecord(STORE* p, const STORE_RECORD& Rec, std::string* pError) {
  Transaction T(p);
  if (T.Begin(pError) != 0) return -1;
  int64_t Added = 0;
  std::vector<STORE_VALUE> aParam = _Columns(Rec);
  if (_Exec(p, STORE_SQL_ADD_RECORD, aParam, pError, nullptr, &Added) != 0) return -1;
  // A record sent before settled its claim then.
  if (Added == 1 && Rec.HasSN && !Rec.SNCounter.empty()) {
    int64_t Dropped = 0;
    if (_Exec(p, STORE_SQL_DROP_CLAIM, {Rec.SNCounter, _Dec(Rec.SN)}, pError, nullptr, &Dropped) != 0)
      return -1;
    if (Dropped == 1 && Rec.Result != "passed" &&
        _Exec(p, STORE_SQL_GIVE_BACK, {Rec.SNCounter, _Dec(Rec.SN)}, pError) != 0) {
      return -1;
    }
  }
  // The store took the passed record although the station heard no answer: the board failed.
  if (Added == 0 && Rec.FailedStep == STORE_STEP_RECORD &&
      _Exec(p, STORE_SQL_FAIL_RECORD, {Rec.Uid, Rec.Result, Rec.FailedStep, Rec.ErrorText}, pError) != 0) {
    return -1;
  }
  return T.Commit(pError);
}

int STORE_TakeSerialNumber(STORE* p, const char* sCounter, uint32_t Start, uint32_t Inc, const char* sStation,
                           uint32_t* pValue, std::string* pError) {
  Transaction T(p);
  if (T.Begin(pError) != 0) return -1;
  std::vector<STORE_ROW> aRow;
  if (_Exec(p, STORE_SQL_ADD_COUNTER, {sCounter, _Dec(Start)}, pError) != 0 ||
      _Exec(p, p->pSQL->sCounterLock, {sCounter}, pError, &aRow) != 0) {
    return -1;
  }
  uint64_t Next = 0;
  if (aRow.empty() || aRow[0].empty() || !_Number(aRow[0][0], &Next)) {
    *pError = std::string("the counter of serial numbers \"") + sCounter + "\" holds no number";
    return -1;
  }
  if (Inc == 0) { // every board the same number: nothing to claim
    *pValue = (uint32_t)Next;
    return T.Commit(pError);
  }
  aRow.clear();
  uint64_t Value = 0;
  if (_Exec(p, STORE_SQL_FIRST_GIVEN_BACK, {sCounter}, pError, &aRow) != 0) return -1;
  if (!aRow.empty() && !aRow[0].empty() && _Number(aRow[0][0], &Value)) {
    if (_Exec(p, STORE_SQL_TAKE_GIVEN_BACK, {sCounter, _Dec(Value)}, pError) != 0) return -1;
  } else {
    Value = Next;
    if (Value + Inc > _LARGEST) {
      *pError = "serial number " + _Dec(Value) + " cannot be advanced by " + _Dec(Inc) +
                " without passing 0xFFFFFFFF";
      return -1;
    }
    if (_Exec(p, STORE_SQL_SET_COUNTER, {sCounter, _Dec(Value + Inc)}, pError) != 0) return -1;
  }
  if (_Exec(p, STORE_SQL_ADD_CLAIM, {sCounter, _Dec(Value), sStation, STORE_NowUTC()}, pError) != 0)
    return -1;
  if (T.Commit(pError) != 0) return -1;
  *pValue = (uint32_t)Value;
  return 0;
}

int STORE_GetRecords(STORE* p, const STORE_QUERY& Query, std::vector<STORE_RECORD>* paRec,
                     std::string* pError) {
  std::vector<STORE_ROW> aRow;
  int r = Query.Kind == STORE_QUERY::TIME
              ? _Exec(p, STORE_SQL_RECORDS_BY_TIME, {Query.From, Query.To}, pError, &aRow)
          : Query.Kind == STORE_QUERY::SERIAL
              ? _Exec(p, STORE_SQL_RECORDS_BY_SN, {_Dec(Query.SNFrom), _Dec(Query.SNTo)}, pError, &aRow)
              : _Exec(p, STORE_SQL_RECORDS_ALL, {}, pError, &aRow);
  if (r != 0) return -1;
  for (const STORE_ROW& Row : aRow)
    paRec->push_back(_RecordOf(Row));
  return 0;
}

std::span<const STORE_COLUMN> STORE_GetColumns() {
  return _aColumn;
}

/*********************************************************************
 * Text forms
 */
std::string STORE_EncodeRecord(const STORE_RECORD& r) {
  std::vector<std::string> a = {_SpoolForm.sTag};
  for (const STORE_VALUE& v : _Columns(r))
    a.push_back(v ? *v : std::string());
  std::string Line;
  for (size_t i = 0; i < a.size(); i++)
    Line += (i ? "\t" : "") + _Escape(a[i]);
  return Line;
}

bool STORE_DecodeRecord(const std::string& Line, STORE_RECORD* pRec) {
  std::vector<std::string> a = _SplitFields(Line);
  auto pForm = std::find_if(std::begin(_aSpoolForm), std::end(_aSpoolForm),
                            [&a](const SPOOL_FORM& f) { return a[0] == f.sTag; });
  if (pForm == std::end(_aSpoolForm) || a.size() != pForm->NumFields || a[1].empty()) return false;
  STORE_ROW Row;
  for (size_t i = 1; i < a.size(); i++)
    Row.push_back(a[i]);
  // A number that is none, or too large for its field, would be stored as another.
  for (size_t i = 0; i < Row.size(); i++) {
    uint64_t v = 0;
    if (_aColumn[i].Largest != 0 && !Row[i]->empty() &&
        (!_Number(Row[i], &v) || v > _aColumn[i].Largest || !std::isdigit((unsigned char)(*Row[i])[0])))
      return false;
  }
  *pRec = _RecordOf(Row);
  return !pRec->Result.empty();
}

std::string STORE_CSVHeader(void) {
  std::string Line;
  for (const STORE_COLUMN& c : _aColumn) {
    if (c.sCSVName) Line += (Line.empty() ? "" : ",") + std::string(c.sCSVName);
  }
  return Line;
}

std::string STORE_CSVLine(const STORE_RECORD& r) {
  std::vector<std::string> a;
  for (const STORE_COLUMN& c : _aColumn) {
    if (c.sCSVName == nullptr) continue;
    STORE_VALUE Cell = c.pfGet(r);
    uint64_t v = 0;
    a.push_back(c.CSVHex && _Number(Cell, &v) ? _Hex32((uint32_t)v) : Cell.value_or(""));
  }
  std::string Line;
  for (size_t i = 0; i < a.size(); i++)
    Line += (i ? "," : "") + _CSVField(a[i]);
  return Line;
}

/*********************************************************************
 * Spool
 */
namespace {

// Takes the spool's lock (held until Lock goes) and reads the spool into *pText: 0, or -1.
int _TakeSpool(SpoolLock& Lock, const char* sSpoolPath, std::string* pText, std::string* pError) {
  if (Lock.Take(sSpoolPath, pError) != 0 || _RefuseOther(sSpoolPath, pError) != 0) return -1;
  bool Ok = false;
  *pText = _ReadFile(sSpoolPath, &Ok);
  if (!Ok) {
    *pError = std::string("could not read file [") + sSpoolPath + "]";
    return -1;
  }
  return 0;
}

} // namespace

int STORE_SpoolAppend(const char* sSpoolPath, const STORE_RECORD& Rec, std::string* pError) {
  SpoolLock Lock;
  std::string Text;
  if (_TakeSpool(Lock, sSpoolPath, &Text, pError) != 0) return -1;
  if (!Text.empty() && Text.back() != '\n') Text += '\n';
  return _WriteSpool(sSpoolPath, Text + STORE_EncodeRecord(Rec) + "\n", pError);
}

int STORE_SpoolDeliver(const char* sSpoolPath, STORE* pStore, int* pNumSent, std::string* pError) {
  *pNumSent = 0;
  struct stat St;
  if (lstat(sSpoolPath, &St) != 0) return 0;
  SpoolLock Lock;
  std::string Text;
  if (_TakeSpool(Lock, sSpoolPath, &Text, pError) != 0) return -1;
  bool Ok = false;
  std::string Rest;   // lines not sent, in their order
  std::string Bad;    // lines that are no record: no run could send them
  std::string Failed; // the first failure
  for (size_t Pos = 0; Pos < Text.size();) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    if (Line.empty()) continue;
    STORE_RECORD Rec;
    bool Waits = !Failed.empty(); // after the first failure every line waits for the next run
    if (!Waits && !STORE_DecodeRecord(Line, &Rec)) {
      Bad += Line + "\n";
    } else if (Waits || STORE_AddRecord(pStore, Rec, &Failed) != 0) {
      Rest += Line + "\n";
    } else {
      (*pNumSent)++;
    }
  }
  if (!Bad.empty()) {
    // Kept beside the spool for a person to look at.
    std::string BadPath = std::string(sSpoolPath) + ".bad";
    if (_RefuseOther(BadPath, pError) != 0) return -1;
    std::string Old = _ReadFile(BadPath.c_str(), &Ok);
    if (!Ok || _WriteSpool(BadPath.c_str(), Old + Bad, pError) != 0) return -1;
  }
  if ((*pNumSent > 0 || !Bad.empty()) && _WriteSpool(sSpoolPath, Rest, pError) != 0) return -1;
  if (!Failed.empty()) {
    *pError = Failed;
    return -1;
  }
  return 0;
}
