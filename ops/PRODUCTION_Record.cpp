/*
 * PRODUCTION_Record - the record of every board, and serial numbers from the record store.
 */
#include "ops/PRODUCTION_Record.h"

#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/APP_Log.h"
#include "data/CRC32.h"
#include "data/DATAIMAGE.h"
#include "data/DATAJOBS.h"
#include "project/PROJECT.h"
#include "store/STORE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"
#include "ops/OPS.h"
#include "ops/PRODUCTION_Serial.h"
#include "ops/TARGET.h"

namespace {

std::string _Override;

// The store stays open from run to run of this process; a failure closes it, the next run opens it
// again.
struct OPEN_STORE {
  STORE* p = nullptr;
  std::string Name;
};
OPEN_STORE _Store;
std::string _WarnedName; // the store whose password was warned about

// Where the probe's serial number comes from when no probe was opened (the command line's -usb).
void (*_pfGetConnection)(int* pKind, uint32_t* pNumber, char* sHost, int HostSize);

void _CloseStore(void) {
  STORE_Close(_Store.p);
  _Store = OPEN_STORE{};
}

// The store the run uses: the command line's, else the project's (a file relative to the project).
std::string _StoreName(const PROJECT_PRODUCTION& Prod) {
  if (!_Override.empty()) return _Override;
  const char* s = Prod.acRecordStore;
  if (s[0] == 0 || STORE_IsServer(s) || s[0] == '/') return s;
  char acProject[512], acDir[512], acPath[1024];
  PROJECT_GetPath(acProject, sizeof(acProject));
  SYS_PATH_GetDir(acDir, sizeof(acDir), acProject);
  SYS_PATH_Resolve(acPath, sizeof(acPath), acDir, s);
  return acPath;
}

std::string _Display(const std::string& Name) {
  return STORE_GetDisplayName(Name.c_str());
}

// "<project dir>/<project name>_Records.spool"
std::string _SpoolPath(void) {
  char acProject[512], acDir[512], acName[512];
  PROJECT_GetPath(acProject, sizeof(acProject));
  SYS_PATH_GetDir(acDir, sizeof(acDir), acProject);
  SYS_PATH_GetName(acName, sizeof(acName), acProject);
  return std::string(acDir) + acName + "_Records.spool";
}

// The counter of serial numbers: the project's name, the same on every station of the line.
std::string _CounterName(void) {
  char acProject[512], acName[512];
  PROJECT_GetPath(acProject, sizeof(acProject));
  SYS_PATH_GetName(acName, sizeof(acName), acProject);
  return acName;
}

std::string _NewUid(void) {
  static std::random_device Device;
  char ac[40];
  UTIL_sprintf(ac, sizeof(ac), "%.8x%.8x%.8x%.8x", Device(), Device(), Device(), Device());
  return ac;
}

std::string _Station(const PROJECT_PRODUCTION& Prod) {
  if (Prod.acStationName[0]) return Prod.acStationName;
  char ac[256] = "";
  if (gethostname(ac, sizeof(ac) - 1) != 0 || ac[0] == 0) return "unknown";
  return ac;
}

// CRC of the project file as it is on disk (0 when it cannot be read).
uint32_t _FileCRC(const char* sPath) {
  int h = SYS_FILE_Open(sPath, SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (h < 0) return 0;
  uint32_t Crc = 0;
  char ac[65536];
  for (int n; (n = SYS_FILE_Read(h, ac, sizeof(ac))) > 0;)
    Crc = CRC32_Update(Crc, ac, (size_t)n);
  SYS_FILE_Close(h);
  return Crc;
}

// The serial number of the probe: the one opened, else the one the run names (the command line's
// -usb, or the project's USB serial number); -1 when the run names none.
int64_t _ProbeSN(void) {
  if (TARGET_GetProbeSN() >= 0) return TARGET_GetProbeSN();
  PROJECT_GENERAL G{};
  if (PROJECT_GetGeneral(&G) != 0) return -1;
  int Kind = (int)G.ConnectMode;
  uint32_t Number = G.ConnectMode == 1 ? G.USBSerialNo : G.USBPort;
  char acHost[128];
  UTIL_strcpy(acHost, G.acHostName, sizeof(acHost));
  if (_pfGetConnection) _pfGetConnection(&Kind, &Number, acHost, sizeof(acHost));
  return Kind == 1 ? (int64_t)Number : -1;
}

// The open store of Name; reported as an error when it cannot be opened. One kept from an earlier
// run is asked first whether it still answers.
STORE* _GetStore(const std::string& Name) {
  std::string Error;
  if (_WarnedName != Name && STORE_HasPassword(Name.c_str())) {
    _WarnedName = Name;
    APP_WarnOut(("The record store [" + _Display(Name) +
                 "] is named with its password: keep the password in ~/.pgpass or in the environment "
                 "variable PGPASSWORD instead")
                    .c_str());
  }
  if (_Store.p && _Store.Name == Name && STORE_Check(_Store.p, &Error) == 0) return _Store.p;
  _CloseStore();
  _Store.p = STORE_Open(Name.c_str(), &Error);
  if (_Store.p == nullptr) {
    APP_ErrorOutf("Could not reach the record store [%s]: %s", _Display(Name).c_str(),
                  STORE_HidePasswords(Error, Name.c_str()).c_str());
    return nullptr;
  }
  _Store.Name = Name;
  return _Store.p;
}

// Sends the records that wait in the spool. 0, or -1 (reported).
int _DeliverSpool(STORE* pStore, const std::string& Name) {
  std::string Spool = _SpoolPath(), Error;
  int NumSent = 0;
  int r = STORE_SpoolDeliver(Spool.c_str(), pStore, &NumSent, &Error);
  if (NumSent > 0) {
    APP_LogOutf("%d waiting record%s of [%s] sent to the record store", NumSent, NumSent == 1 ? "" : "s",
                Spool.c_str());
  }
  if (r != 0) {
    _CloseStore();
    APP_ErrorOutf("Could not send the records waiting in [%s] to the record store [%s]: %s", Spool.c_str(),
                  _Display(Name).c_str(), Error.c_str());
  }
  return r;
}

// Whether a text is a serial number (decimal, or hexadecimal after 0x).
bool _ParseNumber(const char* s, uint32_t* pValue) {
  if (s[0] == 0) return false;
  bool Hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const char* p = Hex ? s + 2 : s;
  if (*p == 0) return false;
  uint64_t v = 0;
  for (; *p; p++) {
    int d = (*p >= '0' && *p <= '9')                            ? *p - '0'
            : (Hex && (*p | 0x20) >= 'a' && (*p | 0x20) <= 'f') ? (*p | 0x20) - 'a' + 10
                                                                : -1;
    if (d < 0) return false;
    v = v * (Hex ? 16 : 10) + (uint64_t)d;
    if (v > 0xFFFFFFFFu) return false;
  }
  *pValue = (uint32_t)v;
  return true;
}

// A UTC time "YYYY-MM-DD[THH[:MM[:SS[.mmm]]]][Z]" (a blank for the T) as the prefix of the stored
// time text; false for any other text.
bool _ParseTime(const char* s, std::string* pPrefix) {
  std::string t = s;
  if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  const char* sForm = "dddd-dd-ddTdd:dd:dd.ddd";
  static const size_t aLen[] = {10, 13, 16, 19, 21, 22, 23};
  bool LenOk = false;
  for (size_t n : aLen)
    LenOk |= t.size() == n;
  if (!LenOk) return false;
  for (size_t i = 0; i < t.size(); i++) {
    if (sForm[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != sForm[i]) return false;
  }
  *pPrefix = t;
  return true;
}

int _ExportTo(const char* sPath, const char* sFrom, const char* sTo) {
  STORE_QUERY Query;
  if (sFrom && sFrom[0]) {
    if (_ParseNumber(sFrom, &Query.SNFrom) && _ParseNumber(sTo, &Query.SNTo)) {
      Query.Kind = STORE_QUERY::SERIAL;
      if (Query.SNFrom > Query.SNTo) {
        APP_ErrorOutf("Invalid record range [%s,%s]: the first serial number is larger than the last", sFrom,
                      sTo);
        return -1;
      }
    } else if (_ParseTime(sFrom, &Query.From) && _ParseTime(sTo, &Query.To)) {
      Query.Kind = STORE_QUERY::TIME;
      if (Query.From.compare(0, std::string::npos, Query.To, 0, Query.From.size()) > 0) {
        APP_ErrorOutf("Invalid record range [%s,%s]: the first time is later than the last", sFrom, sTo);
        return -1;
      }
    } else {
      APP_ErrorOutf(
          "Invalid record range [%s,%s]: two serial numbers, or two UTC times (YYYY-MM-DD[THH:MM:SS])", sFrom,
          sTo);
      return -1;
    }
  }
  PROJECT_PRODUCTION Prod{};
  PROJECT_GetProduction(&Prod);
  std::string Name = _StoreName(Prod);
  if (Name.empty()) {
    APP_ErrorOut("Could not export records, no record store named (RecordStore in the project's PRODUCTION "
                 "settings, or -recordstore)");
    return -1;
  }
  STORE* pStore = _GetStore(Name);
  if (pStore == nullptr) return -1;
  if (PROJECT_IsOpen() && PROJECT_HasFileName() && _DeliverSpool(pStore, Name) != 0) {
    APP_ErrorOut("Could not export records: the records waiting in the spool would be missing");
    return -1;
  }
  std::vector<STORE_RECORD> aRec;
  std::string Error;
  if (STORE_GetRecords(pStore, Query, &aRec, &Error) != 0) {
    _CloseStore();
    APP_ErrorOutf("Could not read the records of the record store [%s]: %s", _Display(Name).c_str(),
                  Error.c_str());
    return -1;
  }
  std::string Text = STORE_CSVHeader() + "\n";
  for (const STORE_RECORD& r : aRec)
    Text += STORE_CSVLine(r) + "\n";
  SYS_ATOMIC_FILE File;
  bool Ok = SYS_FILE_BeginReplace(&File, sPath) == 0;
  if (Ok && SYS_FILE_Write(File.hFile, Text.data(), (uint32_t)Text.size()) != (int)Text.size()) {
    SYS_FILE_AbortReplace(&File);
    Ok = false;
  } else if (Ok) {
    Ok = SYS_FILE_CommitReplace(&File) == 0;
  }
  if (!Ok) {
    char ac[1024];
    APP_FormatFileError(sPath, "write", ac, sizeof(ac));
    APP_ErrorOut(ac);
    return -1;
  }
  APP_LogCompleted(
      (std::to_string(aRec.size()) + (aRec.size() == 1 ? " record" : " records") + " exported").c_str());
  return 0;
}

} // namespace

void PRODUCTION_SetRecordStoreOverride(const char* sStore) {
  _Override = sStore ? sStore : "";
  _CloseStore();
}

bool PRODUCTION_IsSerialFromStore(const PROJECT_PRODUCTION& Prod) {
  return Prod.SNFromStore && !_StoreName(Prod).empty();
}

int PRODUCTION_RecordBegin(PRODUCTION_RECORD* pRun, const char* sOperation) {
  *pRun = PRODUCTION_RECORD{};
  APP_LogSetResultText("operation", sOperation); // the run's result names it, record or not
  PROJECT_PRODUCTION Prod{};
  if (PROJECT_GetProduction(&Prod) != 0) return 0;
  std::string Name = _StoreName(Prod);
  if (Name.empty()) {
    if (Prod.SNFromStore && std::strcmp(sOperation, "production") == 0) {
      APP_ErrorOut("Could not take a serial number from the record store: the project names no record store "
                   "(RecordStore in its PRODUCTION settings)");
      return -1;
    }
    return 0;
  }
  pRun->Active = true;
  pRun->StartMs = SYS_TIME_GetMs();
  STORE_RECORD& r = pRun->Rec;
  r.Uid = _NewUid();
  r.Time = STORE_NowUTC();
  r.Station = _Station(Prod);
  r.Operation = sOperation;
  r.FailedStep = "record store";
  char ac[512];
  PROJECT_GetPath(ac, sizeof(ac));
  r.Project = ac;
  r.ProjectCRC = _FileCRC(ac);
  PROJECT_CPU Cpu{};
  PROJECT_GetCPU(&Cpu);
  r.Device = Cpu.acChipName;
  STORE* pStore = _GetStore(Name);
  if (pStore == nullptr || _DeliverSpool(pStore, Name) != 0) {
    pRun->StoreFailed = true;
    return -1;
  }
  r.FailedStep = sOperation;
  return 0;
}

void PRODUCTION_RecordSerialNumberOnBoard(PRODUCTION_RECORD* pRun) {
  pRun->SNOnBoard = pRun->Rec.HasSN;
}

void PRODUCTION_RecordCloseStore(void) {
  _CloseStore();
}

void PRODUCTION_SetRecordConnection(void (*pfGetConnection)(int* pKind, uint32_t* pNumber, char* sHost,
                                                            int HostSize)) {
  _pfGetConnection = pfGetConnection;
}

void PRODUCTION_RecordSerialNumber(PRODUCTION_RECORD* pRun, const PRODUCTION_SN& SN) {
  APP_LogSetResultNumber("serialNumber", SN.Value);
  APP_LogSetResultNumber("serialAddress", SN.Addr);
  STORE_RECORD& r = pRun->Rec;
  r.HasSN = true;
  r.SN = SN.Value;
  r.SNAddr = SN.Addr;
  r.SNLen = SN.NumBytes;
  r.SNCounter = SN.FromStore ? _CounterName() : std::string();
}

int PRODUCTION_RecordEnd(PRODUCTION_RECORD* pRun, int Result, DataImage* pImage,
                         const OPS_FAILURE* pFailure) {
  bool HasStep = Result != 0 && pFailure && !pFailure->Step.empty();
  // What the run's result tells besides the record (the command line's -json).
  if (HasStep) APP_LogSetResultText("failingStep", pFailure->Step.c_str());
  if (Result != 0 && Result != 1 && pFailure) {
    if (pFailure->Addr >= 0) APP_LogSetResultNumber("failedAddress", pFailure->Addr);
    if (pFailure->Code != 0) APP_LogSetResultNumber("errorCode", pFailure->Code);
  }
  if (int64_t SN = _ProbeSN(); SN >= 0) APP_LogSetResultNumber("probe", SN);
  if (pImage && DATAIMAGE_Lock(pImage) == 0) {
    APP_LogSetResultNumber("dataCRC", DATAIMAGE_CalcCRC(pImage));
    DATAIMAGE_Unlock(pImage);
  }
  if (!pRun->Active) return 0;
  pRun->Active = false;
  STORE_RECORD& r = pRun->Rec;
  r.Result = Result == 0 ? "passed" : Result == 1 ? "cancelled" : "failed";
  char ac[4096];
  APP_GetErrorText(ac, sizeof(ac));
  r.ErrorText = ac;
  if (Result == 0) {
    r.FailedStep.clear();
  } else if (pFailure) {
    if (HasStep) r.FailedStep = pFailure->Step;
    // A cancelled run stops where it was: what failed on the way there is the cancel.
    if (Result != 1) {
      r.FailedAddr = pFailure->Addr;
      r.ErrorCode = uint32_t(pFailure->Code);
      if (!pFailure->Text.empty()) r.ErrorText = pFailure->Text;
    }
  }
  r.DurationMs = SYS_TIME_GetMs() - pRun->StartMs;
  r.ProbeSN = _ProbeSN();
  if (pImage) {
    if (DATAJOBS_GetImagePath(pImage, ac, sizeof(ac)) == 0) r.DataFile = ac;
    if (DATAIMAGE_Lock(pImage) == 0) {
      r.DataCRC = DATAIMAGE_CalcCRC(pImage);
      DATAIMAGE_Unlock(pImage);
    }
  }
  // A board that carries its number but is not right keeps the number out of use: its claim stays,
  // so that the next board of the line does not take the number again.
  auto KeepNumberOutOfUse = [&r, pRun] {
    if (r.Result != "passed" && pRun->SNOnBoard) r.SNCounter.clear();
  };
  KeepNumberOutOfUse();
  std::string Spool = _SpoolPath(), Error;
  if (!pRun->StoreFailed) {
    PROJECT_PRODUCTION Prod{};
    PROJECT_GetProduction(&Prod);
    std::string Name = _StoreName(Prod);
    // The store of the run's begin as it is: one that went away since fails the write below.
    STORE* pStore = _Store.p && _Store.Name == Name ? _Store.p : _GetStore(Name);
    if (pStore && STORE_AddRecord(pStore, r, &Error) == 0) {
      // The log names each board the store now holds, so that a shift's log and its records
      // can be laid side by side.
      char acBoard[48] = "without a serial number";
      if (r.HasSN) UTIL_sprintf(acBoard, sizeof(acBoard), "with serial number %u", r.SN);
      APP_LogOutf("Record of the board %s (%s) written to the record store [%s]", acBoard, r.Result.c_str(),
                  _Display(Name).c_str());
      return 0;
    }
    if (pStore) {
      _CloseStore();
      APP_ErrorOutf("Could not write the board's record to the record store [%s]: %s", _Display(Name).c_str(),
                    STORE_HidePasswords(Error, Name.c_str()).c_str());
    }
    // The cycle fails: so does its record, with the store's error.
    if (r.Result == "passed") {
      r.Result = "failed";
      r.FailedStep = STORE_STEP_RECORD;
      APP_GetErrorText(ac, sizeof(ac));
      r.ErrorText = ac;
    }
  }
  KeepNumberOutOfUse(); // the record failed in the step "record"
  if (STORE_SpoolAppend(Spool.c_str(), r, &Error) != 0) {
    APP_ErrorOutf("Could not keep the board's record in [%s]: %s", Spool.c_str(), Error.c_str());
  } else {
    APP_LogOutf("The board's record waits in [%s] for the next run", Spool.c_str());
  }
  return -1;
}

int PRODUCTION_TakeStoreSerialNumber(const PROJECT_PRODUCTION& Prod, uint32_t* pValue) {
  std::string Name = _StoreName(Prod), Error;
  STORE* pStore = _GetStore(Name);
  if (pStore == nullptr) return -1;
  std::string Station = _Station(Prod);
  if (STORE_TakeSerialNumber(pStore, _CounterName().c_str(), Prod.SNValue, Prod.SNInc, Station.c_str(),
                             pValue, &Error) != 0) {
    _CloseStore();
    APP_ErrorOutf("Could not take a serial number from the record store [%s]: %s", _Display(Name).c_str(),
                  Error.c_str());
    return -1;
  }
  return 0;
}

int PRODUCTION_ExportRecords(const char* sPath, const char* sFrom, const char* sTo) {
  char ac[1100];
  UTIL_sprintf(ac, sizeof(ac), "Exporting board records to [%s] ...", sPath);
  APP_LogBegin(ac);
  int r = _ExportTo(sPath, sFrom, sTo);
  APP_LogEnd(nullptr);
  return r;
}
