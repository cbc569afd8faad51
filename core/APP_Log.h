/*
 * APP_Log - messages, log and progress.
 *
 * Every operation reports through these routines: nested log operations (APP_LogBegin ...
 * APP_LogEnd) with indented lines filtered by the log level, errors (red) and warnings
 * (yellow) as ANSI SGR sequences, one summary box at the end of a top-level operation, the
 * message boxes, the progress dialog and the program log file. While the command line runs
 * no box is shown: its text is logged and the default answer taken.
 */
#pragma once

#include <cstdint>

#include "core/APP_GUI.h"

/*********************************************************************
 * Log operations and lines (callable from any thread; mainly the worker). Operations nest per
 * thread: depth, collected messages and error count belong to the calling thread, so a line of
 * the voltage monitor stands outside whatever operation the worker has open.
 */
void APP_LogBegin(const char* sText);
void APP_LogEnd(const char* sText); // sText may be null
void APP_LogOut(const char* sText);
void APP_LogOutf(const char* sFormat, ...) __attribute__((format(printf, 1, 2)));
void APP_LogResult(const char* sText);
void APP_ErrorOut(const char* sText);
void APP_ErrorOutf(const char* sFormat, ...) __attribute__((format(printf, 1, 2)));
void APP_WarnOut(const char* sText);
void APP_LogCompleted(const char* sText);
void APP_LogCompletedEx(const char* sText, const char* sDetail);
// The bytes the current top-level operation moved: its final line adds them and the rate
// ("65536 bytes at 44.0 KB/s"). Cleared when a top-level operation begins.
void APP_LogSetAmount(uint64_t NumBytes);
// Where the lines mirrored on the terminal go: with On (the program's choice) errors and warnings
// to standard error and the rest of the log to standard output; otherwise all to standard output.
void APP_SetDiagnosticsToStderr(bool On);
// What the terminal gets of the log (the command line's -q and -json): every line that the log
// level lets through (NORMAL); errors and the final line of each operation (QUIET); errors alone,
// on standard error, with standard output left to the data that the command line prints (DATA).
// The log view and the log file are not affected.
enum { APP_TERMINAL_NORMAL, APP_TERMINAL_QUIET, APP_TERMINAL_DATA };
void APP_SetTerminalMode(int Mode);
// -v: every line of every depth, whatever the log level of the settings says.
void APP_SetVerbose(bool On);

// The result of a top-level flash operation beyond its log lines (the command line's -json): what
// it is ("Programming target (130 bytes, 1 range)"), "passed", "failed" or "cancelled", the error
// text, the bytes it moved and its duration, and the facts that the code which knows them set
// while it ran (serial number, probe, device, data CRC, failing step ...). Set from the worker.
struct APP_RESULT_FACT {
  const char* sKey;
  const char* sText; // when !IsNumber
  int64_t Number;
  bool IsNumber;
};
struct APP_OPERATION_RESULT {
  const char* sOperation;
  const char* sResult;
  const char* sError;
  uint64_t NumBytes;
  uint32_t Ms;
  const APP_RESULT_FACT* paFact;
  int NumFacts;
};
void APP_LogSetResultText(const char* sKey, const char* sText); // a fact of the current operation
void APP_LogSetResultNumber(const char* sKey, int64_t Number);  // the same as a number
// Called at the end of every top-level operation that ran a progress dialog (a flash operation).
void APP_SetOperationEndHook(void (*pfHook)(const APP_OPERATION_RESULT* pResult));
// One more routine called at every such end, after that hook (the main window's result panel);
// a routine added twice is called once. -1 when all places are taken.
int APP_AddOperationEndHook(void (*pfHook)(const APP_OPERATION_RESULT* pResult));
int APP_GetLogDepth(void);
int APP_GetErrorCount(void); // errors of the current top-level operation
// The texts of those errors, one per line ("" without any).
void APP_GetErrorText(char* sDest, int DestSize);
// 0..9, read afresh from the global settings at every call: a line at depth d is logged from level
// 2d (results and errors from 2d - 1); level 0 logs errors, warnings and each operation's final line
// alone. APP_LOG_LEVEL_ALL with -v.
enum { APP_LOG_LEVEL_ALL = 99 };
int APP_GetLogLevel(void);
// Where the log level comes from until the global settings exist (default: missing -> 3).
void APP_SetLogLevelSource(int (*pfGetLevel)(void));
// The routine that disconnects the target after an error box (installed by the target code).
void APP_SetDisconnectHandler(void (*pfDisconnect)(void));
void APP_DisconnectTarget(void); // through that routine; nothing when none is installed

