/*
 * SETTINGS - the global settings file, the recent-file lists and the start-up switch.
 */
#include "project/SETTINGS.h"

#include <cstring>
#include <set>
#include <string>

#include "core/APP.h"
#include "core/APP_Log.h"
#include "data/DATAJOBS.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// Opening and replacing the settings file is tried up to 40 times, 5 ms apart, so another process
// holding the file briefly delays a read or save by at most about 200 ms before the error is
// reported.
constexpr int kNumRetries = 40;
constexpr int kRetryDelayMs = 5;

// The single in-memory copy of the global settings file: every get and set works on Buf under
// pLock, and each set writes the whole Buf back to acPath.
struct SettingsStore {
  std::string Buf; // the whole file as text, never longer than SETTINGS_MAX_FILE_SIZE
  char acPath[512] = "";
  SYS_MUTEX* pLock = nullptr;
  // False until SETTINGS_Init has read the file (or found none); while false, every get and set
  // returns -1 at once.
  bool Ready = false;
  // Uppercased "SECTION/KEY" ids, so keys differing only in case share one entry; cleared by
  // SETTINGS_Exit.
  std::set<std::string> Reported; // keys whose syntax error was already reported this run
};
SettingsStore _Store;

// A non-empty override replaces the stored log path and also counts as the log being switched on.
char _acTForgeLogOverride[512];
char _acXRelayLogOverride[512];

// One recent-file list, kept newest first; Count never exceeds Max, and acKey is the registry key
// the list is loaded from and written back to.
struct RecentList {
  char aacPath[SETTINGS_RECENT_MAX][SETTINGS_RECENT_PATH_SIZE];
  int Count;
  int Max;
  char acKey[300];
};
RecentList _aRecent[2];

// Errors are reported outside the lock; a report may read the log level, which reads the
// settings again (on this thread), and such a nested read must not report once more.
thread_local bool _InReport;

// The thread-local flag turns any report raised while APP_ErrorOut runs on this thread into a
// no-op, so a report can never recurse.
void _Report(const std::string& Text) {
  if (Text.empty() || _InReport) return;
  _InReport = true;
  APP_ErrorOut(Text.c_str());
  _InReport = false;
}

// Scoped lock on the store. When no mutex exists (before SETTINGS_Init or after a failed one) it
// locks nothing.
class Guard {
public:
  Guard() {
    if (_Store.pLock) SYS_MUTEX_Lock(_Store.pLock, -1);
  }
  ~Guard() {
    if (_Store.pLock) SYS_MUTEX_Unlock(_Store.pLock);
  }
};

bool _IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Case-insensitive prefix test of sName at Pos; false when the text ends before the whole name
// fits.
bool _EqualNoCase(const std::string& s, size_t Pos, const char* sName) {
  size_t n = std::strlen(sName);
  if (Pos + n > s.size()) return false;
  return UTIL_strnicmp(s.c_str() + Pos, sName, (int)n) == 0;
}

// Start of the following line, or the text's end when this is the last line, so loops on it always
// stop.
size_t _NextLine(const std::string& s, size_t Pos) {
  size_t e = s.find('\n', Pos);
  return e == std::string::npos ? s.size() : e + 1;
}

// End of the text of the line at Pos (before CR LF).
size_t _LineEnd(const std::string& s, size_t Pos) {
  size_t e = Pos;
  while (e < s.size() && s[e] != '\r' && s[e] != '\n')
    e++;
  return e;
}

// Start of the body of the section, or npos.
size_t _FindSection(const std::string& s, const char* sSection) {
  size_t n = std::strlen(sSection);
  for (size_t p = 0; p < s.size(); p = _NextLine(s, p)) {
    // A header must begin its line with '[' and have ']' right after the name. For "LOG", the text
    // "[LOGFILE]" fails the ']' test and is skipped.
    if (s[p] == '[' && _EqualNoCase(s, p + 1, sSection) && p + 1 + n < s.size() && s[p + 1 + n] == ']') {
      return _NextLine(s, p);
    }
  }
  return std::string::npos;
}

// A section's body runs up to the next line starting with '[' or to the end of the text.
size_t _SectionEnd(const std::string& s, size_t Body) {
  size_t p = Body;
  while (p < s.size() && s[p] != '[')
    p = _NextLine(s, p);
  return p;
}

// Start of the key's line within the section body, or npos.
size_t _FindKey(const std::string& s, size_t Body, const char* sKey) {
  size_t End = _SectionEnd(s, Body);
  size_t n = std::strlen(sKey);
  for (size_t p = Body; p < End; p = _NextLine(s, p)) {
    // The key must begin its line and be followed by a blank or '='. For "LogLevel", the line
    // "LogLevelX = 1" is therefore not a match, while "loglevel = 1" is.
    if (_EqualNoCase(s, p, sKey) && p + n < s.size() && (_IsBlank(s[p + n]) || s[p + n] == '=')) return p;
  }
  return std::string::npos;
}

