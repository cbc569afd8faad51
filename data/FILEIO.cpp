/*
 * FILEIO - file routines on top of SYS_FILE with the texts of the data-file readers.
 */
#include "data/FILEIO.h"

#include <algorithm>

#include "core/APP_Log.h"
#include "data/CRC32.h"
#include "data/DATAFILE.h"
#include "sys/SYS.h"
#include "sys/UTIL.h"

// Formats the path and verb through APP_FormatFileError into a 1024-character text and reports it
// through APP_ErrorOut; the save and CRC routines use it.
static void _ReportFileError(const char* sPath, const char* sVerb) {
  char ac[1024];
  APP_FormatFileError(sPath, sVerb, ac, sizeof(ac));
  APP_ErrorOut(ac);
}

void* FILEIO_LoadFileEx(const char* sPath, uint64_t FileOffset, void* pBuffer, uint32_t BufferSize,
                        int64_t NumBytes, uint32_t* pNumBytesRead, bool ReportMissing) {
  // Cleared first, so every failure path leaves the count at 0.
  if (pNumBytesRead) *pNumBytesRead = 0;
  if (sPath == nullptr || sPath[0] == 0) {
    APP_ErrorOut("Unable to open file. No filename specified.");
    return nullptr;
  }
  int hFile = SYS_FILE_Open(sPath, SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (hFile < 0) {
    // A missing file is reported only with ReportMissing; every other open failure is always
    // reported.
    if (SYS_GetLastError() != SYS_ERR_FILE_NOT_FOUND || ReportMissing) {
      char ac[1024];
      DATAFILE_FormatOpenError(ac, sizeof(ac), sPath);
      APP_ErrorOut(ac);
    }
    return nullptr;
  }
  int64_t size = SYS_FILE_GetSize64(hFile);
  uint64_t want = 0;
  // To the end of the file: for example, a size of 100 and an offset of 30 give 70 bytes, and an
  // offset at or past the end gives 0.
  if (NumBytes < 0) {
    want = (size > (int64_t)FileOffset) ? (uint64_t)size - FileOffset : 0;
  } else {
    want = (uint64_t)NumBytes;
  }
  // More than 0xFFFFFFFF bytes is refused because the buffer size and the byte count are 32-bit.
  if (size < 0 || want > 0xFFFFFFFFull || SYS_FILE_Seek(hFile, (int64_t)FileOffset, 0) < 0) {
    APP_ErrorOutf("Could not open file [%s]\nFailed to read data!", sPath);
    SYS_FILE_Close(hFile);
    return nullptr;
  }
  void* pDest = pBuffer;
  bool allocated = false;
  // The caller's buffer is used only when it holds all the bytes. At least 1 byte is allocated, so
  // a read of 0 bytes still returns a buffer, which the caller owns.
  if (pDest == nullptr || BufferSize < want) {
    pDest = SYS_MEM_Alloc(want ? (size_t)want : 1, "FILEIO_LoadFileEx(): temp. file buffer");
    if (pDest == nullptr) {
      APP_ErrorOutf("Could not open file [%s]\nUnable to create file buffer!", sPath);
      SYS_FILE_Close(hFile);
      return nullptr;
    }
    allocated = true;
  }
  uint64_t got = 0;
  while (got < want) {
    int n = SYS_FILE_Read(hFile, static_cast<uint8_t*>(pDest) + got,
                          (uint32_t)std::min<uint64_t>(want - got, 0x40000000));
    if (n <= 0) break;
    got += (uint64_t)n;
  }
  SYS_FILE_Close(hFile);
  if (got != want) {
    APP_ErrorOutf("Could not open file [%s]\nFailed to read data!", sPath);
    // Only a buffer allocated here is freed; the caller's buffer is left to the caller.
    if (allocated) SYS_MEM_Free(pDest);
    return nullptr;
  }
  if (pNumBytesRead) *pNumBytesRead = (uint32_t)got;
  return pDest;
}

int FILEIO_SaveFile(const char* sPath, const void* pData, uint32_t NumBytes) {
  if (sPath == nullptr || sPath[0] == 0 || pData == nullptr || NumBytes == 0) {
    APP_ErrorOut("Unable to save file. No filename specified.");
    return -1;
  }
  SYS_ATOMIC_FILE f;
  if (SYS_FILE_BeginReplace(&f, sPath) != 0) {
    _ReportFileError(sPath, "save");
    return -1;
  }
  // The data goes to the replacement file. Aborting it leaves the existing file unchanged, and
  // only the commit replaces it.
  if (SYS_FILE_Write(f.hFile, pData, NumBytes) != (int)NumBytes) {
    SYS_FILE_AbortReplace(&f);
    APP_ErrorOutf("Could not save file [%s]\nFailed to write data!", sPath);
    return -1;
  }
  if (SYS_FILE_CommitReplace(&f) != 0) {
    APP_ErrorOutf("Could not save file [%s]\nFailed to write data!", sPath);
    return -1;
  }
  return 0;
}

int FILEIO_CalcFileCRC(const char* sPath, uint32_t* pCrc) {
  if (pCrc) *pCrc = 0;
  int hFile = SYS_FILE_Open(sPath, SYS_FILE_FLAG_READ | SYS_FILE_FLAG_SHARE_READ);
  if (hFile < 0) {
    _ReportFileError(sPath, "open");
    return -1;
  }
  // The file is read in 64 KB blocks. The CRC starts at 0 and is fed through CRC32_Update. A
  // failed allocation returns -1 without a report.
  uint8_t* pBuf = static_cast<uint8_t*>(SYS_MEM_Alloc(0x10000, "APP: file CRC buffer"));
  if (pBuf == nullptr) {
    SYS_FILE_Close(hFile);
    return -1;
  }
  uint32_t crc = 0;
  int r = 0;
  for (;;) {
    int n = SYS_FILE_Read(hFile, pBuf, 0x10000);
    if (n < 0) {
      APP_ErrorOutf("Could not read file [%s]\nFailed to read data!", sPath);
      r = -1;
      break;
    }
    if (n == 0) break;
    crc = CRC32_Update(crc, pBuf, (size_t)n);
  }
  SYS_MEM_Free(pBuf);
  SYS_FILE_Close(hFile);
  if (r == 0 && pCrc) *pCrc = crc;
  return r;
}
