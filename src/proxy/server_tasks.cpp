#include "proxy/server_tasks.hpp"

#include <array>
#include <string_view>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/utf8.hpp"
#include "protocol/tagged_id.hpp"
#include "proxy/instance.hpp"
#include "proxy/routing.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using lsp::Message;

namespace {

constexpr std::array<std::string_view, 6> kRefreshRequests = {
    "window/workDoneProgress/create",  "workspace/codeLens/refresh",    "workspace/semanticTokens/refresh",
    "workspace/inlayHint/refresh",     "workspace/inlineValue/refresh", "workspace/diagnostic/refresh"};

// A line of the child's standard error longer than this is logged in pieces, so that a child
// writing without line breaks cannot make the proxy buffer without end.
constexpr std::size_t kMaxStderrLine = 1024 * 1024;

// At most this many queued messages go to a server in one write.
constexpr std::size_t kMaxWriteBatch = 16;

bool is_refresh(std::string_view method) {
    for (auto m : kRefreshRequests) {
        if (m == method) return true;
    }
    return false;
}

// Sends a copy to every client; the last one gets the original.
asio::awaitable<void> broadcast(ClientMap& clients, Message message) {
    std::size_t left = clients.size();
    for (const auto& [port, entry] : clients) {
        if (--left == 0) {
            co_await send_to_client(entry, std::move(message));
        } else {
            co_await send_to_client(entry, message);
        }
    }
}

asio::awaitable<void> to_first_client(ClientMap& clients, Message message) {
    if (clients.empty()) co_return;
    co_await send_to_client(clients.begin()->second, std::move(message));
}

template <class Response>
asio::awaitable<void> route_response(Response& res, Message& message, ClientMap& clients, const log::Span* span) {
    lsp::TaggedId tagged = lsp::parse_tagged_id(res.id, span);
    if (tagged.tag.is_port()) {
        if constexpr (std::is_same_v<Response, lsp::ResponseError>) {
            TL_WARN(span, targets::instance, "server responded with error", log::field("res", message));
        }
        std::uint16_t port = tagged.tag.port();
        res.id = std::move(tagged.inner);
        if (ClientEntry* client = client_by_port(clients, port)) {
            co_await send_to_client(*client, std::move(message));
        } else {
            TL_DEBUG(span, targets::instance, "no matching client", log::field("port", port));
        }
        co_return;
    }
    if (tagged.tag.is_drop()) co_return;
    TL_WARN(span, targets::instance, "ignoring improperly tagged server response", log::field("res", message));
}

asio::awaitable<void> route_request(lsp::Request& req, Message& message, ClientMap& clients,
                                    const std::shared_ptr<Instance>& instance, const log::Span* span) {
    if (is_refresh(req.method)) {
        TL_TRACE(span, targets::instance, "server request " + req.method, log::field("req", message));
        lsp::RequestId original = req.id;
        req.id = lsp::RequestId{lsp::format_tagged_id(original, lsp::IdTag::Drop{})};
        co_await broadcast(clients, std::move(message));
        Message answer = lsp::ResponseSuccess{nullptr, std::move(original)};
        co_await send_to_server_within(instance, std::move(answer), span, locked_server_send_bound());
        co_return;
    }
    if (req.method == "workspace/configuration" || req.method == "workspace/applyEdit") {
        TL_DEBUG(span, targets::instance, "server request workspace/configuration", log::field("req", message));
        req.id = lsp::RequestId{lsp::format_tagged_id(req.id, lsp::IdTag::Forward{})};
        co_await to_first_client(clients, std::move(message));
        co_return;
    }
    std::string_view key;
    if (req.method == "code/get_neighbor_file") key = "document";
    if (req.method == "code/get_symbol_context") key = "uri";
    if (key.empty()) {
        req.id = lsp::RequestId{lsp::format_tagged_id(req.id, lsp::IdTag::Forward{})};
        co_await to_first_client(clients, std::move(message));
        co_return;
    }

    TL_DEBUG(span, targets::instance, "server request " + req.method, log::field("req", message));
    req.id = lsp::RequestId{lsp::format_tagged_id(req.id, lsp::IdTag::Forward{})};
    std::optional<std::string> value;
    if (const auto* obj = req.params.if_object()) {
        if (const json::value* v = obj->if_contains(key); v && v->is_string()) value = std::string(v->get_string());
    }
    TL_DEBUG(span, targets::instance, "params " + std::string(key) + ": " + value.value_or(""));
    if (!value) {
        TL_DEBUG(span, targets::instance, std::string(key) + " is None");
        co_return;
    }
    for (const auto& [port, entry] : clients) {
        if (entry.open_documents.contains(*value)) {
            TL_DEBUG(span, targets::instance,
                     "forward to client: " + entry.client_id.value_or("") + " with workspace: " + entry.workspace_root);
            co_await send_to_client(entry, std::move(message));
            co_return;
        }
    }
    TL_DEBUG(span, targets::instance, "no matched client with workspace: " + *value);
    co_await to_first_client(clients, std::move(message));
}

}  // namespace