// A section that is looked up and missing gets its header; it reaches the file with the next set.
size_t _FindOrAddSection(const char* sSection) {
  size_t Body = _FindSection(_Store.Buf, sSection);
  if (Body != std::string::npos) return Body;
  std::string Header;
  // When the text's last line has no line end, CR LF is added first, so the header starts a line
  // of its own.
  if (!_Store.Buf.empty() && _Store.Buf.back() != '\n') Header = "\r\n";
  Header.append("[").append(sSection).append("]\r\n");
  // npos when the header would push the text past SETTINGS_MAX_FILE_SIZE; callers treat that like
  // a missing key or a full file.
  if (_Store.Buf.size() + Header.size() > SETTINGS_MAX_FILE_SIZE) return std::string::npos;
  _Store.Buf += Header;
  // A section added here has an empty body at the very end of the text, so its body start is the
  // text's length.
  return _Store.Buf.size();
}

std::string _SyntaxError(const char* sKey) {
  char ac[300];
  if (sKey && sKey[0]) {
    UTIL_sprintf(ac, sizeof(ac), "Error while parsing subkey \"%s\" in settings file. Syntax error.", sKey);
  } else {
    UTIL_sprintf(ac, sizeof(ac), "Error while parsing settings file. Syntax error.");
  }
  return ac;
}

// Finds the value of the key: the position after the equals sign and the blanks behind it.
// npos when the key is missing; on a syntax error also npos with the texts in *pError.
size_t _FindValue(const char* sSection, const char* sKey, std::string* pError) {
  // A plain read can add a missing section's header to the buffer; it is not written to the file
  // here.
  size_t Body = _FindOrAddSection(sSection);
  if (Body == std::string::npos) return Body;
  const std::string& s = _Store.Buf;
  size_t p = _FindKey(s, Body, sKey);
  if (p == std::string::npos) return p;
  p += std::strlen(sKey);
  while (p < s.size() && _IsBlank(s[p]))
    p++;
  // Anything but '=' after the key and its blanks is a syntax error. For "Key : 1" the message
  // reads "Expected '=', got ':'", and a line end shows as a blank.
  if (p >= s.size() || s[p] != '=') {
    char c = (p < s.size() && s[p] != '\r' && s[p] != '\n') ? s[p] : ' ';
    char ac[64];
    UTIL_sprintf(ac, sizeof(ac), "Expected '%c', got '%c'", '=', c);
    *pError = std::string(ac) + "\n" + _SyntaxError(sKey);
    return std::string::npos;
  }
  p++;
  while (p < s.size() && _IsBlank(s[p]))
    p++;
  return p;
}

// A syntax error is reported once per key and run: the log level alone is read for every line.
void _ReportOnce(const char* sSection, const char* sKey, const std::string& Error) {
  // An empty Error means the key was simply missing, which callers answer with their defaults and
  // nothing is reported.
  if (Error.empty() || _InReport) return;
  std::string Id = std::string(sSection) + "/" + sKey;
  for (char& c : Id)
    c = (char)std::toupper((unsigned char)c);
  {
    // Only the insertion into the shared set is locked; the report itself runs after the lock is
    // released.
    Guard g;
    if (!_Store.Reported.insert(Id).second) return;
  }
  _Report(Error);
}

std::string _FileError(const char* sVerb) {
  char ac[1024];
  APP_FormatFileError(_Store.acPath, sVerb, ac, sizeof(ac));
  return ac;
}

// Writes the buffer over the file; the old file stays whole when anything fails.
std::string _WriteFile() {
  SYS_ATOMIC_FILE File;
  int r = -1;
  // The returned text is empty on success; any other result is a message for _Report.
  for (int i = 0; i < kNumRetries; i++) {
    r = SYS_FILE_BeginReplace(&File, _Store.acPath);
    if (r == 0) break;
    SYS_Sleep(kRetryDelayMs);
  }
  if (r < 0) return _FileError("save");
  char ac[700];
  UTIL_sprintf(ac, sizeof(ac), "Could not save file [%s]\nFailed to write data!", _Store.acPath);
  uint32_t n = (uint32_t)_Store.Buf.size();
  // A short write aborts the replacement, leaving the old file untouched.
  if (n && SYS_FILE_Write(File.hFile, _Store.Buf.data(), n) != (int)n) {
    SYS_FILE_AbortReplace(&File);
    return ac;
  }
  if (SYS_FILE_CommitReplace(&File) < 0) return ac;
  return "";
}

