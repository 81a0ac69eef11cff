// Saves a PNG of one window of the X display named by DISPLAY:
//   quillora_grab_window <window id> <output.png>
// The window id is the decimal number xdotool prints. Used by tools/screenshot.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <window id> <output.png>\n", argv[0]);
        return 2;
    }
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "no screen on this display\n");
        return 1;
    }
    const WId window = static_cast<WId>(std::stoull(argv[1]));
    const QPixmap picture = screen->grabWindow(window);
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "could not save a picture of window %s to %s\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
