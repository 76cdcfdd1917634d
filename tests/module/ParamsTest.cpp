// The parameter definitions: the host calls in order, and each record byte
// for byte as addParam receives it.

#include "EntryPoint.h"
#include "FakeHost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

using Bytes = std::array<uint8_t, 176>;

// Expected records are built from raw offsets, independently of the
// contract header's field names, so a wrong offset there shows up here.
void
Put32(Bytes& b, size_t offset, uint32_t v)
{
    // Copying the bytes avoids a misaligned write and keeps the machine's byte order, as the
    // record itself does.
    std::memcpy(&b[offset], &v, 4);
}
void
Put16(Bytes& b, size_t offset, uint16_t v)
{
    std::memcpy(&b[offset], &v, 2);
}
void
PutPointer(Bytes& b, size_t offset, const void* p)
{
    // Relies on 8-byte pointers, as the record layout does.
    std::memcpy(&b[offset], &p, 8);
}
void
PutText(Bytes& b, size_t offset, const char* text)
{
    // Writes the text and its zero and nothing after them. What a longer, earlier name left behind
    // stays, just as it does in the reused record.
    std::memcpy(&b[offset], text, std::strlen(text) + 1);
}

Bytes
BytesOf(const ParamRecord& r)
{
    Bytes b;
    // Relies on ParamRecord being exactly 176 bytes: a larger one would overrun the array, a
    // smaller one would leave bytes unset.
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

// Gives an empty string when the records agree, so a comparison with "" prints the differing bytes
// when it fails.
std::string
Diff(const Bytes& got, const Bytes& want)
{
    std::string s;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            s += " 0x" + std::to_string(i) + ":" + std::to_string(got[i]) + "!="
                 + std::to_string(want[i]);
    return s;
}

ErrorCode
Define(FakeHost& host)
{
    return FilterMain(CmdDefineParams, &host.in, &host.out, nullptr, nullptr);
}

void
Start(FakeHost& host)
{
    // No openedRef is set here, so the reference keeps the descriptor's address that went in; the
    // tests below expect to see it in stringGet.
    ASSERT_EQ(FilterMain(CmdGlobalInit, &host.in, &host.out, nullptr, nullptr), ErrNone);
    host.calls.clear();
}

// The results point into host.calls and hold only as long as that list is left alone.
std::vector<const Call*>
Additions(const FakeHost& host)
{
    std::vector<const Call*> result;
    for (const Call& c : host.calls)
        if (c.service == Service::AddParam)
            result.push_back(&c);
    return result;
}

}  // namespace



TEST(DefineParams, HostCallsInOrder)
{
    FakeHost host;
    Start(host);
    // An impossible count, so that the 6 below must have been written by the command.
    host.out.paramCount = -77;
    ASSERT_EQ(Define(host), ErrNone);
    EXPECT_EQ(host.out.paramCount, 6);

    using S = Service;
    // One row for each parameter. The popup and the checkbox fetch a second text, their choices
    // and label, which no CopyText follows: those go into the record as pointers.
    std::vector<Service> expected = {
        S::StringGet, S::CopyText, S::AddParam,
        S::StringGet, S::CopyText, S::AddParam,
        S::StringGet, S::CopyText, S::StringGet, S::AddParam,
        S::StringGet, S::CopyText, S::StringGet, S::AddParam,
        S::StringGet, S::CopyText, S::AddParam,
    };
    EXPECT_EQ(host.sequence(), expected);

    std::vector<int64_t> indices;
    for (const Call& c : host.calls)
        if (c.service == Service::StringGet) {
            indices.push_back(c.integers[0]);
            EXPECT_EQ(c.pointers[0], host.descriptor) << "the reference stringOpen left";
            EXPECT_EQ(c.integers[1], 0);
            EXPECT_EQ(c.integers[2], 0);
        }
    // Each text is fetched once, in table order. Index 0, the About text, is not needed here.
    EXPECT_EQ(indices, (std::vector<int64_t> {1, 2, 3, 4, 5, 6, 7}));

    auto adds = Additions(host);
    ASSERT_EQ(adds.size(), 5u);
    for (const Call* c : adds) {
        EXPECT_EQ(c->pointers[0], host.in.effectRef);
        EXPECT_EQ(c->integers[0], -1);
        // Since the same address is passed each time, whatever one definition does not write
        // reaches the host with the value an earlier one left.
        EXPECT_EQ(c->pointers[1], adds[0]->pointers[1]) << "one record, reused";
    }
    // Names are copied into the record's name field.
    for (const Call& c : host.calls) {
        if (c.service == Service::CopyText) {
            EXPECT_EQ(c.pointers[0], static_cast<const char*>(adds[0]->pointers[1]) + 0x10);
        }
    }
}



