/*
 * SYS - system services on Linux: POSIX files, pthreads, CLOCK_MONOTONIC and a settings-store
 * file in place of the registry.
 */
#include "sys/SYS.h"
#include "sys/UTIL.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

/*********************************************************************
 * Memory
 */
namespace {

// Every block starts with this header; the live blocks form a list so that their owners can
// be reported. 32 bytes keep the user part aligned for any type.
struct alignas(16) BlockHeader {
  BlockHeader* pPrev;
  BlockHeader* pNext;
  const char* sTag;
  size_t NumBytes;
};
// The header holds two pointers, a pointer and a size_t; on a 64-bit target that is 32 bytes, a
// multiple of the 16-byte alignment, so the user part at p + 1 starts exactly 32 bytes after the
// pointer malloc gave.
static_assert(sizeof(BlockHeader) == 32);

// A function-local static is built on first use, so an allocation made while other units are still
// being initialised finds a constructed lock.
std::mutex& MemLock() {
  static std::mutex m;
  return m;
}
// Head of the doubly linked list of live blocks; _Link pushes at the front, so the newest block
// comes first. Changed only while MemLock is held.
BlockHeader* _pFirstBlock;
// Set by SYS_SetAllocFailureHandler; called after the message has gone to stderr. Null means no
// handler.
void (*_pfAllocFailure)(const char* sTitle, const char* sText);

// Pushes p at the front of the list in constant time, taking MemLock itself.
void _Link(BlockHeader* p) {
  std::lock_guard<std::mutex> g(MemLock());
  p->pPrev = nullptr;
  p->pNext = _pFirstBlock;
  if (_pFirstBlock) _pFirstBlock->pPrev = p;
  _pFirstBlock = p;
}

// Takes no lock: the caller must hold MemLock. Example: for A <-> B <-> C, unlinking B sets
// A.pNext = C and C.pPrev = A; unlinking the head A moves _pFirstBlock to B.
void _Unlink(BlockHeader* p) {
  if (p->pPrev) {
    p->pPrev->pNext = p->pNext;
  } else {
    _pFirstBlock = p->pNext;
  }
  if (p->pNext) p->pNext->pPrev = p->pPrev;
}

void* _Alloc(size_t NumBytes, const char* sTag) {
  // The header plus NumBytes must fit in a size_t, or the sum would wrap. For example, SIZE_MAX -
  // 8 would wrap to 23 bytes, so such a request is refused and takes the failure path.
  void* pRaw =
      (NumBytes <= SIZE_MAX - sizeof(BlockHeader)) ? std::malloc(sizeof(BlockHeader) + NumBytes) : nullptr;
  if (pRaw == nullptr) {
    char ac[128];
    UTIL_sprintf(ac, sizeof(ac), "Failed to allocate 0x%.8X bytes of memory!", (unsigned)NumBytes);
    std::fprintf(stderr, "Error: %s\n", ac);
    if (_pfAllocFailure) _pfAllocFailure("Error", ac);
    return nullptr;
  }
  BlockHeader* p = static_cast<BlockHeader*>(pRaw);
  p->sTag = sTag;
  p->NumBytes = NumBytes;
  _Link(p);
  // Hands out the address just past the header; SYS_MEM_Free and SYS_MEM_Realloc step back one
  // header from it to find the block again.
  return p + 1;
}

} // namespace

void* SYS_MEM_Alloc(size_t NumBytes, const char* sTag) {
  // A null tag becomes "<no tag>", so the strcmp in SYS_MEM_CountBlocks never meets a null
  // pointer.
  return _Alloc(NumBytes, sTag ? sTag : "<no tag>");
}

void* SYS_MEM_AllocNoTag(size_t NumBytes) {
  return _Alloc(NumBytes, "<no tag>");
}

// p must come from SYS_MEM_Alloc, SYS_MEM_AllocNoTag or SYS_MEM_Realloc, because the header is
// read just before it. Null is accepted and gives 0.
int SYS_MEM_Free(void* p) {
  if (p == nullptr) return 0;
  BlockHeader* pBlock = static_cast<BlockHeader*>(p) - 1;
  {
    std::lock_guard<std::mutex> g(MemLock());
    _Unlink(pBlock);
  }
  // The free happens outside the lock: once unlinked, no list walk can reach the block.
  std::free(pBlock);
  return 0;
}

