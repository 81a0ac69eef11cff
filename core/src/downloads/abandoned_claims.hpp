#pragma once

// Claims on downloads whose end this process could not record: the transfer is over, but its row
// still says "downloading" because the write failed (a full disk, a failing store). Such a row
// would refuse every attempt until the library is opened again; the next claim in this process
// takes it over instead.

#include <string_view>

namespace quillora::core::downloads {

// Remembers that the claim on `episode_id` in the library file `database` was left behind.
void abandon_claim(std::string_view database, std::string_view episode_id);
// Whether that claim was left behind by this process.
bool is_abandoned_claim(std::string_view database, std::string_view episode_id);
// Forgets it: the row has been claimed again.
void forget_abandoned_claim(std::string_view database, std::string_view episode_id);

}  // namespace quillora::core::downloads
