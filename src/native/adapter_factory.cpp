/*
 * Binds a set of services to a factory that builds the native or the mock adapter for a requested
 * mode.
 */
#include "native/adapter_factory.h"

#include "native/native_adapter.h"

namespace kelvaro {

AdapterServices system_adapter_services() {
  return {system_input_injector(), system_process_launcher(), process_environment(), write_to_stdout};
}

AdapterFactory adapter_factory(AdapterServices services) {
  // The closure owns the services, so adapters from repeated calls share one injector, launcher or
  // console while being separate objects themselves.
  return [services = std::move(services)](AdapterMode mode) -> AdapterSelection {
    if (mode == AdapterMode::native) {
      return {"native",
              std::make_shared<NativeAdapter>(services.injector, services.launcher, services.environment), true,
              std::nullopt};
    }
    return {"mock", std::make_shared<MockAdapter>("windows", services.console), true, std::nullopt};
  };
}

AdapterSelection create_adapter(AdapterMode mode) { return adapter_factory(system_adapter_services())(mode); }

}  // namespace kelvaro