void* SYS_MEM_Realloc(void* p, size_t NumBytes) {
  // A null block makes this an untagged allocation.
  if (p == nullptr) return SYS_MEM_AllocNoTag(NumBytes);
  // The same overflow guard as in _Alloc; on refusal the caller's block is unchanged and still
  // listed.
  if (NumBytes > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  BlockHeader* pOld = static_cast<BlockHeader*>(p) - 1;
  std::lock_guard<std::mutex> g(MemLock());
  // The block is unlinked while it moves; on failure the old block stays valid and listed.
  _Unlink(pOld);
  // realloc may move the block, so it was unlinked first; otherwise its neighbours would keep
  // pointers into the old place. sTag travels along with the copied header bytes.
  BlockHeader* pNew = static_cast<BlockHeader*>(std::realloc(pOld, sizeof(BlockHeader) + NumBytes));
  // The block that survives is pushed back at the front: the new one on success, the old one on
  // failure.
  BlockHeader* pListed = pNew ? pNew : pOld;
  if (pNew) pNew->NumBytes = NumBytes;
  pListed->pPrev = nullptr;
  pListed->pNext = _pFirstBlock;
  if (_pFirstBlock) _pFirstBlock->pPrev = pListed;
  _pFirstBlock = pListed;
  // On failure nullptr is returned and the caller's pointer stays valid.
  return pNew ? static_cast<void*>(pNew + 1) : nullptr;
}

// A null tag counts every live block. Otherwise tags are matched by their text, not by the
// pointer.
int SYS_MEM_CountBlocks(const char* sTag) {
  std::lock_guard<std::mutex> g(MemLock());
  int n = 0;
  for (BlockHeader* p = _pFirstBlock; p; p = p->pNext) {
    if (sTag == nullptr || std::strcmp(p->sTag, sTag) == 0) n++;
  }
  return n;
}

void SYS_SetAllocFailureHandler(void (*pfHandler)(const char* sTitle, const char* sText)) {
  _pfAllocFailure = pfHandler;
}

/*********************************************************************
 * Files
 */
static thread_local int _LastError;

// The error code is thread_local, so each thread sees only the result of its own last call.
int SYS_GetLastError(void) {
  return _LastError;
}
void SYS_SetLastError(int Error) {
  _LastError = Error;
}

// Maps errno of an operation on sPath to the program's file error codes.
static void _SetErrorFromErrno(const char* sPath, int Err) {
  switch (Err) {
  // A missing target is reported as a missing file when its directory exists, and as a wrong path
  // otherwise.
  case ENOENT: {
    // The file itself is missing when its directory exists; otherwise the path is wrong.
    char acDir[PATH_MAX];
    SYS_PATH_GetDir(acDir, sizeof(acDir), sPath ? sPath : "");
    // A bare name such as "data.bin" has an empty directory part, so the current directory "." is
    // checked. Example: for "a/b/c.txt", an existing "a/b/" gives SYS_ERR_FILE_NOT_FOUND and a
    // missing one gives SYS_ERR_PATH_NOT_FOUND.
    if (acDir[0] == 0) UTIL_strcpy(acDir, ".", sizeof(acDir));
    _LastError = SYS_FILE_IsDir(acDir) ? SYS_ERR_FILE_NOT_FOUND : SYS_ERR_PATH_NOT_FOUND;
    break;
  }
  case ENOTDIR:
    _LastError = SYS_ERR_PATH_NOT_FOUND;
    break;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR:
    _LastError = SYS_ERR_ACCESS_DENIED;
    break;
  case ENAMETOOLONG:
  case EINVAL:
    _LastError = SYS_ERR_INVALID_NAME;
    break;
  case ENOSPC:
  case EDQUOT:
    _LastError = SYS_ERR_DISK_FULL;
    break;
  default:
    _LastError = SYS_ERR_OTHER;
    break;
  }
}

int SYS_FILE_Open(const char* sPath, unsigned Flags) {
  if (sPath == nullptr || sPath[0] == 0) {
    _LastError = SYS_ERR_INVALID_NAME;
    return -1;
  }
  int oflags = O_CLOEXEC;
  bool r = Flags & SYS_FILE_FLAG_READ, w = Flags & SYS_FILE_FLAG_WRITE;
  // Without the read or the write flag the file is opened read-only.
  oflags |= (r && w) ? O_RDWR : (w ? O_WRONLY : O_RDONLY);
  if (Flags & SYS_FILE_FLAG_CREATE) {
    oflags |= O_CREAT;
    // When creating, EXCLUSIVE wins over TRUNCATE: O_EXCL makes open fail if the file already
    // exists.
    if (Flags & SYS_FILE_FLAG_EXCLUSIVE) {
      oflags |= O_EXCL;
    } else if (Flags & SYS_FILE_FLAG_TRUNCATE) {
      oflags |= O_TRUNC;
    }
  } else if (Flags & SYS_FILE_FLAG_TRUNCATE) {
    oflags |= O_TRUNC;
  }
  // Reading takes regular files only: the open of a pipe would wait for a writer, a device could
  // deliver without end. Opened without blocking and checked on the descriptor, so that what the
  // path names cannot change between the check and the open.
  bool regularOnly = !w && !(Flags & SYS_FILE_FLAG_DIRECTORY);
  struct stat st;
  // If stat fails, for example on a missing file, nothing is refused here: open then runs and its
  // errno gives the error.
  if (stat(sPath, &st) == 0) {
    if (S_ISDIR(st.st_mode) && !(Flags & SYS_FILE_FLAG_DIRECTORY)) {
      // A directory opened without the DIRECTORY flag is reported as not regular to readers and as
      // access denied to writers.
      _LastError = regularOnly ? SYS_ERR_NOT_REGULAR : SYS_ERR_ACCESS_DENIED;
      return -1;
    }
    if (regularOnly && !S_ISREG(st.st_mode)) {
      _LastError = SYS_ERR_NOT_REGULAR;
      return -1;
    }
  }
  // A created file gets 0666 reduced by the process umask.
  int fd = open(sPath, oflags | (regularOnly ? O_NONBLOCK : 0), 0666);
  if (fd < 0) {
    _SetErrorFromErrno(sPath, errno);
    return -1;
  }
  if (regularOnly) {
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      _LastError = SYS_ERR_NOT_REGULAR;
      return -1;
    }
    // Blocking mode is restored after the check, so later reads wait for data as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  // APPEND only moves the offset to the end once, at open. O_APPEND is not set, so each write
  // lands at the current offset.
  if (Flags & SYS_FILE_FLAG_APPEND) lseek(fd, 0, SEEK_END);
  _LastError = SYS_ERR_NONE;
  return fd;
}

// Tries at most NumRetries + 1 times. For example, NumRetries 3 and DelayMs 100 give up to four
// opens with 100 ms sleeps between them, then the last -1 and its error.
int SYS_FILE_OpenEx(const char* sPath, unsigned Flags, int NumRetries, int DelayMs) {
  for (int i = 0;; i++) {
    int fd = SYS_FILE_Open(sPath, Flags);
    if (fd >= 0 || i >= NumRetries) return fd;
    if (DelayMs) SYS_Sleep(DelayMs);
  }
}

// Reads until NumBytes are in or the end of the file is reached, retrying on EINTR. A short count
// means end of file; 0 means the file was already at its end.
int SYS_FILE_Read(int hFile, void* pBuffer, uint32_t NumBytes) {
  uint8_t* p = static_cast<uint8_t*>(pBuffer);
  uint32_t done = 0;
  while (done < NumBytes) {
    ssize_t n = read(hFile, p + done, NumBytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No path is known here, so an ENOENT would be judged against ".".
      _SetErrorFromErrno(nullptr, errno);
      return -1;
    }
    if (n == 0) break;
    done += (uint32_t)n;
  }
  return (int)done;
}

int SYS_FILE_Write(int hFile, const void* pBuffer, uint32_t NumBytes) {
  const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
  uint32_t done = 0;
  while (done < NumBytes) {
    ssize_t n = write(hFile, p + done, NumBytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      _SetErrorFromErrno(nullptr, errno);
      // A failure after some bytes went out returns the count written so far; -1 only if nothing
      // was written.
      return done ? (int)done : -1;
    }
    done += (uint32_t)n;
  }
  return (int)done;
}

int64_t SYS_FILE_Seek(int hFile, int64_t Distance, int Origin) {
  // Origin 1 counts from the current offset, 2 from the end, and any other value from the start.
  int whence = (Origin == 1) ? SEEK_CUR : (Origin == 2) ? SEEK_END : SEEK_SET;
  off_t r = lseek(hFile, (off_t)Distance, whence);
  return r < 0 ? -1 : (int64_t)r;
}

int64_t SYS_FILE_GetSize64(int hFile) {
  struct stat st;
  if (fstat(hFile, &st) != 0) return -1;
  return (int64_t)st.st_size;
}

void SYS_FILE_Close(int hFile) {
  if (hFile >= 0) close(hFile);
}

int SYS_FILE_Delete(const char* sPath) {
  // The result of unlink is not looked at; the function always returns 0.
  if (sPath) unlink(sPath);
  return 0;
}

bool SYS_FILE_IsReadOnly(const char* sPath) {
  struct stat st;
  // A missing path and a directory both count as not read-only. access() checks against the real
  // user and group ids.
  if (sPath == nullptr || stat(sPath, &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return access(sPath, W_OK) != 0;
}

int SYS_FILE_GetAttributes(const char* sPath) {
  struct stat st;
  if (sPath == nullptr || stat(sPath, &st) != 0) {
    _SetErrorFromErrno(sPath, errno);
    return -1;
  }
  // A directory gets DIRECTORY; any other entry the caller cannot write gets READONLY; NORMAL is
  // returned only when neither applies.
  int a = S_ISDIR(st.st_mode) ? SYS_FILE_ATTR_DIRECTORY : 0;
  if (!S_ISDIR(st.st_mode) && access(sPath, W_OK) != 0) a |= SYS_FILE_ATTR_READONLY;
  return a ? a : SYS_FILE_ATTR_NORMAL;
}

bool SYS_FILE_IsFile(const char* sPath) {
  struct stat st;
  return sPath && stat(sPath, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool SYS_FILE_IsDir(const char* sPath) {
  struct stat st;
  return sPath && stat(sPath, &st) == 0 && S_ISDIR(st.st_mode);
}

static void _ToSysTime(const struct timespec& ts, SYS_TIME* p, bool Local) {
  struct tm t;
  time_t sec = ts.tv_sec;
  if (Local) {
    localtime_r(&sec, &t);
  } else {
    gmtime_r(&sec, &t);
  }
  p->Year = (uint16_t)(t.tm_year + 1900);
  p->Month = (uint16_t)(t.tm_mon + 1);
  p->Day = (uint16_t)t.tm_mday;
  p->Hour = (uint16_t)t.tm_hour;
  p->Minute = (uint16_t)t.tm_min;
  p->Second = (uint16_t)t.tm_sec;
  // Local picks the local time zone, otherwise UTC. Milliseconds are truncated from nanoseconds,
  // e.g. 999999999 ns gives 999.
  p->Millisecond = (uint16_t)(ts.tv_nsec / 1000000);
}

int SYS_FILE_GetTime(int hFile, SYS_TIME* pLastAccess, SYS_TIME* pLastWrite) {
  struct stat st;
  if (fstat(hFile, &st) != 0) return -1;
  // File times are given in UTC, not local time.
  if (pLastAccess) _ToSysTime(st.st_atim, pLastAccess, false);
  if (pLastWrite) _ToSysTime(st.st_mtim, pLastWrite, false);
  return 0;
}

int SYS_DIR_List(const char* sDir, void (*pfCallback)(const SYS_FILE_INFO* pInfo, void* pUser), void* pUser) {
  DIR* d = sDir ? opendir(sDir) : nullptr;
  if (d == nullptr) return -1;
  int n = 0;
  // errno is cleared before each readdir, because readdir returns null both at the end and on an
  // error.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Info.sName and Info.sDir point into readdir's entry and the caller's string, so they are
    // valid only during the callback.
    std::string full = std::string(sDir) + "/" + e->d_name;
    struct stat st;
    // Info starts zeroed, so an entry whose stat fails is reported with size 0, zero time and
    // Attributes 0.
    SYS_FILE_INFO Info{};
    if (stat(full.c_str(), &st) == 0) {
      _ToSysTime(st.st_mtim, &Info.LastWrite, false);
      Info.SizeLow = (uint32_t)((uint64_t)st.st_size & 0xFFFFFFFFu);
      // The 64-bit size is split into halves; for example, 5 GiB = 0x140000000 gives SizeHigh 1
      // and SizeLow 0x40000000.
      Info.SizeHigh = (uint32_t)((uint64_t)st.st_size >> 32);
      Info.Attributes = S_ISDIR(st.st_mode) ? SYS_FILE_ATTR_DIRECTORY : SYS_FILE_ATTR_NORMAL;
    }
    Info.sName = e->d_name;
    Info.sDir = sDir;
    if (pfCallback) pfCallback(&Info, pUser);
    n++;
    errno = 0;
  }
  int err = errno;
  closedir(d);
  return err ? -1 : n;
}

static int _DirCreate(const std::string& Path, int Depth) {
  // Parents are created first by recursion; more than 128 levels are refused.
  if (Depth > 128) return -1;
  struct stat st;
  // An existing path is accepted only if it is a directory; an existing file of that name fails.
  if (stat(Path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -1;
  // The search starts before the last character, so a trailing slash is skipped. "/a/b/c" cuts at
  // 4 and gives the parent "/a/b"; a cut at 0 is the root, which is never created.
  size_t cut = Path.find_last_of('/', Path.size() > 1 ? Path.size() - 2 : 0);
  if (cut != std::string::npos && cut > 0) {
    if (_DirCreate(Path.substr(0, cut), Depth + 1) < 0) return -1;
  }
  // EEXIST is accepted because another process may create the same folder at the same moment; the
  // final IsDir check confirms the result.
  if (mkdir(Path.c_str(), 0777) != 0 && errno != EEXIST) {
    _SetErrorFromErrno(Path.c_str(), errno);
    return -1;
  }
  return SYS_FILE_IsDir(Path.c_str()) ? 0 : -1;
}

int SYS_DIR_Create(const char* sPath) {
  if (sPath == nullptr || sPath[0] == 0) return -1;
  std::string p(sPath);
  // Trailing slashes are stripped, but a lone "/" is kept.
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  return _DirCreate(p, 0);
}

namespace {

// Whether a directory entry is a temporary file of an atomic replace: "<name>.tmpXXXXXX" with the six
// letters or digits that mkostemp() puts in.
bool _IsReplaceTempName(const char* sName) {
  size_t n = std::strlen(sName);
  // Eleven characters are the least that fits one name character, ".tmp" and six letters. ".tmp"
  // must start ten from the end; for example, "a.tmpAb3x9Z" has n = 11 and ".tmp" at 1.
  if (n < 11 || std::strncmp(sName + n - 10, ".tmp", 4) != 0) return false;
  for (size_t i = n - 6; i < n; i++) {
    char c = sName[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Removes the temporary files in sDir that a killed process left behind. A writer holds an flock on
// its temporary file until it has renamed or removed it, so a temporary file whose lock can be had
// belongs to no one any more. The entry is removed only while it still names the file locked.
void _RemoveStaleTempFiles(const char* sDir) {
  // An empty directory part means the current directory.
  DIR* d = opendir(sDir[0] ? sDir : ".");
  if (d == nullptr) return;
  int DirFd = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    if (!_IsReplaceTempName(e->d_name)) continue;
    // The file is opened relative to the listed directory. O_NOFOLLOW refuses links, and
    // O_NONBLOCK keeps a pipe with such a name from stopping the scan.
    int fd = openat(DirFd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat Locked, Named;
    // Only the account's own: another account's file of that name is none of T-Forge's business.
    if (fstat(fd, &Locked) == 0 && S_ISREG(Locked.st_mode) && Locked.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(DirFd, e->d_name, &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
        Named.st_ino == Locked.st_ino && Named.st_dev == Locked.st_dev) {
      unlinkat(DirFd, e->d_name, 0);
    }
    // Closing the descriptor releases the flock taken above.
    close(fd);
  }
  closedir(d);
}

// A new temporary file beside pFile->sPath, locked against _RemoveStaleTempFiles. -1 with errno set.
int _CreateLockedTempFile(SYS_ATOMIC_FILE* pFile) {
  // Up to 16 files are made; if each one is lost to a clean-up, EEXIST is reported.
  for (int Try = 0; Try < 16; Try++) {
    // The template is written again on every try, because mkostemp replaces the XXXXXX in place.
    UTIL_sprintf(pFile->sTmpPath, sizeof(pFile->sTmpPath), "%s.tmpXXXXXX", pFile->sPath);
    int fd = mkostemp(pFile->sTmpPath, O_CLOEXEC);
    if (fd < 0) return -1;
    // Another process's clean-up may have locked the new file before this one did and removed it:
    // then the name no longer leads to it, and a fresh one is made.
    struct stat Own, Named;
    // Waits for the lock, retrying only on EINTR; any other failure goes on to the inode check
    // below.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (fstat(fd, &Own) == 0 && stat(pFile->sTmpPath, &Named) == 0 && Own.st_ino == Named.st_ino &&
        Own.st_dev == Named.st_dev) {
      return fd;
    }
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

} // namespace

int SYS_FILE_BeginReplace(SYS_ATOMIC_FILE* pFile, const char* sPath) {
  // hFile and sTmpPath are cleared first, so SYS_FILE_AbortReplace does nothing harmful after a
  // failed begin. Calls run in the order BeginReplace, writes to hFile, then CommitReplace or
  // AbortReplace.
  pFile->hFile = -1;
  pFile->sTmpPath[0] = 0;
  if (sPath == nullptr || sPath[0] == 0 || std::strlen(sPath) >= sizeof(pFile->sPath)) {
    _LastError = SYS_ERR_INVALID_NAME;
    return -1;
  }
  UTIL_strcpy(pFile->sPath, sPath, sizeof(pFile->sPath));
  // Replace the file a link points at, not the link.
  char acReal[PATH_MAX];
  // realpath fails for a file that does not exist yet; then the given path is kept.
  if (realpath(sPath, acReal) && std::strlen(acReal) < sizeof(pFile->sPath)) {
    UTIL_strcpy(pFile->sPath, acReal, sizeof(pFile->sPath));
  }
  if (SYS_FILE_IsReadOnly(pFile->sPath)) {
    _LastError = SYS_ERR_ACCESS_DENIED;
    return -1;
  }
  char acDir[PATH_MAX];
  SYS_PATH_GetDir(acDir, sizeof(acDir), pFile->sPath);
  // Left-over temporary files are removed before a new one is made, so a killed writer's files do
  // not pile up beside the target.
  _RemoveStaleTempFiles(acDir);
  int fd = _CreateLockedTempFile(pFile);
  if (fd < 0) {
    _SetErrorFromErrno(pFile->sPath, errno);
    pFile->sTmpPath[0] = 0;
    return -1;
  }
  struct stat st;
  mode_t mode = 0644;
  if (stat(pFile->sPath, &st) == 0) {
    // An existing target passes its permission bits on to the replacement. Otherwise the bits are
    // 0666 minus the umask, read by setting it and restoring it at once; umask 022 gives 0644.
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  // mkostemp creates the file with mode 0600, so the mode chosen above is set here.
  fchmod(fd, mode);
  pFile->hFile = fd;
  return 0;
}

int SYS_FILE_CommitReplace(SYS_ATOMIC_FILE* pFile) {
  if (pFile->hFile < 0) return -1;
  int r = 0;
  // The data is forced to disk before the rename, so after a crash the name leads either to the
  // old contents or to the complete new ones.
  if (fsync(pFile->hFile) != 0) {
    _SetErrorFromErrno(pFile->sPath, errno);
    r = -1;
  }
  // Renamed while still open and locked, so that no clean-up takes it for a leftover.
  if (r == 0 && rename(pFile->sTmpPath, pFile->sPath) != 0) {
    _SetErrorFromErrno(pFile->sPath, errno);
    r = -1;
  }
  // On any failure the temporary file is removed, and the target keeps its old contents.
  if (r != 0) unlink(pFile->sTmpPath);
  close(pFile->hFile); // the data is on the disk since fsync
  pFile->hFile = -1;
  pFile->sTmpPath[0] = 0;
  return r;
}

void SYS_FILE_AbortReplace(SYS_ATOMIC_FILE* pFile) {
  // Does nothing more after a failed begin or a commit, since both leave hFile at -1 and sTmpPath
  // empty.
  if (pFile->sTmpPath[0]) unlink(pFile->sTmpPath);
  if (pFile->hFile >= 0) close(pFile->hFile);
  pFile->hFile = -1;
  pFile->sTmpPath[0] = 0;
}

int SYS_FILE_Lock(const char* sPath, int TimeoutMs, int* phLock) {
  *phLock = -1;
  if (sPath == nullptr || sPath[0] == 0) {
    _LastError = SYS_ERR_INVALID_NAME;
    return -1;
  }
  int fd = open(sPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  // A lock file that another user made may be read-only for this one: flock needs no write access.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(sPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    _SetErrorFromErrno(sPath, errno);
    return -1;
  }
  struct stat st;
  // Only a regular file serves as a lock file; a pipe or a device is refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    _LastError = SYS_ERR_ACCESS_DENIED;
    return -1;
  }
  uint64_t t0 = SYS_TIME_GetTicks();
  for (;;) {
    // A negative timeout waits in flock itself. Otherwise the lock is polled with non-blocking
    // tries.
    int r = flock(fd, TimeoutMs < 0 ? LOCK_EX : LOCK_EX | LOCK_NB);
    if (r == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      _SetErrorFromErrno(sPath, errno);
      close(fd);
      return -1;
    }
    // For example, TimeoutMs 50 polls 1 ms apart for the first 10 ms, then 5 ms apart, until more
    // than 50000 µs have passed.
    if (SYS_TIME_GetUsSince(t0) > (uint64_t)TimeoutMs * 1000u) {
      close(fd);
      // A timeout returns SYS_WAIT_TIMEOUT and leaves _LastError unchanged.
      return SYS_WAIT_TIMEOUT;
    }
    SYS_Sleep(SYS_TIME_GetUsSince(t0) > 10000 ? 5 : 1);
  }
  *phLock = fd;
  return 0;
}

void SYS_FILE_Unlock(int hLock) {
  if (hLock >= 0) close(hLock);
}

/*********************************************************************
 * Paths
 */
int SYS_PATH_GetModuleFileName(char* sDest, int DestSize) {
  char ac[PATH_MAX];
  // readlink writes no terminator, so ac[n] is set below. A result that leaves no room for the
  // terminator in sDest is refused.
  ssize_t n = readlink("/proc/self/exe", ac, sizeof(ac) - 1);
  if (n <= 0 || n >= DestSize) {
    if (DestSize > 0) sDest[0] = 0;
    return -1;
  }
  ac[n] = 0;
  UTIL_strcpy(sDest, ac, DestSize);
  return 0;
}

int SYS_PATH_GetModuleDir(char* sDest, int DestSize) {
  char ac[PATH_MAX];
  if (SYS_PATH_GetModuleFileName(ac, sizeof(ac)) < 0) return -1;
  // SYS_PATH_GetDir keeps the trailing slash: "/opt/x/bin/prog" gives "/opt/x/bin/".
  SYS_PATH_GetDir(sDest, DestSize, ac);
  return sDest[0] ? 0 : -1;
}

static const char* _LastComponent(const char* sPath) {
  const char* s = std::strrchr(sPath, '/');
  const char* b = std::strrchr(sPath, '\\');
  if (b > s) s = b;
  // Both slash and backslash count as separators; the name starts after the last one found.
  return s ? s + 1 : sPath;
}

void SYS_PATH_GetExt(char* sDest, int DestSize, const char* sPath) {
  if (DestSize <= 0) return;
  sDest[0] = 0;
  const char* sName = _LastComponent(sPath);
  // The search starts at the last component, so a dot in a folder name is never taken.
  // "a/b.tar.gz" gives ".gz", with the dot; the result stays empty if it does not fit.
  const char* sDot = std::strrchr(sName, '.');
  if (sDot && (int)std::strlen(sDot) < DestSize) UTIL_strcpy(sDest, sDot, DestSize);
}

void SYS_PATH_GetName(char* sDest, int DestSize, const char* sPath) {
  if (DestSize <= 0) return;
  sDest[0] = 0;
  const char* sName = _LastComponent(sPath);
  const char* sDot = std::strrchr(sName, '.');
  // "a/b.tar.gz" gives "b.tar". A result that does not fit leaves sDest empty.
  size_t n = sDot ? (size_t)(sDot - sName) : std::strlen(sName);
  if ((int)n < DestSize) {
    std::memcpy(sDest, sName, n);
    sDest[n] = 0;
  }
}

void SYS_PATH_GetDir(char* sDest, int DestSize, const char* sPath) {
  if (DestSize <= 0) return;
  sDest[0] = 0;
  const char* sName = _LastComponent(sPath);
  // The directory part keeps its separator: "a/b.c" gives "a/"; a bare name gives "".
  size_t n = (size_t)(sName - sPath);
  if ((int)n < DestSize) {
    std::memcpy(sDest, sPath, n);
    sDest[n] = 0;
  }
}

void SYS_PATH_Make(char* sDest, int DestSize, const char* sDrive, const char* sDir, const char* sName,
                   const char* sExt) {
  if (DestSize <= 0) return;
  sDest[0] = 0;
  if (sDrive) UTIL_strcat(sDest, sDrive, DestSize);
  // A directory of just "\\" counts as none. A slash is added when the directory does not end in a
  // separator, and a dot is added before an extension given without one: (null, "out", "log",
  // "txt") gives "out/log.txt".
  if (sDir && sDir[0] && std::strcmp(sDir, "\\") != 0) {
    UTIL_strcat(sDest, sDir, DestSize);
    size_t n = std::strlen(sDest);
    if (n && sDest[n - 1] != '/' && sDest[n - 1] != '\\') UTIL_strcat(sDest, "/", DestSize);
  }
  if (sName) UTIL_strcat(sDest, sName, DestSize);
  if (sExt && sExt[0]) {
    if (sExt[0] != '.') UTIL_strcat(sDest, ".", DestSize);
    UTIL_strcat(sDest, sExt, DestSize);
  }
}

void SYS_PATH_ToNative(char* sPath) {
  if (sPath == nullptr) return;
  UTIL_ReplaceChar(sPath, '\\', '/');
  // Moving strlen(sPath) bytes from sPath + 1 also moves the terminator, so exactly one leading
  // slash is dropped: "//x" becomes "/x".
  if (sPath[0] == '/' && sPath[1] == '/') std::memmove(sPath, sPath + 1, std::strlen(sPath));
}

bool SYS_PATH_IsAbsolute(const char* sPath) {
  return sPath && (sPath[0] == '/' || sPath[0] == '\\');
}

void SYS_PATH_Resolve(char* sDest, int DestSize, const char* sBase, const char* sPath) {
  if (DestSize <= 0) return;
  sDest[0] = 0;
  if (sPath == nullptr) return;
  // An absolute path, or a missing base, is only converted to slashes.
  if (SYS_PATH_IsAbsolute(sPath) || sBase == nullptr || sBase[0] == 0) {
    UTIL_strcpy(sDest, sPath, DestSize);
    SYS_PATH_ToNative(sDest);
    return;
  }
  std::string dir(sBase);
  // A base that names an existing file stands for its folder. "/p/proj.cfg" with "sub\\a.bin"
  // gives "/p/sub/a.bin"; a base that does not exist is taken as a folder.
  if (SYS_FILE_IsFile(sBase)) {
    size_t cut = dir.find_last_of("/\\");
    dir = (cut == std::string::npos) ? std::string() : dir.substr(0, cut + 1);
  }
  std::string r = dir;
  if (!r.empty() && r.back() != '/' && r.back() != '\\' && sPath[0] != '/' && sPath[0] != '\\') r += '/';
  r += sPath;
  UTIL_strcpy(sDest, r.c_str(), DestSize);
  SYS_PATH_ToNative(sDest);
}

// TFORGE_SETTINGS_DIR, without a trailing slash; empty when not set.
static std::string _ForcedSettingsDir() {
  const char* s = getenv("TFORGE_SETTINGS_DIR");
  std::string d(s ? s : "");
  while (d.size() > 1 && d.back() == '/')
    d.pop_back();
  return d;
}

// The account's home: HOME, else the one of the password database; "" when neither names one. Never
// a shared folder such as /tmp, where another account could read or plant the files.
static std::string _HomeDir() {
  const char* h = getenv("HOME");
  // HOME is used only when it is an absolute path.
  if (h && h[0] == '/') return h;
  std::vector<char> Buf(16384);
  struct passwd Pw, *pPw = nullptr;
  // The entry is looked up with a 16 KiB buffer; if the lookup fails, or the home is not absolute,
  // "" is returned.
  if (getpwuid_r(getuid(), &Pw, Buf.data(), Buf.size(), &pPw) == 0 && pPw && pPw->pw_dir &&
      pPw->pw_dir[0] == '/') {
    return pPw->pw_dir;
  }
  return "";
}

// $XDG_CONFIG_HOME, else ~/.config; "" without a home.
static std::string _ConfigHome() {
  const char* s = getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored.
  if (s && s[0] == '/') return s;
  std::string h = _HomeDir();
  return h.empty() ? h : h + "/.config";
}

int SYS_PATH_GetAppDataDir(char* sDest, int DestSize) {
  // A forced settings folder holds every settings file.
  std::string d = _ForcedSettingsDir();
  if (d.empty() && !_ConfigHome().empty()) d = _ConfigHome() + "/KORVEN";
  // An empty folder name, a folder that cannot be created, or no room for the terminator all leave
  // sDest empty and return -1.
  if (d.empty() || SYS_DIR_Create(d.c_str()) < 0 || (int)d.size() >= DestSize) {
    if (DestSize > 0) sDest[0] = 0;
    return -1;
  }
  UTIL_strcpy(sDest, d.c_str(), DestSize);
  return 0;
}

bool SYS_PATH_IsInstalled(void) {
  char acDir[512];
  if (SYS_PATH_GetModuleDir(acDir, sizeof(acDir)) < 0) return false;
  // The folder ends in a slash, so the mark name is appended directly.
  return SYS_FILE_IsFile((std::string(acDir) + SYS_INSTALLED_MARK).c_str());
}

// The forced folder, else the program directory of a build tree or portable copy when a file
// can be made there; false when neither applies.
static bool _OwnFilesDir(char* sDest, int DestSize, int* pResult) {
  std::string Forced = _ForcedSettingsDir();
  if (!Forced.empty()) {
    // A separate settings folder can be forced, so that scripts and tests do not share one.
    Forced += '/';
    // If the forced folder cannot be created or does not fit, the other choices below are tried.
    if (SYS_DIR_Create(Forced.c_str()) == 0 && (int)Forced.size() < DestSize) {
      UTIL_strcpy(sDest, Forced.c_str(), DestSize);
      *pResult = 0;
      return true;
    }
  }
  // An installed program never writes into its program folder, whoever runs it.
  if (SYS_PATH_IsInstalled()) return false;
  char acDir[512];
  if (SYS_PATH_GetModuleDir(acDir, sizeof(acDir)) == 0) {
    std::string probe = std::string(acDir) + "KORVENXXXXXX";
    std::vector<char> buf(probe.begin(), probe.end());
    buf.push_back(0);
    // A real file is made and removed, to learn whether this process can write into the program
    // folder.
    int fd = mkstemp(buf.data());
    if (fd >= 0) {
      close(fd);
      unlink(buf.data());
      UTIL_strcpy(sDest, acDir, DestSize);
      *pResult = 0;
      return true;
    }
  }
  return false;
}

int SYS_PATH_GetSettingsDir(char* sDest, int DestSize) {
  // Tried in order: the forced folder, a writable program folder, then the application data
  // folder.
  int r = -1;
  if (_OwnFilesDir(sDest, DestSize, &r)) return r;
  char acDir[512];
  if (SYS_PATH_GetAppDataDir(acDir, sizeof(acDir)) < 0) return -1;
  // A slash is appended so that each answer ends in a separator.
  UTIL_strcat(acDir, "/", sizeof(acDir));
  UTIL_strcpy(sDest, acDir, DestSize);
  return 0;
}

int SYS_PATH_GetLogDir(char* sDest, int DestSize) {
  int r = -1;
  if (_OwnFilesDir(sDest, DestSize, &r)) return r;
  // Logs are state: $XDG_STATE_HOME/KORVEN/ (default ~/.local/state/KORVEN/).
  const char* s = getenv("XDG_STATE_HOME");
  std::string h = _HomeDir();
  // With HOME=/home/u and no XDG_STATE_HOME, the folder becomes "/home/u/.local/state" plus the
  // program's folder.
  std::string d = (s && s[0] == '/') ? std::string(s) : h.empty() ? h : h + "/.local/state";
  if (!d.empty()) d += "/KORVEN/";
  if (d.empty() || SYS_DIR_Create(d.c_str()) < 0 || (int)d.size() >= DestSize) {
    if (DestSize > 0) sDest[0] = 0;
    return -1;
  }
  UTIL_strcpy(sDest, d.c_str(), DestSize);
  return 0;
}

/*********************************************************************
 * Settings store
 *
 * One file per root; sections are key paths, values are written as
 *   "Name"=dword:0000002A | "Name"="text" | "Name"=hex:01,02
 * Names and paths compare without regard to case, as the registry does.
 */
struct SYS_REG_KEY {
  int Root;
  // Root picks the store file; Path is the section name with its trailing backslashes stripped.
  std::string Path;
};

namespace {

struct RegValue {
  uint32_t Type;
  // DWORD data is four bytes in host order; SZ data ends with a zero byte; BINARY data is raw
  // bytes.
  std::vector<uint8_t> Data;
};
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    // With this order, map lookups ignore case, so "Software\\X" and "SOFTWARE\\x" find the same
    // section.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
using RegSection = std::map<std::string, RegValue, NoCase>;
using RegFile = std::map<std::string, RegSection, NoCase>;

// Serialises the threads of this process; RegFileLock does the same between processes.
std::mutex _RegLock;

std::string _RegPath(int Root) {
  // The local-machine root is one fixed system-wide file, which SYS_REG_WriteValue refuses to
  // write.
  if (Root == SYS_REG_ROOT_LOCAL_MACHINE) return "/etc/xdg/KORVEN/registry.ini";
  std::string Forced = _ForcedSettingsDir();
  return (Forced.empty() ? _ConfigHome() + "/KORVEN" : Forced) + "/registry.ini";
}

std::string _Unquote(const std::string& s, size_t& i) {
  std::string r;
  // i must point at an opening quote; otherwise "" is returned and i is left unchanged. Afterwards
  // i stands past the closing quote: "\"a\\\"b\"=1" gives a"b with i at '='.
  if (i >= s.size() || s[i] != '"') return r;
  for (i++; i < s.size() && s[i] != '"'; i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      i++;
      // \n and \r become line breaks; any other escaped character is taken as it is.
      r += (s[i] == 'n') ? '\n' : (s[i] == 'r') ? '\r' : s[i];
    } else {
      r += s[i];
    }
  }
  if (i < s.size()) i++;
  return r;
}

std::string _Quote(const std::string& s) {
  // The inverse of _Unquote: quotes and backslashes get a backslash, and line breaks become \n and
  // \r.
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += c;
    } else if (c == '\n') {
      r += "\\n";
    } else if (c == '\r') {
      r += "\\r";
    } else {
      r += c;
    }
  }
  return r + "\"";
}

RegFile _RegLoad(int Root) {
  RegFile f;
  FILE* fp = std::fopen(_RegPath(Root).c_str(), "r");
  // A missing or unreadable file reads as an empty store.
  if (fp == nullptr) return f;
  std::string section;
  char line[4096];
  while (std::fgets(line, sizeof(line), fp)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
      s.pop_back();
    // Lines starting with ';' or '#' are comments and are skipped.
    if (s.empty() || s[0] == ';' || s[0] == '#') continue;
    if (s[0] == '[' && s.back() == ']') {
      section = s.substr(1, s.size() - 2);
      // The section is created even without values, so SYS_REG_OpenKey finds an empty key.
      f[section];
      continue;
    }
    size_t i = 0;
    std::string name = _Unquote(s, i);
    // A line with no '=' after its quoted name is skipped.
    if (i >= s.size() || s[i] != '=') continue;
    i++;
    RegValue v;
    if (s.compare(i, 6, "dword:") == 0) {
      // The hex digits after "dword:" are parsed and stored as a four-byte value in host order.
      uint32_t x = (uint32_t)std::strtoul(s.c_str() + i + 6, nullptr, 16);
      v.Type = SYS_REG_DWORD;
      v.Data.resize(4);
      std::memcpy(v.Data.data(), &x, 4);
    } else if (s.compare(i, 4, "hex:") == 0) {
      v.Type = SYS_REG_BINARY;
      const char* p = s.c_str() + i + 4;
      while (*p) {
        char* e;
        // Comma-separated hex bytes, read until the first thing that is not hex: "hex:01,02" gives
        // {1, 2}.
        unsigned long b = std::strtoul(p, &e, 16);
        if (e == p) break;
        v.Data.push_back((uint8_t)b);
        p = (*e == ',') ? e + 1 : e;
      }
    } else {
      v.Type = SYS_REG_SZ;
      // Any other value is a quoted string, stored with a terminating zero.
      std::string t = _Unquote(s, i);
      v.Data.assign(t.begin(), t.end());
      v.Data.push_back(0);
    }
    // Values before the first section header go to the section "". A repeated name replaces the
    // earlier value.
    f[section][name] = std::move(v);
  }
  std::fclose(fp);
  return f;
}

int _RegSave(int Root, const RegFile& f) {
  std::string path = _RegPath(Root);
  char acDir[512];
  SYS_PATH_GetDir(acDir, sizeof(acDir), path.c_str());
  SYS_DIR_Create(acDir);
  std::string text;
  // The text is written in map order, so sections and names come out sorted without regard to
  // case.
  for (auto& [sec, vals] : f) {
    text += "[" + sec + "]\n";
    for (auto& [name, v] : vals) {
      text += _Quote(name) + "=";
      // A DWORD whose data is not four bytes is written in the hex form.
      if (v.Type == SYS_REG_DWORD && v.Data.size() == 4) {
        uint32_t x;
        std::memcpy(&x, v.Data.data(), 4);
        char ac[16];
        std::snprintf(ac, sizeof(ac), "dword:%08X", x);
        text += ac;
      } else if (v.Type == SYS_REG_SZ) {
        std::string t(v.Data.begin(), v.Data.end());
        // Taking c_str() cuts the text at its first zero byte, so the stored terminator is not
        // written.
        t = t.c_str();
        text += _Quote(t);
      } else {
        text += "hex:";
        for (size_t k = 0; k < v.Data.size(); k++) {
          char ac[4];
          // Bytes are written as lowercase hex joined by commas: {0x01, 0xAB} gives "hex:01,ab".
          std::snprintf(ac, sizeof(ac), "%s%02x", k ? "," : "", v.Data[k]);
          text += ac;
        }
      }
      text += "\n";
    }
    text += "\n";
  }
  // A store that already reads so is left alone: every start of a production run saves the
  // same recent lists, and each replace costs an fsync.
  if (FILE* fp = std::fopen(path.c_str(), "rb")) {
    std::string old;
    char ac[4096];
    size_t n;
    // Reading stops once the old file is longer than the new text, since the two cannot be equal
    // then.
    while ((n = std::fread(ac, 1, sizeof(ac), fp)) > 0 && old.size() <= text.size())
      old.append(ac, n);
    bool Same = !std::ferror(fp) && old == text;
    std::fclose(fp);
    if (Same) return 0;
  }
  SYS_ATOMIC_FILE af;
  // Every failure of the replace is reported as SYS_REG_ERROR_ACCESS.
  if (SYS_FILE_BeginReplace(&af, path.c_str()) < 0) return SYS_REG_ERROR_ACCESS;
  if (SYS_FILE_Write(af.hFile, text.data(), (uint32_t)text.size()) != (int)text.size()) {
    SYS_FILE_AbortReplace(&af);
    return SYS_REG_ERROR_ACCESS;
  }
  return SYS_FILE_CommitReplace(&af) == 0 ? 0 : SYS_REG_ERROR_ACCESS;
}

// Serialises read-modify-write of the store between processes too.
struct RegFileLock {
  int fd = -1;
  explicit RegFileLock(int Root) {
    // Only the current-user root takes a lock file; for any other root fd stays -1 and nothing is
    // locked.
    if (Root != SYS_REG_ROOT_CURRENT_USER) return;
    std::string p = _RegPath(Root) + ".lock";
    char acDir[512];
    SYS_PATH_GetDir(acDir, sizeof(acDir), p.c_str());
    SYS_DIR_Create(acDir);
    fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Waits for the lock; closing the descriptor in the destructor releases it. If the open fails,
    // the work goes on without the lock.
    if (fd >= 0) flock(fd, LOCK_EX);
  }
  ~RegFileLock() {
    if (fd >= 0) close(fd);
  }
};

} // namespace

SYS_REG_KEY* SYS_REG_OpenKey(int Root, const char* sSubKey) {
  if (sSubKey == nullptr) return nullptr;
  std::string path(sSubKey);
  // Trailing backslashes are stripped, so "A\\B\\" and "A\\B" name the same key.
  while (!path.empty() && path.back() == '\\')
    path.pop_back();
  std::lock_guard<std::mutex> g(_RegLock);
  RegFile f = _RegLoad(Root);
  // Only the in-process lock is taken for a read; each call loads the file again. The key returned
  // must be freed with SYS_REG_CloseKey.
  if (f.find(path) == f.end()) return nullptr;
  return new SYS_REG_KEY{Root, path};
}

SYS_REG_KEY* SYS_REG_CreateKey(int Root, const char* sSubKey) {
  if (sSubKey == nullptr) return nullptr;
  std::string path(sSubKey);
  while (!path.empty() && path.back() == '\\')
    path.pop_back();
  // A local-machine key is only opened, never created.
  if (Root == SYS_REG_ROOT_LOCAL_MACHINE) return SYS_REG_OpenKey(Root, path.c_str());
  std::lock_guard<std::mutex> g(_RegLock);
  RegFileLock fl(Root);
  RegFile f = _RegLoad(Root);
  // The file is saved only when the section is new; an existing key causes no write.
  if (f.find(path) == f.end()) {
    f[path];
    if (_RegSave(Root, f) != 0) return nullptr;
  }
  return new SYS_REG_KEY{Root, path};
}

void SYS_REG_CloseKey(SYS_REG_KEY* pKey) {
  delete pKey;
}

int SYS_REG_ReadValue(SYS_REG_KEY* pKey, const char* sName, uint32_t* pType, void* pBuffer, uint32_t* pSize) {
  // A null key gives 1, not one of the SYS_REG_ERROR codes.
  if (pKey == nullptr) return 1;
  std::lock_guard<std::mutex> g(_RegLock);
  RegFile f = _RegLoad(pKey->Root);
  auto s = f.find(pKey->Path);
  if (s == f.end()) return SYS_REG_ERROR_NOT_FOUND;
  auto v = s->second.find(sName ? sName : "");
  if (v == s->second.end()) return SYS_REG_ERROR_NOT_FOUND;
  if (pType) *pType = v->second.Type;
  // A null buffer asks only for the size; for example, the text "abc" stored as SZ reports 4
  // bytes, terminator included.
  if (pBuffer == nullptr) {
    if (pSize) *pSize = (uint32_t)v->second.Data.size();
    return 0;
  }
  if (pSize == nullptr) return SYS_REG_ERROR_MORE_DATA;
  // When the buffer is too small, the size needed is written back so that the caller can retry.
  if (*pSize < v->second.Data.size()) {
    *pSize = (uint32_t)v->second.Data.size();
    return SYS_REG_ERROR_MORE_DATA;
  }
  std::memcpy(pBuffer, v->second.Data.data(), v->second.Data.size());
  *pSize = (uint32_t)v->second.Data.size();
  return 0;
}

int SYS_REG_WriteValue(SYS_REG_KEY* pKey, const char* sName, uint32_t Type, const void* pData,
                       uint32_t Size) {
  if (pKey == nullptr) return 1;
  // Only the current-user store can be written.
  if (pKey->Root != SYS_REG_ROOT_CURRENT_USER) return SYS_REG_ERROR_ACCESS;
  std::lock_guard<std::mutex> g(_RegLock);
  RegFileLock fl(pKey->Root);
  RegFile f = _RegLoad(pKey->Root);
  RegValue v;
  v.Type = Type;
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  // A null pData stores an empty value of the given Type.
  if (p) v.Data.assign(p, p + Size);
  // The whole store is loaded, changed and saved under both locks, so that two writers do not lose
  // each other's values.
  f[pKey->Path][sName ? sName : ""] = std::move(v);
  return _RegSave(pKey->Root, f);
}

/*********************************************************************
 * Threads and events
 */
struct SYS_HANDLE_OBJ {
  // Counts the holders: 1 for an event, 2 for a thread (the caller's handle and the running
  // thread).
  std::atomic<int> RefCount{1};
  std::mutex Lock;
  std::condition_variable Cond;
  bool Signalled = false;
  // A manual-reset event stays signalled until SYS_EVENT_Reset. Thread handles keep true here, so
  // that every waiter is woken.
  bool ManualReset = true;
  bool IsThread = false;
  void (*pfRoutine)(void*) = nullptr;
  void* pArg = nullptr;
  std::string Name;
  pthread_t Thread{}; // thread handles: joinable until waited for or released
  std::mutex JoinLock;
  // Guarded by JoinLock, so each thread is joined at most once.
  bool Joined = false;
};

static void _Release(SYS_HANDLE_OBJ* p) {
  // Only the call that drops the last reference goes on to free the object.
  if (p == nullptr || p->RefCount.fetch_sub(1) != 1) return;
  // Nobody waits for this thread any more: the system takes back what is left of it.
  if (p->IsThread && !p->Joined) pthread_detach(p->Thread);
  delete p;
}

// The routine of a thread may have returned while the thread still runs its thread-local
// clean-up (also that of libraries it called). A wait on a thread handle ends only when the
// thread is gone, so that nothing of it is left when, say, the process ends next.
static void _JoinThread(SYS_HANDLE_OBJ* p) {
  std::lock_guard<std::mutex> g(p->JoinLock);
  // A thread that waits on its own handle returns without joining, since joining itself could
  // never finish.
  if (p->Joined || pthread_equal(p->Thread, pthread_self())) return;
  pthread_join(p->Thread, nullptr);
  p->Joined = true;
}

static thread_local std::string _ThreadName;

static void* _ThreadMain(void* pv) {
  SYS_HANDLE_OBJ* p = static_cast<SYS_HANDLE_OBJ*>(pv);
  // Kept thread_local for SYS_THREAD_GetName; the copy for the kernel below is cut to 15
  // characters.
  _ThreadName = p->Name;
  if (!p->Name.empty()) {
    char ac[16]; // the kernel keeps 15 characters of a name
    UTIL_strcpy(ac, p->Name.c_str(), sizeof(ac));
    pthread_setname_np(pthread_self(), ac);
  }
  p->pfRoutine(p->pArg);
  {
    std::lock_guard<std::mutex> g(p->Lock);
    // Signalled only after the routine returns; waiters then join the thread in SYS_EVENT_Wait.
    p->Signalled = true;
  }
  p->Cond.notify_all();
  // Drops the thread's own reference; if the caller has already closed its handle, p is deleted
  // here.
  _Release(p);
  return nullptr;
}

SYS_HANDLE SYS_THREAD_Start(void (*pfRoutine)(void* pArg), void* pArg, uint64_t* pThreadId,
                            const char* sName) {
  if (pfRoutine == nullptr) return nullptr;
  SYS_HANDLE_OBJ* p = new SYS_HANDLE_OBJ;
  p->IsThread = true;
  p->pfRoutine = pfRoutine;
  p->pArg = pArg;
  // At most 64 characters of the name are kept.
  if (sName) p->Name.assign(sName, strnlen(sName, 64));
  p->RefCount = 2; // the caller's handle and the running thread
  // The thread's own reference cannot be the last before the caller has this handle, so
  // p->Thread is set before anybody can detach or join it.
  if (pthread_create(&p->Thread, nullptr, _ThreadMain, p) != 0) {
    // No thread was started, so the object is freed directly.
    delete p;
    return nullptr;
  }
  // The pthread_t serves as the id; it matches SYS_GetCurrentThreadId called inside that thread.
  if (pThreadId) *pThreadId = (uint64_t)(uintptr_t)p->Thread;
  return p;
}

const char* SYS_THREAD_GetName(void) {
  return _ThreadName.c_str();
}

uint64_t SYS_GetCurrentThreadId(void) {
  return (uint64_t)(uintptr_t)pthread_self();
}

int SYS_THREAD_WaitForNamedToEnd(const char* sName, int TimeoutMs) {
  char acName[16];
  // Only the first 15 characters are compared, which is as much as the kernel keeps. The calling
  // thread counts too if it has that name.
  UTIL_strcpy(acName, sName ? sName : "", sizeof(acName));
  uint32_t t0 = SYS_TIME_GetMs();
  for (;;) {
    bool Found = false;
    if (DIR* pDir = opendir("/proc/self/task")) {
      while (dirent* e = readdir(pDir)) {
        if (e->d_name[0] == '.') continue;
        char acComm[32] = "";
        std::string Path = std::string("/proc/self/task/") + e->d_name + "/comm";
        int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue; // the thread has just ended
        ssize_t n = read(fd, acComm, sizeof(acComm) - 1);
        close(fd);
        if (n <= 0) continue;
        // Strips the newline that follows the name in the comm file.
        acComm[acComm[n - 1] == '\n' ? n - 1 : n] = 0;
        if (std::strcmp(acComm, acName) == 0) Found = true;
      }
      closedir(pDir);
    }
    if (!Found) return 0;
    // Scans repeat every millisecond; a negative TimeoutMs times out after the first scan that
    // still finds the name.
    if ((int)(SYS_TIME_GetMs() - t0) >= TimeoutMs) return SYS_WAIT_TIMEOUT;
    SYS_Sleep(1);
  }
}

SYS_HANDLE SYS_EVENT_Create(bool ManualReset, bool InitiallySignalled) {
  // An event starts with one reference and is freed through SYS_HANDLE_Close.
  SYS_HANDLE_OBJ* p = new SYS_HANDLE_OBJ;
  p->ManualReset = ManualReset;
  p->Signalled = InitiallySignalled;
  return p;
}

void SYS_EVENT_Set(SYS_HANDLE h) {
  if (h == nullptr) return;
  {
    std::lock_guard<std::mutex> g(h->Lock);
    h->Signalled = true;
  }
  // A manual-reset event wakes every waiter; an auto-reset event wakes one, which then takes the
  // signal.
  if (h->ManualReset) {
    h->Cond.notify_all();
  } else {
    h->Cond.notify_one();
  }
}

void SYS_EVENT_Reset(SYS_HANDLE h) {
  if (h == nullptr) return;
  std::lock_guard<std::mutex> g(h->Lock);
  h->Signalled = false;
}

int SYS_EVENT_Wait(SYS_HANDLE h, int TimeoutMs) {
  // A null handle counts as signalled at once.
  if (h == nullptr) return SYS_WAIT_OK;
  std::unique_lock<std::mutex> g(h->Lock);
  auto ready = [h] { return h->Signalled; };
  if (TimeoutMs < 0) {
    h->Cond.wait(g, ready);
  } else if (!h->Cond.wait_for(g, std::chrono::milliseconds(TimeoutMs), ready)) {
    return SYS_WAIT_TIMEOUT;
  }
  // An auto-reset event uses up its signal. A thread handle stays signalled, so each waiter
  // returns.
  if (!h->ManualReset && !h->IsThread) h->Signalled = false;
  g.unlock();
  // The join runs after the lock is released, so _ThreadMain can still take Lock while it
  // finishes.
  if (h->IsThread) _JoinThread(h);
  return SYS_WAIT_OK;
}

void SYS_HANDLE_Close(SYS_HANDLE h) {
  _Release(h);
}

/*********************************************************************
 * Mutexes
 */
struct SYS_MUTEX {
  std::recursive_mutex Local; // the unnamed lock, and the in-process part of a named one
  bool IsNamed = false;
  int LockFd = -1; // named: flock()ed while owned
  int Depth = 0;   // named: recursion depth of the owning thread
};

SYS_MUTEX* SYS_MUTEX_Create(const char* sName) {
  SYS_MUTEX* p = new (std::nothrow) SYS_MUTEX;
  if (p == nullptr) return nullptr;
  if (sName && sName[0]) {
    // The lock file goes to XDG_RUNTIME_DIR when it is absolute, otherwise to /tmp.
    const char* sRun = getenv("XDG_RUNTIME_DIR");
    std::string dir = (sRun && sRun[0] == '/') ? sRun : "/tmp";
    std::string name(sName);
    for (char& c : name) {
      // Slashes become '_' so that the name stays a single file in that folder.
      if (c == '/' || c == '\\') c = '_';
    }
    std::string path = dir + "/KORVEN-" + name + ".lock";
    // If the open fails, LockFd stays -1 and the mutex works within this process only.
    p->LockFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    p->IsNamed = true;
  }
  return p;
}

int SYS_MUTEX_Lock(SYS_MUTEX* p, int TimeoutMs) {
  if (p == nullptr) return 0;
  uint64_t t0 = SYS_TIME_GetTicks();
  // A negative timeout never expires.
  auto expired = [&] { return TimeoutMs >= 0 && SYS_TIME_GetUsSince(t0) > (uint64_t)TimeoutMs * 1000u; };
  // Spin for the first 10 ms, then sleep 1 ms between tries.
  auto pause = [&] {
    if (SYS_TIME_GetUsSince(t0) > 10000) {
      SYS_Sleep(1);
    } else {
      std::this_thread::yield();
    }
  };
  if (TimeoutMs < 0) {
    p->Local.lock();
  } else {
    while (!p->Local.try_lock()) {
      if (expired()) return SYS_WAIT_TIMEOUT;
      pause();
    }
  }
  if (!p->IsNamed || p->LockFd < 0) return 0;
  // Depth is changed only by the thread that holds Local, so no further lock guards it. Only the
  // outermost lock takes the flock; nested locks only count.
  if (p->Depth++ > 0) return 0;
  // The flock is always polled without blocking, even when there is no timeout.
  while (flock(p->LockFd, LOCK_EX | LOCK_NB) != 0) {
    if (expired()) {
      // On a timeout the depth and the local lock are undone, so the caller owns nothing.
      p->Depth--;
      p->Local.unlock();
      return SYS_WAIT_TIMEOUT;
    }
    pause();
  }
  return 0;
}

int SYS_MUTEX_Unlock(SYS_MUTEX* p) {
  if (p == nullptr) return 1;
  // The flock is released only when the outermost lock is unlocked.
  if (p->IsNamed && p->LockFd >= 0 && --p->Depth == 0) flock(p->LockFd, LOCK_UN);
  p->Local.unlock();
  return 0;
}

void SYS_MUTEX_Delete(SYS_MUTEX** pp) {
  if (pp == nullptr || *pp == nullptr) return;
  // Closing the descriptor also releases any flock still held.
  if ((*pp)->LockFd >= 0) close((*pp)->LockFd);
  delete *pp;
  *pp = nullptr;
}

void SYS_Sleep(int Ms) {
  // Zero and negative values do not sleep.
  if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

/*********************************************************************
 * Time
 */
static uint64_t _MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static uint64_t _StartNs() {
  // A static local is set on the first call, so ticks and milliseconds count from the first use of
  // the timer.
  static const uint64_t t0 = _MonotonicNs();
  return t0;
}

void SYS_TIME_GetLocal(SYS_TIME* pTime) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  _ToSysTime(ts, pTime, true);
}

uint32_t SYS_TIME_GetMs(void) {
  uint64_t t0 = _StartNs();
  // 32 bits of milliseconds wrap after about 49.7 days.
  return (uint32_t)((_MonotonicNs() - t0) / 1000000u);
}

uint64_t SYS_TIME_GetTicks(void) {
  uint64_t t0 = _StartNs();
  // Ticks are nanoseconds since the first use of the timer.
  return _MonotonicNs() - t0;
}

uint64_t SYS_TIME_TicksToUs(uint64_t Ticks) {
  // Rounds to the nearest microsecond: 1499 ns gives 1 and 1500 ns gives 2.
  return (Ticks + 500u) / 1000u;
}

uint64_t SYS_TIME_GetUsSince(uint64_t StartTicks) {
  return SYS_TIME_TicksToUs(SYS_TIME_GetTicks() - StartTicks);
}

void SYS_FreeLibraries(void) {
  // Nothing is looked up at run time on this platform: thread names and the timer are POSIX.
}

/*********************************************************************
 * Dynamic buffer
 */
static void _DynError(DYNBUFFER* pBuf, const char* sFormat, uint32_t Value) {
  // Without a handler, errors go unreported.
  if (pBuf->pfError == nullptr) return;
  char ac[160];
  UTIL_sprintf(ac, sizeof(ac), sFormat, Value);
  pBuf->pfError(ac);
}

int DYNBUFFER_Init(DYNBUFFER* pBuf, void (*pfError)(const char* sText), uint32_t MaxSize, uint32_t InitSize,
                   int32_t FillValue) {
  pBuf->pfError = pfError;
  pBuf->MaxSize = MaxSize;
  pBuf->FillValue = FillValue;
  pBuf->CurSize = 0;
  // At least one byte is allocated, so pData is non-null even for InitSize 0; CurSize then stays
  // 0.
  pBuf->pData = static_cast<uint8_t*>(SYS_MEM_Alloc(InitSize ? InitSize : 1, "DYNBUFFER: dynamic buffer"));
  if (pBuf->pData == nullptr) {
    _DynError(pBuf, "Cannot allocate %d bytes of memory for dynamic buffer", InitSize);
    return -2;
  }
  pBuf->CurSize = InitSize;
  // A negative FillValue leaves the contents unset; otherwise its low byte fills the buffer.
  if (FillValue >= 0) std::memset(pBuf->pData, FillValue & 0xFF, InitSize);
  return 0;
}

int DYNBUFFER_Ensure(DYNBUFFER* pBuf, uint32_t Offset) {
  // On success Offset is a valid index, that is, Offset < CurSize.
  if (Offset < pBuf->CurSize) return 0;
  if (Offset >= pBuf->MaxSize) {
    _DynError(pBuf,
              "Debugger accesses memory in dynamic buffer at offset 0x%.8X which is out of array bounds.",
              Offset);
    return -3;
  }
  // The buffer doubles, or grows to Offset + 1 if that is more, capped at MaxSize. With CurSize
  // 4096, Offset 5000 gives 8192, or 6000 if MaxSize is 6000; Offset 20000 gives 20001.
  uint64_t NewSize = std::max<uint64_t>((uint64_t)Offset + 1, (uint64_t)pBuf->CurSize * 2);
  if (NewSize > pBuf->MaxSize) NewSize = pBuf->MaxSize;
  uint8_t* pNew = static_cast<uint8_t*>(SYS_MEM_Alloc((size_t)NewSize, "DYNBUFFER: dynamic buffer"));
  // If the allocation fails, the old buffer and its size are left unchanged.
  if (pNew == nullptr) {
    _DynError(pBuf, "Cannot allocate %d bytes of memory for dynamic buffer", (uint32_t)NewSize);
    return -2;
  }
  if (pBuf->pData) std::memcpy(pNew, pBuf->pData, pBuf->CurSize);
  if (pBuf->FillValue >= 0)
    std::memset(pNew + pBuf->CurSize, pBuf->FillValue & 0xFF, (size_t)NewSize - pBuf->CurSize);
  SYS_MEM_Free(pBuf->pData);
  pBuf->pData = pNew;
  pBuf->CurSize = (uint32_t)NewSize;
  return 0;
}

int DYNBUFFER_Free(DYNBUFFER* pBuf) {
  if (pBuf->pData == nullptr) return 0;
  SYS_MEM_Free(pBuf->pData);
  // Clears the whole struct, handler and MaxSize included. A buffer whose pData is null is left as
  // it is.
  std::memset(pBuf, 0, sizeof(*pBuf));
  return 0;
}

/*********************************************************************
 * Processes
 */
uint32_t SYS_PROCESS_GetId(void) {
  return (uint32_t)getpid();
}

bool SYS_PROCESS_IsRunning(uint32_t ProcessId) {
  // An id above INT_MAX would turn into a negative pid_t, which kill takes as a process group, so
  // it is refused.
  if (ProcessId == 0 || ProcessId > (uint32_t)INT_MAX) return false;
  // Signal 0 sends nothing. EPERM means the process exists but belongs to another user.
  return kill((pid_t)ProcessId, 0) == 0 || errno == EPERM;
}

uint64_t SYS_PROCESS_GetStartTime(uint32_t ProcessId) {
  if (ProcessId == 0 || ProcessId > (uint32_t)INT_MAX) return 0;
  char acPath[64];
  UTIL_sprintf(acPath, sizeof(acPath), "/proc/%u/stat", ProcessId);
  // The "e" mode opens the file close-on-exec.
  FILE* f = std::fopen(acPath, "re");
  if (f == nullptr) return 0;
  char ac[1024];
  size_t n = std::fread(ac, 1, sizeof(ac) - 1, f);
  std::fclose(f);
  ac[n] = 0;
  // "pid (name) state ..." : the name may hold blanks and parentheses, the fields follow the last
  // ')'. The start time is field 22, the 20th after the name.
  const char* s = std::strrchr(ac, ')');
  if (s == nullptr) return 0;
  // Each pass moves to the next space; after 20 passes s is at the space before field 22, the
  // start time in clock ticks after boot. 0 is returned on any failure.
  for (int Field = 2; Field < 22; Field++) {
    s = std::strchr(s + 1, ' ');
    if (s == nullptr) return 0;
  }
  return std::strtoull(s + 1, nullptr, 10);
}