TEST(DefineParams, RecordsByteForByte)
{
    FakeHost host;
    Start(host);
    ASSERT_EQ(Define(host), ErrNone);
    auto adds = Additions(host);
    ASSERT_EQ(adds.size(), 5u);

    // These two addresses are known only at run time, so they are taken from the records and put
    // into the expected bytes; their contents are checked here.
    const char* choices = adds[2]->definition.u.popup.choices;
    const char* label   = adds[3]->definition.u.checkbox.label;
    EXPECT_STREQ(choices, "Skip Empty|All|All Premultiplied|Including Alpha");
    EXPECT_STREQ(label, "Maintain Original Alpha");

    // Each definition writes its own fields over what the earlier ones left.
    Bytes b {};
    // The model starts as all zeros and is carried from one parameter to the next. Bytes not
    // listed for a parameter are thus expected to hold what came before, and the blocks cannot be
    // reordered.
    Put32(b, 0x00, 1);
    Put32(b, 0x0C, 6);
    PutText(b, 0x10, "Sample Point");
    Put32(b, 0x38, 0x320000);
    Put32(b, 0x3C, 0x320000);
    b[0x43] = 0;
    Put32(b, 0x44, 0x320000);
    Put32(b, 0x48, 0x320000);
    EXPECT_EQ(Diff(BytesOf(adds[0]->definition), b), "") << "point";

    Put32(b, 0x00, 2);
    Put32(b, 0x0C, 2);
    PutText(b, 0x10, "Sample Radius");
    Put32(b, 0x38, 0xA0000);
    // Only this one byte is cleared. The 0x32 that the point's value left at 0x3E is still
    // expected in the radius record.
    b[0x3C] = 0;
    b[0x5C] = 0;
    Put32(b, 0x7C, 0x8000);
    Put32(b, 0x80, 0xC80000);
    Put32(b, 0x84, 0x8000);
    Put32(b, 0x88, 0x320000);
    Put32(b, 0x8C, 0xA0000);
    Put16(b, 0x90, 1);
    Put16(b, 0x92, 0);
    EXPECT_EQ(Diff(BytesOf(adds[1]->definition), b), "") << "radius";

    Put32(b, 0x00, 3);
    Put32(b, 0x0C, 7);
    PutText(b, 0x10, "Average Pixel Colors");
    Put32(b, 0x38, 1);
    Put16(b, 0x3C, 4);
    Put16(b, 0x3E, 1);
    // The pointer covers 0x40 to 0x47 and so replaces the point's word at 0x44, while the one at
    // 0x48 stays to the end.
    PutPointer(b, 0x40, choices);
    EXPECT_EQ(Diff(BytesOf(adds[2]->definition), b), "") << "popup";

    Put32(b, 0x00, 4);
    Put32(b, 0x0C, 4);
    // The one-character name overwrites two bytes, so "erage Pixel Colors" still follows its zero.
    PutText(b, 0x10, " ");
    Put32(b, 0x38, 0);
    // Clears the popup's 4 at 0x3C but not its 1 at 0x3E, which is why reserved2 is expected to be
    // 1 below.
    b[0x3C] = 0;
    PutPointer(b, 0x40, label);
    EXPECT_EQ(Diff(BytesOf(adds[3]->definition), b), "") << "checkbox";
    EXPECT_EQ(adds[3]->definition.u.checkbox.reserved1, 0);
    EXPECT_EQ(adds[3]->definition.u.checkbox.reserved2, 1) << "the popup's default, left over";

    // The word just past the 32-byte name field is 0 in the first four records. Only the last
    // definition sets it, so the value cannot carry over into another parameter.
    Put32(b, 0x30, 0x20);
    Put32(b, 0x00, 5);
    Put32(b, 0x0C, 2);
    PutText(b, 0x10, "Blend With Original");
    b[0x3C] = 0;
    b[0x5C] = 0;
    Put32(b, 0x7C, 0);
    Put32(b, 0x80, 0x10000);
    Put32(b, 0x84, 0);
    Put32(b, 0x88, 0x10000);
    Put32(b, 0x38, 0);
    Put32(b, 0x8C, 0);
    Put16(b, 0x90, 1);
    Put16(b, 0x92, 1);
    EXPECT_EQ(Diff(BytesOf(adds[4]->definition), b), "") << "blend";
}



