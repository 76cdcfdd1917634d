// Registration.h: how the host learns which effects the module holds.
//
// `PluginDataEntryFunction` builds a list of this module's effects, offers
// each to the host's callback with its names, category, command entry and
// four codes, stops at the first non-zero answer and returns it. The list
// lives on the stack for one call; its texts are the module's constants.

#pragma once

#include "Tintpick.h"

extern "C" TINTPICK_EXPORT int32_t PluginDataEntryFunction(
    void* hostRef, RegisterCallback callback);

struct RegistrationEntry {
    const char* nameKey;
    const char* identifierName;
    const char* categoryKey;
    const char* entryPointName;
    int32_t extraValue;
};

enum : int32_t { RegistrationCapacity = 4 };

struct RegistrationList {
    RegistrationEntry entries[RegistrationCapacity];
    int32_t count;
};

// Appends an entry; false when the list is full.
bool AppendRegistration(RegistrationList* list, const RegistrationEntry& entry);

// Appends this module's effects, in order, to an empty list. False when they
// do not fit.
bool FillRegistrationList(RegistrationList* list);

// Offers the entries in order while the callback answers 0; returns the
// first non-zero answer, or 0.
int32_t WalkRegistrationList(const RegistrationList* list, void* hostRef,
                             RegisterCallback callback);
