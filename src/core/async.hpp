#pragma once
// Small asynchronous primitives for coroutines on a multi-threaded io_context:
//   Channel      bounded multi-producer queue (Sender / Receiver handles)
//   AsyncMutex   first-come-first-served mutex around a value, may be held across waits
//   Notify       wake-one notification that stores one permit
//   CallOff      one-shot signal that calls off a wait in progress
//   PlaceInLine  a send that waits in a full queue's line while its sender goes on
//
// Each waits by parking its completion handler; a handler is always resumed through its own
// executor, never inline, so no caller runs another task's code while holding a lock. The fast
// paths (an item ready, a free mutex, a stored permit) complete without suspending.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fifo.hpp"

namespace tl {

namespace detail {

// A waiting operation's completion handler together with the executor it must resume on.
template <class Signature>
struct Parked {
    // Not for Parked itself: a queue that moves its items must move the handler, never wrap it.
    template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Parked>>>
    explicit Parked(Handler&& h)
        : executor(boost::asio::get_associated_executor(h)), handler(std::forward<Handler>(h)) {}
    Parked(Parked&&) noexcept = default;
    // The handler's own move assignment wraps its source instead of taking it over (and so recurses
    // without end); it is moved by construction and swap instead.
    Parked& operator=(Parked&& other) noexcept {
        executor = std::move(other.executor);
        boost::asio::any_completion_handler<Signature> taken(std::move(other.handler));
        handler.swap(taken);
        return *this;
    }

    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<Signature> handler;
};

// Resumes a parked handler on its own executor, never inline. It is deferred rather than posted:
// the caller is about to suspend or finish, so the woken task runs next on this same thread
// instead of waking another one (a hand-off between two tasks costs no thread switch).
template <class Signature, class... Args>
void resume(Parked<Signature>&& p, Args&&... args) {
    auto ex = std::move(p.executor);
    boost::asio::defer(ex, [h = std::move(p.handler), ... a = std::forward<Args>(args)]() mutable {
        std::move(h)(std::move(a)...);
    });
}

// Resumes a parked handler at once when its executor runs on this thread (the caller then runs the
// woken task up to its next wait before going on), and otherwise like resume.
template <class Signature, class... Args>
void resume_here(Parked<Signature>&& p, Args&&... args) {
    auto ex = std::move(p.executor);
    boost::asio::dispatch(ex, [h = std::move(p.handler), ... a = std::forward<Args>(args)]() mutable {
        std::move(h)(std::move(a)...);
    });
}

// Resumes a handler that was never parked.
template <class Handler, class... Args>
void resume(Handler&& h, Args&&... args) {
    auto ex = boost::asio::get_associated_executor(h);
    boost::asio::defer(ex, [h = std::forward<Handler>(h), ... a = std::forward<Args>(args)]() mutable {
        std::move(h)(std::move(a)...);
    });
}

}  // namespace detail

// A one-shot signal that calls off a wait. Whoever waits registers how to stop (arm); fire() runs
// that once. A fire() that comes before the wait is armed makes arm() refuse, so the waiter can
// give up at once; one that comes after disarm() has nothing left to stop.
class CallOff {
public:
    void fire() {
        std::function<void()> stop;
        {
            std::lock_guard lk(mutex_);
            if (fired_) return;
            fired_ = true;
            stop = std::move(stop_);
        }
        if (stop) stop();
    }
    [[nodiscard]] bool fired() const {
        std::lock_guard lk(mutex_);
        return fired_;
    }
    // Registers how to stop the wait; false (and nothing kept) when fire() came first.
    bool arm(std::function<void()> stop) {
        std::lock_guard lk(mutex_);
        if (fired_) return false;
        stop_ = std::move(stop);
        return true;
    }
    void disarm() {
        std::function<void()> drop;
        std::lock_guard lk(mutex_);
        drop = std::move(stop_);
    }

private:
    mutable std::mutex mutex_;
    bool fired_ = false;
    std::function<void()> stop_;
};

template <class T>
class Sender;
template <class T>
class Receiver;

// Wakes one waiter; when nobody waits, one permit is stored for the next waiter.
class Notify {
public:
    void notify_one() {
        std::unique_lock lk(mutex_);
        if (waiters_.empty()) {
            permit_ = true;
            return;
        }
        auto h = std::move(waiters_.front());
        waiters_.pop_front();
        lk.unlock();
        detail::resume(std::move(h));
    }

