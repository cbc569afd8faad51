/*
 * PRODUCTION_Serial - the serial numbers of production programming (see PRODUCTION_Serial.h for the claims).
 */
#include "ops/PRODUCTION_Serial.h"
#include "core/APP.h"
#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "data/DATAIMAGE.h"
#include "data/DATAJOBS.h"
#include "project/PROJECT.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"
#include "ops/PRODUCTION_Record.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int _HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A claim waits this long for the lock, before the board is touched; the advance after a finished
// board waits without limit (the holder is a live process: the kernel drops a dead one's lock).
constexpr int _CLAIM_LOCK_TIMEOUT_MS = 30000;
constexpr uint32_t _LIST_LINE_MAX = 256;    // bytes read from the start of a list line
constexpr uint32_t _SERIAL_TEXT_MAX = 4096; // a longer serial file holds no number
constexpr uint64_t _LARGEST = 0xFFFFFFFFu;

struct Claim {
  uint32_t Value;
  uint32_t ProcessId;
  uint64_t Start; // the process's start time, 0 when unknown
};

// The number this process has claimed for the board in work.
struct HELD_NUMBER {
  bool IsHeld;
  uint32_t Value;
  uint32_t Addr;
  int NumBytes;
  bool FromStore; // claimed from the record store, whose record of the board settles it
};
HELD_NUMBER _Held;

// This process's start time (looked up again in a child made by fork).
uint64_t _SelfStart(void) {
  static uint32_t ProcessId;
  static uint64_t Start;
  if (ProcessId != SYS_PROCESS_GetId()) {
    ProcessId = SYS_PROCESS_GetId();
    Start = SYS_PROCESS_GetStartTime(ProcessId);
  }
  return Start;
}

std::string _SerialPath(void) {
  char ac[512];
  PROJECT_GetSerialFileName(ac, sizeof(ac));
  return ac;
}

// A file beside the serial file with its extension replaced: "<project>_Serial.claims", ".lock".
std::string _BesideSerialFile(const std::string& SerialPath, const char* sExt) {
  std::string s = SerialPath;
  size_t Dot = s.rfind('.');
  size_t Slash = s.rfind('/');
  if (Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash)) s.resize(Dot);
  return s + sExt;
}

bool _IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

enum class SERIAL_TEXT { NUMBER, NO_NUMBER, TOO_LARGE };

// The serial file's text: decimal, or hexadecimal after "0x", with blanks and line ends around it
// and an optional UTF-8 byte-order mark in front.
SERIAL_TEXT _ParseSerialText(const std::string& Text, uint32_t* pValue) {
  size_t i = Text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  size_t n = Text.size();
  while (i < n && _IsBlank(Text[i]))
    i++;
  uint32_t Base = 10;
  if (i + 1 < n && Text[i] == '0' && (Text[i + 1] == 'x' || Text[i + 1] == 'X')) {
    Base = 16;
    i += 2;
  }
  size_t First = i;
  uint64_t v = 0;
  for (; i < n; i++) {
    int d = _HexDigit(Text[i]);
    if (d < 0 || (uint32_t)d >= Base) break;
    v = v * Base + (uint32_t)d;
    if (v > _LARGEST) v = _LARGEST + 1; // stays too large, without overflowing
  }
  bool HasDigits = i > First;
  while (i < n && _IsBlank(Text[i]))
    i++;
  if (!HasDigits || i != n) return SERIAL_TEXT::NO_NUMBER;
  if (v > _LARGEST) return SERIAL_TEXT::TOO_LARGE;
  *pValue = (uint32_t)v;
  return SERIAL_TEXT::NUMBER;
}

// Whether a path is a symbolic link: the serial number's files are not followed through one (it
// could lead to another account's file).
bool _IsLink(const std::string& Path) {
  struct stat St;
  return lstat(Path.c_str(), &St) == 0 && S_ISLNK(St.st_mode);
}