TEST(DefineParams, FirstFailingAdditionEndsTheCommand)
{
    for (int failing = 1; failing <= 5; ++failing) {
        FakeHost host;
        Start(host);
        // Successes first, then a code of its own for each round: with failing at 3 the answers
        // are ErrNone, ErrNone, -1703, and -1703 must be the result.
        std::vector<ErrorCode> results(failing - 1, ErrNone);
        results.push_back(-1700 - failing);
        host.script(Service::AddParam, results);
        host.out.paramCount = -77;

        EXPECT_EQ(Define(host), -1700 - failing);
        EXPECT_EQ(Additions(host).size(), size_t(failing));
        EXPECT_EQ(host.calls.back().service, Service::AddParam) << "no call after the failure";
        // The count is written only after all five additions have succeeded, so the preset is
        // still there.
        EXPECT_EQ(host.out.paramCount, -77);
    }
}



// Localized names are outside input: the name field holds 31 characters and
// a zero, and copyText takes no length, so a longer name is cut first. A
// name that fits is handed over as it is.
TEST(DefineParams, LongLocalizedNamesAreCutToTheField)
{
    std::string ascii40(40, 'n');
    std::string ascii31(31, 'm');
    // "é" is two bytes; placed so that it straddles the 31-byte cut.
    std::string straddling = std::string(30, 'a') + "\xC3\xA9" + "zz";
    // A three-byte character ending exactly at the cut stays whole.
    std::string wholeAtCut = std::string(28, 'b') + "\xE2\x82\xAC" + "tail";
    // A cut never splits a character. In the straddling case bytes 30 and 31 are one character and
    // byte 31 is past the limit, so both go and 30 bytes remain; 28 + 3 bytes end exactly at 31
    // and stay.
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
        bool passedAsIs;
    } cases[] = {
        {"fits", "Punto di campionamento", "Punto di campionamento", true},
        {"31 bytes", ascii31, ascii31, true},
        {"40 bytes", ascii40, std::string(31, 'n'), false},
        {"straddling", straddling, std::string(30, 'a'), false},
        {"whole at cut", wholeAtCut, std::string(28, 'b') + "\xE2\x82\xAC", false},
    };
    for (const Case& c : cases) {
        FakeHost host;
        Start(host);
        host.textOverrides[1] = c.text.c_str();
        ASSERT_EQ(Define(host), ErrNone);
        // The first call fetches text 1, the second copies it as the first parameter's name.
        const Call& copy = host.calls[1];
        ASSERT_EQ(copy.service, Service::CopyText);
        EXPECT_EQ(copy.text, c.expected) << c.what;
        // A name that fits must arrive at its original address; a cut one must come from
        // elsewhere, so the host's text is not shortened in place.
        EXPECT_EQ(copy.pointers[1] == c.text.c_str(), c.passedAsIs) << c.what;
        EXPECT_STREQ(Additions(host)[0]->definition.name, c.expected.c_str()) << c.what;
        EXPECT_EQ(Additions(host)[0]->definition.flags, 0u) << c.what << ": nothing spilled";
        // 3 + 3 + 4 + 4 + 3 calls, as in the order test above.
        EXPECT_EQ(host.sequence().size(), 17u) << c.what << ": same calls";
    }
}



TEST(DefineParams, NullTextsBecomeTheDefaults)
{
    FakeHost host;
    Start(host);
    // Starts at 1 because this command does not fetch text 0.
    for (int i = 1; i <= 7; ++i)
        host.textOverrides[i] = nullptr;
    ASSERT_EQ(Define(host), ErrNone);
    auto adds = Additions(host);
    ASSERT_EQ(adds.size(), 5u);
    EXPECT_STREQ(adds[0]->definition.name, "Sample Point");
    EXPECT_STREQ(adds[3]->definition.name, " ");
    EXPECT_STREQ(adds[2]->definition.u.popup.choices,
                 "Skip Empty|All|All Premultiplied|Including Alpha");
    EXPECT_STREQ(adds[3]->definition.u.checkbox.label, "Maintain Original Alpha");
    EXPECT_STREQ(adds[4]->definition.name, "Blend With Original");
}



TEST(DefineParams, ChoicesAndLabelArriveAsTheHostsPointers)
{
    FakeHost host;
    Start(host);
    const char* choices = "Ignorer vide|Tout|Tout prémultiplié|Avec alpha";
    const char* label   = "Garder l'alpha";
    host.textOverrides[4] = choices;
    host.textOverrides[6] = label;
    ASSERT_EQ(Define(host), ErrNone);
    auto adds = Additions(host);
    // Addresses are compared: unlike the names, these texts are not copied, so the record depends
    // on the host's strings staying alive.
    EXPECT_EQ(adds[2]->definition.u.popup.choices, choices);
    EXPECT_EQ(adds[3]->definition.u.checkbox.label, label);
}
