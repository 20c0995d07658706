#include "proxy/connection.hpp"

#include "core/task.hpp"
#include "proxy/client_setup.hpp"
#include "proxy/instance.hpp"

namespace tl::proxy {

boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket socket, std::uint16_t port,
                                             ServicePtr service, log::SpanPtr span) {
    TL_INFO(span.get(), targets::proxy, "client connected");
    Status result = co_await setup_client(std::move(socket), port, std::move(service), span);
    if (!result) TL_ERROR(span.get(), targets::proxy, "client error: " + result.error().report());
}

void start_background_tasks(const boost::asio::any_io_executor& ex, const Service& service) {
    spawn_detached(ex, instance_gc_task(service.instances, 3, 3));
}

void kill_all_children() { kill_all_server_children(); }

}  // namespace tl::proxy
