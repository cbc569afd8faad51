/*
 * STAMPER_Files - files on the programmer.
 */
#include "stamper/STAMPER_Files.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/APP.h"
#include "core/APP_GUI.h"
#include "core/APP_Log.h"
#include "data/FILEIO.h"
#include "data/CRC32.h"
#include "probe/PROBE.h"
#include "project/PROJECT.h"
#include "stamper/STAMPER.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

namespace {

// A programmer path: slashes become backslashes.
std::string _ProgPath(const char* s) {
  // The result is a copy of s (empty for null) with every '/' turned into '\', so "Data/Img/a.bin"
  // becomes "Data\Img\a.bin"; programmer paths throughout use backslashes.
  std::string r = s ? s : "";
  for (char& c : r)
    if (c == '/') c = '\\';
  return r;
}

// A programmer folder as a prefix: backslashes, ending in one unless it is the root.
std::string _ProgPrefix(const char* sFolder) {
  // Leading backslashes are dropped and one trailing backslash added, so "/Data" and "Data\" both
  // give "Data\", while "\" or an empty folder gives "" and names are then used as they are.
  std::string r = _ProgPath(sFolder);
  while (!r.empty() && r[0] == '\\')
    r.erase(0, 1);
  if (!r.empty() && r.back() != '\\') r += '\\';
  return r;
}

bool _IsFile(const std::string& sPath) {
  // A non-negative size means a file exists at the path; folders and missing paths give a negative
  // result, which STAMPER_Upload also uses to treat a name as a folder.
  return XRELAYARM_EMU_FILE_GetSize(sPath.c_str()) >= 0;
}

// Deletes a file that is there; a missing one is no error.
int _DeleteIfThere(const std::string& sPath) {
  // Checking first lets callers clear a leftover file without turning its absence into an error;
  // only a failing delete of an existing file returns -1.
  if (!_IsFile(sPath)) return 0;
  return XRELAYARM_EMU_FILE_Delete(sPath.c_str()) < 0 ? -1 : 0;
}

bool _IsCancelled(APP_PROGRESS* p) {
  // A null progress is never cancelled, so callers without a progress window run to the end.
  return p && APP_ProgressIsCancelled(p) == 1;
}

XRELAY_FOLDER_LIST_FUNC* _ListFunc(void) {
  return reinterpret_cast<XRELAY_FOLDER_LIST_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_FOLDER_LIST));
}
XRELAY_FILE_MOVE_FUNC* _MoveFunc(void) {
  return reinterpret_cast<XRELAY_FILE_MOVE_FUNC*>(XRELAY_GetpFunc(XRELAY_PFUNC_FILE_MOVE));
}

// Whether a file can be written under a temporary name and renamed when complete.
bool _CanRename(void) {
  // Both the browse capability and the move function must be present; otherwise _WriteFile writes
  // straight to the target path.
  return XRELAYARM_EMU_HasCapEx(XRELAYARM_CAP_EX_FILE_BROWSE) && _MoveFunc() != nullptr;
}

/*
 * Writes one file: created empty, then the bytes in pieces at increasing offsets. Where the
 * programmer renames, the bytes go to "<path>.part" first and the complete file replaces the
 * old one; a failure deletes the partial file either way. -1 (reported).
 */
int _WriteFile(const char* sProgName, const std::string& sPath, const STAMPER_DOWNLOAD_ENTRY& e,
               APP_PROGRESS* pProgress) {
  bool Rename = _CanRename();
  std::string sWrite = Rename ? sPath + ".part" : sPath;
  // A leftover file from an earlier attempt is removed, so the creation below starts from an empty
  // file.
  _DeleteIfThere(sWrite);
  // Writing zero bytes at offset 0 creates the file empty before any content is sent.
  if (XRELAYARM_EMU_FILE_Write(sWrite.c_str(), nullptr, 0, 0) < 0) {
    APP_ErrorOutf("Could not create \"%s\" (%d bytes) on %s.", sPath.c_str(), (int)e.NumBytes, sProgName);
    _DeleteIfThere(sWrite);
    return -1;
  }
  uint32_t Offset = 0, Total = (uint32_t)e.NumBytes;
  while (Offset < Total) {
    // Each piece is at most STAMPER_PIECE_SIZE bytes; a file of two and a half pieces is written
    // as two full pieces and then the half, each at the offset where the previous one ended.
    uint32_t n = Total - Offset < STAMPER_PIECE_SIZE ? Total - Offset : STAMPER_PIECE_SIZE;
    if (XRELAYARM_EMU_FILE_Write(sWrite.c_str(), e.pData + Offset, Offset, n) != (int)n) {
      APP_ErrorOutf(
          "Error while writing file content to %s. Offset: %d. NumBytes Remaining: %d FileName: %s.",
          sProgName, (int)Offset, (int)(Total - Offset), sPath.c_str());
      _DeleteIfThere(sWrite);
      return -1;
    }
    Offset += n;
    if (pProgress) APP_ProgressAddValue(pProgress, (int)n);
    // Cancellation is only checked while bytes remain, so a cancel after the last piece keeps the
    // finished file; STAMPER_DownloadFiles still sees the cancel after the entry and fails.
    if (Offset < Total && _IsCancelled(pProgress)) {
      APP_ErrorOut("Download canceled by user");
      _DeleteIfThere(sWrite);
      return -1;
    }
  }
  // The old target is deleted before the move, and the move only runs if that delete succeeded; a
  // failure in either removes the ".part" file and leaves no complete target.
  if (Rename && (_DeleteIfThere(sPath) < 0 || _MoveFunc()(sWrite.c_str(), sPath.c_str()) < 0)) {
    APP_ErrorOutf("Could not create \"%s\" (%d bytes) on %s.", sPath.c_str(), (int)e.NumBytes, sProgName);
    _DeleteIfThere(sWrite);
    return -1;
  }
  return 0;
}

} // namespace

