#include "manager/manager_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "manager/rpc_frame.hpp"

namespace tl::manager {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {


std::optional<asio::ip::address> parse_ip(const std::string& text) {
    // inet_pton takes exactly the plain forms: dotted IPv4 and IPv6 text, without brackets,
    // zone ids, host names or blanks.
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return asio::ip::address_v4(ntohl(v4.s_addr));
    }
    asio::ip::address_v6::bytes_type v6{};
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return asio::ip::address_v6(v6);
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    auto port = parse_decimal<std::uint16_t>(text);
    if (!port) return std::nullopt;
    return *port;
}

Error transport_error(const boost::system::error_code& ec) {
    return Error(fmt::format("transport error: {} (os error {})", ec.message(), ec.value()));
}

Error eof_error(std::uint32_t seq_id, const std::string& target) {
    return Error(fmt::format(
        "an unexpected end of file from server, rpc_info: RpcInfo {{ method: \"{}\", seq_id: {}, callee: \"{}\" }}",
        execute_command_method_name(), seq_id, target));
}

// True when decoding the `have` bytes of a message failed only because the bytes ran out, so that
// more of it may still come. A string or collection announced larger than the largest reply can
// hold never comes: that fails at once, as it would with a length in front, rather than waiting
// for the call's bound.
bool more_may_complete(const Error& e, std::size_t have) {
    const std::string& text = e.message();
    if (text.ends_with("unexpected end of input")) return true;
    const auto at = text.find(" exceeds the remaining ");
    if (at == std::string::npos) return false;
    const auto start = text.rfind("size ", at);
    unsigned long long size = 0;
    unsigned long long remaining = 0;
    if (start == std::string::npos ||
        std::sscanf(text.c_str() + start, "size %llu exceeds the remaining %llu", &size, &remaining) != 2 ||
        remaining > have) {
        return true;
    }
    const std::size_t read_so_far = have - static_cast<std::size_t>(remaining);
    return read_so_far <= kMaxFrameSize && size <= kMaxFrameSize - read_so_far;
}

// Reads until `buf` holds at least `want` bytes; false (with `ec` set) when the connection ends.
// Each read takes whatever has come, up to a chunk that grows with what is there already.
asio::awaitable<bool> read_at_least(tcp::socket& socket, std::vector<std::uint8_t>& buf, std::size_t want,
                                    boost::system::error_code& ec) {
    constexpr std::size_t kMinChunk = 4096;
    constexpr std::size_t kMaxChunk = 1024 * 1024;
    while (buf.size() < want) {
        std::size_t have = buf.size();
        buf.resize(std::max(want, have + std::clamp(have, kMinChunk, kMaxChunk)));
        std::size_t n = co_await socket.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                        asio::redirect_error(asio::use_awaitable, ec));
        buf.resize(have + n);
        if (ec) co_return false;
    }
    co_return true;
}

// Whether an idle connection is still open and has nothing waiting on it; seen without reading or
// waiting.
bool still_clean(tcp::socket& socket) {
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

struct ManagerServiceClient::Pooled {
    explicit Pooled(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::chrono::steady_clock::time_point idle_since{};
};

std::string_view execute_command_method_name() { return execute_command_method; }

Result<tcp::endpoint> manager_address(const ManagerClientSettings& settings) {
    auto ip = parse_ip(settings.host);
    if (!ip) return fail("HOST0 is not a valid IP address");
    auto port = parse_port(settings.port);
    if (!port) return fail("ZELKO_RPC_SERVER_PORT is not a valid port");
    return tcp::endpoint(*ip, *port);
}

std::string address_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

ManagerServiceClient::ManagerServiceClient(tcp::endpoint target, std::chrono::milliseconds timeout)
    : target_(std::move(target)), target_text_(address_text(target_)), timeout_(timeout) {}

ManagerServiceClient::~ManagerServiceClient() = default;

std::unique_ptr<ManagerServiceClient::Pooled> ManagerServiceClient::take_connection() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(pool_mutex_);
    while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        // Too old, closed by the manager meanwhile, or holding bytes nobody asked for (a late
        // second reply would be taken for the next call's): dropping it closes the socket.
        if (now - conn->idle_since <= kPoolIdleLimit && still_clean(conn->socket)) return conn;
    }
    return nullptr;
}

