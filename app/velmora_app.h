#pragma once
// The application: one window showing the main view.
#include "toolkit/app.h"
#include "view/content_view.h"

namespace velmora {

struct velmoraApp {
    toolkit::WindowGroup body() const {
        return toolkit::WindowGroup([] { return ContentView(); });
    }
};

}  // namespace velmora
