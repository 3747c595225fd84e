// A small X client for the XTest integration test: one window over the whole
// screen that holds the focus and prints each key and button event it gets.
//   key <keysym name> <state> <UTF-8 text as hex>
//   button <number> press|release
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <clocale>
#include <cstdio>

int main() {
  std::setlocale(LC_ALL, "");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "probe: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0,
                          static_cast<unsigned>(DisplayWidth(display, screen)),
                          static_cast<unsigned>(DisplayHeight(display, screen)), 0, 0, 0);
  XSelectInput(display, window,
               KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
  XMapWindow(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify:
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        // Load the keyboard map now, as toolkits do at start: Xlib loads it
        // lazily and can miss a map change that arrives while it does.
        XKeysymToKeycode(display, XK_a);
        XSync(display, False);
        std::printf("ready\n");
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      case KeyPress: {
        char text[64] = {};
        KeySym keysym = NoSymbol;
        // With XKB, Xlib encodes the text in the locale's character set.
        const int length = XLookupString(&event.xkey, text, sizeof text - 1, &keysym, nullptr);
        const char* name = XKeysymToString(keysym);
        std::printf("key %s %u ", name != nullptr ? name : "NoSymbol", event.xkey.state);
        for (int i = 0; i < length; ++i) {
          std::printf("%02x", static_cast<unsigned char>(text[i]));
        }
        std::printf("%s\n", length == 0 ? "-" : "");
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        std::printf("button %u %s\n", event.xbutton.button,
                    event.type == ButtonPress ? "press" : "release");
        break;
      default:
        break;
    }
    std::fflush(stdout);
  }
}
