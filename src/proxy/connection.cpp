#include "proxy/connection.hpp"

namespace tl::proxy {

boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket socket, std::uint16_t,
                                             log::SpanPtr span) {
    TL_INFO(span.get(), targets::proxy, "client connected");
    // Client set-up is not wired in yet: the connection is dropped.
    socket.close();
    co_return;
}

void start_background_tasks(const boost::asio::any_io_executor&) {}

void kill_all_children() {}

}  // namespace tl::proxy
