// ModuleControls.cpp: a module's controls set from typed values, checked,
// and resolved for a frame (text is ControlText.cpp's).

#include "controls/ModuleControls.h"

#include "controls/ControlChecks.h"
#include "controls/ControlNames.h"
#include "controls/TintpickControls.h"

#include <algorithm>

namespace tintpick {

namespace tp = refhost::tintpick;

// Keeps the settings made on a module's controls as a list of tracks, at most one for an index,
// laid over the defaults in the shared definitions. The typed setters check index, kind and, where
// there is one, range before building a one-key track, so a rejected value leaves the list as it
// was. Resolving a frame starts from the defaults, overwrites them with each track's value there,
// and fills the named fields if the module matched at construction. The definitions pointer must
// not be null, as it is dereferenced here.
ModuleControls::ModuleControls(std::shared_ptr<const Definitions> definitions)
    : m_definitions(std::move(definitions))
    , m_tintpick(HasTintpickControls(*m_definitions))
{
}



bool
ModuleControls::animated() const
{
    return std::any_of(m_tracks.begin(), m_tracks.end(),
                       [](const ControlTrack& t) { return t.animated; });
}



const ControlTrack*
ModuleControls::setting(int32_t index) const
{
    for (const ControlTrack& t : m_tracks)
        if (t.index == index)
            return &t;
    return nullptr;
}



const refhost::ParamDefinition&
ModuleControls::definition(int32_t index) const
{
    // Testing for less than 1 first keeps a negative index from becoming a huge size_t. Index 1 is
    // element 0.
    if (index < 1 || size_t(index) > m_definitions->size())
        throw UsageError("control " + std::to_string(index)
                         + ": the module's controls are numbered 1 to "
                         + std::to_string(m_definitions->size()));
    return (*m_definitions)[size_t(index) - 1];
}



const refhost::ParamDefinition&
ModuleControls::definition(int32_t index, int32_t kind, const SettingSource& from) const
{
    // The range check runs first, so what() can look up the same index for the kind message.
    const refhost::ParamDefinition& d = definition(index);
    if (d.kind != kind)
        throw UsageError(what(index, from) + " is a " + refhost::KindName(d.kind) + ", not a "
                         + refhost::KindName(kind));
    return d;
}



std::string
ModuleControls::what(int32_t index, const SettingSource& from) const
{
    // A caller's own wording replaces both the label and the source in brackets.
    if (!from.what.empty())
        return from.what;
    std::string label = ControlLabel(definition(index), index);
    return from.source.empty() ? label : label + " (" + from.source + ")";
}



void
ModuleControls::store(ControlTrack track)
{
    for (ControlTrack& t : m_tracks)
        if (t.index == track.index) {
            // Replacing in place keeps the control's position in tracks(); a control set after a
            // reset goes to the end.
            t = std::move(track);
            return;
        }
    m_tracks.push_back(std::move(track));
}



void
ModuleControls::storeValue(int32_t index, refhost::ControlValue value, bool center,
                           const SettingSource& from)
{
    ControlTrack track;
    track.index  = index;
    track.source = from.source;
    // A single key makes ValueAt return this value at any frame, so the 0 has no effect. The
    // track's animated flag stays false, which lets it resolve without a frame.
    track.keys.push_back({0, std::move(value), center});
    store(std::move(track));
}



void
ModuleControls::setPoint(int32_t index, double x, double y, const SettingSource& from)
{
    definition(index, KindPoint, from);
    if (!PointFits(x, y))
        throw UsageError(PointRangeMessage(what(index, from),
                                           "(" + ShortestText(x) + ", " + ShortestText(y) + ")"));
    storeValue(index, refhost::PointControl {x, y}, false, from);
}

void
ModuleControls::setCentre(int32_t index, const SettingSource& from)
{
    definition(index, KindPoint, from);
    // The point stored here is a placeholder: ValueAt sees the center flag and works from the
    // frame size instead, so a 101 by 50 frame gives (50.5, 25).
    storeValue(index, refhost::PointControl {}, true, from);
}

void
ModuleControls::setNumber(int32_t index, double value, const SettingSource& from)
{
    const refhost::ParamDefinition& d = definition(index, KindFixedSlider, from);
    if (!SliderFits(d, value))
        throw UsageError(SliderRangeMessage(d, what(index, from), ShortestText(value)));
    storeValue(index, value, false, from);
}

void
ModuleControls::setChoice(int32_t index, long long number, const SettingSource& from)
{
    const refhost::ParamDefinition& d = definition(index, KindPopup, from);
    if (!ChoiceFits(d, number))
        throw UsageError(ChoiceRangeMessage(d, what(index, from), std::to_string(number)));
    // The range check has to come before this cast, because 4294967297 would narrow to 1.
    storeValue(index, static_cast<int32_t>(number), false, from);
}

void
ModuleControls::setChoice(int32_t index, std::string_view name, const SettingSource& from)
{
    const refhost::ParamDefinition& d = definition(index, KindPopup, from);
    int32_t choice = FindChoice(*d.popup(), name);
    // Choices count from 1, which leaves 0 to mean that no name matched.
    if (choice == 0)
        throw UsageError(what(index, from) + " has no choice '" + std::string(name)
                         + "'; choose one of " + ChoiceNamesText(*d.popup())
                         + " (or a number from 1)");
    storeValue(index, choice, false, from);
}

void
ModuleControls::setSwitch(int32_t index, bool on, const SettingSource& from)
{
    definition(index, KindCheckbox, from);
    storeValue(index, on, false, from);
}

void
ModuleControls::set(int32_t index, const refhost::ControlValue& value, const SettingSource& from)
{
    // The type held picks the setter and nothing is converted, so an int32_t given for a slider
    // fails the popup kind check.
    if (const auto* p = std::get_if<refhost::PointControl>(&value))
        setPoint(index, p->x, p->y, from);
    else if (const auto* d = std::get_if<double>(&value))
        setNumber(index, *d, from);
    else if (const auto* i = std::get_if<int32_t>(&value))
        setChoice(index, static_cast<long long>(*i), from);
    else
        setSwitch(index, std::get<bool>(value), from);
}

void
ModuleControls::reset(int32_t index)
{
    // Unlike the setters, this does not check the index: one without a setting, or out of range,
    // changes nothing.
    std::erase_if(m_tracks, [&](const ControlTrack& t) { return t.index == index; });
}



ResolvedControls
ModuleControls::resolve(std::optional<long> frame, int32_t frameWidth, int32_t frameHeight) const
{
    const Definitions& definitions = *m_definitions;
    ResolvedControls r;
    r.downsample = m_downsample;
    // Defaults go in first so that the tracks below overwrite them; a control without a track
    // keeps its default.
    for (size_t i = 0; i < definitions.size(); ++i)
        r.values.set(static_cast<int32_t>(i + 1), refhost::DefaultValue(definitions[i]));
    for (const ControlTrack& t : m_tracks) {
        // Only animated tracks need a frame. The others resolve without one, and the 0 passed in
        // its place does not affect their single key.
        if (t.animated && !frame)
            throw UsageError(what(t.index, {t.source, "", ""})
                             + " has keyframes, which need frames: a frame sequence (--frames) "
                               "or tintpick stream");
        r.values.set(t.index, ValueAt(t, frame.value_or(0), frameWidth, frameHeight));
    }
    if (!m_tintpick)
        return r;

    r.effect = true;
    // The lookup is dereferenced unchecked: m_tintpick means the definitions include these
    // parameters with the expected kinds, and the loop over the definitions gave each a value.
    auto at  = [&](int32_t index) { return *r.values.find(index); };
    auto point = std::get<refhost::PointControl>(at(tp::ParamSamplePoint));
    r.x = point.x;
    r.y = point.y;
    r.radius = std::get<double>(at(tp::ParamSampleRadius));
    r.mode   = std::get<int32_t>(at(tp::ParamAverageMode));
    const auto& choices = definitions[tp::ParamAverageMode - 1].popup()->choices;
    // The mode counts from 1 and the list from 0, so mode 2 reads choices[1]. A mode outside the
    // list leaves modeName empty.
    if (r.mode >= 1 && size_t(r.mode) <= choices.size())
        r.modeName = choices[r.mode - 1];
    r.maintainAlpha = std::get<bool>(at(tp::ParamMaintainAlpha));
    r.blend         = std::get<double>(at(tp::ParamBlend));
    return r;
}

}  // namespace tintpick
