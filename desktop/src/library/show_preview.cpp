// The preview page of a show that is not subscribed: loading, the failure with a retry, or the
// loaded show with its artwork, description, subscribe control and newest episodes, each of which
// can be played or queued (which subscribes first).

#include <fmt/format.h>

#include <cmath>

#include "library/library_room.hpp"
#include "library/library_view.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"

namespace quillora::desktop {

namespace {

using ui::div;

// Side of the header's square artwork in layout units; preview_artwork multiplies it by the
// window's scale to find the pixel size to ask for.
constexpr float kHeaderArtwork = 76;
// Every item of the episode list is as tall as an episode row.
constexpr float kRowHeight = 118;
// Descriptions shorter than this many characters are shown whole, without a toggle.
constexpr std::size_t kDescriptionClampFrom = 141;
// Applies only to descriptions that reach kDescriptionClampFrom and have not been expanded.
constexpr int kDescriptionLines = 4;

// Dark themes get the lower opacity, 0.10 against 0.13. The page's buttons and the line under the
// header share this colour, so a change here alters both.
Rgba subtle_border(const Theme& theme) {
    return theme.foreground.opacity(theme.is_dark ? 0.10f : 0.13f);
}

// The number of characters (Unicode scalar values) of UTF-8 text.
std::size_t scalar_count(std::string_view text) {
    // In UTF-8 each byte after a character's first has the form 10xxxxxx, so masking with 0xC0
    // gives 0x80 for it and it is not counted. The two bytes C3 A9 of "é" therefore add one. The
    // text is not validated; stray bytes are simply counted by the same test.
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) count += 1;
    }
    return count;
}

// The episodes a preview lists: all of them, or the newest ten until every one is asked for.
std::size_t visible_episodes(const ShowPreview& preview) {
    // A preview that has not loaded counts as zero episodes, so callers need no check of their
    // own. With a limit of ten, 25 episodes give 10, or 25 once show_all is set, and 7 give 7
    // either way.
    const std::size_t all = preview.loaded ? preview.loaded->all_episodes.size() : 0;
    return preview.show_all ? all : std::min(all, feed::FeedPreview::kNewestShown);
}

// The comparison is strict: a feed with exactly kNewestShown episodes is already shown whole and
// gets neither the "Show all" button nor the extra row at the end of the list. It has to agree
// with visible_episodes, since the list's item count comes from this function and the choice of
// row from the other.
bool is_truncated(const ShowPreview& preview) {
    return preview.loaded && !preview.show_all &&
           preview.loaded->all_episodes.size() > feed::FeedPreview::kNewestShown;
}

// A plain button of the page: a fill of foreground at 9 %, the subtle border.
ui::Element page_button(const Theme& theme, std::string id, std::optional<Icon> icon,
                        std::string label, std::function<void(ui::EventContext&)> on_click) {
    // All plain buttons of the page take their look from here, so that they match; the icon is
    // optional, and callers pass nullopt for a button with a label only.
    ButtonStyle style;
    style.height = 28;
    style.radius = 6;
    style.border_width = 1;
    style.border_color = subtle_border(theme);
    style.fill = theme.foreground_09;
    style.text_size = theme.metric(metric::text_small);
    style.text_color = theme.foreground;
    style.hover = ui::StyleRefinement().bg(theme.foreground_04);
    style.icon_color = theme.foreground;
    style.icon_size = 14;
    style.label = ButtonLabel::Truncate;
    return button(theme, style, std::move(id), icon, std::move(label))
        .on_click([on_click = std::move(on_click)](const ui::ClickEvent&, ui::EventContext& cx) {
            // Stopped before the action runs, so that the click does not also reach a handler of
            // an element around the button.
            cx.stop_propagation();
            on_click(cx);
        });
}

