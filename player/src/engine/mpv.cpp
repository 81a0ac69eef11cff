// The libmpv handle behind the Engine interface.

#include "quillora/player/mpv.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "quillora/base/unicode.hpp"
#include "quillora/feed/user_agent.hpp"
#include "quillora/player/libmpv.hpp"

namespace quillora::player {
namespace {

bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// libmpv's text for a status, as valid UTF-8.
std::string status_text(const Libmpv& mpv, int status) {
    return base::to_utf8_lossy(mpv.error_string(status));
}

// Success for a status of 0 or more; else "libmpv: {}" with libmpv's text for the status.
Status mpv_error(const Libmpv& mpv, int status) {
    if (status >= 0) return base::Ok{};
    return Error("libmpv: " + status_text(mpv, status));
}

// Whether the person asked for what the libraries underneath say (QUILLORA_VERBOSE, any value
// but empty or "0").
bool verbose_logs() {
    const char* value = std::getenv("QUILLORA_VERBOSE");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// The audio stack below libmpv writes to standard error by itself, beside libmpv's own log (which
// "terminal" = "no" keeps quiet): ALSA's library a dozen lines whenever it finds no sound card,
// JACK's client library whenever no JACK server runs. Both let a program replace that writer;
// they are reached here among the libraries libmpv loaded, so that a libmpv built without one of
// them needs nothing of it. (PipeWire's log is set by its environment variable, before any thread
// starts.)
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int error,
                                  const char* format, ...);
using JackMessageHandler = void (*)(const char* message);

void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack_message(const char*) {}

template <typename Setter>
Setter loaded_function(const Libmpv& mpv, const char* name) {
    return reinterpret_cast<Setter>(mpv.find(name));
}

void quiet_audio_libraries(const Libmpv& mpv) {
    static std::once_flag once;
    std::call_once(once, [&mpv] {
        if (verbose_logs()) return;
        if (const auto set =
                loaded_function<int (*)(AlsaErrorHandler)>(mpv, "snd_lib_error_set_handler"))
            set(&ignore_alsa_message);
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            if (const auto set = loaded_function<void (*)(JackMessageHandler)>(mpv, name))
                set(&ignore_jack_message);
        }
    });
}

// Whether the caller's options choose the audio output: then no device list is observed.
bool names_audio_output(const std::vector<EngineOption>& extra) {
    return std::any_of(extra.begin(), extra.end(),
                       [](const EngineOption& o) { return o.first == "ao"; });
}

// Whether loadfile takes a playlist index argument: it came with client API 2.3, and earlier
// releases read options there.
bool takes_playlist_index(const Libmpv& mpv) {
    return mpv.client_api_version() >= MPV_MAKE_VERSION(2, 3);
}

}  // namespace

std::vector<EngineOption> mpv_options() {
    return {
        {"config", "no"},
        {"user-agent", feed::user_agent::app()},
        {"video", "no"},
        {"audio-display", "no"},
        {"idle", "yes"},
        {"terminal", "no"},
        {"load-scripts", "no"},
        {"ytdl", "no"},
        {"network-timeout", "15"},
        {"stop-playback-on-init-failure", "yes"},
        {"audio-fallback-to-null", "no"},
    };
}

Result<std::unique_ptr<Mpv>> Mpv::create(const std::vector<EngineOption>& extra) {
    QUILLORA_TRY(const Libmpv* api, libmpv());
    quiet_audio_libraries(*api);
    mpv_handle* handle = api->create();
    if (handle == nullptr) return Error("libmpv could not create a playback engine");
    // From here on the handle is destroyed with the Mpv, also when construction fails.
    std::unique_ptr<Mpv> mpv(new Mpv(*api, handle));

    std::vector<EngineOption> options = mpv_options();
    options.insert(options.end(), extra.begin(), extra.end());
    for (const auto& [name, value] : options) {
        if (holds_nul(name) || holds_nul(value)) {
            return Error("libmpv option " + name + " holds a NUL character");
        }
        QUILLORA_CHECK(
            mpv_error(*api, api->set_option_string(handle, name.c_str(), value.c_str())));
    }
    QUILLORA_CHECK(mpv_error(*api, api->initialize(handle)));

    if (!names_audio_output(extra)) {
        QUILLORA_CHECK(mpv_error(
            *api,
            api->observe_property(handle, kDeviceListReply, "audio-device-list", MPV_FORMAT_NONE)));
        mpv->observes_devices_ = true;
    }
    return mpv;
}

