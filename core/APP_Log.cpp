/*
 * APP_Log - log operations, message routing, progress and the program log file.
 *
 * The worker and the voltage monitor log at the same time. Each thread keeps its own log
 * operations (depth, collected messages, error count, start time), so neither needs a lock
 * for them and a monitor line is neither indented under nor counted in the worker's
 * operation. What the threads share is locked: the log file and its settings. The hooks are
 * installed at start-up and read atomically.
 */
#include "core/APP_Log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/APP.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// The log operations of one thread.
struct LogOperations {
  int Depth;
  char acMsg[4096];
  int NumErrors;
  uint32_t StartMs;
  uint64_t Amount; // bytes the current top-level operation moved, for its final line
};

// Where a line that is mirrored on the terminal goes: the log to standard output, errors and
// warnings to standard error, and nowhere a box text whose lines went out already.
// MIRROR_RESULT: the final line of a top-level operation, which a quiet terminal keeps.
enum { MIRROR_LOG, MIRROR_DIAGNOSTIC, MIRROR_NONE, MIRROR_RESULT };
thread_local int _BoxMirror = MIRROR_LOG;
std::atomic<bool> _DiagnosticsToStderr{false};
std::atomic<int> _TerminalMode{APP_TERMINAL_NORMAL};
std::atomic<bool> _Verbose{false};

thread_local LogOperations _Log; // zero-initialised: no operation open

// What the current top-level operation of the thread tells of its result besides the log: its
// text, the facts the code that knows them sets, whether it moved a progress dialog (a flash
// operation) or was cancelled there, and whether it reached its success line.
struct OperationFacts {
  struct Fact {
    std::string Key, Text;
    int64_t Number = 0;
    bool IsNumber = false;
  };
  std::string Text;
  std::vector<Fact> aFact;
  bool HadProgress = false;
  bool Cancelled = false;
  bool Passed = false;
};
thread_local OperationFacts _Facts;
std::atomic<void (*)(const APP_OPERATION_RESULT*)> _pfOperationEnd;
std::atomic<void (*)(const APP_OPERATION_RESULT*)> _apfOperationEnd[4]; // APP_AddOperationEndHook

void _SetFact(const char* sKey, const char* sText, int64_t Number, bool IsNumber) {
  if (_Log.Depth == 0 || sKey == nullptr) return;
  OperationFacts::Fact* pFact = nullptr;
  for (OperationFacts::Fact& f : _Facts.aFact) {
    if (f.Key == sKey) pFact = &f;
  }
  if (pFact == nullptr) pFact = &_Facts.aFact.emplace_back(OperationFacts::Fact{sKey, "", 0, false});
  pFact->Text = sText ? sText : "";
  pFact->Number = Number;
  pFact->IsNumber = IsNumber;
}

// At the end of a top-level operation: its result to the hook (the command line's -json).
void _ReportOperationEnd(void) {
  void (*pf)(const APP_OPERATION_RESULT*) = _pfOperationEnd;
  if (!_Facts.HadProgress) return;
  APP_OPERATION_RESULT r{};
  std::string Text = _Facts.Text;
  while (!Text.empty() && (Text.back() == '.' || Text.back() == ' '))
    Text.pop_back();
  r.sOperation = Text.c_str();
  r.sResult = _Log.NumErrors ? "failed" : _Facts.Cancelled || !_Facts.Passed ? "cancelled" : "passed";
  r.sError = _Log.NumErrors ? _Log.acMsg : "";
  r.NumBytes = _Log.Amount;
  r.Ms = SYS_TIME_GetMs() - _Log.StartMs;
  std::vector<APP_RESULT_FACT> aFact;
  for (const OperationFacts::Fact& f : _Facts.aFact)
    aFact.push_back(APP_RESULT_FACT{f.Key.c_str(), f.Text.c_str(), f.Number, f.IsNumber});
  r.paFact = aFact.data();
  r.NumFacts = (int)aFact.size();
  if (pf) pf(&r);
  for (auto& p : _apfOperationEnd)
    if (auto pfMore = p.load()) pfMore(&r);
}

std::atomic<int (*)(void)> _pfGetLevel;
std::atomic<void (*)(void)> _pfDisconnect;
std::atomic<APP_GUI_REQUESTS*> _pGUI;
std::atomic<bool> _Headless{false};

// The program log file, shared by all threads.
std::mutex _LogFileLock; // guards the five below; held while a line is written
int _hLogFile = -1;
std::string _LogFilePath;                  // of the open log file
uint64_t _LogFileBytes = 0;                // written to it by this process
std::vector<std::string> _aLogFileStarted; // the log files this process began (earlier ones kept)
APP_LOG_SETTINGS _LogSettings;
char _acLogFileOverride[512];
std::atomic<bool> _LogFileOn{false};
std::mutex _LogFileSwitchLock; // one switch of the file at a time

// Earlier logs are kept as numbered files beside the log ("TForge.log.1" the last run's, up to
// ".5"), each at most 32 MB, so that a restart after a fault keeps the boards before it.
constexpr int LOG_FILES_KEPT = 5;
constexpr uint64_t LOG_FILE_MAX_BYTES = 32ull * 1024 * 1024;

