#pragma once
// The client of the manager's Thrift service.
//
// Every call goes to one fixed address over TCP: the RPC header, a frame length and a strict
// Thrift Binary call; the reply may come in Binary or Compact, with or without the RPC header and
// frame length. Connections are pooled and carry one call at a time. Each call is bounded by a
// time-out (connect, write and read together), so a manager that accepts a connection and never
// answers cannot stall its caller for good.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "manager/manager_service.hpp"

namespace tl::manager {

inline constexpr std::string_view kManagerServiceName = "zelko.manager.sdk";
// An idle pooled connection older than this is closed instead of reused.
inline constexpr std::chrono::seconds kPoolIdleLimit{15};
inline constexpr std::size_t kPoolMaxIdle = 10240;

// "ExecuteCommand"
[[nodiscard]] std::string_view execute_command_method_name();

// Where the manager is and how long a call may take, as the environment gives them at start-up.
// The texts are checked only when the client is built.
struct ManagerClientSettings {
    std::string host = "127.0.0.1";  // HOST0
    std::string port = "8999";       // ZELKO_RPC_SERVER_PORT
    std::chrono::seconds timeout{30};  // ZELKO_RPC_TIMEOUT_SECS
};

// The manager's address from the host and port texts.
[[nodiscard]] Result<boost::asio::ip::tcp::endpoint> manager_address(const ManagerClientSettings& settings);

// "127.0.0.1:8999", "[::1]:8999"
[[nodiscard]] std::string address_text(const boost::asio::ip::tcp::endpoint& ep);

// Decodes one reply message (Binary or Compact, told by its first byte) to the ExecuteCommand
// call with sequence id `seq_id`. On success `consumed`, when given, is how many bytes the message
// took: `message` may go on past it.
[[nodiscard]] Result<ExecuteCommandResponse> decode_reply(std::span<const std::uint8_t> message,
                                                          std::uint32_t seq_id, std::size_t* consumed = nullptr);

class ManagerServiceClient {
public:
    ManagerServiceClient(boost::asio::ip::tcp::endpoint target, std::chrono::milliseconds timeout);
    ManagerServiceClient(const ManagerServiceClient&) = delete;
    ManagerServiceClient& operator=(const ManagerServiceClient&) = delete;
    ~ManagerServiceClient();

    // One ExecuteCommand call. The response is returned as decoded: a non-zero status code in its
    // base_resp still counts as success.
    boost::asio::awaitable<Result<ExecuteCommandResponse>> execute_command(ExecuteCommandRequest req);

    [[nodiscard]] const boost::asio::ip::tcp::endpoint& target() const { return target_; }

private:
    struct Pooled;
    std::unique_ptr<Pooled> take_connection();
    void give_back(std::unique_ptr<Pooled> conn);

    boost::asio::awaitable<Result<ExecuteCommandResponse>> call(std::uint32_t seq_id, std::string request,
                                                                std::unique_ptr<Pooled>& conn);

    boost::asio::ip::tcp::endpoint target_;
    std::string target_text_;
    std::chrono::milliseconds timeout_;
    std::atomic<std::uint32_t> next_seq_id_{0};
    std::mutex pool_mutex_;
    std::vector<std::unique_ptr<Pooled>> idle_;
};

// Builds a client; fails with "HOST0 is not a valid IP address" or
// "ZELKO_RPC_SERVER_PORT is not a valid port".
[[nodiscard]] Result<std::shared_ptr<ManagerServiceClient>> init_manager_client(const ManagerClientSettings& settings);

// MANAGER_CLIENT: the service's one client, built on first use (concurrent first uses wait for
// that one build). A failed build is remembered: its settings do not change while the process runs.
class ManagerClientHolder {
public:
    explicit ManagerClientHolder(ManagerClientSettings settings) : settings_(std::move(settings)) {}
    ManagerClientHolder(const ManagerClientHolder&) = delete;
    ManagerClientHolder& operator=(const ManagerClientHolder&) = delete;

    [[nodiscard]] const Result<std::shared_ptr<ManagerServiceClient>>& get();

private:
    ManagerClientSettings settings_;
    std::mutex mutex_;
    std::optional<Result<std::shared_ptr<ManagerServiceClient>>> client_;
};

}  // namespace tl::manager