Mpv::~Mpv() {
    api_.terminate_destroy(handle_);
}

Status Mpv::set_property(std::string_view name, std::string_view value) {
    if (holds_nul(name) || holds_nul(value)) return Error("libmpv property holds a NUL character");
    const std::string n(name);
    const std::string v(value);
    return mpv_error(api_, api_.set_property_string(handle_, n.c_str(), v.c_str()));
}

std::optional<std::string> Mpv::get_property(std::string_view name) {
    if (holds_nul(name)) return std::nullopt;
    const std::string n(name);
    char* value = api_.get_property_string(handle_, n.c_str());
    if (value == nullptr) return std::nullopt;
    std::string text = base::to_utf8_lossy(value);
    api_.free(value);
    return text;
}

Status Mpv::command(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        if (holds_nul(argument)) return Error("libmpv command argument holds a NUL character");
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    return mpv_error(api_, api_.command(handle_, argv.data()));
}

std::optional<EngineEvent> Mpv::next_event() {
    return wait_event(0);
}

std::optional<EngineEvent> Mpv::wait_event(double seconds) {
    const mpv_event* event = api_.wait_event(handle_, seconds);
    if (event == nullptr || event->event_id == MPV_EVENT_NONE) return std::nullopt;
    EngineEvent taken;
    switch (event->event_id) {
        case MPV_EVENT_END_FILE: {
            const auto* end = static_cast<const mpv_event_end_file*>(event->data);
            taken.kind = EngineEvent::Kind::EndFile;
            taken.end_reason = static_cast<int>(end->reason);
            if (end->reason == MPV_END_FILE_REASON_ERROR || end->error < 0) {
                taken.error_status = end->error;
                taken.error_text = status_text(api_, end->error);
            }
            break;
        }
        case MPV_EVENT_FILE_LOADED:
            taken.kind = EngineEvent::Kind::FileLoaded;
            break;
        case MPV_EVENT_PROPERTY_CHANGE:
            taken.kind = EngineEvent::Kind::PropertyChange;
            taken.reply_id = event->reply_userdata;
            break;
        default:
            break;
    }
    return taken;
}

bool Mpv::loadfile_takes_index() const {
    return takes_playlist_index(api_);
}

DeferredMpv::DeferredMpv(std::vector<EngineOption> extra)
    : extra_(std::move(extra)), observes_devices_(!names_audio_output(extra_)) {}

Result<Mpv*> DeferredMpv::engine() {
    if (!mpv_) {
        auto made = Mpv::create(extra_);
        if (!made) return Error("Audio unavailable: " + made.error().to_string());
        mpv_ = std::move(*made);
    }
    return mpv_.get();
}

Status DeferredMpv::set_property(std::string_view name, std::string_view value) {
    QUILLORA_TRY(Mpv* const mpv, engine());
    return mpv->set_property(name, value);
}

std::optional<std::string> DeferredMpv::get_property(std::string_view name) {
    const auto mpv = engine();
    if (!mpv) return std::nullopt;
    return (*mpv)->get_property(name);
}

Status DeferredMpv::command(const std::vector<std::string>& arguments) {
    QUILLORA_TRY(Mpv* const mpv, engine());
    return mpv->command(arguments);
}

std::optional<EngineEvent> DeferredMpv::next_event() {
    if (!mpv_) return std::nullopt;
    return mpv_->next_event();
}

bool DeferredMpv::loadfile_takes_index() const {
    if (mpv_) return mpv_->loadfile_takes_index();
    const auto api = libmpv();
    return api && takes_playlist_index(**api);
}

}  // namespace quillora::player
