#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input/input_injector.h"

namespace kelvaro {

// Test double: records every event it inserts. It can be told to refuse the
// Nth event it is offered (counted from 1 across its whole life); a refused
// event is counted as an attempt but not recorded.
class RecordingInjector final : public InputInjector {
 public:
  bool inject(const InputEvent& event) override;

  // Refuses the Nth attempt; nullopt refuses nothing.
  void fail_at(std::optional<std::size_t> attempt);
  // Refuses every attempt from now on.
  void fail_all(bool fail);

  std::vector<InputEvent> events() const;
  std::size_t attempts() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<InputEvent> events_;
  std::size_t attempts_ = 0;
  std::optional<std::size_t> fail_at_;
  bool fail_all_ = false;
};

}  // namespace kelvaro