/*********************************************************************
 * Message boxes (callable from any thread)
 */
enum { APP_ICON_CRITICAL = 256, APP_ICON_QUESTION = 512, APP_ICON_WARNING = 768, APP_ICON_INFO = 1024 };
void APP_ErrorBox(const char* sText);
void APP_WarningBox(const char* sText);
int APP_MsgBox(const char* sText, const char* sButton0, const char* sButton1, int DefaultResult, int Icon,
               int RejectResult);
// Buttons 0 and 1 with "Cancel" (result 2) beside them, which a box closed without an answer
// gives as well: the question of a command the user may still call off. Without a GUI: DefaultResult.
int APP_MsgBoxWithCancel(const char* sText, const char* sButton0, const char* sButton1, int DefaultResult,
                         int Icon);
int APP_ShowMsgBox(const char* sTitle, const char* sTitleSuffix, const char* sText, const char* sButton0,
                   const char* sButton1, int DefaultResult, const char* sCheckBoxText, int* pCheckState,
                   int Icon, int RejectResult, int TimeoutMs);

/*********************************************************************
 * Formatting
 */
void APP_FormatSize(char* sDest, int DestSize, uint32_t NumBytes);
// Text for the last file error of sPath; 1 for a read-only file, else 0.
int APP_FormatFileError(const char* sPath, const char* sVerb, char* sDest, int DestSize);
void APP_GetShortProductName(char* sDest, int DestSize); // "T-Forge V7.92e"
void APP_GetFullProductName(char* sDest, int DestSize);  // "KORVEN T-Forge V7.92e"
// "V%d.%.2d%s" of a probe library version (major * 10000 + minor * 100 + revision).
void APP_FormatLibraryVersion(char* sDest, int DestSize, int Version);
// "%llu bytes at %llu.%llu KB/s" for NumBytes in Ms milliseconds (at least one).
void APP_FormatAmount(char* sDest, int DestSize, uint64_t NumBytes, uint32_t Ms);

/*********************************************************************
 * Progress dialog (worker side)
 */
struct APP_PROGRESS;
APP_PROGRESS* APP_ProgressCreate(const char* sText1, int Flags);
void APP_ProgressSetValue(APP_PROGRESS* p, int Value);
void APP_ProgressAddValue(APP_PROGRESS* p, int Value);
void APP_ProgressSetRange(APP_PROGRESS* p, int Min, int Max);
void APP_ProgressSetText1(APP_PROGRESS* p, const char* sText);
void APP_ProgressSetText2(APP_PROGRESS* p, const char* sText);
void APP_ProgressDone(APP_PROGRESS* p);
int APP_ProgressIsCancelled(APP_PROGRESS* p); // 1 after Cancel, 0, or -1 without a dialog
void APP_ProgressDelete(APP_PROGRESS** pp);

// The flash-download progress adapter used by the flash loader engine.
void APP_FlashProgressBegin(APP_PROGRESS* p, const char* sText1);
void APP_FlashProgressUpdate(uint32_t Start, int Stage, uint32_t Total);
void APP_FlashProgressText(int Stage, const char* sText, uint32_t Size);
void APP_FlashProgressEnd(const char* sText1);

/*********************************************************************
 * Program log file
 */
void APP_SetLogFileOn(bool On);
bool APP_IsLogFileOn(void);
bool APP_IsLogEnabled(void);                    // EnableTForgeLog, or forced by -tforgelog
void APP_SetLogFileOverride(const char* sPath); // -tforgelog: also forces the log on
// Where the log file path and the enable flag come from (installed with the global settings).
struct APP_LOG_SETTINGS {
  bool (*pfIsEnabled)(void);                    // EnableTForgeLog
  bool (*pfGetPath)(char* sDest, int DestSize); // TForgeLogFile when present
  bool (*pfWithTimes)(void);                    // LogTimes: each line after its local time
};
void APP_SetLogSettings(const APP_LOG_SETTINGS* pSettings);
// Removes escape sequences: what the log file and standard output receive.
void APP_StripEscapes(char* sDest, int DestSize, const char* sText);
