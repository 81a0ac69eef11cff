#pragma once

// The name this device offers to the sync server when it signs a library in.

#include <functional>
#include <optional>
#include <string>

namespace quillora::core {

// The first that is non-empty after trimming white space: the content of /etc/hostname, the
// kernel's host name (gethostname(2), when it is UTF-8), the variable HOSTNAME (when it is
// UTF-8), else "Quillora desktop". Never fails; runs no program.
std::string default_device_name();

// The same choice over given sources: the host-name file's content, the system's host name
// (asked only when the file gives no name; none when it could not be read) and the variable's
// value.
std::string choose_device_name(const std::optional<std::string>& hostname_file,
                               const std::function<std::optional<std::string>()>& system_name,
                               const std::optional<std::string>& hostname_variable);

}  // namespace quillora::core