// Moves the log at sPath to ".1", ".1" to ".2" and so on; the oldest beyond the kept ones goes.
void _RotateLogFiles(const std::string& Path) {
  std::remove((Path + "." + std::to_string(LOG_FILES_KEPT)).c_str());
  for (int i = LOG_FILES_KEPT - 1; i >= 1; i--)
    std::rename((Path + "." + std::to_string(i)).c_str(), (Path + "." + std::to_string(i + 1)).c_str());
  std::rename(Path.c_str(), (Path + ".1").c_str());
}

// Under _LogFileLock: a log grown past its bound is kept as ".1" and a new one begun.
void _BoundLogFile(uint64_t NumBytes) {
  _LogFileBytes += NumBytes;
  if (_LogFileBytes < LOG_FILE_MAX_BYTES || _hLogFile < 0) return;
  SYS_FILE_Close(_hLogFile);
  _RotateLogFiles(_LogFilePath);
  _hLogFile = SYS_FILE_Open(_LogFilePath.c_str(), 0x36);
  if (_hLogFile >= 0) fchmod(_hLogFile, 0600);
  _LogFileBytes = 0;
}

// Under _LogFileLock.
bool _IsLogEnabled() {
  return _acLogFileOverride[0] || (_LogSettings.pfIsEnabled && _LogSettings.pfIsEnabled());
}

// Standard output receives the log while nobody can see the window.
bool _MirrorToStdout(const APP_GUI_REQUESTS* pGUI) {
  if (pGUI == nullptr || _Headless) return true;
  return APP_IsCmdLineActive() && APP_GetStartMode() == 0;
}

/*
 * The progress line on a terminal: while standard error is one and the log is mirrored there,
 * a flash operation's progress redraws one line in place. A log line first wipes it; the next
 * change of the progress draws it again.
 */
struct TermProgress {
  std::mutex Lock;
  bool Shown = false;
  uint32_t RangeMs = 0; // when the progress range was last set: the rate counts from there
  int RangeMin = 0;
  uint32_t DrawMs = 0;
  bool Drawn = false;         // drawn at least once since the range was set
  bool RangeKnown = false;    // the range counts bytes (not the placeholder a flash operation starts with)
  ProgressDialogState Last{}; // what was drawn last, for the ticker
  bool TickerRunning = false;
};
TermProgress _Term;

bool _IsTerminal(void) {
  static const bool IsTerminal = isatty(2) == 1;
  return IsTerminal;
}

// Under _Term.Lock.
void _WipeProgressLine(void) {
  if (!_Term.Shown) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  _Term.Shown = false;
}

// A line of the log view (ending in "\r\n") as the file keeps it: with the platform's line end,
// and after the local time when the settings ask for times.
void _WriteFileLine(const char* sLine, int Len) {
  std::lock_guard<std::mutex> g(_LogFileLock);
  if (_hLogFile < 0 || !_IsLogEnabled()) return;
  while (Len > 0 && (sLine[Len - 1] == '\n' || sLine[Len - 1] == '\r'))
    Len--;
  if (_LogSettings.pfWithTimes && _LogSettings.pfWithTimes()) {
    SYS_TIME t;
    SYS_TIME_GetLocal(&t);
    char ac[32];
    UTIL_sprintf(ac, sizeof(ac), "%.2d:%.2d:%.2d.%.3d ", t.Hour, t.Minute, t.Second, t.Millisecond);
    SYS_FILE_Write(_hLogFile, ac, (uint32_t)UTIL_strlen(ac));
  }
  SYS_FILE_Write(_hLogFile, sLine, (uint32_t)Len);
  SYS_FILE_Write(_hLogFile, "\n", 1);
  _BoundLogFile((uint64_t)Len + 1);
}

// Receives every completed line of the log view (plain text followed by "\r\n").
void _LogFileWriter(const char* sLine, int Len) {
  _WriteFileLine(sLine, Len);
}

// One line: indentation by depth, the text and a line feed, at most 1024 characters. To the log
// view (or the file without one) unless OnlyMirror, and mirrored on the terminal as Mirror says.
void _WriteLine(const char* sText, int Mirror = MIRROR_LOG, bool OnlyMirror = false) {
  char ac[1024];
  ac[0] = 0;
  if (_Log.Depth >= 2) {
    int n = _Log.Depth - 1;
    if (n > 64) n = 64;
    std::memset(ac, ' ', (size_t)n);
    ac[n] = 0;
  }
  if (_Log.Depth >= 1) UTIL_strcat(ac, " - ", sizeof(ac));
  UTIL_strcat(ac, sText, sizeof(ac) - 1);
  UTIL_strcat(ac, "\n", sizeof(ac));
  APP_GUI_REQUESTS* pGUI = _pGUI;
  if (!OnlyMirror && pGUI) {
    pGUI->AppendLog(ac);
  } else if (!OnlyMirror) {
    // Without a log view the file receives the line here.
    char acPlain[1030];
    APP_StripEscapes(acPlain, sizeof(acPlain) - 2, ac);
    int n = UTIL_strlen(acPlain);
    if (n && acPlain[n - 1] == '\n') n--;
    acPlain[n] = '\r';
    acPlain[n + 1] = '\n';
    _WriteFileLine(acPlain, n + 2);
  }
  // A quiet terminal keeps errors and the result lines; one that carries data (-json) keeps its
  // standard output for that data and gets errors on standard error alone.
  const int Mode = _TerminalMode;
  const bool IsError = Mirror == MIRROR_DIAGNOSTIC && std::strstr(ac, "ERROR: ") != nullptr;
  if (Mode == APP_TERMINAL_QUIET && Mirror != MIRROR_RESULT && !IsError) Mirror = MIRROR_NONE;
  if (Mode == APP_TERMINAL_DATA && !IsError) Mirror = MIRROR_NONE;
  if (Mirror != MIRROR_NONE && _MirrorToStdout(pGUI)) {
    char acPlain[1024];
    APP_StripEscapes(acPlain, sizeof(acPlain), ac);
    std::lock_guard<std::mutex> g(_Term.Lock);
    _WipeProgressLine();
    FILE* f =
        Mirror == MIRROR_DIAGNOSTIC && (_DiagnosticsToStderr || Mode == APP_TERMINAL_DATA) ? stderr : stdout;
    std::fputs(acPlain, f);
    std::fflush(f);
  }
}

