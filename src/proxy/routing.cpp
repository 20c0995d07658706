#include "proxy/routing.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "monitoring/report.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using lsp::Message;

std::optional<std::string> completion_report_text(const lsp::Request& req, std::int64_t now_ms) {
    // The trigger time alone is taken from the params: no tree of them is kept with the request.
    std::optional<json::value> trigger_ts;
    bool is_object = false;
    req.params.look([&](const json::value& params) {
        is_object = params.is_object();
        if (!is_object) return;
        if (const json::value* t = params.get_object().if_contains("triggerTs")) trigger_ts = *t;
    });
    if (!is_object) return std::nullopt;
    const json::value* trigger = trigger_ts ? &*trigger_ts : nullptr;
    if (!trigger) return "code/get_completion request, id: " + debug(req.id);
    if (!trigger->is_int64() && !(trigger->is_uint64() && trigger->get_uint64() <= INT64_MAX)) return std::nullopt;
    std::int64_t ts = trigger->is_int64() ? trigger->get_int64() : static_cast<std::int64_t>(trigger->get_uint64());
    // Exact for any trigger time a client may send: the difference of two 64-bit values needs more
    // than 64 bits at the extremes.
    const __int128 difference = static_cast<__int128>(now_ms) - ts;
    return fmt::format("code/get_completion request, timestamp difference: {}, id: {}", difference, debug(req));
}

namespace {

// What every message for a server goes through before it is queued: the log line and, for a
// completion request, the report.
void note_for_server(const Instance& instance, const Message& message, const log::Span* span) {
    TL_DEBUG(span, targets::instance, "<- C2P: " + debug(message));
    if (auto* req = std::get_if<lsp::Request>(&message);
        req && req->method == "code/get_completion" && monitoring::reports_for(instance.init_params)) {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        if (auto text = completion_report_text(*req, now)) {
            monitoring::report_message(instance.init_params, *text, "c2p", "success", span);
        }
    }
}

std::string method_of(const Message& message) {
    if (auto* req = std::get_if<lsp::Request>(&message)) return req->method;
    if (auto* notif = std::get_if<lsp::Notification>(&message)) return notif->method;
    return "(response)";
}

void warn_dropped(const std::shared_ptr<Instance>& instance, WaitingNotice& waiting, const log::Span* span) {
    if (instance->server_tx.is_closed()) return;
    // Dropped without a word, the message would simply be missing on the server's side.
    TL_WARN(span, targets::instance, "server is not reading its input, message dropped",
            log::field("method", std::move(waiting.method)), log::field("instance", instance->key));
}

// Waits until `deadline` at most for a message that took its place in line for the server queue to
// get in. Its place was taken when it found the queue full, so another client's message that came
// later cannot overtake it (a didChange ahead of the didOpen it belongs to, say).
asio::awaitable<bool> wait_in_line(const std::shared_ptr<Instance>& instance, WaitingNotice& waiting,
                                   const log::Span* span, std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([line = waiting.line](boost::system::error_code ec) {
        if (!ec) line->give_up();
    });
    bool sent = co_await waiting.line->outcome();
    timer.cancel();
    if (!sent) warn_dropped(instance, waiting, span);
    co_return sent;
}

// As wait_in_line, for a message of a client's own: it waits as long as the client is there, and
// once the client is seen to leave, within the send bound counted from its leaving (one bound for
// all it sent before it left, `reader.forward_until`). The connection is watched meanwhile.
asio::awaitable<bool> wait_in_line_while_present(const std::shared_ptr<Instance>& instance, WaitingNotice& waiting,
                                                 const log::Span* span, ClientReader& reader) {
    if (reader.forward_until) co_return co_await wait_in_line(instance, waiting, span, *reader.forward_until);
    // Everything here runs on the connection's thread, the watch's call included. The timer
    // outlives the hold, whose call sets it.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool sent = false;
    {
        HeldConnection hold(reader, [&reader, &timer, line = waiting.line, bound = instance->send_bound] {
            reader.forward_until = std::chrono::steady_clock::now() + bound;
            timer.expires_at(*reader.forward_until);
            timer.async_wait([line](boost::system::error_code ec) {
                if (!ec) line->give_up();
            });
        });
        sent = co_await waiting.line->outcome();
    }
    timer.cancel();
    if (!sent) warn_dropped(instance, waiting, span);
    co_return sent;
}

// Queues a message for the server without waiting; one that finds the queue full takes its place
// in line and is returned in `waiting`. False when the server's input has closed.
bool queue_or_line_up(const std::shared_ptr<Instance>& instance, Message& message,
                      const asio::any_io_executor& ex, std::optional<WaitingNotice>& waiting) {
    QueueResult queued = instance->server_tx.try_send_keep(message);
    if (queued != QueueResult::Full) return queued == QueueResult::Sent;
    // Only a message that must wait pays for a place in line.
    auto line = std::make_shared<PlaceInLine>();
    std::string method = method_of(message);
    queued = instance->server_tx.line_up(message, line, ex);
    if (queued == QueueResult::Full) waiting = WaitingNotice{std::move(line), std::move(method)};
    return queued != QueueResult::Closed;
}

Message document_notice(std::string method, const std::string& uri) {
    json::object text_document;
    text_document["uri"] = uri;
    json::object params;
    params["textDocument"] = std::move(text_document);
    return lsp::Notification{std::move(method), std::move(params)};
}

}  // namespace

