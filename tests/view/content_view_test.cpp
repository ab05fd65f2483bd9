// The view's state on its own: initial values, shared storage, in-place updates.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/voices.h"
#include "view/content_view.h"
#include "probe.h"

namespace velmora {

namespace {

using toolkit::Color;

// A new view starts with a preset pattern. Voice 0 has steps 1 and 9, voice 1 has 5 and 13, and
// voice 2 has the eight odd steps, so 2 + 2 + 8 = 12 cells are red.
TEST(ContentView, StartsAtTheInitialValues) {
    const ContentView view;
    EXPECT_EQ(ContentViewProbe::bpm(view).get(), CellValue(120));
    EXPECT_FALSE(view.playHidden.get());
    EXPECT_TRUE(view.stopHidden.get());
    EXPECT_EQ(view.midiPort.get(), CellValue(0));

    int red = 0;
    for (std::size_t v = 0; v < voices.size(); ++v)
        for (int s = 1; s <= 16; ++s) {
            // Voices count from 0 and steps from 1. The entry holds pointers to members, not
            // values, so it has to be applied to a view to reach a field.
            const auto& c = ContentView::cell(v, s);
            EXPECT_EQ(c.name, std::string(voices[v].key) + std::to_string(s));
            const CellValue value = (view.*(c.value)).get();
            const Color colour = (view.*(c.color)).get();
            const bool on = (v == 0 && (s == 1 || s == 9)) || (v == 1 && (s == 5 || s == 13)) ||
                            (v == 2 && s % 2 == 1);
            EXPECT_EQ(value, CellValue(on ? 1 : 0)) << c.name;
            EXPECT_EQ(colour, on ? Color::red : Color::white) << c.name;
            red += on;
        }
    EXPECT_EQ(red, 12);
    // Named fields exist for the cells.
    EXPECT_EQ(view.cymbal9.get(), CellValue(0));
    EXPECT_EQ(view.hihat15.get(), CellValue(1));
    // The same arguments must lead to the same stored entry, not to a new one for each call.
    EXPECT_EQ(&ContentView::cell(7, 16).value, &ContentView::cell(7, 16).value);
}

// Writing through const views works because const covers the handle and not the shared cell.
TEST(ContentView, CopiesShareTheStoredValues) {
    const ContentView view;
    const ContentView copy = view;
    copy.cymbal9.set(2);
    EXPECT_EQ(view.cymbal9.get(), CellValue(2));
    view.playHidden.modify([](bool& b) { b = !b; });
    EXPECT_TRUE(copy.playHidden.get());
    EXPECT_TRUE(copy.cymbal9.sharesStorageWith(view.cymbal9));

    const ContentView fresh;  // a new view starts again from the initial values
    EXPECT_EQ(fresh.cymbal9.get(), CellValue(0));
}

TEST(ContentView, InPlaceUpdatesWriteBackAlsoWhenAbandoned) {
    const ContentView view;
    view.cymbal9.set(2);
    view.cymbal9.modify([](CellValue& v) { *v += 1; });
    // The cell itself has no upper limit at this level, so 2 becomes 3.
    EXPECT_EQ(view.cymbal9.get(), CellValue(3)) << "bringing 3 back to 0 is the cell action's step";

    EXPECT_THROW(view.midiPort.modify([](CellValue& v) {
        *v += 1;
        throw std::runtime_error("abandoned");
    }),
                 std::runtime_error);
    // The throw came after the increment, and the unwinding still stored it: 0 became 1.
    EXPECT_EQ(view.midiPort.get(), CellValue(1));

    // Two flips within one access cancel out, so the initial true is written back.
    view.stopHidden.modify([](bool& b) {
        b = !b;
        b = !b;
    });
    EXPECT_TRUE(view.stopHidden.get());
}

}  // namespace
}  // namespace velmora
