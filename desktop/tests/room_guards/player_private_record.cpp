// The playback record is a private member of its room: another room that reaches the room cannot
// reach the record to write it.

#include "detail/player_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

void skip_back_a_little(Desktop& d) {
    d.player_room().skip_back();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.player_room().playback_.stop_engine();
#endif
}

}  // namespace quillora::desktop