int _SetLine(const char* sSection, const char* sKey, const std::string& Line) {
  // Shared by every set. It removes the key's old line, inserts the new line first in the
  // section's body, and writes the whole buffer. Errors are reported after the lock is released;
  // returns 0 or -1.
  if (!_Store.Ready) return -1;
  std::string Error;
  {
    Guard g;
    // A copy of the buffer, restored when the new line does not fit, so an oversize set leaves the
    // text exactly as it was.
    std::string Old = _Store.Buf;
    size_t Body = _FindSection(_Store.Buf, sSection);
    if (Body != std::string::npos) {
      size_t p = _FindKey(_Store.Buf, Body, sKey);
      // Erasing the old line lies after Body, so the section's position is unchanged; Body is
      // still looked up again below because the section may not exist yet.
      if (p != std::string::npos) _Store.Buf.erase(p, _NextLine(_Store.Buf, p) - p);
    }
    Body = _FindOrAddSection(sSection);
    if (Body == std::string::npos || _Store.Buf.size() + Line.size() > SETTINGS_MAX_FILE_SIZE) {
      _Store.Buf = Old;
      char ac[700];
      UTIL_sprintf(ac, sizeof(ac),
                   "Could not save file [%s]\nFile too large - maximum file size (%d bytes) exceeded!",
                   _Store.acPath, SETTINGS_MAX_FILE_SIZE);
      Error = ac;
    } else {
      // The newest key goes at the top of its section. Setting A and then B yields "B" above "A".
      _Store.Buf.insert(Body, Line);
      Error = _WriteFile(); // a failed write keeps the change in memory
    }
  }
  _Report(Error);
  return Error.empty() ? 0 : -1;
}

// Reads the file into the buffer; "" or the error text.
std::string _ReadFile() {
  // The file is opened read-only with the same retry count and delay as a save.
  int h = SYS_FILE_OpenEx(_Store.acPath, SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ, kNumRetries,
                          kRetryDelayMs);
  if (h < 0) return _FileError("open");
  char ac[700];
  int64_t Size = SYS_FILE_GetSize64(h);
  // An oversized file is refused as a whole rather than read in part.
  if (Size > SETTINGS_MAX_FILE_SIZE) {
    SYS_FILE_Close(h);
    UTIL_sprintf(ac, sizeof(ac),
                 "Could not open file [%s]\nFile too large - maximum file size (%d bytes) exceeded!",
                 _Store.acPath, SETTINGS_MAX_FILE_SIZE);
    return ac;
  }
  std::string Buf(Size > 0 ? (size_t)Size : 0, '\0');
  int n = Buf.empty() ? 0 : SYS_FILE_Read(h, Buf.data(), (uint32_t)Buf.size());
  SYS_FILE_Close(h);
  // A negative size (failed query) or a short read are both reported as a read failure.
  if (Size < 0 || n != (int)Buf.size()) {
    UTIL_sprintf(ac, sizeof(ac), "Could not open file [%s]\nFailed to read data!", _Store.acPath);
    return ac;
  }
  // The text ends at a NUL, as it would in the fixed buffer.
  Buf.resize(std::strlen(Buf.c_str()));
  // The buffer is replaced only after a complete read, so a failure leaves the previous text in
  // place.
  _Store.Buf = std::move(Buf);
  return "";
}

void _GetStringDefault(const char* sSection, const char* sKey, char* sDest, int DestSize,
                       const char* sDefault) {
  // Any failure gives the default, whether the key is missing, has a syntax error, or no file is
  // loaded.
  if (SETTINGS_GetString(sSection, sKey, sDest, DestSize) < 0) UTIL_strcpy(sDest, sDefault, DestSize);
}

int _GetIntDefault(const char* sSection, const char* sKey, int Default) {
  int v;
  return SETTINGS_GetInt(sSection, sKey, &v) < 0 ? Default : v;
}

void _LogDirFile(char* sDest, int DestSize, const char* sName) {
  char acDir[512] = "";
  SYS_PATH_GetLogDir(acDir, sizeof(acDir));
  UTIL_strcpy(sDest, acDir, DestSize);
  UTIL_strcat(sDest, sName, DestSize);
}

// Only the directory part of sFilePath is stored; a null path is handled as an empty one.
int _SetDirOf(const char* sKey, const char* sFilePath) {
  char acDir[512];
  SYS_PATH_GetDir(acDir, sizeof(acDir), sFilePath ? sFilePath : "");
  return SETTINGS_SetString("PATH", sKey, acDir);
}

// The log file follows its settings at once: off, on, or reopened at a new place.
void _ApplyLogFile(bool Reopen) {
  // The switch counts as on when an override path is set, whatever the stored setting says.
  bool On = SETTINGS_GetEnableTForgeLog() != 0;
  // With Reopen set and the log on, the log is first turned off and then on again. With Reopen
  // clear, a log that is on is only told to be on.
  if (Reopen || !On) APP_SetLogFileOn(false);
  if (On) APP_SetLogFileOn(true);
}

