#pragma once
// The two client requests the proxy answers itself: running a command and describing the device.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/async.hpp"
#include "core/log.hpp"
#include "protocol/records.hpp"

namespace tl::proxy {

// Runs the program that "process/exec" params name (no shell) and waits for it to end. Each of its
// output streams is captured up to kMaxCapturedOutput bytes: past that the program is killed and
// the result is that of a program ended by a signal, with what was captured. `call_off` kills it too.
inline constexpr std::size_t kMaxCapturedOutput = 16 * 1024 * 1024;
boost::asio::awaitable<lsp::ExecuteCommandResult> run_command(const boost::json::value& params, const log::Span* span,
                                                              CallOff& call_off);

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
