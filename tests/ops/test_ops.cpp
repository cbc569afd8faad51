/*
 * The flash operations' bank work against a flash module of the test's own: an in-memory
 * flash with a layout, an empty value and a choice of the optional functions (chip erase,
 * blank check, CRC, native verify). Every call the operations make is recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/APP_Log.h"
#include "data/CRC32.h"
#include "data/DATAIMAGE.h"
#include "probe/PROBE_Test.h"
#include "sys/SYS.h"
#include "ops/OPS.h"
#include "ops/OPS_Test.h"
#include "tests/NullGUI.h"

namespace {

struct FakeFlash {
  uint32_t Base = 0x08000000;
  std::vector<uint8_t> Cells;
  bool ChipErase = true, BlankCheck = false, CRC = false, NativeVerify = false;
  uint32_t ClockHz = 8000000;
  std::vector<std::string> Calls; // in order
  int CancelAfterCalls = -1;      // the user presses Cancel after that many erase or program calls
  bool FailOnCancel = false;      // a program call that sees the cancel stops with -1, as modules do
  ProgressDialogState* pDialog = nullptr;
  SectorRegion aRegion[MCUDB_MAX_REGIONS] = {};
  // What an erase really clears: whole units of EraseUnit bytes (0: a sector); a chip erase
  // with ChipClearsOther clears the other bank (Other at OtherBase, read through the probe) too.
  uint32_t EraseUnit = 0;
  bool ChipClearsOther = false;
  uint32_t OtherBase = 0x1FFFE400;
  std::vector<uint8_t> Other;
  std::vector<uint32_t> Protected; // sectors that an erase leaves as they are, reporting success
  bool CheckFails = false;         // the blank check and the CRC on the target fail
  int64_t EraseFailsAt = -1;       // the sector whose erase fails (-1: none)
  int64_t ProgramFailsAt = -1;     // the sector whose programming fails (-1: none)
  int64_t StuckAt = -1;            // the address whose byte programming leaves as it was (-1: none)

  uint32_t SectorSize() const { return aRegion[0].SectorSize; }
  void Record(const std::string& s) {
    Calls.push_back(s);
    if (CancelAfterCalls >= 0 && int(Calls.size()) >= CancelAfterCalls && pDialog) pDialog->Cancelled = true;
  }
  size_t Count(const std::string& Prefix) const {
    size_t n = 0;
    for (const std::string& c : Calls)
      n += c.rfind(Prefix, 0) == 0;
    return n;
  }
  // The bytes of the bank that crossed the link: what the module's reads returned.
  uint64_t BytesRead() const {
    uint64_t n = 0;
    for (const std::string& c : Calls)
      if (c.rfind("Read ", 0) == 0) n += std::stoul(c.substr(c.rfind(' ') + 1), nullptr, 16);
    return n;
  }
};

// How a blank check can be answered: by reading the bytes, by the algorithm's blank check, or by
// its CRC on the target.
enum class Answer { Reading, BlankCheck, CRC };
const char* Name(Answer a) {
  return a == Answer::Reading ? "reading" : a == Answer::BlankCheck ? "blank check" : "CRC";
}
FakeFlash* _pFake;

std::string Call(const char* sName, uint32_t a, uint32_t b) {
  char ac[96];
  std::snprintf(ac, sizeof(ac), "%s %X %X", sName, a, b);
  return ac;
}

// A cell of the fake flash; an access outside it is a fault of the caller.
uint8_t* Cell(uint32_t Addr) {
  static uint8_t Outside;
  if (Addr < _pFake->Base || Addr - _pFake->Base >= _pFake->Cells.size()) {
    ADD_FAILURE() << "access outside the bank at 0x" << std::hex << Addr;
    return &Outside;
  }
  return &_pFake->Cells[Addr - _pFake->Base];
}

int _GetEraseInfo(const BANK_INFO*, uint32_t, uint32_t* pUnit, DataImage* pChipCleared) {
  *pUnit = _pFake->EraseUnit;
  if (pChipCleared && _pFake->ChipClearsOther)
    DATAIMAGE_AddData(pChipCleared, _pFake->OtherBase, uint32_t(_pFake->Other.size()), nullptr);
  return 0;
}
// The probe's reads reach the other bank only.
int _ReadOther(uint32_t Addr, uint32_t NumBytes, void* pDest) {
  _pFake->Calls.push_back(Call("ReadOther", Addr, NumBytes));
  if (Addr < _pFake->OtherBase || Addr - _pFake->OtherBase + NumBytes > _pFake->Other.size()) {
    ADD_FAILURE() << "probe read outside the other bank at 0x" << std::hex << Addr;
    return -1;
  }
  std::memcpy(pDest, &_pFake->Other[Addr - _pFake->OtherBase], NumBytes);
  return 0;
}

// The module over the fake flash, offering what the fake's options say.
class FakeModule final : public FlashModule {
public:
  const char* Name() const override { return "fake"; }
  int Prepare(FlashModuleHandle*, uint32_t) override { return 0; }
  int Restore(FlashModuleHandle*) override { return 0; }
  int GetSectorInfo(uint32_t, uint32_t*, uint32_t*, uint32_t*) override { return -1; }
  int GetCPUSpeed(uint32_t*) override { return -1; }
  int GetEmptyValue(uint32_t) override { return 0xFF; }
  int Program(FlashModuleHandle*, const FLASH_PROG_REQUEST* p) override {
    uint32_t Size = _pFake->SectorSize();
    _pFake->Record(Call("Program", p->FirstSector, p->NumSectors));
    if (_pFake->FailOnCancel && _pFake->pDialog && _pFake->pDialog->Cancelled) return -1;
    if (_pFake->ProgramFailsAt >= p->FirstSector && _pFake->ProgramFailsAt < p->FirstSector + p->NumSectors)
      return -1;
    for (uint32_t i = 0; i < p->NumSectors * Size; i++) {
      uint32_t Addr = _pFake->Base + p->FirstSector * Size + i;
      if (Addr != _pFake->StuckAt) *Cell(Addr) = p->pData[i];
    }
    return 0;
  }
  int EraseSectors(FlashModuleHandle*, uint32_t First, uint32_t Num) override {
    uint32_t Size = _pFake->SectorSize();
    uint32_t Unit = std::max(_pFake->EraseUnit, Size);
    _pFake->Record(Call("EraseSectors", First, Num));
    if (_pFake->EraseFailsAt >= First && _pFake->EraseFailsAt < First + Num) return -1;
    auto Protected = [](uint32_t n) {
      return std::find(_pFake->Protected.begin(), _pFake->Protected.end(), n) != _pFake->Protected.end();
    };
    for (uint32_t n = First; n < First + Num; n++) {
      if (Protected(n)) continue;
      uint32_t Start = n * Size / Unit * Unit;
      for (uint32_t i = 0; i < Unit; i++) {
        if (!Protected((Start + i) / Size)) *Cell(_pFake->Base + Start + i) = 0xFF;
      }
    }
    return 0;
  }
  int EraseChip(FlashModuleHandle*) override {
    _pFake->Record("EraseChip");
    std::fill(_pFake->Cells.begin(), _pFake->Cells.end(), 0xFF);
    if (_pFake->ChipClearsOther) std::fill(_pFake->Other.begin(), _pFake->Other.end(), 0xFF);
    return 0;
  }
  int Read(FlashModuleHandle*, uint32_t Addr, uint32_t NumBytes, void* pDest) override {
    _pFake->Calls.push_back(Call("Read", Addr, NumBytes));
    for (uint32_t i = 0; i < NumBytes; i++)
      static_cast<uint8_t*>(pDest)[i] = *Cell(Addr + i);
    return 0;
  }
  int BlankCheck(FlashModuleHandle*, uint32_t Addr, uint32_t NumBytes) override {
    _pFake->Calls.push_back(Call("BlankCheck", Addr, NumBytes));
    if (_pFake->CheckFails) return -1;
    for (uint32_t i = 0; i < NumBytes; i++) {
      if (*Cell(Addr + i) != 0xFF) return 1;
    }
    return 0;
  }
  int CRC(FlashModuleHandle*, uint32_t Addr, uint32_t NumBytes, const void* pCompare,
          uint32_t* pCRC) override {
    _pFake->Calls.push_back(Call("CRC", Addr, NumBytes));
    if (_pFake->CheckFails) return -1;
    *pCRC = 0;
    for (uint32_t i = 0; i < NumBytes; i++)
      *pCRC = CRC32_Update(*pCRC, Cell(Addr + i), 1);
    if (pCompare == nullptr) return 0;
    return *pCRC == CRC32_Update(0, pCompare, NumBytes) ? 0 : 1;
  }
  int Verify(FlashModuleHandle*, uint32_t Addr, uint32_t NumBytes, const void* pData,
             uint32_t* pMismatch) override {
    _pFake->Calls.push_back(Call("Verify", Addr, NumBytes));
    for (uint32_t i = 0; i < NumBytes; i++) {
      if (*Cell(Addr + i) != static_cast<const uint8_t*>(pData)[i]) {
        *pMismatch = Addr + i;
        return 1;
      }
    }
    return 0;
  }
  bool Offers(int Func) const override {
    switch (Func) {
    case FLASH_FUNC_READ:
      return true;
    case FLASH_FUNC_ERASE_CHIP:
      return _pFake->ChipErase;
    case FLASH_FUNC_BLANK_CHECK:
      return _pFake->BlankCheck;
    case FLASH_FUNC_CRC:
      return _pFake->CRC;
    case FLASH_FUNC_VERIFY:
      return _pFake->NativeVerify;
    default:
      return false;
    }
  }
};

class LogGUI : public NullGUI {
public:
  std::mutex Lock;
  std::string Log;
  ProgressDialogState State{};
  int Answer = -1; // of every question box; -1 its default
  std::vector<std::string> Questions;
  void ShowMsgBox(MsgBoxRequest* p) override {
    Questions.push_back(p->sText);
    p->Result = Answer >= 0 ? Answer : p->DefaultResult;
  }
  void AppendLog(const char* sLine) override {
    char ac[2048];
    APP_StripEscapes(ac, sizeof(ac), sLine);
    std::lock_guard<std::mutex> g(Lock);
    Log += ac;
  }
  ProgressDialogState* CreateProgressDlg(const char*, const char*, int) override { return &State; }
};

class ProgTest : public ::testing::Test {
protected:
  FakeFlash Fake;
  LogGUI Gui;
  FakeModule Module;
  FlashBank Bank{};
  FlashModuleHandle Handle{};
  APP_PROGRESS* pProgress = nullptr;

  void SetUp() override {
    _pFake = &Fake;
    APP_SetGUI(&Gui);
    APP_SetLogLevelSource([] { return 9; });
    Gui.State.pLock = SYS_MUTEX_Create(nullptr);
    pProgress = APP_ProgressCreate("test", 0);
    OPS_SetProgressForTest(pProgress);
    Fake.pDialog = &Gui.State;
    static OPS_TEST_FUNCS Funcs{};
    Funcs.pfGetCPUClock = [] { return _pFake->ClockHz; };
    Funcs.pfGetEraseInfo = _GetEraseInfo;
    OPS_SetTestFuncs(&Funcs);
    PROBE_SetEntry("XRELAYARM_ReadMem", reinterpret_cast<void*>(_ReadOther));
    Layout(64, 1024);
    APP_LogBegin("Test operation");
  }
  void TearDown() override {
    APP_LogEnd(nullptr);
    OPS_SetProgressForTest(nullptr);
    APP_ProgressDelete(&pProgress);
    OPS_SetTestFuncs(nullptr);
    PROBE_ResetEntries();
    SYS_MUTEX_Delete(&Gui.State.pLock);
    APP_SetGUI(nullptr);
    APP_SetLogLevelSource(nullptr);
    _pFake = nullptr;
  }
  // One region of equal sectors, all erased; the module as the fake's options say.
  void Layout(uint32_t NumSectors, uint32_t SectorSize) {
    Fake.aRegion[0] = SectorRegion{NumSectors, SectorSize, 0};
    Fake.Cells.assign(size_t(NumSectors) * SectorSize, 0xFF);
  }
  // The module offers what answers a blank check in that way.
  void AnswerBy(Answer a) {
    Fake.BlankCheck = a == Answer::BlankCheck;
    Fake.CRC = a == Answer::CRC;
  }
  void OpenBank(bool EmptyValueKnown = true) {
    Bank = FlashBank{};
    Bank.pModule = &Module;
    Bank.BaseAddr = Fake.Base;
    Bank.Size = uint32_t(Fake.Cells.size());
    Bank.EmptyValueKnown = EmptyValueKnown;
    Bank.EmptyValue = 0xFF;
    std::memcpy(Bank.aRegion, Fake.aRegion, sizeof(Bank.aRegion));
    Handle = FlashModuleHandle{};
    Handle.BankAddr = Bank.BaseAddr;
    Handle.BankSize = Bank.Size;
  }
  // Dirty runs of the data over the bank.
  void Runs(DataImage* pData, SECTOR_RUN_LIST* pList) {
    *pList = SECTOR_RUN_LIST{};
    ASSERT_EQ(OPS_DetermineDirtyRuns(&Bank, pData, pList, nullptr), 0);
  }
  // Erases the dirty runs of the range in the bank, as OPS_EraseRuns returns.
  int EraseRange(uint32_t Addr, uint32_t NumBytes, int EraseType, bool BlankCheckFirst = false);
  // Verifies the dirty runs of the data in the bank with a new request, as OPS_VerifyRuns
  // returns.
  int VerifyData(DataImage* pData, int VerifyType, OPS_REQUEST* pReq);
  // Reads the whole bank erased, then from its second byte with one byte written at 0x9001.
  void ReadRangeOfErasedAndWrittenBank();
  bool Logged(const std::string& s) { return Gui.Log.find(s) != std::string::npos; }
  // The per-bank step erasing the part of Ranges in the bank, as the erase operations ask it.
  int EraseStep(DataImage* pRanges, int EraseType, bool VerifyFollows = false) {
    OpenBank();
    OPS_REQUEST Req{};
    Req.pRanges = pRanges;
    Req.Erase = 1;
    Req.EraseType = uint8_t(EraseType);
    Req.VerifyFollows = VerifyFollows;
    Req.FirstFailAddr = -1;
    return OPS_BankStep(&Handle, &Bank, &Req, pRanges, nullptr);
  }
};

struct Image {
  DataImage* p = DATAIMAGE_Create();
  ~Image() { DATAIMAGE_Delete(p); }
  Image& Add(uint32_t Addr, const std::vector<uint8_t>& Bytes) {
    EXPECT_EQ(DATAIMAGE_AddData(p, Addr, uint32_t(Bytes.size()), Bytes.data()), 0);
    return *this;
  }
  Image& Range(uint32_t Addr, uint32_t NumBytes) {
    EXPECT_EQ(DATAIMAGE_AddData(p, Addr, NumBytes, nullptr), 0);
    return *this;
  }
};

struct RunList {
  SECTOR_RUN_LIST L{};
  ~RunList() { OPS_FreeRuns(&L); }
};

int ProgTest::EraseRange(uint32_t Addr, uint32_t NumBytes, int EraseType, bool BlankCheckFirst) {
  Image Data;
  Data.Range(Addr, NumBytes);
  RunList L;
  Runs(Data.p, &L.L);
  return OPS_EraseRuns(&Bank, &Handle, &L.L, EraseType, BlankCheckFirst);
}

int ProgTest::VerifyData(DataImage* pData, int VerifyType, OPS_REQUEST* pReq) {
  RunList L;
  Runs(pData, &L.L);
  *pReq = OPS_REQUEST{};
  pReq->FirstFailAddr = -1;
  return OPS_VerifyRuns(pReq, pData, &Handle, &Bank, &L.L, VerifyType);
}

} // namespace

// The piece of an erase follows the CPU clock, so that each call stays within its time-out
// (sector numbers and counts in hexadecimal).
TEST_F(ProgTest, ErasePiecesFollowTheClock) {
  struct Case {
    uint32_t Hz;
    std::vector<std::string> Calls;
  };
  for (const Case& c : {
           Case{8000000, {"EraseSectors 0 10", "EraseSectors 10 10"}}, // 0x10000: 16 sectors of 4 KB
           Case{0, {"EraseSectors 0 20"}},                             // not determined: 0x20000
           Case{12000000, {"EraseSectors 0 20"}},                      // 0x20000
           Case{3000000, {"EraseSectors 0 8", "EraseSectors 8 8", "EraseSectors 10 8", "EraseSectors 18 8"}},
       }) {
    SCOPED_TRACE(c.Hz);
    Fake.ClockHz = c.Hz;
    Fake.Calls.clear();
    Layout(32, 4096);
    OpenBank();
    ASSERT_EQ(EraseRange(Fake.Base, 32 * 4096, OPS_ERASE_SECTORS), 0);
    EXPECT_EQ(Fake.Calls, c.Calls);
  }
  EXPECT_TRUE(Logged("Erasing range 0x08000000 - 0x0800FFFF ( 16 Sectors, 64 KB)")) << Gui.Log;
}

// A sector larger than the piece is erased alone.
TEST_F(ProgTest, ASectorLargerThanThePieceIsErasedAlone) {
  Fake.ClockHz = 1000000; // pieces of 1 KB
  Layout(3, 4096);
  std::fill(Fake.Cells.begin(), Fake.Cells.end(), 0);
  OpenBank();
  ASSERT_EQ(EraseRange(Fake.Base, 3 * 4096, OPS_ERASE_SECTORS), 0);
  EXPECT_EQ(Fake.Calls,
            (std::vector<std::string>{"EraseSectors 0 1", "EraseSectors 1 1", "EraseSectors 2 1"}));
}

// Blank check first leaves blank pieces alone, by the module's blank check, its CRC or, where it
// offers neither, by reading. A piece that holds data is erased at once: one question per piece,
// no search for where its data begins. What the target can answer is not read over the link.
TEST_F(ProgTest, BlankCheckFirstSkipsBlankPieces) {
  for (Answer a : {Answer::Reading, Answer::BlankCheck, Answer::CRC}) {
    SCOPED_TRACE(Name(a));
    AnswerBy(a);
    Fake.ClockHz = 1000000; // one 1 KB sector per piece
    Layout(4, 1024);
    Fake.Calls.clear();
    Fake.Cells[2 * 1024 + 17] = 0x00; // only sector 2 holds anything
    OpenBank();
    ASSERT_EQ(EraseRange(Fake.Base, 4 * 1024, OPS_ERASE_SECTORS, true), 0);
    EXPECT_EQ(Fake.Count("EraseSectors"), 1u);
    EXPECT_EQ(Fake.Count("EraseSectors 2 1"), 1u);
    EXPECT_EQ(Fake.Count("BlankCheck"), a == Answer::BlankCheck ? 4u : 0u);
    EXPECT_EQ(Fake.Count("CRC"), a == Answer::CRC ? 4u : 0u);
    EXPECT_EQ(Fake.BytesRead(), a == Answer::Reading ? 4u * 1024 : 0u);
  }
}

TEST_F(ProgTest, ChipEraseFallsBackToSectorsWhenTheAlgorithmHasNone) {
  struct Case {
    bool ChipErase;
    std::vector<std::string> Calls;
  };
  for (const Case& c : {Case{true, {"EraseChip"}}, Case{false, {"EraseSectors 0 10"}}}) {
    SCOPED_TRACE(c.ChipErase);
    Fake.ChipErase = c.ChipErase;
    Fake.Calls.clear();
    Layout(16, 1024);
    OpenBank();
    // The bank data covers one sector; the fallback still erases the whole bank.
    ASSERT_EQ(EraseRange(Fake.Base + 0x800, 0x400, OPS_ERASE_CHIP), 0);
    EXPECT_EQ(Fake.Calls, c.Calls);
    EXPECT_EQ(Logged("Chip erase not supported for flash bank @ 0x08000000. Switched to sector erase"),
              !c.ChipErase);
  }
}

TEST_F(ProgTest, UnsupportedEraseTypeFails) {
  OpenBank();
  RunList L;
  EXPECT_LT(OPS_EraseRuns(&Bank, &Handle, &L.L, 2, false), 0);
  EXPECT_TRUE(Logged("Internal Error: Unsupported erase type selected.")) << Gui.Log;
  EXPECT_TRUE(Fake.Calls.empty());
}

TEST_F(ProgTest, CancelStopsBeforeTheNextPiece) {
  Fake.ClockHz = 1000000;
  Fake.CancelAfterCalls = 1;
  Layout(8, 1024);
  OpenBank();
  EXPECT_EQ(EraseRange(Fake.Base, 8 * 1024, OPS_ERASE_SECTORS), 0);
  EXPECT_EQ(Fake.Calls, (std::vector<std::string>{"EraseSectors 0 1"}));
  EXPECT_TRUE(OPS_IsCancelled());
}

// A module that stops at the cancel with a failure result has not failed: the step reports no
// error, so the operation ends with its cancel text rather than "Program failed".
TEST_F(ProgTest, CancelDuringProgramIsNoFailure) {
  Fake.ClockHz = 1000000;
  Fake.CancelAfterCalls = 1;
  Fake.FailOnCancel = true;
  Layout(8, 1024);
  OpenBank();
  Image Data;
  Data.Range(Fake.Base, 8 * 1024);
  OPS_REQUEST Req{};
  Req.pData = Data.p;
  Req.Program = true;
  Req.Verify = true;
  Req.FirstFailAddr = -1;
  EXPECT_LT(OPS_BankStep(&Handle, &Bank, &Req, Data.p, nullptr), 0);
  EXPECT_TRUE(OPS_IsCancelled());
  EXPECT_FALSE(Logged("Program failed")) << Gui.Log;
  EXPECT_EQ(APP_GetErrorCount(), 0) << Gui.Log;
  EXPECT_EQ(Fake.Count("Program"), 1u);
}

// Three bytes at the end of a bank make one whole sector, the rest the empty value.
TEST_F(ProgTest, ThreeBytesAtTheEndOfTheBankProgramOnePaddedSector) {
  OpenBank();
  Image Data;
  Data.Add(Fake.Base + 64 * 1024 - 3, {0xA1, 0xB2, 0xC3});
  RunList L;
  Runs(Data.p, &L.L);
  OPS_REQUEST Req{};
  Req.FirstFailAddr = -1;
  ASSERT_EQ(OPS_ProgramRuns(Data.p, &Req, &Handle, &Bank, &L.L), 0);
  EXPECT_EQ(Fake.Calls, (std::vector<std::string>{"Program 3F 1"}));
  std::vector<uint8_t> Want(1024, 0xFF);
  Want[1021] = 0xA1, Want[1022] = 0xB2, Want[1023] = 0xC3;
  EXPECT_EQ(std::vector<uint8_t>(Fake.Cells.end() - 1024, Fake.Cells.end()), Want);
  EXPECT_EQ(Req.BytesProgrammed, 1024);
  EXPECT_TRUE(Logged("Programming range 0x0800FC00 - 0x0800FFFF (  1 Sector, 1024 Bytes)")) << Gui.Log;
}

TEST_F(ProgTest, DirtyRunsJoinNeighboursAndBreakAtCleanSectors) {
  OpenBank();
  Image Data;
  Data.Add(Fake.Base + 0x3FF, {1, 2}).Add(Fake.Base + 0x1000, {3});
  RunList L;
  Runs(Data.p, &L.L);
  ASSERT_EQ(L.L.NumRuns, 2u);
  EXPECT_EQ(L.L.paRun[0].FirstSector, 0u);
  EXPECT_EQ(L.L.paRun[0].NumSectors, 2u);
  EXPECT_EQ(L.L.paRun[1].FirstSector, 4u);
  EXPECT_EQ(L.L.paRun[1].NumSectors, 1u);
  EXPECT_EQ(OPS_GetRunBytes(&L.L), 3u * 1024);
}

// Verify type 2 never asks the module for a CRC; a piece below 16 bytes is read back with type 1.
TEST_F(ProgTest, VerifyMethodByTypeAndPieceSize) {
  struct Case {
    int VerifyType;
    uint32_t SectorSize;
    size_t CRCs;
    size_t Reads;
  };
  for (const Case& c : {Case{1, 1024, 1, 0}, Case{2, 1024, 0, 1}, Case{1, 10, 0, 1}}) {
    Fake.NativeVerify = false;
    SCOPED_TRACE(testing::Message() << c.VerifyType << " " << c.SectorSize);
    Fake.CRC = true;
    Fake.Calls.clear();
    Layout(4, c.SectorSize);
    OpenBank();
    std::vector<uint8_t> Bytes(c.SectorSize, 0x5A);
    std::memcpy(Fake.Cells.data(), Bytes.data(), Bytes.size());
    Image Data;
    Data.Add(Fake.Base, Bytes);
    OPS_REQUEST Req;
    ASSERT_EQ(VerifyData(Data.p, c.VerifyType, &Req), 0) << Gui.Log;
    EXPECT_EQ(Fake.Count("CRC"), c.CRCs);
    EXPECT_EQ(Fake.Count("Read"), c.Reads);
    EXPECT_EQ(Req.TargetCRC, CRC32_Update(0, Bytes.data(), Bytes.size()));
  }
}

// The algorithm's own verify computes no CRC; the CRC of the success line is still that of
// the bytes verified.
TEST_F(ProgTest, NativeVerifyStillYieldsTheCRCOfTheData) {
  Fake.NativeVerify = true;
  Fake.CRC = true;
  OpenBank();
  std::vector<uint8_t> Bytes(2048, 0x6B);
  std::memcpy(Fake.Cells.data(), Bytes.data(), Bytes.size());
  Image Data;
  Data.Add(Fake.Base, Bytes);
  OPS_REQUEST Req;
  ASSERT_EQ(VerifyData(Data.p, OPS_VERIFY_CRC, &Req), 0) << Gui.Log;
  EXPECT_EQ(Fake.Count("Verify"), 1u);
  EXPECT_EQ(Fake.Count("CRC"), 0u);
  EXPECT_EQ(Req.TargetCRC, CRC32_Update(0, Bytes.data(), Bytes.size()));
  EXPECT_EQ(Req.ExpectedCRC, Req.TargetCRC);
}

// A changed byte fails with its address, whichever way the bytes are compared; the CRCs carry on
// from range to range, so that the CRC of two runs is the CRC of their bytes.
TEST_F(ProgTest, VerifyFindsTheFirstDifferingAddress) {
  struct Case {
    bool CRC;
    bool Native;
    int VerifyType;
    const char* sText;
  };
  for (const Case& c : {
           Case{true, false, 1, "Verification failed @ address 0x08001405 (CRC: 0x"},
           Case{false, false, 2, "Verification failed @ address 0x08001405\n"},
           Case{false, true, 1, "Failed to verify @ address 0x08001405"},
       }) {
    SCOPED_TRACE(c.sText);
    Gui.Log.clear();
    Fake.CRC = c.CRC;
    Fake.NativeVerify = c.Native;
    Layout(8, 1024);
    OpenBank();
    std::vector<uint8_t> Bytes(1024, 0x33);
    Image Data;
    Data.Add(Fake.Base, Bytes).Add(Fake.Base + 0x1400, Bytes);
    std::memcpy(&Fake.Cells[0], Bytes.data(), 1024);
    std::memcpy(&Fake.Cells[0x1400], Bytes.data(), 1024);
    Fake.Cells[0x1405] = 0x34;
    OPS_REQUEST Req;
    EXPECT_LT(VerifyData(Data.p, c.VerifyType, &Req), 0);
    EXPECT_TRUE(Logged(c.sText)) << Gui.Log;
    EXPECT_EQ(Req.FirstFailAddr, 0x08001405);
    if (!c.Native) {
      std::vector<uint8_t> Both(Bytes);
      Both.insert(Both.end(), Bytes.begin(), Bytes.end());
      EXPECT_EQ(Req.ExpectedCRC, CRC32_Update(0, Both.data(), Both.size()));
    }
  }
}

// An erased bank is blank-checked, never read; a stretch before the first byte that is not
// blank is filled the same way.
TEST_F(ProgTest, ReadRangeFillsBlankStretchesWithoutReadingThem) {
  for (Answer a : {Answer::BlankCheck, Answer::CRC}) {
    SCOPED_TRACE(Name(a));
    AnswerBy(a);
    Fake.Calls.clear();
    Layout(64, 1024);
    ReadRangeOfErasedAndWrittenBank();
  }
}

void ProgTest::ReadRangeOfErasedAndWrittenBank() {
  OpenBank();
  Image Erased;
  ASSERT_EQ(OPS_ReadRange(Erased.p, &Bank, &Handle, Fake.Base, Fake.Base + 0xFFFF), 0);
  EXPECT_EQ(Fake.Count("Read"), 0u);
  EXPECT_EQ(DATAIMAGE_GetNumRanges(Erased.p), 1u);
  EXPECT_EQ(DATAIMAGE_GetNumBytes(Erased.p), 0x10000u);
  uint8_t b = 0;
  EXPECT_EQ(DATAIMAGE_GetByte(Erased.p, Fake.Base + 0x8000, &b), 0);
  EXPECT_EQ(b, 0xFF);

  Fake.Cells[0x9001] = 0x42;
  Image Some;
  ASSERT_EQ(OPS_ReadRange(Some.p, &Bank, &Handle, Fake.Base + 1, Fake.Base + 0xFFFE), 0);
  EXPECT_EQ(DATAIMAGE_GetNumRanges(Some.p), 1u);
  EXPECT_EQ(DATAIMAGE_GetStartAddr(Some.p), Fake.Base) << "widened to whole words";
  EXPECT_EQ(DATAIMAGE_GetEndAddr(Some.p), Fake.Base + 0xFFFF);
  EXPECT_EQ(DATAIMAGE_GetByte(Some.p, Fake.Base + 0x9001, &b), 0);
  EXPECT_EQ(b, 0x42);
  ASSERT_GE(Fake.Count("Read"), 1u);
  for (const std::string& s : Fake.Calls) {
    // Only the word that holds the first byte that is not blank, and what follows it.
    if (s.rfind("Read", 0) == 0) {
      EXPECT_GE(std::stoul(s.substr(5), nullptr, 16), Fake.Base + 0x9000u) << s;
    }
  }
}

TEST_F(ProgTest, ReadRangeWithoutAnEmptyValueReadsEverything) {
  OpenBank(false);
  Image Out;
  ASSERT_EQ(OPS_ReadRange(Out.p, &Bank, &Handle, Fake.Base, Fake.Base + 0xFFFF), 0);
  EXPECT_EQ(Fake.Calls, (std::vector<std::string>{"Read 8000000 10000"}));
}

// The first byte that is not blank is found by halving the range on the target, so that only the
// stretch that one check covers (a word, or 16 bytes for a CRC) is read; the bytes before the
// first whole word are read as well.
TEST_F(ProgTest, BlankCheckRangeNamesTheFirstByteThatIsNotBlank) {
  struct Case {
    Answer By;
    uint64_t MaxRead; // of the range with data
  };
  for (const Case& c : {Case{Answer::Reading, 0x10000}, Case{Answer::BlankCheck, 4}, Case{Answer::CRC, 16}}) {
    SCOPED_TRACE(Name(c.By));
    AnswerBy(c.By);
    Fake.Calls.clear();
    Layout(64, 1024);
    Fake.Cells[0x2345] = 0x7E;
    OpenBank();
    uint32_t First = 0;
    uint8_t Value = 0;
    EXPECT_FALSE(
        OPS_BlankCheckRange(Fake.Base, &First, &Bank, &Handle, Fake.Base + 0xFFFF, 0xFF, &Value, false));
    EXPECT_EQ(First, Fake.Base + 0x2345);
    EXPECT_EQ(Value, 0x7E);
    EXPECT_LE(Fake.BytesRead(), c.MaxRead);
    Fake.Calls.clear();
    EXPECT_TRUE(OPS_BlankCheckRange(Fake.Base + 0x2346, &First, &Bank, &Handle, Fake.Base + 0xFFFF, 0xFF,
                                    &Value, false));
    EXPECT_EQ(Fake.BytesRead(), c.By == Answer::Reading ? 0x10000u - 0x2346 : 2u);
  }
}

// A blank check that fails on the target is no answer: the range is not called blank, and the
// error is told.
TEST_F(ProgTest, BlankCheckThatFailsOnTheTargetIsNoAnswer) {
  for (Answer a : {Answer::BlankCheck, Answer::CRC}) {
    SCOPED_TRACE(Name(a));
    AnswerBy(a);
    Fake.CheckFails = true;
    Gui.Log.clear();
    OpenBank();
    uint32_t First = 0;
    uint8_t Value = 0;
    EXPECT_FALSE(
        OPS_BlankCheckRange(Fake.Base, &First, &Bank, &Handle, Fake.Base + 0xFFFF, 0xFF, &Value, false));
    EXPECT_TRUE(Logged("Error while blank checking.")) << Gui.Log;
  }
}

// An erase that clears more than the sectors it is given (the boot memory: 4 sectors of 1 KB,
// one erase of 4 KB) erases whole units and says so; the sectors added that hold data are asked
// about, and No erases nothing.
TEST_F(ProgTest, EraseUnitsLargerThanTheSectors) {
  struct Case {
    const char* sName;
    uint32_t RangeAddr, RangeSize; // what the operation selects
    int DataSector;                // a sector holding data, or -1
    int Answer;                    // to a question: 0 Yes, 1 No
    int Result;                    // of the step: 0, or -1
    std::vector<std::string> Erases;
    bool Asked;
    bool DataKept;
  };
  for (const Case& c : {
           Case{"blank neighbours", 0x400, 0x400, -1, 1, 0, {"EraseSectors 0 4"}, false, false},
           Case{"whole unit selected", 0, 0x1000, 3, 1, 0, {"EraseSectors 0 4"}, false, false},
           Case{"data next door, No", 0x400, 0x400, 3, 1, -1, {}, true, true},
           Case{"data next door, Yes", 0x400, 0x400, 3, 0, 0, {"EraseSectors 0 4"}, true, false},
           Case{"second unit", 0x1400, 0x400, 3, 1, 0, {"EraseSectors 4 4"}, false, true},
       }) {
    SCOPED_TRACE(c.sName);
    Gui.Log.clear();
    Gui.Questions.clear();
    Gui.Answer = c.Answer;
    Fake.Calls.clear();
    Fake.EraseUnit = 0x1000;
    Layout(8, 1024);
    Fake.Cells[0x401] = 0x11; // the selected sector holds something to erase
    if (c.DataSector >= 0) Fake.Cells[size_t(c.DataSector) * 1024 + 7] = 0x22;
    Image Ranges;
    Ranges.Range(Fake.Base + c.RangeAddr, c.RangeSize);
    EXPECT_EQ(EraseStep(Ranges.p, OPS_ERASE_SECTORS), c.Result) << Gui.Log;
    std::vector<std::string> Erases;
    for (const std::string& Call : Fake.Calls)
      if (Call.rfind("Erase", 0) == 0) Erases.push_back(Call);
    EXPECT_EQ(Erases, c.Erases);
    EXPECT_EQ(!Gui.Questions.empty(), c.Asked) << Gui.Log;
    if (c.DataSector >= 0) {
      EXPECT_EQ(Fake.Cells[size_t(c.DataSector) * 1024 + 7] == 0x22, c.DataKept);
    }
    if (!c.Erases.empty()) {
      // The log names the range that the erase really cleared.
      uint32_t First = c.RangeAddr / 0x1000 * 0x1000;
      char ac[96];
      std::snprintf(ac, sizeof(ac), "Erasing range 0x%.8X - 0x%.8X (  4 Sectors, 4 KB)", Fake.Base + First,
                    Fake.Base + First + 0xFFF);
      EXPECT_TRUE(Logged(ac)) << Gui.Log;
    }
    if (c.Result < 0) {
      EXPECT_TRUE(
          Logged("Could not erase 0x08000000 - 0x08000FFF without erasing data at 0x08000C07 - 0x08000FFF"))
          << Gui.Log;
    }
  }
}

// A chip erase that clears another bank as well says so; when that bank holds data the
// operation was not given, it asks, and No erases only the bank's own sectors.
TEST_F(ProgTest, ChipEraseThatClearsAnotherBank) {
  struct Case {
    const char* sName;
    bool OtherHoldsData;
    bool OtherInRanges;
    int Answer;
    bool ChipErased;
    bool Asked;
  };
  for (const Case& c : {
           Case{"other bank blank", false, false, 1, true, false},
           Case{"other bank in the ranges", true, true, 1, true, false},
           Case{"data outside, No", true, false, 1, false, true},
           Case{"data outside, Yes", true, false, 0, true, true},
       }) {
    SCOPED_TRACE(c.sName);
    Gui.Log.clear();
    Gui.Questions.clear();
    Gui.Answer = c.Answer;
    Fake.Calls.clear();
    Fake.ChipClearsOther = true;
    Fake.Other.assign(0x1000, 0xFF);
    if (c.OtherHoldsData) Fake.Other[0x123] = 0x5A;
    Layout(16, 1024);
    Fake.Cells[0x800] = 0x01;
    Image Ranges;
    Ranges.Range(Fake.Base + 0x800, 0x400);
    if (c.OtherInRanges) Ranges.Range(Fake.OtherBase, 0x1000);
    EXPECT_EQ(EraseStep(Ranges.p, OPS_ERASE_CHIP), 0) << Gui.Log;
    EXPECT_EQ(Fake.Count("EraseChip"), c.ChipErased ? 1u : 0u);
    EXPECT_EQ(Fake.Count("EraseSectors 2 1"), c.ChipErased ? 0u : 1u);
    EXPECT_EQ(!Gui.Questions.empty(), c.Asked) << Gui.Log;
    EXPECT_EQ(Fake.Other[0x123] == 0x5A, c.OtherHoldsData && !c.ChipErased);
    EXPECT_TRUE(Logged("Chip erase of flash bank @ 0x08000000 also erases 0x1FFFE400 - 0x1FFFF3FF"))
        << Gui.Log;
    EXPECT_EQ(Fake.Cells[0x800], 0xFF);
  }
}

// Sectors that an erase leaves as they are (a protected area) while the module reports success
// fail the step, and the error names them.
TEST_F(ProgTest, SectorsThatKeepTheirDataAfterEraseAreNamed) {
  for (int EraseType : {OPS_ERASE_SECTORS, OPS_ERASE_CHIP}) {
    SCOPED_TRACE(EraseType);
    Gui.Log.clear();
    Fake.ChipErase = false; // the chip erase falls back to sectors, which skip the protected ones
    Fake.Protected = {2, 3, 5};
    Layout(8, 1024);
    for (uint32_t n : {1u, 2u, 3u, 5u})
      Fake.Cells[n * 1024 + 9] = 0x33;
    Image Ranges;
    Ranges.Range(Fake.Base, 8 * 1024);
    EXPECT_LT(EraseStep(Ranges.p, EraseType), 0);
    EXPECT_TRUE(Logged("Failed to erase 0x08000800 - 0x08000FFF, 0x08001400 - 0x080017FF")) << Gui.Log;
    EXPECT_TRUE(Logged("Erase failed")) << Gui.Log;
    EXPECT_EQ(Fake.Cells[1 * 1024 + 9], 0xFF);
  }
}

// Before a verify of the data's sectors follows, the check after the erase looks only at the
// sectors that verify does not compare: here a sector that the erase unit added.
TEST_F(ProgTest, TheCheckAfterEraseLeavesTheDataSectorsToTheVerify) {
  struct Case {
    bool VerifyFollows;
    const char* sFailed;
  };
  for (const Case& c :
       {Case{false, "Failed to erase 0x08000400 - 0x080007FF, 0x08000C00 - 0x08000FFF"},
        Case{true, "Failed to erase 0x08000C00 - 0x08000FFF: the flash still holds data there"}}) {
    SCOPED_TRACE(c.VerifyFollows);
    Gui.Log.clear();
    Gui.Answer = 0; // yes, the whole unit may be erased
    Fake.EraseUnit = 0x1000;
    Fake.Protected = {1, 3};
    Layout(8, 1024);
    Fake.Cells[1 * 1024 + 9] = Fake.Cells[3 * 1024 + 9] = 0x33;
    Image Ranges;
    Ranges.Range(Fake.Base + 0x400, 0x400);
    EXPECT_LT(EraseStep(Ranges.p, OPS_ERASE_SECTORS, c.VerifyFollows), 0);
    EXPECT_TRUE(Logged(c.sFailed)) << Gui.Log;
  }
}

// With SkipUnchanged the sectors that already hold the data are neither erased nor programmed,
// and the changed one is; an erase unit goes as a whole, compared by reading or by the CRC on
// the target, with or without an erase before programming.
TEST_F(ProgTest, UnchangedSectorsAreNeitherErasedNorProgrammed) {
  struct Case {
    const char* sName;
    bool Erase;
    uint32_t Unit;
    Answer By;
    bool Change; // a byte of sector 2 differs on the target
    std::vector<std::string> Calls;
    int Skipped;
  };
  const Case aCase[] = {
      {"sector erase, by reading", true, 0, Answer::Reading, true, {"EraseSectors 2 1", "Program 2 1"}, 3},
      {"sector erase, by CRC", true, 0, Answer::CRC, true, {"EraseSectors 2 1", "Program 2 1"}, 3},
      {"units of two sectors", true, 0x800, Answer::CRC, true, {"EraseSectors 2 2", "Program 2 2"}, 2},
      {"program alone", false, 0, Answer::CRC, true, {"Program 2 1"}, 3},
      {"program alone, units of two", false, 0x800, Answer::Reading, true, {"Program 2 2"}, 2},
      {"nothing changed", true, 0, Answer::CRC, false, {}, 4},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    Layout(64, 1024);
    Fake.EraseUnit = c.Unit;
    AnswerBy(c.By);
    std::vector<uint8_t> Bytes(0x1000);
    for (size_t i = 0; i < Bytes.size(); i++)
      Bytes[i] = uint8_t(i * 7);
    std::copy(Bytes.begin(), Bytes.end(), Fake.Cells.begin());
    if (c.Change) Fake.Cells[0x900] ^= 0xFF;
    Image Data;
    Data.Add(Fake.Base, Bytes);
    OpenBank();
    OPS_REQUEST Req{};
    Req.pRanges = Req.pData = Data.p;
    Req.Erase = c.Erase;
    Req.EraseType = OPS_ERASE_SECTORS;
    Req.Program = 1;
    Req.SkipUnchanged = 1;
    Req.FirstFailAddr = -1;
    Fake.Calls.clear();
    Gui.Log.clear();
    ASSERT_EQ(OPS_BankStep(&Handle, &Bank, &Req, Data.p, nullptr), 0) << Gui.Log;
    std::vector<std::string> Calls;
    for (const std::string& Call : Fake.Calls) {
      if (Call.rfind("EraseSectors", 0) == 0 || Call.rfind("Program", 0) == 0) Calls.push_back(Call);
    }
    EXPECT_EQ(Calls, c.Calls);
    EXPECT_EQ(Req.NumSkipped, c.Skipped);
    EXPECT_TRUE(Logged(std::to_string(c.Skipped) + " of 4 sectors already hold the data, skipped"))
        << Gui.Log;
    EXPECT_EQ(Logged("Start of flash programming"), !c.Calls.empty()) << Gui.Log;
    EXPECT_TRUE(std::equal(Bytes.begin(), Bytes.end(), Fake.Cells.begin()));
  }
}

// The first failure of a bank step is handed back with what failed and where: the records keep
// it. A failure the module reported has no text of its own (the module's errors say it); one the
// step found itself has its message. What fails after it (the step's own "... failed") leaves it.
TEST_F(ProgTest, TheFirstFailureOfABankStepSaysWhatFailedAndWhere) {
  struct Case {
    const char* sName;
    void (*pfBreak)(FakeFlash* p);
    int Code;
    int64_t Addr;
    const char* sText; // "": none
  } aCase[] = {
      {"erase", [](FakeFlash* p) { p->EraseFailsAt = 2; }, OPS_FAIL_ERASE, 0x08000000, ""},
      {"left data",
       [](FakeFlash* p) {
         p->Protected = {2};
         p->Cells[2 * 1024 + 7] = 0x00;
       },
       OPS_FAIL_NOT_ERASED, 0x08000807,
       "Failed to erase 0x08000800 - 0x08000BFF: the flash still holds data there"},
      {"program", [](FakeFlash* p) { p->ProgramFailsAt = 3; }, OPS_FAIL_PROGRAM, 0x08000000, ""},
      {"mismatch", [](FakeFlash* p) { p->StuckAt = 0x08000C05; }, OPS_FAIL_MISMATCH, 0x08000C05,
       "Verification failed @ address 0x08000C05"},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sName);
    Fake = FakeFlash{};
    Fake.pDialog = &Gui.State;
    Fake.ClockHz = 0; // one piece for the whole bank
    Layout(8, 1024);
    c.pfBreak(&Fake);
    OpenBank();
    std::vector<uint8_t> Bytes(4 * 1024, 0x5A);
    Image Data;
    Data.Add(Fake.Base, Bytes);
    OPS_FAILURE Failure;
    OPS_REQUEST Req{};
    Req.pRanges = Req.pData = Data.p;
    Req.Erase = Req.Program = Req.Verify = 1;
    Req.EraseType = OPS_ERASE_SECTORS;
    Req.VerifyType = OPS_VERIFY_READBACK;
    Req.FirstFailAddr = -1;
    Req.pFailure = &Failure;
    EXPECT_LT(OPS_BankStep(&Handle, &Bank, &Req, Data.p, nullptr), 0) << Gui.Log;
    EXPECT_EQ(Failure.Code, c.Code) << Gui.Log;
    EXPECT_EQ(Failure.Addr, c.Addr);
    EXPECT_EQ(Failure.Text.substr(0, std::strlen(c.sText)), c.sText);
    EXPECT_EQ(Failure.Text.empty(), c.sText[0] == 0) << Failure.Text;
    EXPECT_EQ(Failure.Step, "") << "the run names its steps";
  }
}
