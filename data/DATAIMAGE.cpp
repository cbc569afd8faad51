/*
 * DATAIMAGE - ranges are kept in a map keyed by their first address, so that an add, a delete
 * or a block search finds its place in logarithmic time instead of walking a list; ascending
 * loads still take the constant-time path at the last range. Range buffers keep spare room at
 * both ends, so that prepending (descending loads) is as cheap as appending, and joining two
 * ranges copies the shorter one into the longer.
 */
#include "data/DATAIMAGE.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "data/CRC32.h"
#include "sys/SYS.h"

namespace {

// Map nodes come from a pool of the image: chunks of 256 nodes, each chunk one tagged block,
// so that an image of 100 000 ranges does not pay a block header and a heap header per node.
struct NodePool {
  // Tag handed to SYS_MEM_Alloc for every chunk and every odd-sized block this pool allocates.
  const char* sTag;
  void* pFree = nullptr;   // free nodes, linked through their first word
  void* pChunks = nullptr; // chunks, linked through their first word
  // Set by the first Get to that request's size rounded up to 16; requests of any other size skip
  // the free list and go straight to SYS_MEM_Alloc.
  size_t NodeSize = 0;
  explicit NodePool(const char* s) : sTag(s) {}
  // Frees whole chunks only; nodes still on loan are not tracked one by one, so the maps drawing
  // from this pool must be gone before it is destroyed.
  ~NodePool() {
    while (pChunks) {
      void* pNext = *static_cast<void**>(pChunks);
      SYS_MEM_Free(pChunks);
      pChunks = pNext;
    }
  }
  void* Get(size_t n) {
    // Rounds up to a multiple of 16, e.g. a request of 40 bytes becomes 48, so that every node in
    // a chunk stays 16-byte aligned behind the 16-byte chunk header.
    n = (n + 15) & ~(size_t)15;
    if (NodeSize == 0) NodeSize = n;
    if (n != NodeSize) { // never for map nodes; kept correct anyway
      void* p = SYS_MEM_Alloc(n, sTag);
      if (p == nullptr) throw std::bad_alloc();
      return p;
    }
    if (pFree == nullptr) {
      const size_t NUM = 256;
      // The first 16 bytes of a chunk hold the link to the previous chunk; the nodes follow at
      // offset 16, one every n bytes.
      uint8_t* pChunk = static_cast<uint8_t*>(SYS_MEM_Alloc(16 + NUM * n, sTag));
      if (pChunk == nullptr) throw std::bad_alloc();
      *reinterpret_cast<void**>(pChunk) = pChunks;
      pChunks = pChunk;
      // All 256 nodes of the new chunk go onto the free list; the last one pushed is the first one
      // handed out.
      for (size_t i = 0; i < NUM; i++)
        Put(pChunk + 16 + i * n, n);
    }
    void* p = pFree;
    pFree = *static_cast<void**>(p);
    return p;
  }
  // Must be called with the same size that was given to Get, so that the rounded size again
  // decides between the free list and SYS_MEM_Free.
  void Put(void* p, size_t n) {
    n = (n + 15) & ~(size_t)15;
    if (n != NodeSize) {
      SYS_MEM_Free(p);
      return;
    }
    *static_cast<void**>(p) = pFree;
    pFree = p;
  }
};

// Minimal allocator that routes a map's node allocations to a NodePool; the converting constructor
// lets the map rebind it to its internal node type while still pointing at the same pool.
template <class T> struct TaggedAlloc {
  using value_type = T;
  NodePool* pPool;
  explicit TaggedAlloc(NodePool* p) : pPool(p) {}
  template <class U> TaggedAlloc(const TaggedAlloc<U>& o) : pPool(o.pPool) {}
  T* allocate(size_t n) { return static_cast<T*>(pPool->Get(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { pPool->Put(p, n * sizeof(T)); }
  // Equality by pool matters: a node extracted from one map may be inserted into another only when
  // their allocators compare equal, as Relocate does with maps built from get_allocator().
  template <class U> bool operator==(const TaggedAlloc<U>& o) const { return pPool == o.pPool; }
};

// One contiguous stretch of the image; its start address is the map key. The bytes live at pAlloc
// + Head, with Head bytes of spare room in front and Cap - Head - NumBytes spare bytes behind.
struct Range {
  uint8_t* pAlloc;   // null: data-less range
  uint32_t Head;     // offset of the first byte in pAlloc
  uint32_t NumBytes; // the range covers start ... start + NumBytes - 1
  uint32_t Cap;      // bytes allocated at pAlloc
  uint8_t* Data() const { return pAlloc + Head; }
};

using RangeMap =
    std::map<uint32_t, Range, std::less<uint32_t>, TaggedAlloc<std::pair<const uint32_t, Range>>>;
using RangeIt = RangeMap::iterator;
using PatchIndex =
    std::map<uint32_t, uint8_t, std::less<uint32_t>, TaggedAlloc<std::pair<const uint32_t, uint8_t>>>;

struct DataPatch {
  uint32_t Addr;
  uint8_t Value;
};

// Size of the 32-bit address space, kept as a 64-bit value so that an end address of exactly 4 GiB
// can be represented.
constexpr uint64_t ADDR_SPACE = 0x100000000ull;
constexpr const char* TAG_DATA = "DATAIMAGE: range data";

// Shared by all images and read on every blocking lock attempt; DATAIMAGE_SetLockTimeout changes
// it for later waits.
std::atomic<int> _LockTimeoutMs{DATAIMAGE_LOCK_TIMEOUT_MS};
std::atomic<uint64_t> _NextSeq{1};

// Exclusive end address in 64 bits, so that a range ending at 0xFFFFFFFF gives 0x100000000 and
// does not wrap to 0.
inline uint64_t _End(const RangeIt& it) {
  return (uint64_t)it->first + it->second.NumBytes;
}

} // namespace

struct DataImage {
  // The pools are declared before the maps that draw from them, so they are destroyed after those
  // maps and each node is returned before its chunk is freed.
  NodePool RangePool{"DATAIMAGE: ranges"};
  NodePool PatchPool{"DATAIMAGE: patch index"};
  RangeMap Ranges{TaggedAlloc<std::pair<const uint32_t, Range>>(&RangePool)};
  // Every range of an image is of one kind; _Add refuses a range of the other kind while any range
  // exists.
  bool IsDataLess = false; // kind of the ranges; meaningful while there are ranges
  // Starts at 1, so a new image reports itself modified; only DATAIMAGE_SetChangeCounter and
  // DATAIMAGE_ApplyPatches set it to 0.
  uint32_t ChangeCounter = 1;
  // Log of patches in the order they were set, possibly several per address; Latest holds the
  // value that reads return.
  DataPatch* paPatch = nullptr;
  uint32_t NumPatches = 0;
  uint32_t PatchCap = 0;
  // Last value per patched address. It answers reads and window copies, and its size is at most
  // NumPatches.
  PatchIndex Latest{TaggedAlloc<std::pair<const uint32_t, uint8_t>>(&PatchPool)};
  SYS_MUTEX* pLock = nullptr;
  // Operations on several images lock them in the order of creation, whatever the order of
  // their arguments, so that two threads merging A into B and B into A cannot block each other.
  uint64_t Seq = _NextSeq.fetch_add(1);
  // The thread that holds pLock, and how often. A nested lock (a reader adding record after
  // record under the lock it took for the whole file) is counted here without asking the
  // mutex, whose timed wait reads the clock on every call. Only the owner ever finds its own id.
  std::atomic<std::thread::id> Owner{};
  // Nesting count of the owning thread; only the owner changes it, and only while it holds pLock.
  uint32_t Depth = 0;
  char acFlaw[640] = {};   // DATAIMAGE_SetFlaw; empty: none
  // Lets DATAIMAGE_GetRange walk forward from the last index it served instead of starting again
  // from begin() or end().
  int32_t CacheIndex = -1; // iterator cache of index lookups; -1: empty
  RangeIt CacheIt;
  bool BlockCacheValid = false; // the last range reached by a block search
  RangeIt BlockIt;

  // Skips 0 on wrap-around, so that no number of edits can make the image read as unmodified.
  void Changed() {
    if (++ChangeCounter == 0) ChangeCounter = 1;
  }
  // For inserts, erases and re-keyed nodes: the index behind CacheIt would shift and BlockIt may
  // name an erased node, so both caches are dropped. Appending to a range only needs Changed.
  void Restructured() {
    Changed();
    CacheIndex = -1;
    BlockCacheValid = false;
  }
};

namespace {

/*********************************************************************
 * Locks
 */
bool _Lock(DataImage* p) {
  // A relaxed load is enough: the only value that can equal this thread's id is the one this
  // thread stored itself.
  std::thread::id self = std::this_thread::get_id();
  if (p->Owner.load(std::memory_order_relaxed) == self) {
    p->Depth++;
    return true;
  }
  // Blocks for at most the current timeout; a nonzero result means the mutex was not obtained, and
  // the caller gets false with no state changed.
  if (SYS_MUTEX_Lock(p->pLock, _LockTimeoutMs.load()) != 0) {
    std::fprintf(stderr, "DATAIMAGE: image lock not obtained within %d ms\n", _LockTimeoutMs.load());
    return false;
  }
  p->Owner.store(self, std::memory_order_relaxed);
  p->Depth = 1;
  return true;
}

void _Unlock(DataImage* p) {
  // Only the outermost unlock clears Owner and gives the mutex back, e.g. Lock, Lock, Unlock keeps
  // the image held at depth 1.
  if (--p->Depth) return;
  p->Owner.store(std::thread::id(), std::memory_order_relaxed);
  SYS_MUTEX_Unlock(p->pLock);
}

// Locks one, two or three images (null ones are skipped, repeated ones locked once) in the
// order of their creation and unlocks them in reverse. Ok() only when every one was had; when
// one times out, those already taken are given back at once.
class ImageLock {
public:
  // Insertion sort by Seq: called with B (Seq 5) and A (Seq 3), the images are locked A then B,
  // matching any other thread that passes A and B in the other order.
  explicit ImageLock(DataImage* pA, DataImage* pB = nullptr, DataImage* pC = nullptr) {
    for (DataImage* p : {pA, pB, pC}) { // insertion by creation order, each image once
      if (p == nullptr || std::find(_ap, _ap + _n, p) != _ap + _n) continue;
      int i = _n++;
      for (; i > 0 && _ap[i - 1]->Seq > p->Seq; i--)
        _ap[i] = _ap[i - 1];
      _ap[i] = p;
    }
    for (int i = 0; i < _n; i++) {
      // On a timeout at position i, only positions 0 ... i-1 are held, and those are released in
      // reverse order.
      if (!_Lock(_ap[i])) {
        _Release(i);
        _n = 0;
        _Ok = false;
        return;
      }
    }
    // False when every argument was null, so callers treat that as a failure just like a timeout.
    _Ok = _n > 0;
  }
  ~ImageLock() { _Release(_n); }
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;
  bool Ok() const { return _Ok; }

private:
  void _Release(int NumLocked) {
    while (NumLocked > 0)
      _Unlock(_ap[--NumLocked]);
  }
  DataImage* _ap[3] = {};
  int _n = 0;
  bool _Ok = false;
};

/*********************************************************************
 * Range buffers
 */
void _FreeRange(Range& r) {
  // SYS_MEM_Free is also called for a data-less range, whose pAlloc is null.
  SYS_MEM_Free(r.pAlloc);
  r.pAlloc = nullptr;
}

// Room for n more bytes behind the range: grows by an eighth plus 128 bytes.
bool _ReserveBack(Range& r, uint64_t n) {
  // Data-less ranges keep no buffer, so there is never anything to reserve for them.
  if (r.pAlloc == nullptr) return true;
  uint64_t need = (uint64_t)r.Head + r.NumBytes + n;
  if (need <= r.Cap) return true;
  // Grows by an eighth plus 128 bytes beyond the need, e.g. Cap 1024 and n 16 give 1024 + 128 + 16
  // + 128 = 1296 bytes.
  uint64_t cap = (uint64_t)r.Cap + r.Cap / 8 + n + 128;
  // Near 4 GiB the growth is dropped and exactly the need is asked for; a need that no uint32
  // capacity can hold is refused.
  if (cap > 0xFFFFFFFFull) cap = need;
  if (need > 0xFFFFFFFFull) return false;
  void* p = SYS_MEM_Realloc(r.pAlloc, (size_t)cap);
  if (p == nullptr) return false;
  r.pAlloc = static_cast<uint8_t*>(p);
  r.Cap = (uint32_t)cap;
  return true;
}

// Room for n more bytes in front of the range, with spare room for later prepends.
bool _ReserveFront(Range& r, uint64_t n) {
  // Enough spare room in front already: no copy and no allocation.
  if (r.pAlloc == nullptr || r.Head >= n) return true;
  // Leaves spare room for later prepends, e.g. 800 bytes and n 16 give Head 16 + 100 + 128 = 244
  // and Cap 1044. The caller then lowers Head by n itself.
  uint64_t head = n + r.NumBytes / 8 + 128;
  uint64_t cap = head + r.NumBytes;
  if (cap > 0xFFFFFFFFull) {
    head = n;
    cap = head + r.NumBytes;
    if (cap > 0xFFFFFFFFull) return false;
  }
  // A new buffer rather than a realloc, since the data must land at a new offset; the spare room
  // behind the old data is not carried over.
  uint8_t* p = static_cast<uint8_t*>(SYS_MEM_Alloc((size_t)cap, TAG_DATA));
  if (p == nullptr) return false;
  std::memcpy(p + head, r.Data(), r.NumBytes);
  SYS_MEM_Free(r.pAlloc);
  r.pAlloc = p;
  r.Head = (uint32_t)head;
  r.Cap = (uint32_t)cap;
  return true;
}

// Bytes from pSrc, or Fill when pSrc is null, into pDest (nothing for a data-less range).
void _Put(uint8_t* pDest, const uint8_t* pSrc, int Fill, uint64_t n) {
  if (pDest == nullptr || n == 0) return;
  if (pSrc) {
    // memmove, so that source and destination may overlap.
    std::memmove(pDest, pSrc, (size_t)n);
  } else {
    std::memset(pDest, Fill, (size_t)n);
  }
}

void _ShrinkToFit(Range& r) {
  // Already exact (no spare room in front or behind), or no buffer: nothing to do.
  if (r.pAlloc == nullptr || (uint64_t)r.Head + r.NumBytes == r.Cap) return;
  if (r.Head) {
    std::memmove(r.pAlloc, r.Data(), r.NumBytes);
    r.Head = 0;
  }
  // Asks for at least one byte, so that an empty range still keeps a valid buffer.
  uint32_t n = r.NumBytes ? r.NumBytes : 1;
  void* p = SYS_MEM_Realloc(r.pAlloc, n);
  // When realloc fails, the old, larger buffer stays in use and the range is still correct, merely
  // not shrunk.
  if (p) {
    r.pAlloc = static_cast<uint8_t*>(p);
    r.Cap = n;
  }
}

/*********************************************************************
 * Lookups (image locked by the caller)
 */
// The range that holds Addr, or end().
RangeIt _Find(DataImage* p, uint32_t Addr) {
  // upper_bound gives the first range starting above Addr; only the range before it can hold Addr,
  // e.g. a range at 0x100 of 0x10 bytes holds 0x108 but not 0x110.
  auto it = p->Ranges.upper_bound(Addr);
  if (it == p->Ranges.begin()) return p->Ranges.end();
  --it;
  return (uint64_t)Addr < _End(it) ? it : p->Ranges.end();
}

// The first range that ends after Addr (holds it or lies above it), or end().
RangeIt _FindAtOrAfter(DataImage* p, uint32_t Addr) {
  // Unlike _Find, a range lying wholly above Addr is also a hit, which makes this the starting
  // point for walking a window.
  auto it = p->Ranges.upper_bound(Addr);
  if (it != p->Ranges.begin()) {
    auto prev = std::prev(it);
    if ((uint64_t)Addr < _End(prev)) return prev;
  }
  return it;
}

int _GetByte(DataImage* p, uint32_t Addr, uint8_t* pValue) {
  // Patches win over range bytes and answer even where no range exists; the index lookup is
  // skipped when there are no patches.
  if (p->NumPatches) {
    auto pt = p->Latest.find(Addr);
    if (pt != p->Latest.end()) {
      if (pValue) *pValue = pt->second;
      return 1;
    }
  }
  auto it = _Find(p, Addr);
  // -1: no range at Addr; -2: a range covers Addr but holds no bytes.
  if (it == p->Ranges.end()) return -1;
  if (it->second.pAlloc == nullptr) return -2;
  if (pValue) *pValue = it->second.Data()[Addr - it->first];
  return 0;
}

// Copies the window First ... First + NumBytes - 1: fill value (mask 0) where no range is, the
// range bytes (mask 1), then the patches inside the window on top.
void _CopyWindow(DataImage* p, uint32_t First, uint64_t NumBytes, uint8_t* pData, uint8_t* pMask,
                 uint8_t Fill) {
  if (NumBytes == 0) return;
  // The whole window starts as fill with mask 0; ranges and then patches overwrite their parts of
  // it.
  if (pData) std::memset(pData, Fill, (size_t)NumBytes);
  if (pMask) std::memset(pMask, 0, (size_t)NumBytes);
  uint64_t end = (uint64_t)First + NumBytes;
  // Stops at the first range starting at or past the window's end. For a data-less range only the
  // mask is set, so its bytes read as Fill.
  for (auto it = _FindAtOrAfter(p, First); it != p->Ranges.end() && it->first < end; ++it) {
    uint64_t lo = std::max<uint64_t>(it->first, First), hi = std::min(_End(it), end);
    if (pData && it->second.pAlloc)
      std::memcpy(pData + (lo - First), it->second.Data() + (lo - it->first), hi - lo);
    if (pMask) std::memset(pMask + (lo - First), 1, hi - lo);
  }
  if (p->NumPatches == 0) return;
  // Patches outside every range still set their byte and a mask of 1.
  for (auto pt = p->Latest.lower_bound(First); pt != p->Latest.end() && pt->first < end; ++pt) {
    if (pData) pData[pt->first - First] = pt->second;
    if (pMask) pMask[pt->first - First] = 1;
  }
}

/*********************************************************************
 * Adding
 */
// Adds NumBytes at Addr from pSrc, or Fill (0..255) when pSrc is null, or a data-less range when
// both are absent (Fill < 0). 0, or -1 with nothing changed.
int _Add(DataImage* p, uint32_t Addr, uint64_t NumBytes, const uint8_t* pSrc, int Fill) {
  // end is computed in 64 bits, so Addr 0xFFFFFFF0 with 0x20 bytes gives 0x100000010 and is
  // refused rather than wrapping.
  if (NumBytes == 0) return 0;
  uint64_t end = (uint64_t)Addr + NumBytes;
  if (end > ADDR_SPACE) return -1;
  bool isDataLess = (pSrc == nullptr && Fill < 0);
  if (!p->Ranges.empty() && p->IsDataLess != isDataLess) return -1;
  RangeIt next = p->Ranges.end();
  if (!p->Ranges.empty()) {
    auto last = std::prev(p->Ranges.end());
    uint64_t lastEnd = _End(last);
    // With the map ordered by start, only the last range can end exactly at Addr on this path. It
    // needs no lookup and no new node, so Changed is enough.
    if (Addr == lastEnd) { // ascending load: append to the last range
      if ((uint64_t)last->second.NumBytes + NumBytes > 0xFFFFFFFFull) return -1; // 4 GiB has no length
      if (!_ReserveBack(last->second, NumBytes)) return -1;
      Range& r = last->second;
      _Put(r.pAlloc ? r.Data() + r.NumBytes : nullptr, pSrc, Fill, NumBytes);
      r.NumBytes += (uint32_t)NumBytes;
      p->Changed();
      return 0;
    }
    if (Addr > lastEnd) {
      _ShrinkToFit(last->second); // the load has moved past it
    } else {
      // Addr lies below the last range's end: the map is searched. Above it, next stays end() and
      // prev below becomes the last range.
      next = p->Ranges.upper_bound(Addr);
    }
  }
  // prev is the only range that can end at or after Addr from below; next is the first range
  // starting above Addr.
  RangeIt prev = (next == p->Ranges.begin()) ? p->Ranges.end() : std::prev(next);
  bool hasPrev = (prev != p->Ranges.end()), hasNext = (next != p->Ranges.end());
  // Any overlap with a neighbour refuses the whole add and changes nothing.
  if (hasPrev && _End(prev) > Addr) return -1;
  if (hasNext && next->first < end) return -1;
  bool touchPrev = hasPrev && _End(prev) == Addr;
  bool touchNext = hasNext && next->first == end;
  if (touchPrev && touchNext) {
    Range& a = prev->second;
    Range& b = next->second;
    uint64_t total = (uint64_t)a.NumBytes + NumBytes + b.NumBytes;
    if (total > 0xFFFFFFFFull) return -1; // a range covering all 4 GiB has no length
    // E.g. 1000 bytes at 0, 16 new bytes at 0x3E8 and 200 bytes at 0x3F8 give one range of 1216
    // bytes at 0; only the 200 bytes of b are copied.
    if (a.NumBytes >= b.NumBytes) {       // the shorter range moves into the longer one
      if (!_ReserveBack(a, NumBytes + b.NumBytes)) return -1;
      if (a.pAlloc) {
        _Put(a.Data() + a.NumBytes, pSrc, Fill, NumBytes);
        std::memcpy(a.Data() + a.NumBytes + NumBytes, b.Data(), b.NumBytes);
      }
      a.NumBytes = (uint32_t)total;
      _FreeRange(b);
      p->Ranges.erase(next);
    } else {
      // The longer range b keeps its buffer; a's bytes and the new bytes are copied into the room
      // made in front of it.
      if (!_ReserveFront(b, a.NumBytes + NumBytes)) return -1;
      if (b.pAlloc) {
        b.Head -= (uint32_t)(NumBytes + a.NumBytes);
        std::memcpy(b.Data(), a.Data(), a.NumBytes);
        _Put(b.Data() + a.NumBytes, pSrc, Fill, NumBytes);
      }
      b.NumBytes = (uint32_t)total;
      uint32_t start = prev->first;
      _FreeRange(a);
      p->Ranges.erase(prev);
      // The node is re-keyed through extract and insert, which reuses it and allocates nothing, so
      // nothing can fail after the bytes have been moved.
      auto node = p->Ranges.extract(next);
      node.key() = start;
      p->Ranges.insert(std::move(node));
    }
    p->Restructured();
    return 0;
  }
  if (touchPrev) {
    Range& a = prev->second;
    // The length check comes first, since a range longer than 0xFFFFFFFF bytes cannot be stored in
    // NumBytes.
    if ((uint64_t)a.NumBytes + NumBytes > 0xFFFFFFFFull || !_ReserveBack(a, NumBytes)) return -1;
    _Put(a.pAlloc ? a.Data() + a.NumBytes : nullptr, pSrc, Fill, NumBytes);
    a.NumBytes += (uint32_t)NumBytes;
    p->Changed();
    return 0;
  }
  if (touchNext) {
    Range& b = next->second;
    if ((uint64_t)b.NumBytes + NumBytes > 0xFFFFFFFFull || !_ReserveFront(b, NumBytes)) return -1;
    if (b.pAlloc) {
      b.Head -= (uint32_t)NumBytes;
      _Put(b.Data(), pSrc, Fill, NumBytes);
    }
    b.NumBytes += (uint32_t)NumBytes;
    // Prepending moves the range's start down, so its key changes and the node is re-inserted
    // under Addr.
    auto node = p->Ranges.extract(next);
    node.key() = Addr;
    p->Ranges.insert(std::move(node));
    p->Restructured();
    return 0;
  }
  // Only a single add of the whole 4 GiB at address 0 gets this far with such a length.
  if (NumBytes > 0xFFFFFFFFull) return -1;
  Range r{nullptr, 0, (uint32_t)NumBytes, 0};
  if (!isDataLess) {
    // At least 128 bytes, so that the next small appends fit without a realloc.
    r.Cap = (uint32_t)std::max<uint64_t>(NumBytes, 128);
    r.pAlloc = static_cast<uint8_t*>(SYS_MEM_Alloc(r.Cap, TAG_DATA));
    if (r.pAlloc == nullptr) return -1;
    _Put(r.pAlloc, pSrc, Fill, NumBytes);
  }
  try {
    // The hint is the range that follows, which is where the new key belongs. A failing node
    // allocation throws, and the fresh buffer is freed so that nothing changes.
    p->Ranges.emplace_hint(next, Addr, r);
  } catch (const std::bad_alloc&) {
    _FreeRange(r);
    return -1;
  }
  // The first range fixes the kind of the image; the kind check above rejects any later range of
  // the other kind.
  if (p->Ranges.size() == 1) p->IsDataLess = isDataLess;
  p->Restructured();
  return 0;
}

/*********************************************************************
 * Deleting
 */
int _DeleteRange(DataImage* p, uint32_t First, uint32_t Last) {
  // An empty window (Last below First) changes nothing and does not even bump the counter.
  if (Last < First) return 0;
  // Called up front, even if nothing turns out to lie in the window. Only ranges are cut here; the
  // patch log and the patch index are not consulted.
  p->Restructured();
  uint64_t winEnd = (uint64_t)Last + 1;
  auto it = _FindAtOrAfter(p, First);
  while (it != p->Ranges.end() && it->first <= Last) {
    Range& r = it->second;
    uint64_t start = it->first, end = _End(it);
    // E.g. deleting 0x140 ... 0x17F from a range at 0x100 of 0x100 bytes (end 0x200) lands in the
    // split case below.
    if (start >= First && end <= winEnd) { // wholly inside
      _FreeRange(r);
      it = p->Ranges.erase(it);
      continue;
    }
    // Only the range that holds First can reach this case, and it is the last range visited. A
    // failed allocation therefore returns -1 with the ranges as before.
    if (start < First && end > winEnd) { // window strictly inside: split
      uint64_t upperLen = end - winEnd;
      Range upper{nullptr, 0, (uint32_t)upperLen, 0};
      if (r.pAlloc) {
        upper.Cap = (uint32_t)std::max<uint64_t>(upperLen, 128);
        upper.pAlloc = static_cast<uint8_t*>(SYS_MEM_Alloc(upper.Cap, TAG_DATA));
        if (upper.pAlloc == nullptr) return -1;
        std::memcpy(upper.pAlloc, r.Data() + (winEnd - start), upperLen);
      }
      try {
        p->Ranges.emplace_hint(std::next(it), (uint32_t)winEnd, upper);
      } catch (const std::bad_alloc&) {
        _FreeRange(upper);
        return -1;
      }
      // For the example above, the lower part keeps 0x40 bytes at 0x100 and the upper part gets
      // 0x80 bytes at 0x180.
      r.NumBytes = (uint32_t)(First - start);
      _ShrinkToFit(r);
      return 0;
    }
    if (start >= First) { // window covers the start: drop the leading bytes
      // The leading bytes are skipped by moving Head, with no copy; they stay allocated as spare
      // room in front.
      uint32_t drop = (uint32_t)(winEnd - start);
      r.Head += r.pAlloc ? drop : 0;
      r.NumBytes -= drop;
      auto node = p->Ranges.extract(it);
      node.key() = (uint32_t)winEnd;
      p->Ranges.insert(std::move(node));
      return 0; // nothing lies above the window's end in this window
    }
    // Reached only for the range holding First: it keeps its bytes below First, and the walk goes
    // on with the ranges above it.
    r.NumBytes = (uint32_t)(First - start); // window covers the end: drop the trailing bytes
    _ShrinkToFit(r);
    ++it;
  }
  return 0;
}

/*********************************************************************
 * Block search
 */
uint32_t _GetBlock(DataImage* p, uint32_t Addr, uint32_t LastAddr, uint32_t MaxGap, uint8_t Fill,
                   uint8_t* pData, uint8_t* pMask, uint32_t* pBlockAddr, uint32_t MaxSize, int StartAlignBits,
                   int SizeAlignBits) {
  // An empty or inverted window yields a block of length 0; so does a window with no range in it.
  if (LastAddr < Addr) return 0;
  // MaxSize 0 means no limit beyond the 32-bit length.
  uint64_t maxSize = MaxSize ? MaxSize : 0xFFFFFFFFull;
  RangeIt it = p->Ranges.end();
  // When Addr is at or above the start of the cached range, that range or the one after it usually
  // holds or follows Addr; either one then answers without a map search.
  if (p->BlockCacheValid && Addr >= p->BlockIt->first) { // sequential walks stay at the cache
    auto nx = std::next(p->BlockIt);
    if ((uint64_t)Addr < _End(p->BlockIt)) {
      it = p->BlockIt;
    } else if (nx == p->Ranges.end() || (uint64_t)Addr < _End(nx)) {
      it = nx;
    } else {
      it = _FindAtOrAfter(p, Addr);
    }
  } else {
    it = _FindAtOrAfter(p, Addr);
  }
  if (it == p->Ranges.end() || it->first > LastAddr) return 0;
  uint64_t limit = (uint64_t)LastAddr + 1;
  uint64_t start = std::max<uint64_t>(Addr, it->first);
  uint64_t end = std::min(_End(it), limit);
  // With MaxGap 0 no ranges are joined. Otherwise each next range whose gap from the current end
  // is at most MaxGap joins the block; the gaps read as fill with mask 0.
  if (end - start < maxSize && MaxGap) {
    for (auto nx = std::next(it); nx != p->Ranges.end() && end - start < maxSize; ++nx) {
      if (nx->first >= limit || nx->first - end > MaxGap) break;
      end = std::min(_End(nx), limit);
      it = nx;
    }
  }
  // Remembers the last range joined, which is where the following block of a sequential walk
  // begins.
  p->BlockIt = it;
  p->BlockCacheValid = true;
  uint64_t startMask = StartAlignBits > 0 ? ((1ull << std::min(StartAlignBits, 32)) - 1) : 0;
  uint64_t sizeMask = SizeAlignBits > 0 ? ((1ull << std::min(SizeAlignBits, 32)) - 1) : 0;
  // Rounds start down and end up, e.g. StartAlignBits 4 turns 0x1003 into 0x1000 and SizeAlignBits
  // 4 turns end 0x2009 into 0x2010.
  start &= ~startMask;
  end = (end + sizeMask) & ~sizeMask;
  uint64_t len = end - start;
  if (len > maxSize) {
    // Cuts back so that the block ends on a size boundary: start 0x1004, MaxSize 0x100 and mask
    // 0xF give 0x100 - 4 = 0xFC, ending at 0x1100.
    uint64_t cut = maxSize - ((maxSize + start) & sizeMask);
    len = cut ? cut : maxSize;
  }
  if (len > 0xFFFFFFFFull) len = 0xFFFFFFFFull;
  // pData and pMask must have room for the returned length, which may reach MaxSize, or far more
  // when MaxSize is 0.
  _CopyWindow(p, (uint32_t)start, len, pData, pMask, Fill);
  if (pBlockAddr) *pBlockAddr = (uint32_t)start;
  return (uint32_t)len;
}

/*********************************************************************
 * Patches
 */
int _AppendPatch(DataImage* p, uint32_t Addr, uint8_t Value) {
  if (p->NumPatches == p->PatchCap) {
    // Doubling keeps many single edits linear; a fixed step copied the whole array every time.
    uint64_t cap = std::min<uint64_t>(std::max<uint64_t>(64, (uint64_t)p->PatchCap * 2),
                                      0xFFFFFFFFull / sizeof(DataPatch));
    // The capacity is clamped so that its byte size stays within 32 bits; a log at that limit
    // cannot grow and reports -1.
    if (cap <= p->PatchCap) return -1;
    void* pNew = p->paPatch ? SYS_MEM_Realloc(p->paPatch, cap * sizeof(DataPatch))
                            : SYS_MEM_Alloc(cap * sizeof(DataPatch), "DATAIMAGE: patches");
    if (pNew == nullptr) return -1;
    p->paPatch = static_cast<DataPatch*>(pNew);
    p->PatchCap = (uint32_t)cap;
  }
  try {
    // The index is updated before the log entry is written, so a throwing insert leaves both
    // unchanged. Only the grown capacity remains.
    p->Latest[Addr] = Value;
  } catch (const std::bad_alloc&) {
    return -1;
  }
  p->paPatch[p->NumPatches] = DataPatch{Addr, Value};
  p->Changed();
  // Returns the new entry's position in the log.
  return (int)p->NumPatches++;
}

// Splits Value little-endian, one patch per byte, e.g. 0x1234 at 0x100 gives 0x34 at 0x100 and
// 0x12 at 0x101. Returns the log index of the first byte.
int _SetPatches(DataImage* p, uint32_t Addr, uint32_t Value, int NumBytes) {
  int first = -1;
  for (int i = 0; i < NumBytes; i++) {
    int r = _AppendPatch(p, Addr + (uint32_t)i, (uint8_t)(Value >> (8 * i)));
    if (r < 0) return -1;
    if (i == 0) first = r;
  }
  return first;
}

// Drops both the log and the index; the ranges are left untouched.
void _FreePatches(DataImage* p) {
  SYS_MEM_Free(p->paPatch);
  p->paPatch = nullptr;
  p->NumPatches = p->PatchCap = 0;
  p->Latest.clear();
}

// Overwrites bytes that are already covered in place and turns uncovered stretches into new
// ranges, so the result is covered wherever [Addr, Addr + NumBytes) lies.
int _WriteBytes(DataImage* p, uint32_t Addr, uint64_t NumBytes, const uint8_t* pSrc) {
  uint64_t pos = Addr, end = (uint64_t)Addr + NumBytes;
  if (end > ADDR_SPACE) return -1;
  while (pos < end) {
    auto it = _FindAtOrAfter(p, (uint32_t)pos);
    if (it != p->Ranges.end() && it->first <= pos) { // stored into the range that holds it
      uint64_t hi = std::min(_End(it), end);
      // A data-less range has nowhere to put the bytes: they are skipped, yet the counter still
      // moves.
      if (it->second.pAlloc)
        std::memcpy(it->second.Data() + (pos - it->first), pSrc + (pos - Addr), hi - pos);
      p->Changed();
      pos = hi;
    } else { // the gap up to the next range becomes data
      // The gap reaches up to the next range, or to the end of the write when no range follows.
      uint64_t hi = (it == p->Ranges.end()) ? end : std::min<uint64_t>(it->first, end);
      if (_Add(p, (uint32_t)pos, hi - pos, pSrc + (pos - Addr), -1) < 0) return -1;
      pos = hi;
    }
  }
  return 0;
}

// Reads NumBytes bytes little-endian through _GetByte. Returns 1 if any byte came from a patch, 0
// if all came from ranges, and -1 if any is missing, data-less or past 4 GiB.
int _GetValue(DataImage* p, uint32_t Addr, int NumBytes, uint32_t* pValue) {
  uint32_t v = 0;
  int r = 0;
  for (int i = 0; i < NumBytes; i++) {
    uint8_t b;
    int rb = ((uint64_t)Addr + i < ADDR_SPACE) ? _GetByte(p, Addr + (uint32_t)i, &b) : -1;
    if (rb < 0) return -1;
    if (rb == 1) r = 1;
    v |= (uint32_t)b << (8 * i);
  }
  *pValue = v;
  return r;
}

} // namespace

/*********************************************************************
 * Public operations
 */
DataImage* DATAIMAGE_Create(void) {
  // The image lives in a tagged block and is built there by placement new; it must therefore be
  // torn down by DATAIMAGE_Delete, not by delete.
  void* pMem = SYS_MEM_Alloc(sizeof(DataImage), "DATAIMAGE: image");
  if (pMem == nullptr) return nullptr;
  DataImage* p = new (pMem) DataImage;
  p->pLock = SYS_MUTEX_Create(nullptr);
  // Without a mutex the image is unusable: it is destroyed in place and its block freed.
  if (p->pLock == nullptr) {
    p->~DataImage();
    SYS_MEM_Free(pMem);
    return nullptr;
  }
  return p;
}

void DATAIMAGE_Delete(DataImage* p) {
  if (p == nullptr) return;
  {
    // The lock object is scoped to this block, so its destructor unlocks the mutex before
    // SYS_MUTEX_Delete below.
    ImageLock lock(p); // waits for a reader on another thread
    if (!lock.Ok()) {  // still in use there: a leak is better than pulling the image from under it
      std::fprintf(stderr, "DATAIMAGE: image still in use, not freed\n");
      return;
    }
    for (auto& kv : p->Ranges)
      _FreeRange(kv.second);
    p->Ranges.clear();
    _FreePatches(p);
  }
  SYS_MUTEX_Delete(&p->pLock);
  p->~DataImage();
  SYS_MEM_Free(p);
}

// A null image counts as success with 0; otherwise the result of _Add, e.g. -1 for an overlap or a
// range of the other kind.
int DATAIMAGE_AddData(DataImage* p, uint32_t Addr, uint32_t NumBytes, const void* pSrc) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return DATAIMAGE_ERR_LOCK;
  return _Add(p, Addr, NumBytes, static_cast<const uint8_t*>(pSrc), -1);
}

int DATAIMAGE_Fill(DataImage* p, uint32_t Addr, uint32_t NumBytes, uint8_t Value) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return DATAIMAGE_ERR_LOCK;
  // Value is an unsigned byte, so this always adds data, never a data-less range.
  return _Add(p, Addr, NumBytes, nullptr, Value);
}

int DATAIMAGE_WriteBytes(DataImage* p, uint32_t Addr, uint32_t NumBytes, const void* pSrc) {
  if (p == nullptr || pSrc == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return DATAIMAGE_ERR_LOCK;
  return _WriteBytes(p, Addr, NumBytes, static_cast<const uint8_t*>(pSrc));
}

int DATAIMAGE_Read(DataImage* p, uint32_t Addr, uint32_t NumBytes, void* pDest, uint8_t FillValue) {
  if (p == nullptr || pDest == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return DATAIMAGE_ERR_LOCK;
  // Bytes past 4 GiB are filled, e.g. Addr 0xFFFFFFF0 with 0x20 bytes reads 16 bytes from the
  // image and 16 of FillValue.
  uint64_t inSpace = std::min<uint64_t>(NumBytes, ADDR_SPACE - Addr);
  _CopyWindow(p, Addr, inSpace, static_cast<uint8_t*>(pDest), nullptr, FillValue);
  if (inSpace < NumBytes) std::memset(static_cast<uint8_t*>(pDest) + inSpace, FillValue, NumBytes - inSpace);
  return 0;
}

int DATAIMAGE_DeleteRange(DataImage* p, uint32_t First, uint32_t Last) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return DATAIMAGE_ERR_LOCK;
  return _DeleteRange(p, First, Last);
}

int DATAIMAGE_Relocate(DataImage* p, int32_t Offset) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return DATAIMAGE_ERR_LOCK;
  if (!p->Ranges.empty()) {
    // The whole span is shifted at once, so only the first start and the last end need to fit in 0
    // ... 4 GiB.
    int64_t first = (int64_t)p->Ranges.begin()->first + Offset;
    int64_t end = (int64_t)_End(std::prev(p->Ranges.end())) + Offset;
    if (first < 0 || end > (int64_t)ADDR_SPACE) return -1;
  }
  p->Restructured();
  RangeMap moved(p->Ranges.get_allocator());
  while (!p->Ranges.empty()) { // nodes move over, no allocation
    auto node = p->Ranges.extract(p->Ranges.begin());
    // Adding Offset as uint32 wraps to the intended address, e.g. Offset -0x100 turns key 0x1100
    // into 0x1000.
    node.key() = (uint32_t)(node.key() + (uint32_t)Offset);
    // The shift keeps the order of the keys, so each node goes at the end of the new map.
    moved.insert(moved.end(), std::move(node));
  }
  p->Ranges.swap(moved);
  if (p->NumPatches) {
    // The patch index is re-keyed the same way, through node handles; its entries are not checked
    // against the span tested above.
    PatchIndex latest(p->Latest.get_allocator());
    while (!p->Latest.empty()) {
      auto node = p->Latest.extract(p->Latest.begin());
      node.key() = (uint32_t)(node.key() + (uint32_t)Offset);
      latest.insert(std::move(node));
    }
    p->Latest.swap(latest);
    // The log entries are shifted as well, so the log and the index keep naming the same
    // addresses.
    for (uint32_t i = 0; i < p->NumPatches; i++)
      p->paPatch[i].Addr += (uint32_t)Offset;
  }
  return 0;
}

uint32_t DATAIMAGE_GetNumRanges(DataImage* p) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  return lock.Ok() ? (uint32_t)p->Ranges.size() : 0;
}

