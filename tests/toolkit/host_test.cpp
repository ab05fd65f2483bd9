// The Qt host with real widgets on the offscreen platform; clicks go to whatever widget sits at
// the clicked point of the window.
#include "toolkit/host.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOption>
#include <QTest>
#include <map>
#include <optional>
#include <vector>

namespace velmora::toolkit {
namespace {

using OptInt = std::optional<std::int64_t>;

// A small view exercising every kind of description the host knows.
struct Sample {
    State<OptInt> count{OptInt(0)};
    State<bool> hidden{false};
    State<Color> color{Color::white};
    State<OptInt> number{OptInt(120)};
    // Held by pointer because the view is copied into the host's closure and again in body(); all
    // copies must record in one place.
    std::shared_ptr<std::vector<OptInt>> seenChanges = std::make_shared<std::vector<OptInt>>();
    std::shared_ptr<int> bodies = std::make_shared<int>(0);

    // Builds the description afresh from the current state at each call. The actions write to the
    // same cells that the next call reads, which is how a click comes to change the window.
    Node body() const {
        ++*bodies;
        // The actions capture this copy instead of the this pointer, so they stay valid when the
        // view that built them is gone.
        Sample self = *this;
        NumberFormatter bounded;
        // The text field test relies on these bounds: its inputs 0 and 15001 lie just outside
        // them, and 15000 is the largest accepted.
        bounded.minimum = 1;
        bounded.maximum = 15000;
        return Form({VStack({
            HStack({
                Button([self] { self.count.modify([](OptInt& v) { *v += 1; }); },
                       HStack({Spacer(), Text("ADD"), Spacer()}))
                    .opacity(hidden.get() ? 0 : 1),
                Button([self] { self.hidden.set(!self.hidden.get()); }, Text("TOGGLE")),
                TextField("NUM", number.binding(), bounded)
                    .onChange(number.get(), [self](OptInt v) { self.seenChanges->push_back(v); }),
            }),
            Group({Text("first"), Text("second")}),
            Button([self] { self.color.set(Color::red); }, EmptyView())
                .identified("cell")
                .padding(5)
                .background(color.get()),
        })
                         .padding(20)});
    }
};

// Looks a widget up by its object name: the button or label text, the field title, or the name
// given with identified(). A miss records a failure and returns null, since EXPECT does not end
// the test.
QWidget* find(Host& host, const char* name) {
    auto* w = host.window()->findChild<QWidget*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Clicks the window at a point, as a user would: the widget found there gets the click.
void clickAt(QWidget* window, QPoint pos) {
    // childAt finds visible children only, so a click where a hidden button stands goes to
    // whatever lies there instead. Where no child is found, the window takes the click.
    QWidget* target = window->childAt(pos);
    if (!target) target = window;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, pos));
}

// The centre in window coordinates, as clickAt expects.
QPoint centreOf(QWidget* window, QWidget* w) { return w->mapTo(window, w->rect().center()); }

// The host evaluates its own copy of the view, yet tests can steer it through theirs, because
// copies share their state cells. view is declared before host because host's initialiser copies
// it.
class HostTest : public ::testing::Test {
protected:
    Sample view;
    Host host{[v = view] { return v.body(); }, "test"};
    void SetUp() override {
        host.show();
        // A failed assertion in SetUp makes the framework skip the test body, so no test works on
        // a window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.window()));
    }
    // Lets queued evaluations run.
    void settle() { QCoreApplication::processEvents(); }
};

// Two writes to different cells lead to a single evaluation, run from the event loop, and that
// evaluation updates the widgets already there.
TEST_F(HostTest, WritesLeadToOneLaterEvaluationAndNoNewWidgets) {
    const auto made = host.widgetsCreated();
    const auto evaluations = host.evaluations();
    EXPECT_GT(made, 0u);

    view.count.set(5);
    view.color.set(Color::yellow);
    EXPECT_EQ(host.evaluations(), evaluations) << "never inside the writer";
    EXPECT_TRUE(host.evaluationPending());
    settle();
    EXPECT_EQ(host.evaluations(), evaluations + 1) << "writes coalesce";
    EXPECT_EQ(host.widgetsCreated(), made);

    view.count.set(5);  // no change, nothing to do
    settle();
    EXPECT_EQ(host.evaluations(), evaluations + 1);
}

// Goes outward from the button: its parent holds the padding, and the parent of that the colour.
// Padding of 5 on every side makes the middle widget 10 larger in each direction and puts the
// button at (5, 5).
TEST_F(HostTest, BackgroundFillsThePaddedButton) {
    auto* cell = find(host, "cell");
    QWidget* padded = cell->parentWidget();
    QWidget* coloured = padded->parentWidget();
    EXPECT_EQ(coloured->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(padded->size(), cell->size() + QSize(10, 10));
    EXPECT_EQ(cell->geometry().topLeft(), QPoint(5, 5));

    clickAt(host.window(), centreOf(host.window(), cell));
    settle();
    EXPECT_EQ(view.color.get(), Color::red);
    EXPECT_EQ(coloured->palette().color(QPalette::Window), QColor(Qt::red));
    QImage image = host.window()->grab().toImage();
    // Two pixels in is still within the padding of 5, so this point shows the background and not
    // the button.
    const QPoint margin = coloured->mapTo(host.window(), QPoint(2, 2));
    // The grabbed image counts device pixels: at a ratio of 2, the point (2, 2) is found at (4,
    // 4).
    EXPECT_EQ(image.pixelColor(margin * image.devicePixelRatio()), QColor(Qt::red));
}

// Notes the key of the palette a push button is drawn with: the style caches what it draws
// under that key.
class PaletteKeys : public QProxyStyle {
public:
    // Mutable because drawControl is const in the base class.
    mutable qint64 last = 0;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        if (element == CE_PushButton) last = option->palette.cacheKey();
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

// Takes two cells through pairs of colours and checks that a colour is drawn with the same palette
// key whichever cell shows it. Cell a is red in the second step and again in the fifth, after
// yellow and white; a palette made anew for each change would have another key by then.
TEST(HostColours, CellsOfOneColourDrawWithOnePaletteWhateverCameBefore) {
    PaletteKeys style;
    State<Color> a{Color::white}, b{Color::white};
    auto cell = [](const char* name, Color c) {
        return Button([] {}, EmptyView()).identified(name).padding(5).background(c);
    };
    Host host([a, b, cell] { return HStack(cell("a", a.get()), cell("b", b.get())); });
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.window()));
    // setStyle does not take ownership. style is declared before host and so outlives the widgets
    // that use it.
    for (const char* name : {"a", "b"}) find(host, name)->setStyle(&style);

    struct Step {
        Color a, b;
    };
    const Step steps[] = {{Color::white, Color::white}, {Color::red, Color::red},     {Color::yellow, Color::red},
                          {Color::white, Color::yellow}, {Color::red, Color::white}, {Color::yellow, Color::yellow},
                          {Color::red, Color::red}};
    std::map<Color, qint64> keyOf;
    for (const auto& step : steps) {
        a.set(step.a);
        b.set(step.b);
        host.evaluateNow();
        const QImage image = host.window()->grab().toImage();
        for (auto [name, color] : {std::pair{"a", step.a}, std::pair{"b", step.b}}) {
            QWidget* button = find(host, name);
            // Reset so that a grab that draws no push button cannot pass with the key left by the
            // previous one.
            style.last = 0;
            button->grab();
            // try_emplace stores the key only when the colour is new; afterwards it hands back the
            // first key for comparison.
            const auto [known, added] = keyOf.try_emplace(color, style.last);
            EXPECT_EQ(style.last, known->second) << name << " drawn as before in its colour";
            const QPoint margin = button->parentWidget()->parentWidget()->mapTo(host.window(), QPoint(2, 2));
            EXPECT_EQ(image.pixelColor(margin * image.devicePixelRatio()), toQColor(color)) << name;
        }
    }
    // One entry for each colour used. The keys must also differ, or a host that gave every colour
    // the same palette would pass the loop's key check.
    EXPECT_EQ(keyOf.size(), 3u);
    EXPECT_NE(keyOf[Color::white], keyOf[Color::red]);
    EXPECT_NE(keyOf[Color::red], keyOf[Color::yellow]);
    EXPECT_NE(keyOf[Color::white], keyOf[Color::yellow]);
}

// Opacity 0 hides the button while the layout keeps its space. The count must stay at 1 when its
// old centre is clicked.
TEST_F(HostTest, HiddenButtonKeepsItsPlaceAndTakesNoClicks) {
    auto* add = find(host, "ADD");
    auto* toggle = find(host, "TOGGLE");
    EXPECT_EQ(qobject_cast<QPushButton*>(add)->text(), "ADD");
    const QRect before = add->geometry();
    const QRect toggleBefore = toggle->geometry();
    const QPoint addCentre = centreOf(host.window(), add);

    clickAt(host.window(), addCentre);
    // No settle() is needed here: the action writes during the click, and only the redrawing
    // waits.
    EXPECT_EQ(view.count.get(), OptInt(1));

    clickAt(host.window(), centreOf(host.window(), toggle));
    settle();
    EXPECT_TRUE(add->isHidden());
    EXPECT_EQ(toggle->geometry(), toggleBefore) << "the hidden button keeps its place";
    clickAt(host.window(), addCentre);
    EXPECT_EQ(view.count.get(), OptInt(1));

    clickAt(host.window(), centreOf(host.window(), toggle));
    settle();
    EXPECT_TRUE(add->isVisible());
    EXPECT_EQ(add->geometry(), before);
}

TEST_F(HostTest, GroupChildrenStandInTheEnclosingStack) {
    auto* first = find(host, "first");
    auto* second = find(host, "second");
    auto* cell = find(host, "cell");
    // Same parent as the padded cell's chain: the vertical stack, leading edges aligned.
    EXPECT_EQ(first->parentWidget(), second->parentWidget());
    // Three parents up from the cell: padding, background, then the stack. The labels are direct
    // children of that stack, so the group adds no widget of its own.
    EXPECT_EQ(first->parentWidget(), cell->parentWidget()->parentWidget()->parentWidget());
    EXPECT_EQ(first->x(), second->x());
    EXPECT_LT(first->y(), second->y());
    // The stack stands 20 in from the form.
    EXPECT_EQ(first->parentWidget()->pos(), QPoint(20, 20));
}

// The action reads the shared cell when clicked. Had it used the value from the last evaluation,
// both clicks would go from 0 to 1.
TEST_F(HostTest, ClicksWithoutEvaluationBetweenSeeEachOthersWrites) {
    auto* add = find(host, "ADD");
    const QPoint p = centreOf(host.window(), add);
    clickAt(host.window(), p);
    clickAt(host.window(), p);
    EXPECT_EQ(view.count.get(), OptInt(2));
}

// One input with the value and text expected after the commit. The rows run in order on one field,
// so refused text falls back to the last accepted value: "abc", "0" and "15001" all return to the
// 90 of the first row.
struct FieldCase {
    const char* typed;
    bool returnKey;  // else focus moves away
    OptInt stored;
    const char* shown;
};

TEST_F(HostTest, TextFieldWritesBackOnCommitAndRefusesBadText) {
    auto* edit = qobject_cast<QLineEdit*>(find(host, "NUM"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "120");
    // The title is shown beside the field, to its left.
    auto* title = edit->parentWidget()->findChild<QLabel*>();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "NUM");
    EXPECT_LT(title->geometry().right(), edit->geometry().left());

    const FieldCase cases[] = {
        {"90", true, 90, "90"},        {"abc", true, 90, "90"},     {"0", true, 90, "90"},
        {"15001", false, 90, "90"},    {" 100 ", false, 100, "100"}, {"", true, {}, ""},
        {"15000", true, 15000, "15000"},
    };
    for (const auto& c : cases) {
        const OptInt before = view.number.get();
        edit->setFocus();
        // With everything selected, typing replaces the old text. The row with nothing to type
        // uses Backspace to empty the field, which stores no value instead of being refused.
        edit->selectAll();
        if (*c.typed)
            QTest::keyClicks(edit, c.typed);
        else
            QTest::keyClick(edit, Qt::Key_Backspace);
        EXPECT_EQ(view.number.get(), before) << "nothing is written while typing";
        if (c.returnKey)
            QTest::keyClick(edit, Qt::Key_Return);
        else
            find(host, "TOGGLE")->setFocus();
        settle();
        EXPECT_EQ(view.number.get(), c.stored) << c.typed;
        EXPECT_EQ(edit->text(), c.shown) << c.typed;
    }
}

// The handler belongs to the evaluation and not to set(): the list is still empty right after the
// write and has one entry after settle().
TEST_F(HostTest, ChangeHandlerRunsForChangesOnlyAfterTheWindowIsInLine) {
    EXPECT_TRUE(view.seenChanges->empty()) << "not for the first value";
    view.number.set(90);
    EXPECT_TRUE(view.seenChanges->empty());
    settle();
    ASSERT_EQ(view.seenChanges->size(), 1u);
    EXPECT_EQ(view.seenChanges->back(), OptInt(90));

    view.count.set(7);  // another value changes: the watched one did not
    settle();
    EXPECT_EQ(view.seenChanges->size(), 1u);

    // Clearing the number is a change like any other, from 90 to no value.
    view.number.set(std::nullopt);
    settle();
    ASSERT_EQ(view.seenChanges->size(), 2u);
    EXPECT_EQ(view.seenChanges->back(), std::nullopt);
}

// A second child cannot be matched to an existing widget, so the host has to create more widgets
// here instead of only updating them.
TEST(HostStructure, DifferentStructureIsBuiltAfresh) {
    State<bool> two(false);
    Host host([two] {
        std::vector<Node> children{Text("a")};
        if (two.get()) children.push_back(Text("b"));
        return VStack(children);
    });
    host.show();
    const auto made = host.widgetsCreated();
    two.set(true);
    host.evaluateNow();
    EXPECT_GT(host.widgetsCreated(), made);
    auto* b = host.window()->findChild<QLabel*>("b");
    ASSERT_NE(b, nullptr);
    // Qt leaves a child added to an already visible parent hidden until it is shown, so existence
    // alone would not prove this.
    EXPECT_TRUE(b->isVisible());
}

}  // namespace
}  // namespace velmora::toolkit
