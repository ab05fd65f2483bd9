// The MIDI button against a private JACK server: with no destination, one, and three, and
// when one goes away. The engine's MIDI client lives for the whole process, so the steps
// run in order in one test.
#include <gtest/gtest.h>

#include <QTest>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/jack_test_support.h"
#include "toolkit/host.h"
#include "view/content_view.h"

namespace velmora {
namespace {

using testsupport::PrivateJackServer;
using testsupport::RecordingClient;
using testsupport::waitUntil;

// Made before the engine's MIDI client, so they are torn down after it at exit.
PrivateJackServer& server() {
    static PrivateJackServer s;
    return s;
}
RecordingClient& peer() {
    static RecordingClient p("peer", {});
    return p;
}

std::string portLine(const std::shared_ptr<midilayer::MIDIOutput>& port) {
    return port ? "Optional(" + port->description() + ")\n" : "nil\n";
}

class MidiButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server().running()) << "jackd did not start";
        ASSERT_TRUE(peer().ok());
        host = std::make_unique<toolkit::Host>([v = view] { return v.body(); }, "velmora");
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host->window()));
    }

    // Presses MIDI where it stands in the window and returns what went to standard output.
    std::string press() {
        QWidget* midiButton = host->window()->findChild<QWidget*>("MIDI");
        const QPoint at = midiButton->mapTo(host->window(), midiButton->rect().center());
        QWidget* target = host->window()->childAt(at);
        ::testing::internal::CaptureStdout();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(host->window(), at));
        QCoreApplication::processEvents();
        return ::testing::internal::GetCapturedStdout();
    }

    static void waitForPorts(std::size_t n) {
        ASSERT_TRUE(waitUntil([n] { return midi()->outputs().size() == n; })) << n << " destinations";
    }

    ContentView view;
    std::unique_ptr<toolkit::Host> host;
};

TEST_F(MidiButtonTest, StepsThroughTheDestinationsInTheMapsOrder) {
    // No destination: nothing printed, nothing chosen.
    waitForPorts(0);
    const auto before = output();
    EXPECT_EQ(press(), "");
    EXPECT_EQ(view.midiPort.get(), CellValue(0));
    EXPECT_EQ(output(), before);

    // One: every press chooses and prints it again.
    ASSERT_TRUE(peer().addPort("one"));
    waitForPorts(1);
    const auto only = midi()->outputs().entries().at(0).second;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(press(), portLine(only));
        EXPECT_EQ(output(), only);
        EXPECT_EQ(view.midiPort.get(), CellValue(0));
    }
    EXPECT_NE(portLine(only).find("MIDIOutput one by peer, connection: closed (id: "), std::string::npos)
        << portLine(only);

    // Three: positions 1, 2, 3, then 1 again.
    ASSERT_TRUE(peer().addPort("two"));
    ASSERT_TRUE(peer().addPort("three"));
    waitForPorts(3);
    const auto entries = midi()->outputs().entries();
    const struct {
        std::size_t index;
        std::int64_t positionAfter;
    } presses[] = {{0, 1}, {1, 2}, {2, 0}, {0, 1}, {1, 2}};
    for (const auto& p : presses) {
        EXPECT_EQ(press(), portLine(entries[p.index].second));
        EXPECT_EQ(output(), entries[p.index].second);
        EXPECT_EQ(view.midiPort.get(), CellValue(p.positionAfter));
    }

    // At position 2 one destination goes: the next press counts 2, starts again at 1.
    peer().removePort("three");
    waitForPorts(2);
    const auto first = midi()->outputs().entries().at(0).second;
    EXPECT_EQ(press(), portLine(first));
    EXPECT_EQ(view.midiPort.get(), CellValue(1));
    EXPECT_EQ(host->window()->findChild<QWidget*>("MIDI")->isVisible(), true);
}

}  // namespace
}  // namespace velmora
