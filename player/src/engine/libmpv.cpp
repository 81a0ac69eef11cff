// Loading libmpv at run time and resolving the functions the program calls.

#include "quillora/player/libmpv.hpp"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace quillora::player {
namespace {

constexpr unsigned long kBuiltMajor = MPV_CLIENT_API_VERSION >> 16;

}  // namespace

base::Result<Libmpv> load_libmpv(const char* name) {
    // Local: the symbols of libmpv and of the libraries it brings stay out of the lookups of
    // everything loaded later. Lazy: a function of those libraries is bound when first called.
    void* library = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        return base::Error(std::string("libmpv could not be loaded: ") +
                           (why != nullptr ? why : name));
    }
    Libmpv mpv{};
    mpv.library = library;
    // The first function the library lacks, if any.
    const char* missing = nullptr;
    const auto resolve = [&](const char* function, auto& slot) {
        void* found = ::dlsym(library, function);
        if (found == nullptr && missing == nullptr) missing = function;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(found);
    };
    resolve("mpv_client_api_version", mpv.client_api_version);
    resolve("mpv_error_string", mpv.error_string);
    resolve("mpv_free", mpv.free);
    resolve("mpv_create", mpv.create);
    resolve("mpv_initialize", mpv.initialize);
    resolve("mpv_terminate_destroy", mpv.terminate_destroy);
    resolve("mpv_set_option_string", mpv.set_option_string);
    resolve("mpv_set_property_string", mpv.set_property_string);
    resolve("mpv_get_property_string", mpv.get_property_string);
    resolve("mpv_command", mpv.command);
    resolve("mpv_observe_property", mpv.observe_property);
    resolve("mpv_wait_event", mpv.wait_event);
    // The library stays loaded when it fails here: what it set up on load cannot be taken back
    // safely, and it is never asked again.
    if (missing != nullptr) {
        return base::Error::format("libmpv could not be loaded: {} has no {}", name, missing);
    }
    if (const unsigned long major = mpv.client_api_version() >> 16; major != kBuiltMajor) {
        return base::Error::format(
            "libmpv could not be loaded: {} speaks client API {}, this program {}", name, major,
            kBuiltMajor);
    }
    return mpv;
}

void* Libmpv::find(const char* name) const {
    // A handle's lookup covers the library and every library it brought in.
    return ::dlsym(library, name);
}

const char* libmpv_name() {
    static const std::string name = "libmpv.so." + std::to_string(kBuiltMajor);
    return name.c_str();
}

base::Result<const Libmpv*> libmpv() {
    static const base::Result<Libmpv> loaded = load_libmpv(libmpv_name());
    if (!loaded) return loaded.error();
    return &*loaded;
}

}  // namespace quillora::player