void _CopyWithoutFinalLineFeed(char* sDest, int DestSize, const char* sText) {
  UTIL_strcpy(sDest, sText ? sText : "", DestSize);
  int n = UTIL_strlen(sDest);
  if (n && sDest[n - 1] == '\n') sDest[n - 1] = 0;
}

void _AppendToMessage(const char* sText) {
  int n = UTIL_strlen(_Log.acMsg);
  if (n && _Log.acMsg[n - 1] != '\n') UTIL_strcat(_Log.acMsg, "\n", sizeof(_Log.acMsg));
  UTIL_strcat(_Log.acMsg, sText, sizeof(_Log.acMsg));
}

} // namespace

void APP_SetGUI(APP_GUI_REQUESTS* pGUI) {
  _pGUI = pGUI;
}
void APP_SetDiagnosticsToStderr(bool On) {
  _DiagnosticsToStderr = On;
}
void APP_LogSetResultText(const char* sKey, const char* sText) {
  _SetFact(sKey, sText, 0, false);
}
void APP_LogSetResultNumber(const char* sKey, int64_t Number) {
  _SetFact(sKey, "", Number, true);
}
void APP_SetOperationEndHook(void (*pfHook)(const APP_OPERATION_RESULT* pResult)) {
  _pfOperationEnd = pfHook;
}
int APP_AddOperationEndHook(void (*pfHook)(const APP_OPERATION_RESULT* pResult)) {
  for (auto& p : _apfOperationEnd) {
    void (*pfFree)(const APP_OPERATION_RESULT*) = nullptr;
    if (p.load() == pfHook || p.compare_exchange_strong(pfFree, pfHook)) return 0;
  }
  return -1;
}
void APP_SetTerminalMode(int Mode) {
  _TerminalMode = Mode;
}
void APP_SetVerbose(bool On) {
  _Verbose = On;
}
APP_GUI_REQUESTS* APP_GetGUI(void) {
  return _pGUI;
}
bool APP_IsHeadless(void) {
  return _Headless;
}
void APP_SetHeadless(bool On) {
  _Headless = On;
}

/*********************************************************************
 * Log operations
 */
int APP_GetLogLevel(void) {
  if (_Verbose) return APP_LOG_LEVEL_ALL;
  int (*pfGetLevel)(void) = _pfGetLevel;
  int Level = pfGetLevel ? pfGetLevel() : 3;
  if (Level <= 0) return 0;
  if (Level > 9) return 9;
  return Level;
}

void APP_SetLogLevelSource(int (*pfGetLevel)(void)) {
  _pfGetLevel = pfGetLevel;
}
void APP_SetDisconnectHandler(void (*pfDisconnect)(void)) {
  _pfDisconnect = pfDisconnect;
}
void APP_DisconnectTarget(void) {
  void (*pfDisconnect)(void) = _pfDisconnect;
  if (pfDisconnect) pfDisconnect();
}
int APP_GetLogDepth(void) {
  return _Log.Depth;
}
int APP_GetErrorCount(void) {
  return _Log.NumErrors;
}
void APP_GetErrorText(char* sDest, int DestSize) {
  UTIL_strcpy(sDest, _Log.NumErrors ? _Log.acMsg : "", DestSize);
}

void APP_LogBegin(const char* sText) {
  const int Level = APP_GetLogLevel();
  if (Level > 0 && Level >= 2 * _Log.Depth) _WriteLine(sText ? sText : "");
  if (_Log.Depth == 0) {
    _Facts = OperationFacts{};
    _Facts.Text = sText ? sText : "";
    _Log.acMsg[0] = 0;
    _Log.NumErrors = 0;
    _Log.StartMs = SYS_TIME_GetMs();
    _Log.Amount = 0;
  }
  _Log.Depth++;
}