const void* DATAIMAGE_GetRange(DataImage* p, uint32_t Index, uint32_t* pStart, uint32_t* pNumBytes) {
  if (pStart) *pStart = 0;
  if (pNumBytes) *pNumBytes = 0;
  if (p == nullptr) return nullptr;
  ImageLock lock(p);
  if (!lock.Ok() || Index >= p->Ranges.size()) return nullptr;
  RangeIt it;
  // Walking forward from the cached position costs Index - CacheIndex steps, e.g. indexes 0, 1, 2
  // ... cost one step each.
  if (p->CacheIndex >= 0 && Index >= (uint32_t)p->CacheIndex) {
    it = std::next(p->CacheIt, Index - (uint32_t)p->CacheIndex);
  } else if (Index >= p->Ranges.size() / 2) {
    it = std::prev(p->Ranges.end(), (long)(p->Ranges.size() - Index));
  } else {
    it = std::next(p->Ranges.begin(), Index);
  }
  p->CacheIndex = (int32_t)Index;
  p->CacheIt = it;
  if (pStart) *pStart = it->first;
  if (pNumBytes) *pNumBytes = it->second.NumBytes;
  return p; // not the range, which another thread may free as soon as the lock is given back
}

uint32_t DATAIMAGE_GetStartAddr(DataImage* p) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  return (lock.Ok() && !p->Ranges.empty()) ? p->Ranges.begin()->first : 0;
}