/*********************************************************************
 * Hooks for the application core
 */
int _LoadGlobalSettings(void) {
  return SETTINGS_Init(SETTINGS_FILE_NAME);
}

void _LoadRecentLists(void) {
  char acPrefix[128];
  // The prefix ends in a backslash, so the list keys come out the same as the default built in
  // SETTINGS_RECENT_Add.
  UTIL_sprintf(acPrefix, sizeof(acPrefix), "%s\\", APP_REG_KEY);
  SETTINGS_RECENT_Init(SETTINGS_RECENT_DATA, acPrefix, SETTINGS_RECENT_MAX);
  SETTINGS_RECENT_Init(SETTINGS_RECENT_PROJECT, acPrefix, SETTINGS_RECENT_MAX);
}

const char* _GetCurrentProject(void) {
  // A static buffer: each call overwrites the previous result, and it holds "" when no current
  // project is stored.
  static char acPath[512];
  if (SETTINGS_GetCurrentProject(acPath, sizeof(acPath)) < 0) acPath[0] = 0;
  return acPath;
}

bool _IsLogEnabled(void) {
  return SETTINGS_GetEnableTForgeLog() != 0;
}
// LOG LogTimes: the log file gives every line its local time; off by default.
bool _IsLogWithTimes(void) {
  return _GetIntDefault("LOG", "LogTimes", 0) != 0;
}
bool _GetLogPath(char* sDest, int DestSize) {
  SETTINGS_GetTForgeLogFile(sDest, DestSize);
  return sDest[0] != 0;
}

void _WriteRecentList(RecentList* p) {
  SYS_REG_KEY* pKey = SYS_REG_CreateKey(SYS_REG_ROOT_CURRENT_USER, p->acKey);
  if (pKey == nullptr) return;
  // Values are named File1 to FileCount, and each written size counts the terminating NUL.
  for (int i = 0; i < p->Count; i++) {
    char acName[16];
    UTIL_sprintf(acName, sizeof(acName), "File%i", i + 1);
    SYS_REG_WriteValue(pKey, acName, SYS_REG_SZ, p->aacPath[i], (uint32_t)UTIL_strlen(p->aacPath[i]) + 1);
  }
  SYS_REG_CloseKey(pKey);
}

} // namespace

/*********************************************************************
 * The settings file
 */
int SETTINGS_Init(const char* sFileName) {
  // The data-file jobs sit below the settings: they reach the DataFiles directory and the
  // recent list through these, in place as soon as the settings exist.
  static const DATAJOBS_SETTINGS_HOOKS DataHooks = {SETTINGS_GetDataFilesDir, SETTINGS_SetDataFilesDir,
                                                    SETTINGS_AddRecentDataFile};
  // The hooks are set before anything can fail, so the data-file jobs have them even when loading
  // the file fails.
  DATAJOBS_SetSettingsHooks(&DataHooks);
  // Drops any earlier document, the reported-error ids and the mutex, so calling Init twice starts
  // from scratch.
  SETTINGS_Exit();
  _Store.pLock = SYS_MUTEX_Create(nullptr);
  if (_Store.pLock == nullptr) return -1;
  char acDir[512];
  if (SYS_PATH_GetAppDataDir(acDir, sizeof(acDir)) < 0) return -1;
  UTIL_sprintf(_Store.acPath, sizeof(_Store.acPath), "%s/%s", acDir,
               sFileName ? sFileName : SETTINGS_FILE_NAME);
  // A missing file is not an error: the buffer stays empty and the first set creates the file.
  if (SYS_FILE_IsFile(_Store.acPath)) {
    std::string Error = _ReadFile();
    if (!Error.empty()) {
      // On a read error Ready stays false, so every later get and set returns -1 until the next
      // successful Init.
      _Report(Error);
      return -1;
    }
  }
  _Store.Ready = true;
  return 0;
}

void SETTINGS_Exit(void) {
  _Store.Ready = false;
  _Store.Buf.clear();
  _Store.Reported.clear();
  _Store.acPath[0] = 0;
  SYS_MUTEX_Delete(&_Store.pLock);
}

const char* SETTINGS_GetFilePath(void) {
  return _Store.acPath;
}