int STAMPER_DownloadFiles(const char* sProgName, const char* sDestPrefix,
                          const STAMPER_DOWNLOAD_ENTRY* paEntry, int NumEntries, APP_PROGRESS* pProgress) {
  int r = 0;
  // Without file I/O, r is already -1, so no entry is touched and only the summary error below
  // follows.
  if (!XRELAYARM_EMU_HasCapEx(XRELAYARM_CAP_EX_FILE_IO)) {
    APP_ErrorOut("Connected programmer does not support file download.");
    r = -1;
  }
  // Entries are handled in order and the loop stops at the first failure; earlier entries stay on
  // the programmer.
  for (int i = 0; r == 0 && i < NumEntries; i++) {
    const STAMPER_DOWNLOAD_ENTRY& e = paEntry[i];
    std::string sPath = _ProgPath((std::string(sDestPrefix ? sDestPrefix : "") + e.acName).c_str());
    // A negative size marks an entry to delete rather than write; a missing file counts as
    // deleted.
    if (e.NumBytes < 0) {
      APP_LogOutf("Removing \"%s\" from %s...", sPath.c_str(), sProgName);
      if (_DeleteIfThere(sPath) < 0) {
        APP_ErrorOutf("Failed to delete '%s'.", sPath.c_str());
        r = -1;
      }
    } else {
      APP_LogOutf("Downloading \"%s\" (%d bytes) to %s ...", sPath.c_str(), (int)e.NumBytes, sProgName);
      APP_LogOutf("Downloading (%d bytes, CRC: 0x%.8X) ...", (int)e.NumBytes, e.Crc);
      if (pProgress) {
        char ac[640];
        UTIL_sprintf(ac, sizeof(ac), "Downloading \"%s\" to \"%s\"...", e.acName, sProgName);
        APP_ProgressSetText1(pProgress, ac);
        // The range is the size of this one entry, so the progress bar restarts for each file.
        APP_ProgressSetRange(pProgress, 0, e.NumBytes);
      }
      r = _WriteFile(sProgName, sPath, e, pProgress);
    }
    // A cancel between entries ends the loop even when the last write succeeded.
    if (r == 0 && _IsCancelled(pProgress)) {
      APP_ErrorOut("Download canceled by user");
      r = -1;
    }
  }
  if (r != 0) APP_ErrorOutf("Failed to download file%s", NumEntries == 1 ? "" : "s");
  return r;
}

namespace {

int _DownloadToGang(const PROJECT_GENERAL& G, const STAMPER_DOWNLOAD_ENTRY* paEntry, int NumEntries,
                    APP_PROGRESS* pProgress) {
  const STAMPER_HOOKS* pHooks = STAMPER_GetHooks();
  // Module selection must be switched on in the project; otherwise nothing is selected or written.
  if (!G.UseATEModuleSelection) {
    APP_ErrorOut(
        "Gang programmer module selection inactive.\nSet gang programmer module selection at\nProject "
        "Settings -> General");
    return -1;
  }
  int r = 0, NumSelected = 0;
  // Modules are numbered 1 to 24 and aATEModuleSel is indexed from 0, so module m uses element m -
  // 1.
  for (int m = 1; m <= 24 && r == 0; m++) {
    if (!G.aATEModuleSel[m - 1]) continue;
    NumSelected++;
    char ac[64];
    UTIL_sprintf(ac, sizeof(ac), "Connecting to module %d...", m);
    if (pProgress) APP_ProgressSetText1(pProgress, ac);
    // A missing select hook or a failed selection ends the loop with -1; the modules before it
    // have already received the files.
    if (pHooks->pfSelectGangModule == nullptr || pHooks->pfSelectGangModule(m) != 0) {
      r = -1;
      break;
    }
    UTIL_sprintf(ac, sizeof(ac), "Module %d", m);
    // Each selected module receives the whole set of entries, and the module name shows in the log
    // and the progress text.
    r = STAMPER_DownloadFiles(ac, "", paEntry, NumEntries, pProgress);
  }
  // With no module ticked, the error returns before the final selection of 0 below is made.
  if (NumSelected == 0) {
    APP_ErrorOut("No gang programmer modules selected at\nProject Settings -> General");
    return -1;
  }
  // Selecting 0 returns the connection to the programmer itself after the modules are done or one
  // has failed.
  if (pHooks->pfSelectGangModule) pHooks->pfSelectGangModule(0);
  return r;
}

} // namespace

