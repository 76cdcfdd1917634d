// StringServiceTest.cpp: the string service over hand-built tables, and
// localization files.

#include "refhost/Diagnostics.h"
#include "refhost/HostErrors.h"
#include "refhost/StringService.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

using namespace refhost;

namespace {

constexpr uint64_t kAll = ~uint64_t{0};

// Five texts, oddities included, then the end record and one record past
// it that must never be read as a text.
const StringRecord kRecords[] = {
    {"t/0=Zero", 0, 0, 0},
    {"t/1=One|Two", 0, 0, 0},
    {"no key here", 0, 0, 0},
    {nullptr, 0, 0, 0},  // a null text, but not the end record
    {"t/4= ", 0, 0, 0},
    {nullptr, kAll, kAll, 0},
    {"t/6=after the end", 0, 0, 0},
};
// The count of 7 takes in the record behind the end record, so a lookup that stops before index 5
// has obeyed the end record and not the count.
const StringTableDescriptor kTable = {"TEST_Table", 7, 0, kRecords, 0};

// open takes the address of a non-const pointer and puts its own reference there, so the const
// descriptor has to lose its const here. The descriptors are const objects: writing through the
// result would be undefined behaviour.
void*
DescriptorAddress(const StringTableDescriptor& d)
{
    return const_cast<StringTableDescriptor*>(&d);
}

}  // namespace

TEST(StringService, ResolvesTheTableUpToItsEndRecord)
{
    Diagnostics diagnostics;
    StringService service(diagnostics);
    void* ref = DescriptorAddress(kTable);
    ASSERT_EQ(service.open(&ref, StringTableOpenCode), ErrNone);
    EXPECT_NE(ref, DescriptorAddress(kTable));  // the host's own reference
    EXPECT_EQ(service.openCount(), 1u);

    EXPECT_STREQ(service.get(ref, 0), "Zero");
    EXPECT_STREQ(service.get(ref, 1), "One|Two");
    // Without an equals sign the whole text is taken as the default, and a note is left, while a
    // null text reads as an empty string.
    EXPECT_STREQ(service.get(ref, 2), "no key here");
    EXPECT_STREQ(service.get(ref, 3), "");
    EXPECT_STREQ(service.get(ref, 4), " ");
    // EXPECT_EQ on two char pointers compares addresses, not characters, so this pins the pointer
    // itself.
    EXPECT_EQ(service.get(ref, 1), service.get(ref, 1));  // stable while open
    EXPECT_TRUE(diagnostics.contains("record 2: no key=default form"));
    EXPECT_TRUE(diagnostics.contains("record 3: null text"));
    EXPECT_FALSE(diagnostics.contains("no end record"));

    // Past the end record, out of range and unknown references: empty, not
    // null, and noted.
    diagnostics.clear();
    int dummy = 0;
    // 5 is the end record itself, 6 the record behind it though still inside the count, and -1 and
    // 1 << 30 lie outside the table on either side.
    for (int32_t index : {5, 6, -1, 1 << 30})
        EXPECT_STREQ(service.get(ref, index), "") << index;
    EXPECT_STREQ(service.get(&dummy, 0), "");
    EXPECT_STREQ(service.get(nullptr, 0), "");
    // Four bad indices and two bad references make six notes, one per failed call.
    EXPECT_EQ(diagnostics.entries().size(), 6u);
    EXPECT_TRUE(diagnostics.contains("unknown table reference"));

    service.close(&ref);
    EXPECT_EQ(service.openCount(), 0u);
    diagnostics.clear();
    service.close(&ref);  // a second close is noted, and harmless
    EXPECT_TRUE(diagnostics.contains("stringClose: unknown table reference"));
}

TEST(StringService, StopsAtTheCountWithoutAnEndRecord)
{
    Diagnostics diagnostics;
    StringService service(diagnostics);
    // The same records cut off by a count of 2: index 2 would read "no key here" if the count were
    // ignored.
    const StringTableDescriptor two = {"TEST_Two", 2, 0, kRecords, 0};
    void* ref = DescriptorAddress(two);
    ASSERT_EQ(service.open(&ref, StringTableOpenCode), ErrNone);
    EXPECT_STREQ(service.get(ref, 1), "One|Two");
    EXPECT_STREQ(service.get(ref, 2), "");
    EXPECT_TRUE(diagnostics.contains("no end record within 2 records"));
    service.close(&ref);
}

// Each failed open returns a host code, leaves the module's reference as
// it was, and stringClose then takes that reference quietly.
TEST(StringService, FailedOpensAreClosedQuietly)
{
    // Each descriptor has one fault: this one has good records with a bad count, the next a good
    // count with no records.
    const StringTableDescriptor negative = {"TEST", -1, 0, kRecords, 0};
    const StringTableDescriptor noRecords = {"TEST", 3, 0, nullptr, 0};
    struct Case {
        const char* what;
        void* descriptor;
        int32_t code;
    } cases[] = {
        {"negative count", DescriptorAddress(negative), StringTableOpenCode},
        {"null records", DescriptorAddress(noRecords), StringTableOpenCode},
        {"null descriptor", nullptr, StringTableOpenCode},
        {"unknown code", DescriptorAddress(kTable), 0x1048},
    };
    for (const Case& c : cases) {
        Diagnostics diagnostics;
        StringService service(diagnostics);
        void* ref = c.descriptor;
        EXPECT_EQ(service.open(&ref, c.code), ErrHostBadStringTable) << c.what;
        EXPECT_EQ(ref, c.descriptor) << c.what;
        // The failed open may have left notes of its own, so the close is judged by whether the
        // number grows, not by an empty log.
        std::size_t noted = diagnostics.entries().size();
        service.close(&ref);
        EXPECT_EQ(diagnostics.entries().size(), noted) << c.what;
        EXPECT_EQ(service.openCount(), 0u) << c.what;
    }
    Diagnostics diagnostics;
    StringService service(diagnostics);
    // Here the pointer to the reference is null, not the reference it points to as in the third
    // case above, and the code differs.
    EXPECT_EQ(service.open(nullptr, StringTableOpenCode), ErrHostNullArgument);
}

