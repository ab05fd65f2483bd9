#pragma once
// The toolkit's standard colours. Only the ones the window uses exist.
#include <QColor>

namespace velmora::toolkit {

enum class Color { white, red, yellow };

inline QColor toQColor(Color c) {
    switch (c) {
    case Color::white: return QColor(Qt::white);
    case Color::red: return QColor(Qt::red);
    case Color::yellow: return QColor(Qt::yellow);
    }
    return QColor(Qt::white);
}

}  // namespace velmora::toolkit