int SETTINGS_GetString(const char* sSection, const char* sKey, char* sDest, int DestSize) {
  if (!_Store.Ready || sDest == nullptr || DestSize <= 0) return -1;
  std::string Error;
  int r = -1;
  {
    Guard g;
    size_t p = _FindValue(sSection, sKey, &Error);
    const std::string& s = _Store.Buf;
    if (p != std::string::npos) {
      size_t End = _LineEnd(s, p);
      // The value ends at the last '"' before the line's end. For  Key="a"b"  the result is  a"b ,
      // while a value without a closing quote is a syntax error.
      size_t Close = s.rfind('"', End ? End - 1 : 0);
      if (p < End && s[p] == '"' && Close != std::string::npos && Close > p && Close < End &&
          (int)(Close - p - 1) < DestSize) {
        UTIL_strcpy(sDest, s.substr(p + 1, Close - p - 1).c_str(), DestSize);
        r = 0;
      } else {
        Error = _SyntaxError(sKey);
      }
    }
  }
  _ReportOnce(sSection, sKey, Error);
  return r;
}

int SETTINGS_GetInt(const char* sSection, const char* sKey, int* pValue) {
  if (!_Store.Ready || pValue == nullptr) return -1;
  std::string Error;
  int r = -1;
  {
    Guard g;
    size_t p = _FindValue(sSection, sKey, &Error);
    const std::string& s = _Store.Buf;
    if (p != std::string::npos) {
      // The list-element rules of the project format: optional sign, decimal digits, at least
      // the minimum, anything above the maximum taken as the maximum.
      bool Negative = false;
      // A '-' sign is allowed only in front of zero: "-0" reads as 0, while "-5" is refused.
      if (p < s.size() && (s[p] == '-' || s[p] == '+')) Negative = s[p++] == '-';
      int64_t v = 0;
      size_t First = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        // Digits past the int range no longer grow v, and the result is clamped below. For
        // "99999999999", v stops at 9999999999 and the value read is 2147483647.
        if (v <= 0x7FFFFFFF) v = v * 10 + (s[p] - '0');
        p++;
      }
      // A value with no digits, such as "abc" or a lone "+", is a syntax error.
      if (p == First) {
        Error = "Expecting a number\n" + _SyntaxError(sKey);
      } else if (Negative && v > 0) {
        Error = "Expected a value >= 0\n" + _SyntaxError(sKey);
      } else {
        *pValue = (int)(v > 0x7FFFFFFF ? 0x7FFFFFFF : v);
        r = 0;
      }
    }
  }
  _ReportOnce(sSection, sKey, Error);
  return r;
}

int SETTINGS_SetString(const char* sSection, const char* sKey, const char* sText) {
  const char* s = sText ? sText : "";
  // The check runs before anything is locked or changed, so a refused value leaves both buffer and
  // file untouched.
  if (std::strpbrk(s, "\r\n")) {
    // A line break would end the value early and turn its rest into a line of its own.
    char ac[300];
    UTIL_sprintf(ac, sizeof(ac), "Could not store \"%s\" in settings file: the value holds a line break.",
                 sKey);
    _Report(ac);
    return -1;
  }
  // Strings are stored as Key="value" without blanks, and numbers as Key = value; _FindValue skips
  // blanks around '=', so both forms read back.
  return _SetLine(sSection, sKey, std::string(sKey) + "=\"" + s + "\"\r\n");
}

int SETTINGS_SetInt(const char* sSection, const char* sKey, int Value) {
  char ac[32];
  UTIL_sprintf(ac, sizeof(ac), " = %d\r\n", Value);
  return _SetLine(sSection, sKey, std::string(sKey) + ac);
}

/*********************************************************************
 * Keys
 */
int SETTINGS_GetCurrentProject(char* sDest, int DestSize) {
  int r = SETTINGS_GetString("PROJECT", "Current", sDest, DestSize);
  // On any failure the caller's buffer is emptied, so it never holds stale text.
  if (r < 0 && sDest && DestSize > 0) sDest[0] = 0;
  return r;
}

namespace {
int _AddRecent(int List, const char* sPath) {
  // The recent menus are reloaded even when the path is empty or refused.
  int r = (sPath && sPath[0]) ? SETTINGS_RECENT_Add(List, sPath) : -1;
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->ReloadRecentMenus();
  return r;
}
} // namespace

int SETTINGS_SetCurrentProject(const char* sPath) {
  int r = SETTINGS_SetString("PROJECT", "Current", sPath);
  // The path enters the recent-project list whether or not storing it succeeded; only the store's
  // result is returned.
  _AddRecent(SETTINGS_RECENT_PROJECT, sPath);
  return r;
}

int SETTINGS_AddRecentDataFile(const char* sPath) {
  return _AddRecent(SETTINGS_RECENT_DATA, sPath);
}

int SETTINGS_GetAutoSaveProject(void) {
  return _GetIntDefault("PROJECT", "AutoSaveProject", 0) ? 1 : 0;
}
int SETTINGS_SetAutoSaveProject(int On) {
  return SETTINGS_SetInt("PROJECT", "AutoSaveProject", On ? 1 : 0);
}

