// Building the root view: its text inputs, the sync status, the player, the media directory, the
// theme files, the URL opener, the first reload and view, and the periodic poll.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <utility>

#include "detail/detail_room.hpp"
#include "detail/player_room.hpp"
#include "library/download_service.hpp"
#include "library/library_room.hpp"
#include "library/library_view.hpp"
#include "library/person_writes.hpp"
#include "quillora/base/thread.hpp"
#include "quillora/base/thread_priority.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/keychain_token_store.hpp"
#include "quillora/desktop/verbose_logs.hpp"
#include "root/artwork_service.hpp"
#include "root/status_room.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "settings/settings_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {

// Keeps the first start-up failure only.
void hold_first(std::optional<std::string>& held, std::string text) {
    if (!held) held = std::move(text);
}

}  // namespace

Desktop::Desktop(StartState start, ui::Window& window, DesktopEnvironment environment)
    // The rooms are given references to the records declared after them, which they use only
    // once the window is built.
    : library_room_(std::make_unique<LibraryRoom>(*this, workers_)),
      library_lists_(library_room_->lists()),
      overlays_room_(std::make_unique<OverlaysRoom>()),
      overlays_(overlays_room_->state()),
      shell_room_(std::make_unique<ShellRoom>(*this, url_opener_from_environment(window.platform()),
                                              library_lists_, overlays_)),
      focus_state_(shell_room_->state()),
      settings_room_(std::make_unique<SettingsRoom>(
          *this, window, std::move(start.store), start.database_path, std::move(start.registry),
          std::move(start.lock), std::move(start.theme), environment.resolve_media_dir,
          library_lists_, focus_state_, overlays_, workers_)),
      settings_state_(settings_room_->state()),
      // The device tokens: the environment's store, else the file beside each database.
      sync_room_(std::make_unique<SyncRoom>(
          *this, settings_room_->store(),
          environment.tokens ? environment.tokens
                             : std::make_shared<core::sync_client::FileTokenStore>(),
          settings_state_, focus_state_)),
      sync_state_(sync_room_->state()),
      workers_(*this, environment.start_thread),
      player_room_(std::make_unique<PlayerRoom>(*this, window, environment.start_player,
                                                settings_state_, sync_state_, library_lists_,
                                                overlays_, focus_state_)),
      playback_state_(player_room_->state()),
      window_(&window),
      environment_(std::move(environment)) {
    // The rooms only keep their references when made; the status room reads the search record,
    // so the search room (which reads the detail's) comes before it. The status lines are there
    // before every step that may say what went wrong.
    detail_room_ = std::make_unique<DetailRoom>(*this, store(), settings_state_, library_lists_,
                                                playback_state_, focus_state_, workers_);
    search_room_ = std::make_unique<SearchRoom>(*this, store(), settings_state_, library_lists_,
                                                focus_state_, workers_, playback_state_,
                                                detail_room_->state(), environment_.directory_url);
    status_room_ = std::make_unique<StatusRoom>(
        *this, settings_state_, workers_, search_room_->state(), playback_state_, sync_state_);
    browse_room_ = std::make_unique<BrowseRoom>(*this, settings_state_, library_lists_,
                                                focus_state_, environment_.directory_url);
    library_view_ = std::make_unique<LibraryView>(*this, library_lists_, settings_state_,
                                                  focus_state_, overlays_, workers_,
                                                  search_room_->state(), browse_room_->state());
    artwork_ = std::make_unique<ArtworkService>(*this, workers_, settings_state_, library_lists_,
                                                playback_state_);
    downloads_ = std::make_unique<DownloadService>(*this, workers_, settings_state_, library_lists_,
                                                   playback_state_);
    // A room made before the rooms whose records it reads is handed them now that every room is
    // made, before anything is shown or run.
    library_room_->read_records(settings_state_, sync_state_, focus_state_, overlays_,
                                search_room_->state());
    settings_room_->read_records(sync_state_, playback_state_);
    sync_room_->read_records(playback_state_, status_room_->lines());
    shell_room_->read_records(search_room_->state(), playback_state_, detail_room_->state());
    player_room_->read_records(detail_room_->state());
    window.platform().set_native_colors(settings_state_.theme().native_colors());
}

