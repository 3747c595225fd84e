/*
 * Reads one boolean property of the StatusNotifier watcher over D-Bus, blocking once in the
 * constructor and asynchronously after each signal. A signal's contents are ignored: on_signal
 * only leads to ask_again, and on_answer compares the reply with the stored value and reports a
 * difference. State is the user data of these callbacks, so its destructor cancels and
 * unsubscribes before the memory goes.
 */
#include "platform/shell/linux/tray_host_watch.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <string>

namespace kelvaro {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kAnswerTimeMs = 2000;

// The variant is floating and the D-Bus call takes it over, so each call needs a new one.
GVariant* host_question() {
  return g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered");
}

// The reply to Properties.Get: true when a host is registered; an error (no
// watcher) is no host.
bool host_registered(GVariant* reply) {
  if (reply == nullptr) return false;
  GVariant* boxed = nullptr;
  // This hands out a new reference to the inner value, so both it and the reply, which this
  // function owns, are released below.
  g_variant_get(reply, "(v)", &boxed);
  const bool registered = boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(boxed);
  if (boxed != nullptr) g_variant_unref(boxed);
  g_variant_unref(reply);
  return registered;
}

}  // namespace

struct TrayHostWatch::State {
  std::function<void(bool)> on_change;
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = g_cancellable_new();
  guint owner_subscription = 0;
  guint host_subscription = 0;
  bool present = false;

  ~State() {
    // A call still under way ends later with a cancelled error, by which on_answer knows not to
    // touch this State.
    g_cancellable_cancel(cancel);
    if (bus != nullptr) {
      if (owner_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, owner_subscription);
      if (host_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, host_subscription);
      g_object_unref(bus);
    }
    g_object_unref(cancel);
  }

  void ask_again() {
    // A watcher that is not running is never started for this question.
    g_dbus_connection_call(bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           host_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kAnswerTimeMs, cancel, &State::on_answer, this);
  }

  static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error != nullptr) {
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(error);
      if (cancelled) return;  // `data` is gone
    }
    // Other errors, such as a timeout, come here with a null reply and count as no host.
    auto* self = static_cast<State*>(data);
    const bool now = host_registered(reply);
    if (now == self->present) return;
    // Stored first, so that on_change already sees the new value through present(). A second host
    // registering while this is true yields true again and is not reported.
    self->present = now;
    if (self->on_change) self->on_change(now);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, gpointer data) {
    static_cast<State*>(data)->ask_again();
  }
};

TrayHostWatch::TrayHostWatch(std::function<void(bool present)> on_change) : state_(new State{}) {
  state_->on_change = std::move(on_change);
  state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (state_->bus == nullptr) return;  // no session bus: no tray host, ever
  // Both subscriptions precede the first question, so a change during it still leads to a new one
  // once the main loop runs.
  state_->owner_subscription = g_dbus_connection_signal_subscribe(
      state_->bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kWatcher, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, state_.get(),
      nullptr);
  state_->host_subscription = g_dbus_connection_signal_subscribe(
      state_->bus, nullptr, kWatcher, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &State::on_signal, state_.get(), nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      host_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerTimeMs,
      nullptr, nullptr);
  state_->present = host_registered(reply);
}

// Defaulted here because unique_ptr needs the complete State to delete it.
TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::present() const { return state_->present; }

bool system_tray_on_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // Each X screen has its own selection: screen 0 gives "_NET_SYSTEM_TRAY_S0", and its having an
  // owner means a tray runs there.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

}  // namespace kelvaro
