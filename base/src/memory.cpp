/*
 * Under glibc, asks the allocator to return free heap memory to the system.
 */
#include "quillora/base/memory.hpp"

#include <malloc.h>

namespace quillora::base {

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace quillora::base
