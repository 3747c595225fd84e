#pragma once

namespace kelvaro {

// Starts the agent and returns the process exit status.
int run(int argc, char** argv);

}  // namespace kelvaro