std::shared_ptr<Desktop> Desktop::create(StartState start, ui::Window& window,
                                         DesktopEnvironment environment) {
    std::vector<std::string> notices = std::move(start.registry.notices);
    std::shared_ptr<core::LibraryCheck> check = std::move(start.library_check);
    std::shared_ptr<Desktop> desktop(new Desktop(std::move(start), window, std::move(environment)));
    desktop->self_ = desktop;
    for (std::string& notice : notices)
        desktop->report_lasting_notice(std::move(notice));
    desktop->create_main_inputs();
    desktop->create_settings_inputs();
    desktop->start_engine();
    desktop->connect_media_controls();
    desktop->read_window_files();
    desktop->load_first_view();
    if (check) desktop->watch_library_check(std::move(check));
    desktop->start_poll_loop();
    desktop->watch_first_lists();
    return desktop;
}

void Desktop::create_main_inputs() {
    // Text inputs 1 to 3, then the root's focus and the appearance observer.
    shell_room_->install_input(InputField::AddFeed,
                               make_input("Podcast RSS feed URL (https://\u2026)", false, false));
    shell_room_->install_input(InputField::Search,
                               make_input("Search podcasts\u2026", false, true));
    shell_room_->install_input(InputField::Palette,
                               make_input("Type a command, show, or episode\u2026", false, true));
    focus_state_.focus_handle().focus(*window_);
    window_->observe_appearance([weak = weak_self()](ui::Window&) {
        const auto desktop = weak.lock();
        if (!desktop) return false;
        desktop->settings_room_->follow_appearance();
        desktop->notify();
        return true;
    });
}

void Desktop::create_settings_inputs() {
    shell_room_->install_input(InputField::LibraryName,
                               make_input("New library name", false, false));
    // What a keyring tells in the background refreshes what the window shows.
    if (auto* keychain = dynamic_cast<KeychainTokenStore*>(sync_state_.tokens().get())) {
        keychain->set_listener([weak = weak_self()](const std::filesystem::path& database,
                                                    const std::optional<base::Error>& failure) {
            if (const auto desktop = weak.lock())
                desktop->sync_room().token_store_answered(database, failure);
        });
    }
    (void)sync_room_->read_sync_status();
    shell_room_->install_input(InputField::Server,
                               make_input("https://sync.example.com", false, false));
    if (sync_state_.sync_status().server_url)
        focus_state_.server_input()->set_text(*sync_state_.sync_status().server_url);
    shell_room_->install_input(InputField::SignInCode, make_input("Sign-in code", true, false));
    shell_room_->install_input(InputField::DeviceToken,
                               make_input("Device token from your account page", true, false));
    shell_room_->install_input(InputField::DeviceId, make_input("Device ID", false, false));
    subscribe_inputs();
    sync_room_->subscribe_sync_inputs();
}

void Desktop::start_engine() {
    // The player, the media directory and the recovery of interrupted downloads: only the first
    // failure reaches the error line.
    std::optional<std::string> start_error = player_room_->start_engine();
    if (auto media = settings_room_->find_media_dir(); !media) {
        hold_first(start_error,
                   fmt::format("Downloads unavailable: {}", media.error().to_string()));
    }
    if (auto recovered = store().recover_interrupted_downloads(settings_state_.media_dir());
        !recovered) {
        hold_first(start_error,
                   fmt::format("Recover downloads: {}", recovered.error().to_string()));
    }
    if (start_error) status_room().replace_error(std::move(*start_error));
}

void Desktop::connect_media_controls() {
    // Media keys and remote commands arrive on the media-command channel; the "now-playing"
    // thread publishes the record the poll keeps. Without a bus playback goes on without them.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (environment_.media_controls.bus_address ||
        (bus && *bus && std::string_view(bus) != kNoSessionBus)) {
        // A job for as long as the window lives: the service holds its sender.
        auto commands = workers_.jobs().add<player::MediaCommand>(
            "Media controls", [](Desktop& d, player::MediaCommand command) {
                d.player_room().handle_media_command(command);
                return true;
            });
        player_room_->connect_media_controls(std::move(commands), environment_.media_controls);
    } else {
        // Usual outside a desktop session: the settings say so, and standard error only when
        // verbose logs are asked for.
        if (verbose_logs()) std::fprintf(stderr, "Media keys unavailable: no session bus\n");
        player_room_->go_without_media_controls("Media controls unavailable: no session bus");
    }
}

void Desktop::read_window_files() {
    // Theme files, the refresh clock and the sidebar's one-line file. (The URL opener was chosen
    // with the record.)
    settings_room_->read_theme_files();
    workers_.mark_feeds_refreshed_at(now());
    library_room_->read_sidebar_file();
}

