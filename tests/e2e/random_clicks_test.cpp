// Ten thousand random clicks on the cells, PLAY, STOP and MIDI with the clock at 15000 BPM:
// afterwards every cell shows what the engine holds, and every note the peer heard lasted 250 ms
// and was released.
// Real widgets clicked with QTest (xdotool would take minutes), a real JACK peer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "engine/engine.h"
#include "tests/e2e/program_harness.h"
#include "toolkit/host.h"
#include "view/content_view.h"

using velmora::ContentView;
using velmora::testsupport::JackWithRecorder;
using velmora::testsupport::Recorded;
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

struct Fault {
    std::string text;
    jack_nframes_t near;  // where the recorder's and the layer's logs are looked at
};

struct HeardNotes {
    std::size_t notes = 0;
    std::size_t lostOns = 0, lostOffs = 0;  // never heard, where the recorder was unsure
    std::vector<Fault> faults;
};

// Every note-off ends the note its key struck `length` before, or one still sounding where its
// key struck again in that frame (the layer ends it there when the clock stepped back). A note-on
// or note-off never heard is excused only where the recorder was unsure of the cycle it was due
// in (PipeWire drops what was written for a cycle a client was not run for); a note-off of no
// note, a note never released and anything but a note are faults everywhere else.
HeardNotes judgeNotes(const std::vector<Recorded>& events, jack_nframes_t length, const RecordingClient& recorder) {
    HeardNotes heard;
    std::map<int, std::pair<std::multiset<jack_nframes_t>, std::multiset<jack_nframes_t>>> byKey;  // ons, offs
    for (const auto& e : events) {
        const int status = e.bytes.size() == 3 ? e.bytes[0] & 0xF0 : 0;
        if (status != 0x80 && status != 0x90) {
            heard.faults.push_back({"an event of " + std::to_string(e.bytes.size()) + " bytes at frame " +
                                        std::to_string(e.frame) + " that is no note",
                                    e.frame});
            continue;
        }
        auto& [ons, offs] = byKey[(e.bytes[0] & 0x0F) * 128 + e.bytes[1]];
        (status == 0x90 && e.bytes[2] > 0 ? ons : offs).insert(e.frame);
    }
    for (auto& [key, onsAndOffs] : byKey) {
        auto& [ons, offs] = onsAndOffs;
        const std::set<jack_nframes_t> strikes(ons.begin(), ons.end());
        // Exact lengths first: a note ended at a strike must not take another note's release.
        for (const bool atStrike : {false, true}) {
            for (auto off = offs.begin(); off != offs.end();) {
                auto on = ons.find(*off - length);
                if (atStrike && strikes.count(*off))
                    on = std::find_if(ons.begin(), ons.end(), [&](jack_nframes_t f) {
                        const auto held = static_cast<std::int32_t>(*off - f);
                        return held > 0 && held < static_cast<std::int32_t>(length);
                    });
                if (on == ons.end()) {
                    ++off;
                    continue;
                }
                ons.erase(on);
                off = offs.erase(off);
                ++heard.notes;
            }
        }
        const std::string where = "key " + std::to_string(key % 128) + ": ";
        for (auto on : ons) {
            if (recorder.unsureNear(on + length))
                ++heard.lostOffs;
            else
                heard.faults.push_back({where + "the note from frame " + std::to_string(on) + " never released", on + length});
        }
        for (auto off : offs) {
            if (recorder.unsureNear(off - length))
                ++heard.lostOns;
            else
                heard.faults.push_back({where + "a note-off at frame " + std::to_string(off) + " ends no note heard",
                                        off - length});
        }
    }
    return heard;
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
    const auto timing = velmora::midi()->timing();
    const auto heard = judgeNotes(events, recorder.sampleRate() / 4, recorder);
    std::string faults;
    for (std::size_t i = 0; i < heard.faults.size() && i < 20; ++i)
        faults += "\n  " + heard.faults[i].text + "\n    " +
                  velmora::testsupport::witnessed(recorder, heard.faults[i].near) + "\n    " +
                  velmora::testsupport::logged(timing, heard.faults[i].near);
    EXPECT_TRUE(heard.faults.empty()) << heard.faults.size() << " faults in what the peer heard:" << faults;
    EXPECT_FALSE(recorder.lostTrack()) << "the recorder missed more cycles than it could log";
    EXPECT_EQ(recorder.overruns(), 0u);
    std::printf("notes %zu; excused where the recorder was unsure: %zu note-ons, %zu note-offs never heard\n",
                heard.notes, heard.lostOns, heard.lostOffs);
    std::printf("dropped by the MIDI layer %llu, late %llu\n",
                static_cast<unsigned long long>(velmora::midi()->droppedEvents()),
                static_cast<unsigned long long>(velmora::midi()->lateEvents()));
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
