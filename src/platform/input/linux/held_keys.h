#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace kelvaro {

// The keys that injected events hold down, by key symbol (so a release
// matches its press even when the keyboard map changed in between), with the
// callers that pressed each. A phone's command runs on one thread from start
// to end, so the calling thread stands for the command whose keys are held.
// Not thread-safe: the injector keeps it under its lock.
class HeldKeys {
 public:
  using Holder = std::thread::id;
  struct Key {
    unsigned code = 0;
    // Shift went down with it (for a character on the shifted level).
    bool shift = false;

    bool operator==(const Key&) const = default;
  };

  void press(std::uint32_t keysym, Key key, Holder holder);
  // The key's release lets go of it whoever else pressed it: the display
  // holds one key once. Nullopt when no event holds it.
  std::optional<Key> release(std::uint32_t keysym);
  // `holder` lets go of all it holds; the keys nobody else holds any more, to
  // be let go of on the display.
  std::vector<Key> drop(Holder holder);
  bool holds_code(unsigned code) const;

 private:
  struct Held {
    Key key;
    std::vector<Holder> holders;
  };
  std::map<std::uint32_t, Held> held_;
};

}  // namespace kelvaro