uint32_t DATAIMAGE_GetEndAddr(DataImage* p) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  // The last address is inclusive; an empty image also gives 0, just as an image whose last byte
  // is at 0 would.
  return (lock.Ok() && !p->Ranges.empty()) ? (uint32_t)(_End(std::prev(p->Ranges.end())) - 1) : 0;
}

uint32_t DATAIMAGE_GetNumBytes(DataImage* p) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return 0;
  uint64_t n = 0;
  for (auto& kv : p->Ranges)
    n += kv.second.NumBytes;
  // Clamped so that the total always fits the 32-bit result.
  return (uint32_t)std::min<uint64_t>(n, 0xFFFFFFFFull);
}

uint32_t DATAIMAGE_GetBlock(DataImage* p, uint32_t Addr, uint32_t LastAddr, uint32_t MaxGap,
                            uint8_t FillValue, uint8_t* pData, uint8_t* pMask, uint32_t* pBlockAddr,
                            uint32_t MaxSize, int StartAlignBits, int SizeAlignBits) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return 0;
  return _GetBlock(p, Addr, LastAddr, MaxGap, FillValue, pData, pMask, pBlockAddr, MaxSize, StartAlignBits,
                   SizeAlignBits);
}

int DATAIMAGE_Merge(DataImage* pDest, DataImage* pSrc) {
  if (pDest == nullptr || pSrc == nullptr) return 0;
  // Both images are locked in creation order; the same pointer passed twice is locked only once.
  ImageLock lock(pDest, pSrc);
  if (!lock.Ok()) return 1;
  // Merging an image into itself adds nothing; only an empty image counts as success.
  if (pDest == pSrc) return pSrc->Ranges.empty() ? 0 : 1;
  // Any overlap refuses the merge before anything changes, so a later _Add can fail only on
  // memory, length or range kind.
  for (auto& kv : pSrc->Ranges) {
    auto it = _FindAtOrAfter(pDest, kv.first);
    if (it != pDest->Ranges.end() && (uint64_t)it->first < (uint64_t)kv.first + kv.second.NumBytes) return 1;
  }
  // Counter and patch count are saved so that undo can put the destination back exactly.
  uint32_t counter = pDest->ChangeCounter;
  uint32_t numPatches = pDest->NumPatches;
  std::vector<int> aPrior; // per appended patch: the value it hid in the destination, -1 none
  try {
    aPrior.reserve(pSrc->NumPatches);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  // Patches are rolled back newest first, restoring the value each one hid; then each source range
  // added so far is deleted by address; finally the counter is restored.
  auto undo = [&](RangeIt addedEnd) { // leave the destination as it was
    while (pDest->NumPatches > numPatches) {
      uint32_t i = --pDest->NumPatches;
      int prior = aPrior[i - numPatches];
      if (prior < 0) {
        pDest->Latest.erase(pDest->paPatch[i].Addr);
      } else {
        pDest->Latest[pDest->paPatch[i].Addr] = (uint8_t)prior; // the entry is there: no allocation
      }
    }
    // Because no source range overlaps the destination, deleting each one's addresses removes
    // exactly the bytes that were added, even where they joined destination ranges.
    for (auto it = pSrc->Ranges.begin(); it != addedEnd; ++it) {
      _DeleteRange(pDest, it->first, (uint32_t)(_End(it) - 1));
    }
    pDest->ChangeCounter = counter;
    return 1;
  };
  for (auto kv = pSrc->Ranges.begin(); kv != pSrc->Ranges.end(); ++kv) {
    const Range& r = kv->second;
    // A data-less source range arrives as 0xFF bytes. A destination holding data-less ranges
    // refuses that, and the merge is undone.
    if (_Add(pDest, kv->first, r.NumBytes, r.pAlloc ? r.Data() : nullptr, 0xFF) < 0) return undo(kv);
  }
  for (uint32_t i = 0; i < pSrc->NumPatches; i++) {
    const DataPatch& pt = pSrc->paPatch[i];
    // Source patches outside the source's ranges are not carried over.
    if (_Find(pSrc, pt.Addr) == pSrc->Ranges.end()) continue;
    auto hidden = pDest->Latest.find(pt.Addr);
    int prior = hidden == pDest->Latest.end() ? -1 : hidden->second;
    if (_AppendPatch(pDest, pt.Addr, pt.Value) < 0) return undo(pSrc->Ranges.end());
    aPrior.push_back(prior);
  }
  // The destination keeps its own flaw text; the source's text is taken only when the destination
  // has none.
  if (pDest->acFlaw[0] == 0) std::memcpy(pDest->acFlaw, pSrc->acFlaw, sizeof(pDest->acFlaw));
  return 0;
}

// Adds the source's bytes only where mask ranges cover them. Returns the number of bytes added (at
// most 0x7FFFFFFF), or -1, and a failure is not undone.
int DATAIMAGE_MergeMasked(DataImage* pDest, DataImage* pSrc, DataImage* pMask) {
  if (pDest == nullptr || pSrc == nullptr || pMask == nullptr) return 0;
  ImageLock lock(pDest, pSrc, pMask);
  if (!lock.Ok()) return -1;
  uint64_t numAdded = 0;
  for (auto& kv : pSrc->Ranges) {
    uint64_t sEnd = (uint64_t)kv.first + kv.second.NumBytes;
    // Each piece is the overlap of a source range with a mask range, e.g. source 0x100 ... 0x1FF
    // and mask 0x180 ... 0x27F give 0x180 ... 0x1FF.
    for (auto m = _FindAtOrAfter(pMask, kv.first); m != pMask->Ranges.end() && m->first < sEnd; ++m) {
      uint64_t lo = std::max<uint64_t>(m->first, kv.first), hi = std::min(_End(m), sEnd);
      const uint8_t* pBytes = kv.second.pAlloc ? kv.second.Data() + (lo - kv.first) : nullptr;
      // Data-less source ranges add data-less pieces. A piece overlapping the destination's ranges
      // fails here.
      if (_Add(pDest, (uint32_t)lo, hi - lo, pBytes, -1) < 0) return -1;
      numAdded += hi - lo;
    }
  }
  for (uint32_t i = 0; i < pSrc->NumPatches; i++) {
    const DataPatch& pt = pSrc->paPatch[i];
    if (_Find(pMask, pt.Addr) != pMask->Ranges.end() && _AppendPatch(pDest, pt.Addr, pt.Value) < 0) return -1;
  }
  // The mask's patches select addresses too; the source's value there, whether a patch or a range
  // byte, becomes a patch of the destination. Missing and data-less bytes are skipped.
  for (uint32_t i = 0; i < pMask->NumPatches; i++) {
    uint8_t v;
    uint32_t a = pMask->paPatch[i].Addr;
    if (_GetByte(pSrc, a, &v) >= 0 && _AppendPatch(pDest, a, v) < 0) return -1;
  }
  return (int)std::min<uint64_t>(numAdded, 0x7FFFFFFF);
}

bool DATAIMAGE_Overlaps(DataImage* pA, DataImage* pB) {
  if (pA == nullptr || pB == nullptr) return false;
  ImageLock lock(pA, pB);
  if (!lock.Ok()) return false;
  // Walks the image with fewer ranges and searches the other, so the cost is the smaller count
  // times the log of the larger.
  DataImage* pSmall = pA->Ranges.size() <= pB->Ranges.size() ? pA : pB;
  DataImage* pLarge = (pSmall == pA) ? pB : pA;
  for (auto& kv : pSmall->Ranges) {
    auto it = _FindAtOrAfter(pLarge, kv.first);
    // The first range of the larger image ending after kv.first overlaps it exactly when it starts
    // before kv's end.
    if (it != pLarge->Ranges.end() && (uint64_t)it->first < (uint64_t)kv.first + kv.second.NumBytes)
      return true;
  }
  return false;
}

bool DATAIMAGE_IntersectsRange(DataImage* p, uint32_t First, uint32_t Last) {
  if (p == nullptr || Last < First) return false;
  ImageLock lock(p);
  if (!lock.Ok()) return false;
  auto it = _FindAtOrAfter(p, First);
  return it != p->Ranges.end() && it->first <= Last;
}

// Returns the index of the first range of p that, moved by Offset, does not lie within a single
// range of pContainer; -1 when every one does, and also for null images or a failed lock.
int DATAIMAGE_FindUncontained(DataImage* pContainer, DataImage* p, int32_t Offset) {
  if (pContainer == nullptr || p == nullptr) return -1;
  ImageLock lock(pContainer, p);
  if (!lock.Ok()) return -1;
  int index = 0;
  for (auto& kv : p->Ranges) {
    int64_t start = (int64_t)kv.first + Offset;
    // A range shifted outside 0 ... 4 GiB cannot be contained.
    if (start < 0 || start + kv.second.NumBytes > (int64_t)ADDR_SPACE) return index;
    auto it = _Find(pContainer, (uint32_t)start);
    if (it == pContainer->Ranges.end() || (uint64_t)start + kv.second.NumBytes > _End(it)) return index;
    index++;
  }
  return -1;
}

int DATAIMAGE_EliminateBlank(DataImage* p, uint32_t MinRun, int StartAlignBits, int SizeAlignBits) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return DATAIMAGE_ERR_LOCK;
  // The image is scanned in 64 KiB blocks; the runs are gathered first and deleted only after the
  // scan.
  const uint32_t BLOCK = 0x10000;
  uint8_t* pBuf = static_cast<uint8_t*>(SYS_MEM_Alloc(BLOCK, "DATAIMAGE: eliminate buffer"));
  if (pBuf == nullptr) return -1;
  struct Run {
    uint32_t First;
    uint64_t NumBytes;
  };
  std::vector<Run> runs;
  uint64_t runFirst = 0, runLen = 0, prevEnd = 0;
  // Records the current run only if it is at least MinRun bytes long; an empty run is never
  // recorded, even when MinRun is 0.
  auto flush = [&] {
    if (runLen && runLen >= MinRun) runs.push_back(Run{(uint32_t)runFirst, runLen});
    runLen = 0;
  };
  uint64_t addr = 0;
  while (addr < ADDR_SPACE) {
    uint32_t blockAddr = 0;
    // MaxGap 1 joins ranges separated by a single byte, which reads as 0xFF fill; data-less ranges
    // also read as 0xFF, and patches are seen on top.
    uint32_t n = _GetBlock(p, (uint32_t)addr, 0xFFFFFFFF, 1, 0xFF, pBuf, nullptr, &blockAddr, BLOCK,
                           StartAlignBits, SizeAlignBits);
    if (n == 0) break;
    // The run is cut at any gap between blocks, so it never covers an address that lies outside
    // the blocks.
    if (blockAddr != prevEnd) flush(); // a run never spans a gap between blocks
    for (uint32_t i = 0; i < n; i++) {
      if (pBuf[i] == 0xFF) {
        if (runLen++ == 0) runFirst = (uint64_t)blockAddr + i;
      } else {
        flush();
      }
    }
    prevEnd = (uint64_t)blockAddr + n;
    // Always moves forward, even when an alignment rounds the block start below addr.
    addr = std::max(prevEnd, addr + 1);
  }
  flush();
  SYS_MEM_Free(pBuf);
  // Deleting only after the scan keeps the block cache and the iterators stable while scanning.
  for (const Run& r : runs) {
    if (_DeleteRange(p, r.First, (uint32_t)(r.First + r.NumBytes - 1)) < 0) return -1;
  }
  return 0;
}