// The subscribe button of the preview: filled with the accent, its icon and label in the text
// colour for accent fills.
ui::Element preview_subscribe_button(const Theme& theme, Icon icon, std::string label,
                                     bool with_key) {
    // Unlike page_button this returns the button without a click handler; render_preview_header
    // attaches it.
    ButtonStyle style;
    style.height = 30;
    style.padding_x = 12;
    style.radius = 6;
    style.fill = theme.accent;
    style.text_size = theme.metric(metric::text_small);
    style.text_color = theme.on_accent;
    style.hover = ui::StyleRefinement().bg(theme.accent.opacity(0.9f));
    style.icon_color = theme.on_accent;
    style.icon_size = 14;
    style.key_on_accent = true;
    // An empty string stands for no key hint. The header passes false for `with_key` while a
    // subscription is under way, so the hint disappears together with the "Subscribe" label.
    return button(theme, style, "preview-subscribe", icon, std::move(label), with_key ? "s" : "");
}

// A page of the preview that stands on its own: its message centred, one item under another.
ui::Element centred_page(const Theme& theme, std::string id) {
    // The element is returned unfinished: the loading and error pages add their own children,
    // which the column then stacks and centres with a gap of 10.
    return div()
        .id(std::move(id))
        .size_full()
        .bg(theme.background)
        .flex_col()
        .items_center()
        .justify_center()
        .gap(10);
}

// A click's action that runs `change` on the root view, if it is still there.
template <typename Change>
auto with(std::weak_ptr<Desktop> weak, Change change) {
    // The handler keeps a weak pointer, so an element that holds it does not keep the desktop
    // alive. Locking it gives a strong pointer for the length of the call, so the desktop cannot
    // be destroyed halfway through `change`; if it is already gone the click does nothing.
    return [weak = std::move(weak), change](ui::EventContext& cx) {
        if (const auto desktop = weak.lock()) change(*desktop, cx);
    };
}

}  // namespace

// Uses the title stored on the preview itself, because `loaded` need not be set while the feed is
// being fetched.
ui::Element LibraryView::render_preview_loading(const ShowPreview& preview) const {
    return centred_page(settings_.theme(), "show-preview-loading")
        .child(icon_svg(Icon::Podcast, settings_.theme().dark_foreground, 28))
        .child(
            div()
                .text_color(settings_.theme().foreground)
                .text_size(settings_.theme().metric(metric::text_body))
                .child(ui::text(fmt::format("Loading preview for \"{}\"\u2026", preview.title))));
}

// Requires preview.error to be set, as it is dereferenced here without a check;
// render_show_preview tests it before calling.
ui::Element LibraryView::render_preview_error(const ShowPreview& preview) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // The failure in the words of its kind, as a refresh says it, with the error itself below
    // in small type for whoever wants the detail.
    const bool has_sentence = !preview.error_sentence.empty();
    // Filled only when there is a sentence for the main text. Without one the raw error becomes
    // the main text, and a detail line would show the same words twice.
    std::optional<ui::Element> detail;
    if (has_sentence) {
        detail = div()
                     .id("show-preview-error-detail")
                     .max_w(ui::px(520))
                     .text_color(settings_.theme().dark_foreground)
                     .text_size(settings_.theme().metric(metric::text_small))
                     .child(ui::text(*preview.error));
    }
    ui::Element page =
        centred_page(settings_.theme(), "show-preview-error")
            .p(24)
            .child(icon_svg(Icon::Alert, settings_.theme().red, 28))
            .child(div()
                       .text_color(settings_.theme().foreground)
                       .text_size(settings_.theme().metric(metric::text_large))
                       .child(ui::text("Could not load show preview")))
            .child(div()
                       .id("show-preview-error-text")
                       .max_w(ui::px(520))
                       .text_color(settings_.theme().red)
                       .text_size(settings_.theme().metric(metric::text_body))
                       .child(ui::text(has_sentence ? preview.error_sentence : *preview.error)));
    // Added after the main text and before the buttons, since children are laid out in the order
    // they are added.
    if (detail) page.child(std::move(*detail));
    return std::move(page).child(
        div()
            .flex_row()
            .gap(8)
            .child(page_button(
                settings_.theme(), "retry-preview", Icon::Refresh, "Retry",
                with(weak,
                     [](Desktop& d, ui::EventContext& cx) {
                         // The click arrives some time after the page was drawn, so the preview is
                         // looked up again and may have been closed by then.
                         if (!d.library_lists().show_preview()) return;
                         // Copies: the load replaces the preview.
                         const std::string url = d.library_lists().show_preview()->feed_url;
                         const std::string title = d.library_lists().show_preview()->title;
                         const std::string author = d.library_lists().show_preview()->author;
                         // The same URL, title and author go back in, so the loading page can name
                         // the show again while the retry runs.
                         d.library_room().load_show_preview(url, title, author);
                         d.focus_state().focus_handle().focus(cx.window());
                     })))
            .child(page_button(settings_.theme(), "back-from-preview-error", Icon::ArrowLeft,
                               "Back", with(weak, [](Desktop& d, ui::EventContext& cx) {
                                   // The preview is closed before the redraw is requested and the
                                   // focus is moved, so both act on the state without it.
                                   d.library_room().close_preview();
                                   d.notify();
                                   d.focus_state().focus_handle().focus(cx.window());
                               }))));
}

