// The cards of the sources grid: one per subscribed show, with its artwork, its title, a status
// line and a button that unsubscribes it.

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
using ui::px;

// Used twice: as the drawn size of the artwork and, times the display scale, as the pixel size of
// the file to look for. With padding and border on both sides it takes 152 + 2 * (8 + 1) = 170
// across the card.
constexpr float kCardArtwork = 152;
constexpr float kStatusText = 11;
constexpr float kStatusIcon = 12;

}  // namespace

// Builds the cards of the half-open range [first, last), so the result can be shorter than asked
// for when the list ends earlier. Each `index` counts from the start of the whole subscription
// list, not of the range, because the selection and the click handler use that position.
std::vector<ui::Element> LibraryView::render_source_cards(std::size_t first,
                                                          std::size_t last) const {
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();

    float scale = lists_.scale_factor();
    // A NaN, infinite, zero or negative scale falls back to 1: converting a non-finite or negative
    // float to an unsigned integer below would be undefined.
    if (!std::isfinite(scale) || !(scale > 0)) scale = 1;
    const float truncated = std::trunc(kCardArtwork * scale);
    // At scale 1.25 this gives 190 pixels; a scale so small that the product truncates to 0 still
    // asks for 1.
    const auto pixels = truncated < 1 ? 1u : static_cast<std::uint32_t>(truncated);

    last = std::min(last, lists_.subscriptions().size());
    std::vector<ui::Element> cards;
    // The sizes are unsigned, so the test comes before the subtraction. With 10 shows, first 12
    // and last 20, `last` becomes 10 and 10 - 12 would wrap to a huge reserve.
    cards.reserve(last > first ? last - first : 0);
    for (std::size_t index = first; index < last; ++index) {
        const core::SubscriptionSummary& show = lists_.subscriptions()[index];
        const bool selected =
            focus_.focused_pane() == Pane::List && lists_.list_selection() == index;

        ui::Element status =
            div().flex_row().items_center().gap(4).min_w_0().text_size(kStatusText);
        // A failed refresh takes the place of the episode count, so a card shows one or the other.
        if (lists_.refresh_errors().contains(show.id)) {
            status.text_color(t.red)
                .child(icon_svg(Icon::Alert, t.red, kStatusIcon))
                .child(ui::text("Feed error"));
        } else {
            // A show without an entry counts as 0 and reads "Subscribed"; 1 gives "1 episode" and
            // 2 gives "2 episodes".
            const auto found = lists_.show_episode_counts().find(show.id);
            const std::uint64_t n = found == lists_.show_episode_counts().end() ? 0 : found->second;
            status.text_color(t.dark_foreground)
                .child(ui::text(n == 0 ? std::string("Subscribed")
                                       : fmt::format("{} {}", n, n == 1 ? "episode" : "episodes"))
                           .truncate());
        }

        // The handlers run long after this loop, when the reference `show` may no longer be valid,
        // so they capture their own copy of the id.
        const std::string id = show.id;
        const auto artwork = core::artwork::best_artwork_path(show.artwork_path, pixels);
        cards.push_back(
            div()
                .id(fmt::format("source-card-{}", show.id))
                .flex_col()
                .flex_none()
                .gap(8)
                .w(px(kSourceCardWidth))
                .p(8)
                .border(1)
                .bg(selected ? t.accent_tint : t.dark_background)
                .border_color(selected ? t.focus_ring : t.border)
                .cursor_pointer()
                .child(artwork_image(artwork ? std::optional(artwork->string()) : std::nullopt, t,
                                     kCardArtwork, 24))
                .child(div()
                           .id(fmt::format("source-card-title-{}", show.id))
                           .min_w_0()
                           .text_size(12.5f)
                           .text_color(t.foreground)
                           .child(ui::text(show.title).truncate()))
                .child(
                    div()
                        .flex_row()
                        .items_center()
                        .justify_between()
                        .gap(4)
                        .child(std::move(status).id(fmt::format("source-card-status-{}", show.id)))
                        .child(div()
                                   .id(fmt::format("unsubscribe-{}", show.id))
                                   .flex_none()
                                   .p(2)
                                   .cursor_pointer()
                                   .hover(ui::StyleRefinement().bg(t.foreground_09))
                                   .child(icon_svg(Icon::Trash, t.dark_foreground, kStatusIcon))
                                   .on_click([weak, id](const ui::ClickEvent&,
                                                        ui::EventContext& context) {
                                       // The button lies inside the card, which has a click
                                       // handler too; without this the same click would also open
                                       // the card's action.
                                       context.stop_propagation();
                                       const auto d = weak.lock();
                                       if (!d) return;
                                       d->library_room().unsubscribe(id);
                                       d->focus_state().focus_handle().focus(context.window());
                                   })))
                .on_click([weak, id, index](const ui::ClickEvent&, ui::EventContext& context) {
                    // The index is the card's position when it was drawn and the list may have
                    // changed since, so the id goes along to name the show.
                    if (const auto d = weak.lock())
                        d->library_room().click_source_card(index, id, context.window());
                }));
    }
    return cards;
}

}  // namespace quillora::desktop
