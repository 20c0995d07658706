#pragma once
// The dynamic-configuration poll: at once and then every period, ask the manager for the dynamic
// configuration and tell every running server which service host to use.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "manager/dynamic_config.hpp"
#include "proxy/instance.hpp"
#include "proxy/service.hpp"

namespace tl::proxy {

// Runs one cycle per tick of the service's dynamic_config_interval, forever. The first tick comes at once; a cycle that outlasts the period
// is followed at once by the ticks it missed.
boost::asio::awaitable<void> interval_get_dynamic_config(ServicePtr service);

// One cycle: a session id from any running instance, the manager's answer, the chosen host, and
// "common/update_domain" to every instance.
boost::asio::awaitable<std::expected<void, manager::DynamicConfigError>> poll_task(Service& service);

// Queues "common/update_domain" with `domain` for one instance's server.
boost::asio::awaitable<void> update_domain_task(std::string domain, std::shared_ptr<Instance> instance);

}  // namespace tl::proxy
