#pragma once

namespace tl::proxy {

// The program entry: builds the runtime, runs the service until it shuts down, returns the exit
// status.
int start_runtime(int argc, char** argv);

}  // namespace tl::proxy