// The header's artwork: the subscription's cached file once subscribed, else the preview image.
std::optional<std::string> LibraryView::preview_artwork(
    const ShowPreview& preview, const core::SubscriptionSummary* subscribed) const {
    // Stays empty when no file is known, and the header then passes the empty value on to
    // artwork_image. For a show that is not subscribed, preview.loaded must be set, as it is read
    // without a check.
    std::optional<std::string> artwork;
    if (subscribed) {
        // std::isnormal rejects NaN, infinity, zero and subnormal values, and the second test
        // rejects negative ones. Without this the conversion to an unsigned integer below could be
        // given a value it cannot represent.
        const float scale = std::isnormal(lists_.scale_factor()) && lists_.scale_factor() > 0
                                ? lists_.scale_factor()
                                : 1.0f;
        // Rounded up so that the file asked for is not smaller than the slot: a scale of 1.25
        // gives 95 pixels, 1.5 gives 114 and 2 gives 152. The lower bound of 1 covers a tiny
        // scale.
        const auto pixels = std::max<std::uint32_t>(
            1, static_cast<std::uint32_t>(std::ceil(kHeaderArtwork * scale)));
        if (const auto path = core::artwork::best_artwork_path(subscribed->artwork_path, pixels))
            artwork = path->string();
    } else if (preview.loaded->image_url) {
        // The downloaded images are keyed by their URL. One that is not in the map leaves the
        // artwork empty for this drawing; nothing is fetched from here.
        if (const auto found = lists_.preview_artwork().find(*preview.loaded->image_url);
            found != lists_.preview_artwork().end())
            artwork = found->second.string();
    }
    return artwork;
}