void APP_LogEnd(const char* sText) {
  if (sText && sText[0] && _Log.NumErrors == 0 && APP_GetLogLevel() >= 2 * _Log.Depth - 1) _WriteLine(sText);
  if (_Log.Depth == 1) _ReportOperationEnd();
  if (_Log.Depth > 0) _Log.Depth--;
  if (_Log.Depth == 0 && _Log.acMsg[0]) {
    char acMsg[sizeof(_Log.acMsg)];
    UTIL_strcpy(acMsg, _Log.acMsg, sizeof(acMsg));
    _Log.acMsg[0] = 0;
    if (_Log.NumErrors) {
      _BoxMirror = MIRROR_NONE; // every text of the box went out as an error line already
      APP_ErrorBox(acMsg);
      _BoxMirror = MIRROR_LOG;
      APP_DisconnectTarget();
    } else {
      APP_MsgBox(acMsg, "OK", nullptr, 0, APP_ICON_INFO, 0);
    }
  }
}

void APP_LogOut(const char* sText) {
  const int Level = APP_GetLogLevel();
  if (Level > 0 && Level >= 2 * _Log.Depth) _WriteLine(sText ? sText : "");
}

void APP_LogOutf(const char* sFormat, ...) {
  char ac[1024];
  va_list Args;
  va_start(Args, sFormat);
  UTIL_vsprintf(ac, sizeof(ac), sFormat, Args);
  va_end(Args);
  APP_LogOut(ac);
}

void APP_LogResult(const char* sText) {
  if (APP_GetLogLevel() >= 2 * _Log.Depth - 1) _WriteLine(sText ? sText : "");
}

void APP_ErrorOut(const char* sText) {
  char acText[1024];
  _CopyWithoutFinalLineFeed(acText, sizeof(acText), sText);
  const int Level = APP_GetLogLevel();
  if (Level == 0 || Level >= 2 * _Log.Depth - 1) { // level 0 keeps every error
    char ac[1100];
    UTIL_sprintf(ac, sizeof(ac), "\x1b[1;31mERROR: %s\x1b[0m", acText);
    _WriteLine(ac, MIRROR_DIAGNOSTIC);
  } else if (_DiagnosticsToStderr) {
    // Below the log level for the log, yet standard error has every error once: the summary
    // box that also holds it is not repeated there.
    char ac[1100];
    UTIL_sprintf(ac, sizeof(ac), "ERROR: %s", acText);
    _WriteLine(ac, MIRROR_DIAGNOSTIC, true);
  }
  _AppendToMessage(sText ? sText : "");
  _Log.NumErrors++;
}

void APP_ErrorOutf(const char* sFormat, ...) {
  char ac[1024];
  va_list Args;
  va_start(Args, sFormat);
  UTIL_vsprintf(ac, sizeof(ac), sFormat, Args);
  va_end(Args);
  APP_ErrorOut(ac);
}

void APP_WarnOut(const char* sText) {
  char acText[1024];
  _CopyWithoutFinalLineFeed(acText, sizeof(acText), sText);
  char ac[1100];
  UTIL_sprintf(ac, sizeof(ac), "\x1b[2;33mWARNING: %s\x1b[0m", acText);
  _WriteLine(ac, MIRROR_DIAGNOSTIC);
  _BoxMirror = MIRROR_NONE; // the warning went out just now
  APP_WarningBox(acText);
  _BoxMirror = MIRROR_LOG;
}

void APP_LogCompletedEx(const char* sText, const char* sDetail) {
  if (_Log.NumErrors) return;
  if (_Log.Depth == 1) {
    _Facts.Passed = true;
    uint32_t Ms = SYS_TIME_GetMs() - _Log.StartMs;
    UTIL_sprintf(_Log.acMsg, sizeof(_Log.acMsg), "%s - Completed after %d.%.3d sec", sText ? sText : "",
                 (int)(Ms / 1000), (int)(Ms % 1000));
    if (_Log.Amount) {
      char acRate[64];
      APP_FormatAmount(acRate, sizeof(acRate), _Log.Amount, Ms);
      UTIL_strcat(_Log.acMsg, ", ", sizeof(_Log.acMsg));
      UTIL_strcat(_Log.acMsg, acRate, sizeof(_Log.acMsg));
    }
    _WriteLine(_Log.acMsg, MIRROR_RESULT);
    if (sDetail && sDetail[0]) {
      UTIL_strcat(_Log.acMsg, "\n", sizeof(_Log.acMsg));
      UTIL_strcat(_Log.acMsg, sDetail, sizeof(_Log.acMsg));
    }
  } else {
    APP_LogResult(sText);
  }
}

void APP_LogCompleted(const char* sText) {
  APP_LogCompletedEx(sText, nullptr);
}

void APP_LogSetAmount(uint64_t NumBytes) {
  _Log.Amount = NumBytes;
}

void APP_FormatAmount(char* sDest, int DestSize, uint64_t NumBytes, uint32_t Ms) {
  if (Ms == 0) Ms = 1; // faster than the clock can tell: at least a millisecond
  uint64_t Tenths = NumBytes * 10000u / (1024u * (uint64_t)Ms); // KB/s in tenths
  UTIL_sprintf(sDest, DestSize, "%llu bytes at %llu.%llu KB/s", (unsigned long long)NumBytes,
               (unsigned long long)(Tenths / 10), (unsigned long long)(Tenths % 10));
}

/*********************************************************************
 * Message boxes
 */
