#include "toolkit/app.h"

#include <QApplication>
#include <cerrno>

#include "toolkit/host.h"

namespace velmora::toolkit {

int runApplication(const std::function<WindowGroup()>& scene) {
    // The program takes no arguments: Qt gets only the program's name, so options on the command
    // line change nothing.
    static char name[256];
    snprintf(name, sizeof name, "%s", program_invocation_short_name);
    static char* argv[] = {name, nullptr};
    static int argc = 1;
    QApplication application(argc, argv);

    WindowGroup group = scene();
    Host host(group.contentBody(), QCoreApplication::applicationName());
    host.show();
    return QApplication::exec();
}

}  // namespace velmora::toolkit
