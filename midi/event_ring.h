#pragma once
// A single-producer, single-consumer ring of fixed-size items: the main thread writes, the
// output callback reads. A write of several items is published by one store of the write index,
// so the reader sees the whole write or none of it.
//
// Not jack_ringbuffer: Debian 12's libjack (1.9.21) updates that ring's indices without memory
// fences, so on a weakly ordered CPU (arm64) the reader can see an index before the data behind
// it. Atomic indices with release and acquire order give the needed ordering everywhere, and
// ThreadSanitizer understands them.
#include <atomic>
#include <cstddef>
#include <memory>

namespace velmora::midilayer {

template <class T>
class EventRing {
public:
    explicit EventRing(std::size_t capacity)
        : capacity_(capacity > 0 ? capacity : 1), items_(std::make_unique<T[]>(capacity_)) {}

    std::size_t capacity() const { return capacity_; }

    // Writer side: items that fit now (more may by the time they are written, never fewer).
    std::size_t writeSpace() const {
        return capacity_ - (tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire));
    }

    // All n items, or none when they do not fit.
    bool write(const T* items, std::size_t n) {
        if (n > writeSpace()) return false;
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < n; ++i) items_[(tail + i) % capacity_] = items[i];
        tail_.store(tail + n, std::memory_order_release);
        return true;
    }

    // Reader side: the next item, if there is one.
    bool read(T& item) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        item = items_[head % capacity_];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    const std::size_t capacity_;
    std::unique_ptr<T[]> items_;
    alignas(64) std::atomic<std::size_t> head_{0};  // items read, ever
    alignas(64) std::atomic<std::size_t> tail_{0};  // items written, ever
};

}  // namespace velmora::midilayer
