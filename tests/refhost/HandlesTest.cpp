// HandlesTest.cpp: real master pointers, leak tracking, and disposal of
// handles the table does not hold.

#include "refhost/Diagnostics.h"
#include "refhost/Handles.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace refhost;

// Exercises the handle table through the life of a handle: made, listed as live, disposed of once,
// or left over for releaseAll. A handle is the address of a master pointer, so one dereference
// gives the block. The table's list of live handles decides what may be disposed of, and a refusal
// leaves an entry in Diagnostics.
TEST(HandleTable, MakesZeroedBlocksBehindMasterPointers)
{
    HandleTable table;
    Handle a = table.make(64, CmdGlobalInit);
    // A size of zero still gives a handle and a master pointer that are not null.
    Handle b = table.make(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(*a, nullptr);
    ASSERT_NE(*b, nullptr);
    auto* block = static_cast<unsigned char*>(*a);
    EXPECT_TRUE(std::all_of(block, block + 64, [](unsigned char c) { return c == 0; }));
    block[63] = 0xFF;  // the whole size is usable

    std::vector<LiveHandle> live = table.live();
    ASSERT_EQ(live.size(), 2u);
    // Searched by handle, so the test does not depend on the order of the list.
    auto entry = std::find_if(live.begin(), live.end(),
                              [&](const LiveHandle& h) { return h.handle == a; });
    ASSERT_NE(entry, live.end());
    EXPECT_EQ(entry->size, 64u);
    EXPECT_EQ(entry->madeDuring, CmdGlobalInit);
}

TEST(HandleTable, RefusesRequestsAboveItsLimit)
{
    HandleTable table(1024);
    EXPECT_EQ(table.make(1025), nullptr);
    // The largest 64-bit size: adding anything to it before the comparison would wrap to a small
    // number and pass the limit.
    EXPECT_EQ(table.make(~uint64_t{0}), nullptr);
    EXPECT_NE(table.make(1024), nullptr);
    // Refused requests leave no entry behind. The limit itself, 1024, is allowed.
    EXPECT_EQ(table.live().size(), 1u);
}

TEST(HandleTable, DisposingAnUnknownHandleIsADiagnostic)
{
    HandleTable table;
    Diagnostics diagnostics;
    Handle handle = table.make(8);
    void* foreign[1] = {nullptr};

    EXPECT_TRUE(table.dispose(handle, diagnostics));
    EXPECT_FALSE(table.isLive(handle));
    EXPECT_TRUE(diagnostics.entries().empty());

    // The handle is stale by now, so it has to be looked up in the table before anything is read
    // through it.
    EXPECT_FALSE(table.dispose(handle, diagnostics));   // twice
    EXPECT_FALSE(table.dispose(foreign, diagnostics));  // never made here
    EXPECT_FALSE(table.dispose(nullptr, diagnostics));
    EXPECT_EQ(diagnostics.entries().size(), 3u);
    EXPECT_TRUE(diagnostics.contains("not live"));
}

TEST(HandleTable, ReleaseAllReportsAndFreesWhatIsLeft)
{
    HandleTable table;
    Diagnostics diagnostics;
    table.make(8);
    Handle kept = table.make(16);
    table.dispose(table.make(32), diagnostics);
    std::vector<LiveHandle> left = table.releaseAll();
    // The blocks of 8 and 16 bytes. The one of 32 was disposed of before.
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(table.live().empty());
    EXPECT_FALSE(table.dispose(kept, diagnostics));
}
