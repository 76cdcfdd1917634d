// LayoutTest.cpp: the contract header gives C and C++ the same bytes.

#include "Layout.h"

#include <gtest/gtest.h>

#include <string>

TEST(ContractLayout, CAndCxxAgreeOnEverySizeAndOffset)
{
    size_t cCount = 0, cxxCount = 0;
    const LayoutEntry* c   = LayoutFromC(&cCount);
    const LayoutEntry* cxx = LayoutFromCxx(&cxxCount);
    ASSERT_EQ(cCount, cxxCount);
    ASSERT_GT(cCount, 100u);  // the list covers every record, not a sample
    for (size_t i = 0; i < cCount; ++i) {
        ASSERT_EQ(std::string(c[i].name), cxx[i].name);
        EXPECT_EQ(c[i].value, cxx[i].value) << c[i].name;
    }
}

TEST(ContractLayout, CAndCxxAgreeOnEveryConstant)
{
    size_t cCount = 0, cxxCount = 0;
    const long long* c   = ConstantsFromC(&cCount);
    const long long* cxx = ConstantsFromCxx(&cxxCount);
    ASSERT_EQ(cCount, cxxCount);
    for (size_t i = 0; i < cCount; ++i)
        EXPECT_EQ(c[i], cxx[i]) << "constant " << i << " of LayoutConstants.h";
}

// The records a module and a host exchange are what the layout pins say,
// read here through the C view's numbers.
TEST(ContractLayout, RecordSizesAreTheHostsFromC)
{
    size_t count = 0;
    const LayoutEntry* c = LayoutFromC(&count);
    auto value = [&](const std::string& name) -> long long {
        for (size_t i = 0; i < count; ++i)
            if (name == c[i].name)
                return static_cast<long long>(c[i].value);
        return -1;
    };
    EXPECT_EQ(value("sizeof HostInput"), 0x180);
    EXPECT_EQ(value("sizeof HostOutput"), 0x200);
    EXPECT_EQ(value("sizeof ParamRecord"), 0xB0);
    EXPECT_EQ(value("sizeof UtilityTable"), 0x180);
    EXPECT_EQ(value("HostOutput.flags2"), 0x190);
    EXPECT_EQ(value("ParamRecord.u.slider") + value("FixedSliderValue.displayFlags"), 0x92);
}
