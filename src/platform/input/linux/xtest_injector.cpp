#include "platform/input/linux/xtest_injector.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "platform/input/linux/held_keys.h"
#include "platform/input/linux/x11_press_targets.h"

namespace kelvaro {
namespace {

// Xlib's error handlers are global to the process and exit by default. Ours
// count the errors of the injector's own connections and pass every other
// display's errors on to the handler that was there before.
std::mutex g_registry_mutex;
std::map<Display*, unsigned long> g_error_counts;
XErrorHandler g_previous_error_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::once_flag g_handlers_installed;

int on_x_error(Display* display, XErrorEvent* error) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_registry_mutex);
    if (auto found = g_error_counts.find(display); found != g_error_counts.end()) {
      ++found->second;
      return 0;
    }
    previous = g_previous_error_handler;
  }
  return previous != nullptr ? previous(display, error) : 0;
}

int on_x_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_registry_mutex);
    if (g_error_counts.count(display) != 0) {
      return 0;  // ours: the exit handler below keeps the process alive
    }
    previous = g_previous_io_handler;
  }
  return previous != nullptr ? previous(display) : 0;
}

// A lost connection must fail events, not end the agent.
void on_x_io_exit(Display* /*display*/, void* user_data) {
  static_cast<std::atomic<bool>*>(user_data)->store(true);
}

void install_handlers() {
  std::call_once(g_handlers_installed, [] {
    std::lock_guard lock(g_registry_mutex);
    g_previous_error_handler = XSetErrorHandler(on_x_error);
    g_previous_io_handler = XSetIOErrorHandler(on_x_io_error);
  });
}

unsigned long error_count(Display* display) {
  std::lock_guard lock(g_registry_mutex);
  auto found = g_error_counts.find(display);
  return found == g_error_counts.end() ? 0 : found->second;
}

// How many otherwise unused key codes may be borrowed for characters that no
// key types; reused least recently used first.
constexpr std::size_t kMaxScratchCodes = 24;

// A client looks a key event's symbol up when it reads the event, and it may
// read the map change that follows in the same batch. A borrowed code is
// therefore mapped anew only once its last event is this old.
constexpr std::chrono::milliseconds kRemapDelay{100};

using SteadyClock = std::chrono::steady_clock;

void wait_until_settled(SteadyClock::time_point last_used) {
  const auto settled = last_used + kRemapDelay;
  if (SteadyClock::now() < settled) {
    std::this_thread::sleep_until(settled);
  }
}

}  // namespace

struct XTestInjector::Connection {
  Display* display = nullptr;
  std::atomic<bool> broken{false};
  KeyCode shift_code = 0;
  std::vector<KeyCode> free_scratch;
  struct Borrowed {
    KeySym symbol;
    KeyCode code;
    SteadyClock::time_point last_used;
  };
  // Borrowed key codes with their key symbol, least recently used first.
  std::vector<Borrowed> scratch;
  using Pressed = HeldKeys::Key;
  // Keys held down by events, and by whom.
  HeldKeys pressed;

  ~Connection() {
    if (display == nullptr) {
      return;
    }
    if (!broken.load()) {
      // Give the borrowed key codes back.
      KeySym none[2] = {NoSymbol, NoSymbol};
      for (const auto& entry : scratch) {
        wait_until_settled(entry.last_used);
        XChangeKeyboardMapping(display, entry.code, 2, none, 1);
      }
      XSync(display, False);
    }
    XCloseDisplay(display);
    std::lock_guard lock(g_registry_mutex);
    g_error_counts.erase(display);
  }

  // The connection selects no events, but every client is told of keyboard
  // map changes (ours included). Xlib queues what it reads; the queue is
  // emptied here so it does not grow, and its copy of the map follows.
  void discard_events() {
    while (QLength(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      }
    }
  }

  // The release is a borrowed code's last use so far.
  void touch(KeyCode code) {
    for (auto& entry : scratch) {
      if (entry.code == code) {
        entry.last_used = SteadyClock::now();
      }
    }
  }

  bool is_scratch(KeyCode code) const {
    return std::any_of(scratch.begin(), scratch.end(),
                       [&](const Borrowed& entry) { return entry.code == code; });
  }

