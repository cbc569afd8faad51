/*
 * DATAJOBS - the jobs run on the worker thread; windows are created and shown through the
 * GUI requests, never touched here.
 */
#include "data/DATAJOBS.h"

#include <cstring>
#include <vector>

#include "core/APP.h"
#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "data/FILEIO.h"
#include "data/DATAFILE.h"
#include "data/DATAIMAGE.h"
#include "sys/UTIL.h"

namespace {

// One entry per open data window. The list holds it by value, and it ties the window to the image
// it shows and to the file on disk that the image came from.
struct DataWindowInfo {
  // The file's time as read when the file was opened, saved or reloaded.
  // DATAJOBS_CheckModifications compares it byte for byte with the current time to detect changes
  // made outside.
  SYS_TIME FileTime;
  char acPath[512]; // empty: not backed by a file
  // Set when the user answers "Do not reload". Modification checks then skip this window until a
  // save clears the flag, and the menu save first asks whether to overwrite.
  bool ReloadDeclined;
  // Null when there was no GUI to create a window; the entry still holds the image.
  APP_DATA_WINDOW* pWin;
  // Freed in DATAJOBS_OnWindowClosed, or replaced and freed on a reload.
  DataImage* pImage; // owned
};

// Every access below happens under AppLock. Pointers from _Find and _Current point into this
// vector, so they are used only while the lock is held.
std::vector<DataWindowInfo> _aWin; // grows by doubling, up to DATAJOBS_MAX_WINDOWS
DATAJOBS_PROJECT_HOOKS _Project;
DATAJOBS_SETTINGS_HOOKS _Settings;
// The start address last given for a file format that needs one. It pre-fills the next prompt, and
// a save of a format without an address range stores it in the project. The value 0 means nothing
// has been given yet.
uint32_t _LastStartAddr;

class AppLock {
public:
  // Waits without a time-out (-1) for the application lock. _Ok records whether it was obtained,
  // so the destructor unlocks only a lock that is actually held.
  AppLock() : _p(APP_GetAppLock()) { _Ok = SYS_MUTEX_Lock(_p, -1) == 0; }
  ~AppLock() {
    if (_Ok) SYS_MUTEX_Unlock(_p);
  }
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;

private:
  SYS_MUTEX* _p;
  bool _Ok;
};

// A top-level log operation: its errors end in one error box (which, while the command line
// runs, fails the run), never in the box of whatever operation comes next.
class LogOperation {
public:
  explicit LogOperation(const char* sText) { APP_LogBegin(sText); }
  ~LogOperation() { APP_LogEnd(nullptr); }
  LogOperation(const LogOperation&) = delete;
  LogOperation& operator=(const LogOperation&) = delete;
};

// The routing of reader and writer messages: log line, warning, error.
void _RouteMsg(void*, int Level, const char* sText) {
  // Levels follow DataFileMsgFunc. Any level other than 0 or 1 is treated as an error.
  if (Level == 0) {
    APP_LogOut(sText);
  } else if (Level == 1) {
    APP_WarnOut(sText);
  } else {
    APP_ErrorOut(sText);
  }
}

const char* _Plural(uint32_t n) {
  // For example, n = 1 gives "1 range" and n = 3 gives "3 ranges".
  return n == 1 ? "" : "s";
}

bool _IsProjectOpen() {
  // A missing hook counts as no project being open, so every project-dependent step is skipped.
  return _Project.pfIsProjectOpen && _Project.pfIsProjectOpen();
}

void _SetStatus(const char* sText) {
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->SetStatusField(APP_STATUS_GENERAL, sText);
}

DataWindowInfo* _Find(APP_DATA_WINDOW* pWin) {
  for (auto& w : _aWin) {
    if (w.pWin == pWin) return &w;
  }
  return nullptr;
}

DataWindowInfo* _Current() {
  APP_GUI_REQUESTS* pGUI = APP_GetGUI();
  APP_DATA_WINDOW* pWin = pGUI ? pGUI->GetCurDataWindow() : nullptr;
  DataWindowInfo* p = pWin ? _Find(pWin) : nullptr;
  // With a GUI but no current window, the result stays null. Only a run without a GUI falls back
  // to the most recently added window.
  if (p == nullptr && !_aWin.empty() && pGUI == nullptr) p = &_aWin.back(); // no GUI: the latest window
  return p;
}

bool _GetFileTime(const char* sPath, SYS_TIME* pTime) {
  // False also means the file could not be opened. DATAJOBS_CheckModifications reads that as the
  // file having been deleted or moved.
  int h = SYS_FILE_Open(sPath, SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (h < 0) return false;
  bool ok = SYS_FILE_GetTime(h, nullptr, pTime) == 0;
  SYS_FILE_Close(h);
  return ok;
}

// Asks for one hexadecimal value; false when cancelled or nobody can answer.
bool _AskHex(const char* sTitle, const char* sLabel, int64_t* pValue, int64_t Min, int64_t Max) {
  APP_GUI_REQUESTS* pGUI = APP_GetGUI();
  // Under the command line no dialog is shown, so the caller takes its cancel path instead of
  // waiting for an answer.
  if (pGUI == nullptr || APP_IsCmdLineActive()) return false;
  EditValueField f{Min, Max, pValue, sLabel, 1};
  return pGUI->ShowEditValueDialog(sTitle, &f, 1) == 0;
}

bool _AskRange(DataImage* pImage, uint32_t* pFirst, uint32_t* pLast) {
  APP_GUI_REQUESTS* pGUI = APP_GetGUI();
  if (pGUI == nullptr || APP_IsCmdLineActive()) return false;
  // The dialog opens with the image's own extent. For an empty image both fields start at 0.
  int64_t first = DATAIMAGE_GetStartAddr(pImage), last = DATAIMAGE_GetEndAddr(pImage);
  EditValueField af[2] = {{0, 0xFFFFFFFF, &first, "Start address (hex)", 1},
                          {0, 0xFFFFFFFF, &last, "End address (hex)", 1}};
  if (pGUI->ShowEditValueDialog(" Enter address range", af, 2) != 0) return false;
  *pFirst = (uint32_t)first;
  *pLast = (uint32_t)last;
  return true;
}

// Start address of a binary file: given, or asked for. False when cancelled.
bool _GetStartAddr(const char* sTitle, bool Has, uint32_t Given, uint32_t* pAddr) {
  if (Has) {
    *pAddr = Given;
    return true;
  }
  int64_t v = _LastStartAddr;
  // The default comes from the last address given, or else from the project's current bank base.
  // For example, with _LastStartAddr still 0 and a bank base of 0x08000000, the prompt opens at
  // 0x08000000.
  if (v == 0 && _IsProjectOpen() && _Project.pfGetCurBankBase) v = _Project.pfGetCurBankBase();
  if (!_AskHex(sTitle, "Start address (hex)", &v, 0, 0xFFFFFFFF)) return false;
  *pAddr = (uint32_t)v;
  return true;
}

// Reads a data file into a new image (log lines and CRCs as "Open data file" gives them);
// the image, or null (reported, nothing left behind).
DataImage* _ReadDataFile(const char* sPath, bool HasAddr, uint32_t Addr, uint32_t* pStartAddr,
                         bool* pCancelled) {
  *pCancelled = false;
  DataImage* pImage = DATAIMAGE_Create();
  if (pImage == nullptr) {
    APP_ErrorOut("Insufficient memory!");
    return nullptr;
  }
  char ac[1024];
  UTIL_sprintf(ac, sizeof(ac), "Opening data file [%s] ...", sPath);
  APP_LogOut(ac);
  uint32_t start = 0;
  // Only formats without their own addresses ask for a start and update _LastStartAddr. Other
  // formats take the project's data-file start address, or 0 when there is no project.
  if (DATAFILE_NeedsStartAddr(DATAFILE_GetType(sPath))) {
    if (!_GetStartAddr("Enter start address", HasAddr, Addr, &start)) {
      *pCancelled = true;
      DATAIMAGE_Delete(pImage);
      return nullptr;
    }
    _LastStartAddr = start;
  } else if (_IsProjectOpen() && _Project.pfGetDataFileSAddr) {
    start = _Project.pfGetDataFileSAddr();
  }
  if (DATAFILE_Read(_RouteMsg, nullptr, pImage, sPath, start) != 0) {
    DATAIMAGE_Delete(pImage); // a failed reader leaves no half-filled image behind
    return nullptr;
  }
  *pStartAddr = start;
  return pImage;
}

void _LogOpened(DataImage* pImage, const char* sPath) {
  uint32_t fileCrc = 0;
  uint32_t n = DATAIMAGE_GetNumRanges(pImage);
  // When the file cannot be read a second time for its CRC, the summary line with sizes and CRCs
  // is not logged at all.
  if (FILEIO_CalcFileCRC(sPath, &fileCrc) != 0) {
    APP_LogOut("Failed to open data file for CRC calculation.");
    return;
  }
  char ac[512];
  UTIL_sprintf(
      ac, sizeof(ac),
      "Data file opened successfully (%d bytes, %d range%s, CRC of data = 0x%.8X, CRC of file = 0x%.8X)",
      (int)DATAIMAGE_GetNumBytes(pImage), (int)n, _Plural(n), DATAIMAGE_CalcCRC(pImage), fileCrc);
  APP_LogOut(ac);
}

void _StoreInProject(const char* sPath, uint32_t StartAddr) {
  if (!_IsProjectOpen() || _Project.pfSetDataFile == nullptr) return;
  // Paths of 512 characters or more are refused before they reach the project hook.
  if (std::strlen(sPath) >= 512) {
    APP_ErrorOut("Too large file name.");
    return;
  }
  _Project.pfSetDataFile(sPath, StartAddr);
}

// Enters the image in the list and shows it; 0, or -1 (image freed).
int _AddWindow(DataImage* pImage, const char* sTitle, const char* sPath) {
  // The limit is checked before a window is created. Because the caller has handed over the image,
  // it is freed here on failure.
  if (_aWin.size() >= DATAJOBS_MAX_WINDOWS) {
    char ac[256];
    UTIL_sprintf(ac, sizeof(ac),
                 "Failed to create data window.\nMaximum number of data windows (%d) reached.",
                 (int)DATAJOBS_MAX_WINDOWS);
    APP_ErrorOut(ac);
    DATAIMAGE_Delete(pImage);
    return -1;
  }
  DataWindowInfo w{};
  if (sPath) {
    UTIL_strcpy(w.acPath, sPath, sizeof(w.acPath));
    // The time is taken now, so a later modification check compares against the file as it was
    // when the window was created.
    _GetFileTime(sPath, &w.FileTime);
  }
  w.pImage = pImage;
  APP_GUI_REQUESTS* pGUI = APP_GetGUI();
  w.pWin = pGUI ? pGUI->CreateDataWindow(pImage, sTitle) : nullptr;
  // Starting from 4, each reserve doubles the capacity (4, 8, 16, 32). A single reserve request
  // never asks for more than 32 entries.
  if (_aWin.capacity() == _aWin.size())
    _aWin.reserve(_aWin.empty() ? 4 : std::min<size_t>(2 * _aWin.size(), 32));
  _aWin.push_back(w);
  return 0;
}

// A file dialog that starts in the DataFiles directory and remembers the directory chosen.
// False when cancelled or nobody can answer.
bool _AskDataFilePath(bool Save, const char* sTitle, const char* sFilter, const char* sSelectedFilter,
                      char* sPath, int PathSize) {
  APP_GUI_REQUESTS* pGUI = APP_GetGUI();
  if (pGUI == nullptr || APP_IsCmdLineActive()) return false;
  // The buffer is pre-filled with the remembered directory, which the dialog uses as its starting
  // point. An empty result is treated as a cancel.
  sPath[0] = 0;
  if (_Settings.pfGetDataFilesDir) _Settings.pfGetDataFilesDir(sPath, PathSize);
  int r = Save ? pGUI->ShowFileDialogSave(sPath, PathSize, sTitle, sFilter, sSelectedFilter)
               : pGUI->ShowFileDialogOpen(sPath, PathSize, sTitle, sFilter, sSelectedFilter);
  if (r != 0 || sPath[0] == 0) return false;
  if (_Settings.pfSetDataFilesDir) _Settings.pfSetDataFilesDir(sPath);
  return true;
}

void _AddRecentDataFile(const char* sPath) {
  if (_Settings.pfAddRecentDataFile) _Settings.pfAddRecentDataFile(sPath);
}

bool _SameTime(const SYS_TIME& a, const SYS_TIME& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

void _RefreshWindow(DataWindowInfo* p) {
  if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) {
    // Does nothing when there is no GUI or the entry has no window.
    if (p->pWin) pGUI->UpdateDataWindow(p->pWin, p->pImage);
  }
}

DataWindowInfo* _RequireCurrent(const char* sFailure) {
  DataWindowInfo* p = _Current();
  if (p == nullptr) {
    APP_ErrorOut("No data file open. Please ensure that you have opened a data file.");
    // The caller's own failure line follows the generic "no data file" error, so the log names
    // which operation failed.
    if (sFailure) APP_ErrorOut(sFailure);
  }
  return p;
}

} // namespace

/*********************************************************************
 * Job-level operations
 */
int DATAJOBS_OpenFile(const char* sPathIn, uint32_t StartAddr, bool HasStartAddr) {
  char acPath[512];
  UTIL_strcpy(acPath, sPathIn ? sPathIn : "", sizeof(acPath));
  SYS_PATH_ToNative(acPath);
  char acExt[64];
  SYS_PATH_GetExt(acExt, sizeof(acExt), acPath);
  // The extension is compared case-insensitively. A project file goes to the project hook without
  // the application lock or a log operation, and the result is 0 even when no hook is set.
  if (UTIL_stricmp(acExt, ".tforge") == 0) {
    if (_Project.pfOpenProject) _Project.pfOpenProject(acPath);
    return 0;
  }
  // The lock is taken before the log operation. Because destructors run in reverse order, the log
  // operation ends and shows its error box while the lock is still held.
  AppLock lock;
  LogOperation op("Open data file");
  bool cancelled = false;
  uint32_t start = 0;
  // On success, start holds the address that was used, and it is stored with the file in the
  // project.
  DataImage* pImage = _ReadDataFile(acPath, HasStartAddr, StartAddr, &start, &cancelled);
  if (pImage == nullptr) {
    if (cancelled) {
      APP_ErrorOutf("Failed to open data file.\nNo start address given for %s", acPath);
    } else {
      APP_ErrorOut("Failed to open data file");
      _SetStatus("Failed to open data file");
    }
    return -1;
  }
  _StoreInProject(acPath, start);
  _LogOpened(pImage, acPath);
  // The path doubles as the window title. A failed add has already freed the image, so nothing is
  // left to clean up.
  int r = _AddWindow(pImage, acPath, acPath);
  if (r == 0) {
    _AddRecentDataFile(acPath);
    _SetStatus("Ready");
  }
  return r;
}

int DATAJOBS_MergeFile(const char* sPathIn, uint32_t Addr, bool HasAddr) {
  char acPath[512];
  UTIL_strcpy(acPath, sPathIn ? sPathIn : "", sizeof(acPath));
  SYS_PATH_ToNative(acPath);
  AppLock lock;
  LogOperation op("Merge data file");
  DataWindowInfo* pCur = _RequireCurrent("Failed to merge data file");
  if (pCur == nullptr) return -1;
  APP_LogOutf("Merging data file [%s] ...", acPath);
  uint32_t start = 0;
  if (DATAFILE_NeedsStartAddr(DATAFILE_GetType(acPath)) &&
      !_GetStartAddr(" Enter start address", HasAddr, Addr, &start)) {
    APP_ErrorOutf("Failed to merge data file.\nNo start address given for %s", acPath);
    return -1;
  }
  DataImage* pNew = DATAIMAGE_Create();
  if (pNew == nullptr || DATAFILE_Read(_RouteMsg, nullptr, pNew, acPath, start) != 0) {
    DATAIMAGE_Delete(pNew);
    APP_ErrorOut("Failed to merge data file");
    return -1;
  }
  int r = 0;
  // Because DATAIMAGE_Merge refuses overlapping ranges, every address the new file covers is first
  // deleted from the current image. That way the second file wins. For example, a new range at
  // 0x1000 with 0x100 bytes clears 0x1000 to 0x10FF.
  if (DATAIMAGE_Overlaps(pCur->pImage, pNew)) {
    int answer =
        APP_MsgBox("Address ranges of selected data files overlap.\nSecond data file will overwrite overlap "
                   "regions of first one.\nShall data files be merged?",
                   "Yes", "No", 0, APP_ICON_QUESTION, 1);
    // Button 0 is "Yes". Any other answer leaves the current image untouched.
    if (answer != 0) {
      DATAIMAGE_Delete(pNew);
      return 0; // nothing changed
    }
    for (uint32_t i = 0, n = DATAIMAGE_GetNumRanges(pNew); i < n; i++) {
      uint32_t s = 0, len = 0;
      DATAIMAGE_GetRange(pNew, i, &s, &len);
      DATAIMAGE_DeleteRange(pCur->pImage, s, s + len - 1);
    }
  }
  if (DATAIMAGE_Merge(pCur->pImage, pNew) != 0) {
    APP_LogOut("Data files have not been merged.");
    r = -1;
  } else {
    uint32_t n = DATAIMAGE_GetNumRanges(pCur->pImage);
    APP_LogOutf("Data files merged successfully (%d bytes, %d range%s, CRC = 0x%.8X)",
                (int)DATAIMAGE_GetNumBytes(pCur->pImage), (int)n, _Plural(n),
                DATAIMAGE_CalcCRC(pCur->pImage));
  }
  // The temporary image is always freed. The window is refreshed on success and on failure, since
  // ranges may already have been deleted.
  DATAIMAGE_Delete(pNew);
  _RefreshWindow(pCur);
  return r;
}

int DATAJOBS_SaveFile(const char* sPathIn, uint32_t First, uint32_t Last, bool HasRange) {
  AppLock lock;
  LogOperation op("Save data file");
  DataWindowInfo* pCur = _RequireCurrent("Failed to save data file");
  if (pCur == nullptr) return -1;
  char acPath[512];
  // Without a given path, the window's own file is used. When that is empty too (an image not
  // backed by a file), the user is asked.
  UTIL_strcpy(acPath, sPathIn ? sPathIn : pCur->acPath, sizeof(acPath));
  SYS_PATH_ToNative(acPath);
  if (acPath[0] == 0 && !_AskDataFilePath(true, "Save data file as", DATAFILE_GetFilter(DATAFILE_FILTER_SAVE),
                                          nullptr, acPath, sizeof(acPath))) {
    APP_ErrorOut("Failed to save data file");
    return -1;
  }
  APP_LogOutf("Saving data file [%s] ...", acPath);
  int type = DATAFILE_GetType(acPath);
  if (!DATAFILE_CanWrite(type)) {
    char ac[600];
    DATAFILE_FormatUnsupported(ac, sizeof(ac), acPath);
    APP_ErrorOut(ac);
    APP_ErrorOut("Failed to save data file");
    return -1;
  }
  DataImage* pImage = pCur->pImage;
  // Formats that need an explicit range get the whole image when there is no GUI or the command
  // line is running. Otherwise the range is asked for, pre-filled with the image's extent.
  if (DATAFILE_NeedsAddrRange(type) && !HasRange) {
    if (APP_IsCmdLineActive() || APP_GetGUI() == nullptr) { // the whole image
      First = DATAIMAGE_GetStartAddr(pImage);
      Last = DATAIMAGE_GetEndAddr(pImage);
    } else if (!_AskRange(pImage, &First, &Last)) {
      APP_ErrorOut("Failed to save data file");
      return -1;
    }
  }
  if (DATAFILE_Write(pImage, acPath, First, Last, _RouteMsg, nullptr) != 0) {
    APP_ErrorOut("Failed to save data file");
    return -1;
  }
  // The window now belongs to the saved file. Taking the new file time here keeps the next
  // modification check from treating this save as an outside change.
  UTIL_strcpy(pCur->acPath, acPath, sizeof(pCur->acPath));
  pCur->ReloadDeclined = false;
  _GetFileTime(acPath, &pCur->FileTime);
  // Range formats record the first saved address. Other formats record the last start address that
  // was given.
  _StoreInProject(acPath, DATAFILE_NeedsAddrRange(type) ? First : _LastStartAddr);
  _AddRecentDataFile(acPath);
  _RefreshWindow(pCur); // the edits are folded into the file: the window drops its marks
  uint32_t n = DATAIMAGE_GetNumRanges(pImage);
  APP_LogOutf("Data file saved successfully (%d bytes, %d range%s)", (int)DATAIMAGE_GetNumBytes(pImage),
              (int)n, _Plural(n));
  _SetStatus("Ready");
  return 0;
}

int DATAJOBS_Relocate(int32_t Offset) {
  AppLock lock;
  DataWindowInfo* pCur = _RequireCurrent(nullptr);
  if (pCur == nullptr) return -1;
  // An offset of 0 returns at once and leaves the image and window untouched.
  if (Offset == 0) return 0;
  if (DATAIMAGE_Relocate(pCur->pImage, Offset) != 0) {
    // The offset is printed as unsigned, so an offset of -0x100 appears as 0xFFFFFF00.
    APP_ErrorOutf("Could not relocate data by 0x%X: the data would leave the 32-bit address space.",
                  (unsigned)Offset);
    return -1;
  }
  _RefreshWindow(pCur);
  return 0;
}

int DATAJOBS_DeleteRange(uint32_t First, uint32_t Last) {
  AppLock lock;
  DataWindowInfo* pCur = _RequireCurrent(nullptr);
  if (pCur == nullptr) return -1;
  if (DATAIMAGE_DeleteRange(pCur->pImage, First, Last) != 0) {
    APP_ErrorOut("Insufficient memory!");
    return -1;
  }
  _RefreshWindow(pCur);
  return 0;
}

int DATAJOBS_Eliminate(void) {
  AppLock lock;
  LogOperation op("Eliminating blank areas ...");
  DataWindowInfo* pCur = _RequireCurrent("Failed to eliminate blank areas");
  if (pCur == nullptr) return -1;
  DataImage* p = pCur->pImage;
  APP_LogOutf("%d bytes (%d ranges) before eliminate operation", (int)DATAIMAGE_GetNumBytes(p),
              (int)DATAIMAGE_GetNumRanges(p));
  // Deletes runs of at least 64 bytes of 0xFF. Both start and size are aligned to 2^2 = 4 bytes,
  // as DATAIMAGE_GetBlock uses these parameters.
  if (DATAIMAGE_EliminateBlank(p, 64, 2, 2) != 0) {
    APP_ErrorOut("Failed to eliminate blank areas");
    return -1;
  }
  _RefreshWindow(pCur);
  APP_LogOutf("%d bytes (%d ranges) after eliminate operation", (int)DATAIMAGE_GetNumBytes(p),
              (int)DATAIMAGE_GetNumRanges(p));
  APP_LogOut("Blank areas eliminated successfully");
  return 0;
}

int DATAJOBS_CheckModifications(APP_DATA_WINDOW* pWin) {
  AppLock lock;
  for (size_t i = 0; i < _aWin.size(); i++) {
    DataWindowInfo& w = _aWin[i];
    // A null window checks all windows. Windows without a file, and those whose reload was
    // declined, are skipped.
    if ((pWin && w.pWin != pWin) || w.acPath[0] == 0 || w.ReloadDeclined) continue;
    char acText[1200];
    SYS_TIME t{};
    if (!_GetFileTime(w.acPath, &t)) {
      UTIL_sprintf(
          acText, sizeof(acText),
          "The data file at\n\n%s\n\nwas deleted or moved to a different location.\nShould the data window "
          "be closed?",
          w.acPath);
      // Clearing the path turns the window into one not backed by a file. This happens before the
      // question is asked, so the question comes only once, whatever the answer.
      w.acPath[0] = 0; // asked once
      // Answer 1 is the second button, "Close data window". The close goes through the GUI, and
      // the entry is not removed from the list here.
      if (APP_MsgBox(acText, "Keep data window open", "Close data window", 0, APP_ICON_QUESTION, 0) == 1) {
        if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->CloseDataWindow(w.pWin);
      }
      continue;
    }
    // An unchanged time leaves the window alone.
    if (_SameTime(t, w.FileTime)) continue;
    UTIL_sprintf(acText, sizeof(acText),
                 "The data file at\n\n%s\n\nwas modified outside of %s.\nShould the data window be reloaded?",
                 w.acPath, APP_PRODUCT_NAME);
    // Answer 0 is "Reload". Any other answer marks the window as declined.
    if (APP_MsgBox(acText, "Reload", "Do not reload", 0, APP_ICON_QUESTION, 1) != 0) {
      w.ReloadDeclined = true;
      continue;
    }
    bool cancelled = false;
    uint32_t start = 0;
    char acPath[512];
    UTIL_strcpy(acPath, w.acPath, sizeof(acPath));
    // The reload passes no start address. For a format that needs one, the prompt appears again,
    // pre-filled with _LastStartAddr.
    DataImage* pNew = _ReadDataFile(acPath, false, 0, &start, &cancelled);
    if (pNew == nullptr) {
      APP_ErrorOut("Failed to open data file");
      // A failed reload asks the GUI to close the window rather than keep showing the old image.
      if (APP_GUI_REQUESTS* pGUI = APP_GetGUI()) pGUI->CloseDataWindow(w.pWin);
      continue;
    }
    _LogOpened(pNew, acPath);
    DataImage* pOld = w.pImage;
    w.pImage = pNew;
    // The new time is stored so that the same change is not reported again.
    w.FileTime = t;
    _RefreshWindow(&w); // the window shows the new image before the old one goes
    DATAIMAGE_Delete(pOld);
  }
  return 0;
}

int DATAJOBS_OnWindowClosed(APP_DATA_WINDOW* pWin) {
  AppLock lock;
  for (size_t i = 0; i < _aWin.size(); i++) {
    if (_aWin[i].pWin != pWin) continue;
    // The image owned by the entry is freed together with the entry. The result is -1 when no
    // entry has that window.
    DATAIMAGE_Delete(_aWin[i].pImage);
    _aWin.erase(_aWin.begin() + (long)i);
    return 0;
  }
  return -1;
}

int DATAJOBS_AddImageWindow(DataImage* pImage, const char* sTitle, const char* sPath) {
  AppLock lock;
  // Ownership of the image passes to the list. When the window limit is reached, the image is
  // freed and the result is -1.
  return _AddWindow(pImage, sTitle, sPath);
}

int DATAJOBS_GetNumWindows(void) {
  AppLock lock;
  return (int)_aWin.size();
}

DataImage* DATAJOBS_GetCurImage(void) {
  AppLock lock;
  // The same choice as the menu operations make: the GUI's current window, or the latest window
  // when there is no GUI.
  DataWindowInfo* p = _Current();
  return p ? p->pImage : nullptr;
}

DataImage* DATAJOBS_GetImage(APP_DATA_WINDOW* pWin) {
  AppLock lock;
  DataWindowInfo* p = _Find(pWin);
  return p ? p->pImage : nullptr;
}

int DATAJOBS_GetImagePath(const DataImage* pImage, char* sDest, int DestSize) {
  AppLock lock;
  for (const DataWindowInfo& w : _aWin) {
    // Returns the first file-backed entry that shows this image. The result is -1 when none does,
    // including for images not backed by a file.
    if (w.pImage != pImage || w.acPath[0] == 0) continue;
    UTIL_strcpy(sDest, w.acPath, DestSize);
    return 0;
  }
  return -1;
}

void DATAJOBS_SetProjectHooks(const DATAJOBS_PROJECT_HOOKS* pHooks) {
  // A null argument resets every hook to null. The checks on _Project then treat the project
  // features as absent.
  _Project = pHooks ? *pHooks : DATAJOBS_PROJECT_HOOKS{};
}

void DATAJOBS_SetSettingsHooks(const DATAJOBS_SETTINGS_HOOKS* pHooks) {
  _Settings = pHooks ? *pHooks : DATAJOBS_SETTINGS_HOOKS{};
}

/*********************************************************************
 * Job handlers
 */
namespace {
template <class T> const T* _Params(JobContext* p) {
  // pParams may be null. Every handler below checks for that before reading any fields.
  return static_cast<const T*>(p->pParams);
}

void _JobOpen(JobContext* pContext) {
  const auto* p = _Params<DATAJOBS_FILE_PARAMS>(pContext);
  char acPath[512] = "";
  if (p) UTIL_strcpy(acPath, p->acPath, sizeof(acPath));
  // Without a path, the open dialog is shown. A cancel returns without setting Result.
  if (acPath[0] == 0 && !_AskDataFilePath(false, "Open data file", DATAFILE_GetFilter(DATAFILE_FILTER_OPEN),
                                          nullptr, acPath, sizeof(acPath))) {
    return;
  }
  pContext->Result = DATAJOBS_OpenFile(acPath, p ? p->Addr : 0, p && p->HasAddr);
}

void _JobMerge(JobContext* pContext) {
  const auto* p = _Params<DATAJOBS_FILE_PARAMS>(pContext);
  char acPath[512] = "";
  if (p) UTIL_strcpy(acPath, p->acPath, sizeof(acPath));
  if (acPath[0] == 0 &&
      !_AskDataFilePath(false, "Merge data file", DATAFILE_GetFilter(DATAFILE_FILTER_SAVE),
                        DATAFILE_GetFilter(DATAFILE_FILTER_MERGE_DEFAULT), acPath, sizeof(acPath))) {
    return;
  }
  pContext->Result = DATAJOBS_MergeFile(acPath, p ? p->Addr : 0, p && p->HasAddr);
}

// The menu's "Save data file" on a window whose outside change the user declined to reload:
// overwrite it or save elsewhere. 0 overwrite, 1 save as a different file, -1 the box was closed.
int _AskOverwriteModified(const char* sPath) {
  char ac[1200];
  UTIL_sprintf(ac, sizeof(ac),
               "The data file at\n\n%s\n\nwas modified outside of %s.\nShould the file be overwritten?",
               sPath, APP_PRODUCT_NAME);
  return APP_ShowMsgBox("Save modified data file", nullptr, ac, "Overwrite", "Save as different file", 0,
                        nullptr, nullptr, APP_ICON_QUESTION, -1, 0);
}

void _JobSave(JobContext* pContext) {
  const auto* p = _Params<DATAJOBS_FILE_PARAMS>(pContext);
  // An empty path in the parameters counts as no path given.
  const char* sPath = (p && p->acPath[0]) ? p->acPath : nullptr;
  bool SaveAs = p && p->SaveAs;
  // Only the plain save of the window's own file checks for a declined reload. The lock is
  // released again before the question box is shown.
  if (!SaveAs && sPath == nullptr) {
    char acOwn[512] = "";
    bool Declined = false;
    {
      AppLock lock;
      if (DataWindowInfo* pCur = _Current()) {
        UTIL_strcpy(acOwn, pCur->acPath, sizeof(acOwn));
        Declined = pCur->ReloadDeclined;
      }
    }
    if (acOwn[0] && Declined) {
      // For example, a window whose outside change was declined: "Overwrite" (0) saves over its
      // path, "Save as different file" (1) asks for a new path, and closing the box (-1) cancels
      // without setting Result.
      int answer = _AskOverwriteModified(acOwn);
      if (answer < 0) return;
      SaveAs = answer == 1;
    }
  }
  // A save-as without a given path asks for one here. A given path is used directly, even when
  // SaveAs is set.
  if (SaveAs && sPath == nullptr) {
    char acPath[512] = "";
    if (!_AskDataFilePath(true, "Save data file as", DATAFILE_GetFilter(DATAFILE_FILTER_SAVE), nullptr,
                          acPath, sizeof(acPath)))
      return;
    pContext->Result = DATAJOBS_SaveFile(acPath, p ? p->Addr : 0, p ? p->LastAddr : 0, p && p->HasAddr);
    return;
  }
  pContext->Result = DATAJOBS_SaveFile(sPath, p ? p->Addr : 0, p ? p->LastAddr : 0, p && p->HasAddr);
}

void _JobRelocate(JobContext* pContext) {
  const auto* p = _Params<DATAJOBS_RANGE_PARAMS>(pContext);
  // A preset value is sign-extended from 32 bits, so an Addr of 0xFFFFFF00 gives an offset of
  // -256. The same value pre-fills the prompt, which accepts the full int32_t range.
  int64_t offset = p ? (int32_t)p->Addr : 0;
  if ((p == nullptr || !p->HasValue) &&
      !_AskHex("Enter offset", "Offset (hex)", &offset, INT32_MIN, INT32_MAX))
    return;
  pContext->Result = DATAJOBS_Relocate((int32_t)offset);
}

void _JobDeleteRange(JobContext* pContext) {
  const auto* p = _Params<DATAJOBS_RANGE_PARAMS>(pContext);
  uint32_t first = p ? p->Addr : 0, last = p ? p->LastAddr : 0;
  // Without preset values, the range is asked for, pre-filled with the current image's extent.
  // When no image is open, the handler returns silently and leaves Result untouched.
  if (p == nullptr || !p->HasValue) {
    DataImage* pImage = DATAJOBS_GetCurImage();
    if (pImage == nullptr || !_AskRange(pImage, &first, &last)) return;
  }
  pContext->Result = DATAJOBS_DeleteRange(first, last);
}

void _JobEliminate(JobContext* pContext) {
  pContext->Result = DATAJOBS_Eliminate();
}

// The main window posts a data window's pointer by its bytes (null: no window, or all of them).
// The whole pointer decides: one whose low 32 bits are zero still names a window.
APP_DATA_WINDOW* _WindowParam(const JobContext* pContext) {
  APP_DATA_WINDOW* pWin = nullptr;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the pointer's own bytes are the parameter
  if (pContext->pParams) std::memcpy(&pWin, pContext->pParams, sizeof(pWin));
  return pWin;
}

void _JobCheckModifications(JobContext* pContext) {
  // A null window checks every file-backed window.
  pContext->Result = DATAJOBS_CheckModifications(_WindowParam(pContext));
}

void _JobWindowClose(JobContext* pContext) {
  // Removes the entry and frees the image of the window the GUI reports as closed.
  pContext->Result = DATAJOBS_OnWindowClosed(_WindowParam(pContext));
}
} // namespace

void DATAJOBS_Init(void) {
  // Binds each job code to the handler that runs it on the worker thread.
  APP_SetJobHandler(JOB_OPEN_DATA_FILE, _JobOpen);
  APP_SetJobHandler(JOB_MERGE_DATA_FILE, _JobMerge);
  APP_SetJobHandler(JOB_SAVE_DATA_FILE, _JobSave);
  APP_SetJobHandler(JOB_CHECK_FILE_MODIFICATIONS, _JobCheckModifications);
  APP_SetJobHandler(JOB_RELOCATE_DATA, _JobRelocate);
  APP_SetJobHandler(JOB_DELETE_DATA_RANGE, _JobDeleteRange);
  APP_SetJobHandler(JOB_ELIMINATE_BLANK, _JobEliminate);
  APP_SetJobHandler(JOB_DATA_WINDOW_CLOSE, _JobWindowClose);
}
