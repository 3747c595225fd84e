// The page channel: {cmd, args} from the page, one reply back; events to the page.
#include "platform/shell/linux/gtk_host.h"

#include <atomic>

#include "json/compact_writer.h"

namespace kelvaro::gtk_shell {

// Replaces postMessage on the handler's prototype, so that binary args stay in the page and only a
// marker is sent: {cmd: "x", args: Uint8Array} goes out as {cmd: "x", bytes: true}.
// on_page_message turns the marker into an invocation without args_json. Messages posted before
// this script has run are not marked.
const char* const kBytePayloadMarker = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvaro;
  if (!handler) return;
  const prototype = Object.getPrototypeOf(handler);
  const post = prototype.postMessage;
  prototype.postMessage = function (message) {
    const args = message && message.args;
    const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    return post.call(this, binary ? {cmd: message.cmd, bytes: true} : message);
  };
})();)js";

// The page channel: {cmd, args} in, one reply out (a JSON text or an error).
gboolean HostWindow::on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  if (!jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "invalid page message");
    // TRUE on every path: the message is dealt with here, and its reply is either out already or
    // left to invocation.reply.
    return TRUE;
  }
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  if (!jsc_value_is_string(cmd)) {
    // Property reads return new references, even for undefined, so the early exit has to release
    // both.
    g_object_unref(cmd);
    g_object_unref(args);
    webkit_script_message_reply_return_error_message(reply, "invalid page message");
    return TRUE;
  }

  PageInvocation invocation;
  gchar* name = jsc_value_to_string(cmd);
  invocation.command = name;
  g_free(name);
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  const bool marked_bytes = jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
  g_object_unref(bytes);
  if (marked_bytes || jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args)) {
    // No value stands for binary args, which keeps them apart from missing args, passed on as an
    // empty object.
    invocation.args_json.reset();
  } else if (jsc_value_is_undefined(args)) {
    invocation.args_json = "{}";
  } else {
    gchar* json = jsc_value_to_json(args, 0);
    // A value with no JSON form, such as a function, gives null here and is treated like missing
    // args.
    invocation.args_json = json != nullptr ? json : "{}";
    g_free(json);
  }
  g_object_unref(cmd);
  g_object_unref(args);

  invocation.window_label = window->config_.label;
  // Navigation never leaves our origin, so the page's address is the caller's.
  if (const char* uri = window->view_ != nullptr ? webkit_web_view_get_uri(window->view_) : nullptr) {
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
    gchar* text = webkit_security_origin_to_string(origin);
    invocation.origin = text != nullptr ? text : "";
    g_free(text);
    webkit_security_origin_unref(origin);
  }

  // The reply object and its script context belong to the main thread; the
  // reply may come from any thread, so both travel there and back.
  struct Target {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  // Both references outlive this handler, which returns before the answer is known. The last copy
  // of the reply function may be destroyed on any thread, so the deleter queues the release
  // instead of doing it in place.
  auto* raw = new Target{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  std::shared_ptr<Target> target(raw, [](Target* t) {
    queue_on_main([t] {
      webkit_script_message_reply_unref(t->reply);
      g_object_unref(t->context);
      delete t;
    });
  });
  // Shared by all copies of the reply function: the first call wins the exchange, and later ones
  // do nothing, whichever thread they come from.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  invocation.reply = [target, answered](PageReply answer) {
    if (answered->exchange(true)) return;
    queue_on_main([target, answer = std::move(answer)] {
      if (answer.ok) {
        JSCValue* value = jsc_value_new_string(target->context, answer.json.c_str());
        webkit_script_message_reply_return_value(target->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(target->reply, answer.error.c_str());
      }
    });
  };
  window->host_.page_invocation(std::move(invocation));
  return TRUE;
}

Status GtkHost::emit(std::string_view event, const std::string& json_payload) {
  if (!on_main_thread()) {
    // Arguments are copied because the caller's may be gone when the main thread gets here.
    // Success is returned before anything is sent, so only callers on the main thread can learn
    // that there was no page.
    queue_on_main([this, name = std::string(event), json_payload] { emit(name, json_payload); });
    return {};
  }
  std::string script = "window.__kelvaroEvent && window.__kelvaroEvent(";
  json::append_compact_string(script, event);
  // The payload is pasted in as script source and so must be valid JSON. Event tick with payload
  // {"n":1} ends in ("tick", {"n":1}); and the leading test makes it a no-op in a page that has
  // not defined the receiver.
  script += ", " + json_payload + ");";
  bool sent = false;
  for (auto& [label, window] : windows_) {
    if (!window->alive()) continue;
    webkit_web_view_evaluate_javascript(window->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    // Means handed to a live view; the script's own result is not looked at.
    sent = true;
  }
  if (!sent) return Failure{"no page to send the event to"};
  return {};
}

}  // namespace kelvaro::gtk_shell