void APP_GetShortProductName(char* sDest, int DestSize) {
  UTIL_sprintf(sDest, DestSize, "%s V%d.%.2d%s", APP_PRODUCT_NAME, APP_VERSION_MAJOR, APP_VERSION_MINOR,
               APP_VERSION_SUFFIX);
}

void APP_GetFullProductName(char* sDest, int DestSize) {
  char acVersion[32];
  UTIL_sprintf(acVersion, sizeof(acVersion), "V%d.%.2d%s", APP_VERSION_MAJOR, APP_VERSION_MINOR,
               APP_VERSION_SUFFIX);
  UTIL_sprintf(sDest, DestSize, "KORVEN %s %s%s", APP_PRODUCT_NAME, acVersion, "");
}

static int _ShowMsgBox(const char* sTitle, const char* sTitleSuffix, const char* sText, const char* sButton0,
                       const char* sButton1, const char* sButton2, int DefaultResult,
                       const char* sCheckBoxText, int* pCheckState, int Icon, int RejectResult,
                       int TimeoutMs) {
  char acTitle[512];
  UTIL_strcpy(acTitle, sTitle ? sTitle : "", sizeof(acTitle));
  if (sTitleSuffix && sTitleSuffix[0]) {
    UTIL_strcat(acTitle, " ", sizeof(acTitle));
    UTIL_strcat(acTitle, sTitleSuffix, sizeof(acTitle));
  }
  APP_GUI_REQUESTS* pGUI = _pGUI;
  if (APP_IsCmdLineActive() || pGUI == nullptr) {
    char ac[1024];
    if (acTitle[0]) {
      UTIL_sprintf(ac, sizeof(ac), "%s: %s", acTitle, sText ? sText : "");
    } else {
      UTIL_strcpy(ac, sText ? sText : "", sizeof(ac));
    }
    if (APP_GetLogLevel() >= 2 * _Log.Depth) _WriteLine(ac, _BoxMirror);
    return DefaultResult;
  }
  MsgBoxRequest Req{};
  Req.sTitle = acTitle;
  Req.sText = sText ? sText : "";
  Req.sButton0 = sButton0;
  Req.sButton1 = sButton1;
  Req.sButton2 = sButton2;
  Req.sCheckBoxText = sCheckBoxText;
  Req.CheckState = pCheckState ? *pCheckState : 0;
  Req.DefaultResult = DefaultResult;
  Req.Icon = Icon;
  Req.TimeoutMs = TimeoutMs;
  Req.Result = DefaultResult;
  pGUI->ShowMsgBox(&Req);
  if (pCheckState) *pCheckState = Req.CheckResult;
  return Req.Rejected ? RejectResult : Req.Result;
}

int APP_ShowMsgBox(const char* sTitle, const char* sTitleSuffix, const char* sText, const char* sButton0,
                   const char* sButton1, int DefaultResult, const char* sCheckBoxText, int* pCheckState,
                   int Icon, int RejectResult, int TimeoutMs) {
  return _ShowMsgBox(sTitle, sTitleSuffix, sText, sButton0, sButton1, nullptr, DefaultResult, sCheckBoxText,
                     pCheckState, Icon, RejectResult, TimeoutMs);
}

int APP_MsgBoxWithCancel(const char* sText, const char* sButton0, const char* sButton1, int DefaultResult,
                         int Icon) {
  char acName[64];
  APP_GetShortProductName(acName, sizeof(acName));
  return _ShowMsgBox(acName, nullptr, sText, sButton0, sButton1, "Cancel", DefaultResult, nullptr, nullptr,
                     Icon, 2, 0);
}

void APP_ErrorBox(const char* sText) {
  if (APP_IsCmdLineActive()) APP_SetExitCode(1);
  char acName[64];
  APP_GetShortProductName(acName, sizeof(acName));
  // A box of its own (not the summary of reported errors) is an error line on the terminal.
  if (_BoxMirror == MIRROR_LOG) _BoxMirror = MIRROR_DIAGNOSTIC;
  struct Restore {
    ~Restore() { _BoxMirror = MIRROR_LOG; }
  } r;
  APP_ShowMsgBox(acName, "Error", sText, "O.K.", nullptr, 0, nullptr, nullptr, APP_ICON_WARNING, 0, 0);
}

void APP_WarningBox(const char* sText) {
  char acName[64];
  APP_GetShortProductName(acName, sizeof(acName));
  APP_ShowMsgBox(acName, "Warning", sText, "O.K.", nullptr, 0, nullptr, nullptr, APP_ICON_WARNING, 0, 0);
}

int APP_MsgBox(const char* sText, const char* sButton0, const char* sButton1, int DefaultResult, int Icon,
               int RejectResult) {
  char acName[64];
  APP_GetShortProductName(acName, sizeof(acName));
  return APP_ShowMsgBox(acName, nullptr, sText, sButton0, sButton1, DefaultResult, nullptr, nullptr, Icon,
                        RejectResult, 0);
}

/*********************************************************************
 * Formatting
 */
