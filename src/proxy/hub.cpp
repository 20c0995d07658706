#include "proxy/hub.hpp"

#include "proxy/instance.hpp"

namespace tl::proxy {

// ---- clients ---------------------------------------------------------------------------------

bool ClientTable::add(ClientEntry entry, const Closed& displaced, ClientRef* displaced_entry) {
    std::uint16_t port = entry.port;
    auto ref = std::make_shared<const ClientEntry>(std::move(entry));
    // A displaced entry's memory is given back after the lock.
    std::unordered_set<std::string> documents;
    ClientRef old;
    std::lock_guard lock(mutex_);
    if (cleared_) return false;
    Slot& slot = slots_[port];
    documents.swap(slot.open_documents);
    old = std::move(slot.entry);
    slot = Slot{std::move(ref), {}};
    // The server is told of the documents only the displaced connection had open, or they would
    // stay open there with nobody to close them.
    if (displaced) {
        for (const auto& uri : documents) displaced(uri, open_somewhere(uri));
    }
    if (displaced_entry) *displaced_entry = old;
    return true;
}

bool ClientTable::remove(std::uint16_t port, std::uint64_t connection, const Closed& closed) {
    // The entry's memory is given back after the lock.
    std::unordered_set<std::string> documents;
    ClientRef entry;
    std::lock_guard lock(mutex_);
    Slot* slot = own(port, connection);
    if (!slot) return false;
    documents.swap(slot->open_documents);
    entry = std::move(slot->entry);
    slots_.erase(port);
    for (const auto& uri : documents) closed(uri, open_somewhere(uri));
    return true;
}

std::vector<ClientRef> ClientTable::clear() {
    std::unordered_map<std::uint16_t, Slot> gone;
    {
        std::lock_guard lock(mutex_);
        cleared_ = true;
        gone.swap(slots_);
    }
    std::vector<ClientRef> out;
    out.reserve(gone.size());
    for (auto& [port, slot] : gone) out.push_back(std::move(slot.entry));
    return out;
}

std::vector<ClientRef> ClientTable::all() const {
    std::lock_guard lock(mutex_);
    std::vector<ClientRef> out;
    out.reserve(slots_.size());
    for (const auto& [port, slot] : slots_) out.push_back(slot.entry);
    return out;
}

ClientRef ClientTable::by_port(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(port);
    return it == slots_.end() ? nullptr : it->second.entry;
}

ClientRef ClientTable::first() const {
    std::lock_guard lock(mutex_);
    return slots_.empty() ? nullptr : slots_.begin()->second.entry;
}

ClientRef ClientTable::holder_of(const std::string& uri) const {
    std::lock_guard lock(mutex_);
    for (const auto& [port, slot] : slots_) {
        if (slot.open_documents.contains(uri)) return slot.entry;
    }
    return nullptr;
}

std::size_t ClientTable::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

bool ClientTable::has(const std::string& client_id, const std::string& workspace_root) const {
    std::lock_guard lock(mutex_);
    for (const auto& [port, slot] : slots_) {
        if (slot.entry->workspace_root == workspace_root && slot.entry->client_id == client_id) return true;
    }
    return false;
}

ClientTable::Opened ClientTable::open(std::uint16_t port, std::uint64_t connection, const std::string& uri,
                                      const std::function<QueueResult()>& queue_open) {
    std::lock_guard lock(mutex_);
    Opened out;
    out.open_elsewhere = open_somewhere(uri);
    Slot* slot = own(port, connection);
    if (!slot) return out;
    out.own_entry = true;
    if (!out.open_elsewhere) out.queued = queue_open();
    if (out.queued != QueueResult::Closed) slot->open_documents.insert(uri);
    return out;
}

void ClientTable::forget(std::uint16_t port, std::uint64_t connection, const std::string& uri) {
    std::lock_guard lock(mutex_);
    if (Slot* slot = own(port, connection)) slot->open_documents.erase(uri);
}

bool ClientTable::close(std::uint16_t port, std::uint64_t connection, const std::string& uri, const Closed& closed) {
    std::lock_guard lock(mutex_);
    Slot* slot = own(port, connection);
    if (!slot) return false;
    slot->open_documents.erase(uri);
    closed(uri, open_somewhere(uri));
    return true;
}

bool ClientTable::open_somewhere(const std::string& uri) const {
    for (const auto& [port, slot] : slots_) {
        if (slot.open_documents.contains(uri)) return true;
    }
    return false;
}

ClientTable::Slot* ClientTable::own(std::uint16_t port, std::uint64_t connection) {
    auto it = slots_.find(port);
    return it != slots_.end() && it->second.entry->connection == connection ? &it->second : nullptr;
}

// ---- instances -------------------------------------------------------------------------------

class InstanceRegistry::Starting {
public:
    // Wakes one waiter, which wakes the next (see wait): every waiter of the start wakes up, on
    // whichever context it runs.
    Notify done;
};

InstanceRegistry::Claim InstanceRegistry::claim(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = instances_.find(key); it != instances_.end()) return Claim{it->second, nullptr, false};
    if (auto it = starting_.find(key); it != starting_.end()) return Claim{nullptr, it->second, false};
    auto starting = std::make_shared<Starting>();
    starting_.emplace(key, starting);
    return Claim{nullptr, std::move(starting), true};
}

boost::asio::awaitable<void> InstanceRegistry::wait(std::shared_ptr<Starting> starting) {
    co_await starting->done.notified();
    starting->done.notify_one();
}

void InstanceRegistry::started(const std::string& key, const std::shared_ptr<Starting>& starting,
                               std::shared_ptr<Instance> instance) {
    {
        std::lock_guard lock(mutex_);
        auto it = starting_.find(key);
        if (it != starting_.end() && it->second == starting) {
            starting_.erase(it);
            instances_.emplace(key, std::move(instance));
        }
    }
    starting->done.notify_one();
}

void InstanceRegistry::abandon(const std::string& key, const std::shared_ptr<Starting>& starting) {
    {
        std::lock_guard lock(mutex_);
        auto it = starting_.find(key);
        if (it != starting_.end() && it->second == starting) starting_.erase(it);
    }
    starting->done.notify_one();
}

void InstanceRegistry::remove(const std::string& key) {
    std::shared_ptr<Instance> gone;
    std::lock_guard lock(mutex_);
    if (auto it = instances_.find(key); it != instances_.end()) {
        // Released after the lock: the last reference may drop the instance.
        gone = std::move(it->second);
        instances_.erase(it);
    } else {
        // A server that exits before its set-up has stored it: the start is no longer one to store.
        starting_.erase(key);
    }
}

std::vector<std::pair<std::string, std::shared_ptr<Instance>>> InstanceRegistry::all() const {
    std::lock_guard lock(mutex_);
    return {instances_.begin(), instances_.end()};
}

std::optional<std::string> InstanceRegistry::first_key() const {
    std::lock_guard lock(mutex_);
    if (instances_.empty()) return std::nullopt;
    return instances_.begin()->second->key;
}

}  // namespace tl::proxy
