#include "platform/input/input_injector.h"
#include "platform/input/linux/xtest_injector.h"

namespace kelvaro {

std::shared_ptr<InputInjector> system_input_injector() {
  static const std::shared_ptr<InputInjector> injector = std::make_shared<XTestInjector>();
  return injector;
}

}  // namespace kelvaro