void APP_FormatSize(char* sDest, int DestSize, uint32_t NumBytes) {
  if (NumBytes == 0) {
    UTIL_strcpy(sDest, "", DestSize);
  } else if (NumBytes % 1024u) {
    UTIL_sprintf(sDest, DestSize, "%u Bytes", NumBytes);
  } else if (NumBytes > 0x9FFFFFu && NumBytes % (1024u * 1024u) == 0) {
    UTIL_sprintf(sDest, DestSize, "%u MB", NumBytes / (1024u * 1024u));
  } else {
    UTIL_sprintf(sDest, DestSize, "%u KB", NumBytes / 1024u);
  }
}

int APP_FormatFileError(const char* sPath, const char* sVerb, char* sDest, int DestSize) {
  const char* sReason = "!";
  int r = 0;
  switch (SYS_GetLastError()) {
  case SYS_ERR_FILE_NOT_FOUND:
    sReason = "\nFile not found!";
    break;
  case SYS_ERR_PATH_NOT_FOUND:
    sReason = "\nPath not found!";
    break;
  case SYS_ERR_ACCESS_DENIED:
    if (SYS_FILE_IsReadOnly(sPath)) {
      sReason = "\nFile has read only attribute!";
      r = 1;
    } else {
      sReason = "\nAccess is denied!";
    }
    break;
  case SYS_ERR_INVALID_DRIVE:
    sReason = "\nInvalid drive!";
    break;
  case SYS_ERR_INVALID_NAME:
    sReason = "\nThe filename syntax is incorrect!";
    break;
  case SYS_ERR_NOT_REGULAR:
    sReason = "\nThe path is not a regular file (a directory, device or pipe)!";
    break;
  case SYS_ERR_DISK_FULL:
    sReason = "\nThe disk is full!";
    break;
  default:
    break;
  }
  UTIL_sprintf(sDest, DestSize, "Could not %s file [%s]%s", sVerb ? sVerb : "", sPath ? sPath : "", sReason);
  return r;
}

void APP_FormatLibraryVersion(char* sDest, int DestSize, int Version) {
  int Rev = Version % 100;
  char acRev[8] = "";
  if (Rev >= 1 && Rev <= 26) {
    acRev[0] = (char)('a' + Rev - 1);
    acRev[1] = 0;
  } else if (Rev > 26) {
    UTIL_sprintf(acRev, sizeof(acRev), "z%.2d", Rev - 26);
  }
  UTIL_sprintf(sDest, DestSize, "V%d.%.2d%s", Version / 10000, (Version / 100) % 100, acRev);
}

void APP_StripEscapes(char* sDest, int DestSize, const char* sText) {
  int o = 0;
  for (const char* s = sText ? sText : ""; *s && o < DestSize - 1; s++) {
    if (*s == 0x1b && s[1] == '[') {
      const char* e = s + 2;
      while (*e >= 0x20 && *e <= 0x3F)
        e++;
      if (*e >= 0x40 && *e <= 0x7E) {
        s = e;
        continue;
      }
    }
    sDest[o++] = *s;
  }
  if (DestSize > 0) sDest[o] = 0;
}

/*********************************************************************
 * Progress
 */
struct APP_PROGRESS {
  ProgressDialogState* pState;
};

namespace {

void _WriteProgressLine(const ProgressDialogState& s, uint32_t Now);

// "Programming target memory...  24576 of 65536 bytes (37%), 44.0 KB/s, 2 s left": phase,
// bytes done of the total, percent, rate and time left, redrawn in place on standard error. A new
// range is drawn with the change that follows it (the phase text of the new range comes just
// after the range), never with the text of the phase before; a range of bytes is drawn at all.
void _DrawProgressLine(const ProgressDialogState& s, bool RangeSet, bool TextChanged) {
  if (!_IsTerminal() || !_MirrorToStdout(_pGUI)) return;
  std::lock_guard<std::mutex> g(_Term.Lock);
  uint32_t Now = SYS_TIME_GetMs();
  if (s.Done) {
    _WipeProgressLine();
    _Term.RangeKnown = false;
    return;
  }
  if (RangeSet) {
    _Term.RangeMs = Now;
    _Term.RangeMin = s.Min;
    _Term.Drawn = false;
    _Term.RangeKnown = true;
    return;
  }
  if (!_Term.RangeKnown) return;
  int64_t Total = (int64_t)s.Max - s.Min, Done = (int64_t)s.Value - s.Min;
  if (Total <= 0) return;
  if (Done < 0) Done = 0;
  if (Done > Total) Done = Total;
  // The first and the last state and a new phase are always drawn; in between, ten times a
  // second at most.
  if (_Term.Drawn && !TextChanged && Done < Total && Now - _Term.DrawMs < 100) return;
  _WriteProgressLine(s, Now);
  if (!_Term.TickerRunning) {
    // A slow link may take seconds for one piece: the line still moves once a second (the rate
    // and the time left follow the clock), until the operation's progress is done.
    _Term.TickerRunning = true;
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::lock_guard<std::mutex> g(_Term.Lock);
        if (!_Term.RangeKnown) {
          _Term.TickerRunning = false;
          return;
        }
        uint32_t Now = SYS_TIME_GetMs();
        if (_Term.Shown && Now - _Term.DrawMs >= 1000) _WriteProgressLine(_Term.Last, Now);
      }
    }).detach();
  }
}

