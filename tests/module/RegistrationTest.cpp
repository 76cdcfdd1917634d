// Registration: what the host's callback receives, and the first non-zero
// answer ending the walk.

#include "Registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps copies of the texts, so the checks do not depend on the caller's strings after the
// callback returns. Building a std::string needs a non-null pointer, so a null text would not
// survive recording.
struct Offer {
    void* hostRef;
    std::string nameKey, identifierName, categoryKey, entryPointName;
    int32_t code, fixedA, fixedB, extra;
};

std::vector<Offer> g_offers;
std::vector<int32_t> g_answers;  // answer of each call in turn; then 0

// The callback is a plain function, so its offers and answers live in the two globals.
int32_t
Record(void* hostRef, const char* nameKey, const char* identifierName,
       const char* categoryKey, const char* entryPointName, int32_t code,
       int32_t fixedA, int32_t fixedB, int32_t extra)
{
    g_offers.push_back({hostRef, nameKey, identifierName, categoryKey,
                        entryPointName, code, fixedA, fixedB, extra});
    // The offer just stored decides which answer is given; calls beyond the prepared answers get
    // 0, which lets the walk go on.
    size_t n = g_offers.size() - 1;
    return n < g_answers.size() ? g_answers[n] : 0;
}

// The recorded offers and answers are global and would otherwise carry over from one test to the
// next.
class Registration : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_offers.clear();
        g_answers.clear();
    }
};

}  // namespace



TEST_F(Registration, OffersTheEffectOnceWithItsNineArguments)
{
    void* hostRef = reinterpret_cast<void*>(0xABCDEF);
    EXPECT_EQ(PluginDataEntryFunction(hostRef, Record), 0);
    ASSERT_EQ(g_offers.size(), 1u);
    const Offer& o = g_offers[0];
    EXPECT_EQ(o.hostRef, hostRef);
    EXPECT_EQ(o.nameKey, "$$$/Vantor/Effect/Name/Tintpick=Tintpick");
    EXPECT_EQ(o.identifierName, "ZORV Tintpick");
    EXPECT_EQ(o.categoryKey, "$$$/Brindle/FiltersAndEffects/Category/Generate=Generate");
    EXPECT_EQ(o.entryPointName, "FilterMain");
    EXPECT_EQ(o.code, 0x65464B54);
    // The same number as in the line before, written in decimal.
    EXPECT_EQ(o.code, 1699105620);
    EXPECT_EQ(o.fixedA, 13);
    EXPECT_EQ(o.fixedB, 17);
    EXPECT_EQ(o.extra, 0);
}



TEST_F(Registration, RepeatsIdenticallyAndForwardsANullHostRef)
{
    EXPECT_EQ(PluginDataEntryFunction(nullptr, Record), 0);
    EXPECT_EQ(PluginDataEntryFunction(nullptr, Record), 0);
    ASSERT_EQ(g_offers.size(), 2u);
    EXPECT_EQ(g_offers[0].hostRef, nullptr);
    EXPECT_EQ(g_offers[1].hostRef, nullptr);
    EXPECT_EQ(g_offers[0].nameKey, g_offers[1].nameKey);
    EXPECT_EQ(g_offers[0].entryPointName, g_offers[1].entryPointName);
}



TEST_F(Registration, CallbackAnswerIsTheResult)
{
    g_answers = {7};
    EXPECT_EQ(PluginDataEntryFunction(nullptr, Record), 7);
    EXPECT_EQ(g_offers.size(), 1u);
    // Needed because answers are picked by the number of offers so far: with the first offer still
    // there, the next call would be number 1, past the single answer, and return 0 instead of -3.
    g_offers.clear();
    g_answers = {-3};
    EXPECT_EQ(PluginDataEntryFunction(nullptr, Record), -3);
}



TEST_F(Registration, WalkStopsAtTheFirstNonZeroAnswer)
{
    RegistrationList list = {};
    const char* names[] = {"A", "B", "C"};
    // The loop index goes into extra, so the offers can be told apart by number as well as by
    // name.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(AppendRegistration(&list, {names[i], names[i], "cat", "Entry", i}));

    // The 5 answers the second offer, so "C" must never be offered.
    g_answers = {0, 5, 0};
    EXPECT_EQ(WalkRegistrationList(&list, nullptr, Record), 5);
    ASSERT_EQ(g_offers.size(), 2u);
    EXPECT_EQ(g_offers[0].nameKey, "A");
    EXPECT_EQ(g_offers[1].nameKey, "B");
    EXPECT_EQ(g_offers[1].extra, 1);

    g_offers.clear();
    g_answers.clear();
    // With no answers prepared every call returns 0, and the same list is walked to its end; the
    // stopped walk did not use it up.
    EXPECT_EQ(WalkRegistrationList(&list, nullptr, Record), 0);
    EXPECT_EQ(g_offers.size(), 3u);

    g_offers.clear();
    RegistrationList empty = {};
    // An empty list gives 0 without calling back.
    EXPECT_EQ(WalkRegistrationList(&empty, nullptr, Record), 0);
    EXPECT_TRUE(g_offers.empty());
}



TEST_F(Registration, AFullListRefusesMoreEntries)
{
    RegistrationList list = {};
    for (int i = 0; i < RegistrationCapacity; ++i)
        ASSERT_TRUE(AppendRegistration(&list, {"n", "i", "c", "e", 0}));
    EXPECT_FALSE(AppendRegistration(&list, {"n", "i", "c", "e", 0}));
    // Filling reports the refusal too, and the unchanged count shows that neither attempt added an
    // entry.
    EXPECT_FALSE(FillRegistrationList(&list));
    EXPECT_EQ(list.count, RegistrationCapacity);
}
