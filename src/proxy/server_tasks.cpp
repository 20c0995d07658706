#include "proxy/server_tasks.hpp"

#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/utf8.hpp"
#include "manager/watchdog.hpp"
#include "protocol/tagged_id.hpp"
#include "proxy/instance.hpp"
#include "proxy/listener.hpp"
#include "proxy/routing.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using lsp::Message;

namespace {

// A line of the child's standard error longer than this is logged in pieces, so that a child
// writing without line breaks cannot make the proxy buffer without end.
constexpr std::size_t kMaxStderrLine = 1024 * 1024;

// At most this many queued messages, or about this many bytes, go to a server in one write.
constexpr std::size_t kMaxWriteBatch = 64;
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

// Sends a copy to every client; the last one gets the original.
asio::awaitable<void> broadcast(const std::vector<ClientRef>& clients, Message message) {
    std::size_t left = clients.size();
    for (const ClientRef& entry : clients) {
        if (--left == 0) {
            co_await send_to_client(*entry, std::move(message));
        } else {
            co_await send_to_client(*entry, Message(message));
        }
    }
}

asio::awaitable<void> to_first_client(const Instance& instance, Message message) {
    if (ClientRef first = instance.clients.first()) co_await send_to_client(*first, std::move(message));
}

template <class Response>
asio::awaitable<void> route_response(Response& res, Message& message, const Instance& instance, const log::Span* span) {
    lsp::TaggedId tagged = lsp::parse_tagged_id(res.id, span);
    if (tagged.tag.is_port()) {
        if constexpr (std::is_same_v<Response, lsp::ResponseError>) {
            TL_WARN(span, targets::instance, "server responded with error", log::field("res", message));
        }
        std::uint16_t port = tagged.tag.port();
        res.id = std::move(tagged.inner);
        if (ClientRef client = instance.clients.by_port(port)) {
            co_await send_to_client(*client, std::move(message), span);
        } else {
            TL_DEBUG(span, targets::instance, "no matching client", log::field("port", port));
        }
        co_return;
    }
    if (tagged.tag.is_drop()) co_return;
    TL_WARN(span, targets::instance, "ignoring improperly tagged server response", log::field("res", message));
}

// ---- server requests ---------------------------------------------------------------------------

struct ServerRequest {
    lsp::Request& req;
    Message& message;
    const std::shared_ptr<Instance>& instance;
    const log::Span* span;
};

// Every client is asked; the server gets its answer at once, and the clients' answers are dropped.
asio::awaitable<void> refresh_all(ServerRequest r) {
    TL_TRACE(r.span, targets::instance, "server request " + r.req.method, log::field("req", r.message));
    lsp::RequestId original = r.req.id;
    r.req.id = lsp::RequestId{lsp::format_tagged_id(original, lsp::IdTag::Drop{})};
    std::vector<ClientRef> clients = r.instance->clients.all();
    co_await broadcast(clients, std::move(r.message));
    Message answer = lsp::ResponseSuccess{nullptr, std::move(original)};
    co_await send_to_server_within(r.instance, std::move(answer), r.span, r.instance->send_bound);
}

asio::awaitable<void> ask_first_client(ServerRequest r) {
    r.req.id = lsp::RequestId{lsp::format_tagged_id(r.req.id, lsp::IdTag::Forward{})};
    co_await to_first_client(*r.instance, std::move(r.message));
}

asio::awaitable<void> workspace_request(ServerRequest r) {
    TL_DEBUG(r.span, targets::instance, "server request workspace/configuration", log::field("req", r.message));
    co_await ask_first_client(r);
}

// Asks the client that has the document named by the params' member `key` open, or else the first.
asio::awaitable<void> ask_document_holder(ServerRequest r, std::string_view key) {
    TL_DEBUG(r.span, targets::instance, "server request " + r.req.method, log::field("req", r.message));
    r.req.id = lsp::RequestId{lsp::format_tagged_id(r.req.id, lsp::IdTag::Forward{})};
    std::optional<std::string> value;
    if (const auto* obj = r.req.params.get().if_object()) {
        if (const json::value* v = obj->if_contains(key); v && v->is_string()) value = std::string(v->get_string());
    }
    TL_DEBUG(r.span, targets::instance, "params " + std::string(key) + ": " + value.value_or(""));
    if (!value) {
        TL_DEBUG(r.span, targets::instance, std::string(key) + " is None");
        co_return;
    }
    if (ClientRef holder = r.instance->clients.holder_of(*value)) {
        TL_DEBUG(r.span, targets::instance,
                 "forward to client: " + holder->client_id.value_or("") + " with workspace: " + holder->workspace_root);
        co_await send_to_client(*holder, std::move(r.message));
        co_return;
    }
    TL_DEBUG(r.span, targets::instance, "no matched client with workspace: " + *value);
    co_await to_first_client(*r.instance, std::move(r.message));
}

asio::awaitable<void> neighbor_file(ServerRequest r) { co_await ask_document_holder(r, "document"); }
asio::awaitable<void> symbol_context(ServerRequest r) { co_await ask_document_holder(r, "uri"); }

using ServerRequestHandler = asio::awaitable<void> (*)(ServerRequest);

struct ServerRequestRoute {
    std::string_view method;
    ServerRequestHandler handler;
};

// Every other server request goes to the first client.
constexpr ServerRequestRoute kServerRequestRoutes[] = {
    {"window/workDoneProgress/create", refresh_all},
    {"workspace/codeLens/refresh", refresh_all},
    {"workspace/semanticTokens/refresh", refresh_all},
    {"workspace/inlayHint/refresh", refresh_all},
    {"workspace/inlineValue/refresh", refresh_all},
    {"workspace/diagnostic/refresh", refresh_all},
    {"workspace/configuration", workspace_request},
    {"workspace/applyEdit", workspace_request},
    {"code/get_neighbor_file", neighbor_file},
    {"code/get_symbol_context", symbol_context},
};

asio::awaitable<void> route_request(lsp::Request& req, Message& message, const std::shared_ptr<Instance>& instance,
                                    const log::Span* span) {
    ServerRequestHandler handler = ask_first_client;
    for (const auto& route : kServerRequestRoutes) {
        if (route.method == req.method) {
            handler = route.handler;
            break;
        }
    }
    ServerRequest r{req, message, instance, span};
    co_await handler(r);
}

}  // namespace

