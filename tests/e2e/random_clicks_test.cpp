// Ten thousand random clicks on the cells, PLAY, STOP and MIDI with the clock at 15000 BPM:
// afterwards every cell shows what the engine holds, and every note that sounded was released.
// Real widgets clicked with QTest (xdotool would take minutes), a real JACK peer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <random>

#include "engine/engine.h"
#include "tests/e2e/program_harness.h"
#include "toolkit/host.h"
#include "view/content_view.h"

using velmora::ContentView;
using velmora::testsupport::JackWithRecorder;
using velmora::testsupport::RecordingClient;

namespace {

constexpr const char* kVoices[] = {"bass", "snare", "hihat", "openhat", "hitom", "tom", "cymbal", "ride"};
constexpr const char* kPrefixes[] = {"b", "s", "h", "o", "ht", "t", "c", "r"};

QColor drawnColour(QWidget* cell) {
    for (QWidget* w = cell->parentWidget(); w; w = w->parentWidget())
        if (w->autoFillBackground()) return w->palette().color(QPalette::Window);
    return {};
}

QColor colourFor(std::int64_t value) {
    return value == 1 ? QColor(Qt::red) : value == 2 ? QColor(Qt::yellow) : QColor(Qt::white);
}

}  // namespace

TEST(RandomClicks, CellsMatchThePatternAndNoNoteHangs) {
    JackWithRecorder jack;
    ASSERT_TRUE(jack.ready()) << jack.problem();
    RecordingClient& recorder = *jack.recorder;

    ContentView view;
    velmora::toolkit::Host host([view] { return view.body(); }, "velmora");
    host.show();
    QWidget* window = host.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    std::vector<QPushButton*> targets;
    for (const char* name : {"PLAY", "STOP", "MIDI"}) targets.push_back(window->findChild<QPushButton*>(name));
    for (const char* voice : kVoices)
        for (int step = 1; step <= 16; ++step)
            targets.push_back(window->findChild<QPushButton*>(QString("%1%2").arg(voice).arg(step)));
    for (auto* t : targets) ASSERT_NE(t, nullptr);
    auto* bpm = window->findChild<QLineEdit*>("BPM");
    ASSERT_NE(bpm, nullptr);

    bpm->setFocus();
    bpm->selectAll();
    QTest::keyClicks(bpm, "15000");
    QTest::keyClick(bpm, Qt::Key_Return);
    QCoreApplication::processEvents();
    ASSERT_EQ(bpm->text(), "15000");

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, targets.size() - 1);
    for (int i = 0; i < 10000; ++i) {
        QPushButton* target = targets[pick(random)];
        // A hidden button keeps its place but takes no click: a user's click there hits nothing.
        if (target->isVisible()) QTest::mouseClick(target, Qt::LeftButton);
        QCoreApplication::processEvents();
        if (i % 64 == 0) recorder.events();  // keep the recorder's ring from filling
    }
    if (targets[1]->isVisible()) QTest::mouseClick(targets[1], Qt::LeftButton);  // STOP
    QCoreApplication::processEvents();
    ASSERT_FALSE(targets[1]->isVisible());

    auto& pattern = velmora::pattern();
    for (std::size_t v = 0; v < 8; ++v) {
        for (int step = 1; step <= 16; ++step) {
            const auto& cell = ContentView::cell(v, step);
            const auto value = (view.*(cell.value)).get();
            const std::string key = kPrefixes[v] + std::to_string(step);
            ASSERT_TRUE(value.has_value()) << cell.name;
            EXPECT_EQ(pattern[key], std::to_string(*value)) << cell.name;
            EXPECT_EQ(drawnColour(targets[3 + v * 16 + step - 1]), colourFor(*value)) << cell.name;
        }
    }

    const auto events = velmora::e2e::waitForSilence(recorder);
    const auto b = velmora::e2e::balance(events);
    // A server that misses cycles under load may lose a cycle's events on their way to the
    // recorder: a release whose note-on was lost there is no hanging note. A note never
    // released always is.
    const auto xruns = velmora::midi()->timing().clock.xruns;
    if (xruns == 0) {
        EXPECT_EQ(b.noteOns, b.noteOffs);
    }
    std::size_t shown = 0;
    for (const auto& problem : b.problems) {
        const bool lostOnTheWay = xruns > 0 && problem.find("without note-on") != std::string::npos;
        if (lostOnTheWay) {
            std::printf("after %llu xruns: %s\n", static_cast<unsigned long long>(xruns), problem.c_str());
        } else if (shown++ < 20) {
            ADD_FAILURE() << problem;
        }
    }
    EXPECT_EQ(recorder.overruns(), 0u);
    std::printf("note-ons %zu, note-offs %zu, dropped by the MIDI layer %llu, late %llu\n", b.noteOns,
                b.noteOffs, static_cast<unsigned long long>(velmora::midi()->droppedEvents()),
                static_cast<unsigned long long>(velmora::midi()->lateEvents()));
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
