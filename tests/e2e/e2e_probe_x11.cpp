// Asks a window to close the way a window manager's close button does: WM_DELETE_WINDOW.
#include <X11/Xlib.h>

#include <cstdlib>

int closeWindow(const char* id) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    // Base 0 takes the id in decimal or with a 0x prefix.
    const Window window = std::strtoul(id, nullptr, 0);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask sends the event to the client that created the window. A nonzero status
    // says only that the event was encoded, not that the window closed.
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    return sent ? 0 : 1;
}

