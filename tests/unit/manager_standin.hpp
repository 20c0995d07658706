#pragma once
// A stand-in for the manager process: a loopback TCP server on a port chosen at run time that
// reads each ExecuteCommand call as the proxy writes it (RPC header, frame length, Binary call)
// and answers as its test tells it to: with reply bytes, by closing the connection, or not at all.
// Connections stay open across calls, as a real manager keeps them.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "manager/manager_service.hpp"

namespace tl::testing {

using Bytes = std::vector<std::uint8_t>;

// One call as the stand-in received it.
struct ManagerCall {
    Bytes raw;                       // the whole request, RPC header included
    std::uint32_t header_seq_id = 0; // from the RPC header
    manager::MessageHeader message;  // from the Thrift message
    manager::ExecuteCommandRequest request;
};

struct ManagerAction {
    enum Kind { Reply, Close, Silent } kind = Reply;
    Bytes bytes;
    bool close_after = false;  // close the connection once `bytes` are sent
};

inline void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A Reply message for ExecuteCommand.
inline Bytes reply_message(manager::Protocol protocol, std::int32_t seq_id, manager::ExecuteCommandResponse response) {
    Bytes out;
    manager::ManagerServiceResponse body = manager::ManagerServiceExecuteCommandResult{std::move(response)};
    manager::encode_reply_message(protocol, body, seq_id, out);
    return out;
}

// `message` preceded by its 4-byte length.
inline Bytes framed(const Bytes& message) {
    Bytes out;
    put_be32(out, static_cast<std::uint32_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// `payload` behind an RPC header with protocol id `protocol_id` and the given header area content
// (padded here to whole words).
inline Bytes with_rpc_header(const Bytes& payload, std::uint32_t seq_id, Bytes area) {
    while (area.size() % 4 != 0) area.push_back(0);
    Bytes out;
    put_be32(out, static_cast<std::uint32_t>(10 + area.size() + payload.size()));
    out.insert(out.end(), {0x10, 0x00, 0x00, 0x00});
    put_be32(out, seq_id);
    out.push_back(static_cast<std::uint8_t>((area.size() / 4) >> 8));
    out.push_back(static_cast<std::uint8_t>((area.size() / 4) & 0xFF));
    out.insert(out.end(), area.begin(), area.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
inline Bytes with_rpc_header(const Bytes& payload, std::uint32_t seq_id, std::uint8_t protocol_id = 0) {
    return with_rpc_header(payload, seq_id, Bytes{protocol_id, 0});
}

class StandinManager {
public:
    using Responder = std::function<ManagerAction(const ManagerCall&)>;

    // Listens on `port`, or on a free port when it is 0.
    explicit StandinManager(Responder responder, std::uint16_t port = 0) : responder_(std::move(responder)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        int one = 1;
        if (listen_fd_ >= 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0) {
            throw std::runtime_error("stand-in manager cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    StandinManager(const StandinManager&) = delete;
    StandinManager& operator=(const StandinManager&) = delete;
    ~StandinManager() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listen_fd_);
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }

    [[nodiscard]] std::vector<ManagerCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    [[nodiscard]] std::size_t connections_accepted() const { return accepted_; }
    // Connections this side has closed.
    [[nodiscard]] std::size_t connections_closed() const { return closed_; }

private:
    // Waits until `fd` is readable or the stand-in stops; false when stopping.
    bool wait_readable(int fd) const {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    bool read_exact(int fd, std::uint8_t* out, std::size_t n) const {
        while (n > 0) {
            if (!wait_readable(fd)) return false;
            ssize_t got = ::recv(fd, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    void accept_loop() {
        while (wait_readable(listen_fd_)) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted_;
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        for (;;) {
            ManagerCall call;
            call.raw.resize(4);
            if (!read_exact(fd, call.raw.data(), 4)) break;
            std::uint32_t len = (std::uint32_t{call.raw[0]} << 24) | (call.raw[1] << 16) | (call.raw[2] << 8) | call.raw[3];
            if (len > (1u << 25)) break;
            call.raw.resize(4 + len);
            if (!read_exact(fd, call.raw.data() + 4, len)) break;
            parse(call);
            {
                std::lock_guard lock(mutex_);
                calls_.push_back(call);
            }
            ManagerAction action = responder_(call);
            if (action.kind == ManagerAction::Close) break;
            if (action.kind == ManagerAction::Silent) {
                // Keep the connection open and never answer, until the client gives up.
                std::uint8_t sink[256];
                while (wait_readable(fd) && ::recv(fd, sink, sizeof sink, 0) > 0) {
                }
                break;
            }
            std::size_t sent = 0;
            while (sent < action.bytes.size()) {
                ssize_t n = ::send(fd, action.bytes.data() + sent, action.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (action.close_after) break;
        }
        ::close(fd);
        ++closed_;
    }

    static void parse(ManagerCall& call) {
        const auto& b = call.raw;
        if (b.size() < 14) return;
        call.header_seq_id = (std::uint32_t{b[8]} << 24) | (b[9] << 16) | (b[10] << 8) | b[11];
        std::size_t area = ((std::size_t{b[12]} << 8) | b[13]) * 4;
        std::size_t message_at = 14 + area + 4;
        if (b.size() < message_at) return;
        manager::Reader r(manager::Protocol::binary, std::span<const std::uint8_t>(b).subspan(message_at));
        auto header = manager::read_message_begin(r);
        if (!header) return;
        call.message = *header;
        auto args = manager::decode<manager::ManagerServiceExecuteCommandArgs>(r);
        if (args) call.request = args->req;
    }

    Responder responder_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> closed_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor thread only until stop
    mutable std::mutex mutex_;
    std::vector<ManagerCall> calls_;
};

}  // namespace tl::testing
