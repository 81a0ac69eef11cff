#pragma once

// A file system layer (VFS) over SQLite's own that hands a connection's writes to its
// write-ahead log to the operating system in large pieces (batched_log.cpp).

namespace quillora::core::sqlite {

// Makes the layer the process's default VFS, once; true when it is. Call it before any
// connection is opened.
bool use_batched_log_writes();

}  // namespace quillora::core::sqlite