void ServerPipes::close_all() {
    closed = true;
    boost::system::error_code ignored;
    if (out) out->close(ignored);
    if (in) in->close(ignored);
    if (err) err->close(ignored);
}

asio::awaitable<void> stdout_dispatch_task(ServerReader reader, std::shared_ptr<Instance> instance,
                                           ServerPipesPtr pipes) {
    const log::Span* span = instance->span.get();
    ServerPipes::Hold hold(*pipes, pipes->out, reader.stream());
    for (;;) {
        auto next = co_await lsp::read_lsp_message(reader);
        if (!next && pipes->closed) {
            // The server has exited and its supervisor closed the pipe that something it started
            // still held.
            TL_DEBUG(span, targets::instance, "stdout closed");
            co_return;
        }
        if (!next) {
            TL_ERROR(span, targets::instance, "reading message", log::display("err", next.error().report()));
            continue;
        }
        if (!*next) {
            // Why the output ended is not known here: a server that a signal ended may be one that
            // Ctrl+C ended along with the proxy. Its clients are counted before the moment that
            // takes, during which the supervisor may already have closed them.
            const bool had_clients = instance->clients.size() > 0;
            co_await manager::unless_ending();
            TL_DEBUG(span, targets::instance, "stdout closed");
            // A server whose output has ended answers nothing any more, even if it still runs: it
            // is ended, and once it has exited its clients are closed (see the child supervisor),
            // rather than left waiting for answers that cannot come.
            if (had_clients) TL_INFO(span, targets::instance, "server output ended, closing clients");
            instance->close_notify.notify_one();
            co_return;
        }
        Message message = std::move(**next);
        // Each message goes to the clients of a snapshot of the table, so that a client whose outbox
        // is full holds up this server's messages, but no set-up, clean-up or other instance.
        if (auto* res = std::get_if<lsp::ResponseSuccess>(&message)) {
            co_await route_response(*res, message, *instance, span);
        } else if (auto* err = std::get_if<lsp::ResponseError>(&message)) {
            co_await route_response(*err, message, *instance, span);
        } else if (std::holds_alternative<lsp::Notification>(message)) {
            std::vector<ClientRef> clients = instance->clients.all();
            co_await broadcast(clients, std::move(message));
        } else {
            co_await route_request(std::get<lsp::Request>(message), message, instance, span);
        }
    }
}