void ManagerServiceClient::give_back(std::unique_ptr<Pooled> conn) {
    conn->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < kPoolMaxIdle) idle_.push_back(std::move(conn));
}

asio::awaitable<Result<ExecuteCommandResponse>> ManagerServiceClient::execute_command(ExecuteCommandRequest req) {
    std::uint32_t seq_id = next_seq_id_.fetch_add(1, std::memory_order_relaxed);

    ManagerServiceRequest body = ManagerServiceExecuteCommandArgs{std::move(req)};
    std::size_t message_size = manager_message_size(body);
    if (message_size > kMaxFrameSize) {
        co_return fail(fmt::format("frame size {} exceeds max frame size {}", message_size, kMaxFrameSize));
    }
    RpcRequestInfo info{
        .seq_id = seq_id,
        .method = execute_command_method_name(),
        .caller_service = "",
        .callee_service = kManagerServiceName,
        .callee_address = target_text_,
    };
    std::string request;
    request.reserve(rpc_request_size(info, message_size));
    write_rpc_request_head(request, info, message_size);
    std::vector<std::uint8_t> message;
    message.reserve(message_size);
    encode_manager_message(body, static_cast<std::int32_t>(seq_id), message);
    request.append(reinterpret_cast<const char*>(message.data()), message.size());

    std::unique_ptr<Pooled> conn = take_connection();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex, timeout_);
    auto attempt = call(seq_id, std::move(request), conn);
    auto expiry = deadline.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(attempt) || std::move(expiry));
    if (outcome.index() == 1) {
        // The connection may still carry a late reply; it is not reused.
        co_return fail(fmt::format("rpc call to {} timed out after {} ms", target_text_, timeout_.count()));
    }
    Result<ExecuteCommandResponse> result = std::move(std::get<0>(outcome));
    if (result && conn) give_back(std::move(conn));
    co_return result;
}

asio::awaitable<Result<ExecuteCommandResponse>> ManagerServiceClient::call(std::uint32_t seq_id, std::string request,
                                                                           std::unique_ptr<Pooled>& conn) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    if (!conn) {
        tcp::socket socket(ex);
        co_await socket.async_connect(target_, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(transport_error(ec));
        socket.set_option(tcp::no_delay(true), ec);
        conn = std::make_unique<Pooled>(std::move(socket));
    }
    tcp::socket& socket = conn->socket;
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        conn.reset();
        co_return fail(transport_error(ec));
    }

    // The reply is read whole into memory, then decoded.
    std::vector<std::uint8_t> buf;
    auto read_failed = [&]() -> Error {
        if (ec == asio::error::eof || ec == asio::error::connection_reset) return eof_error(seq_id, target_text_);
        return transport_error(ec);
    };

    std::span<const std::uint8_t> message;
    if (!co_await read_at_least(socket, buf, 8, ec)) {
        conn.reset();
        co_return fail(read_failed());
    }
    switch (ReplyLayout layout = classify_reply(buf)) {
        case ReplyLayout::RpcHeader:
        case ReplyLayout::Framed: {
            // Both start with a length of what follows; only its bound and what it wraps differ.
            const bool rpc = layout == ReplyLayout::RpcHeader;
            std::uint32_t raw = read_be32(buf.data());
            auto length = rpc ? check_rpc_frame_length(raw) : check_frame_size(raw);
            if (!length) {
                conn.reset();
                co_return fail(std::move(length.error()));
            }
            if (!co_await read_at_least(socket, buf, 4 + *length, ec)) {
                conn.reset();
                co_return fail(read_failed());
            }
            auto frame = std::span<const std::uint8_t>(buf).first(4 + *length);
            if (!rpc) {
                message = frame.subspan(4);
                break;
            }
            auto inner = unwrap_rpc_frame(frame);
            if (!inner) {
                conn.reset();
                co_return fail(std::move(inner.error()));
            }
            message = *inner;
            break;
        }
        case ReplyLayout::Bare: {
            // Without a length in front, the message ends where the decoder stops reading it: the
            // reply is decoded as it comes, and read on while only its bytes ran out. The decoder
            // alone decides, so a reply reads the same with a length in front and without. Each
            // look goes through the whole message so far, so a long one is looked at again only
            // once its bytes have doubled, or when no more are waiting (it may be complete): a few
            // looks instead of one a read.
            std::size_t looked_at = 0;
            for (;;) {
                boost::system::error_code waiting_ec;
                bool more_waiting = looked_at > 0 && buf.size() < 2 * looked_at &&
                                    socket.available(waiting_ec) > 0 && !waiting_ec;
                if (!more_waiting) {
                    std::size_t consumed = 0;
                    auto decoded = decode_reply(buf, seq_id, &consumed);
                    if (decoded) {
                        // Bytes after the reply would be taken for the start of the next call's.
                        if (consumed != buf.size()) conn.reset();
                        co_return decoded;
                    }
                    if (!more_may_complete(decoded.error(), buf.size())) {
                        conn.reset();
                        co_return decoded;
                    }
                    looked_at = buf.size();
                }
                if (buf.size() >= kMaxFrameSize) {
                    conn.reset();
                    co_return fail(fmt::format("frame size exceeds max frame size {}", kMaxFrameSize));
                }
                if (!co_await read_at_least(socket, buf, buf.size() + 1, ec)) {
                    conn.reset();
                    co_return fail(read_failed());
                }
            }
        }
    }

    if (message.empty()) {
        conn.reset();
        co_return fail(eof_error(seq_id, target_text_));
    }
    auto result = decode_reply(message, seq_id);
    // A connection is reused only after a reply that was read through to its end and nothing
    // more: bytes after it would be taken for the start of the next call's reply.
    bool read_past_reply = message.data() + message.size() != buf.data() + buf.size();
    if (!result || read_past_reply) conn.reset();
    co_return result;
}

