/*
 * Turns a tree of nodes into Qt widgets and keeps the two in line as state changes. The first
 * evaluation mounts a record for each node, with widgets where the kind needs them; later ones
 * compare the new tree's shape with the records and either update in place or rebuild everything.
 * State changes are gathered into one queued evaluation, and change handlers run at its end.
 * Signal connections are made once, at mounting, and reach the current actions and bindings
 * through shared holders that each update refills.
 */
#include "toolkit/host.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPalette>
#include <QPushButton>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QWidget>
#include <vector>

namespace velmora::toolkit {

namespace {

// The default minimum length of a flexible space.
constexpr int spacerMinimum = 8;

// Shared by the field's record and its signal handlers, so a binding replaced by update() is the
// one the next commit writes to. The widget pointers own nothing; Qt's parent does.
struct FieldState {
    Binding<Node::OptionalInt> binding;
    NumberFormatter formatter;
    QLineEdit* edit = nullptr;
    QLabel* title = nullptr;
    bool editing = false;  // the user has typed since the last write-back
};

// A button's label is the whole of its content; a push button shows it as its text.
QString labelText(const Node& label) {
    // Other kinds join their children's texts in order, so a group of "A" and "B" gives "AB", and
    // a node with no children gives nothing.
    if (label.kind == Node::Kind::Text) return label.text;
    QString text;
    for (const auto& c : label.children) text += labelText(c);
    return text;
}

// Equal text is left alone because setText() would move the cursor to the end and drop the
// selection and undo history.
void showValueIn(QLineEdit* edit, const FieldState& field) {
    const QString text = field.formatter.string(field.binding.get());
    if (edit->text() != text) edit->setText(text);
}

// Return or focus loss: empty text writes an empty value, a number the formatter reads is
// written, anything else is refused and the field shows the stored value again.
void commit(QLineEdit* edit, FieldState& field) {
    // Surrounding spaces do not count: " 90 " is read as 90, and spaces alone write an empty
    // value.
    const QString text = edit->text().trimmed();
    if (text.isEmpty()) {
        field.binding.set(std::nullopt);
    } else if (auto value = field.formatter.number(text)) {
        field.binding.set(value);
    }
    // Cleared before the queued evaluation runs, since update() leaves a field alone while this is
    // set. Showing the value again also tidies accepted input: 0120 becomes 120.
    field.editing = false;
    showValueIn(edit, field);
}

void fill(QWidget* w, Color color) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, toQColor(color));
    w->setPalette(p);
}

// Qt gives a widget's palette a new cache key each time it is set or inherited, even when its
// colours are the same as before, and the style caches what it draws under that key. So buttons
// draw with one shared palette per set of colours: a cell that turns red again reuses what was
// drawn for red instead of adding to the cache.
QPalette sharedPalette(const QPalette& palette) {
    // Grows by one entry for each distinct set of colours and is never emptied, so it suits a
    // small fixed range of colours. Returning the stored copy is what keeps the cache key the
    // same.
    static std::vector<QPalette> seen;
    for (const auto& p : seen)
        if (p == palette) return p;
    seen.push_back(palette);
    return palette;
}

// Differs from its base only in the palette it draws with; mountButton() makes these for every
// button.
class PushButton final : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    // QPushButton's own painting, with the shared palette.
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        // Comparing palettes ignores the current colour group, so the shared copy may carry the
        // group of another button, say an inactive one. This button's own group is saved here and
        // put back after the swap.
        const QPalette::ColorGroup group = option.palette.currentColorGroup();
        option.palette = sharedPalette(option.palette);
        option.palette.setCurrentColorGroup(group);
        painter.drawControl(QStyle::CE_PushButton, option);
    }
};

}  // namespace

// What one node looked like when last shown, with children in the node's order, so that update()
// can find differences. Widgets are held by plain pointer and belong to their Qt parents.
struct Host::Mounted {
    Node::Kind kind;
    QWidget* widget = nullptr;  // the widget of its own, if it has one
    std::vector<std::unique_ptr<Mounted>> children;
    QString text;
    QString identifier;
    double length = 0;
    Color color = Color::white;
    double opacity = 1;
    Node::OptionalInt watched;
    std::shared_ptr<std::function<void()>> action;
    std::shared_ptr<FieldState> field;

