#pragma once

#include <memory>

#include "native/adapter_manager.h"
#include "native/mock_adapter.h"
#include "platform/input/input_injector.h"
#include "platform/process/process_launcher.h"
#include "util/env.h"

namespace kelvaro {

// What the adapters act through; the agent uses the system's, tests doubles.
struct AdapterServices {
  std::shared_ptr<InputInjector> injector;
  std::shared_ptr<ProcessLauncher> launcher;
  std::shared_ptr<const Environment> environment;
  ConsoleWriter console = write_to_stdout;
};

// The system injector and launcher, the process environment and stdout.
AdapterServices system_adapter_services();

// Makes a new native adapter ("native") or a mock for "windows" ("mock") over
// the services at each call; native injection counts as available for both.
AdapterFactory adapter_factory(AdapterServices services);

}  // namespace kelvaro
