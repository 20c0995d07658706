#include "proxy/startup.hpp"

namespace tl::proxy {
int start_runtime(int, char**) { return 0; }
}  // namespace tl::proxy