// `subscribed` is null for a show that is not in the library, and that alone decides between the
// "Subscribed" button and the subscribe button. preview.loaded must be set.
ui::Element LibraryView::render_preview_header(const ShowPreview& preview,
                                               const core::SubscriptionSummary* subscribed) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const feed::FeedPreview& loaded = *preview.loaded;
    const std::optional<std::string> artwork = preview_artwork(preview, subscribed);

    // Calling child on a named element adds to it in place, which is why the results of the calls
    // below are not assigned. The order of the calls is the order from top to bottom.
    ui::Element details = div().flex_col().flex_1().min_w_0().gap(6);
    details.child(div()
                      .text_color(settings_.theme().foreground)
                      .text_size(settings_.theme().metric(metric::text_large))
                      .font_weight(ui::font_weight::semibold)
                      .child(ui::text(loaded.title)));
    details.child(div()
                      .text_color(settings_.theme().dark_foreground)
                      .text_size(settings_.theme().metric(metric::text_body))
                      .child(ui::text(loaded.author)));
    if (!loaded.description.empty()) {
        // Decided by the number of characters, not by measured lines: 140 characters get no toggle
        // and 141 do, however wide the window is. Characters rather than bytes are counted, so
        // accented text is not clamped earlier than plain text of the same length.
        const bool clampable = scalar_count(loaded.description) >= kDescriptionClampFrom;
        ui::Element description = ui::text(loaded.description);
        if (clampable && !lists_.preview_description_expanded())
            description.line_clamp(kDescriptionLines);
        details.child(div()
                          .id("preview-description")
                          .text_color(settings_.theme().light_foreground)
                          .text_size(settings_.theme().metric(metric::text_body))
                          .child(std::move(description)));
        // Depends on the length alone and not on whether the text is expanded; otherwise "Show
        // less" would vanish as soon as the description was opened.
        if (clampable) {
            details.child(div().flex_row().child(
                page_button(settings_.theme(), "toggle-preview-description", std::nullopt,
                            lists_.preview_description_expanded() ? "Show less" : "Show more",
                            with(weak, [](Desktop& d, ui::EventContext& cx) {
                                d.library_room().toggle_preview_description();
                                d.focus_state().focus_handle().focus(cx.window());
                            }))));
        }
    }
    ui::Element subscribe_row = div().flex_row().items_center().gap(10);
    // The id is copied into the handler, because `subscribed` points into the subscriptions list,
    // which may have changed by the time of the click.
    if (subscribed) {
        subscribe_row.child(
            page_button(settings_.theme(), "preview-open-subscribed", Icon::Check, "Subscribed",
                        with(weak, [id = subscribed->id](Desktop& d, ui::EventContext& cx) {
                            d.library_room().reset_list_position();
                            d.library_room().open_view(View::Sources, id);
                            d.focus_state().focus_handle().focus(cx.window());
                        })));
    } else {
        // The set is asked for the feed URL here, since a show that is not yet subscribed has no
        // subscription id to look up. While the URL is in it, the icon, the label and the key hint
        // all change together.
        const bool subscribing = workers_.refreshing_ids().contains(preview.feed_url);
        subscribe_row.child(
            preview_subscribe_button(settings_.theme(), subscribing ? Icon::Refresh : Icon::Plus,
                                     subscribing ? "Subscribing\u2026" : "Subscribe", !subscribing)
                .on_click([weak](const ui::ClickEvent&, ui::EventContext& cx) {
                    cx.stop_propagation();
                    // Locked by hand rather than through `with`, because this handler is attached
                    // to the button directly and receives the click event as well.
                    const auto d = weak.lock();
                    if (!d) return;
                    // No episode goes with this mode, hence the nullopt; the buttons of the
                    // episode rows call the same method with an enclosure URL.
                    d->library_room().subscribe_from_preview(PreviewMode::SubscribeOnly,
                                                             std::nullopt);
                    d->focus_state().focus_handle().focus(cx.window());
                }));
    }
    // This is the feed's episode_count, while the line above the list counts the entries of
    // all_episodes. They are separate fields, so the two numbers need not agree.
    subscribe_row.child(div()
                            .id("preview-episode-count")
                            .text_color(settings_.theme().dark_foreground)
                            .text_size(settings_.theme().metric(metric::text_small))
                            .child(ui::text(fmt::format("{} episodes", loaded.episode_count))));
    details.child(std::move(subscribe_row));

    // The header takes at most half of the page's height and scrolls inside itself beyond that. An
    // expanded description of many paragraphs therefore cannot push the episode list off the page.
    return div()
        .id("show-preview-header")
        .w_full()
        .max_h(ui::frac(0.5f))
        .flex_shrink_0()
        .overflow_y_scroll()
        .track_scroll(focus_.preview_scroll())
        .child(div()
                   .flex_row()
                   .items_start()
                   .gap(14)
                   .p(16)
                   .child(artwork_image(artwork, settings_.theme(), kHeaderArtwork, 28))
                   .child(std::move(details)));
}

