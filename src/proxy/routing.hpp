#pragma once
// The paths by which messages reach a server or a client, and the documents the server is told
// about. Nothing here holds a lock while it waits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"
#include "proxy/instance.hpp"
#include "proxy/ws.hpp"

namespace tl::proxy {

// The text reported for a "code/get_completion" request `req` at `now_ms` (milliseconds since the
// epoch): with how long ago its "triggerTs" was, or only its id when it has none; nothing when
// the params are not an object or the trigger time is not a whole number.
std::optional<std::string> completion_report_text(const lsp::Request& req, std::int64_t now_ms);

// Each send to a server below reports a "code/get_completion" request on its way. False when the
// server's input has closed.
//
// Queues a message from a client's loop, waiting while the server's queue is full; the client's
// connection is watched meanwhile. Once the client has gone, what it sent before still goes on,
// within the instance's send_bound counted from its leaving (`reader.forward_until`, one bound for
// all of it); past that the message is dropped with a warning (false), so that the loop can end and
// the client be unregistered.
boost::asio::awaitable<bool> send_to_server_from(const std::shared_ptr<Instance>& instance, lsp::Message&& message,
                                                 const log::Span* span, ClientReader& reader);

// As send_to_server_from, for a sender that must not wait without end (the server's own dispatcher,
// the domain updates): it waits for room in the server queue at most `bound` (the instance's
// send_bound), then drops the message (false) with a warning that names it.
boost::asio::awaitable<bool> send_to_server_within(const std::shared_ptr<Instance>& instance, lsp::Message message,
                                                   const log::Span* span, std::chrono::milliseconds bound);

// The relay's own sends take the message by reference, so that on its way from the reader to
// the queue it is moved only once: a message is a few hundred bytes, and it was moved at every
// call on the way.
//
// Queues a message on a client's outbox, waiting while it is full. False when the client's writer
// has ended. A success response is reported on its way, in the caller's `span`.
boost::asio::awaitable<bool> send_to_client(const ClientEntry& client, lsp::Message&& message,
                                            const log::Span* span = nullptr);

// Records a document as open for the client; the server is told when no other client had it open.
// A didOpen that finds the server's queue full waits in line: with the client's `reader`, as long
// as the client is there (as send_to_server_from); without, within the instance's send_bound. One
// that never gets in is forgotten, so that a later didOpen of the document is sent.
boost::asio::awaitable<void> open_document(const ClientEntry& self, const std::shared_ptr<Instance>& instance,
                                           const lsp::DidOpenTextDocumentParams& params, const log::Span* span,
                                           ClientReader* reader = nullptr);

// A notice for the server that found its queue full and waits in line for room.
struct WaitingNotice {
    std::shared_ptr<PlaceInLine> line;
    std::string method;
};

// The callback for ClientTable::remove and close: queues the didClose of a document no client has
// open any more, without waiting (it runs under the table's lock). One that finds the server queue
// full takes its place in line there and then, and is kept in `waiting` for send_waiting_closes,
// which the caller runs after the table call to wait for them: all within one send_bound, or, for
// a client that is still there, as long as it is.
ClientTable::Closed queue_did_close(const std::shared_ptr<Instance>& instance, const log::Span* span,
                                    const boost::asio::any_io_executor& ex, std::vector<WaitingNotice>& waiting);
// With the client's `reader`, the notices of a client that is still there wait as long as it is
// (as send_to_server_from).
boost::asio::awaitable<void> send_waiting_closes(const std::shared_ptr<Instance>& instance,
                                                 std::vector<WaitingNotice>& waiting, const log::Span* span,
                                                 ClientReader* reader = nullptr);

}  // namespace tl::proxy