void Desktop::load_first_view() {
    // The lists are read on a worker: the first frame shows the window's layout while they
    // load. Once the first of them are in (take_reload_snapshot), the first view; once all are,
    // the chart (in the country the library keeps) and the artwork.
    library_room_->begin_loading();
    library_room_->reload([](Desktop& d, const base::Status& loaded) {
        if (!loaded)
            d.status_room().replace_error(
                fmt::format("Load library: {}", loaded.error().to_string()));
        if (!d.library_lists_.first_view_opened()) d.library_room().open_first_view();
        d.browse_room().load_chart();
        d.artwork().restart_artwork_pass();
        d.notify();
    });
}

const BrowseState& Desktop::browse() const {
    return browse_room_->state();
}

const DetailState& Desktop::detail() const {
    return detail_room_->state();
}

const SearchRecord& Desktop::search_palette() const {
    return search_room_->state();
}

const StatusRecord& Desktop::status_lines() const {
    return status_room_->lines();
}

core::Store& Desktop::store() {
    return settings_room_->store();
}

bool Desktop::report_playback_at_quit(std::chrono::milliseconds limit) {
    std::optional<std::thread> report = player_room_->spawn_playback_report();
    if (!report) return true;
    // The report thread is joined on a helper, so that the quit waits for it at most `limit`; one
    // that takes longer is cut short when the process ends.
    auto joined = std::make_shared<std::promise<void>>();
    std::future<void> done = joined->get_future();
    auto thread = std::make_shared<std::thread>(std::move(*report));
    try {
        base::named_thread("quit-report", [thread, joined] {
            thread->join();
            joined->set_value();
        }).detach();
    } catch (const std::system_error&) {
        thread->detach();
        return false;
    }
    return done.wait_for(limit) == std::future_status::ready;
}

Desktop::~Desktop() {
    poll_task_.cancel();
    // A refresh's fetch that waits for its imports to be taken in waits no more.
    workers_.close_fetch_backlog();
    // The window goes: this device's last playback report runs on by itself.
    if (auto report = player_room_->spawn_playback_report()) report->detach();
    // The person's changes still waiting are made while the open library is still held.
    library_room_->finish_person_writes();
}

std::shared_ptr<TextInput> Desktop::make_input(std::string placeholder, bool masked, bool compact) {
    TextInput::Options options;
    options.placeholder = std::move(placeholder);
    options.masked = masked;
    options.borderless = compact;
    options.theme = settings_state_.theme();
    ui::Window* window = window_;
    options.request_redraw = [window] { window->request_render(); };
    return std::make_shared<TextInput>(std::move(options));
}

void Desktop::subscribe_inputs() {
    std::weak_ptr<Desktop> weak = weak_self();
    auto with = [weak](auto change) {
        return [weak, change](TextInputEvent event) {
            if (const auto desktop = weak.lock()) change(*desktop, event);
        };
    };
    input_subscriptions_.push_back(
        focus_state_.add_feed_input()->subscribe(with([](Desktop& d, TextInputEvent event) {
            if (event == TextInputEvent::Submitted) {
                d.library_room().submit_add_feed();
                return;
            }
            if (event != TextInputEvent::Cancelled) return;
            d.overlays_room().return_keyboard_to_root();
            d.shell_room().close_add_show();
        })));
    input_subscriptions_.push_back(focus_state_.search_input()->subscribe(
        with([](Desktop& d, TextInputEvent event) { d.search_room().field_event(event); })));
    input_subscriptions_.push_back(focus_state_.palette_input()->subscribe(with(
        [](Desktop& d, TextInputEvent event) { d.search_room().palette_field_event(event); })));
    input_subscriptions_.push_back(
        focus_state_.library_name_input()->subscribe(with([](Desktop& d, TextInputEvent event) {
            if (event == TextInputEvent::Submitted) d.settings_room().submit_library_name();
        })));
    input_subscriptions_.push_back(
        focus_state_.server_input()->subscribe(with([](Desktop& d, TextInputEvent event) {
            if (event == TextInputEvent::Changed) d.notify();
        })));
}

void Desktop::notify() {
    window_->request_render();
}

void Desktop::announce(std::string text) {
    announcement_ = std::move(text);
    ++announcement_serial_;
    notify();
}

ui::Element DesktopView::render(ui::Window& window) {
    if (!desktop) return ui::div().size_full();
    desktop->prepare_frame();
    // Tooltips in the theme's raised surface, border and text.
    const Theme& theme = desktop->settings_state().theme();
    ui::TooltipStyle tooltip;
    tooltip.background = theme.background_alt;
    tooltip.border = theme.focus_ring;
    tooltip.text = theme.foreground;
    tooltip.text_size = 12.5f;
    window.set_tooltip_style(std::move(tooltip));
    return std::as_const(*desktop).render_root();
}

void quit_application(ui::Platform& platform) {
    platform.quit();
}

}  // namespace quillora::desktop
