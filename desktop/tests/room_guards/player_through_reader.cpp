// Another room reads what plays through the window's const accessor and asks the playback room
// for changes; a write through the accessor does not compile.

#include "detail/player_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

void let_go_of_the_seek_bar(Desktop& d) {
    if (d.playback_state().seek_drag()) d.player_room().end_seek_drag(std::nullopt);
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.playback_state().drop_seek_drag();
#endif
}

}  // namespace quillora::desktop
