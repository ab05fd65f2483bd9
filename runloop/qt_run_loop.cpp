// The Qt main event loop as a RunLoop.
#include <QCoreApplication>
#include <QTimer>

#include "runloop/run_loop.h"

namespace velmora::runloop {

namespace {

// A single-shot precise QTimer re-armed for each due time. Qt counts in whole milliseconds, so
// the wait is rounded up; a wake-up that still comes early by more than a millisecond waits again.
class QtAlarm final : public Alarm {
public:
    explicit QtAlarm(std::function<void()> action)
        : action_(std::make_shared<std::function<void()>>(std::move(action))), timer_(new QTimer) {
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, [this] { onTimeout(); });
    }

    ~QtAlarm() override {
        *alive_ = false;
        timer_->disconnect();
        timer_->stop();
        // Destroyed from inside our own timeout (a timer dropped during its firing): the QTimer
        // is still emitting, so Qt deletes it once control is back in the event loop.
        if (firing_)
            timer_->deleteLater();
        else
            delete timer_;
    }

    void setAt(Clock::time_point due) override {
        due_ = due;
        arm();
    }

    void cancel() override { timer_->stop(); }

private:
    void arm() {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(due_ - Clock::now());
        timer_->start(ms.count() > 0 ? ms : std::chrono::milliseconds(0));
    }

    void onTimeout() {
        if (Clock::now() + std::chrono::milliseconds(1) < due_) {
            arm();
            return;
        }
        // The action may re-arm, cancel or destroy this alarm: run it from a copy of its handle
        // and touch nothing of the alarm afterwards.
        firing_ = true;
        auto action = action_;
        auto alive = alive_;
        (*action)();
        if (*alive) firing_ = false;
    }

    std::shared_ptr<std::function<void()>> action_;
    QTimer* timer_;
    Clock::time_point due_{};
    bool firing_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class QtRunLoop final : public RunLoop {
public:
    Clock::time_point now() const override { return Clock::now(); }
    std::unique_ptr<Alarm> createAlarm(std::function<void()> action) override {
        return std::make_unique<QtAlarm>(std::move(action));
    }
};

}  // namespace

RunLoop& qtRunLoop() {
    // Never destroyed: timers still scheduled at exit must not touch Qt after the application
    // object is gone. It stays reachable, so leak checkers see nothing lost.
    static QtRunLoop* loop = new QtRunLoop;
    return *loop;
}

}  // namespace velmora::runloop
