/*
 * Builds the shared injector on the first call, tied to the agent's windows; concurrent first
 * calls create just one.
 */
#include "platform/input/agent_windows.h"
#include "platform/input/input_injector.h"
#include "platform/input/linux/xtest_injector.h"

namespace kelvaro {

std::shared_ptr<InputInjector> system_input_injector() {
  static const std::shared_ptr<InputInjector> injector =
      std::make_shared<XTestInjector>(std::nullopt, &agent_windows());
  return injector;
}

}  // namespace kelvaro
