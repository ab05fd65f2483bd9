#pragma once
// View state: a handle to a storage cell that outlives any one evaluation of a view's body.
//
// Copies of a State share its cell, so a view value can be copied freely into actions and every
// copy reads what any other copy wrote. A write that changes the stored value tells the hosts
// that something they show may be stale; each host then evaluates its body once, later, on the
// event loop (never inside the action that wrote).
#include <concepts>
#include <functional>
#include <memory>
#include <utility>

namespace velmora::toolkit {

namespace detail {
// Called after every write that changed a stored value.
void notifyStateChanged();
}  // namespace detail

// Hosts subscribe to hear about writes. Main thread only.
class StateObserver {
public:
    StateObserver();
    virtual ~StateObserver();
    StateObserver(const StateObserver&) = delete;
    StateObserver& operator=(const StateObserver&) = delete;
    virtual void stateChanged() = 0;
};

template <class T>
class Binding;

template <class T>
class State {
public:
    explicit State(T initial) : cell_(std::make_shared<T>(std::move(initial))) {}

    T get() const { return *cell_; }

    // const: a write changes the shared cell, never the handle, so it works through any copy.
    void set(T value) const {
        bool changed = true;
        if constexpr (std::equality_comparable<T>) changed = !(*cell_ == value);
        *cell_ = std::move(value);
        if (changed) detail::notifyStateChanged();
    }

    // In-place update, guard form: reads once now, writes back once when the guard ends,
    // also when it ends by an exception.
    class Update {
    public:
        explicit Update(const State& state) : state_(state), scratch_(state.get()) {}
        ~Update() { state_.set(std::move(scratch_)); }
        Update(const Update&) = delete;
        Update& operator=(const Update&) = delete;
        T& operator*() { return scratch_; }
        T* operator->() { return &scratch_; }

    private:
        State state_;
        T scratch_;
    };

    Update update() const { return Update(*this); }

    // In-place update, callback form: the change runs on a scratch copy that is written back
    // whether the change returns or throws.
    template <class F>
    void modify(F&& change) const {
        Update u(*this);
        std::forward<F>(change)(*u);
    }

    Binding<T> binding() const;

    // Two handles are the same state when they share the cell.
    bool sharesStorageWith(const State& other) const { return cell_ == other.cell_; }

private:
    std::shared_ptr<T> cell_;
};

// A two-way connection to some stored value: read it, write it.
template <class T>
class Binding {
public:
    Binding() = default;
    Binding(std::function<T()> get, std::function<void(T)> set)
        : get_(std::move(get)), set_(std::move(set)) {}

    explicit operator bool() const { return static_cast<bool>(get_); }
    T get() const { return get_(); }
    void set(T value) const { set_(std::move(value)); }

private:
    std::function<T()> get_;
    std::function<void(T)> set_;
};

template <class T>
Binding<T> State<T>::binding() const {
    State copy = *this;
    return Binding<T>([copy] { return copy.get(); }, [copy](T v) { copy.set(std::move(v)); });
}

}  // namespace velmora::toolkit
