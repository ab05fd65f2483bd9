#pragma once
// Converts between text and an optional integer, after the platform's integer conversion of the
// current locale: plain integers, no grouping. Optional bounds, unset by default, make text
// outside them unreadable.
#include <QString>
#include <cstdint>
#include <optional>

namespace velmora::toolkit {

class NumberFormatter {
public:
    std::optional<std::int64_t> minimum;
    std::optional<std::int64_t> maximum;

    QString string(std::optional<std::int64_t> value) const;

    // The number the text holds; nothing when the text is no integer (or lies outside the
    // bounds). Leading and trailing blanks are ignored.
    std::optional<std::int64_t> number(const QString& text) const;
};

}  // namespace velmora::toolkit