int STAMPER_DownloadToProgrammer(const STAMPER_DOWNLOAD_ENTRY* paEntry, int NumEntries) {
  const STAMPER_HOOKS* pHooks = STAMPER_GetHooks();
  APP_GUI_REQUESTS* pGUI = APP_GetGUI();
  // The GUI stays disabled for the whole download; every branch ends at the re-enable below, since
  // there is no early return.
  if (pGUI) pGUI->EnableGUI(false);
  int r = -1;
  PROJECT_GENERAL G;
  PROJECT_TIF T;
  // The checks run in this order and the first that fails ends the attempt with r still -1:
  // project open, connection, stand-alone core check, then the target interface.
  if (PROJECT_GetGeneral(&G) < 0 || PROJECT_GetTIF(&T) < 0) {
    APP_ErrorOut("No project file opened.");
  } else if (pHooks->pfConnect == nullptr || pHooks->pfConnect() != 0) {
    // the connection has reported why
  } else if (const char* sRefusal =
                 pHooks->pfCheckStandAloneCore ? pHooks->pfCheckStandAloneCore() : nullptr) {
    APP_ErrorOut(sRefusal);
  } else if (T.TargetIF == XRELAYARM_TIF_FINE) {
    APP_ErrorOut("FINE interface is not supported in stand-alone mode.");
  } else {
    APP_PROGRESS* pProgress = APP_ProgressCreate("", 0);
    // A gang programmer writes to its selected modules; a single programmer with module selection
    // switched on is refused, since the selection would be ignored.
    if (pHooks->pfIsGangProgrammer && pHooks->pfIsGangProgrammer()) {
      r = _DownloadToGang(G, paEntry, NumEntries, pProgress);
    } else if (G.UseATEModuleSelection) {
      APP_ErrorOut(
          "The connected probe/ programmer is not a gang programmer,\nbut the gang programmer module "
          "selection is checked at\nProject Settings -> General");
    } else {
      r = STAMPER_DownloadFiles("Programmer", "", paEntry, NumEntries, pProgress);
    }
    APP_ProgressDone(pProgress);
    APP_ProgressDelete(&pProgress);
  }
  if (pGUI) pGUI->EnableGUI(true);
  return r;
}

namespace {

void _Entry(STAMPER_DOWNLOAD_ENTRY* p, const char* sName, const uint8_t* pData, uint32_t NumBytes) {
  UTIL_strcpy(p->acName, sName, sizeof(p->acName));
  p->pData = pData;
  p->NumBytes = (int32_t)NumBytes;
  // The CRC is CRC32_Update seeded with 0 over the bytes; it is only logged by
  // STAMPER_DownloadFiles.
  p->Crc = CRC32_Update(0, pData, NumBytes);
}

// Ends a download job: the success box or the failure text.
int _Finish(int r) {
  if (r == 0) {
    APP_MsgBox("Successfully downloaded files to Stamper.", "OK", nullptr, 0, APP_ICON_INFO, 0);
  } else {
    APP_ErrorOut("Failed to download files to probe / programmer.");
  }
  return r;
}

} // namespace

int STAMPER_DownloadStamperFiles(void) {
  APP_LogBegin("Downloading file(s) to probe / programmer...");
  // Both files start empty, so the two frees below are valid even when a build fails or is never
  // reached.
  STAMPER_FILE Dat{}, Cfg{};
  int r = STAMPER_BuildDataFile(&Dat);
  // The configuration file is only built after the data file succeeded; a failure leaves r at -1
  // and skips the download.
  if (r == 0) r = STAMPER_BuildConfigFile(&Cfg);
  if (r == 0) {
    STAMPER_DOWNLOAD_ENTRY a[2];
    // The data file is sent before the configuration file, in the order of the array.
    _Entry(&a[0], "Stamper.dat", Dat.pData, Dat.NumBytes);
    _Entry(&a[1], "Stamper.cfg", Cfg.pData, Cfg.NumBytes);
    r = STAMPER_DownloadToProgrammer(a, 2);
  }
  STAMPER_FreeFile(&Dat);
  STAMPER_FreeFile(&Cfg);
  _Finish(r);
  APP_LogEnd(nullptr);
  return r;
}

