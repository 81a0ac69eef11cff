#pragma once

// libmpv's client functions that this program calls. The program does not link libmpv: the
// library (and the couple of hundred libraries it needs) is loaded when the first engine is made,
// so a process that never plays spends nothing on it. Each function is resolved once, when the
// library is loaded; the table then lives as long as the process.

#include <mpv/client.h>

#include "quillora/base/result.hpp"

namespace quillora::player {

struct Libmpv {
    decltype(&::mpv_client_api_version) client_api_version;
    decltype(&::mpv_error_string) error_string;
    decltype(&::mpv_free) free;
    decltype(&::mpv_create) create;
    decltype(&::mpv_initialize) initialize;
    decltype(&::mpv_terminate_destroy) terminate_destroy;
    decltype(&::mpv_set_option_string) set_option_string;
    decltype(&::mpv_set_property_string) set_property_string;
    decltype(&::mpv_get_property_string) get_property_string;
    decltype(&::mpv_command) command;
    decltype(&::mpv_observe_property) observe_property;
    decltype(&::mpv_wait_event) wait_event;

    // A function of libmpv or of a library it loaded, by name; null when none of them has it.
    void* find(const char* name) const;

    void* library;
};

// The shared object name of the libmpv release this program was built against.
const char* libmpv_name();

// Loads the shared object `name` and resolves the table from it. Each call loads it anew (the
// loader keeps one copy); libmpv() is the one the program uses.
base::Result<Libmpv> load_libmpv(const char* name);

// libmpv_name()'s functions, loading the library on the first call. When it cannot be loaded (not
// installed, another major release, a function missing) every call fails with the same text,
// "libmpv could not be loaded: " and why.
base::Result<const Libmpv*> libmpv();

}  // namespace quillora::player
