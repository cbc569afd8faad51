/*
 * RECTEXT - reading window and hex digits of the record formats.
 */
#include "data/RECTEXT.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "data/DATAFILE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

// Reads record-format text through a window of at most RECTEXT_WINDOW_SIZE characters, turns pairs
// of hex digits into bytes, and formats bytes as hex for writers. RECTEXT_Open allocates the
// window and fills it with _Fill. Parsers call RECTEXT_Refill, which moves the unparsed tail to
// the front and reads more once fewer than RECTEXT_REFILL_MARGIN characters remain; RECTEXT_Close
// releases the file and the buffer. RECTEXT_ReadImage drives a format's RECTEXT_FORMAT callbacks
// record by record and reports the first error with its line. RECTEXT_ForEachPiece walks the
// image's data in ascending address order for writers. A NUL always follows the window's last
// character, so a lookup one past the text meets a non-digit.
static constexpr std::array<int8_t, 256> _MakeHexValues() {
  std::array<int8_t, 256> a{};
  // Every byte value starts as -1, so only '0'-'9', 'A'-'F' and 'a'-'f' get values; for example
  // 'c' and 'C' both map to 12.
  for (int i = 0; i < 256; i++)
    a[i] = -1;
  for (int i = 0; i < 10; i++)
    a['0' + i] = (int8_t)i;
  for (int i = 0; i < 6; i++) {
    a['A' + i] = (int8_t)(10 + i);
    a['a' + i] = (int8_t)(10 + i);
  }
  return a;
}
// Built at compile time and indexed by the character as an unsigned byte, which is why the readers
// cast each char to uint8_t before the lookup.
constexpr std::array<int8_t, 256> RECTEXT_aHexValue = _MakeHexValues();
constexpr char RECTEXT_acHexDigit[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

static void _Fill(RecTextWindow* p) {
  // Loops because one read may deliver fewer bytes than asked for; it stops once the window is
  // full or the file has ended.
  while (!p->AtEof && p->NumChars < RECTEXT_WINDOW_SIZE) {
    int n = SYS_FILE_Read(p->hFile, p->pText + p->NumChars, RECTEXT_WINDOW_SIZE - p->NumChars);
    // A negative result is remembered as a read failure but otherwise ends reading like end of
    // file, so the text read so far is still parsed; RECTEXT_ReadImage reports the failure only
    // when parsing found no other error.
    if (n < 0) p->ReadFailed = true;
    if (n <= 0) {
      p->AtEof = true;
      break;
    }
    p->NumChars += (uint32_t)n;
  }
  // This terminator is how parsers see the end of the window: a NUL at Pos >= NumChars.
  p->pText[p->NumChars] = 0;
}

int RECTEXT_Open(RecTextWindow* p, const char* sPath, char* sErr, int ErrSize) {
  // Zeroing first leaves Pos, NumChars and the flags at 0 and pText null on every return path.
  std::memset(p, 0, sizeof(*p));
  p->hFile = SYS_FILE_Open(sPath, SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (p->hFile < 0) {
    DATAFILE_FormatOpenError(sErr, ErrSize, sPath);
    return -1;
  }
  // One byte more than the window for the terminating NUL written by _Fill.
  p->pText = static_cast<char*>(SYS_MEM_Alloc(RECTEXT_WINDOW_SIZE + 1, "RECTEXT: text buffer"));
  if (p->pText == nullptr) {
    SYS_FILE_Close(p->hFile);
    p->hFile = -1;
    return -3;
  }
  _Fill(p);
  return 0;
}

void RECTEXT_Close(RecTextWindow* p) {
  if (p->hFile >= 0) SYS_FILE_Close(p->hFile);
  p->hFile = -1;
  SYS_MEM_Free(p->pText);
  p->pText = nullptr;
}

void RECTEXT_Refill(RecTextWindow* p) {
  // Example: NumChars 60000 and Pos 59500 give rest 500, below the margin of 1000, so those 500
  // characters move to the front and up to 59500 more are read behind them.
  uint32_t rest = p->NumChars - p->Pos;
  // After end of file there is nothing more to read, and with at least the margin left every
  // record still fits.
  if (p->AtEof || rest >= RECTEXT_REFILL_MARGIN) return;
  // memmove because the source and the destination can overlap inside the same buffer.
  std::memmove(p->pText, p->pText + p->Pos, rest);
  p->NumChars = rest;
  p->Pos = 0;
  _Fill(p);
}

// Both digits of every byte value, so that a byte costs one lookup and one 2-byte store.
static constexpr std::array<std::array<char, 2>, 256> _MakeHexPairs() {
  std::array<std::array<char, 2>, 256> a{};
  for (int i = 0; i < 256; i++)
    a[i] = {RECTEXT_acHexDigit[i >> 4], RECTEXT_acHexDigit[i & 0xF]};
  return a;
}
static constexpr std::array<std::array<char, 2>, 256> _aHexPair = _MakeHexPairs();

char* RECTEXT_PutHex(char* pDest, const uint8_t* pBytes, uint32_t NumBytes) {
  for (uint32_t i = 0; i < NumBytes; i++)
    std::memcpy(pDest + 2 * i, _aHexPair[pBytes[i]].data(), 2);
  return pDest + 2 * NumBytes;
}

char RECTEXT_Printable(char c) {
  // Only 0x20 to 0x7E pass, so a tab (0x09) or a byte above 0x7E shows as '?'.
  return (c >= 0x20 && c < 0x7F) ? c : '?';
}

void RECTEXT_ReportLineError(DataFileMsgFunc* pfMsg, void* pContext, uint32_t LineIndex, const char* sError) {
  if (pfMsg == nullptr) return;
  char ac[256];
  UTIL_sprintf(ac, sizeof(ac), "Error in line %d: %s", (int)(LineIndex + 1), sError);
  pfMsg(pContext, 2, ac);
}

// The common case: the whole record lies in the window and every digit is good. The digits are
// checked together after the loop; false sends the record to the careful loop below, which
// finds the offending character.
static bool _ReadBytesFast(const RecTextWindow* pWin, uint32_t* pPos, uint8_t* pDest, uint32_t NumFixed,
                           uint8_t* pSum) {
  const uint8_t* t = reinterpret_cast<const uint8_t*>(pWin->pText) + *pPos;
  // 64-bit so that the later comparison with 2 * numBytes cannot overflow.
  uint64_t avail = pWin->NumChars - *pPos;
  if (avail < 2) return false;
  int hi = RECTEXT_aHexValue[t[0]], lo = RECTEXT_aHexValue[t[1]];
  // ORing the two values is negative exactly when either lookup gave -1.
  if ((hi | lo) < 0) return false;
  // The count byte is the first of the numBytes bytes; with NumFixed 1 and count 0x13 numBytes is
  // 20, which needs 40 characters.
  uint32_t numBytes = NumFixed + (uint32_t)(hi << 4 | lo);
  if (2ull * numBytes > avail) return false;
  int bad = 0;
  unsigned sum = 0;
  for (uint32_t i = 0; i < numBytes; i++) {
    int h = RECTEXT_aHexValue[t[2 * i]], l = RECTEXT_aHexValue[t[2 * i + 1]];
    // The sign bits of every lookup gather in bad, so the loop has no branch per digit and a
    // single test after it decides.
    bad |= h | l;
    pDest[i] = (uint8_t)(h << 4 | l);
    sum += pDest[i];
  }
  // On a bad digit pDest may be partly written, but *pPos and *pSum stay untouched and the careful
  // loop reads the record again from the same place.
  if (bad < 0) return false;
  *pPos += 2 * numBytes;
  *pSum = (uint8_t)sum;
  return true;
}

const char* RECTEXT_ReadBytes(RecTextWindow* pWin, uint32_t* pPos, uint8_t* pDest, uint32_t NumFixed,
                              uint8_t* pSum) {
  if (_ReadBytesFast(pWin, pPos, pDest, NumFixed, pSum)) return nullptr;
  const char* t = pWin->pText;
  uint32_t pos = *pPos;
  // Starts at 1 so that the loop reads the count first; at i == 0 the limit is widened to NumFixed
  // plus the count.
  uint32_t numBytes = 1; // the count decides how many bytes follow
  uint8_t sum = 0;
  for (uint32_t i = 0; i < numBytes; i++) {
    int hi = RECTEXT_aHexValue[(uint8_t)t[pos]];
    // The second digit is read only when the first is good; it can be at most the NUL behind the
    // window, never beyond it.
    int lo = hi < 0 ? -1 : RECTEXT_aHexValue[(uint8_t)t[pos + 1]];
    if (lo < 0) {
      pWin->Pos = pos;
      // A failing pair that runs into the NUL at the window's end while the file goes on means the
      // window cut the record, so RECTEXT_TOO_LONG; any other failure is a bad character. Pos is
      // left at the start of the failing pair.
      return (pos + (hi >= 0) >= pWin->NumChars && !pWin->AtEof) ? RECTEXT_TOO_LONG
                                                                 : "Expected Hex character : 0..9, A..F";
    }
    pos += 2;
    pDest[i] = (uint8_t)(hi << 4 | lo);
    if (i == 0) numBytes = NumFixed + pDest[0];
    // Adds modulo 256, matching the uint8_t sum of the fast path.
    sum = (uint8_t)(sum + pDest[i]);
  }
  *pPos = pos;
  *pSum = sum;
  return nullptr;
}

int RECTEXT_ReadImage(DataImage* pImage, const char* sPath, DataFileMsgFunc* pfMsg, void* pContext,
                      const RECTEXT_FORMAT* pFormat, void* pState) {
  // Locking may fail; the image is then read anyway, and only a lock actually taken is released
  // later.
  bool locked = DATAIMAGE_Lock(pImage) == 0;
  RecTextWindow w;
  char acErr[600];
  acErr[0] = 0;
  int r = RECTEXT_Open(&w, sPath, acErr, sizeof(acErr));
  if (r == -1) {
    if (pfMsg) pfMsg(pContext, 2, acErr);
    // The change counter is reset on this early return as well, as on the normal path.
    DATAIMAGE_SetChangeCounter(pImage, 0);
    if (locked) DATAIMAGE_Unlock(pImage);
    return RECTEXT_ERR_OPEN;
  }
  uint32_t line = 0;
  const char* sError = nullptr;
  char acError[128];
  int result = 0;
  // An allocation failure sets the error here, so the record loop is skipped and the error is
  // still reported with its line.
  if (r == -3) {
    sError = pFormat->sNoMemory;
    result = RECTEXT_ERR_MEMORY;
  } else if (w.pText[0] != pFormat->cStart) {
    sError = pFormat->sWrongFormat;
    result = RECTEXT_ERR_FORMAT;
  }
  uint32_t lastRecordLine = 0;
  while (sError == nullptr) {
    pFormat->pfSkipSpace(&w, &line);
    char c = w.pText[w.Pos];
    // After pfSkipSpace a NUL at the window's end means the whole file has been parsed; an
    // end-of-file character 0x1A ends reading just as well.
    if ((c == 0 && w.Pos >= w.NumChars) || c == 0x1A) break;
    // Kept for the missing-end-record message, which names the line where the last record started.
    lastRecordLine = line;
    sError = pFormat->pfParseRecord(&w, &line, pImage, pState, acError, sizeof(acError));
  }
  if (sError == nullptr && w.ReadFailed) sError = "Could not read file.";
  // A memory or format result set before the loop is kept; any other error counts as syntax.
  if (sError && result == 0) result = RECTEXT_ERR_SYNTAX;
  if (sError) RECTEXT_ReportLineError(pfMsg, pContext, line, sError);
  // Only a file read without error is checked for its end record, which the format's parser marks
  // in the window.
  if (result == 0 && !w.SawEndRecord) {
    char acFlaw[640];
    UTIL_sprintf(acFlaw, sizeof(acFlaw),
                 "data file [%s] has no end record (last line read: %d), it may have been cut short", sPath,
                 (int)(lastRecordLine + 1));
    DATAIMAGE_SetFlaw(pImage, acFlaw);
    if (pfMsg) {
      // The stored flaw begins with lower-case "data"; the warning shows the same text with a
      // capital 'D'.
      acFlaw[0] = 'D';
      pfMsg(pContext, 1, acFlaw);
    }
  }
  RECTEXT_Close(&w);
  // The change counter is always reset after reading, whether or not data was added.
  DATAIMAGE_SetChangeCounter(pImage, 0);
  if (locked) DATAIMAGE_Unlock(pImage);
  return result;
}

void RECTEXT_ForEachPiece(DataImage* pImage, uint32_t MaxPiece, bool Split64K,
                          void (*pfPiece)(void* pUser, uint32_t Addr, const uint8_t* pData,
                                          uint32_t NumBytes),
                          void* pUser) {
  // One block search per 64 KB gives the same pieces as searching MaxPiece bytes at a time.
  std::vector<uint8_t> buf(0x10000);
  uint64_t addr = 0;
  // 64-bit so that a block ending at 0xFFFFFFFF advances addr to 0x100000000 and ends the loop
  // instead of wrapping to 0.
  while (addr <= 0xFFFFFFFFull) {
    uint32_t blockAddr = 0;
    uint32_t len = DATAIMAGE_GetBlock(pImage, (uint32_t)addr, 0xFFFFFFFF, 0, 0xFF, buf.data(), nullptr,
                                      &blockAddr, 0x10000, 0, 0);
    // A length of 0 means no data is left at or above addr.
    if (len == 0) break;
    for (uint32_t done = 0; done < len;) {
      uint32_t a = blockAddr + done;
      // Pieces are cut from the fetched block, so the last piece of each block may be shorter than
      // MaxPiece.
      uint32_t n = std::min<uint32_t>(MaxPiece, len - done);
      uint32_t offset = a & 0xFFFF;
      // Example: a = 0x1FFF0 with n = 32 gives offset 0xFFF0, so n shrinks to 16 and the next
      // piece starts at 0x20000.
      if (Split64K && offset + n > 0x10000) n = 0x10000 - offset;
      pfPiece(pUser, a, buf.data() + done, n);
      done += n;
    }
    // Continues behind the block just handed out, skipping any gap before the next data.
    addr = (uint64_t)blockAddr + len;
  }
}