asio::awaitable<bool> send_to_server_within(const std::shared_ptr<Instance>& instance, Message message,
                                            const log::Span* span, std::chrono::milliseconds bound) {
    note_for_server(*instance, message, span);
    std::optional<WaitingNotice> waiting;
    if (!queue_or_line_up(instance, message, co_await asio::this_coro::executor, waiting)) co_return false;
    if (!waiting) co_return true;
    co_return co_await wait_in_line(instance, *waiting, span, std::chrono::steady_clock::now() + bound);
}

asio::awaitable<bool> send_to_server_from(const std::shared_ptr<Instance>& instance, Message&& message,
                                          const log::Span* span, ClientReader& reader) {
    note_for_server(*instance, message, span);
    using Try = Sender<Message>::TrySend;
    Try outcome = instance->server_tx.try_hand_over(message);
    if (outcome != Try::Full) co_return outcome == Try::Sent;
    // The server is behind on its input. While the client is there, its message waits for room as
    // long as that takes. A server that stopped reading never makes room, so the connection is
    // watched meanwhile: once the client has gone, what it sent before it left still goes on, but
    // within the send bound counted from its leaving (one bound for all of it); what is left then
    // is dropped, and the loop ends.
    std::optional<WaitingNotice> waiting;
    auto ex = co_await asio::this_coro::executor;
    if (!queue_or_line_up(instance, message, ex, waiting)) co_return false;
    if (!waiting) co_return true;
    co_return co_await wait_in_line_while_present(instance, *waiting, span, reader);
}

asio::awaitable<bool> send_to_client(const ClientEntry& client, Message&& message, const log::Span* span) {
    if (auto* res = std::get_if<lsp::ResponseSuccess>(&message);
        res && client.init_params && monitoring::would_report(*client.init_params, lsp::message_weight(message), span)) {
        monitoring::report_message(*client.init_params, "Response message will send to client id:" + debug(*res), "p2c",
                                   "success", span);
    }
    // The client's writer, when it waits on this thread, sends the message before this returns.
    using Try = Sender<Message>::TrySend;
    Try outcome = client.outbox.try_hand_over(message);
    if (outcome != Try::Full) co_return outcome == Try::Sent;
    co_return co_await client.outbox.send(std::move(message));
}

asio::awaitable<void> open_document(const ClientEntry& self, const std::shared_ptr<Instance>& instance,
                                    const lsp::DidOpenTextDocumentParams& params, const log::Span* span,
                                    ClientReader* reader) {
    const std::string& uri = params.text_document.uri;
    auto ex = co_await asio::this_coro::executor;
    std::optional<WaitingNotice> waiting;
    auto opened = instance->clients.open(self.port, self.connection, uri, [&] {
        Message notif = lsp::Notification{"textDocument/didOpen", lsp::to_json(params)};
        note_for_server(*instance, notif, span);
        // The didOpen takes its place in the server's line under the table's lock, so that nothing
        // another client sends about the document after seeing it open can get ahead of it.
        return queue_or_line_up(instance, notif, ex, waiting) ? QueueResult::Sent : QueueResult::Closed;
    });
    if (opened.open_elsewhere) {
        TL_DEBUG(span, targets::instance, "file is already opened by another client", log::field("uri", uri));
    }
    if (!opened.own_entry) {
        TL_WARN(span, targets::client, "error opening file", log::display("err", "no matching client"));
        co_return;
    }
    // A document whose didOpen never reached the server is not open there: keeping it recorded
    // would keep every later didOpen of it from being sent.
    if (!waiting) co_return;
    bool sent = reader ? co_await wait_in_line_while_present(instance, *waiting, span, *reader)
                       : co_await wait_in_line(instance, *waiting, span,
                                               std::chrono::steady_clock::now() + instance->send_bound);
    if (!sent) instance->clients.forget(self.port, self.connection, uri);
}

ClientTable::Closed queue_did_close(const std::shared_ptr<Instance>& instance, const log::Span* span,
                                    const asio::any_io_executor& ex, std::vector<WaitingNotice>& waiting) {
    return [&instance, span, ex, &waiting](const std::string& uri, bool still_open) {
        if (still_open) {
            TL_DEBUG(span, targets::instance, "file still opened by another client", log::field("uri", uri));
            return;
        }
        Message notif = document_notice("textDocument/didClose", uri);
        TL_DEBUG(span, targets::instance, "last client closed file", log::field("notif", notif));
        note_for_server(*instance, notif, span);
        // Its place in the server's line is taken here, under the table's lock: a didOpen of the
        // document by another client, decided after this close, must reach the server after it.
        std::optional<WaitingNotice> in_line;
        queue_or_line_up(instance, notif, ex, in_line);
        if (in_line) waiting.push_back(std::move(*in_line));
    };
}

asio::awaitable<void> send_waiting_closes(const std::shared_ptr<Instance>& instance,
                                          std::vector<WaitingNotice>& waiting, const log::Span* span,
                                          ClientReader* reader) {
    // They all took their places at once, one behind the other, so they share one bound: one that
    // did not get in by then leaves the ones behind it no chance either.
    const auto deadline = std::chrono::steady_clock::now() + instance->send_bound;
    for (auto& notice : waiting) {
        if (reader) {
            co_await wait_in_line_while_present(instance, notice, span, *reader);
        } else {
            co_await wait_in_line(instance, notice, span, deadline);
        }
    }
    waiting.clear();
}

}  // namespace tl::proxy
