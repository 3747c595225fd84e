// A small X client for the XTest integration test: one window over the whole
// screen that holds the focus, or with `x y width height` one there that does
// not take it. Once mapped it prints
//   ready <its connection's window id base> <mask> <its window id>
// then each key and button event it gets:
//   key <keysym name> <state> <UTF-8 text as hex>
//   button <number> press|release
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "probe: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const bool placed = argc == 5;
  const auto arg = [&](int i) { return static_cast<int>(std::strtol(argv[i], nullptr, 10)); };
  const Window window = XCreateSimpleWindow(
      display, RootWindow(display, screen), placed ? arg(1) : 0, placed ? arg(2) : 0,
      static_cast<unsigned>(placed ? arg(3) : DisplayWidth(display, screen)),
      static_cast<unsigned>(placed ? arg(4) : DisplayHeight(display, screen)), 0, 0, 0);
  XSelectInput(display, window,
               KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
  XMapWindow(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify: {
        if (!placed) XSetInputFocus(display, window, RevertToParent, CurrentTime);
        // Load the keyboard map now, as toolkits do at start: Xlib loads it
        // lazily and can miss a map change that arrives while it does.
        XKeysymToKeycode(display, XK_a);
        XSync(display, False);
        const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(display));
        std::printf("ready %u %u %lu\n", setup->resource_id_base, setup->resource_id_mask, window);
        break;
      }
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