void SETTINGS_GetDataFilesDir(char* sDest, int DestSize) {
  char acDir[512] = "";
  SYS_PATH_GetModuleDir(acDir, sizeof(acDir));
  _GetStringDefault("PATH", "DataFiles", sDest, DestSize, acDir);
}
int SETTINGS_SetDataFilesDir(const char* sFilePath) {
  return _SetDirOf("DataFiles", sFilePath);
}

void SETTINGS_GetProjectFilesDir(char* sDest, int DestSize) {
  char acDir[512] = "";
  char acSamples[600];
  SYS_PATH_GetModuleDir(acDir, sizeof(acDir));
  UTIL_sprintf(acSamples, sizeof(acSamples), "%sSamples/TForge/ProjectFiles/", acDir);
  // The default is the Samples/TForge/ProjectFiles folder under the module directory when it
  // exists, otherwise the module directory itself.
  _GetStringDefault("PATH", "ProjectFiles", sDest, DestSize, SYS_FILE_IsDir(acSamples) ? acSamples : acDir);
}
int SETTINGS_SetProjectFilesDir(const char* sFilePath) {
  return _SetDirOf("ProjectFiles", sFilePath);
}

int SETTINGS_GetLogLevel(void) {
  // Default 3, clamped to 0 to 9: a stored 42 reads as 9 and a stored -1 as 0.
  int v = _GetIntDefault("LOG", "LogLevel", 3);
  return v < 0 ? 0 : (v > 9 ? 9 : v); // 0: errors, warnings and results alone
}
int SETTINGS_SetLogLevel(int Level) {
  return SETTINGS_SetInt("LOG", "LogLevel", Level);
}

int SETTINGS_GetEnableTForgeLog(void) {
  if (_acTForgeLogOverride[0]) return 1;
  return _GetIntDefault("LOG", "EnableTForgeLog", 0) ? 1 : 0;
}
int SETTINGS_SetEnableTForgeLog(int On) {
  int r = SETTINGS_SetInt("LOG", "EnableTForgeLog", On ? 1 : 0);
  _ApplyLogFile(false);
  return r;
}

// A log file path: the command line's override, else the setting, else the file in the log folder.
static void _GetLogFile(const char* sOverride, const char* sKey, const char* sDefaultName, char* sDest,
                        int DestSize) {
  // An override path is used even when a log path is stored.
  if (sOverride[0]) {
    UTIL_strcpy(sDest, sOverride, DestSize);
    return;
  }
  char acDefault[512];
  _LogDirFile(acDefault, sizeof(acDefault), sDefaultName);
  _GetStringDefault("LOG", sKey, sDest, DestSize, acDefault);
}

void SETTINGS_GetTForgeLogFile(char* sDest, int DestSize) {
  _GetLogFile(_acTForgeLogOverride, "TForgeLogFile", "TForge.log", sDest, DestSize);
}
int SETTINGS_SetTForgeLogFile(const char* sPath) {
  char acOld[512];
  // The effective path is compared before and after the store, so a log that is already open is
  // reopened only when its path really changes. While an override is set, the path never changes,
  // and nothing is reopened.
  SETTINGS_GetTForgeLogFile(acOld, sizeof(acOld));
  int r = SETTINGS_SetString("LOG", "TForgeLogFile", sPath);
  char acNew[512];
  SETTINGS_GetTForgeLogFile(acNew, sizeof(acNew));
  if (APP_IsLogFileOn() && std::strcmp(acOld, acNew) != 0) _ApplyLogFile(true);
  return r;
}

int SETTINGS_GetEnableXRelayLog(void) {
  if (_acXRelayLogOverride[0]) return 1;
  return _GetIntDefault("LOG", "EnableXRelayLog", 0) ? 1 : 0;
}
int SETTINGS_SetEnableXRelayLog(int On) {
  return SETTINGS_SetInt("LOG", "EnableXRelayLog", On ? 1 : 0);
}

void SETTINGS_GetXRelayLogFile(char* sDest, int DestSize) {
  _GetLogFile(_acXRelayLogOverride, "XRelayLogFile", "XRelayARM.log", sDest, DestSize);
}
int SETTINGS_SetXRelayLogFile(const char* sPath) {
  return SETTINGS_SetString("LOG", "XRelayLogFile", sPath);
}

int SETTINGS_GetTimeoutCheckBlank(void) {
  return _GetIntDefault("TIMEOUT", "TimeoutCheckBlank", 5000);
}
int SETTINGS_GetTimeoutCalcCRC(void) {
  return _GetIntDefault("TIMEOUT", "TimeoutCalcCRC", 5000);
}
int SETTINGS_GetTimeoutReadBack(void) {
  return _GetIntDefault("TIMEOUT", "TimeoutReadBack", 5000);
}

