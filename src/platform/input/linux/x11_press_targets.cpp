#include "platform/input/linux/x11_press_targets.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace kelvaro {
namespace {

// Windows nest a few levels deep (a frame, the client's window, its own
// children); the bound only ends a walk through a tree that changes under it.
constexpr int kMaxDepth = 64;

}  // namespace

bool X11PressTargets::agents(unsigned long window) const {
  return window != None && agent_ && agent_->holds(static_cast<std::uint32_t>(window));
}

const std::vector<unsigned long>& X11PressTargets::pointer_path() {
  if (pointer_path_) return *pointer_path_;
  pointer_path_.emplace();
  Window at = DefaultRootWindow(display_);
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    Window root = None;
    Window child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int buttons = 0;
    // False when the pointer is on another screen, or the window went away
    // (the error is counted by the injector's handler, before the event).
    if (!XQueryPointer(display_, at, &root, &child, &root_x, &root_y, &x, &y, &buttons) || child == None) break;
    pointer_path_->push_back(child);
    at = child;
  }
  return *pointer_path_;
}

bool X11PressTargets::pointer_lands_in_agent() {
  if (!agent_) return false;
  const auto& path = pointer_path();
  return std::any_of(path.begin(), path.end(), [this](unsigned long window) { return agents(window); });
}

bool X11PressTargets::keys_land_in_agent() {
  if (!agent_) return false;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  if (focus == None) return false;  // keys go nowhere
  if (focus == PointerRoot) return pointer_lands_in_agent();
  const Window root = DefaultRootWindow(display_);
  // The focus window and those it lies in, up to the root.
  bool has_children = focus == root;
  Window at = focus;
  for (int depth = 0; depth < kMaxDepth && at != root; ++depth) {
    if (agents(at)) return true;
    Window tree_root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    const Status listed = XQueryTree(display_, at, &tree_root, &parent, &children, &count);
    if (children != nullptr) XFree(children);
    if (listed == 0) break;
    if (at == focus) has_children = count > 0;
    if (parent == None) break;
    at = parent;
  }
  // The pointer inside the focus window: keys go to the window under it.
  if (!has_children) return false;
  const auto& path = pointer_path();
  auto below = path.begin();
  if (focus != root) {
    below = std::find(path.begin(), path.end(), focus);
    if (below != path.end()) ++below;
  }
  return std::any_of(below, path.end(), [this](unsigned long window) { return agents(window); });
}

}  // namespace kelvaro
