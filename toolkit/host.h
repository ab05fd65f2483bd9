#pragma once
// Brings a Qt Widgets window in line with a body's view descriptions.
//
// The first evaluation makes the widgets. Later evaluations reuse them when the description has
// the same structure and only change what differs (texts, colours, visibility, actions, the
// field's value); a different structure is built afresh. A write to any State schedules one
// evaluation on the event loop, however many writes come before it runs.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "toolkit/state.h"
#include "toolkit/view.h"

class QWidget;

namespace velmora::toolkit {

class Host final : public StateObserver {
public:
    using Body = std::function<Node()>;

    explicit Host(Body body, const QString& title = QString());
    ~Host() override;

    QWidget* window() const;
    void show();

    // Runs a scheduled evaluation now instead of waiting for the event loop.
    void evaluateNow();
    bool evaluationPending() const { return pending_; }

    std::uint64_t evaluations() const { return evaluations_; }
    // Widgets made so far, the window itself not counted.
    std::uint64_t widgetsCreated() const { return widgetsCreated_; }

    void stateChanged() override;

private:
    struct Mounted;
    struct Change;

    void evaluate();
    std::unique_ptr<Mounted> mount(const Node& node, QWidget* parent, bool inLabel);
    QWidget* adopt(Mounted& m, const Node& node, QWidget* w);
    void mountChildren(Mounted& m, const Node& node, QWidget* parent, bool inLabel);
    void mountContainer(Mounted& m, const Node& node, QWidget* parent);
    void mountOpacity(Mounted& m, const Node& node, QWidget* parent);
    void mountText(Mounted& m, const Node& node, QWidget* parent);
    void mountButton(Mounted& m, const Node& node, QWidget* parent);
    void mountTextField(Mounted& m, const Node& node, QWidget* parent);
    void update(Mounted& m, const Node& node, std::vector<Change>& changes);
    void place(Mounted& container);
    static bool matches(const Mounted& m, const Node& node);

    Body body_;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<Mounted> root_;
    bool pending_ = false;
    std::uint64_t evaluations_ = 0;
    std::uint64_t widgetsCreated_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::toolkit