    boost::asio::awaitable<void> notified() {
        if (take_permit()) co_return;
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                std::unique_lock lk(mutex_);
                if (permit_) {
                    permit_ = false;
                    lk.unlock();
                    detail::resume(std::move(handler));
                    return;
                }
                waiters_.emplace_back(std::move(handler));
            },
            boost::asio::use_awaitable);
    }

private:
    bool take_permit() {
        std::lock_guard lk(mutex_);
        return std::exchange(permit_, false);
    }

    std::mutex mutex_;
    bool permit_ = false;
    Fifo<detail::Parked<void()>> waiters_;
};

// A value that took its place in line among a full queue's waiting senders without waiting
// itself (Sender::line_up); outcome() tells later whether it got in. It is for a caller that must
// decide the order of the queue under a lock of its own, where it cannot wait.
class PlaceInLine {
public:
    // True once the value is in the queue; false when the receiver went or the place was given up.
    boost::asio::awaitable<bool> outcome() {
        co_await done_.notified();
        std::lock_guard lk(mutex_);
        co_return result_.value_or(false);
    }
    // Leaves the line: a value still waiting is dropped (outcome false); one already let in stays.
    void give_up() { leave_.fire(); }

private:
    template <class>
    friend class Sender;
    void finish(bool in) {
        {
            std::lock_guard lk(mutex_);
            if (result_) return;
            result_ = in;
        }
        leave_.disarm();
        done_.notify_one();
    }

    std::mutex mutex_;
    std::optional<bool> result_;
    // Armed by line_up with the withdrawal of the waiting value.
    CallOff leave_;
    Notify done_;
};

// A bound on the bytes a queue holds, besides its count of items: `weigh` tells what one item
// costs. A queue with nothing in it takes any one item, however heavy, and one that is at most half
// full takes an item heavier than half the budget: it holds at most the budget and one item.
template <class T>
struct ByteBound {
    std::size_t budget = 0;
    std::size_t (*weigh)(const T&) = nullptr;
};

template <class T>
struct ChannelState {
    ChannelState(std::size_t cap, ByteBound<T> bound) : capacity(cap), byte_bound(bound) {}

    struct BlockedSender {
        T value;
        detail::Parked<void(bool)> handler;
        // Names a send that may be called off; 0 for one that may not.
        std::uint64_t ticket = 0;
        std::size_t weight = 0;
    };

    [[nodiscard]] std::size_t weight(const T& value) const {
        return byte_bound.weigh ? byte_bound.weigh(value) : 0;
    }
    [[nodiscard]] bool has_room_for(std::size_t w) const {
        if (items.size() >= capacity) return false;
        if (items.empty() || !byte_bound.weigh) return true;
        // An item heavier than half the budget gets in once the queue is no more than half full, so
        // that it does not wait for a queue that a steady stream of small items never empties.
        return bytes + std::min(w, byte_bound.budget / 2) <= byte_bound.budget;
    }
    void push(T&& value, std::size_t w) {
        items.push_back({std::move(value), w});
        bytes += w;
    }
    T pop() {
        bytes -= items.front().weight;
        T value(std::move(items.front().value));
        items.pop_front();
        return value;
    }

    std::mutex mutex;
    std::size_t capacity;
    ByteBound<T> byte_bound;
    // A queued item with the weight it was let in with, which is what it gives back on its way out.
    struct Queued {
        T value;
        std::size_t weight = 0;
    };

    // The weight of what `items` holds.
    std::size_t bytes = 0;
    Fifo<Queued> items;
    Fifo<BlockedSender> blocked;
    std::optional<detail::Parked<void(std::optional<T>)>> waiting_receiver;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::uint64_t next_ticket = 1;

