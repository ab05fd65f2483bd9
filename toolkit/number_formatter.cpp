/*
 * Both directions use one locale setup, built anew on each call, so a changed default locale
 * applies from the next call.
 */
#include "toolkit/number_formatter.h"

#include <QLocale>

namespace velmora::toolkit {

namespace {
QLocale plainLocale() {
    QLocale locale;
    // So 15000 is written ungrouped, and text with a group separator fails to convert.
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return locale;
}
}  // namespace

QString NumberFormatter::string(std::optional<std::int64_t> value) const {
    if (!value) return {};
    return plainLocale().toString(static_cast<qlonglong>(*value));
}

std::optional<std::int64_t> NumberFormatter::number(const QString& text) const {
    bool ok = false;
    const qlonglong v = plainLocale().toLongLong(text.trimmed(), &ok);
    if (!ok) return std::nullopt;
    // Both bounds are inclusive; string() does not check them.
    if (minimum && v < *minimum) return std::nullopt;
    if (maximum && v > *maximum) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

}  // namespace velmora::toolkit
