#pragma once
// CURRENT_AI_CONFIG: the one current region configuration of the service. Every client
// `initialize` replaces it (the last store to reach the lock wins); the dynamic-configuration poll
// reads a copy. It starts as the empty record.

#include <memory>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/app_config.hpp"

namespace tl::config {

// A readers-writer lock that is never held across a wait: a writer only swaps the record in and
// a reader only copies it, so no task ever blocks a worker thread for longer than that copy.
class CurrentAiConfig {
public:
    // A copy of the current record.
    [[nodiscard]] CommonConfig get() const;
    // Replaces the current record; the old one is dropped outside the lock.
    void replace(CommonConfig config);

private:
    mutable std::shared_mutex mutex_;
    CommonConfig config_;
};

// Starts `store_ai_config_task` with `config` on `ex` and returns at once; the caller neither
// waits for the store nor learns its outcome. The task keeps `current` alive, since a store may
// still be in flight while the service ends.
void set_current_ai_config(const boost::asio::any_io_executor& ex, std::shared_ptr<CurrentAiConfig> current,
                           CommonConfig config);

// Replaces the current record.
boost::asio::awaitable<void> store_ai_config_task(std::shared_ptr<CurrentAiConfig> current, CommonConfig config);

}  // namespace tl::config