int SETTINGS_SetTForgeLogOverride(const char* sPath) {
  const char* s = sPath ? sPath : "";
  // A path that does not fit with its NUL clears the override and returns -1; in both cases the
  // log is then applied again with a reopen.
  bool Refused = UTIL_strlen(s) >= (int)sizeof(_acTForgeLogOverride);
  UTIL_strcpy(_acTForgeLogOverride, Refused ? "" : s, sizeof(_acTForgeLogOverride));
  APP_SetLogFileOverride(_acTForgeLogOverride);
  _ApplyLogFile(true);
  return Refused ? -1 : 0;
}

int SETTINGS_SetXRelayLogOverride(const char* sPath) {
  const char* s = sPath ? sPath : "";
  bool Refused = UTIL_strlen(s) >= (int)sizeof(_acXRelayLogOverride);
  UTIL_strcpy(_acXRelayLogOverride, Refused ? "" : s, sizeof(_acXRelayLogOverride));
  return Refused ? -1 : 0;
}

/*********************************************************************
 * Recent-file lists
 */
int SETTINGS_RECENT_Init(int List, const char* sKeyPrefix, int MaxEntries) {
  // Only lists 0 and 1 exist; any other index loads nothing and returns a count of 0.
  if (List < 0 || List > 1) return 0;
  RecentList* p = &_aRecent[List];
  p->Count = 0;
  // A Max outside 1 to SETTINGS_RECENT_MAX falls back to SETTINGS_RECENT_MAX.
  p->Max = (MaxEntries < 1 || MaxEntries > SETTINGS_RECENT_MAX) ? SETTINGS_RECENT_MAX : MaxEntries;
  UTIL_sprintf(p->acKey, sizeof(p->acKey), "%sRecent File List %d\\", sKeyPrefix ? sKeyPrefix : "", List);
  SYS_REG_KEY* pKey = SYS_REG_OpenKey(SYS_REG_ROOT_CURRENT_USER, p->acKey);
  if (pKey == nullptr) return 0;
  // Reading stops at the first missing or non-string value, so a gap ends the list: File1, File2
  // and File4 load as two entries.
  while (p->Count < p->Max) {
    char acName[16];
    UTIL_sprintf(acName, sizeof(acName), "File%i", p->Count + 1);
    char acPath[SETTINGS_RECENT_PATH_SIZE];
    // One byte is held back so that the text can always be NUL-terminated, even when the stored
    // value has no NUL.
    uint32_t Type = 0, Size = sizeof(acPath) - 1;
    if (SYS_REG_ReadValue(pKey, acName, &Type, acPath, &Size) != 0 || Type != SYS_REG_SZ) break;
    acPath[Size < sizeof(acPath) ? Size : sizeof(acPath) - 1] = 0;
    UTIL_strcpy(p->aacPath[p->Count++], acPath, SETTINGS_RECENT_PATH_SIZE);
  }
  SYS_REG_CloseKey(pKey);
  return p->Count;
}

int SETTINGS_RECENT_Add(int List, const char* sPath) {
  if (List < 0 || List > 1 || sPath == nullptr || sPath[0] == 0) return -1;
  // Paths that would not fit in an entry are refused instead of cut short.
  if (UTIL_strlen(sPath) >= SETTINGS_RECENT_PATH_SIZE) return -1;
  RecentList* p = &_aRecent[List];
  // A list that was never loaded has a Max of 0; it gets the default size, so adding still works.
  if (p->Max == 0) p->Max = SETTINGS_RECENT_MAX;
  Guard g;
  // Moves an existing path to the front. A case-insensitive match is first removed: [A,B,C] plus B
  // becomes [A,C], then [B,A,C].
  for (int i = 0; i < p->Count; i++) {
    if (UTIL_stricmp(p->aacPath[i], sPath) == 0) {
      for (int j = i; j + 1 < p->Count; j++)
        UTIL_strcpy(p->aacPath[j], p->aacPath[j + 1], SETTINGS_RECENT_PATH_SIZE);
      p->Count--;
      break;
    }
  }
  // When the list is full, Count stays at Max and the oldest entry is shifted out. [A,B,C] with
  // Max 3, plus D, gives [D,A,B].
  if (p->Count < p->Max) p->Count++;
  for (int i = p->Count - 1; i > 0; i--)
    UTIL_strcpy(p->aacPath[i], p->aacPath[i - 1], SETTINGS_RECENT_PATH_SIZE);
  UTIL_strcpy(p->aacPath[0], sPath, SETTINGS_RECENT_PATH_SIZE);
  // A list that was never loaded gets the same key that _LoadRecentLists would have built.
  if (p->acKey[0] == 0) {
    UTIL_sprintf(p->acKey, sizeof(p->acKey), "%s\\Recent File List %d\\", APP_REG_KEY, List);
  }
  _WriteRecentList(p);
  return 0;
}