int DATAIMAGE_GetByte(DataImage* p, uint32_t Addr, uint8_t* pValue) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  // A failed lock reports -1, the same as an address with no range.
  if (!lock.Ok()) return -1;
  return _GetByte(p, Addr, pValue);
}

int DATAIMAGE_GetU16(DataImage* p, uint32_t Addr, uint16_t* pValue) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  uint32_t v = 0;
  // On failure pValue is left as it was; the result is that of _GetValue, or -1 when the lock
  // failed.
  int r = lock.Ok() ? _GetValue(p, Addr, 2, &v) : -1;
  if (r >= 0 && pValue) *pValue = (uint16_t)v;
  return r;
}

int DATAIMAGE_GetU32(DataImage* p, uint32_t Addr, uint32_t* pValue) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  uint32_t v = 0;
  int r = lock.Ok() ? _GetValue(p, Addr, 4, &v) : -1;
  if (r >= 0 && pValue) *pValue = v;
  return r;
}

int DATAIMAGE_SetPatch8(DataImage* p, uint32_t Addr, uint8_t Value) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  // Patches may be set at addresses where no range exists; the result is the log index of the
  // byte.
  return lock.Ok() ? _SetPatches(p, Addr, Value, 1) : DATAIMAGE_ERR_LOCK;
}