// The serial file's number: 1, 0 when there is no serial file, -1 when it cannot be read or holds no
// number (reported when Report is set).
int _ReadSerialFile(const std::string& Path, uint32_t* pValue, bool Report) {
  if (_IsLink(Path)) {
    if (Report) APP_ErrorOutf("Could not read file [%s]: it is a link, which is not followed", Path.c_str());
    return -1;
  }
  int h = SYS_FILE_Open(Path.c_str(), SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (h < 0) {
    if (SYS_GetLastError() == SYS_ERR_FILE_NOT_FOUND) return 0;
    char ac[1024];
    APP_FormatFileError(Path.c_str(), "read", ac, sizeof(ac));
    if (Report) APP_ErrorOut(ac);
    return -1;
  }
  std::string Text;
  char ac[1024];
  int n = 0;
  while (Text.size() <= _SERIAL_TEXT_MAX && (n = SYS_FILE_Read(h, ac, sizeof(ac))) > 0)
    Text.append(ac, (size_t)n);
  SYS_FILE_Close(h);
  if (n < 0) {
    if (Report) APP_ErrorOutf("Could not read file [%s]", Path.c_str());
    return -1;
  }
  SERIAL_TEXT r = Text.size() > _SERIAL_TEXT_MAX ? SERIAL_TEXT::NO_NUMBER : _ParseSerialText(Text, pValue);
  if (r == SERIAL_TEXT::NUMBER) return 1;
  if (Report && r == SERIAL_TEXT::NO_NUMBER) {
    APP_ErrorOutf("Serial number file [%s] does not hold a serial number (decimal, or hexadecimal after 0x)",
                  Path.c_str());
  } else if (Report) {
    APP_ErrorOutf("Serial number in file [%s] is larger than 0xFFFFFFFF", Path.c_str());
  }
  return -1;
}

// Replaces a small text file as a whole; 0, or -1 with the old file unchanged.
int _WriteTextFile(const std::string& Path, const std::string& Text) {
  SYS_ATOMIC_FILE File;
  if (SYS_FILE_BeginReplace(&File, Path.c_str()) != 0) return -1;
  if (SYS_FILE_Write(File.hFile, Text.data(), (uint32_t)Text.size()) != (int)Text.size()) {
    SYS_FILE_AbortReplace(&File);
    return -1;
  }
  return SYS_FILE_CommitReplace(&File);
}

// Decimal digits; false when there are none.
bool _ParseDecimal(const char** ps, uint64_t* pValue) {
  const char* s = *ps;
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9' && v <= _LARGEST * 10; s++)
    v = v * 10 + (uint64_t)(*s - '0');
  if (s == *ps) return false;
  *ps = s;
  *pValue = v;
  return true;
}

// Every claim of the claims file ("<number> <process id> <start time>" per line; older files have
// no start time).
std::vector<Claim> _ReadClaims(const std::string& Path) {
  std::vector<Claim> a;
  int h = SYS_FILE_Open(Path.c_str(), SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (h < 0) return a;
  std::string Text;
  char ac[4096];
  for (int n; (n = SYS_FILE_Read(h, ac, sizeof(ac))) > 0;)
    Text.append(ac, (size_t)n);
  SYS_FILE_Close(h);
  for (size_t Pos = 0; Pos < Text.size();) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    const char* s = Line.c_str();
    uint64_t Value, ProcessId, Start = 0;
    if (!_ParseDecimal(&s, &Value) || *s++ != ' ' || !_ParseDecimal(&s, &ProcessId)) continue;
    if (*s == ' ') {
      s++;
      _ParseDecimal(&s, &Start);
    }
    if (Value > _LARGEST || ProcessId > _LARGEST) continue;
    a.push_back({(uint32_t)Value, (uint32_t)ProcessId, Start});
  }
  return a;
}

int _WriteClaims(const std::string& Path, const std::vector<Claim>& a) {
  if (a.empty()) {
    if (SYS_FILE_IsFile(Path.c_str())) SYS_FILE_Delete(Path.c_str());
    return 0;
  }
  std::string Text;
  char ac[64];
  for (const Claim& c : a) {
    UTIL_sprintf(ac, sizeof(ac), "%u %u %llu\n", c.Value, c.ProcessId, (unsigned long long)c.Start);
    Text += ac;
  }
  return _WriteTextFile(Path, Text);
}

bool _IsOwnHeld(const Claim& c) {
  return _Held.IsHeld && c.Value == _Held.Value && c.ProcessId == SYS_PROCESS_GetId() &&
         c.Start == _SelfStart();
}

// Whether a claim belongs to a board in work: of this process, or of another process that still
// runs. Any other claim was left by a run that ended without finishing, or by this process when it
// could not record a finished board: its board may carry the number.
bool _IsInWork(const Claim& c) {
  if (c.ProcessId == SYS_PROCESS_GetId()) return _IsOwnHeld(c); // else an earlier process with this id
  if (!SYS_PROCESS_IsRunning(c.ProcessId)) return false;
  uint64_t Start = c.Start ? SYS_PROCESS_GetStartTime(c.ProcessId) : 0;
  return Start == 0 || Start == c.Start;
}

// Drops the claims left behind whose number the serial file has passed, and this process's own.
void _DropSettled(std::vector<Claim>* pa, uint32_t FileValue, bool DropOwn) {
  std::vector<Claim> Kept;
  for (const Claim& c : *pa) {
    if (DropOwn && _IsOwnHeld(c)) continue;
    if (c.Value < FileValue && !_IsInWork(c)) continue;
    Kept.push_back(c);
  }
  *pa = Kept;
}

// The lock that every process programming from the same serial file takes around the serial and
// claims files: a file beside them, so that it does not depend on the session of the process.
class SerialLock {
public:
  // 0 owned, -1 with the error shown. TimeoutMs -1: wait for it without limit.
  int Take(const std::string& SerialPath, int TimeoutMs) {
    std::string Path = _BesideSerialFile(SerialPath, ".lock");
    if (_IsLink(Path)) {
      APP_ErrorOutf("Could not lock file [%s]: it is a link, which is not followed", Path.c_str());
      return -1;
    }
    int r = _Lock.Take(Path.c_str(), TimeoutMs);
    if (r == 0) return 0;
    if (r == SYS_WAIT_TIMEOUT) {
      APP_ErrorOutf("Could not lock file [%s]\nAnother process has held it for %d sec.", Path.c_str(),
                    TimeoutMs / 1000);
    } else {
      char ac[1024];
      APP_FormatFileError(Path.c_str(), "lock", ac, sizeof(ac));
      APP_ErrorOut(ac);
    }
    return -1;
  }

private:
  SYS_FILE_LOCK _Lock;
};

// Takes the next number that no other board may carry, from the serial file or SNValue. Numbers of
// boards in work are passed over silently, numbers of runs that ended without finishing with a
// line in the log.
int _ClaimNumber(const PROJECT_PRODUCTION& Prod, uint32_t* pValue) {
  std::string SerialPath = _SerialPath();
  std::string ClaimsPath = _BesideSerialFile(SerialPath, ".claims");
  SerialLock Lock;
  if (Lock.Take(SerialPath, _CLAIM_LOCK_TIMEOUT_MS) != 0) return -1;
  uint32_t Value = Prod.SNValue;
  if (_ReadSerialFile(SerialPath, &Value, true) < 0) return -1;
  uint32_t FileValue = Value;
  std::vector<Claim> aClaim = _ReadClaims(ClaimsPath);
  if (Prod.SNInc != 0) { // an increment of 0 gives every board the same number on purpose
    for (;;) {
      bool Claimed = false, InWork = false;
      for (const Claim& c : aClaim) {
        if (c.Value != Value) continue;
        Claimed = true;
        InWork |= _IsInWork(c);
      }
      if (!Claimed || (uint64_t)Value + Prod.SNInc > _LARGEST) break;
      if (!InWork) {
        APP_LogOutf(
            "Serial number %u skipped: a run that ended without finishing claimed it, its board may carry it",
            Value);
      }
      Value += Prod.SNInc;
    }
  }
  if ((uint64_t)Value + Prod.SNInc > _LARGEST) {
    APP_ErrorOutf(
        "Serial number %u cannot be advanced by %u without passing 0xFFFFFFFF (serial number file [%s])",
        Value, Prod.SNInc, SerialPath.c_str());
    return -1;
  }
  _DropSettled(&aClaim, FileValue, false);
  aClaim.push_back({Value, SYS_PROCESS_GetId(), _SelfStart()});
  if (_WriteClaims(ClaimsPath, aClaim) != 0) {
    APP_ErrorOutf("Could not write the serial number claims file [%s]", ClaimsPath.c_str());
    return -1;
  }
  _Held = HELD_NUMBER{true, Value, 0, 0, false};
  *pValue = Value;
  return 0;
}

// Reads up to _LIST_LINE_MAX bytes of line Index of the list file into Line.
// 1 read, 0 no list file, -1 read error.
int _ReadListLine(const char* sPath, uint32_t Index, std::string* pLine) {
  int h = SYS_FILE_Open(sPath, SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (h < 0) return 0;
  char ac[65536];
  uint32_t Line = 0;
  int Result = 1;
  for (;;) {
    int n = SYS_FILE_Read(h, ac, sizeof(ac));
    if (n < 0) {
      APP_ErrorOutf("Could not read file [%s]", sPath);
      Result = -1;
      break;
    }
    if (n == 0) break;
    for (int i = 0; i < n; i++) {
      if (Line == Index) {
        if (pLine->size() >= _LIST_LINE_MAX) break;
        pLine->push_back(ac[i]);
      } else if (ac[i] == '\n') {
        Line++;
      }
    }
    if (pLine->size() >= _LIST_LINE_MAX) break;
  }
  SYS_FILE_Close(h);
  return Result;
}

} // namespace

int PRODUCTION_BuildSerialNumber(uint32_t Value, uint32_t SNLen, const char* sLine, uint32_t LineLen,
                                 uint8_t abOut[PRODUCTION_SN_MAX_LEN]) {
  uint32_t NumBytes = SNLen < (uint32_t)PRODUCTION_SN_MAX_LEN ? SNLen : (uint32_t)PRODUCTION_SN_MAX_LEN;
  memset(abOut, 0, PRODUCTION_SN_MAX_LEN);
  if (sLine == nullptr) {
    uint32_t aWord[2] = {Value, ~Value};
    for (int i = 0; i < 8; i++)
      abOut[i] = (uint8_t)(aWord[i / 4] >> (8 * (i % 4)));
    return (int)NumBytes;
  }
  for (uint32_t i = 0; i < NumBytes; i++) {
    int Hi = 2 * i < LineLen ? _HexDigit(sLine[2 * i]) : -1;
    int Lo = 2 * i + 1 < LineLen ? _HexDigit(sLine[2 * i + 1]) : -1;
    if (Hi < 0 || Lo < 0) return -1;
    abOut[i] = (uint8_t)(Hi << 4 | Lo);
  }
  return (int)NumBytes;
}

int PRODUCTION_PrepareSerialNumber(DataImage* pImage, PRODUCTION_SN* pSN) {
  PROJECT_PRODUCTION Prod;
  if (PROJECT_GetProduction(&Prod) != 0 || !Prod.ProgramSN) return 0;
  PRODUCTION_ReleaseSerialNumber();
  uint32_t Value = 0;
  bool FromStore = PRODUCTION_IsSerialFromStore(Prod);
  if (FromStore) {
    if (PRODUCTION_TakeStoreSerialNumber(Prod, &Value) != 0) return -1;
    _Held = HELD_NUMBER{true, Value, 0, 0, true};
  } else if (_ClaimNumber(Prod, &Value) != 0) {
    return -1;
  }
  if (pSN) {
    *pSN = PRODUCTION_SN{true, Value, Prod.SNAddr,
                         Prod.SNLen < (uint32_t)PRODUCTION_SN_MAX_LEN ? Prod.SNLen
                                                                      : (uint32_t)PRODUCTION_SN_MAX_LEN,
                         FromStore};
  }
  PROJECT_SetNextSerialNumber(Value);
  char acList[512];
  PROJECT_GetSNListFileName(acList, sizeof(acList));
  std::string Line;
  int r = _ReadListLine(acList, Value, &Line);
  if (r == 0) APP_LogOut("No SN list file detected.");
  uint8_t ab[PRODUCTION_SN_MAX_LEN];
  int NumBytes = r < 0 ? -1
                       : PRODUCTION_BuildSerialNumber(Value, Prod.SNLen, r > 0 ? Line.data() : nullptr,
                                                      (uint32_t)Line.size(), ab);
  if (NumBytes < 0) {
    if (r > 0) APP_ErrorOutf("Could not read data for SN=%d from file [%s]", (int)Value, acList);
    PRODUCTION_ReleaseSerialNumber();
    return -1;
  }
  if (NumBytes > 0) {
    if (DATAIMAGE_Lock(pImage) != 0 ||
        DATAIMAGE_WriteBytes(pImage, Prod.SNAddr, (uint32_t)NumBytes, ab) != 0) {
      DATAIMAGE_Unlock(pImage);
      APP_ErrorOut("Could not write the serial number into the data");
      PRODUCTION_ReleaseSerialNumber();
      return -1;
    }
    DATAIMAGE_Unlock(pImage);
  }
  _Held.Addr = Prod.SNAddr;
  _Held.NumBytes = NumBytes;
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) {
    if (APP_DATA_WINDOW* pWin = pGUI->GetCurDataWindow()) pGUI->UpdateDataWindow(pWin, pImage);
  }
  return 0;
}

