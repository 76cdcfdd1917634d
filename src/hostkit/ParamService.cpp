// ParamService.cpp: addParam, which takes the module's control definitions
// during parameter definition.

#include "CheckedServices.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace hostkit {

// Takes one control definition from the module during CmdDefineParams, checks it, and appends a
// copy to the host's m_newDefinitions. A wrong effectRef, index or id order is recorded as a
// violation but does not refuse the call; faults told through `bad` do. A record is kept only when
// it has passed these checks and Decide then lets the call succeed.
ErrorCode
CheckedServices::AddParam(void* effectRef, int32_t index, ParamRecord* definition)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::AddParam);
        return kRefusedCode;
    }
    if (!host->enter(Service::AddParam))
        return ErrNone;
    if (host->m_command != CmdDefineParams) {
        host->violation("addParam was called outside parameter definition");
        return kRefusedCode;
    }
    // Place 0 belongs to the input layer, so with two definitions kept the next is 3, and index
    // may be -1 or 3. A refused definition is not kept, so its number falls due again.
    int32_t next = static_cast<int32_t>(host->m_newDefinitions.size()) + 1;
    std::string label = "definition " + std::to_string(next);
    if (effectRef != host->m_effectRef->data())
        host->violation("addParam was handed effectRef " + Hex(effectRef) + ", not the host's");
    if (index != -1 && index != next)
        host->violation("addParam was handed index " + std::to_string(index) + " where -1 or "
                        + std::to_string(next) + " was due");
    if (definition == nullptr) {
        host->violation("addParam was handed no definition");
        return kRefusedCode;
    }
    bool ok = true;
    // Records the fault and lets the checks go on, so that one call can tell several faults before
    // it is refused.
    auto bad = [&](const std::string& why) {
        host->violation(label + ": " + why);
        ok = false;
    };
    if (!Terminated(definition->name, ParamNameCapacity))
        bad("the name field holds no terminating zero within its 32 bytes");
    for (const ParamRecord& earlier : host->m_newDefinitions)
        if (earlier.id == definition->id)
            bad("id " + std::to_string(definition->id) + " was given to an earlier definition");
    if (definition->id != next)
        host->violation(label + ": id " + std::to_string(definition->id) + " where its index, "
                        + std::to_string(next) + ", is due (a control's id is its place in params, "
                        "the input layer being 0)");
    switch (definition->kind) {
    case KindFixedSlider: {
        const FixedSliderValue& s = definition->u.slider;
        // Only the first fault in this chain is told, as a default means little against a broken
        // range. Allowed 0 to 100 with a slider of 0 to 200 stops at the second test.
        if (s.allowedMinimum > s.allowedMaximum || s.sliderMinimum > s.sliderMaximum)
            bad("a slider whose minimum lies above its maximum");
        else if (s.sliderMinimum < s.allowedMinimum || s.sliderMaximum > s.allowedMaximum)
            bad("a slider range outside its allowed range");
        else if (s.defaultValue < s.allowedMinimum || s.defaultValue > s.allowedMaximum)
            bad("a slider default outside its allowed range");
        if (!Terminated(s.valueText, sizeof s.valueText) || !Terminated(s.valueNote, sizeof s.valueNote))
            bad("a slider text field without its terminating zero");
        break;
    }
    case KindPopup: {
        const PopupValue& p = definition->u.popup;
        // Must come before the count below, which runs strlen over the text.
        if (p.choices == nullptr || !Terminated(p.choices, kTextBound)) {
            bad("a popup without a terminated choices text");
            break;
        }
        // "One|Two|Three" holds two bars and so three choices; an empty text counts as one.
        int32_t count = 1 + static_cast<int32_t>(std::count(p.choices, p.choices + std::strlen(p.choices), '|'));
        bool hostsText = false;
        {
            // The lock covers just the lookup in the session's table. The count is not held
            // against a text found there.
            std::lock_guard lock(host->m_session.m_mutex);
            hostsText = host->m_session.m_otherTexts.count(p.choices) != 0;
        }
        if (p.choiceCount != count && !hostsText)
            bad("a popup of " + std::to_string(p.choiceCount) + " choices whose text holds "
                + std::to_string(count));
        // With three choices 1 to 3 pass; with a choiceCount of 0 no default can.
        if (p.defaultChoice < 1 || p.defaultChoice > p.choiceCount)
            bad("a popup default choice of " + std::to_string(p.defaultChoice) + " (choices count from 1)");
        break;
    }
    case KindCheckbox:
        // A null label is accepted; only one that is present must end within the bound.
        if (definition->u.checkbox.label != nullptr
            && !Terminated(definition->u.checkbox.label, kTextBound))
            bad("a checkbox label without its terminating zero");
        break;
    case KindPoint: break;
    default: bad("kind " + std::to_string(definition->kind) + ", which no host control has");
    }
    if (!ok)
        return kRefusedCode;
    // Asked only for a definition that passed, so a faulty record is refused for its own faults.
    Decision d = Decide(host, Service::AddParam);
    if (d.code != ErrNone)
        return Refuse(host, Service::AddParam, d.code);
    // The host takes what it keeps now: the record is the module's.
    host->m_newDefinitions.push_back(*definition);
    return ErrNone;
}

}  // namespace hostkit
