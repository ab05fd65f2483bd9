/*
 * Builds the description tree by value. Factories make a node with its children inside; modifiers,
 * identified() aside, put the node so far as sole child into a new outer one, so the order of
 * calls is the order of nesting. The const& forms copy the node and pass the copy to the && forms,
 * which move it.
 */
#include "toolkit/view.h"

#include <utility>

namespace velmora::toolkit {

namespace {
Node make(Node::Kind kind, std::vector<Node> children = {}) {
    Node n;
    n.kind = kind;
    n.children = std::move(children);
    return n;
}
}  // namespace

namespace {
// push_back moves the child; a braced list given to make() would copy its whole subtree, as
// initializer_list elements are const.
Node wrap(Node::Kind kind, Node child) {
    Node n;
    n.kind = kind;
    n.children.push_back(std::move(child));
    return n;
}
}  // namespace

// The temporary copy selects the && overload; a call on *this itself would recurse without end.
Node Node::padding(double l) const& { return Node(*this).padding(l); }
Node Node::padding(double l) && {
    Node n = wrap(Kind::Padding, std::move(*this));
    n.length = l;
    return n;
}

Node Node::background(Color c) const& { return Node(*this).background(c); }
Node Node::background(Color c) && {
    Node n = wrap(Kind::Background, std::move(*this));
    n.color = c;
    return n;
}

Node Node::opacity(double value) const& { return Node(*this).opacity(value); }
Node Node::opacity(double value) && {
    Node n = wrap(Kind::Opacity, std::move(*this));
    n.opacityValue = value;
    return n;
}

Node Node::onChange(OptionalInt value, std::function<void(OptionalInt)> act) const& {
    return Node(*this).onChange(value, std::move(act));
}
Node Node::onChange(OptionalInt value, std::function<void(OptionalInt)> act) && {
    Node n = wrap(Kind::OnChange, std::move(*this));
    // A plain copy: later writes to the state it came from do not alter it.
    n.watched = value;
    n.changeAction = std::move(act);
    return n;
}

Node Node::identified(const QString& name) const& { return Node(*this).identified(name); }
// Adds no wrapper, so Button(...).identified(n).padding(5) names the button, not the padding.
Node Node::identified(const QString& name) && {
    identifier = name;
    return std::move(*this);
}

Node Form(std::vector<Node> children) { return make(Node::Kind::Form, std::move(children)); }
Node VStack(std::vector<Node> children) { return make(Node::Kind::VStack, std::move(children)); }
Node HStack(std::vector<Node> children) { return make(Node::Kind::HStack, std::move(children)); }
Node Group(std::vector<Node> children) { return make(Node::Kind::Group, std::move(children)); }
Node Spacer() { return make(Node::Kind::Spacer); }
Node EmptyView() { return make(Node::Kind::Empty); }

Node Text(const QString& key) {
    Node n = make(Node::Kind::Text);
    n.text = key;
    return n;
}

Node Button(std::function<void()> action, Node label) {
    Node n = make(Node::Kind::Button, {std::move(label)});
    n.action = std::move(action);
    return n;
}

Node TextField(const QString& title, Binding<Node::OptionalInt> value, NumberFormatter formatter) {
    Node n = make(Node::Kind::TextField);
    n.text = title;
    // Only stored here; the value is not read while the description is built.
    n.binding = std::move(value);
    n.formatter = std::move(formatter);
    return n;
}

}  // namespace velmora::toolkit