int PRODUCTION_AdvanceSerialNumber(void) {
  PROJECT_PRODUCTION Prod;
  if (PROJECT_GetProduction(&Prod) != 0 || !Prod.ProgramSN) return 0;
  // The board carries its number now: whatever fails below, the claim is not given back.
  bool WasHeld = _Held.IsHeld;
  if (WasHeld && _Held.NumBytes > 0) {
    APP_LogOutf("Serial number %u written to 0x%.8X (%d bytes)", _Held.Value, _Held.Addr, _Held.NumBytes);
  }
  if (WasHeld && _Held.FromStore) {
    // The store advanced its counter when the number was taken; the project shows the next one.
    _Held.IsHeld = false;
    PROJECT_SetNextSerialNumber((uint64_t)Prod.SNValue + Prod.SNInc > _LARGEST ? Prod.SNValue
                                                                               : Prod.SNValue + Prod.SNInc);
    return 0;
  }
  std::string SerialPath = _SerialPath();
  std::string ClaimsPath = _BesideSerialFile(SerialPath, ".claims");
  if ((uint64_t)Prod.SNValue + Prod.SNInc > _LARGEST) {
    _Held.IsHeld = false;
    APP_ErrorOutf(
        "Serial number %u cannot be advanced by %u without passing 0xFFFFFFFF (serial number file [%s])",
        Prod.SNValue, Prod.SNInc, SerialPath.c_str());
    return -1;
  }
  uint32_t Next = Prod.SNValue + Prod.SNInc;
  SerialLock Lock;
  if (Lock.Take(SerialPath, -1) != 0) {
    _Held.IsHeld = false;
    return -1;
  }
  // Another process may have finished a later number meanwhile: the file never moves back.
  uint32_t InFile;
  if (Prod.SNInc != 0 && _ReadSerialFile(SerialPath, &InFile, false) > 0 && InFile > Next) Next = InFile;
  char ac[16];
  UTIL_sprintf(ac, sizeof(ac), "%u", Next);
  if (_WriteTextFile(SerialPath, ac) != 0) {
    _Held.IsHeld = false;
    APP_ErrorOutf("Could not write serial number file [%s]", SerialPath.c_str());
    return -1;
  }
  std::vector<Claim> aClaim = _ReadClaims(ClaimsPath);
  _DropSettled(&aClaim, Next, true);
  _Held.IsHeld = false;
  _WriteClaims(ClaimsPath, aClaim);
  PROJECT_SetNextSerialNumber(Next);
  return 0;
}