Result<ExecuteCommandResponse> decode_reply(std::span<const std::uint8_t> message, std::uint32_t seq_id,
                                            std::size_t* consumed) {
    auto protocol = protocol_from_first_byte(message[0]);
    if (!protocol) return fail(std::move(protocol.error()));
    Reader r(*protocol, message);
    // The reply's `extra` maps are of no use to the proxy.
    r.pass_over_string_maps();
    auto header = read_message_begin(r);
    if (!header) return fail(std::move(header.error()));
    if (static_cast<std::uint32_t>(header->seq_id) != seq_id) {
        return fail(fmt::format("seq_id not match, cx: {}, msg: {}", seq_id, header->seq_id));
    }
    switch (header->type) {
        case MessageType::exception: {
            auto exception = decode_application_exception(r);
            if (!exception) return fail(std::move(exception.error()));
            return fail(fmt::format("application exception: ApplicationException {{ kind: {}, message: \"{}\" }}",
                                    exception->type, exception->message));
        }
        // Any other message type that a message may have is decoded by its method name, as a reply.
        case MessageType::reply:
        case MessageType::call:
        case MessageType::oneway: break;
        default:
            return fail(fmt::format("unexpected message type {} in a reply",
                                    static_cast<int>(header->type)));
    }
    auto body = decode_manager_response(header->name, r);
    if (!body) return fail(std::move(body.error()));
    if (consumed) *consumed = r.position();
    if (auto* result = std::get_if<ManagerServiceExecuteCommandResult>(&*body)) return std::move(result->success);
    return fail(fmt::format("reply answers method {} instead of {}", method_name(*body),
                            execute_command_method_name()));
}

Result<std::shared_ptr<ManagerServiceClient>> init_manager_client(const ManagerClientSettings& settings) {
    auto target = manager_address(settings);
    if (!target) return fail(std::move(target.error()));
    return std::make_shared<ManagerServiceClient>(*target, settings.timeout);
}

const Result<std::shared_ptr<ManagerServiceClient>>& ManagerClientHolder::get() {
    std::lock_guard lock(mutex_);
    if (!client_) client_.emplace(init_manager_client(settings_));
    return *client_;
}

}  // namespace tl::manager