    // What this view puts into the enclosing stack: widgets, and null for a flexible space.
    void items(std::vector<QWidget*>& out) const {
        // Group, opacity and change nodes have no widget and pass their children's through. A
        // group of text, spacer and button thus gives the label, null and the button to the stack
        // around it.
        switch (kind) {
        case Node::Kind::Group:
        case Node::Kind::Opacity:
        case Node::Kind::OnChange:
            for (const auto& c : children) c->items(out);
            break;
        case Node::Kind::Spacer: out.push_back(nullptr); break;
        case Node::Kind::Empty: break;
        default: out.push_back(widget); break;
        }
    }

    void setVisible(bool visible) const {
        std::vector<QWidget*> widgets;
        items(widgets);
        for (auto* w : widgets)
            if (w) w->setVisible(visible);
    }
};

// A handler waiting for the end of the evaluation, with the new value it will be given.
struct Host::Change {
    std::function<void(Node::OptionalInt)> action;
    Node::OptionalInt value;
};

// Evaluates at once, so the body must be ready to call and the widgets exist before show(). The
// layout keeps the window from shrinking below its content's minimum size.
Host::Host(Body body, const QString& title) : body_(std::move(body)), window_(new QWidget) {
    window_->setWindowTitle(title);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    evaluate();
}

Host::~Host() {
    *alive_ = false;
    // The records go first, so none is left pointing at widgets that the window deletes with
    // itself.
    root_.reset();
    window_.reset();
}

QWidget* Host::window() const { return window_.get(); }

void Host::show() { window_->show(); }

// The first change queues an evaluation and later ones return early until it has begun, so a burst
// of writes costs one run of the body.
void Host::stateChanged() {
    if (pending_) return;
    pending_ = true;
    std::weak_ptr<bool> alive = alive_;
    // Queued, so the body never runs inside the write that caused it. The window is the context
    // object, so Qt drops the call if the window is gone.
    QMetaObject::invokeMethod(
        window_.get(),
        [this, alive] {
            // evaluateNow() may already have done the work, in which case the queued call finds
            // nothing pending and does nothing.
            if (alive.lock() && pending_) evaluate();
        },
        Qt::QueuedConnection);
}

void Host::evaluateNow() {
    if (pending_) evaluate();
}

