#include <QCoreApplication>

#include "app/quit_on_signal.h"
#include "app/velmora_app.h"

namespace {
// Installed as soon as the application object exists, before the window is shown.
void quitOnSignals() { new velmora::QuitOnSignal(QCoreApplication::instance()); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(quitOnSignals)

int main(int, char**) {
    velmora::toolkit::runApp<velmora::velmoraApp>();
    return 0;
}
