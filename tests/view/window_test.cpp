// The main window as a user meets it: what it shows, and what clicks and typing do.
#include <QDir>
#include <QLabel>
#include <algorithm>
#include <map>

#include "window_fixture.h"

namespace velmora::viewtest {
namespace {

using toolkit::Color;

// Coordinates are mapped to the window before they are compared, because the widgets sit in
// different nested containers and their own positions would not share an origin.
TEST_F(WindowTest, ShowsTransportBarThenEightRowsOfSixteenCells) {
    EXPECT_TRUE(visible("PLAY"));
    EXPECT_FALSE(visible("STOP"));
    EXPECT_TRUE(visible("MIDI"));
    EXPECT_EQ(widget<QLineEdit>("BPM")->text(), "120");
    for (const char* b : {"PLAY", "STOP", "MIDI"}) EXPECT_EQ(widget<QPushButton>(b)->text(), b);

    // Transport bar: PLAY, STOP, MIDI, BPM from left to right on one line.
    const int barY = centreOf("PLAY").y();
    // Starts below any real coordinate, so PLAY passes the left-to-right check.
    int lastX = -1;
    for (const char* c : {"PLAY", "STOP", "MIDI", "BPM"}) {
        EXPECT_EQ(centreOf(c).y(), barY) << c;
        EXPECT_GT(centreOf(c).x(), lastX) << c;
        lastX = centreOf(c).x();
    }

    // Moves down as rows are checked: first the bar's centre, then the top of the last row's
    // cells, which the next label must lie below.
    int lineTop = barY;
    const int leading = widget("PLAY")->mapTo(window(), QPoint(0, 0)).x();
    EXPECT_EQ(leading, 20) << "the stack stands 20 in from the form";
    for (std::size_t v = 0; v < voices.size(); ++v) {
        auto* label = widget<QLabel>(std::string(voices[v].label));
        EXPECT_EQ(label->text().toStdString(), voices[v].label);
        const QPoint labelAt = label->mapTo(window(), QPoint(0, 0));
        EXPECT_GT(labelAt.y(), lineTop) << voices[v].label;
        EXPECT_EQ(labelAt.x(), leading) << voices[v].label;

        int cellsY = -1;
        int previousX = -1;
        // Measured once, between steps 1 and 2, then required of each later pair in the row; -1
        // means not measured yet.
        int gap = -1;
        for (int s = 1; s <= 16; ++s) {
            const std::string name = cellName(v, s);
            // The button sits in the padding's widget, and that in the background's, so two
            // parents up is the coloured rectangle that the eye sees as the cell.
            QWidget* coloured = widget(name)->parentWidget()->parentWidget();
            const QRect r(coloured->mapTo(window(), QPoint(0, 0)), coloured->size());
            // A label at y 100 with height 16 covers rows 100 to 115, so the cell may start at 116
            // but no higher.
            EXPECT_GT(r.top(), labelAt.y() + label->height() - 1) << name << " lies below its label";
            if (s == 1) {
                EXPECT_EQ(r.left(), leading) << name;
                cellsY = r.top();
            }
            EXPECT_EQ(r.top(), cellsY) << name;
            if (previousX >= 0) {
                EXPECT_GT(r.left(), previousX) << name;
                if (gap < 0) gap = r.left() - previousX;
                EXPECT_EQ(r.left() - previousX, gap) << name << ": steps 8 and 9 as close as any two";
            }
            previousX = r.left();
            EXPECT_EQ(widget<QPushButton>(name)->text(), "") << name;

            const bool on = initialCellValue(voices[v].key, s) == 1;
            EXPECT_EQ(shownColor(name), on ? Color::red : Color::white) << name;
            EXPECT_EQ(view.cell(v, s).name, name);
            // The cell table holds pointers to members, so the state is read through the test's
            // own view. That view shares its state with the copy the host shows.
            EXPECT_EQ((view.*(view.cell(v, s).value)).get(), CellValue(on ? 1 : 0)) << name;
        }
        lineTop = cellsY;
    }
    EXPECT_EQ(window()->windowTitle(), "velmora");
}

// The state of the whole grid at one moment, kept by name so that two moments can be compared map
// by map.
struct CellSnapshot {
    std::map<std::string, CellValue> values;
    std::map<std::string, Color> colours;
    std::unordered_map<std::string, std::string> entries;
};

// Colours come from the view's state, not from the screen; shownColor() covers what is drawn. The
// pattern is copied, so later clicks do not alter an earlier snapshot.
CellSnapshot snapshot(const WindowTest& t, const ContentView& view) {
    (void)t;
    CellSnapshot s;
    for (std::size_t v = 0; v < voices.size(); ++v)
        for (int step = 1; step <= 16; ++step) {
            const auto& c = ContentView::cell(v, step);
            s.values[std::string(c.name)] = (view.*(c.value)).get();
            s.colours[std::string(c.name)] = (view.*(c.color)).get();
        }
    s.entries = pattern();
    return s;
}

// The voice is an index into voices and the step counts from 1. The value and colour are those
// expected after the last click.
struct ClickCase {
    std::size_t voice;
    int step;
    int clicks;
    std::int64_t value;
    Color colour;
};

// A cell steps 0, 1, 2 and back to 0, so four clicks on ride16 give 1, 2, 0, 1. The cases share
// one window and earlier clicks stay in force, which is why each case compares against its own
// snapshot and not against the starting pattern.
TEST_F(WindowTest, ClicksStepOneCellThroughItsCycleAndNothingElse) {
    const ClickCase cases[] = {
        {0, 1, 1, 2, Color::yellow},   // bass1 starts at 1
        {6, 4, 1, 1, Color::red},      // cymbal4, row CRASH
        {5, 9, 2, 2, Color::yellow},   // tom9, first cell of LO TOM's second group
        {4, 3, 3, 0, Color::white},    // hitom3 back where it began
        {1, 11, 1, 1, Color::red},     // snare11
        {7, 16, 4, 1, Color::red},     // ride16, round once and on
        {2, 1, 2, 0, Color::white},    // hihat1 from 1: 2, then 0
    };
    for (const auto& c : cases) {
        const std::string name = cellName(c.voice, c.step);
        SCOPED_TRACE(name);
        const CellSnapshot before = snapshot(*this, view);
        const std::size_t sentBefore = notesSent();
        // Settling after each click lets the window evaluate in between; the next test covers
        // clicks with no evaluation between them.
        for (int i = 0; i < c.clicks; ++i) {
            click(name);
            settle();
        }
        EXPECT_EQ((view.*(view.cell(c.voice, c.step).value)).get(), CellValue(c.value));
        EXPECT_EQ(shownColor(name), c.colour);
        EXPECT_EQ(pattern().at(patternKey(c.voice, c.step)), std::to_string(c.value));
        EXPECT_EQ(notesSent(), sentBefore) << "a click sends nothing";

        CellSnapshot after = snapshot(*this, view);
        // Puts the clicked cell back to its earlier value in the copy, so comparing whole maps
        // shows a change in any other cell.
        after.values[name] = before.values.at(name);
        after.colours[name] = before.colours.at(name);
        after.entries[patternKey(c.voice, c.step)] = before.entries.at(patternKey(c.voice, c.step));
        EXPECT_EQ(after.values, before.values);
        EXPECT_EQ(after.colours, before.colours);
        EXPECT_EQ(after.entries, before.entries);
    }
    EXPECT_EQ(playstatus(), "ready");
}

// The action must read the current state at each click, not a value caught when the body last ran;
// otherwise both clicks would step from 0 and leave 1.
TEST_F(WindowTest, TwoClicksBeforeTheNextEvaluationCountTwice) {
    const auto evaluations = host->evaluations();
    click("openhat5");
    click("openhat5");
    EXPECT_EQ(host->evaluations(), evaluations);
    EXPECT_EQ(view.openhat5.get(), CellValue(2));
    EXPECT_EQ(pattern().at("o5"), "2");
    settle();
    EXPECT_EQ(shownColor("openhat5"), Color::yellow);
    // Both writes fall under one queued evaluation, so the count rises by one, not two.
    EXPECT_EQ(host->evaluations(), evaluations + 1);
}

// An unchanged count shows that the host updated its widgets in place. Swapping PLAY and STOP must
// therefore change visibility and not the shape of the tree.
TEST_F(WindowTest, EvaluationsAfterTheFirstMakeNoWidgets) {
    const auto made = host->widgetsCreated();
    click("bass2");
    settle();
    click("PLAY");
    settle();
    click("STOP");
    settle();
    EXPECT_EQ(host->widgetsCreated(), made);
}

// The first strike comes one step interval after Start: that tells the tempo the clock got.
void expectClockAt(WindowTest& t, runloop::VirtualRunLoop& loop, std::chrono::milliseconds interval) {
    (void)t;
    // Notes from earlier steps must not count as the first strike.
    graph()->clearSent();
    // Stops just short of the strike: for 125 ms it advances 124, then 1 more. For an interval of
    // 1 ms this first advance is zero.
    loop.advanceBy(interval - 1ms);
    EXPECT_TRUE(graph()->sent().empty()) << "no strike before one interval";
    loop.advanceBy(1ms);
    // Has to be an assertion that returns, since front() on an empty list is undefined. It leaves
    // this helper only; the calling test goes on.
    ASSERT_FALSE(graph()->sent().empty()) << "step 1 strikes after one interval";
    EXPECT_EQ(graph()->sent().front().bytes, (std::vector<std::uint8_t>{0x90, 36, 0x7F}));
}

// The state changes during the click, but the widgets follow at the next evaluation, so visibility
// is checked after settle().
TEST_F(WindowTest, PlayThenStopSwapsTheVisibleButton) {
    const QPoint playAt = centreOf("PLAY");
    click("PLAY");
    EXPECT_EQ(playstatus(), "running");
    EXPECT_TRUE(view.playHidden.get());
    EXPECT_FALSE(view.stopHidden.get());
    settle();
    EXPECT_FALSE(visible("PLAY"));
    EXPECT_TRUE(visible("STOP"));
    EXPECT_EQ(centreOf("PLAY"), playAt) << "the hidden button keeps its place";
    // At 120 the interval is (60000 div 120) div 4 = 125 ms.
    expectClockAt(*this, loop, 125ms);

    clickAt(playAt);  // PLAY is hidden: the click reaches nothing
    EXPECT_EQ(playstatus(), "running");
    EXPECT_TRUE(view.playHidden.get());

    click("STOP");
    EXPECT_EQ(playstatus(), "ready");
    settle();
    EXPECT_TRUE(visible("PLAY"));
    EXPECT_FALSE(visible("STOP"));
    EXPECT_FALSE(view.playHidden.get());
    EXPECT_TRUE(view.stopHidden.get());
    // One second would hold eight intervals of 125 ms, so a clock still running would show itself.
    graph()->clearSent();
    loop.advanceBy(1s);
    EXPECT_TRUE(graph()->sent().empty());
}

// The stored value is empty for an emptied field. The interval is read only when the clock
// restarts, so the other cases leave it at 0.
struct TempoCase {
    const char* typed;
    bool playingBefore;
    CellValue stored;
    const char* shown;
    bool restarts;
    std::chrono::milliseconds interval;
};

// Both divisions drop the remainder: 60000 div 90 is 666, and 666 div 4 is 166 ms.
TEST_F(WindowTest, TempoChangesRestartTheClockAtTheNewTempo) {
    const TempoCase cases[] = {
        {"90", false, 90, "90", true, 166ms},      // stopped: starts playing at 90
        {"90", true, 90, "90", true, 166ms},       // playing: restarts at 90, STOP stays
        {"", false, std::nullopt, "", true, 125ms},  // emptied: 120
        {"120", false, 120, "120", false, 0ms},    // the same value again: no change
        {"0120", true, 120, "120", false, 0ms},    // the same number written otherwise
        {"abc", false, 120, "120", false, 0ms},    // refused: nothing happens
        {"0", true, 120, "120", false, 0ms},       // no step interval at 0: refused
        {"15001", false, 120, "120", false, 0ms},
        {"15000", false, 15000, "15000", true, 1ms},  // (60000 div 15000) div 4 = 1 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + (c.playingBefore ? "\" while playing" : "\" while stopped"));
        // Each case starts with 120 stored. Going back to 120 from another tempo is itself a
        // change that starts the clock, so PLAY is pressed only if that did not happen.
        if (c.playingBefore) {
            enterTempo("120");
            if (!view.playHidden.get()) click("PLAY");
        } else {
            // Stops what the last case left running, then stops again, because writing 120 over a
            // different tempo has just started the clock.
            if (view.playHidden.get()) click("STOP");
            enterTempo("120");
            if (view.playHidden.get()) click("STOP");
        }
        settle();
        ASSERT_EQ(playstatus(), c.playingBefore ? "running" : "ready");
        // Counted after settling, so evaluations caused by the preparation are not blamed on the
        // typed text.
        const auto evaluations = host->evaluations();

        enterTempo(c.typed);
        EXPECT_EQ(ContentViewProbe::bpm(view).get(), c.stored);
        EXPECT_EQ(widget<QLineEdit>("BPM")->text(), c.shown);
        if (c.restarts) {
            EXPECT_EQ(playstatus(), "running");
            EXPECT_TRUE(view.playHidden.get());
            EXPECT_FALSE(view.stopHidden.get());
            EXPECT_TRUE(visible("STOP"));
            EXPECT_FALSE(visible("PLAY"));
            expectClockAt(*this, loop, c.interval);
        } else {
            EXPECT_EQ(playstatus(), c.playingBefore ? "running" : "ready");
            EXPECT_EQ(view.playHidden.get(), c.playingBefore);
            // Committing 0120 reads as 120, which equals the stored value and so must not cause an
            // evaluation.
            EXPECT_EQ(host->evaluations(), evaluations) << "nothing was written";
        }
    }
}

TEST_F(WindowTest, PlayWithAnEmptyFieldStartsAt120) {
    enterTempo("");  // starts the clock (change handler) ...
    click("STOP");   // ... so stop it, then press PLAY with the field still empty
    // PLAY is still hidden until the evaluation runs, and a click at its place would miss it.
    settle();
    ASSERT_EQ(playstatus(), "ready");
    click("PLAY");
    expectClockAt(*this, loop, 125ms);
}

// Relies on the starting pattern, in which bass1 is on and bass2 is off.
TEST_F(WindowTest, ScreenshotShowsTheGrid) {
    const QImage image = window()->grab().toImage();
    QDir().mkpath(VELMORA_SCREENSHOT_DIR);
    EXPECT_TRUE(image.save(VELMORA_SCREENSHOT_DIR "/window.png"));
    // A red cell and a white cell as drawn: the padding around the button carries the colour.
    for (const auto& [name, colour] : {std::pair{"bass1", Qt::red}, std::pair{"bass2", Qt::white}}) {
        QWidget* coloured = widget(name)->parentWidget()->parentWidget();
        // Two pixels in from the corner is padding, clear of the button. The image is in device
        // pixels, so at a ratio of 2 the point (22, 50) is read at (44, 100).
        const QPoint margin = coloured->mapTo(window(), QPoint(2, 2)) * image.devicePixelRatio();
        EXPECT_EQ(image.pixelColor(margin), QColor(colour)) << name;
    }
}

}  // namespace
}  // namespace velmora::viewtest