void Host::evaluate() {
    // Cleared before the body and the handlers run, so a state they write queues a fresh
    // evaluation instead of being swallowed by this one.
    pending_ = false;
    const Node root = body_();
    ++evaluations_;
    std::vector<Change> changes;
    if (root_ && matches(*root_, root)) {
        update(*root_, root, changes);
    } else {
        if (root_) {
            // Gathered before the records are dropped, since only they know the widgets. Deletion
            // waits for the event loop, so a widget whose signal is still being handled is not
            // destroyed under it.
            std::vector<QWidget*> old;
            root_->items(old);
            for (auto* w : old)
                if (w) w->deleteLater();
            root_.reset();
        }
        root_ = mount(root, window_.get(), false);
        auto* layout = static_cast<QVBoxLayout*>(window_->layout());
        std::vector<QWidget*> items;
        // The root may be a node without a widget of its own, such as a group, and so give several
        // items or none.
        root_->items(items);
        for (auto* w : items) {
            if (!w) {
                layout->addStretch(1);
                continue;
            }
            // The test below skips widgets that an opacity node has already shown or hidden, so a
            // hidden one stays hidden.
            layout->addWidget(w);
            // Widgets added to a window already on screen must be shown by hand.
            if (window_->isVisible() && !w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->show();
        }
    }
    // Change handlers run after the window is in line, so what they write comes in the next
    // evaluation.
    for (auto& c : changes) c.action(c.value);
}

// Compares kinds and child counts all the way down; texts, colours and lengths are left to
// update(). One extra cell in a row is enough to fail and rebuild the whole tree.
bool Host::matches(const Mounted& m, const Node& node) {
    if (m.kind != node.kind || m.children.size() != node.children.size()) return false;
    for (std::size_t i = 0; i < node.children.size(); ++i)
        if (!matches(*m.children[i], node.children[i])) return false;
    return true;
}

// Gives each node exactly one record, even where it makes no widget, because matches() and
// update() walk both trees by index.
std::unique_ptr<Host::Mounted> Host::mount(const Node& node, QWidget* parent, bool inLabel) {
    auto m = std::make_unique<Mounted>();
    m->kind = node.kind;
    m->text = node.text;
    m->identifier = node.identifier;
    m->length = node.length;
    m->color = node.color;
    m->opacity = node.opacityValue;
    m->watched = node.watched;

    if (inLabel) {
        // Parts of a button's label make no widgets of their own.
        mountChildren(*m, node, parent, true);
        return m;
    }
    switch (node.kind) {
    case Node::Kind::Form:
    case Node::Kind::VStack:
    case Node::Kind::HStack:
    case Node::Kind::Padding:
    case Node::Kind::Background: mountContainer(*m, node, parent); break;
    case Node::Kind::Group:
    case Node::Kind::OnChange: mountChildren(*m, node, parent, false); break;
    case Node::Kind::Opacity: mountOpacity(*m, node, parent); break;
    case Node::Kind::Spacer:
    case Node::Kind::Empty: break;
    case Node::Kind::Text: mountText(*m, node, parent); break;
    case Node::Kind::Button: mountButton(*m, node, parent); break;
    case Node::Kind::TextField: mountTextField(*m, node, parent); break;
    }
    return m;
}

// Names and counts the widget and notes it in the record, but takes no ownership. It counts one
// widget per call, so callers that make more add the rest.
QWidget* Host::adopt(Mounted& m, const Node& node, QWidget* w) {
    ++widgetsCreated_;
    if (!node.identifier.isEmpty()) w->setObjectName(node.identifier);
    m.widget = w;
    return w;
}

void Host::mountChildren(Mounted& m, const Node& node, QWidget* parent, bool inLabel) {
    for (const auto& c : node.children) m.children.push_back(mount(c, parent, inLabel));
}

// The widget comes first because the children need it as parent, and place() last because it
// collects their widgets.
void Host::mountContainer(Mounted& m, const Node& node, QWidget* parent) {
    QWidget* w = adopt(m, node, new QWidget(parent));
    mountChildren(m, node, w, false);
    place(m);
}

// Opacity is all or nothing here: 0 hides, and 0.5 shows as fully as 1. The size policy keeps a
// hidden widget's room, so its neighbours do not move.
void Host::mountOpacity(Mounted& m, const Node& node, QWidget* parent) {
    mountChildren(m, node, parent, false);
    std::vector<QWidget*> items;
    m.items(items);
    for (auto* w : items) {
        if (!w) continue;
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }
    m.setVisible(node.opacityValue > 0);
}

void Host::mountText(Mounted& m, const Node& node, QWidget* parent) {
    auto* label = new QLabel(node.text, parent);
    adopt(m, node, label);
    // Without an identifier the first text becomes the name, and it stays the name if the text
    // changes later.
    if (node.identifier.isEmpty()) label->setObjectName(node.text);
}

void Host::mountButton(Mounted& m, const Node& node, QWidget* parent) {
    const QString text = node.children.empty() ? QString() : labelText(node.children[0]);
    auto* button = new PushButton(text, parent);
    adopt(m, node, button);
    if (node.identifier.isEmpty()) button->setObjectName(text);
    m.text = text;
    // The click handler shares this holder, so update() can replace the action without connecting
    // again.
    m.action = std::make_shared<std::function<void()>>(node.action);
    QObject::connect(button, &QPushButton::clicked, button, [holder = m.action] {
        auto act = *holder;  // the action stays whole even if a later evaluation replaces it
        if (act) act();
    });
    // Records the label's parts without widgets, so that matches() finds the same shape next time.
    mountChildren(m, node, parent, true);
}

// The title stands to the left of the field, as a form shows it.
void Host::mountTextField(Mounted& m, const Node& node, QWidget* parent) {
    auto* box = adopt(m, node, new QWidget(parent));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(node.text, box);
    auto* edit = new QLineEdit(box);
    // The title and the edit; adopt() has counted the box.
    widgetsCreated_ += 2;
    row->addWidget(title);
    row->addWidget(edit);
    // The name moves from the box to the edit, so a search by name finds the part that takes
    // typing.
    box->setObjectName(QString());
    edit->setObjectName(node.identifier.isEmpty() ? node.text : node.identifier);
    m.field = std::make_shared<FieldState>(FieldState{node.binding, node.formatter, edit, title, false});
    showValueIn(edit, *m.field);
    // textEdited comes from the user's typing and not from setText(), so showing a stored value
    // does not mark the field as being edited.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [field = m.field] { field->editing = true; });
    QObject::connect(edit, &QLineEdit::editingFinished, edit, [edit, field = m.field] { commit(edit, *field); });
}

void Host::place(Mounted& container) {
    QWidget* w = container.widget;
    std::vector<QWidget*> items;
    for (const auto& c : container.children) c->items(items);

    const bool horizontal = container.kind == Node::Kind::HStack;
    QBoxLayout* layout = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(w))
                                    : static_cast<QBoxLayout*>(new QVBoxLayout(w));
    // Left empty, the alignment lets an item fill the space it is given; the stacks set one so
    // that items keep their own width or height.
    Qt::Alignment align;
    switch (container.kind) {
    case Node::Kind::Form:
        layout->setContentsMargins(0, 0, 0, 0);
        break;
    case Node::Kind::VStack:
        layout->setContentsMargins(0, 0, 0, 0);
        align = Qt::AlignLeft;
        break;
    case Node::Kind::HStack:
        layout->setContentsMargins(0, 0, 0, 0);
        align = Qt::AlignVCenter;
        break;
    case Node::Kind::Padding: {
        // Fractions are cut off, so 7.9 gives 7 pixels, here and in update().
        const int l = static_cast<int>(container.length);
        layout->setContentsMargins(l, l, l, l);
        layout->setSpacing(0);
        break;
    }
    case Node::Kind::Background: {
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // Without this the widget would not paint its Window colour and fill() would have no
        // visible effect.
        w->setAutoFillBackground(true);
        fill(w, container.color);
        break;
    }
    default: break;
    }
    for (auto* item : items) {
        if (item) {
            layout->addWidget(item, 0, align);
        } else if (horizontal) {
            layout->addItem(new QSpacerItem(spacerMinimum, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
        } else {
            layout->addItem(new QSpacerItem(0, spacerMinimum, QSizePolicy::Minimum, QSizePolicy::Expanding));
        }
    }
    // Room the window gains goes below the content, not between its lines.
    if (container.kind == Node::Kind::Form) layout->addStretch(1);
}

// Needs a node whose shape matches() has accepted, since children are paired by index. Changes are
// collected, not run, because a handler could write state halfway through the walk.
void Host::update(Mounted& m, const Node& node, std::vector<Change>& changes) {
    // A text field's name lives on its edit, not on its box. An identifier that becomes empty
    // leaves the old name in place.
    if (m.widget && node.identifier != m.identifier && !node.identifier.isEmpty()) {
        QWidget* named = m.field ? static_cast<QWidget*>(m.field->edit) : m.widget;
        named->setObjectName(node.identifier);
    }
    m.identifier = node.identifier;

    switch (node.kind) {
    case Node::Kind::Text:
        if (m.text != node.text) {
            m.text = node.text;
            static_cast<QLabel*>(m.widget)->setText(node.text);
        }
        break;
    case Node::Kind::Button: {
        *m.action = node.action;
        const QString text = labelText(node.children[0]);
        if (m.text != text) {
            m.text = text;
            static_cast<QPushButton*>(m.widget)->setText(text);
        }
        return;  // the label has no widgets to update
    }
    case Node::Kind::TextField: {
        m.field->binding = node.binding;
        m.field->formatter = node.formatter;
        auto* edit = m.field->edit;
        if (m.text != node.text) {
            m.text = node.text;
            m.field->title->setText(node.text);
        }
        // While the user is typing, an evaluation caused by something else must not overwrite the
        // unfinished text.
        if (!m.field->editing) showValueIn(edit, *m.field);
        break;
    }
    case Node::Kind::Padding:
        if (m.length != node.length) {
            m.length = node.length;
            const int l = static_cast<int>(node.length);
            m.widget->layout()->setContentsMargins(l, l, l, l);
        }
        break;
    case Node::Kind::Background:
        if (m.color != node.color) {
            m.color = node.color;
            fill(m.widget, node.color);
        }
        break;
    case Node::Kind::OnChange:
        // Compares with the last evaluation, so a value that changed and came back in between goes
        // unnoticed. Mounting only stores the value, so a handler does not run when the view first
        // appears.
        if (m.watched != node.watched) {
            m.watched = node.watched;
            changes.push_back({node.changeAction, node.watched});
        }
        break;
    default: break;
    }

    for (std::size_t i = 0; i < node.children.size(); ++i) update(*m.children[i], node.children[i], changes);

    // Done after the children, so when nested opacities change together the outer one decides.
    if (node.kind == Node::Kind::Opacity && m.opacity != node.opacityValue) {
        m.opacity = node.opacityValue;
        m.setVisible(node.opacityValue > 0);
    }
}

}  // namespace velmora::toolkit
