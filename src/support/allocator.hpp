#pragma once
// Allocator set-up for programs that link mimalloc (they define
// QUENVALE_MIMALLOC); a no-op everywhere else.
//
// mimalloc hands a block of tens of MiB (a decoded screenshot) straight back
// to the operating system when it is freed, so every thumbnail of a large
// PNG paid for fresh pages again: about three times the plain allocator's
// time. A committed arena reserved up front keeps such blocks for reuse. It
// is address space only until touched; pages once used stay resident for the
// next image, as the plain allocator's heap keeps a freed block of that size.

#include <cstddef>

#if defined(QUENVALE_MIMALLOC)
#include <mimalloc.h>
#endif

namespace quenvale::support {

inline constexpr std::size_t kAllocatorArenaBytes = std::size_t{256} << 20;

// Call first thing in main, before any thread starts.
inline void prepare_allocator() {
#if defined(QUENVALE_MIMALLOC)
  // Committed (an uncommitted arena gives pages back on every free, which is
  // the slow case again), no large OS pages. A failure leaves the defaults,
  // which work, only slower.
  static_cast<void>(mi_reserve_os_memory(kAllocatorArenaBytes, true, false));
#endif
}

}  // namespace quenvale::support