int DATAIMAGE_SetPatch16(DataImage* p, uint32_t Addr, uint16_t Value) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  return lock.Ok() ? _SetPatches(p, Addr, Value, 2) : DATAIMAGE_ERR_LOCK;
}

int DATAIMAGE_SetPatch32(DataImage* p, uint32_t Addr, uint32_t Value) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  return lock.Ok() ? _SetPatches(p, Addr, Value, 4) : DATAIMAGE_ERR_LOCK;
}

void DATAIMAGE_RemovePatch(DataImage* p, uint32_t Addr) {
  if (p == nullptr) return;
  ImageLock lock(p);
  // Returns early when the address has no patch, so the counter does not move.
  if (!lock.Ok() || p->Latest.erase(Addr) == 0) return;
  uint32_t n = 0;
  // Compacts the log in place, keeping the order of the other entries; the cost is linear in
  // NumPatches.
  for (uint32_t i = 0; i < p->NumPatches; i++) {
    if (p->paPatch[i].Addr != Addr) p->paPatch[n++] = p->paPatch[i];
  }
  p->NumPatches = n;
  p->Changed();
}

uint32_t DATAIMAGE_GetNumPatches(DataImage* p) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  return lock.Ok() ? p->NumPatches : 0;
}

int DATAIMAGE_ApplyPatches(DataImage* p) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return DATAIMAGE_ERR_LOCK;
  // The latest value per address is what the entries add up to. Patches outside the ranges
  // become one-byte ranges first, the only step that can fail; such a range holds the byte its
  // patch shows, so after a failure the image reads as before and keeps its patches and counter.
  uint32_t counter = p->ChangeCounter;
  // Adding a range never changes Latest, so iterating it while ranges are added is fine.
  for (auto& kv : p->Latest) {
    if (_Find(p, kv.first) == p->Ranges.end() && _Add(p, kv.first, 1, &kv.second, -1) < 0) {
      p->ChangeCounter = counter;
      return -1;
    }
  }
  // After the first loop every patched address lies in a range, so _Find cannot return end() here;
  // a data-less range takes no byte.
  for (auto& kv : p->Latest) {
    auto it = _Find(p, kv.first);
    if (it->second.pAlloc) it->second.Data()[kv.first - it->first] = kv.second;
  }
  _FreePatches(p);
  // The image now reads as unmodified, since its patches have become part of the ranges.
  p->ChangeCounter = 0;
  return 0;
}

