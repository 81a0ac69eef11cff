#pragma once

// What the process does with memory beyond allocating and freeing it.

namespace quillora::base {

// Gives the memory that the allocator holds free back to the system. After a burst of work on
// many threads, glibc keeps what those threads freed in their own arenas: tens of megabytes,
// resident, that nothing asks for again soon. Takes some milliseconds per hundred megabytes, and
// holds each arena's lock while it trims it.
void release_free_memory();

}  // namespace quillora::base