void PRODUCTION_ReleaseSerialNumber(void) {
  if (!_Held.IsHeld) return;
  if (_Held.FromStore) { // the board's record gives the number back to the store
    _Held.IsHeld = false;
    return;
  }
  std::string SerialPath = _SerialPath();
  std::string ClaimsPath = _BesideSerialFile(SerialPath, ".claims");
  SerialLock Lock;
  // Without the lock the claim stays: the number is passed over, which is harmless.
  if (Lock.Take(SerialPath, _CLAIM_LOCK_TIMEOUT_MS) == 0) {
    std::vector<Claim> aClaim = _ReadClaims(ClaimsPath);
    std::vector<Claim> Kept;
    for (const Claim& c : aClaim) {
      if (!_IsOwnHeld(c)) Kept.push_back(c);
    }
    _WriteClaims(ClaimsPath, Kept);
  }
  _Held.IsHeld = false;
}

int PRODUCTION_GetNextSerialNumber(uint32_t* pValue) {
  if (!PROJECT_IsOpen()) return -1;
  return _ReadSerialFile(_SerialPath(), pValue, false) > 0 ? 0 : -1;
}

int PRODUCTION_SetNextSerialNumber(uint32_t Value) {
  std::string SerialPath = _SerialPath();
  SerialLock Lock;
  if (Lock.Take(SerialPath, 5000) != 0) return -1;
  char ac[16];
  UTIL_sprintf(ac, sizeof(ac), "%u", Value);
  if (_WriteTextFile(SerialPath, ac) != 0) {
    APP_ErrorOutf("Could not write serial number file [%s]", SerialPath.c_str());
    return -1;
  }
  APP_LogOutf("Next serial number set to %u in [%s]", Value, SerialPath.c_str());
  return 0;
}

void PRODUCTION_InstallSerialHooks(void) {
  static const PROJECT_SERIAL_HOOKS Hooks = {PRODUCTION_GetNextSerialNumber, PRODUCTION_SetNextSerialNumber};
  PROJECT_SetSerialHooks(&Hooks);
}
