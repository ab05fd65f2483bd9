#include "toolkit/state.h"

#include <algorithm>
#include <vector>

namespace velmora::toolkit {

namespace {
std::vector<StateObserver*>& observers() {
    static std::vector<StateObserver*> list;
    return list;
}
}  // namespace

StateObserver::StateObserver() { observers().push_back(this); }

StateObserver::~StateObserver() {
    auto& list = observers();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void detail::notifyStateChanged() {
    // Copy: an observer may come or go while we call round.
    auto list = observers();
    for (auto* o : list) o->stateChanged();
}

}  // namespace velmora::toolkit
