#pragma once
// The client requests the proxy answers itself instead of relaying them: ending the session,
// running a command and describing the device.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/async.hpp"
#include "core/log.hpp"
#include "protocol/records.hpp"
#include "proxy/service.hpp"
#include "proxy/ws.hpp"

namespace tl::proxy {

// What the proxy does with a request it answers itself.
struct LocalAnswer {
    // The result to answer with; none when the request goes unanswered.
    std::optional<boost::json::value> result;
    // The client's loop ends after the answer.
    bool end = false;
};

// Answers one request; `reader` is the client's, for watching its connection while the answer
// takes long.
using LocalRequestHandler = boost::asio::awaitable<LocalAnswer> (*)(const boost::json::value& params,
                                                                    ClientReader& reader, const Settings& settings,
                                                                    const log::Span* span);

// The handler of a request the proxy answers itself, or null for one that goes to the server.
LocalRequestHandler find_local_request(std::string_view method);

// Runs the program that "process/exec" params name (no shell; looked up in the search path
// `path`) and waits for it to end, with no time limit. Each of its output streams is captured up
// to kMaxCapturedOutput bytes: past that the program is killed and the result is that of a program
// ended by a signal, with what was captured.
inline constexpr std::size_t kMaxCapturedOutput = 16 * 1024 * 1024;
boost::asio::awaitable<lsp::ExecuteCommandResult> run_command(const boost::json::value& params, std::string path,
                                                              const log::Span* span);

// The machine's description for "os/device_info", from a fresh look at the system.
lsp::DeviceInfo device_info();

// Platform layer: OS type name, OS product version and the first processor's brand.
struct DeviceFacts {
    std::string os_name;
    std::string os_version;
    std::string cpu_model;
};
DeviceFacts read_device_facts();

}  // namespace tl::proxy
