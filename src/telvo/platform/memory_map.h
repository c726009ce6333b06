// Memory mappings of files and anonymous memory blocks: the system calls
// under the storage engine's mapped files and the journal's aligned buffers.
//
// A shared view writes through to the file; a private view is a
// copy-on-write mapping that starts read-only and becomes writable range by
// range, and can be replaced at the same address in one step (the kernel
// swaps the pages of a MAP_FIXED mapping atomically, so no other thread can
// ever find the range unmapped). Residency of a page is the kernel's
// mincore answer.
//
// The functions hold no state; each returns 0 or a system error number, so
// a caller can log the failure after other calls have run. Views and blocks
// are owned by the caller, which must unmap or free them with the length it
// mapped. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvo::platform {

// The kernel's memory page size, read once.
std::size_t systemPageSize();

// The alignment that view addresses must have. On Linux it is the page
// size; it is kept apart because the callers reason in terms of it.
std::size_t viewAddressGranularity();

// Maps the first `length` bytes of an open file as a shared view, readable
// and, unless readOnly, writable. `hint` is where the caller would like the
// view; the kernel may place it elsewhere when that range is taken. A length
// of 0 is refused with EINVAL, as the kernel does.
int mapSharedView(int fd, std::uint64_t length, bool readOnly, void* hint, void** view);

// Maps the first `length` bytes of an open file as a private copy-on-write
// view, initially readable only.
int mapPrivateView(int fd, std::uint64_t length, void* hint, void** view);

// Replaces the private view at `address` by a fresh read-only private view
// of the same file bytes, at exactly that address; private copies of pages
// are dropped.
int remapPrivateViewInPlace(int fd, std::uint64_t length, void* address);

// Makes a range of a private view writable; writes then go to private
// copies of the pages, never to the file. The range is widened to whole
// pages.
int makePrivateRangeWritable(void* address, std::size_t length);

int unmapView(void* address, std::uint64_t length);

// Asks that the pages of a view come into memory, and be mapped, in large
// units (transparent huge pages) where the kernel can. For a view that is
// read through as a whole, its faults and its unmapping then handle a few
// large pages instead of thousands of small ones; the page cache keeps the
// units it makes, so later views of the same file gain too. A hint only:
// the view's bytes, and what writes through it do, are the same either
// way. 0, or the kernel's refusal of the hint (EINVAL where it has no
// large pages); the view stays usable whatever it returns.
int adviseLargePages(void* view, std::uint64_t length);

// Tells the kernel that the pages of a view are read at random: a fault
// then reads and maps the page it needs, none around it, for a view of
// which a reader touches a few scattered pages. A hint only, as above: 0,
// or the kernel's refusal; the view stays usable whatever it returns.
int adviseRandomAccess(void* view, std::uint64_t length);

// Makes the pages of a range of private memory present and writable now, in
// one call, instead of one fault each as they are first written: for
// memory that is about to be written through, such as a large block just
// allocated. Only the whole pages inside the range are made present; their
// contents stay as they are. A range whose first whole page is present
// already is taken for memory in use, reused by the allocator, and left as
// it is: asking for pages that are there would still walk each one. A hint
// only: 0, or the kernel's refusal (EINVAL where it cannot), and the memory
// is usable whatever it returns.
int prefaultForWriting(void* address, std::size_t length);

// Writes the dirty pages of a shared view back to the file and waits for it.
int flushViewSynchronously(void* address, std::uint64_t length);

// Whether the page holding `address` is in memory; false with an error when
// the address is not mapped.
int isPageResident(const void* address, bool* resident);

// A zero-filled block of anonymous memory, readable and writable, whose
// start is a multiple of `alignment` (a power of two; the page size at
// least is always given). Freed with freeAnonymousBlock and the same length.
int allocateAnonymousBlock(std::size_t length, std::size_t alignment, void** block);
int freeAnonymousBlock(void* block, std::size_t length);

}  // namespace telvo::platform