// Under _Term.Lock: the line of state s at time Now.
void _WriteProgressLine(const ProgressDialogState& s, uint32_t Now) {
  int64_t Total = (int64_t)s.Max - s.Min, Done = (int64_t)s.Value - s.Min;
  if (Total <= 0) return;
  if (Done < 0) Done = 0;
  if (Done > Total) Done = Total;
  _Term.Last = s;
  _Term.Drawn = true;
  _Term.DrawMs = Now;
  uint32_t Ms = Now - _Term.RangeMs;
  char acRate[64] = "";
  char acLeft[32] = "";
  if (Done > 0 && Ms > 0) {
    uint64_t Tenths = (uint64_t)Done * 10000u / (1024u * (uint64_t)Ms);
    UTIL_sprintf(acRate, sizeof(acRate), ", %llu.%llu KB/s", (unsigned long long)(Tenths / 10),
                 (unsigned long long)(Tenths % 10));
    uint64_t LeftMs = (uint64_t)(Total - Done) * Ms / (uint64_t)Done;
    UTIL_sprintf(acLeft, sizeof(acLeft), ", %llu s left", (unsigned long long)((LeftMs + 999) / 1000));
  }
  const char* sPhase = s.acText2[0] ? s.acText2 : s.acText1;
  std::fprintf(stderr, "\r%s  %lld of %lld bytes (%d%%)%s%s\x1b[K", sPhase, (long long)Done, (long long)Total,
               (int)(Done * 100 / Total), acRate, acLeft);
  std::fflush(stderr);
  _Term.Shown = true;
}

template <typename F>
void _ChangeProgress(APP_PROGRESS* p, F Change, bool RangeSet = false, bool TextChanged = false) {
  if (p == nullptr || p->pState == nullptr) return;
  SYS_MUTEX_Lock(p->pState->pLock, -1);
  Change(*p->pState);
  ProgressDialogState Copy = *p->pState;
  SYS_MUTEX_Unlock(p->pState->pLock);
  _DrawProgressLine(Copy, RangeSet, TextChanged);
  if (p->pState->pfNotify) p->pState->pfNotify(p->pState->pNotifyUser);
}

struct FlashProgress {
  APP_PROGRESS* pDialog = nullptr;
  bool Active = false;
  int HighestStage = -1;
};
FlashProgress _Flash;

} // namespace

APP_PROGRESS* APP_ProgressCreate(const char* sText1, int Flags) {
  _Facts.HadProgress = true;
  APP_PROGRESS* p = static_cast<APP_PROGRESS*>(SYS_MEM_Alloc(sizeof(APP_PROGRESS), "APP: Progress dialog"));
  if (p == nullptr) return nullptr;
  char acTitle[128];
  APP_GetFullProductName(acTitle, sizeof(acTitle));
  APP_GUI_REQUESTS* pGUI = _pGUI;
  p->pState = pGUI ? pGUI->CreateProgressDlg(acTitle, sText1 ? sText1 : "", Flags) : nullptr;
  return p;
}

void APP_ProgressSetValue(APP_PROGRESS* p, int Value) {
  _ChangeProgress(p, [&](ProgressDialogState& s) { s.Value = Value; });
}

void APP_ProgressAddValue(APP_PROGRESS* p, int Value) {
  _ChangeProgress(p, [&](ProgressDialogState& s) { s.Value += Value; });
}

void APP_ProgressSetRange(APP_PROGRESS* p, int Min, int Max) {
  _ChangeProgress(
      p,
      [&](ProgressDialogState& s) {
        s.Min = Min;
        s.Value = Min;
        s.Max = Max;
      },
      true);
}

void APP_ProgressSetText1(APP_PROGRESS* p, const char* sText) {
  _ChangeProgress(
      p, [&](ProgressDialogState& s) { UTIL_strcpy(s.acText1, sText ? sText : "", sizeof(s.acText1)); },
      false, true);
}

void APP_ProgressSetText2(APP_PROGRESS* p, const char* sText) {
  _ChangeProgress(
      p, [&](ProgressDialogState& s) { UTIL_strcpy(s.acText2, sText ? sText : "", sizeof(s.acText2)); },
      false, true);
}

void APP_ProgressDone(APP_PROGRESS* p) {
  _ChangeProgress(p, [&](ProgressDialogState& s) { s.Done = true; });
}

int APP_ProgressIsCancelled(APP_PROGRESS* p) {
  if (p == nullptr || p->pState == nullptr) return -1;
  SYS_MUTEX_Lock(p->pState->pLock, -1);
  int r = p->pState->Cancelled ? 1 : 0;
  SYS_MUTEX_Unlock(p->pState->pLock);
  if (r == 1) _Facts.Cancelled = true;
  return r;
}

void APP_ProgressDelete(APP_PROGRESS** pp) {
  if (pp == nullptr || *pp == nullptr) return;
  APP_GUI_REQUESTS* pGUI = _pGUI;
  {
    std::lock_guard<std::mutex> g(_Term.Lock);
    _WipeProgressLine();
  }
  if ((*pp)->pState && pGUI) pGUI->DeleteProgressDlg(&(*pp)->pState);
  if (_Flash.pDialog == *pp) _Flash.pDialog = nullptr;
  SYS_MEM_Free(*pp);
  *pp = nullptr;
}

