#pragma once
// Application entry: an application type whose body gives one window group; the window group
// shows one view and evaluates its body again after every change of its state.
//
//   struct MyApp { toolkit::WindowGroup body() const { return toolkit::WindowGroup([] { return MyView(); }); } };
//   int main() { return toolkit::runApp<MyApp>(); }
#include <functional>
#include <memory>

#include "toolkit/view.h"

namespace velmora::toolkit {

class WindowGroup {
public:
    // Runs the content closure now and keeps the view it returns.
    template <class MakeContent>
    explicit WindowGroup(MakeContent&& makeContent) {
        using View = decltype(makeContent());
        auto view = std::make_shared<const View>(std::forward<MakeContent>(makeContent)());
        body_ = [view] { return view->body(); };
    }

    std::function<Node()> contentBody() const { return body_; }

private:
    std::function<Node()> body_;
};

// Makes the QApplication, takes the scene, shows its window and runs the event loop; returns
// the loop's exit code once it ends (last window closed, or QCoreApplication::quit()).
int runApplication(const std::function<WindowGroup()>& scene);

template <class AppType>
int runApp() {
    return runApplication([] {
        AppType app;
        return app.body();
    });
}

}  // namespace velmora::toolkit
