#pragma once
#include "view/content_view.h"

namespace velmora {

// Reaches the view's own fields, which only the window's code touches.
class ContentViewProbe {
public:
    static const toolkit::State<CellValue>& bpm(const ContentView& v) { return v.bpm; }
};

}  // namespace velmora
