#include "proxy/client_loop.hpp"

#include <exception>
#include <string_view>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "config/app_config.hpp"
#include "json/json.hpp"
#include "protocol/tagged_id.hpp"
#include "proxy/initialize.hpp"
#include "proxy/local_requests.hpp"
#include "proxy/routing.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using lsp::Message;

namespace {

enum class Next { Continue, End };

// What a handler of the loop works with.
struct Loop {
    const ClientEntry& self;
    const std::shared_ptr<Instance>& instance;
    ClientReader& reader;
    Service& service;
    const log::Span* span;
};

lsp::Notification empty_notification(std::string method) { return {std::move(method), json::object()}; }

// The message is taken by reference: it is moved once, into the server's queue.
asio::awaitable<Next> forward(Message&& message, Loop& loop) {
    bool sent = co_await send_to_server_from(loop.instance, std::move(message), loop.span, loop.reader);
    co_return sent ? Next::Continue : Next::End;
}

// ---- notifications the loop handles itself -------------------------------------------------------

asio::awaitable<Next> exit_all(lsp::Notification&, Loop& loop) {
    Message exit_all = empty_notification("$/exit");
    for (const ClientRef& entry : loop.instance->clients.all()) co_await send_to_client(*entry, Message(exit_all));
    Message exit_server = empty_notification("exit");
    co_await send_to_server_from(loop.instance, std::move(exit_server), loop.span, loop.reader);
    co_return Next::End;
}

asio::awaitable<Next> pong(lsp::Notification&, Loop& loop) {
    Message pong = empty_notification("$/pong");
    co_await send_to_client(loop.self, std::move(pong));
    co_return Next::Continue;
}

asio::awaitable<Next> did_open(lsp::Notification& notif, Loop& loop) {
    auto parsed = lsp::read_did_open_params(notif.params.get());
    if (!parsed) {
        TL_WARN(loop.span, targets::client, "error opening file",
                log::display("err", std::move(parsed.error()).context("parsing params").report()));
        co_return Next::Continue;
    }
    co_await open_document(loop.self, loop.instance, *parsed, loop.span, &loop.reader);
    co_return Next::Continue;
}

asio::awaitable<Next> did_close(lsp::Notification& notif, Loop& loop) {
    auto parsed = lsp::read_did_close_params(notif.params.get());
    if (!parsed) {
        TL_WARN(loop.span, targets::client, "error closing file",
                log::display("err", std::move(parsed.error()).context("parsing params").report()));
        co_return Next::Continue;
    }
    const std::string& uri = parsed->text_document.uri;
    std::vector<WaitingNotice> waiting;
    auto ex = co_await asio::this_coro::executor;
    if (!loop.instance->clients.close(loop.self.port, loop.self.connection, uri,
                                      queue_did_close(loop.instance, loop.span, ex, waiting))) {
        TL_WARN(loop.span, targets::client, "error closing file", log::display("err", "no matching client"));
        co_return Next::Continue;
    }
    co_await send_waiting_closes(loop.instance, waiting, loop.span, &loop.reader);
    co_return Next::Continue;
}

// Adds the configuration's version code to the headers the client announces.
json::value enrich_headers(const json::value& params, config::AppConfigHolder& app_config, const log::Span* span) {
    json::value copy = params;
    if (auto* obj = copy.if_object()) {
        const json::value* region_value = obj->if_contains("region");
        std::string region = region_value && region_value->is_string() ? std::string(region_value->get_string()) : "cn";
        const json::value* external = obj->if_contains("isExternal");
        bool internal = !(external && external->is_bool() && external->get_bool());
        const config::CommonConfig& cfg = app_config.get_ai_config(region, internal, span);
        if (auto* headers = obj->if_contains("headers"); headers && headers->is_object()) {
            headers->get_object()["x-ide-version-code"] = cfg.version_code;
        }
    }
    return copy;
}

asio::awaitable<Next> update_header(lsp::Notification& notif, Loop& loop) {
    json::value params = enrich_headers(notif.params.get(), loop.service.app_config, loop.span);
    if (log::enabled(log::Level::Info, targets::client)) {
        std::string text = "common/update_header notification after: ";
        lsp::debug_fmt_header(text, params);
        TL_INFO(loop.span, targets::client, text);
    }
    Message enriched = lsp::Notification{std::move(notif.method), std::move(params)};
    co_return co_await forward(std::move(enriched), loop);
}

using NotificationHandler = asio::awaitable<Next> (*)(lsp::Notification&, Loop&);

struct LoopNotification {
    std::string_view method;
    NotificationHandler handler;
};

// Every other notification goes to the server as it is.
constexpr LoopNotification kLoopNotifications[] = {
    {"$/exit", exit_all},
    {"$/ping", pong},
    {"textDocument/didOpen", did_open},
    {"textDocument/didClose", did_close},
    {"common/update_header", update_header},
};

NotificationHandler find_notification_handler(std::string_view method) {
    for (const auto& n : kLoopNotifications) {
        if (n.method == method) return n.handler;
    }
    return nullptr;
}

// ---- one message -----------------------------------------------------------------------------

// `req` is the request that `message` holds.
asio::awaitable<Next> handle_request(lsp::Request& req, Message& message, Loop& loop) {
    if (LocalRequestHandler local = find_local_request(req.method)) {
        LocalAnswer answer = co_await local(req.params.get(), loop.reader, loop.service.settings, loop.span);
        if (answer.result) {
            Message response = lsp::ResponseSuccess{std::move(*answer.result), std::move(req.id)};
            co_await send_to_client(loop.self, std::move(response), loop.span);
        }
        co_return answer.end ? Next::End : Next::Continue;
    }
    req.id = lsp::RequestId{lsp::format_tagged_id(req.id, lsp::IdTag::Port{loop.self.port})};
    co_return co_await forward(std::move(message), loop);
}

asio::awaitable<Next> handle_message(Message& message, Loop& loop) {
    if (auto* req = std::get_if<lsp::Request>(&message)) co_return co_await handle_request(*req, message, loop);
    if (auto* notif = std::get_if<lsp::Notification>(&message)) {
        if (NotificationHandler handler = find_notification_handler(notif->method)) {
            co_return co_await handler(*notif, loop);
        }
        co_return co_await forward(std::move(message), loop);
    }
    if (std::holds_alternative<lsp::ResponseError>(message)) {
        TL_WARN(loop.span, targets::client, "client responded with error", log::field("res", message));
        co_return Next::Continue;
    }
    auto& res = std::get<lsp::ResponseSuccess>(message);
    lsp::TaggedId tagged = lsp::parse_tagged_id(res.id, loop.span);
    if (tagged.tag.is_forward()) {
        res.id = std::move(tagged.inner);
        co_return co_await forward(std::move(message), loop);
    }
    if (!tagged.tag.is_drop()) {
        TL_DEBUG(loop.span, targets::client, "unexpected client response", log::field("res", message));
    }
    co_return Next::Continue;
}

asio::awaitable<void> client_loop_body(Loop& loop) {
    for (;;) {
        std::optional<Message> message = co_await read_client_message(loop.reader);
        if (!message) {
            TL_DEBUG(loop.span, targets::client, "client disconnected");
            co_return;
        }
        rewrite_client_message(*message, loop.reader, loop.service);
        loop.instance->last_activity.store(unix_now_secs(), std::memory_order_relaxed);
        Next next = co_await handle_message(*message, loop);
        if (next == Next::End) co_return;
    }
}

asio::awaitable<void> clean_up(const ClientEntry& self, const std::shared_ptr<Instance>& instance,
                               const log::Span* span) {
    TL_DEBUG(span, targets::instance, "cleaning up client");
    std::vector<WaitingNotice> waiting;
    auto ex = co_await asio::this_coro::executor;
    if (!instance->clients.remove(self.port, self.connection, queue_did_close(instance, span, ex, waiting))) {
        TL_WARN(span, targets::client, "error cleaning up after a client",
                log::display("err", "client was not connected"));
        co_return;
    }
    co_await send_waiting_closes(instance, waiting, span);
}

}  // namespace

void rewrite_client_message(Message& message, const ClientReader& reader, Service& service) {
    (void)convert_client_message(message, reader.client_id, service, reader.span);
}

asio::awaitable<void> run_client_loop(ClientReader reader, ClientEntry self, std::shared_ptr<Instance> instance,
                                      ServicePtr service, log::SpanPtr span) {
    // The clean-up runs however the loop ends, a panic included: otherwise the instance would keep
    // a dead client for ever and never be retired.
    Loop loop{self, instance, reader, *service, span.get()};
    std::exception_ptr panic;
    try {
        co_await client_loop_body(loop);
    } catch (...) {
        panic = std::current_exception();
    }
    co_await clean_up(self, instance, span.get());
    finish_reading(reader);
    if (panic) std::rethrow_exception(panic);
}

}  // namespace tl::proxy