asio::awaitable<void> stdout_dispatch_task(ServerReader reader, std::shared_ptr<Instance> instance) {
    const log::Span* span = instance->span.get();
    for (;;) {
        auto next = co_await lsp::read_lsp_message(reader);
        if (!next) {
            TL_ERROR(span, targets::instance, "reading message", log::display("err", next.error().report()));
            continue;
        }
        if (!*next) {
            TL_DEBUG(span, targets::instance, "stdout closed");
            // A server whose output has ended answers nothing any more, even if it still runs: it
            // is ended, and once it has exited its clients are closed (see the child supervisor),
            // rather than left waiting for answers that cannot come.
            bool has_clients = false;
            {
                auto clients = co_await instance->clients.lock();
                has_clients = !clients->empty();
            }
            if (has_clients) TL_INFO(span, targets::instance, "server output ended, closing clients");
            instance->close_notify.notify_one();
            co_return;
        }
        Message message = std::move(**next);
        // The client set stays fixed while one message is routed.
        auto clients = co_await instance->clients.lock();
        if (auto* res = std::get_if<lsp::ResponseSuccess>(&message)) {
            co_await route_response(*res, message, *clients, span);
        } else if (auto* err = std::get_if<lsp::ResponseError>(&message)) {
            co_await route_response(*err, message, *clients, span);
        } else if (std::holds_alternative<lsp::Notification>(message)) {
            co_await broadcast(*clients, std::move(message));
        } else {
            co_await route_request(std::get<lsp::Request>(message), message, *clients, instance, span);
        }
    }
}

asio::awaitable<void> stdin_writer_task(ServerWriter writer, Receiver<Message> queue, log::SpanPtr span) {
    std::vector<Message> batch;
    for (;;) {
        std::optional<Message> message = co_await queue.recv();
        if (!message) break;
        // Whatever else is queued already goes out in the same write: one system call, and one
        // wake-up of the server, for a burst of messages.
        batch.clear();
        batch.push_back(std::move(*message));
        while (batch.size() < kMaxWriteBatch) {
            std::optional<Message> more = queue.try_recv();
            if (!more) break;
            batch.push_back(std::move(*more));
        }
        boost::system::error_code ec;
        if (batch.size() == 1) {
            ec = co_await lsp::write_lsp_message(writer, batch.front());
        } else {
            ec = co_await writer.write_all(batch);
        }
        if (ec) {
            if (ec != asio::error::broken_pipe) {
                TL_ERROR(span.get(), targets::instance, "error writing to stdin",
                         log::display("err", fmt::format("{} (os error {})", ec.message(), ec.value())));
            }
            break;
        }
    }
    TL_DEBUG(span.get(), targets::instance, "stdin closed");
}

asio::awaitable<void> stderr_reader_task(asio::readable_pipe stderr_pipe, log::SpanPtr span) {
    std::string buffer;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await asio::async_read_until(stderr_pipe, asio::dynamic_buffer(buffer, kMaxStderrLine), '\n',
                                                         asio::redirect_error(asio::use_awaitable, ec));
        bool at_end = false;
        std::string_view line;
        if (!ec) {
            line = std::string_view(buffer).substr(0, n - 1);
        } else if (ec == asio::error::not_found) {
            // Over-long line: log what there is and go on.
            line = buffer;
            n = buffer.size();
        } else if (ec == asio::error::eof || ec == asio::error::broken_pipe || ec == asio::error::connection_reset) {
            if (buffer.empty()) break;
            line = buffer;
            n = buffer.size();
            at_end = true;
        } else {
            TL_ERROR(span.get(), targets::instance, "error reading from stderr",
                     log::display("err", fmt::format("{} (os error {})", ec.message(), ec.value())));
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            continue;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto fault = check_utf8(line)) {
            TL_ERROR(span.get(), targets::instance, "error reading from stderr",
                     log::display("err", "stream did not contain valid UTF-8"));
        } else {
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
            TL_ERROR(span.get(), targets::instance, "stderr", log::display("line", std::string(line)));
        }
        buffer.erase(0, n);
        if (at_end) break;
    }
    TL_DEBUG(span.get(), targets::instance, "stderr closed");
}

}  // namespace tl::proxy
