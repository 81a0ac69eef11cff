// Adding a show by its feed address: the add-feed field's text is checked as an address and its
// feed fetched; the poll opens the new show once the feed has been imported.

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/feed/address.hpp"
#include "root/status_room.hpp"

namespace quillora::desktop {

void LibraryRoom::submit_add_feed() {
    auto address = feed::http_url(focus_state().add_feed_input()->text());
    if (!address) {
        // The field keeps its text so that the user can correct it.
        desktop_.status_room().replace_error(address.error().to_string());
        desktop_.notify();
        return;
    }
    start_feed_refresh({std::move(*address)}, true);
}

}  // namespace quillora::desktop