int STAMPER_DownloadSNFiles(void) {
  APP_LogBegin("Downloading serial number file to emulator...");
  char acSerial[512], acList[512];
  PROJECT_GetSerialFileName(acSerial, sizeof(acSerial));
  PROJECT_GetSNListFileName(acList, sizeof(acList));
  int r = 0;
  std::vector<uint8_t> Serial;
  // With no serial file, one is created from the production start value as decimal text, e.g. 1234
  // gives "1234"; a failed save leaves r at -1 and skips the download.
  if (!SYS_FILE_IsFile(acSerial)) {
    PROJECT_PRODUCTION P;
    PROJECT_GetProduction(&P);
    char ac[16];
    UTIL_sprintf(ac, sizeof(ac), "%d", (int)P.SNValue);
    r = FILEIO_SaveFile(acSerial, ac, (uint32_t)std::strlen(ac));
    Serial.assign(ac, ac + std::strlen(ac));
  } else {
    uint32_t n = 0;
    uint8_t* p = static_cast<uint8_t*>(FILEIO_LoadFileEx(acSerial, 0, nullptr, 0, -1, &n, true));
    if (p == nullptr) {
      r = -1;
    } else {
      Serial.assign(p, p + n);
      SYS_MEM_Free(p);
    }
  }
  // The sent data always ends in one NUL, so "1234" goes out as 5 bytes while the file on the PC
  // keeps 4; data already ending in 0 is not extended.
  if (Serial.empty() || Serial.back() != 0) Serial.push_back(0);
  uint8_t* pList = nullptr;
  uint32_t NumList = 0;
  // The serial number list is optional; it is only loaded and sent when its file exists.
  if (r == 0 && SYS_FILE_IsFile(acList)) {
    pList = static_cast<uint8_t*>(FILEIO_LoadFileEx(acList, 0, nullptr, 0, -1, &NumList, true));
    if (pList == nullptr) r = -1;
  }
  if (r == 0) {
    STAMPER_DOWNLOAD_ENTRY a[2];
    _Entry(&a[0], "Serial.txt", Serial.data(), (uint32_t)Serial.size());
    if (pList) _Entry(&a[1], "SNList.txt", pList, NumList);
    // With no list only the first entry is passed, so the unfilled second entry is never read.
    r = STAMPER_DownloadToProgrammer(a, pList ? 2 : 1);
  }
  SYS_MEM_Free(pList);
  _Finish(r);
  APP_LogEnd(nullptr);
  return r;
}

/*********************************************************************
 * Upload
 */