  void find_free_codes() {
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                      max_code - min_code + 1, &per_code);
    if (map == nullptr) {
      return;
    }
    // From the top down: the highest codes are the least likely to be real keys.
    for (int code = max_code; code >= min_code && free_scratch.size() < kMaxScratchCodes; --code) {
      const KeySym* row = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
      if (std::all_of(row, row + per_code, [](KeySym symbol) { return symbol == NoSymbol; })) {
        free_scratch.push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(map);
  }

  // Maps a spare key code to the symbol (on both levels, so Shift does not
  // matter) and keeps it mapped until the code is needed again, so the client
  // still finds the symbol when it reads the key event.
  std::optional<KeyCode> borrow(KeySym symbol) {
    for (auto it = scratch.begin(); it != scratch.end(); ++it) {
      if (it->symbol == symbol) {
        Borrowed entry = *it;
        entry.last_used = SteadyClock::now();
        scratch.erase(it);
        scratch.push_back(entry);
        return entry.code;
      }
    }
    KeyCode code = 0;
    if (!free_scratch.empty()) {
      code = free_scratch.back();
      free_scratch.pop_back();
    } else {
      auto victim = std::find_if(scratch.begin(), scratch.end(),
                                 [&](const Borrowed& entry) { return !pressed.holds_code(entry.code); });
      if (victim == scratch.end()) {
        return std::nullopt;
      }
      wait_until_settled(victim->last_used);
      code = victim->code;
      scratch.erase(victim);
    }
    KeySym symbols[2] = {symbol, symbol};
    XChangeKeyboardMapping(display, code, 2, symbols, 1);
    XSync(display, False);
    scratch.push_back(Borrowed{symbol, code, SteadyClock::now()});
    return code;
  }

  // The key code for a symbol and whether Shift is needed to reach it. A text
  // symbol must sit on the first or the shifted level of the first group, or
  // a spare code is borrowed; a plain key is pressed wherever it is.
  std::optional<Pressed> resolve(KeySym symbol, bool text) {
    for (const auto& entry : scratch) {
      if (entry.symbol == symbol) {
        return borrowed(symbol);
      }
    }
    const KeyCode code = XKeysymToKeycode(display, symbol);
    if (code != 0 && !is_scratch(code)) {
      // Xlib's copy of the map may be old: ask the server what the key holds.
      int per_code = 0;
      KeySym* row = XGetKeyboardMapping(display, code, 1, &per_code);
      std::optional<Pressed> found;
      if (row != nullptr && per_code > 0) {
        const KeySym first = row[0];
        const KeySym second = per_code > 1 ? row[1] : NoSymbol;
        if (first == symbol) {
          found = Pressed{code, false};
        } else if (second == symbol) {
          found = Pressed{code, true};
        } else if (second == NoSymbol) {
          KeySym lower = NoSymbol;
          KeySym upper = NoSymbol;
          XConvertCase(first, &lower, &upper);
          if (upper == symbol && lower != upper) {
            found = Pressed{code, true};
          }
        }
        if (!found && !text && std::find(row, row + per_code, symbol) != row + per_code) {
          found = Pressed{code, false};
        }
      }
      if (row != nullptr) {
        XFree(row);
      }
      if (found) {
        return found;
      }
    }
    return borrowed(symbol);
  }

  std::optional<Pressed> borrowed(KeySym symbol) {
    const auto code = borrow(symbol);
    if (!code) {
      return std::nullopt;
    }
    return Pressed{*code, false};
  }

  bool key(const XAction& action) {
    const KeySym symbol = action.keysym;
    if (action.press) {
      const auto target = resolve(symbol, action.text);
      if (!target) {
        return false;
      }
      const bool shift = action.text && target->shift && shift_code != 0;
      if (shift) {
        XTestFakeKeyEvent(display, shift_code, True, CurrentTime);
      }
      XTestFakeKeyEvent(display, target->code, True, CurrentTime);
      pressed.press(symbol, Pressed{target->code, shift}, std::this_thread::get_id());
      return true;
    }
    std::optional<Pressed> target = pressed.release(symbol);
    if (!target) {
      target = resolve(symbol, action.text);
      if (target) {
        target->shift = false;  // nothing of ours holds Shift for it
      }
    }
    if (!target) {
      return false;
    }
    let_go(*target);
    return true;
  }

  void let_go(const Pressed& target) {
    XTestFakeKeyEvent(display, static_cast<KeyCode>(target.code), False, CurrentTime);
    touch(static_cast<KeyCode>(target.code));
    if (target.shift) {
      XTestFakeKeyEvent(display, shift_code, False, CurrentTime);
    }
  }

  // Lets go of the keys that the calling thread's events hold down and no
  // other caller holds; false when there were none.
  bool let_go_of_callers_keys() {
    const auto keys = pressed.drop(std::this_thread::get_id());
    for (const auto& target : keys) {
      let_go(target);
    }
    return !keys.empty();
  }

  bool run(const XAction& action) {
    switch (action.kind) {
      case XAction::Kind::relative_motion:
        XTestFakeRelativeMotionEvent(display, action.x, action.y, CurrentTime);
        return true;
      case XAction::Kind::absolute_motion: {
        const int screen = DefaultScreen(display);
        const auto scale = [](std::int32_t normalized, int extent) {
          const std::int64_t pixel =
              static_cast<std::int64_t>(normalized) * extent / kAbsoluteCoordinateRange;
          return static_cast<int>(std::clamp<std::int64_t>(pixel, 0, std::max(extent - 1, 0)));
        };
        XTestFakeMotionEvent(display, screen, scale(action.x, DisplayWidth(display, screen)),
                             scale(action.y, DisplayHeight(display, screen)), CurrentTime);
        return true;
      }
      case XAction::Kind::button:
        XTestFakeButtonEvent(display, action.button, action.press ? True : False, CurrentTime);
        return true;
      case XAction::Kind::key:
        return key(action);
    }
    return false;
  }
};

XTestInjector::XTestInjector(std::optional<std::string> display_name, AgentWindows* windows)
    : display_name_(std::move(display_name)), windows_(windows) {
  if (windows != nullptr) gate_.emplace(*windows);
}

XTestInjector::~XTestInjector() {
  std::lock_guard lock(mutex_);
  connection_.reset();
}

bool XTestInjector::ensure_connection() {
  if (connection_ && !connection_->broken.load()) {
    return true;
  }
  drop_connection();
  install_handlers();
  Display* display = XOpenDisplay(display_name_ ? display_name_->c_str() : nullptr);
  if (display == nullptr) {
    return false;
  }
  auto connection = std::make_unique<Connection>();
  connection->display = display;
  {
    std::lock_guard lock(g_registry_mutex);
    g_error_counts[display] = 0;
  }
  XSetIOErrorExitHandler(display, on_x_io_exit, &connection->broken);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    return false;  // the connection is closed as `connection` goes
  }
  // Synthesized input must reach clients even while another client grabs the
  // server.
  XTestGrabControl(display, True);
  connection->shift_code = XKeysymToKeycode(display, XK_Shift_L);
  connection->find_free_codes();
  connection_ = std::move(connection);
  return true;
}

