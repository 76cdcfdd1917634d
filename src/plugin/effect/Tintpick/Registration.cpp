// Registration.cpp: the registration entry.

#include "Registration.h"

bool
AppendRegistration(RegistrationList* list, const RegistrationEntry& entry)
{
    if (list->count < 0 || list->count >= RegistrationCapacity)
        return false;
    list->entries[list->count++] = entry;
    return true;
}



bool
FillRegistrationList(RegistrationList* list)
{
    return AppendRegistration(
        list, {"$$$/Vantor/Effect/Name/Tintpick=Tintpick", "ZORV Tintpick",
               "$$$/Brindle/FiltersAndEffects/Category/Generate=Generate",
               "FilterMain", 0});
}



int32_t
WalkRegistrationList(const RegistrationList* list, void* hostRef,
                     RegisterCallback callback)
{
    int32_t result = 0;
    for (int32_t i = 0; i < list->count && result == 0; ++i) {
        const RegistrationEntry& e = list->entries[i];
        result = callback(hostRef, e.nameKey, e.identifierName, e.categoryKey,
                          e.entryPointName, RegCodeEffectKind, RegCodeFirst,
                          RegCodeSecond, e.extraValue);
    }
    return result;
}



extern "C" int32_t
PluginDataEntryFunction(void* hostRef, RegisterCallback callback)
{
    RegistrationList list = {};
    // The list has room for every effect this module holds; should it ever
    // not, nothing is offered and the host is told that memory ran out.
    if (!FillRegistrationList(&list))
        return ErrOutOfMemory;
    return WalkRegistrationList(&list, hostRef, callback);
}
