// Bringing the application to the front after a sign-in finished in the browser. Kept apart from
// the root view's files: Qt's keyword macros must not meet their headers.

#include "sync/front.hpp"

#include <QGuiApplication>
#include <QWindow>

namespace quillora::desktop {

void bring_application_to_front() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        window->raise();
        window->requestActivate();
    }
}

}  // namespace quillora::desktop