void XTestInjector::drop_connection() { connection_.reset(); }

bool XTestInjector::inject(const InputEvent& event) {
  std::lock_guard lock(mutex_);
  // Translate first: wheel remainders and surrogate halves belong to the
  // event stream, whatever the state of the connection.
  const auto actions = translator_.translate(event);
  if (!ensure_connection()) {
    return false;
  }
  if (!actions) {
    return false;
  }
  Display* display = connection_->display;
  if (gate_) {
    X11PressTargets targets(display, windows_->range());
    if (!gate_->admit(*actions, targets, steady_now_us())) {
      // A shortcut ends at its refused key and would leave its modifiers
      // down, on the desktop user's keyboard too: they come up here. Only
      // the refused caller's: another phone's shortcut goes on.
      if (connection_->let_go_of_callers_keys()) {
        XFlush(display);
      }
      return false;
    }
  }
  const unsigned long errors_before = error_count(display);
  bool done = true;
  bool keys = false;
  for (const auto& action : *actions) {
    keys = keys || action.kind == XAction::Kind::key;
    if (!connection_->run(action)) {
      done = false;
      break;
    }
  }
  if (keys) {
    // Key events already wait on the server for the keyboard map; waiting
    // once more ties any error to the event that caused it.
    XSync(display, False);
  } else {
    // Pointer events are sent without waiting for the server: the flush
    // writes them and reads whatever the server has sent back without
    // blocking, so a closed or failed connection is noticed here (the
    // I/O error handler marks it broken) and an error the server has already
    // reported is counted, with no round trip per event.
    XFlush(display);
  }
  if (connection_->broken.load()) {
    drop_connection();
    return false;
  }
  connection_->discard_events();
  return done && error_count(display) == errors_before;
}

}  // namespace kelvaro
