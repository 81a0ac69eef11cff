#include "quillora/core/device_name.hpp"

#include <unistd.h>

#include <cstdlib>

#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::core {
namespace {

// More than any host name or host-name file.
constexpr std::size_t kMaxHostNameFile = 4096;
// The longest host name the kernel keeps (HOST_NAME_MAX on Linux is 64).
constexpr std::size_t kMaxHostName = 255;

// The trimmed text when it is UTF-8 and not blank.
std::optional<std::string> usable_name(const std::optional<std::string>& text) {
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
    const std::string_view trimmed = base::trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The kernel's host name (gethostname(2)). No program is run for it: one looked up on the PATH
// could be anything the environment points at.
std::optional<std::string> system_host_name() {
    char name[kMaxHostName + 1] = {};
    if (::gethostname(name, kMaxHostName) != 0) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> read_text_file(const char* path) {
    // A system file, which distributions may keep as a link.
    auto content = base::read_file(path, kMaxHostNameFile, base::Links::follow);
    if (!content) return std::nullopt;
    return std::move(*content);
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string choose_device_name(const std::optional<std::string>& hostname_file,
                               const std::function<std::optional<std::string>()>& system_name,
                               const std::optional<std::string>& hostname_variable) {
    if (auto name = usable_name(hostname_file)) return *name;
    if (auto name = usable_name(system_name())) return *name;
    if (auto name = usable_name(hostname_variable)) return *name;
    return "Quillora desktop";
}

std::string default_device_name() {
    return choose_device_name(read_text_file("/etc/hostname"), system_host_name,
                              environment_variable("HOSTNAME"));
}

}  // namespace quillora::core