void APP_FlashProgressBegin(APP_PROGRESS* p, const char* sText1) {
  if (_Flash.Active) {
    APP_ProgressSetText1(_Flash.pDialog, sText1);
    return;
  }
  _Flash.pDialog = p;
  _Flash.Active = true;
  _Flash.HighestStage = -1;
  APP_ProgressSetRange(p, 0, 100);
  {
    // 0 ... 100 is the dialog's placeholder until the first stage names its bytes: the terminal
    // shows no "0 of 100 bytes".
    std::lock_guard<std::mutex> g(_Term.Lock);
    _Term.RangeKnown = false;
  }
  if (sText1) APP_ProgressSetText1(p, sText1);
}

void APP_FlashProgressUpdate(uint32_t Start, int Stage, uint32_t Total) {
  if (Stage < _Flash.HighestStage) return;
  _Flash.HighestStage = Stage;
  APP_ProgressSetRange(_Flash.pDialog, (int)Start, (int)Total);
}

void APP_FlashProgressText(int Stage, const char* sText, uint32_t Size) {
  if (Stage < _Flash.HighestStage) return;
  if (sText) APP_ProgressSetText2(_Flash.pDialog, sText);
  APP_ProgressAddValue(_Flash.pDialog, (int)Size);
}

void APP_FlashProgressEnd(const char* sText1) {
  if (_Log.NumErrors == 0 && sText1) APP_ProgressSetText1(_Flash.pDialog, sText1);
  _Flash.Active = false;
}

/*********************************************************************
 * Program log file
 */
void APP_SetLogSettings(const APP_LOG_SETTINGS* pSettings) {
  std::lock_guard<std::mutex> g(_LogFileLock);
  _LogSettings = pSettings ? *pSettings : APP_LOG_SETTINGS{};
}

void APP_SetLogFileOverride(const char* sPath) {
  std::lock_guard<std::mutex> g(_LogFileLock);
  UTIL_strcpy(_acLogFileOverride, sPath ? sPath : "", sizeof(_acLogFileOverride));
}

bool APP_IsLogFileOn(void) {
  return _LogFileOn;
}

bool APP_IsLogEnabled(void) {
  std::lock_guard<std::mutex> g(_LogFileLock);
  return _IsLogEnabled();
}

void APP_SetLogFileOn(bool On) {
  std::lock_guard<std::mutex> Switch(_LogFileSwitchLock);
  if (On == _LogFileOn) return;
  APP_GUI_REQUESTS* pGUI = _pGUI;
  if (On) {
    char acPath[512] = "";
    APP_LOG_SETTINGS Settings;
    {
      std::lock_guard<std::mutex> g(_LogFileLock);
      UTIL_strcpy(acPath, _acLogFileOverride, sizeof(acPath));
      Settings = _LogSettings;
    }
    if (acPath[0] == 0 && !(Settings.pfGetPath && Settings.pfGetPath(acPath, sizeof(acPath)) && acPath[0])) {
      char acDir[512];
      SYS_PATH_GetLogDir(acDir, sizeof(acDir));
      SYS_PATH_Make(acPath, sizeof(acPath), nullptr, acDir, "TForge", "log");
    }
    // A link is not followed (the log would overwrite what it points to, another account's file
    // say); a log this run makes is readable by its account alone, for it holds the run's details.
    struct stat St;
    bool IsNew = lstat(acPath, &St) != 0;
    if (!IsNew && S_ISLNK(St.st_mode)) {
      char acErr[1024];
      UTIL_sprintf(acErr, sizeof(acErr),
                   "Could not open file [%s]: it is a symbolic link, which is not followed", acPath);
      APP_WarningBox(acErr);
      return;
    }
    // The first time this process writes a log file, the one before it is kept as ".1"; a log
    // switched off and on again in the same run goes on where it was.
    bool Started;
    {
      std::lock_guard<std::mutex> g(_LogFileLock);
      Started = std::find(_aLogFileStarted.begin(), _aLogFileStarted.end(), std::string(acPath)) !=
                _aLogFileStarted.end();
      if (!Started) _aLogFileStarted.push_back(acPath);
    }
    if (!Started && !IsNew) {
      _RotateLogFiles(acPath);
      IsNew = true;
    }
    int h = SYS_FILE_Open(acPath, Started ? 0x56 : 0x36);
    if (h < 0) {
      char acErr[1024];
      APP_FormatFileError(acPath, "open", acErr, sizeof(acErr));
      APP_WarningBox(acErr);
      return;
    }
    if (IsNew) fchmod(h, 0600);
    {
      std::lock_guard<std::mutex> g(_LogFileLock);
      _hLogFile = h;
      _LogFilePath = acPath;
      _LogFileBytes = 0;
    }
    if (pGUI) pGUI->SetLogWriter(_LogFileWriter);
    _LogFileOn = true;
  } else {
    if (pGUI) pGUI->SetLogWriter(nullptr);
    std::lock_guard<std::mutex> g(_LogFileLock);
    SYS_FILE_Close(_hLogFile);
    _hLogFile = -1;
    _LogFileOn = false;
  }
}