    // Delivers `value` without waiting when it can: straight to a receiver that waits (the queue is
    // then empty), or into the queue when it has room and no sender waits before this one. Every
    // send path goes through here, also the one that re-checks under the lock after finding the
    // queue full: the receiver may have emptied the queue and parked in between, and a value queued
    // past a parked receiver would wait for the next send and then arrive after it. Unlocks `lock`
    // when it delivered.
    bool hand_over_or_queue(T& value, std::size_t w, std::unique_lock<std::mutex>& lock, bool run_here = false) {
        if (waiting_receiver) {
            auto h = std::move(*waiting_receiver);
            waiting_receiver.reset();
            lock.unlock();
            if (run_here) {
                detail::resume_here(std::move(h), std::optional<T>(std::move(value)));
            } else {
                detail::resume(std::move(h), std::optional<T>(std::move(value)));
            }
            return true;
        }
        if (blocked.empty() && has_room_for(w)) {
            push(std::move(value), w);
            lock.unlock();
            return true;
        }
        return false;
    }

    // Lets a waiting send go with "not sent"; nothing happens once it was let in.
    void withdraw(std::uint64_t ticket) {
        std::unique_lock lock(mutex);
        for (auto it = blocked.begin(); it != blocked.end(); ++it) {
            if (it->ticket != ticket) continue;
            auto handler = std::move(it->handler);
            blocked.erase(it);
            lock.unlock();
            detail::resume(std::move(handler), false);
            return;
        }
    }
};

