#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "native/adapter.h"
#include "native/adapter_manager.h"
#include "util/text.h"

namespace kelvaro::testing {

// An adapter that writes down each call with its arguments and succeeds,
// unless a failure was set for the operation.
class FakeAdapter final : public InputAdapter {
 public:
  FakeAdapter(std::string name, PermissionStatus permission) : name_(std::move(name)), permission_(permission) {}

  // The key is the method name, such as "keyboard_text". The failure applies to every later call
  // of that operation on this instance, and setting it again replaces it. The error is returned as
  // given, so its own adapter and action names need not match.
  void fail(const std::string& operation, AdapterActionError error) {
    std::lock_guard lock(mutex_);
    failures_[operation] = std::move(error);
  }
  // Returns a copy made under the lock, so the caller can read it while other threads keep adding
  // calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  PermissionStatus permission_status() const override { return permission_; }
  AdapterOutcome mouse_move(double dx, double dy, double sensitivity) const override {
    return answer("mouse_move", format_number(dx) + " " + format_number(dy) + " " + format_number(sensitivity));
  }
  AdapterOutcome mouse_click(std::string_view button, std::string_view action) const override {
    return answer("mouse_click", std::string(button) + " " + std::string(action));
  }
  AdapterOutcome scroll(double dx, double dy) const override {
    return answer("scroll", format_number(dx) + " " + format_number(dy));
  }
  AdapterOutcome keyboard_text(std::string_view text) const override {
    return answer("keyboard_text", std::string(text));
  }
  AdapterOutcome keyboard_shortcut(const std::vector<std::string>& keys,
                                   std::optional<std::string_view> platform_hint) const override {
    std::string joined;
    // Adds "+" only once something is there, so {"ctrl", "c"} becomes "ctrl+c".
    for (const auto& key : keys) joined += (joined.empty() ? "" : "+") + key;
    return answer("keyboard_shortcut", joined + " " + std::string(platform_hint.value_or("-")));
  }
  AdapterOutcome media_command(std::string_view command) const override {
    return answer("media_command", std::string(command));
  }
  AdapterOutcome browser_action(std::string_view action) const override {
    return answer("browser_action", std::string(action));
  }
  AdapterOutcome open_url(std::optional<std::string_view> browser, std::string_view url) const override {
    return answer("open_url", std::string(browser.value_or("-")) + " " + std::string(url));
  }
  AdapterOutcome launch_app(std::string_view app_id, std::optional<std::string_view> display_name) const override {
    return answer("launch_app", std::string(app_id) + " " + std::string(display_name.value_or("-")));
  }
  AdapterOutcome system_action(std::string_view action, bool requires_confirmation) const override {
    return answer("system_action", std::string(action) + (requires_confirmation ? " confirm" : " direct"));
  }

 private:
  // Records before it looks for a failure, so failed calls appear in calls() too. For example,
  // scroll(-1, 2.5) is stored as "scroll -1 2.5" and, with no failure set, answers "did scroll".
  AdapterOutcome answer(const std::string& operation, const std::string& arguments) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(operation + " " + arguments);
    const auto failure = failures_.find(operation);
    if (failure != failures_.end()) return failure->second;
    return AdapterActionResult(name_, operation, "did " + operation, true);
  }

  std::string name_;
  PermissionStatus permission_;
  // Mutable, like the call list, because the interface's operations are const but still have to
  // record.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  std::map<std::string, AdapterActionError> failures_;
};

// A factory that makes a new fake per call and keeps every one made.
struct FakeAdapterFactory {
  // Held through a shared pointer so that copies of the factory add to the same list. It also lets
  // the const call operator append, since only the pointer is const there.
  std::shared_ptr<std::vector<std::shared_ptr<FakeAdapter>>> made =
      std::make_shared<std::vector<std::shared_ptr<FakeAdapter>>>();

  AdapterSelection operator()(AdapterMode mode) const {
    const bool native = mode == AdapterMode::native;
    auto adapter = std::make_shared<FakeAdapter>(native ? "native" : "mock",
                                                 native ? PermissionStatus::granted : PermissionStatus::unknown);
    made->push_back(adapter);
    return {native ? "native" : "mock", adapter, true, std::nullopt};
  }
  // Needs at least one adapter made before. The reference stays valid after later switches,
  // because the list owns the adapters and never removes one.
  FakeAdapter& last() const { return *made->back(); }
};

}  // namespace kelvaro::testing
