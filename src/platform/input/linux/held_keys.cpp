/*
 * Tracks held keys by key symbol, each with the key to let go of and the threads that pressed it.
 * An entry ends with an explicit release or when drop() removes its last holder.
 */
#include "platform/input/linux/held_keys.h"

#include <algorithm>

namespace kelvaro {

void HeldKeys::press(std::uint32_t keysym, Key key, Holder holder) {
  Held& held = held_[keysym];
  // A repeated press overwrites the key, so the release gets the latest code and shift.
  held.key = key;
  if (std::find(held.holders.begin(), held.holders.end(), holder) == held.holders.end()) {
    held.holders.push_back(holder);
  }
}

std::optional<HeldKeys::Key> HeldKeys::release(std::uint32_t keysym) {
  const auto found = held_.find(keysym);
  if (found == held_.end()) return std::nullopt;
  // Copied first, because erase destroys the entry.
  const Key key = found->second.key;
  held_.erase(found);
  return key;
}

std::vector<HeldKeys::Key> HeldKeys::drop(Holder holder) {
  std::vector<Key> free;
  for (auto it = held_.begin(); it != held_.end();) {
    auto& holders = it->second.holders;
    holders.erase(std::remove(holders.begin(), holders.end(), holder), holders.end());
    if (holders.empty()) {
      free.push_back(it->second.key);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return free;
}

bool HeldKeys::holds_code(unsigned code) const {
  return std::any_of(held_.begin(), held_.end(), [code](const auto& entry) { return entry.second.key.code == code; });
}

}  // namespace kelvaro