namespace {

int _UploadFile(const char* sProgName, const std::string& sSrc, int Size, const char* sPCFolder,
                const std::string& sDest) {
  APP_LogOutf("Uploading \"%s\" (%d bytes) from %s to %s ...", sSrc.c_str(), Size, sProgName, sPCFolder);
  char ac[1200];
  UTIL_sprintf(ac, sizeof(ac), "Uploading \"%s\" from %s to %s ...", sSrc.c_str(), sProgName, sPCFolder);
  APP_PROGRESS* pProgress = APP_ProgressCreate(ac, 0);
  APP_ProgressSetRange(pProgress, 0, Size);
  int r = 0;
  SYS_ATOMIC_FILE f;
  // The PC file is replaced through SYS_ATOMIC_FILE: it is only committed on success and aborted
  // otherwise, so an existing file stays as it was when the upload fails.
  if (SYS_FILE_BeginReplace(&f, sDest.c_str()) != 0) {
    APP_ErrorOutf("Could not create \"%s\" on %s.", sDest.c_str(), "PC");
    r = -1;
  }
  // The buffer is twice the size up to STAMPER_PIECE_SIZE, so a 100-byte file uses a 200-byte
  // buffer and one read of 100 bytes; a 0-byte file gives size 0, for which one byte is allocated
  // and no read is made.
  uint32_t BufSize = (uint64_t)Size * 2 < STAMPER_PIECE_SIZE ? (uint32_t)Size * 2 : STAMPER_PIECE_SIZE;
  uint8_t* pBuf = nullptr;
  if (r == 0) {
    pBuf =
        static_cast<uint8_t*>(SYS_MEM_Alloc(BufSize ? BufSize : 1, "APP.c: Stamper file upload tmp. buffer"));
    if (pBuf == nullptr) {
      APP_ErrorOut("Insufficient memory!");
      r = -1;
    }
  }
  for (int Offset = 0; r == 0 && Offset < Size;) {
    uint32_t n = (uint32_t)(Size - Offset) < BufSize ? (uint32_t)(Size - Offset) : BufSize;
    if (XRELAYARM_EMU_FILE_Read(sSrc.c_str(), pBuf, (uint32_t)Offset, n) != (int)n) {
      APP_ErrorOutf(
          "Error while reading file content from %s. Offset: %d. NumBytes Remaining: %d FileName: %s.",
          sProgName, Offset, Size - Offset, sSrc.c_str());
      r = -1;
    } else if (SYS_FILE_Write(f.hFile, pBuf, n) != (int)n) {
      APP_ErrorOutf("Error while writing to file. Offset: %d. NumBytes Remaining: %d FileName: %s.", Offset,
                    Size - Offset, sDest.c_str());
      r = -1;
    } else {
      Offset += (int)n;
      APP_ProgressAddValue(pProgress, (int)n);
      // Unlike _WriteFile, a cancel after the last piece also fails the upload.
      if (_IsCancelled(pProgress)) {
        APP_ErrorOut("Download canceled by user");
        r = -1;
      }
    }
  }
  SYS_MEM_Free(pBuf);
  // Commit and abort only run when a file handle exists, i.e. when the replacement was started.
  if (f.hFile >= 0) {
    if (r == 0 && SYS_FILE_CommitReplace(&f) != 0) {
      APP_ErrorOutf("Error while writing to file. Offset: %d. NumBytes Remaining: %d FileName: %s.", Size, 0,
                    sDest.c_str());
      r = -1;
    } else if (r != 0) {
      SYS_FILE_AbortReplace(&f);
    }
  }
  APP_ProgressDone(pProgress);
  APP_ProgressDelete(&pProgress);
  return r;
}

// The entries of a programmer folder, without the folder itself and its parent; -1 (reported)
// when it cannot be listed or holds more than STAMPER_MAX_FOLDER_ENTRIES.
int _ListFolder(const char* sProgName, const std::string& sFolder, const char* sPCFolder,
                std::vector<std::string>* pNames) {
  XRELAY_FOLDER_LIST_FUNC* pfList = _ListFunc();
  if (pfList == nullptr) {
    APP_ErrorOut("The connected probe/ programmer does not support file I/O.");
    return -1;
  }
  // The listing also names the folder itself and its parent, which the limit does not count.
  const int MaxListed = STAMPER_MAX_FOLDER_ENTRIES + 2;
  // The list function returns the full number of entries, which may exceed Cap; the array doubles
  // from 1 until it fits or reaches MaxListed, e.g. 5 entries take the capacities 1, 2, 4 and 8.
  int Cap = 1, n = 0;
  std::unique_ptr<XRELAYARM_FOLDER_ENTRY[]> pa;
  for (;;) {
    pa.reset(new (std::nothrow) XRELAYARM_FOLDER_ENTRY[Cap]);
    if (!pa) {
      APP_ErrorOut("Insufficient memory!");
      return -1;
    }
    n = pfList(sFolder.c_str(), pa.get(), Cap);
    if (n < 0) {
      APP_ErrorOutf("Failed to parse files in '%s'", sFolder.c_str());
      return -1;
    }
    if (n <= Cap || Cap >= MaxListed) break;
    Cap = Cap * 2 > MaxListed ? MaxListed : Cap * 2;
  }
  // Only the entries actually held in the array can be checked for "." and ".."; when the listing
  // is cut at MaxListed, n already exceeds the limit by more than those two.
  int NumSeen = n;
  for (int i = 0; i < n && i < Cap; i++)
    NumSeen -= std::strcmp(pa[i].acName, ".") == 0 || std::strcmp(pa[i].acName, "..") == 0;
  if (NumSeen > STAMPER_MAX_FOLDER_ENTRIES) {
    APP_ErrorOutf("Failed to upload \"%s\" from %s to %s. Max. number of entries reached (%d)...",
                  sFolder.c_str(), sProgName, sPCFolder, (int)STAMPER_MAX_FOLDER_ENTRIES);
    return -1;
  }
  // This loop is only reached when n fits in Cap, so every index is within the array.
  for (int i = 0; i < n; i++) {
    const char* s = pa[i].acName;
    if (std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) continue;
    pNames->emplace_back(s);
  }
  return 0;
}

} // namespace

