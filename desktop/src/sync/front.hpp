#pragma once

namespace quillora::desktop {

// Raises and activates the application's windows, also while another application is active.
void bring_application_to_front();

}  // namespace quillora::desktop
