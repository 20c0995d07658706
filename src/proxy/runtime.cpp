#include "proxy/runtime.hpp"

namespace tl::proxy {
namespace {
boost::asio::any_io_executor g_executor;
}

void set_runtime_executor(boost::asio::any_io_executor ex) { g_executor = std::move(ex); }
const boost::asio::any_io_executor& runtime_executor() { return g_executor; }

}  // namespace tl::proxy
