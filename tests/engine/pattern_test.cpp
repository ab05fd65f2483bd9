// The pattern table and the way cell changes reach it.
#include "engine/voices.h"
#include "engine_test_support.h"

namespace velmora::testing {
namespace {

// Looks the key up with find, since operator[] would insert the missing key and change the table
// under test. A missing key reads "<absent>", which keeps it apart from a stored "0".
std::string entry(const std::string& key) {
    auto it = pattern().find(key);
    return it == pattern().end() ? "<absent>" : it->second;
}

TEST_F(EngineTest, InitialPatternHoldsTheStartingBeat) {
    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"b1", "1"},  {"b9", "1"},  {"s5", "1"},   {"s13", "1"}, {"h15", "1"},
        {"b2", "0"},  {"s1", "0"},  {"h2", "0"},   {"h16", "0"}, {"o1", "0"},
        {"ht1", "0"}, {"t16", "0"}, {"c1", "0"},   {"r16", "0"},
        {"x1", "<absent>"}, {"b17", "<absent>"}, {"b0", "<absent>"},
    };
    for (const Case& c : cases) EXPECT_EQ(entry(c.key), c.value) << c.key;

    // Counting the whole table covers what the cases above leave out: 8 voices of 16 steps make
    // 128 entries, and 12 of them strike.
    int ones = 0;
    for (auto& [key, value] : pattern()) ones += value == "1";
    EXPECT_EQ(pattern().size(), 128u);
    EXPECT_EQ(ones, 12);
}

TEST_F(EngineTest, CellChangeStoresDecimalTextUnderItsPatternKeyOnly) {
    struct Case {
        const char* cell;
        std::int64_t value;
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"snare1", 1, "s1", "1"},  {"hitom16", 2, "ht16", "2"}, {"tom3", 0, "t3", "0"},
        {"cymbal9", 1, "c9", "1"}, {"ride9", 1, "r9", "1"},     {"bass1", 1, "b1", "1"},
        {"bass1", -1, "b1", "-1"}, {"bass1", 12, "b1", "12"},   {"hitom3", 2, "ht3", "2"},
    };
    for (const Case& c : cases) {
        // The copy is taken afresh for each case, because edits pile up from one to the next.
        // Comparing whole tables also catches a change that lands on a second key, such as t16
        // beside ht16.
        auto expected = pattern();
        expected[c.key] = c.text;
        strikechange(c.cell, c.value);
        EXPECT_EQ(pattern(), expected) << c.cell << " " << c.value;
    }
}

TEST_F(EngineTest, EveryCellNameReachesItsOwnPatternKey) {
    for (const Voice& voice : voices)
        for (int step = 1; step <= 16; ++step) {
            const std::string cell = std::string(voice.key) + std::to_string(step);
            const std::string key = std::string(voice.prefix) + std::to_string(step);
            auto expected = pattern();
            expected[key] = "2";
            strikechange(cell, 2);
            EXPECT_EQ(pattern(), expected) << cell;
        }
}

TEST_F(EngineTest, TextsThatAreNotCellNamesChangeNothing) {
    // These are near misses: wrong case, a padded or out-of-range number, stray spaces, a missing
    // number, and "b1", which is a pattern key and not a cell name.
    const auto before = pattern();
    for (const char* text : {"Bass1", "bass01", "bass0", "bass17", "b1", " bass1", "bass1 ", "",
                             "BASS1", "hitom", "lotom1", "crash1"}) {
        strikechange(text, 2);
        EXPECT_EQ(pattern(), before) << '"' << text << '"';
    }
}

TEST_F(EngineTest, OnlyOneAndTwoStrike) {
    silence();
    // A draw of 9 lets an entry of 2 strike; the fixture's draw of 1 would keep it silent. The
    // value 12 shows that the whole text counts, not its first digit.
    setRanDrumDraw([] { return 9; });
    for (std::int64_t value : {-1, 0, 3, 12, 1, 2}) {
        // Clearing first means notesOn sees just this value's gate call.
        graph().clearSent();
        strikechange("bass1", value);
        testTimer().gate(1);
        const bool strikes = value == 1 || value == 2;
        EXPECT_EQ(notesOn(), strikes ? std::vector<int>{36} : std::vector<int>{}) << value;
    }
}

}  // namespace
}  // namespace velmora::testing