int STAMPER_Upload(const char* sProgName, const char* sFolder, const char* sPCFolder,
                   const char* const* pasNames, int NumNames, int Depth) {
  char acPC[512];
  UTIL_strcpy(acPC, sPCFolder, sizeof(acPC));
  SYS_PATH_ToNative(acPC);
  size_t Len = std::strlen(acPC);
  // Trailing slashes are removed, but a lone "/" is kept as the root.
  while (Len > 1 && acPC[Len - 1] == '/')
    acPC[--Len] = 0;
  if (!SYS_FILE_IsDir(acPC) && SYS_DIR_Create(acPC) != 0) {
    APP_ErrorOutf("Could not create \"%s\" on %s.", acPC, "PC");
    return -1;
  }
  std::string sPrefix = _ProgPath(sFolder);
  for (int i = 0; i < NumNames; i++) {
    // sFolder is used as the prefix as given, so it must end in a backslash or be empty; the
    // recursion below passes the folder with one appended.
    std::string sSrc = sPrefix + _ProgPath(pasNames[i]);
    std::string sDest = std::string(acPC) + "/" + pasNames[i];
    // A name without a file size is taken as a folder and uploaded recursively.
    int Size = XRELAYARM_EMU_FILE_GetSize(sSrc.c_str());
    if (Size >= 0) {
      if (_UploadFile(sProgName, sSrc, Size, acPC, sDest) != 0) return -1;
      continue;
    }
    // Depth counts the folder levels still allowed; at 0 a folder is refused and the whole upload
    // ends.
    if (Depth <= 0) {
      APP_ErrorOutf("Failed to upload \"%s\" from %s to %s. Max. folder depth reached (%d)...", sSrc.c_str(),
                    sProgName, acPC, (int)STAMPER_MAX_FOLDER_DEPTH);
      return -1;
    }
    std::vector<std::string> aNames;
    if (_ListFolder(sProgName, sSrc, acPC, &aNames) != 0) return -1;
    std::vector<const char*> as;
    for (const std::string& s : aNames)
      as.push_back(s.c_str());
    // The names of the folder are uploaded into a PC folder of the same name below the current
    // one, with one level less of depth.
    if (STAMPER_Upload(sProgName, (sSrc + "\\").c_str(), sDest.c_str(), as.data(), (int)as.size(),
                       Depth - 1) != 0)
      return -1;
  }
  return 0;
}

/*********************************************************************
 * Download of local files and folders (browser action 3)
 */
