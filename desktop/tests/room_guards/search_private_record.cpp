// The search record is a private member of its room: another room that reaches the room cannot
// reach the record to write it.

#include "quillora/desktop/desktop.hpp"
#include "search/search_room.hpp"

namespace quillora::desktop {

void show_the_directory_results(Desktop& d) {
    d.search_room().choose_scope(SearchScope::Directory);
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.search_room().search_.close_palette();
#endif
}

}  // namespace quillora::desktop
