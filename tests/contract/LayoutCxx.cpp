// LayoutCxx.cpp: the contract's layout as a C++17 compiler lays it out.

#include "HostInterface.h"
#include "Layout.h"

namespace {

// Builds the C++ tables from the same lists, so index i here means the same entry as index i in
// the C tables, which the test relies on.
#define LAYOUT_SIZE(Type) {"sizeof " #Type, sizeof(Type)},
#define LAYOUT_FIELD(Type, member) {#Type "." #member, offsetof(Type, member)},
const LayoutEntry kLayout[] = {
#include "LayoutFields.h"
};

#define LAYOUT_CONSTANT(name) static_cast<long long>(name),
const long long kConstants[] = {
#include "LayoutConstants.h"
};

}  // namespace

extern "C" const LayoutEntry*
LayoutFromCxx(size_t* count)
{
    *count = sizeof kLayout / sizeof kLayout[0];
    return kLayout;
}

// The count comes from the array's own size, so it follows the list without a change here.
extern "C" const long long*
ConstantsFromCxx(size_t* count)
{
    *count = sizeof kConstants / sizeof kConstants[0];
    return kConstants;
}
