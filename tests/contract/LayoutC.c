/* LayoutC.c: the contract's layout as a C11 compiler lays it out. */

#include "HostInterface.h"
#include "Layout.h"

/* Turns the shared lists into two static tables; each macro supplies its own trailing comma, so
   LAYOUT_SIZE(HostInput) becomes the whole entry {"sizeof HostInput", sizeof(HostInput)}. */
#define LAYOUT_SIZE(Type) {"sizeof " #Type, sizeof(Type)},
#define LAYOUT_FIELD(Type, member) {#Type "." #member, offsetof(Type, member)},
static const LayoutEntry kLayout[] = {
#include "LayoutFields.h"
};

#define LAYOUT_CONSTANT(name) (long long)(name),
static const long long kConstants[] = {
#include "LayoutConstants.h"
};

const LayoutEntry*
LayoutFromC(size_t* count)
{
    *count = sizeof kLayout / sizeof kLayout[0];
    /* The table has static storage: callers may keep the pointer and must not free it. */
    return kLayout;
}

const long long*
ConstantsFromC(size_t* count)
{
    *count = sizeof kConstants / sizeof kConstants[0];
    return kConstants;
}
