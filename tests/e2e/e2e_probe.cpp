// Helper process for the end-to-end tests, run on the test's X display.
//   e2e_probe layout        shows the program's window content with the program's own toolkit and
//                           prints "<objectName> x y w h" per named widget, relative to the window
//   e2e_probe grab <png>    saves a picture of the whole screen
//   e2e_probe close <id>    asks window <id> to close, the way a window manager's close button does
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/velmora_app.h"
#include "toolkit/host.h"

// In a file of its own: Xlib's macros clash with Qt's names.
int closeWindow(const char* id);

namespace {

int layout(int argc, char** argv) {
    QApplication app(argc, argv);
    velmora::toolkit::Host host(velmora::velmoraApp().body().contentBody(), "velmora");
    host.show();
    QWidget* window = host.window();
    if (!QTest::qWaitForWindowExposed(window)) return 1;
    QCoreApplication::processEvents();
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->objectName().isEmpty()) continue;  // hidden ones too: STOP keeps its place
        const QPoint at = w->mapTo(window, QPoint(0, 0));
        std::printf("%s %d %d %d %d\n", qPrintable(w->objectName()), at.x(), at.y(), w->width(), w->height());
    }
    std::printf("WINDOW 0 0 %d %d\n", window->width(), window->height());
    return 0;
}

int grab(int argc, char** argv, const char* path) {
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1;
    return screen->grabWindow(0).save(QString::fromLocal8Bit(path), "PNG") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    int qtArgc = 1;
    if (mode == "layout") return layout(qtArgc, argv);
    if (mode == "grab" && argc > 2) return grab(qtArgc, argv, argv[2]);
    if (mode == "close" && argc > 2) return closeWindow(argv[2]);
    std::fprintf(stderr, "usage: e2e_probe layout | grab <png> | close <window id>\n");
    return 2;
}
