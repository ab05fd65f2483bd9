// Striking a voice: the bytes, their order and their time stamps at the destination.
#include "engine/voices.h"
#include "engine_test_support.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Both stamps are compared for exact equality, which works because the strike runs inside a
// logical time scope pinned to now; without it the stamps would follow the moment of the call.
TEST_F(EngineTest, EachVoiceSendsItsNoteOnAtOnceAndItsNoteOff250msLater) {
    struct Case {
        const char* key;
        std::uint8_t note;
    };
    const Case cases[] = {{"bass", 0x24},  {"snare", 0x26}, {"hihat", 0x2A}, {"openhat", 0x2E},
                          {"hitom", 0x32}, {"tom", 0x2F},   {"cymbal", 0x31}, {"ride", 0x33}};
    const auto port = midilayer::portIdFor(synthPort);
    for (const Case& c : cases) {
        graph().clearSent();
        const auto now = runloop::Clock::now();
        {
            runloop::LogicalTimeScope tick(now);
            striker(c.key);
        }
        auto s = sent();
        // Stops the test here on a wrong count, since the checks below index both events.
        ASSERT_EQ(s.size(), 2u) << c.key;
        EXPECT_EQ(s[0].destination, port);
        EXPECT_EQ(s[0].bytes, (Bytes{0x90, c.note, 0x7F})) << c.key;
        EXPECT_EQ(s[0].stamp, now);
        EXPECT_EQ(s[1].destination, port);
        EXPECT_EQ(s[1].bytes, (Bytes{0x80, c.note, 0x7F})) << c.key;
        EXPECT_EQ(s[1].stamp, now + 250ms);
    }
}

// Labels are display texts and differ from the strike keys: the row labelled CRASH is struck as
// "cymbal", LO TOM as "tom".
TEST_F(EngineTest, VoiceTableRowsAreInGridOrder) {
    const char* labels[] = {"BASS", "SNARE", "HIHAT", "OPENHAT", "HI TOM", "LO TOM", "CRASH", "RIDE"};
    const char* prefixes[] = {"b", "s", "h", "o", "ht", "t", "c", "r"};
    for (std::size_t row = 0; row < voices.size(); ++row) {
        EXPECT_EQ(voices[row].label, labels[row]);
        EXPECT_EQ(voices[row].prefix, prefixes[row]);
    }
}

TEST_F(EngineTest, TextsThatAreNotVoiceKeysSendNothing) {
    // Near misses: labels, wrong case, a stray space or digit, a prefix alone. Nothing is cleared
    // between them, so one stray send also fails every later text.
    for (const char* text : {"CRASH", "crash", "Bass", "bass1", "", " bass", "LO TOM", "b"}) {
        striker(text);
        EXPECT_TRUE(sent().empty()) << '"' << text << '"';
    }
}

TEST_F(EngineTest, NoSelectedPortSendsNothing) {
    auto chosen = output();
    output() = nullptr;
    striker("bass");
    testTimer().gate(1);
    // Put back only after both calls above have run without a port.
    output() = chosen;
    EXPECT_TRUE(sent().empty());
}

TEST_F(EngineTest, ChanceStrikeStrikesOnDrawsSevenToNine) {
    for (int draw = 1; draw <= 9; ++draw) {
        graph().clearSent();
        setRanDrumDraw([draw] { return draw; });
        ranDrum("snare");
        // 38 is 0x26, the snare's note: a draw of 6 leaves the list empty, 7 gives one note-on.
        EXPECT_EQ(notesOn(), draw > 6 ? std::vector<int>{38} : std::vector<int>{}) << draw;
    }
}

TEST_F(EngineTest, ChanceStrikeDrawsEvenForTextsThatAreNotVoices) {
    int draws = 0;
    // Counts the call, then yields 9, a draw that would strike a real voice, so the silence comes
    // from the text.
    setRanDrumDraw([&] { return ++draws, 9; });
    ranDrum("CRASH");
    EXPECT_EQ(draws, 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(EngineTest, DefaultDrawStrikesAboutOneCallInThree) {
    setRanDrumDraw(nullptr);
    const int calls = 3000;
    for (int i = 0; i < calls; ++i) ranDrum("ride");
    const double share = double(notesOn().size()) / calls;
    // 1000 expected, standard deviation about 26: these bounds are ten deviations wide.
    EXPECT_GT(share, 0.25);
    // Of 3000 calls, between 750 and 1260 may strike.
    EXPECT_LT(share, 0.42);
}

}  // namespace
}  // namespace velmora::testing
