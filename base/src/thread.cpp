#include "quillora/base/thread.hpp"

#include <pthread.h>

namespace quillora::base {

void set_current_thread_name(const std::string& name) {
    // Linux refuses names longer than 15 bytes outright, so cut them instead of losing them.
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace quillora::base
