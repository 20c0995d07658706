#include "proxy/dynamic_config.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "config/current_config.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "manager/manager_client.hpp"
#include "proxy/routing.hpp"

namespace tl::proxy {

namespace asio = boost::asio;
using manager::DynamicConfigError;

namespace {

// Counts the update tasks of one cycle down to zero; the last one to finish wakes the cycle.
struct Pending {
    explicit Pending(std::size_t n) : remaining(n) {}
    std::atomic<std::size_t> remaining;
    Notify all_done;

    void finish_one() {
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) all_done.notify_one();
    }
};

// Finishes its task's share even when the task ends through the panic path.
struct PendingGuard {
    std::shared_ptr<Pending> pending;
    ~PendingGuard() { pending->finish_one(); }
};

asio::awaitable<void> counted_update(std::string domain, std::shared_ptr<Instance> instance,
                                     std::shared_ptr<Pending> pending) {
    PendingGuard guard{std::move(pending)};
    co_await update_domain_task(std::move(domain), std::move(instance));
}

// One ExecuteCommand call for the dynamic configuration, on the service's client.
asio::awaitable<Result<manager::ExecuteCommandResponse>> ask_manager(manager::ManagerClientHolder& holder,
                                                                     std::string session_id) {
    const auto& client = holder.get();
    if (!client) co_return fail(client.error());
    manager::ExecuteCommandRequest request{.session_id = std::move(session_id),
                                           .command = std::string(manager::kGetDynamicConfigCommand)};
    std::shared_ptr<manager::ManagerServiceClient> c = *client;
    co_return co_await c->execute_command(std::move(request));
}

}  // namespace

asio::awaitable<void> interval_get_dynamic_config(ServicePtr service) {
    auto ex = co_await asio::this_coro::executor;
    auto period = service->settings.dynamic_config_interval;
    asio::steady_timer timer(ex);
    // Ticks keep to the schedule set by the first one: a tick already past completes at once.
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
        next_tick += period;
        auto outcome = co_await poll_task(*service);
        if (outcome) {
            TL_INFO(nullptr, targets::dynamic_config, "[GetDynamicConfig] poll_task succeeded");
        } else {
            TL_ERROR(nullptr, targets::dynamic_config,
                     "[GetDynamicConfig] interval_get_dynamic_config got error: " + debug(outcome.error()));
        }
    }
}

asio::awaitable<std::expected<void, DynamicConfigError>> poll_task(Service& service) {
    const InstanceMap& map = service.instances;

    std::optional<std::string> session_id = map->first_key();
    if (!session_id) {
        TL_WARN(nullptr, targets::dynamic_config, "[GetDynamicConfig] poll_task got session_id=None");
        co_return std::expected<void, DynamicConfigError>();
    }

    auto response = co_await ask_manager(service.manager_client, std::move(*session_id));
    if (!response) {
        TL_ERROR(nullptr, targets::dynamic_config,
                 "[GetDynamicConfig] poll_task got error: " + response.error().report());
        co_return std::expected<void, DynamicConfigError>();
    }

    auto flag = manager::dcdn_flag_of(*response);
    if (!flag) co_return std::unexpected(std::move(flag.error()));
    std::string domain = manager::chosen_domain(service.current_ai_config->get(), *flag);
    TL_INFO(nullptr, targets::dynamic_config,
            fmt::format("will dispatch to ai_server enable_remote_dcdn_domain={}, host={}", *flag, domain));

    // A snapshot: an update waits while a server's queue is full, and a server that stopped reading
    // must hold up only its own update.
    std::vector<std::shared_ptr<Instance>> instances;
    for (auto& [key, instance] : map->all()) instances.push_back(std::move(instance));
    if (!instances.empty()) {
        auto ex = co_await asio::this_coro::executor;
        auto pending = std::make_shared<Pending>(instances.size());
        for (auto& instance : instances) spawn_detached(ex, counted_update(domain, std::move(instance), pending));
        co_await pending->all_done.notified();
    }
    TL_INFO(nullptr, targets::dynamic_config, "update ai_server domainUrl=" + domain + " successfully");
    co_return std::expected<void, DynamicConfigError>();
}

asio::awaitable<void> update_domain_task(std::string domain, std::shared_ptr<Instance> instance) {
    boost::json::object params;
    params["domainUrl"] = domain;
    lsp::Message notification = lsp::Notification{"common/update_domain", std::move(params)};
    // Bounded like the proxy's other messages of its own: the poll waits for every update, and a
    // server that stopped reading its input must not stop the poll for every other server.
    bool queued = co_await send_to_server_within(instance, std::move(notification), nullptr, instance->send_bound);
    if (queued) TL_DEBUG(nullptr, targets::dynamic_config, "session_id=" + instance->key + " update success");
}

}  // namespace tl::proxy
