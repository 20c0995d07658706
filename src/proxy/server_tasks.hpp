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

// The server's pipes while the tasks that own them run, so that they can be closed once the
// server has exited: a process the server started may hold their other ends for as long as it
// lives, and the tasks, and the instance with them, would wait for it. Used on the instance's
// thread only.
struct ServerPipes {
    boost::asio::readable_pipe* out = nullptr;
    boost::asio::writable_pipe* in = nullptr;
    boost::asio::readable_pipe* err = nullptr;
    bool closed = false;

    // Closes the pipes whose tasks still run; each of them ends at its next wait.
    void close_all();

    // Keeps `slot` pointing at `pipe` for as long as the holder lives, and closes the pipe at once
    // when the others were closed before it could be registered.
    template <class Pipe>
    class Hold {
    public:
        Hold(ServerPipes& pipes, Pipe*& slot, Pipe& pipe) : slot_(slot) {
            slot_ = &pipe;
            if (pipes.closed) pipes.close_all();
        }
        ~Hold() { slot_ = nullptr; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Pipe*& slot_;
    };
};
using ServerPipesPtr = std::shared_ptr<ServerPipes>;

// Reads the server's messages and routes each to the clients of the instance.
boost::asio::awaitable<void> stdout_dispatch_task(ServerReader reader, std::shared_ptr<Instance> instance,
                                                  ServerPipesPtr pipes);
// Writes the instance's queued messages to the server's standard input. A server whose input can
// no longer be written is ended through the instance's close notification.
boost::asio::awaitable<void> stdin_writer_task(ServerWriter writer, Receiver<lsp::Message> queue,
                                               std::weak_ptr<Instance> instance, log::SpanPtr span,
                                               ServerPipesPtr pipes);
// Copies the server's standard error into the log, line by line.
boost::asio::awaitable<void> stderr_reader_task(boost::asio::readable_pipe stderr_pipe, log::SpanPtr span,
                                                ServerPipesPtr pipes);

}  // namespace tl::proxy
