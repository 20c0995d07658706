#pragma once
// CURRENT_AI_CONFIG: the one current region configuration of the process. Every client
// `initialize` replaces it (the last store to reach the lock wins); the dynamic-configuration poll
// reads a copy. It starts as the empty record.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/app_config.hpp"

namespace tl::config {

// Starts `store_ai_config_task` with `config` on `ex` and returns at once; the caller neither
// waits for the store nor learns its outcome.
void set_current_ai_config(const boost::asio::any_io_executor& ex, CommonConfig config);

// Replaces the current record.
boost::asio::awaitable<void> store_ai_config_task(CommonConfig config);

// A copy of the current record.
CommonConfig current_ai_config();

}  // namespace tl::config
