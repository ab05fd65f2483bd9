#pragma once
// View descriptions: plain values that a body returns and a host brings on screen.
//
// A description says what the window should look like now; it holds no widget. Modifiers wrap
// the view they modify (padding(5) then background(red) colours the padded area).
#include <QString>
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "toolkit/color.h"
#include "toolkit/number_formatter.h"
#include "toolkit/state.h"

namespace velmora::toolkit {

class Node {
public:
    enum class Kind {
        Form,        // holds the window's content, top to bottom
        VStack,      // top to bottom, leading edges aligned
        HStack,      // left to right, vertical centres aligned
        Group,       // no widget: its children stand in the enclosing stack
        Spacer,      // flexible space
        Text,        // a label showing its key as written
        Button,      // runs its action on each click; its label gives the whole content
        Empty,       // draws nothing
        TextField,   // edits an optional integer through a number formatter
        Padding,     // modifier: space on all four edges
        Background,  // modifier: a colour behind the whole modified area
        Opacity,     // modifier: 0 invisible (keeps its place, takes no clicks) or 1
        OnChange,    // modifier: runs an action when a watched value differs from last time
    };

    using OptionalInt = std::optional<std::int64_t>;

    Kind kind = Kind::Empty;
    std::vector<Node> children;
    QString text;        // Text: the key; TextField: the title
    QString identifier;  // object name of the widget that stands for this view
    std::function<void()> action;
    Binding<OptionalInt> binding;
    NumberFormatter formatter;
    double length = 0;  // Padding
    Color color = Color::white;
    double opacityValue = 1;
    OptionalInt watched;
    std::function<void(OptionalInt)> changeAction;

    // Modifiers.
    // Modifiers (the rvalue forms move the modified view instead of copying it).
    Node padding(double length) const&;
    Node padding(double length) &&;
    Node background(Color color) const&;
    Node background(Color color) &&;
    Node opacity(double value) const&;
    Node opacity(double value) &&;
    Node onChange(OptionalInt watched, std::function<void(OptionalInt)> action) const&;
    Node onChange(OptionalInt watched, std::function<void(OptionalInt)> action) &&;
    // Names the widget of this view (tests find widgets by it).
    Node identified(const QString& name) const&;
    Node identified(const QString& name) &&;
};

Node Form(std::vector<Node> children);
Node VStack(std::vector<Node> children);
Node HStack(std::vector<Node> children);
Node Group(std::vector<Node> children);

// The same containers from a list of views, moved in rather than copied.
template <class... N>
concept Views = (std::same_as<std::remove_cvref_t<N>, Node> && ...);

template <class... N>
    requires Views<N...>
std::vector<Node> views(N&&... children) {
    std::vector<Node> list;
    list.reserve(sizeof...(children));
    (list.push_back(std::forward<N>(children)), ...);
    return list;
}

template <class... N>
    requires Views<N...>
Node Form(N&&... children) { return Form(views(std::forward<N>(children)...)); }
template <class... N>
    requires Views<N...>
Node VStack(N&&... children) { return VStack(views(std::forward<N>(children)...)); }
template <class... N>
    requires Views<N...>
Node HStack(N&&... children) { return HStack(views(std::forward<N>(children)...)); }
template <class... N>
    requires Views<N...>
Node Group(N&&... children) { return Group(views(std::forward<N>(children)...)); }
Node Spacer();
Node Text(const QString& key);
Node EmptyView();
Node Button(std::function<void()> action, Node label);
Node TextField(const QString& title, Binding<Node::OptionalInt> value, NumberFormatter formatter);

}  // namespace velmora::toolkit