// Creates a bounded queue of at most `capacity` items and, with a byte bound, at most its budget
// in weight. Senders wait while it is full and fail once the receiver is gone; the receiver sees
// "closed" (nullopt) once every sender handle is gone and the queue is empty.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, ByteBound<T> bound = {});

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard lock(st_->mutex);
            ++st_->senders;
        }
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, waiting while the queue is full. False when the receiver is gone (the value
    // is dropped).
    boost::asio::awaitable<bool> send(T value) const { return send_with(std::move(value), nullptr); }

    // As send, but `call_off` can end the wait for room: the value is then dropped and the result
    // is false. Only the waiting costs anything extra; a send that finds room is the plain one.
    boost::asio::awaitable<bool> send(T value, CallOff& call_off) const {
        return send_with(std::move(value), &call_off);
    }

    enum class TrySend { Sent, Full, Closed };
    // Queues `value` only if there is room now.
    TrySend try_send(T value) const { return try_send_keep(value); }
    // As try_send, but `value` is left as it was when the queue is full.
    TrySend try_send_keep(T& value) const {
        if (!st_) return TrySend::Closed;
        auto done = send_now(st_.get(), value, st_->weight(value));
        if (!done) return TrySend::Full;
        return *done ? TrySend::Sent : TrySend::Closed;
    }

    // As try_send_keep, but a receiver that waits on this thread takes `value` at once: it runs up
    // to its next wait before this call returns. That spares the hand-off a turn of the scheduler,
    // which is what a message on its way through the proxy pays at each hand-off otherwise. Only
    // for a caller that holds no lock and whose receiver sends nothing back on its way.
    TrySend try_hand_over(T& value) const {
        if (!st_) return TrySend::Closed;
        auto done = send_now(st_.get(), value, st_->weight(value), true);
        if (!done) return TrySend::Full;
        return *done ? TrySend::Sent : TrySend::Closed;
    }

    // As try_send_keep, but a value that finds the queue full is not left to the caller: it takes
    // its place in line behind the senders already waiting, at once, and `line` learns later whether
    // it got in. Full is then the answer and `value` is taken. `ex` is where the outcome is told.
    TrySend line_up(T& value, const std::shared_ptr<PlaceInLine>& line, const boost::asio::any_io_executor& ex) const {
        if (!st_) return TrySend::Closed;
        const std::size_t w = st_->weight(value);
        std::unique_lock lock(st_->mutex);
        if (!st_->receiver_alive) return TrySend::Closed;
        if (st_->hand_over_or_queue(value, w, lock)) return TrySend::Sent;
        const std::uint64_t ticket = st_->next_ticket++;
        // A fresh place: nothing has given it up yet, so the arming holds.
        (void)line->leave_.arm([state = std::weak_ptr<ChannelState<T>>(st_), ticket] {
            if (auto st = state.lock()) st->withdraw(ticket);
        });
        auto told = boost::asio::bind_executor(ex, [line](bool in) { line->finish(in); });
        st_->blocked.push_back({std::move(value), detail::Parked<void(bool)>(std::move(told)), ticket, w});
        return TrySend::Full;
    }

    [[nodiscard]] bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lock(st_->mutex);
        return !st_->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t, ByteBound<T>);
    explicit Sender(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}

    // Both sends: `off`, when given, can call off the wait for room.
    boost::asio::awaitable<bool> send_with(T value, CallOff* off) const {
        std::shared_ptr<ChannelState<T>> st = st_;
        const std::size_t w = st ? st->weight(value) : 0;
        std::optional<bool> done = send_now(st.get(), value, w);
        if (done) co_return *done;
        if (off && off->fired()) co_return false;
        // The initiation captures only plain pointers: `st` in this frame keeps the state alive, and
        // a capture with a destructor inside a co_await expression is mishandled by some compilers.
        std::shared_ptr<ChannelState<T>>* state = &st;
        T* pending = &value;
        bool ok = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
            [state, pending, off, w](auto handler) {
                auto* st = state->get();
                auto& value = *pending;
                std::unique_lock lock(st->mutex);
                if (!st->receiver_alive) {
                    lock.unlock();
                    detail::resume(std::move(handler), false);
                    return;
                }
                if (st->hand_over_or_queue(value, w, lock)) {
                    detail::resume(std::move(handler), true);
                    return;
                }
                // Only a send that may be called off needs a name to be withdrawn by. It is armed
                // before the send is queued: once queued, a receiver on another thread may let it in
                // and the sending coroutine may finish, taking this initiation's captures, `off`
                // and the frame's `st` with it, so nothing of them is touched after the push.
                std::uint64_t ticket = 0;
                if (off) {
                    ticket = st->next_ticket++;
                    std::shared_ptr<ChannelState<T>> keep = *state;
                    // A fire() that runs its stop before the push finds nothing to withdraw and
                    // leaves the send waiting, so the lock is held until the send is queued; the
                    // stop takes it after fire() has let go of the call-off's own lock.
                    if (!off->arm([keep, ticket] { keep->withdraw(ticket); })) {
                        lock.unlock();
                        detail::resume(std::move(handler), false);
                        return;
                    }
                }
                st->blocked.push_back({std::move(value), detail::Parked<void(bool)>(std::move(handler)), ticket, w});
            },
            boost::asio::use_awaitable);
        if (off) off->disarm();
        co_return ok;
    }

    // Delivers without waiting when possible: true when delivered, false when the receiver is gone,
    // nullopt when the caller must wait for room (`value` is then untouched).
    static std::optional<bool> send_now(ChannelState<T>* st, T& value, std::size_t w, bool run_here = false) {
        if (!st) return false;
        std::unique_lock lock(st->mutex);
        if (!st->receiver_alive) return false;
        if (st->hand_over_or_queue(value, w, lock, run_here)) return true;
        return std::nullopt;
    }

    void release() {
        if (!st_) return;
        std::optional<detail::Parked<void(std::optional<T>)>> wake;
        {
            std::lock_guard lock(st_->mutex);
            if (--st_->senders == 0 && st_->items.empty() && st_->waiting_receiver) {
                wake = std::move(st_->waiting_receiver);
                st_->waiting_receiver.reset();
            }
        }
        if (wake) detail::resume(std::move(*wake), std::optional<T>());
        st_.reset();
    }

    std::shared_ptr<ChannelState<T>> st_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        st_ = std::move(o.st_);
        waited_ = o.waited_;
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item, waiting for one; nullopt once every sender is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> recv() {
        std::shared_ptr<ChannelState<T>> st = st_;
        if (!st) co_return std::nullopt;
        bool closed = false;
        std::optional<T> v = take_now(closed);
        waited_ = !v && !closed;
        if (!waited_) co_return v;
        std::optional<T> got = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                                    void(std::optional<T>)>(
            [this](auto handler) {
                auto* st = st_.get();
                std::unique_lock lock(st->mutex);
                if (auto v = take_locked(lock)) {
                    detail::resume(std::move(handler), std::move(v));
                    return;
                }
                if (st->senders == 0) {
                    lock.unlock();
                    detail::resume(std::move(handler), std::optional<T>());
                    return;
                }
                st->waiting_receiver.emplace(std::move(handler));
            },
            boost::asio::use_awaitable);
        co_return got;
    }

    // Whether the last recv() found nothing queued and had to wait for an item.
    [[nodiscard]] bool waited() const { return waited_; }

    // Whether a recv() waits for an item now: nothing is queued, and no item is on its way to it.
    [[nodiscard]] bool idle() const {
        if (!st_) return true;
        std::lock_guard lock(st_->mutex);
        return st_->waiting_receiver.has_value();
    }
    // How many items are queued, the senders waiting for room included.
    [[nodiscard]] std::size_t pending() const {
        if (!st_) return 0;
        std::lock_guard lock(st_->mutex);
        return st_->items.size() + st_->blocked.size();
    }

    // The next item if one is queued now; never waits.
    std::optional<T> try_recv() {
        if (!st_) return std::nullopt;
        std::unique_lock lock(st_->mutex);
        return take_locked(lock);
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t, ByteBound<T>);
    explicit Receiver(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}

    std::optional<T> take_now(bool& closed) {
        std::unique_lock lock(st_->mutex);
        if (auto v = take_locked(lock)) return v;
        closed = st_->senders == 0;
        return std::nullopt;
    }

    // Takes the front item and lets the first blocked sender in; unlocks `lock` when it succeeds.
    std::optional<T> take_locked(std::unique_lock<std::mutex>& lock) {
        auto& st = *st_;
        if (st.items.empty()) {
            if (st.blocked.empty()) return std::nullopt;
            // Capacity zero is not used, but a blocked sender with an empty queue hands over directly.
            auto b = std::move(st.blocked.front());
            st.blocked.pop_front();
            lock.unlock();
            detail::resume(std::move(b.handler), true);
            return std::optional<T>(std::move(b.value));
        }
        std::optional<T> v(st.pop());
        if (!st.blocked.empty() && st.has_room_for(st.blocked.front().weight)) {
            auto b = std::move(st.blocked.front());
            st.blocked.pop_front();
            st.push(std::move(b.value), b.weight);
            lock.unlock();
            detail::resume(std::move(b.handler), true);
        } else {
            lock.unlock();
        }
        return v;
    }

    void close() {
        if (!st_) return;
        Fifo<typename ChannelState<T>::BlockedSender> blocked;
        Fifo<typename ChannelState<T>::Queued> items;
        {
            std::lock_guard lock(st_->mutex);
            st_->receiver_alive = false;
            blocked.swap(st_->blocked);
            items.swap(st_->items);
            st_->bytes = 0;
        }
        for (auto& b : blocked) detail::resume(std::move(b.handler), false);
        st_.reset();
    }

    std::shared_ptr<ChannelState<T>> st_;
    bool waited_ = false;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, ByteBound<T> bound) {
    auto st = std::make_shared<ChannelState<T>>(capacity, bound);
    return {Sender<T>(st), Receiver<T>(st)};
}

// A first-come-first-served asynchronous mutex around a value of type T.
template <class T>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }
        void unlock() {
            if (m_) std::exchange(m_, nullptr)->release();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_ = nullptr;
    };

    template <class... Args>
    explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock() {
        if (!try_acquire()) {
            co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
                [this](auto handler) {
                    std::unique_lock lk(mutex_);
                    if (!locked_) {
                        locked_ = true;
                        lk.unlock();
                        detail::resume(std::move(handler));
                        return;
                    }
                    waiters_.emplace_back(std::move(handler));
                },
                boost::asio::use_awaitable);
        }
        co_return Guard(this);
    }

private:
    bool try_acquire() {
        std::lock_guard lk(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    void release() {
        std::unique_lock lk(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Ownership passes straight to the first waiter, so later arrivals cannot overtake it.
        auto h = std::move(waiters_.front());
        waiters_.pop_front();
        lk.unlock();
        detail::resume(std::move(h));
    }

    std::mutex mutex_;
    bool locked_ = false;
    Fifo<detail::Parked<void()>> waiters_;
    T value_;
};

}  // namespace tl
