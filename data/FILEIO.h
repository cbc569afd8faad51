/*
 * FILEIO - the application's whole-file routines: load a file (or a part) into memory, save
 * a buffer as a file, and the CRC of a file.
 *
 * Errors are reported through the message routing of the application core (APP_ErrorOut);
 * saving replaces the file atomically, so a failed save leaves the old file as it was.
 */
#pragma once

#include <cstdint>

// Reads NumBytes (-1: to the end of the file) from FileOffset into pBuffer when it holds them,
// else into a new buffer (tag "FILEIO_LoadFileEx(): temp. file buffer") that the caller then owns.
// The buffer, or null (a missing file is reported only with ReportMissing).
void* FILEIO_LoadFileEx(const char* sPath, uint64_t FileOffset, void* pBuffer, uint32_t BufferSize,
                        int64_t NumBytes, uint32_t* pNumBytesRead, bool ReportMissing);
int FILEIO_SaveFile(const char* sPath, const void* pData, uint32_t NumBytes); // 0, or -1 (reported)
int FILEIO_CalcFileCRC(const char* sPath, uint32_t* pCrc);                    // 0, or -1 (reported)
