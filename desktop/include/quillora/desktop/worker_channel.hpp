#pragma once

// The channel a worker of the window answers over.

#include <utility>

#include "quillora/base/channel.hpp"

namespace quillora::desktop {

// The two ends of one worker channel, made together.
template <typename T>
struct WorkerChannel {
    WorkerChannel() : WorkerChannel(base::channel<T>()) {}
    base::Sender<T> tx;
    base::Receiver<T> rx;

  private:
    explicit WorkerChannel(std::pair<base::Sender<T>, base::Receiver<T>> ends)
        : tx(std::move(ends.first)), rx(std::move(ends.second)) {}
};

}  // namespace quillora::desktop
