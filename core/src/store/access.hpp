#pragma once

// The store's connection for the store's own modules: the free functions in core/src that read and
// write library tables on a caller's Store. Code outside core/src cannot include this header; it
// goes through the Store's methods.

#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

struct StoreAccess {
    static sqlite::Connection& connection(Store& store) { return store.connection_; }
};

inline sqlite::Connection& store_connection(Store& store) {
    return StoreAccess::connection(store);
}

}  // namespace quillora::core
