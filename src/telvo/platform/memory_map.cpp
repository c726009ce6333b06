/*
 * Wraps the mapping system calls for file views and anonymous blocks. View lengths are 64-bit and
 * pass lengthFits before being narrowed to size_t, and the file mappings meet in mapFileView,
 * which maps from offset 0 and sets *view on success alone. A private view is mapped read-only,
 * opened for writing range by range with makePrivateRangeWritable, and returned to the file's
 * contents by remapPrivateViewInPlace. No sizes are recorded, so callers must keep the length for
 * the release.
 */
#include "telvo/platform/memory_map.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>

namespace telvo::platform {

namespace {

// Where size_t is narrower than 64 bits, an unchecked cast would cut the length and act on a
// smaller range than was asked for.
bool lengthFits(std::uint64_t length) {
    return length != 0 && length <= std::numeric_limits<std::size_t>::max();
}

// The mask relies on the page size being a power of two: with 4096-byte pages, 0x12345 becomes
// 0x12000.
std::uintptr_t pageStart(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address) & ~(systemPageSize() - 1);
}

int mapFileView(int fd, std::uint64_t length, int protection, int flags, void* hint, void** view) {
    if (!lengthFits(length))
        return EINVAL;
    void* result = ::mmap(hint, static_cast<std::size_t>(length), protection, flags, fd, 0);
    if (result == MAP_FAILED)
        return errno;
    *view = result;
    return 0;
}

int adviseViewUse(void* view, std::uint64_t length, int advice) {
    if (!lengthFits(length))
        return EINVAL;
    if (::madvise(view, static_cast<std::size_t>(length), advice) != 0)
        return errno;
    return 0;
}

}  // namespace

std::size_t systemPageSize() {
    static const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return pageSize;
}

std::size_t viewAddressGranularity() {
    return systemPageSize();
}

int mapSharedView(int fd, std::uint64_t length, bool readOnly, void* hint, void** view) {
    const int protection = readOnly ? PROT_READ : (PROT_READ | PROT_WRITE);
    return mapFileView(fd, length, protection, MAP_SHARED, hint, view);
}

int mapPrivateView(int fd, std::uint64_t length, void* hint, void** view) {
    return mapFileView(fd, length, PROT_READ, MAP_PRIVATE, hint, view);
}

// MAP_FIXED replaces whatever is mapped in the range, so address and length must cover just the
// caller's own view. The new pages are read-only again: ranges made writable earlier need
// makePrivateRangeWritable once more before the next write.
int remapPrivateViewInPlace(int fd, std::uint64_t length, void* address) {
    void* view = nullptr;
    const int error = mapFileView(fd, length, PROT_READ, MAP_PRIVATE | MAP_FIXED, address, &view);
    if (error != 0)
        return error;
    return view == address ? 0 : EFAULT;
}

int makePrivateRangeWritable(void* address, std::size_t length) {
    // mprotect needs a page-aligned start but rounds the length up itself. With 4096-byte pages,
    // address 0x1ff0 and length 0x20 give start 0x1000 and end 0x2010, so the pages at 0x1000 and
    // 0x2000 both become writable.
    const std::uintptr_t start = pageStart(address);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(address) + length;
    if (::mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE) != 0)
        return errno;
    return 0;
}

int unmapView(void* address, std::uint64_t length) {
    if (!lengthFits(length))
        return EINVAL;
    if (::munmap(address, static_cast<std::size_t>(length)) != 0)
        return errno;
    return 0;
}

int adviseLargePages(void* view, std::uint64_t length) {
    return adviseViewUse(view, length, MADV_HUGEPAGE);
}

int adviseRandomAccess(void* view, std::uint64_t length) {
    return adviseViewUse(view, length, MADV_RANDOM);
}

int prefaultForWriting(void* address, std::size_t length) {
    const std::size_t page = systemPageSize();
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(address);
    // Rounds inward, unlike makePrivateRangeWritable: with 4096-byte pages, begin 0x1800 and
    // length 0x3000 give 0x2000 to 0x4000. The partly covered pages at both ends are left to
    // ordinary faults.
    const std::uintptr_t start = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t end = (begin + length) & ~(page - 1);
    // A range that is empty, wraps around the address space or holds no whole page has nothing to
    // prefault, which counts as success.
    if (length == 0 || begin + length < begin || end <= start)
        return 0;
    unsigned char first = 0;
    // One page stands for the whole range, which keeps the check cheap. If mincore itself fails,
    // the populate call is still tried.
    if (::mincore(reinterpret_cast<void*>(start), page, &first) == 0 && (first & 1) != 0)
        return 0;
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) != 0)
        return errno;
    return 0;
}

int flushViewSynchronously(void* address, std::uint64_t length) {
    if (!lengthFits(length))
        return EINVAL;
    if (::msync(address, static_cast<std::size_t>(length), MS_SYNC) != 0)
        return errno;
    return 0;
}

int isPageResident(const void* address, bool* resident) {
    unsigned char vector = 0;
    if (::mincore(reinterpret_cast<void*>(pageStart(address)), systemPageSize(), &vector) != 0)
        return errno;
    *resident = (vector & 1) != 0;
    return 0;
}

int allocateAnonymousBlock(std::size_t length, std::size_t alignment, void** block) {
    // The bit test refuses 12 (12 & 11 is 8) but lets 0 through, which is then raised to the page
    // size.
    if (length == 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    const std::size_t pageSize = systemPageSize();
    if (alignment < pageSize)
        alignment = pageSize;
    length = (length + pageSize - 1) & ~(pageSize - 1);
    // Map the slack for the alignment too, then give back what lies before
    // and after the aligned block.
    const std::size_t slack = alignment - pageSize;
    // The kernel returns a page-aligned start, so an aligned address lies at most slack bytes
    // further on. With 4096-byte pages, alignment 0x4000 and length 0x5000, 0x8000 bytes are
    // mapped; if they start at 0x12000, the block is at 0x14000, and 0x2000 bytes before it and
    // 0x1000 after it are given back.
    void* result = ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (result == MAP_FAILED)
        return errno;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(result);
    const std::uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
    if (aligned > start)
        ::munmap(result, aligned - start);
    const std::uintptr_t tail = start + length + slack - (aligned + length);
    if (tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    *block = reinterpret_cast<void*>(aligned);
    return 0;
}

// Must round the length as allocateAnonymousBlock does, or the two would disagree on the block's
// end. The alignment is not needed, since the slack was already unmapped.
int freeAnonymousBlock(void* block, std::size_t length) {
    length = (length + systemPageSize() - 1) & ~(systemPageSize() - 1);
    if (::munmap(block, length) != 0)
        return errno;
    return 0;
}

}  // namespace telvo::platform