// Requires preview.loaded, as the count is read from it without a check.
ui::Element LibraryView::render_preview_section(const ShowPreview& preview) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const bool truncated = is_truncated(preview);
    const std::size_t n = preview.loaded->all_episodes.size();
    std::string count_text;
    // The order of the tests matters: zero and one are settled first, so the plural forms below
    // never meet them. With a limit of ten, 10 episodes read "All 10 episodes" and 25 read "10
    // newest of 25", which becomes "All 25 episodes" once show_all is set.
    if (n == 0) {
        count_text = "No playable episodes";
    } else if (n == 1) {
        count_text = "1 episode";
    } else if (n <= feed::FeedPreview::kNewestShown || preview.show_all) {
        count_text = fmt::format("All {} episodes", n);
    } else {
        count_text = fmt::format("{} newest of {}", feed::FeedPreview::kNewestShown, n);
    }
    ui::Element section =
        div().flex_row().items_center().justify_between().gap(8).p_x(16).pt(10).child(
            div()
                .id("preview-section-count")
                .text_color(settings_.theme().dark_foreground)
                .text_size(settings_.theme().metric(metric::text_small))
                .child(ui::text(count_text)));
    // Calls the same method as the list's last row, so the rest can be reached without scrolling
    // through the first episodes.
    if (truncated) {
        section.child(page_button(settings_.theme(), "preview-show-all", std::nullopt,
                                  fmt::format("Show all {}", n),
                                  with(weak, [](Desktop& d, ui::EventContext& cx) {
                                      d.library_room().show_all_preview_episodes(cx.window());
                                  })));
    }

    return section;
}

ui::Element LibraryView::render_show_preview(const ShowPreview& preview) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();

    // The order is the priority: a preview that is loading shows the loading page even if an error
    // or an earlier result is still set, and an error wins over loaded data. The helpers below
    // rely on these tests, since they dereference error and loaded without checking.
    if (preview.loading) return render_preview_loading(preview);
    if (preview.error) return render_preview_error(preview);
    if (!preview.loaded) return div().id("show-preview-empty");

    const feed::FeedPreview& loaded = *preview.loaded;
    // Matched by feed URL, the one thing the preview and a subscription have in common here. It is
    // looked up on each drawing, so the header switches to "Subscribed" as soon as the show is in
    // the list. The pointer is used only while this page is being built.
    const core::SubscriptionSummary* subscribed = nullptr;
    for (const auto& show : lists_.subscriptions()) {
        if (show.feed_url == preview.feed_url) {
            subscribed = &show;
            break;
        }
    }

    const bool truncated = is_truncated(preview);
    const std::size_t n = loaded.all_episodes.size();
    // The extra item is the "Show all" row. With a limit of ten, 25 episodes give 11 items,
    // indexes 0 to 9 for episodes and 10 for that row; 7 episodes give 7 items and no such row.
    const std::size_t items = truncated ? feed::FeedPreview::kNewestShown + 1 : n;
    return div()
        .id("show-preview-page")
        .size_full()
        .bg(settings_.theme().background)
        .flex_col()
        .min_h_0()
        .child(render_preview_header(preview, subscribed))
        .child(div().w_full().h(ui::px(1)).flex_shrink_0().bg(subtle_border(settings_.theme())))
        .child(render_preview_section(preview))
        .child(div()
                   .id("preview-note")
                   .p_x(16)
                   .pt(4)
                   .pb(6)
                   .text_color(settings_.theme().muted)
                   .text_size(settings_.theme().metric(metric::text_small))
                   .child(ui::text("Playing or queueing an episode subscribes you to the show.")))
        .child(ui::uniform_list("show-preview-episodes", items, kRowHeight,
                                [weak](std::size_t first, std::size_t last) {
                                    // The list asks for its rows through this callback, which
                                    // captures no reference to `preview`; render_preview_rows
                                    // reads the current one from the lists instead. An empty
                                    // vector is returned if the desktop is gone.
                                    const auto d = weak.lock();
                                    if (!d) return std::vector<ui::Element>();
                                    return d->library_view().render_preview_rows(first, last);
                                })
                   .track_scroll(focus_.preview_list_scroll())
                   .flex_1()
                   .min_h_0());
}