TEST(StringService, LocalizedTextsReplaceDefaults)
{
    auto localization = std::make_shared<Localization>();
    localization->set("t/1", "Un|Deux");
    // No record has this key, so it must add nothing: the table still gives five texts below.
    localization->set("t/9", "not in the table");
    Diagnostics diagnostics;
    StringService service(diagnostics, localization);
    void* ref = DescriptorAddress(kTable);
    ASSERT_EQ(service.open(&ref, StringTableOpenCode), ErrNone);
    EXPECT_STREQ(service.get(ref, 0), "Zero");
    EXPECT_STREQ(service.get(ref, 1), "Un|Deux");
    // texts gives an optional, empty for a reference that is not open, as the last check shows.
    // The copy belongs to the test and outlives the close.
    std::vector<TableText> texts = *service.texts(ref);
    // Records 0 to 4, with the keyless and the null one counted and the end record left out.
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[1].key, "t/1");
    EXPECT_TRUE(texts[1].localized);
    EXPECT_FALSE(texts[0].localized);
    service.close(&ref);
    EXPECT_FALSE(service.texts(ref).has_value());
}

TEST(Localization, ParsesKeyTextLines)
{
    Localization l = Localization::parse("# a comment\n"
                                         "\n"
                                         "   \t\n"
                                         "  # an indented comment\n"
                                         "a/1=Text with = sign\r\n"
                                         "  a/2  = kept as written \n"
                                         "a/3= \n"
                                         "a/4=",
                                         "fr.txt");
    EXPECT_EQ(l.size(), 4u);
    // The split is at the first equals sign, and the carriage return before the line feed is
    // dropped.
    EXPECT_EQ(*l.find("a/1"), "Text with = sign");
    // Spaces around the key go, spaces in the text stay on both sides.
    EXPECT_EQ(*l.find("a/2"), " kept as written ");
    EXPECT_EQ(*l.find("a/3"), " ");
    // An empty text is an entry, found and empty, where a missing key gives a null pointer. This
    // last line also ends without a line feed.
    EXPECT_EQ(*l.find("a/4"), "");
    EXPECT_EQ(l.find("a/5"), nullptr);
}

TEST(Localization, ReportsEveryMalformedLineWithItsPlace)
{
    try {
        Localization::parse("ok=1\nno equals sign\n=no key\nok=again\n", "de.txt");
        FAIL() << "malformed lines were accepted";
    } catch (const LocalizationError& e) {
        ASSERT_EQ(e.problems().size(), 3u);
        EXPECT_EQ(e.problems()[0], "de.txt:2: expected key=text");
        EXPECT_EQ(e.problems()[1], "de.txt:3: empty key");
        EXPECT_EQ(e.problems()[2], "de.txt:4: key ok repeats line 1");
    }
}

TEST(Localization, LoadsFiles)
{
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("refhost_l10n_" + std::to_string(getpid()));
    {
        // The inner block closes the stream, which writes out its buffer before load reads the
        // file.
        std::ofstream file(path, std::ios::binary);
        file << "k=v\nbroken\n";
    }
    try {
        Localization::load(path);
        FAIL() << "malformed file was accepted";
    } catch (const LocalizationError& e) {
        EXPECT_EQ(e.problems().at(0), path.string() + ":2: expected key=text");
    }
    {
        std::ofstream file(path, std::ios::binary);
        file << "k=v\n";
    }
    // find points into the temporary Localization, which lives until the end of this statement;
    // the pointer must not be kept.
    EXPECT_EQ(*Localization::load(path).find("k"), "v");
    std::filesystem::remove(path);
    EXPECT_THROW(Localization::load(path), LocalizationError);
}

// A file past the bound (one line of 1 GB cost 3 GB) is refused by its size,
// read no further than the bound; at the bound it loads. A file of many
// malformed lines is said by its first twenty.
TEST(Localization, FilesAreBounded)
{
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("refhost_l10n_big_" + std::to_string(getpid()));
    const size_t bound = Localization::kMaxLocalizationBytes;
    {
        std::ofstream file(path, std::ios::binary);
        // Two characters of key and sign, bound - 3 of text and one line feed make exactly the
        // bound. The second file, with 2 + bound - 1, is one byte over it.
        file << "k=" << std::string(bound - 3, 'x') << "\n";
    }
    EXPECT_EQ(Localization::load(path).find("k")->size(), bound - 3);
    {
        std::ofstream file(path, std::ios::binary);
        file << "k=" << std::string(bound - 1, 'x');
    }
    try {
        Localization::load(path);
        FAIL() << "a file larger than the bound was read";
    } catch (const LocalizationError& e) {
        EXPECT_FALSE(e.malformed());
        EXPECT_EQ(e.problems().at(0),
                  path.string() + ": is larger than 4 MiB, the most a localization file may hold");
    }
    std::filesystem::remove(path);

    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "no equals sign\n";
    try {
        Localization::parse(many, "de.txt");
        FAIL() << "malformed lines were accepted";
    } catch (const LocalizationError& e) {
        EXPECT_TRUE(e.malformed());
        // Twenty lines and one closing entry that counts the rest: 1000 - 20 = 980.
        ASSERT_EQ(e.problems().size(), 21u);
        EXPECT_EQ(e.problems()[19], "de.txt:20: expected key=text");
        EXPECT_EQ(e.problems()[20], "and 980 more malformed lines");
    }
}
