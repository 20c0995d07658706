#pragma once
// A first-in-first-out queue over one vector.
//
// It allocates nothing until the first push, so the many queues of an idle connection cost only
// their few words, and in steady use it reuses its storage: taking the last item rewinds it, and a
// queue that never runs empty moves its items down once half of the storage lies behind the
// front. Storage that a burst made large is given back when the queue runs empty.

#include <cstddef>
#include <utility>
#include <vector>

namespace tl {

template <class T>
class Fifo {
public:
    using iterator = typename std::vector<T>::iterator;

    [[nodiscard]] bool empty() const { return head_ == items_.size(); }
    [[nodiscard]] std::size_t size() const { return items_.size() - head_; }

    T& front() { return items_[head_]; }
    iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    iterator end() { return items_.end(); }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (head_ > 0 && head_ * 2 >= items_.size()) compact();
        return items_.emplace_back(std::forward<Args>(args)...);
    }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    // Removes the front item; take it first with std::move(front()). The moved-from item stays in
    // the storage until the queue rewinds or moves its items down.
    void pop_front() {
        if (++head_ == items_.size()) rewind();
    }

    // Removes the item at `it` (anywhere in the queue), keeping the order of the others.
    void erase(iterator it) {
        items_.erase(it);
        if (head_ == items_.size()) rewind();
    }

    void clear() {
        items_.clear();
        head_ = 0;
        release_if_large();
    }

    void swap(Fifo& other) noexcept {
        items_.swap(other.items_);
        std::swap(head_, other.head_);
    }

private:
    static constexpr std::size_t kKeptCapacity = 8;

    void compact() {
        std::size_t live = items_.size() - head_;
        for (std::size_t i = 0; i < live; ++i) items_[i] = std::move(items_[head_ + i]);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(live), items_.end());
        head_ = 0;
    }
    void rewind() {
        items_.clear();
        head_ = 0;
        release_if_large();
    }
    void release_if_large() {
        if (items_.capacity() > kKeptCapacity) std::vector<T>().swap(items_);
    }

    std::vector<T> items_;
    std::size_t head_ = 0;
};

}  // namespace tl
