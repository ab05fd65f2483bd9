/*
 * Checks the conversion between text and optional integers both ways: reading refuses whatever is
 * not a whole number within the bounds, and writing gives bare digits. The default locale is
 * shared by the whole process, so the fixture sets the C locale before each test and restores the
 * earlier one afterwards.
 */
#include "toolkit/number_formatter.h"

#include <gtest/gtest.h>

#include <QLocale>

namespace velmora::toolkit {
namespace {

using OptInt = std::optional<std::int64_t>;

class NumberFormatterTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = QLocale();
        QLocale::setDefault(QLocale::c());
    }
    void TearDown() override { QLocale::setDefault(saved_); }
    QLocale saved_;
};

// Empty text and refused text both give no value. The long row of nines exceeds 64 bits and must
// be refused, not wrapped.
TEST_F(NumberFormatterTest, ReadsPlainIntegersOnly) {
    const NumberFormatter f;
    const struct {
        const char* text;
        OptInt value;
    } cases[] = {
        {"120", 120},  {" 90 ", 90},         {"-5", -5},          {"0", 0},
        {"", {}},      {"abc", {}},          {"12.5", {}},        {"1,000", {}},
        {"12abc", {}}, {"99999999999999999999", {}}, {"15001", 15001},
    };
    for (const auto& c : cases) EXPECT_EQ(f.number(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST_F(NumberFormatterTest, WritesWithoutGrouping) {
    const NumberFormatter f;
    EXPECT_EQ(f.string(120), "120");
    EXPECT_EQ(f.string(15000), "15000");
    EXPECT_EQ(f.string(-3), "-3");
    EXPECT_EQ(f.string(std::nullopt), "");
}

// Both bounds are themselves allowed.
TEST_F(NumberFormatterTest, BoundsRefuseNumbersOutside) {
    NumberFormatter f;
    f.minimum = 1;
    f.maximum = 15000;
    const struct {
        const char* text;
        OptInt value;
    } cases[] = {{"1", 1}, {"15000", 15000}, {"0", {}}, {"-1", {}}, {"15001", {}}};
    for (const auto& c : cases) EXPECT_EQ(f.number(c.text), c.value) << c.text;
}

// German groups 15000 as 15.000, so a formatter that followed the default locale would write the
// dot and accept it.
TEST_F(NumberFormatterTest, GroupingLocaleStillGivesPlainText) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const NumberFormatter f;
    EXPECT_EQ(f.string(15000), "15000");
    EXPECT_EQ(f.number("15.000"), std::nullopt);
    EXPECT_EQ(f.number("15000"), OptInt(15000));
}

}  // namespace
}  // namespace velmora::toolkit
