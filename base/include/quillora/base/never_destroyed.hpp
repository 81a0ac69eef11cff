#pragma once

// Detached workers (fetches, downloads, reloads) may still run while the process exits and
// destroys its static objects. A static that such a worker reads is therefore made once and
// never destroyed: it lives in place, and its own allocations stay reachable, so the leak
// checker does not count them.

#include <new>
#include <utility>

namespace quillora::base {

template <typename T>
class NeverDestroyed {
  public:
    template <typename... Args>
    explicit NeverDestroyed(Args&&... args) {
        new (storage_) T{std::forward<Args>(args)...};
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    const T& operator*() const { return *get(); }
    const T* operator->() const { return get(); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace quillora::base
