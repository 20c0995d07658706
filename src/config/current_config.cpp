#include "config/current_config.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/task.hpp"

namespace tl::config {
namespace {

// A readers-writer lock that is never held across a wait: a writer only swaps the record in and
// a reader only copies it, so no task ever blocks a worker thread for longer than that copy.
struct CurrentCell {
    std::shared_mutex mutex;
    CommonConfig config;
};

// Created on first use and never freed: a store may still be in flight while the process exits.
CurrentCell& current_cell() {
    static auto* const cell = new CurrentCell();
    return *cell;
}

}  // namespace

boost::asio::awaitable<void> store_ai_config_task(CommonConfig config) {
    auto& cell = current_cell();
    {
        std::unique_lock lock(cell.mutex);
        std::swap(cell.config, config);
    }
    // The old record is dropped here, outside the lock.
    co_return;
}

void set_current_ai_config(const boost::asio::any_io_executor& ex, CommonConfig config) {
    spawn_detached(ex, store_ai_config_task(std::move(config)));
}

CommonConfig current_ai_config() {
    auto& cell = current_cell();
    std::shared_lock lock(cell.mutex);
    return cell.config;
}

}  // namespace tl::config