void DATAIMAGE_SetFlaw(DataImage* p, const char* sText) {
  if (p == nullptr) return;
  ImageLock lock(p);
  if (!lock.Ok()) return;
  // Null clears the text. Otherwise the first flaw set is kept and later ones are ignored until it
  // is cleared; the text is cut to 639 characters.
  if (sText == nullptr) {
    p->acFlaw[0] = 0;
  } else if (p->acFlaw[0] == 0) {
    std::snprintf(p->acFlaw, sizeof(p->acFlaw), "%s", sText);
  }
}

int DATAIMAGE_GetFlaw(DataImage* p, char* sDest, int DestSize) {
  if (sDest && DestSize > 0) sDest[0] = 0;
  if (p == nullptr) return 0;
  ImageLock lock(p);
  // 1 when a flaw text exists; sDest has been emptied above in every other case.
  if (!lock.Ok() || p->acFlaw[0] == 0) return 0;
  if (sDest && DestSize > 0) std::snprintf(sDest, (size_t)DestSize, "%s", p->acFlaw);
  return 1;
}

bool DATAIMAGE_IsModified(DataImage* p) {
  if (p == nullptr) return false;
  ImageLock lock(p);
  // A counter of 0 means unmodified; a failed lock also reads as unmodified.
  return lock.Ok() && p->ChangeCounter != 0;
}