asio::awaitable<void> stdin_writer_task(ServerWriter writer, Receiver<Message> queue, std::weak_ptr<Instance> instance,
                                        log::SpanPtr span, ServerPipesPtr pipes) {
    ServerPipes::Hold hold(*pipes, pipes->in, writer.stream());
    std::size_t last_batch = 0;
    for (;;) {
        std::optional<Message> message = co_await queue.recv();
        if (!message) break;
        // Messages already waiting mean a burst is under way; a message that had to be waited for
        // goes out at once.
        bool burst = !queue.waited() || last_batch > 1;
        // In a burst, the tasks ready on this thread go first, so that what several clients send
        // at once goes out in one write.
        if (burst) co_await asio::post(asio::use_awaitable);
        // Whatever else is queued already goes out in the same write: one system call, and one
        // wake-up of the server, for a burst of messages.
        std::size_t pending = writer.append(*message);
        std::size_t taken = 1;
        while (taken < kMaxWriteBatch && pending < kWriteBatchBytes) {
            std::optional<Message> more = queue.try_recv();
            if (!more) break;
            pending = writer.append(*more);
            ++taken;
        }
        last_batch = taken;
        boost::system::error_code ec = co_await writer.flush();
        if (ec) {
            // A pipe closed after the server exited fails like one the server closed.
            if (ec != asio::error::broken_pipe && !pipes->closed) {
                TL_ERROR(span.get(), targets::instance, "error writing to stdin",
                         log::display("err", io_error_debug(ec.value())));
            }
            // A server whose input can no longer be written takes no more requests, even if it still
            // runs: it is ended, like one whose output has ended, and once it has exited its clients
            // are closed, rather than each losing its first request to it.
            if (auto ended = instance.lock()) ended->close_notify.notify_one();
            break;
        }
    }
    TL_DEBUG(span.get(), targets::instance, "stdin closed");
}

asio::awaitable<void> stderr_reader_task(asio::readable_pipe stderr_pipe, log::SpanPtr span, ServerPipesPtr pipes) {
    ServerPipes::Hold hold(*pipes, pipes->err, stderr_pipe);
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
            // Over-long line: log what there is and go on. The piece ends at a character's end: a
            // character cut in two would make both pieces read as invalid text.
            line = buffer;
            n = buffer.size();
            if (auto cut = check_utf8(line); cut && cut->error_len == 0 && cut->valid_up_to > 0) {
                n = cut->valid_up_to;
                line = line.substr(0, n);
            }
        } else if (ec == asio::error::eof || ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
                   pipes->closed) {
            // The end of the stream, or a pipe the supervisor closed after the server had exited.
            if (buffer.empty()) break;
            line = buffer;
            n = buffer.size();
            at_end = true;
        } else {
            TL_ERROR(span.get(), targets::instance, "error reading from stderr",
                     log::display("err", io_error_debug(ec.value())));
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            continue;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto fault = check_utf8(line)) {
            TL_ERROR(span.get(), targets::instance, "error reading from stderr",
                     log::display("err", io_custom_error_debug("InvalidData", "stream did not contain valid UTF-8")));
        } else {
            line = trim_end_whitespace(line);
            TL_ERROR(span.get(), targets::instance, "stderr", log::display("line", std::string(line)));
        }
        buffer.erase(0, n);
        if (at_end) break;
    }
    TL_DEBUG(span.get(), targets::instance, "stderr closed");
}

}  // namespace tl::proxy
