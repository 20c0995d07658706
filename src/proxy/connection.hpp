#pragma once
// The per-connection task and the background tasks that start-up launches.

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/log.hpp"
#include "proxy/service.hpp"

namespace tl::proxy {

// Runs inside the span "client" of one accepted connection.
boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket socket, std::uint16_t port,
                                             ServicePtr service, log::SpanPtr span);

// Starts the tasks that live as long as the service (the idle-instance collector).
void start_background_tasks(const boost::asio::any_io_executor& ex, const Service& service);

// Kills every server child still running (the runtime is being dropped).
void kill_all_children();

}  // namespace tl::proxy