uint32_t DATAIMAGE_GetChangeCounter(DataImage* p) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  return lock.Ok() ? p->ChangeCounter : 0;
}

void DATAIMAGE_SetChangeCounter(DataImage* p, uint32_t Counter) {
  if (p == nullptr) return;
  ImageLock lock(p);
  if (lock.Ok()) p->ChangeCounter = Counter;
}

int DATAIMAGE_Lock(DataImage* p) {
  if (p == nullptr) return 0;
  // Nests with the internal locks: calls made from the same thread while it holds the image only
  // raise Depth.
  return _Lock(p) ? 0 : DATAIMAGE_ERR_LOCK;
}

void DATAIMAGE_Unlock(DataImage* p) {
  // Only the owning thread can unlock; a call from any other thread is ignored.
  if (p && p->Owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) _Unlock(p);
}

void DATAIMAGE_SetLockTimeout(int TimeoutMs) {
  // Affects waits that start after this call, on every image.
  _LockTimeoutMs = TimeoutMs;
}

const DataImageAccess* DataImageAccessTable(void) {
  // A single static table, so each call returns the same pointer; it exposes the read and patch
  // functions through function pointers.
  static const DataImageAccess Table = {
      .pfGetStartAddr = DATAIMAGE_GetStartAddr,
      .pfGetEndAddr = DATAIMAGE_GetEndAddr,
      .pfGetByte = DATAIMAGE_GetByte,
      .pfGetU16 = DATAIMAGE_GetU16,
      .pfGetU32 = DATAIMAGE_GetU32,
      .pfSetPatch8 = DATAIMAGE_SetPatch8,
      .pfSetPatch16 = DATAIMAGE_SetPatch16,
      .pfSetPatch32 = DATAIMAGE_SetPatch32,
  };
  return &Table;
}

