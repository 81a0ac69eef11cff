// The search results in the main pane.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

ui::Element Desktop::render_search_results(const SearchState&) {
    return ui::div().id("search-results");
}

}  // namespace quillora::desktop