namespace {

struct LocalFile {
  std::string sPath; // on the PC
  std::string sName; // below the folder it was dropped from, with backslashes
};

struct DirWalk {
  std::vector<std::string> aFiles, aDirs;
};
void _OnDirEntry(const SYS_FILE_INFO* p, void* pUser) {
  // Entries are sorted into files and folders so _CollectFolder can take the files before
  // recursing.
  DirWalk* w = static_cast<DirWalk*>(pUser);
  if (std::strcmp(p->sName, ".") == 0 || std::strcmp(p->sName, "..") == 0) return;
  (p->Attributes & SYS_FILE_ATTR_DIRECTORY ? w->aDirs : w->aFiles).emplace_back(p->sName);
}

int _CollectFolder(const std::string& sDir, const std::string& sName, int Depth,
                   std::vector<LocalFile>* pOut) {
  // The dropped folder itself is level 1, so STAMPER_MAX_FOLDER_DEPTH levels are allowed in all.
  if (Depth > STAMPER_MAX_FOLDER_DEPTH) {
    APP_ErrorOutf("Failed to parse files in '%s', exceeded max. folder depth (%d).", sDir.c_str(),
                  (int)STAMPER_MAX_FOLDER_DEPTH);
    return -1;
  }
  DirWalk w;
  if (SYS_DIR_List(sDir.c_str(), _OnDirEntry, &w) < 0) {
    APP_ErrorOutf("Failed to parse files in '%s'", sDir.c_str());
    return -1;
  }
  for (const std::string& f : w.aFiles)
    pOut->push_back({sDir + "/" + f, sName + "\\" + f});
  for (const std::string& d : w.aDirs)
    if (_CollectFolder(sDir + "/" + d, sName + "\\" + d, Depth + 1, pOut) != 0) return -1;
  return 0;
}

int _DownloadLocal(const std::string& sPrefix, const char* const* pasPaths, int NumPaths) {
  std::vector<LocalFile> aFiles;
  for (int i = 0; i < NumPaths; i++) {
    std::string sPath = pasPaths[i];
    while (sPath.size() > 1 && sPath.back() == '/')
      sPath.pop_back();
    char acName[256];
    // The name is the text after the last '/', cut to 255 characters; a path without '/' is used
    // whole, since rfind gives npos and npos + 1 is 0.
    UTIL_strcpy(acName, sPath.c_str() + sPath.rfind('/') + 1, sizeof(acName));
    if (SYS_FILE_IsDir(sPath.c_str())) {
      if (_CollectFolder(sPath, acName, 1, &aFiles) != 0) return -1;
    } else {
      aFiles.push_back({sPath, acName});
    }
  }
  // All files are loaded before anything is sent, so a file that cannot be read stops the action
  // with nothing downloaded; the buffers are freed by aData on every return.
  std::vector<STAMPER_DOWNLOAD_ENTRY> aEntry(aFiles.size());
  std::vector<std::unique_ptr<uint8_t, int (*)(void*)>> aData;
  for (size_t i = 0; i < aFiles.size(); i++) {
    uint32_t n = 0;
    uint8_t* p =
        static_cast<uint8_t*>(FILEIO_LoadFileEx(aFiles[i].sPath.c_str(), 0, nullptr, 0, -1, &n, true));
    if (p == nullptr) return -1;
    aData.emplace_back(p, SYS_MEM_Free);
    _Entry(&aEntry[i], aFiles[i].sName.c_str(), p, n);
  }
  APP_PROGRESS* pProgress = APP_ProgressCreate("", 0);
  // This goes straight to STAMPER_DownloadFiles under the browsed folder, without the connection
  // and gang checks of STAMPER_DownloadToProgrammer.
  int r = STAMPER_DownloadFiles("Programmer", sPrefix.c_str(), aEntry.data(), (int)aEntry.size(), pProgress);
  APP_ProgressDone(pProgress);
  APP_ProgressDelete(&pProgress);
  return r;
}

int _Identify(STAMPER_FILE_REQUEST* p) {
  const STAMPER_HOOKS* pHooks = STAMPER_GetHooks();
  if (pHooks->pfConnect == nullptr || pHooks->pfConnect() != 0) return -1;
  // The browser needs file I/O, browsing, listing and moving, so all four are checked once here.
  if (!XRELAYARM_EMU_HasCapEx(XRELAYARM_CAP_EX_FILE_IO) ||
      !XRELAYARM_EMU_HasCapEx(XRELAYARM_CAP_EX_FILE_BROWSE) || _ListFunc() == nullptr ||
      _MoveFunc() == nullptr) {
    APP_ErrorOut("The connected probe/ programmer does not support file I/O.");
    return -1;
  }
  // The buffer is one byte longer than the 32 read and zeroed, so the nickname is always
  // NUL-terminated.
  uint8_t ab[33] = {};
  // A first byte of 0 or 0xFF counts as no nickname, and the serial number is shown instead.
  bool HasNick = XRELAYARM_ReadEmuConfigMem(ab, 80, 32) >= 0 && ab[0] != 0 && ab[0] != 0xFF;
  if (HasNick) {
    UTIL_sprintf(p->acDisplayName, sizeof(p->acDisplayName), "'%s'", reinterpret_cast<const char*>(ab));
  } else {
    UTIL_sprintf(p->acDisplayName, sizeof(p->acDisplayName), "S/N %d", XRELAYARM_GetSN());
  }
  return 0;
}

int _NewFolder(const std::string& sPrefix, const char* sName) {
  // The folder is made by writing a one-byte tmp.txt inside it and deleting that file again; the
  // delete gives the result.
  std::string s = sPrefix + _ProgPath(sName) + "\\tmp.txt";
  uint8_t b = 0;
  if (XRELAYARM_EMU_FILE_Write(s.c_str(), nullptr, 0, 0) < 0 ||
      XRELAYARM_EMU_FILE_Write(s.c_str(), &b, 0, 1) != 1) {
    APP_ErrorOutf("Could not create \"%s\" (%d bytes) on %s.", s.c_str(), 1, "Programmer");
    _DeleteIfThere(s);
    return -1;
  }
  return XRELAYARM_EMU_FILE_Delete(s.c_str()) < 0 ? -1 : 0;
}

int _Move(const std::string& sFrom, const std::string& sTo) {
  XRELAY_FILE_MOVE_FUNC* pfMove = _MoveFunc();
  if (pfMove == nullptr || pfMove(sFrom.c_str(), sTo.c_str()) < 0) {
    APP_ErrorOutf("Failed to move '%s' to '%s'.", sFrom.c_str(), sTo.c_str());
    return -1;
  }
  return 0;
}

} // namespace