uint32_t DATAIMAGE_CalcCRC(DataImage* p) {
  if (p == nullptr) return 0;
  ImageLock lock(p);
  if (!lock.Ok()) return 0;
  uint32_t crc = 0;
  uint8_t ab[1024];
  for (auto it = p->Ranges.begin(); it != p->Ranges.end(); ++it) {
    const Range& r = it->second;
    // True when any patch lies within this range, found by one index lookup at the range's start.
    bool hasPatch = false;
    if (p->NumPatches) {
      auto pt = p->Latest.lower_bound(it->first);
      hasPatch = pt != p->Latest.end() && (uint64_t)pt->first < _End(it);
    }
    if (r.pAlloc == nullptr) {
      // A data-less range counts as NumBytes bytes of 0xFF. The gaps between ranges contribute
      // nothing.
      crc = CRC32_UpdateFill(crc, 0xFF, r.NumBytes);
    } else if (!hasPatch) {
      crc = CRC32_Update(crc, r.Data(), r.NumBytes);
    } else {
      // Ranges with patches are fed through a 1 KiB window, so that the patched values replace the
      // stored ones in the checksum.
      for (uint64_t a = it->first; a < _End(it); a += sizeof(ab)) {
        uint64_t n = std::min<uint64_t>(sizeof(ab), _End(it) - a);
        _CopyWindow(p, (uint32_t)a, n, ab, nullptr, 0xFF);
        crc = CRC32_Update(crc, ab, n);
      }
    }
  }
  return crc;
}
