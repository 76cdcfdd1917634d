// NoCommandEntry.cpp: a module that registers an effect but exports no
// command entry, for the loader's error path.

#include "HostInterface.h"

extern "C" __attribute__((visibility("default"))) int32_t
PluginDataEntryFunction(void*, RegisterCallback)
{
    return 0;
}
