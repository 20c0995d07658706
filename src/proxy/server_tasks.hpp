#pragma once
// The tasks that serve one server child's standard streams.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "core/async.hpp"
#include "core/log.hpp"
#include "protocol/framing.hpp"
#include "protocol/message.hpp"

namespace tl::proxy {

struct Instance;

using ServerReader = lsp::LspMessageReader<boost::asio::readable_pipe>;
using ServerWriter = lsp::LspMessageWriter<boost::asio::writable_pipe>;

// Reads the server's messages and routes each to the clients of the instance.
boost::asio::awaitable<void> stdout_dispatch_task(ServerReader reader, std::shared_ptr<Instance> instance);
// Writes the instance's queued messages to the server's standard input. A server whose input can
// no longer be written is ended through the instance's close notification.
boost::asio::awaitable<void> stdin_writer_task(ServerWriter writer, Receiver<lsp::Message> queue,
                                               std::weak_ptr<Instance> instance, log::SpanPtr span);
// Copies the server's standard error into the log, line by line.
boost::asio::awaitable<void> stderr_reader_task(boost::asio::readable_pipe stderr_pipe, log::SpanPtr span);

}  // namespace tl::proxy
