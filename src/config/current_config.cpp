#include "config/current_config.hpp"

#include <mutex>
#include <utility>

#include "core/task.hpp"

namespace tl::config {

CommonConfig CurrentAiConfig::get() const {
    std::shared_lock lock(mutex_);
    return config_;
}

void CurrentAiConfig::replace(CommonConfig config) {
    {
        std::unique_lock lock(mutex_);
        std::swap(config_, config);
    }
    // The old record is dropped here, outside the lock.
}

boost::asio::awaitable<void> store_ai_config_task(std::shared_ptr<CurrentAiConfig> current, CommonConfig config) {
    current->replace(std::move(config));
    co_return;
}

void set_current_ai_config(const boost::asio::any_io_executor& ex, std::shared_ptr<CurrentAiConfig> current,
                           CommonConfig config) {
    spawn_detached(ex, store_ai_config_task(std::move(current), std::move(config)));
}

}  // namespace tl::config
