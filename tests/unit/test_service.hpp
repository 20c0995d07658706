#pragma once
// A service value for tests: default settings (as with an empty environment), the application
// configuration that `env` names, and `executor` for the store of the current configuration.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "config/app_config.hpp"
#include "proxy/service.hpp"

namespace tl::testing {

inline std::shared_ptr<proxy::Service> make_service(boost::asio::any_io_executor executor,
                                                    std::optional<std::string> env = std::string("desktop"),
                                                    proxy::Settings settings = {}) {
    return std::make_shared<proxy::Service>(std::move(settings), std::move(executor),
                                            [env](const log::Span* span) { return config::load_app_config_from(env, span); });
}

}  // namespace tl::testing