int SETTINGS_RECENT_GetCount(int List) {
  return (List < 0 || List > 1) ? 0 : _aRecent[List].Count;
}

int SETTINGS_RECENT_Get(int List, int Index, char* sDest, int DestSize) {
  if (List < 0 || List > 1 || Index < 0 || sDest == nullptr) return -1;
  Guard g;
  if (Index >= _aRecent[List].Count) return -1;
  UTIL_strcpy(sDest, _aRecent[List].aacPath[Index], DestSize);
  return 0;
}

uint32_t SETTINGS_GetDontShowAgain(void) {
  uint32_t Value = 0, Size = sizeof(Value), Type = 0;
  SYS_REG_KEY* pKey = SYS_REG_OpenKey(SYS_REG_ROOT_CURRENT_USER, APP_REG_KEY);
  // A missing value, or one that is not a DWORD, reads as 0.
  if (SYS_REG_ReadValue(pKey, "DontShowAgainStartTForge", &Type, &Value, &Size) != 0 ||
      Type != SYS_REG_DWORD) {
    Value = 0;
  }
  SYS_REG_CloseKey(pKey);
  return Value;
}

int SETTINGS_SetDontShowAgain(uint32_t Value) {
  SYS_REG_KEY* pKey = SYS_REG_CreateKey(SYS_REG_ROOT_CURRENT_USER, APP_REG_KEY);
  if (pKey == nullptr) return -1;
  int r = SYS_REG_WriteValue(pKey, "DontShowAgainStartTForge", SYS_REG_DWORD, &Value, sizeof(Value));
  SYS_REG_CloseKey(pKey);
  return r == 0 ? 0 : -1;
}

/*********************************************************************
 * Jobs
 */
void SETTINGS_JobGetGlobalSettings(JobContext* pContext) {
  auto* p = static_cast<SETTINGS_GLOBAL_RECORD*>(pContext->pParams);
  if (p == nullptr) {
    pContext->Result = -1;
    return;
  }
  SETTINGS_GetTForgeLogFile(p->acTForgeLogFile, sizeof(p->acTForgeLogFile));
  SETTINGS_GetXRelayLogFile(p->acXRelayLogFile, sizeof(p->acXRelayLogFile));
  p->LogLevel = SETTINGS_GetLogLevel();
  p->AutoSaveProject = SETTINGS_GetAutoSaveProject();
  p->EnableTForgeLog = SETTINGS_GetEnableTForgeLog();
  p->EnableXRelayLog = SETTINGS_GetEnableXRelayLog();
  p->DontShowAgain = SETTINGS_GetDontShowAgain();
  pContext->Result = 0;
}

void SETTINGS_JobSetGlobalSettings(JobContext* pContext) {
  auto* p = static_cast<const SETTINGS_GLOBAL_RECORD*>(pContext->pParams);
  if (p == nullptr) {
    pContext->Result = -1;
    return;
  }
  int r = 0;
  // The results are ORed, so one failing setter makes the job fail while all the others are still
  // stored. The log path is stored before the switch is applied.
  r |= SETTINGS_SetTForgeLogFile(p->acTForgeLogFile);
  r |= SETTINGS_SetXRelayLogFile(p->acXRelayLogFile);
  r |= SETTINGS_SetLogLevel(p->LogLevel);
  r |= SETTINGS_SetAutoSaveProject(p->AutoSaveProject);
  r |= SETTINGS_SetEnableTForgeLog(p->EnableTForgeLog);
  r |= SETTINGS_SetEnableXRelayLog(p->EnableXRelayLog);
  r |= SETTINGS_SetDontShowAgain(p->DontShowAgain);
  pContext->Result = r ? -1 : 0;
}

// Connects the settings to the application core: start-up loading, the log level and log file
// settings, and the two global-settings jobs.
void SETTINGS_InstallHooks(void) {
  APP_STARTUP_HOOKS* pHooks = APP_GetStartupHooks();
  pHooks->pfLoadGlobalSettings = _LoadGlobalSettings;
  pHooks->pfLoadRecentLists = _LoadRecentLists;
  pHooks->pfGetCurrentProject = _GetCurrentProject;
  APP_SetLogLevelSource(SETTINGS_GetLogLevel);
  static const APP_LOG_SETTINGS LogSettings = {_IsLogEnabled, _GetLogPath, _IsLogWithTimes};
  APP_SetLogSettings(&LogSettings);
  APP_SetJobHandler(JOB_GET_GLOBAL_SETTINGS, SETTINGS_JobGetGlobalSettings);
  APP_SetJobHandler(JOB_SET_GLOBAL_SETTINGS, SETTINGS_JobSetGlobalSettings);
}
