#pragma once
// The runtime's own executor (not a connection's strand): instance tasks run on it so that they
// spread over every worker thread.

#include <boost/asio/any_io_executor.hpp>

namespace tl::proxy {

void set_runtime_executor(boost::asio::any_io_executor ex);
[[nodiscard]] const boost::asio::any_io_executor& runtime_executor();

}  // namespace tl::proxy