int STAMPER_ExecFileAction(STAMPER_FILE_REQUEST* p) {
  std::string sPrefix = _ProgPrefix(p->acPath);
  int r = 0;
  switch (p->Action) {
  case STAMPER_ACTION_IDENTIFY:
    r = _Identify(p);
    break;
  case STAMPER_ACTION_LIST: {
    XRELAY_FOLDER_LIST_FUNC* pfList = _ListFunc();
    // For a listing the result is the entry count from the list function, or
    // XRELAYARM_ERR_NOT_SUPPORTED when it is missing.
    r = pfList ? pfList(_ProgPath(p->acPath).c_str(), p->paEntries, p->MaxEntries)
               : XRELAYARM_ERR_NOT_SUPPORTED;
    break;
  }
  case STAMPER_ACTION_NEW_FOLDER:
    r = _NewFolder(sPrefix, p->acName);
    break;
  case STAMPER_ACTION_DOWNLOAD:
    r = _DownloadLocal(sPrefix, p->pasNames, p->NumNames);
    break;
  case STAMPER_ACTION_UPLOAD:
    r = STAMPER_Upload("Programmer", sPrefix.c_str(), p->acPCFolder, p->pasNames, p->NumNames,
                       STAMPER_MAX_FOLDER_DEPTH);
    break;
  case STAMPER_ACTION_MOVE:
    // Each name is moved into the folder acName below the same prefix, keeping its name: "Data\"
    // with "a.bin" and "Old" moves "Data\a.bin" to "Data\Old\a.bin"; the first failure ends the
    // loop.
    for (int i = 0; r == 0 && i < p->NumNames; i++)
      r = _Move(sPrefix + _ProgPath(p->pasNames[i]),
                sPrefix + _ProgPath(p->acName) + "\\" + _ProgPath(p->pasNames[i]));
    break;
  case STAMPER_ACTION_DELETE:
    for (int i = 0; r == 0 && i < p->NumNames; i++) {
      std::string s = sPrefix + _ProgPath(p->pasNames[i]);
      // Deletion is not checked first, so a name that is not there fails the action.
      if (XRELAYARM_EMU_FILE_Delete(s.c_str()) < 0) {
        APP_ErrorOutf("Failed to delete '%s'.", s.c_str());
        r = -1;
      }
    }
    break;
  case STAMPER_ACTION_RENAME:
    r = _Move(sPrefix + _ProgPath(p->acName), sPrefix + _ProgPath(p->acNewName));
    break;
  case STAMPER_ACTION_END:
    // The end of a browser session only queues a menu bar update and returns 0.
    APP_CreateJob(JOB_UPDATE_MENU_BAR, "UpdateMenuBar", nullptr, 0, nullptr, nullptr);
    break;
  default:
    r = -1;
    break;
  }
  // The result is stored in the request as well, so the browser's completion can read it.
  p->Result = r;
  return r;
}

/*********************************************************************
 * The jobs
 */
namespace {

// "Save stamper config file" / "Save stamper data file": the parameter is a path, empty to ask.
void _SaveCfgJob(JobContext* pContext) {
  // The parameter is passed on as the path; STAMPER_SaveConfigFile asks with the save dialog when
  // it is null or empty.
  pContext->Result = STAMPER_SaveConfigFile(static_cast<const char*>(pContext->pParams));
}
void _SaveDatJob(JobContext* pContext) {
  pContext->Result = STAMPER_SaveDataFile(static_cast<const char*>(pContext->pParams));
}
void _DownloadJob(JobContext* pContext) {
  pContext->Result = STAMPER_DownloadStamperFiles();
}
void _DownloadSNJob(JobContext* pContext) {
  pContext->Result = STAMPER_DownloadSNFiles();
}
// The parameter block holds a pointer to the browser's request, which its completion frees.
// Each action is a log operation of its own, so that its errors end in one box.
void _FileActionJob(JobContext* pContext) {
  static const char* const asAction[] = {
      "Identifying probe / programmer ...",  "Listing files on programmer ...",
      "Creating folder on programmer ...",   "Downloading files to programmer ...",
      "Uploading files from programmer ...", "Moving files on programmer ...",
      "Deleting files on programmer ...",    "Renaming file on programmer ..."};
  // The parameter block holds a pointer to the request, not the request itself.
  STAMPER_FILE_REQUEST* p = *static_cast<STAMPER_FILE_REQUEST**>(pContext->pParams);
  // The texts are indexed by the action value; an action beyond the table runs without a log
  // operation of its own.
  bool Logged = p->Action >= 0 && p->Action < (int)(sizeof(asAction) / sizeof(asAction[0]));
  if (Logged) APP_LogBegin(asAction[p->Action]);
  pContext->Result = STAMPER_ExecFileAction(p);
  if (Logged) APP_LogEnd(nullptr);
  // The completion runs last, after the result is stored and the log operation ended, since the
  // request must not be used once it has run.
  if (p->pfCompletion) p->pfCompletion(p);
}

} // namespace

void STAMPER_InstallJobs(void) {
  // Each job id gets its handler; the jobs run on the job worker like the rest of this layer.
  APP_SetJobHandler(JOB_SAVE_EMU_CONFIG_FILE, _SaveCfgJob);
  APP_SetJobHandler(JOB_SAVE_EMU_DATA_FILE, _SaveDatJob);
  APP_SetJobHandler(JOB_DOWNLOAD_CONFIG_FILES, _DownloadJob);
  APP_SetJobHandler(JOB_DOWNLOAD_SN_FILES, _DownloadSNJob);
  APP_SetJobHandler(JOB_STAMPER_FILE_ACTION, _FileActionJob);
}