// Builds the items from `first` up to but not including `last`, as the list requests them.
std::vector<ui::Element> LibraryView::render_preview_rows(std::size_t first,
                                                          std::size_t last) const {
    std::vector<ui::Element> rows_out;
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    for (std::size_t i = first; i < last; ++i) {
        // Tested for each index because the preview may have been closed or replaced since the
        // list was given its item count. An empty element takes the missing row's place, so the
        // result still has one element per index asked for.
        if (!lists_.show_preview() || !lists_.show_preview()->loaded) {
            rows_out.push_back(div());
            continue;
        }
        const ShowPreview& preview = *lists_.show_preview();
        const feed::FeedPreview& loaded = *preview.loaded;
        // The selection is an index into the list's items and not only into the episodes, so it
        // can also rest on the "Show all" row that follows them.
        const bool selected = preview.selected == i;
        // This also guards the array access further down: visible_episodes is never more than the
        // size of all_episodes, so an index that gets past this test is valid there.
        if (i >= visible_episodes(preview)) {
            rows_out.push_back(
                div()
                    .id("show-all-episodes")
                    .h(ui::px(kRowHeight))
                    .w_full()
                    .flex_row()
                    .items_center()
                    .justify_center()
                    .border_l(3)
                    .border_color(selected ? settings_.theme().accent
                                           : settings_.theme().accent.opacity(0))
                    .when(selected, [&](ui::Element& e) { e.bg(settings_.theme().accent_tint); })
                    .text_color(settings_.theme().accent)
                    .text_size(settings_.theme().metric(metric::text_body))
                    .cursor_pointer()
                    .on_click([weak](const ui::ClickEvent&, ui::EventContext& cx) {
                        // Uses the window of the click and takes no index, since this row stands
                        // for all the remaining episodes together.
                        if (const auto d = weak.lock())
                            d->library_room().show_all_preview_episodes(cx.window());
                    })
                    .child(
                        ui::text(fmt::format("Show all {} episodes", loaded.all_episodes.size()))));
            continue;
        }
        const feed::FeedPreviewEpisode& episode = loaded.all_episodes[i];
        // The preview's episodes are drawn as the lists draw theirs, from a record made for the
        // row: nothing listened to, nothing queued, nothing stored yet.
        core::EpisodeListing record;
        // Made from the row's index, so it identifies a row of this preview and is not the id of a
        // stored episode. With the prefix, the fifth row becomes "preview:4".
        record.id = fmt::format("preview:{}", i);
        record.show_title = loaded.title;
        record.title = episode.title;
        record.enclosure_url = episode.enclosure_url;
        record.summary = episode.summary;
        record.published_at = episode.published_at;
        record.duration_ms = episode.duration_ms;
        EpisodeRowOptions options;
        // The record has no stored artwork of its own, so the show's downloaded image is handed
        // over as an override. Until the image is in the map the override stays unset.
        if (loaded.image_url) {
            if (const auto found = lists_.preview_artwork().find(*loaded.image_url);
                found != lists_.preview_artwork().end())
                options.artwork_override = found->second.string();
        }
        options.id = fmt::format("preview-row-{}", i);
        options.selected = selected;
        // Every row belongs to the show named in the header, so repeating its title in each one
        // would add nothing.
        options.show_show_line = false;
        options.preview = true;
        // Makes the handler for one mode, so play and queue differ only in the value they pass.
        // The URL is copied twice, into `act` and then into the handler, because the handler
        // outlives both this loop's reference to the episode and `act` itself.
        const auto act = [weak, url = episode.enclosure_url](PreviewMode mode) {
            return [weak, url, mode](ui::EventContext&) {
                if (const auto d = weak.lock()) d->library_room().subscribe_from_preview(mode, url);
            };
        };
        // A click on the row passes its index, as selection goes by position, while play and queue
        // pass the enclosure URL. They therefore still name the episode that was drawn, even if
        // the list's order has changed since.
        EpisodeRowListeners listeners{
            .row_click =
                [weak, i](ui::EventContext& cx) {
                    if (const auto d = weak.lock())
                        d->library_room().preview_row_mouse_down(i, cx.window());
                },
            .play = act(PreviewMode::Play),
            .queue = act(PreviewMode::Queue),
        };
        rows_out.push_back(render_episode_row(record, options, listeners));
    }
    return rows_out;
}

}  // namespace quillora::desktop
