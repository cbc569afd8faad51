/*
 * SREC - record parser on the reading window, and the record writer.
 */
#include "data/SREC.h"

#include "data/OUTFILE.h"
#include "data/RECTEXT.h"
#include "sys/UTIL.h"

namespace {

// Address bytes of each record type; S4 has no defined layout.
const int _aAddrLen[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// Reads and writes Motorola S-records on top of RECTEXT. SREC_Read passes _Format to
// RECTEXT_ReadImage, which calls _SkipSpace before each record and then _ParseRecord. _ParseRecord
// decodes count, address, data and checksum with RECTEXT_ReadBytes, adds S1 to S3 data to the
// image and marks the window when it meets S7, S8 or S9. SREC_Write lets OUTFILE_SaveImage call
// _WriteBody, which sends the image in 32-byte pieces through _PutPiece to _PutRecord and then
// writes the closing S9 record.
void _SkipSpace(RecTextWindow* pWin, uint32_t* pLine) {
  RecTextWindow& w = *pWin;
  const char* t = w.pText;
  for (;;) {
    // Checked before every character, so whatever follows the blanks always has at least the
    // margin of text in the window.
    if (w.NumChars - w.Pos < RECTEXT_REFILL_MARGIN) RECTEXT_Refill(&w);
    char c = t[w.Pos];
    // Only '\n' counts a line, so CR LF and LF endings give the same line numbers.
    if (c == '\n') {
      (*pLine)++;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      // Also returns on the terminating NUL, which the callers then test for the end of the file.
      return;
    }
    w.Pos++;
  }
}

void _PutRecord(OutFile* pFile, char Type, uint32_t Addr, int AddrLen, const uint8_t* pData,
                uint32_t NumBytes) {
  uint8_t ab[1 + 4 + 255];
  uint32_t n = 0;
  // The count covers address, data and checksum: a 2-byte address with 32 data bytes gives 0x23.
  ab[n++] = (uint8_t)(AddrLen + NumBytes + 1);
  for (int i = AddrLen - 1; i >= 0; i--)
    ab[n++] = (uint8_t)(Addr >> (8 * i));
  for (uint32_t i = 0; i < NumBytes; i++)
    ab[n++] = pData[i];
  uint8_t sum = 0;
  for (uint32_t i = 0; i < n; i++)
    sum = (uint8_t)(sum + ab[i]);
  // The checksum is the one's complement of the sum of count, address and data; the closing record
  // sums to 3 and so ends in FC.
  ab[n++] = (uint8_t)~sum;
  // Two characters for 'S' and the type, two per byte including the checksum, and two for CR LF.
  char* p = OUTFILE_Reserve(pFile, 2 + 2 * n + 2);
  char* q = p;
  *q++ = 'S';
  *q++ = Type;
  q = RECTEXT_PutHex(q, ab, n);
  *q++ = '\r';
  *q++ = '\n';
  OUTFILE_Commit(pFile, (uint32_t)(q - p));
}

void _PutPiece(void* pUser, uint32_t Addr, const uint8_t* pData, uint32_t NumBytes) {
  OutFile* pFile = static_cast<OutFile*>(pUser);
  uint32_t last = Addr + NumBytes - 1;
  // Chosen by the last byte's address: 32 bytes at 0xFFF0 end at 0x1000F, so they go into an S2
  // record.
  if (last <= 0xFFFF) {
    _PutRecord(pFile, '1', Addr, 2, pData, NumBytes);
  } else if (last <= 0xFFFFFF) {
    _PutRecord(pFile, '2', Addr, 3, pData, NumBytes);
  } else {
    _PutRecord(pFile, '3', Addr, 4, pData, NumBytes);
  }
}

// Records of 32 bytes with the shortest address that holds their last byte.
void _WriteBody(DataImage* pImage, OutFile* pFile, void*) {
  RECTEXT_ForEachPiece(pImage, 32, false, _PutPiece, pFile);
  // Address 0 and no data give the fixed line S9030000FC.
  _PutRecord(pFile, '9', 0, 2, nullptr, 0);
}

// One record from 'S' to its last byte.
const char* _ParseRecord(RecTextWindow* pWin, uint32_t* pLine, DataImage* pImage, void*, char* sError,
                         int ErrSize) {
  if (pWin->pText[pWin->Pos] != 'S') return "Unexpected character";
  pWin->Pos++;
  // Blanks, and even line ends, are allowed between 'S' and the type digit.
  _SkipSpace(pWin, pLine);
  char c = pWin->pText[pWin->Pos];
  // A NUL at a cut window means the record did not fit into the window rather than a wrong
  // character.
  if (c < '0' || c > '9') return (c == 0 && RECTEXT_IsCut(pWin)) ? RECTEXT_TOO_LONG : "Unexpected character";
  int type = c - '0';
  uint32_t pos = pWin->Pos + 1;
  uint8_t abRec[1 + 255];
  uint8_t sum;
  // With NumFixed 1, abRec[0] receives the count and abRec[1..count] the bytes behind it, the last
  // of which is the checksum.
  if (const char* s = RECTEXT_ReadBytes(pWin, &pos, abRec, 1, &sum)) return s; // the count, then its bytes
  pWin->Pos = pos;
  uint32_t count = abRec[0];
  // The count must leave room for the address and one checksum byte; the explicit 0 test covers
  // S4, whose address length is 0.
  if (count == 0 || (int)count < _aAddrLen[type] + 1) { // no room for the address and the checksum
    UTIL_sprintf(sError, ErrSize, "Record count 0x%.2X too small for the address of an S%d record", count,
                 type);
    return sError;
  }
  // The sum includes the stored checksum, so every valid record sums to 0xFF: S9030000FC gives 3 +
  // 0 + 0 + 0xFC.
  if (sum != 0xFF) {
    uint8_t found = abRec[count];
    UTIL_sprintf(sError, ErrSize, "Checksum error! Checksum in file: 0x%.2X, checksum calculated 0x%.2X",
                 (unsigned)found, (unsigned)(uint8_t) ~(uint8_t)(sum - found));
    return sError;
  }
  if (type >= 1 && type <= 3) {
    int addrLen = _aAddrLen[type];
    uint32_t addr = 0;
    for (int i = 0; i < addrLen; i++)
      addr = addr << 8 | abRec[1 + i];
    // Count less the checksum and the address: an S1 record with count 0x13 carries 16 data bytes.
    uint32_t n = count - 1 - (uint32_t)addrLen;
    // The last data byte may sit at 0xFFFFFFFF but not beyond it.
    if ((uint64_t)addr + n > 0x100000000ull) return "Data beyond address 0xFFFFFFFF";
    if (DATAIMAGE_AddData(pImage, addr, n, abRec + 1 + addrLen) < 0) return "Areas overlap";
  } else if (type >= 7) {
    // Only marks the end: parsing goes on, and records after it are still read.
    pWin->SawEndRecord = true; // S7, S8, S9: the termination records
  }
  return nullptr;
}

// Start character, the two texts for no memory and a wrong first character, then the blank skipper
// and the record parser.
const RECTEXT_FORMAT _Format = {'S', "Malloc problem", "Not a mot file", _SkipSpace, _ParseRecord};

} // namespace

// The codes must match, because SREC_Read returns the result of RECTEXT_ReadImage unchanged.
static_assert((int)SREC_ERR_OPEN == (int)RECTEXT_ERR_OPEN &&
              (int)SREC_ERR_MEMORY == (int)RECTEXT_ERR_MEMORY &&
              (int)SREC_ERR_NOT_SREC == (int)RECTEXT_ERR_FORMAT &&
              (int)SREC_ERR_SYNTAX == (int)RECTEXT_ERR_SYNTAX);

int SREC_Read(DataImage* pImage, const char* sPath, DataFileMsgFunc* pfMsg, void* pContext) {
  return RECTEXT_ReadImage(pImage, sPath, pfMsg, pContext, &_Format, nullptr);
}

int SREC_Write(DataImage* pImage, const char* sPath, DataFileMsgFunc* pfMsg, void* pContext) {
  return OUTFILE_SaveImage(pImage, sPath, _WriteBody, nullptr, pfMsg, pContext);
}
