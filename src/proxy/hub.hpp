#pragma once
// Who is connected to what: the clients of each instance with their open documents, and the
// instances by key.
//
// Both owners guard their tables with a plain mutex that is held only for a lookup or an update,
// never across a wait: a caller takes a snapshot (the clients to reach, the instances to visit)
// and sends after the lock is released. A client that stops reading, or a server that stops
// answering, then holds up only those who talk to that very client or server.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"

namespace tl::proxy {

class WsConnection;
struct Instance;

// One client of an instance, registered under its TCP port. Fixed once registered.
struct ClientEntry {
    std::string workspace_root;
    // Shared by the registered entry and the client loop's copy: a client holds one.
    std::shared_ptr<const lsp::InitializeParams> init_params;
    std::optional<std::string> client_id;
    Sender<lsp::Message> outbox;
    std::uint16_t port = 0;
    // Tells two connections from the same port apart: a loop removes only its own entry.
    std::uint64_t connection = 0;
    // The client's connection, for closing it when the server has gone.
    std::weak_ptr<WsConnection> conn;
};

using ClientRef = std::shared_ptr<const ClientEntry>;
using QueueResult = Sender<lsp::Message>::TrySend;

// The clients of one instance and the documents each has open (in the server's URI form).
class ClientTable {
public:
    // For each document a client stopped having open: `closed(uri, still_open)`, where still_open
    // tells whether some other client has it open (otherwise the callback queues the didClose).
    // It runs under the table's lock, so that whether a client was the last to close a document is
    // decided in one step with the closing: it must not wait, nor use the table.
    using Closed = std::function<void(const std::string& uri, bool still_open)>;

    // Registers the entry under its port. An entry still registered there belongs to a connection
    // whose clean-up has not run yet: that entry is cleaned up first, `displaced` called for each
    // document it had open as `remove` does, and the new connection takes its place (with no open
    // documents); the old loop's clean-up then leaves the new entry alone. False, and nothing
    // registered, once the table has been cleared: its server has gone. The displaced entry, if
    // any, is given in `displaced_entry`: its connection may still be open, and with its entry gone
    // it could only be misserved (the answers to its requests would go to the new connection).
    bool add(ClientEntry entry, const Closed& displaced = {}, ClientRef* displaced_entry = nullptr);

    // Removes the entry of `connection` under `port`, calling `closed` for each document it had
    // open; false when that entry is gone or belongs to a newer connection.
    bool remove(std::uint16_t port, std::uint64_t connection, const Closed& closed);
    // Removes every entry (the server has gone) and gives them; no entry is added afterwards.
    std::vector<ClientRef> clear();

    // Snapshots, in the table's order.
    [[nodiscard]] std::vector<ClientRef> all() const;
    [[nodiscard]] ClientRef by_port(std::uint16_t port) const;
    [[nodiscard]] ClientRef first() const;
    // The first client that has `uri` open.
    [[nodiscard]] ClientRef holder_of(const std::string& uri) const;
    [[nodiscard]] std::size_t size() const;
    // Whether a client with this client id and workspace root is registered.
    [[nodiscard]] bool has(const std::string& client_id, const std::string& workspace_root) const;

    // Opening and closing documents. The server must learn of openings and closings in the order
    // the table decided them, so the notification is queued (without waiting) by the callback,
    // which runs under the table's lock. Callbacks must not wait, nor use the table.
    struct Opened {
        bool own_entry = false;        // the connection is (still) registered
        bool open_elsewhere = false;   // another client had the document open already
        QueueResult queued = QueueResult::Sent;
    };
    // Records `uri` as open for the connection. When no other client has it open, `queue_open`
    // queues the didOpen; a document whose didOpen found the queue closed is not recorded, and
    // one that found it full is recorded (so that no other client sends a second didOpen while
    // this one waits for room) until `forget` undoes it.
    Opened open(std::uint16_t port, std::uint64_t connection, const std::string& uri,
                const std::function<QueueResult()>& queue_open);
    void forget(std::uint16_t port, std::uint64_t connection, const std::string& uri);

    // Removes `uri` from the connection's open documents and calls `closed` for it; false when the
    // entry is gone.
    bool close(std::uint16_t port, std::uint64_t connection, const std::string& uri, const Closed& closed);

private:
    struct Slot {
        ClientRef entry;
        std::unordered_set<std::string> open_documents;
    };
    bool open_somewhere(const std::string& uri) const;
    Slot* own(std::uint16_t port, std::uint64_t connection);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint16_t, Slot> slots_;
    bool cleared_ = false;
};

// The instances by key string. A key whose first server is still starting has a "starting"
// entry: its other clients wait for that start while every other key goes on.
class InstanceRegistry {
public:
    class Starting;

    struct Claim {
        // The running instance, when there is one.
        std::shared_ptr<Instance> instance;
        // Otherwise: the start to wait for (another client's), or the start this caller must do.
        std::shared_ptr<Starting> starting;
        bool mine = false;
    };
    // The instance under `key`; or, when none runs, the start that is under way, or a new start
    // that the caller now owns and must end with `started` or `abandon`.
    Claim claim(const std::string& key);
    // Waits until a start owned by another caller has ended (either way).
    static boost::asio::awaitable<void> wait(std::shared_ptr<Starting> starting);
    // The owned start succeeded: the instance goes under the key, unless its server has already
    // gone (its supervisor removed the key), and the waiters wake up.
    void started(const std::string& key, const std::shared_ptr<Starting>& starting,
                 std::shared_ptr<Instance> instance);
    // The owned start failed: the key is free again, and the waiters wake up to try for themselves.
    void abandon(const std::string& key, const std::shared_ptr<Starting>& starting);

    // Removes whatever is stored under `key` (the instance's server has exited).
    void remove(const std::string& key);

    [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<Instance>>> all() const;
    [[nodiscard]] std::optional<std::string> first_key() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Instance>> instances_;
    std::unordered_map<std::string, std::shared_ptr<Starting>> starting_;
};

// A start owned by a client's set-up; abandoned unless it was handed its instance, so that
// waiters never wait for a set-up that failed or panicked.
class StartClaim {
public:
    StartClaim(std::shared_ptr<InstanceRegistry> registry, std::string key,
               std::shared_ptr<InstanceRegistry::Starting> starting)
        : registry_(std::move(registry)), key_(std::move(key)), starting_(std::move(starting)) {}
    ~StartClaim() {
        if (starting_) registry_->abandon(key_, starting_);
    }
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;

    void started(std::shared_ptr<Instance> instance) {
        registry_->started(key_, starting_, std::move(instance));
        starting_.reset();
    }

private:
    std::shared_ptr<InstanceRegistry> registry_;
    std::string key_;
    std::shared_ptr<InstanceRegistry::Starting> starting_;
};

}  // namespace tl::proxy
