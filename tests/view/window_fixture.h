#pragma once
// The main window on real widgets (offscreen), with the real engine on a virtual main loop and
// the in-process loopback MIDI graph, so a test can tell the step clock's tempo from when the
// first strike comes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/voices.h"
#include "tests/support/loopback_backend.h"
#include "runloop/run_loop.h"
#include "tests/support/loopback_engine.h"
#include "toolkit/host.h"
#include "view/content_view.h"
#include "probe.h"

namespace velmora {

namespace viewtest {

using namespace std::chrono_literals;

using testsupport::synthPort;

inline const std::shared_ptr<midilayer::LoopbackBackend>& graph() { return testsupport::loopbackGraph(); }

inline std::string cellName(std::size_t voice, int step) {
    return std::string(voices[voice].key) + std::to_string(step);
}

inline std::string patternKey(std::size_t voice, int step) {
    return std::string(voices[voice].prefix) + std::to_string(step);
}

class WindowTest : public ::testing::Test {
protected:
    runloop::VirtualRunLoop loop;
    runloop::ScopedMainRunLoop installed{loop};
    ContentView view;
    std::unique_ptr<toolkit::Host> host;

    void SetUp() override {
        ASSERT_TRUE(testsupport::resetEngine(testsupport::ParkedTimer::cancel)) << synthPort << " not found";
        for (std::size_t v = 0; v < voices.size(); ++v)
            for (int s = 1; s <= 16; ++s) strikechange(cellName(v, s), initialCellValue(voices[v].key, s));
        host = std::make_unique<toolkit::Host>([v = view] { return v.body(); }, "velmora");
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host->window()));
    }

    void TearDown() override {
        host.reset();
        transport("Stop", 120);
        mytimer()->invalidate();
    }

    QWidget* window() const { return host->window(); }

    template <class W = QWidget>
    W* widget(const std::string& name) const {
        auto* w = window()->findChild<W*>(QString::fromStdString(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    QPoint centreOf(const std::string& name) const {
        QWidget* w = widget(name);
        return w->mapTo(window(), w->rect().center());
    }

    // A click where a user would click: whatever widget stands at that point takes it.
    void clickAt(QPoint pos) const {
        QWidget* target = window()->childAt(pos);
        if (!target) target = window();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window(), pos));
    }
    void click(const std::string& name) const { clickAt(centreOf(name)); }

    // Lets the queued evaluation (and what its change handlers queue) run.
    static void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

    // The colour drawn behind a cell: the background that fills the padded button.
    toolkit::Color shownColor(const std::string& cell) const {
        const QColor c = widget(cell)->parentWidget()->parentWidget()->palette().color(QPalette::Window);
        if (c == QColor(Qt::red)) return toolkit::Color::red;
        if (c == QColor(Qt::yellow)) return toolkit::Color::yellow;
        EXPECT_EQ(c, QColor(Qt::white)) << cell;
        return toolkit::Color::white;
    }

    bool visible(const std::string& name) const { return widget(name)->isVisible(); }

    // Replaces the BPM field's text and commits it with Return.
    void enterTempo(const char* text) const {
        auto* field = widget<QLineEdit>("BPM");
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        settle();
    }

    std::size_t notesSent() const { return graph()->sent().size(); }
};

}  // namespace viewtest
}  // namespace velmora
