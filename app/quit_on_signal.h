#pragma once
// Turns SIGINT and SIGTERM into a normal end of the Qt event loop, so that main returns and
// everything (the MIDI client with its pending note-offs included) is closed in order.
//
// The handler only writes a byte into a pipe; the main loop reads it and quits.
#include <QObject>

class QSocketNotifier;

namespace velmora {

class QuitOnSignal : public QObject {
public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace velmora
