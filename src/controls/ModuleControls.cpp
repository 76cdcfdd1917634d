// ModuleControls.cpp: parsing, checking and resolving a module's controls.

#include "controls/ModuleControls.h"

#include "controls/ControlNames.h"
#include "controls/TintpickControls.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tintpick {

namespace tp = refhost::tintpick;

namespace {

// The largest magnitude a 16.16 point coordinate holds.
constexpr double kFixedLimit = 32768.0;

bool
ParseDouble(const std::string& text, double& value)
{
    std::string t = TrimBlanks(text);
    if (t.empty())
        return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return ec == std::errc() && end == t.data() + t.size() && std::isfinite(value);
}

bool
ParseSwitch(const std::string& text, bool& value)
{
    std::string t = LowerAscii(TrimBlanks(text));
    if (t == "on" || t == "true" || t == "1" || t == "yes")
        value = true;
    else if (t == "off" || t == "false" || t == "0" || t == "no")
        value = false;
    else
        return false;
    return true;
}

// `got` is the value as the message echoes it.
void
CheckPoint(double x, double y, const std::string& what, const std::string& got)
{
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= kFixedLimit
        || std::fabs(y) >= kFixedLimit)
        throw UsageError(what + " must lie within -32768 to 32767 pixels; got " + got);
}

void
CheckSlider(const refhost::ParamDefinition& d, double value, const std::string& what,
            const std::string& got)
{
    const refhost::SliderDefinition& s = *d.slider();
    if (!(value >= s.allowedMinimum && value <= s.allowedMaximum))
        throw UsageError(what + " must be between " + FormatValue(s.allowedMinimum, s.precision)
                         + " and " + FormatValue(s.allowedMaximum, s.precision) + "; got " + got);
}

void
CheckChoiceNumber(const refhost::ParamDefinition& d, long long number, const std::string& what,
                  const std::string& got)
{
    if (number < 1 || size_t(number) > d.popup()->choices.size())
        throw UsageError(what + " has choices 1 to " + std::to_string(d.popup()->choices.size())
                         + "; got " + got);
}

// One value of control `d` as text, parsed and checked. `quoted` is how the
// user gave the whole setting, for messages; `what` names the control.
ControlTrack::Key
ParseText(const refhost::ParamDefinition& d, const std::string& text, const std::string& quoted,
          const std::string& what)
{
    ControlTrack::Key key;
    switch (d.kind) {
    case KindPoint: {
        if (IsCentreText(text)) {
            key.center = true;
            key.value  = refhost::PointControl {};
            return key;
        }
        std::string t = LowerAscii(TrimBlanks(text));
        double x = 0, y = 0;
        size_t comma = t.find(',');
        if (comma == std::string::npos || !ParseDouble(t.substr(0, comma), x)
            || !ParseDouble(t.substr(comma + 1), y))
            throw UsageError(quoted + ": expected X,Y in pixels (such as 120,80) or 'center'"
                             + (text == quoted ? "" : "; got '" + text + "'"));
        CheckPoint(x, y, what, TrimBlanks(text));
        key.value = refhost::PointControl {x, y};
        return key;
    }
    case KindFixedSlider: {
        double v = 0;
        if (!ParseDouble(text, v))
            throw UsageError(quoted + ": expected a number"
                             + (text == quoted ? "" : "; got '" + text + "'"));
        CheckSlider(d, v, what, FormatValue(v, std::max<int>(d.slider()->precision, 3)));
        key.value = v;
        return key;
    }
    case KindPopup: {
        std::string wanted = LowerAscii(TrimBlanks(text));
        long number = 0;
        auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), number);
        if (!wanted.empty() && ec == std::errc() && end == wanted.data() + wanted.size()) {
            CheckChoiceNumber(d, number, what, wanted);
            key.value = static_cast<int32_t>(number);
            return key;
        }
        if (int32_t choice = FindChoice(*d.popup(), text)) {
            key.value = choice;
            return key;
        }
        throw UsageError(what + " has no choice '" + TrimBlanks(text) + "'; choose one of "
                         + ChoiceNamesText(*d.popup()));
    }
    case KindCheckbox: {
        bool on = false;
        if (!ParseSwitch(text, on))
            throw UsageError(what + " is a checkbox: expected on, off, true, false, 1 or 0; got '"
                             + TrimBlanks(text) + "'");
        key.value = on;
        return key;
    }
    default:
        throw UsageError(what + " is a " + refhost::KindName(d.kind)
                         + ", which the command cannot set");
    }
}

}  // namespace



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
    if (index < 1 || size_t(index) > m_definitions->size())
        throw UsageError("control " + std::to_string(index)
                         + ": the module's controls are numbered 1 to "
                         + std::to_string(m_definitions->size()));
    return (*m_definitions)[size_t(index) - 1];
}



const refhost::ParamDefinition&
ModuleControls::definition(int32_t index, int32_t kind, const SettingSource& from) const
{
    const refhost::ParamDefinition& d = definition(index);
    if (d.kind != kind)
        throw UsageError(what(index, from) + " is a " + refhost::KindName(d.kind) + ", not a "
                         + refhost::KindName(kind));
    return d;
}



std::string
ModuleControls::what(int32_t index, const SettingSource& from) const
{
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
    track.keys.push_back({0, std::move(value), center});
    store(std::move(track));
}



void
ModuleControls::setText(int32_t index, const std::string& text, const SettingSource& from)
{
    const refhost::ParamDefinition& d = definition(index);
    std::string named  = what(index, from);
    std::string quoted = from.quoted.empty() ? named + " '" + text + "'" : from.quoted;
    ControlTrack track;
    track.index  = index;
    track.source = from.source;
    bool keyable = d.kind == KindPoint || d.kind == KindFixedSlider;
    if (!keyable || text.find(':') == std::string::npos) {
        try {
            track.keys.push_back(ParseText(d, text, quoted, named));
        } catch (const UsageError&) {
            if (!keyable && text.find(':') != std::string::npos && text.find(';') != std::string::npos)
                throw UsageError(named + " cannot be animated: only points and sliders take "
                                         "FRAME:VALUE keys");
            throw;
        }
        store(std::move(track));
        return;
    }
    std::string example = d.kind == KindPoint ? "1:100,80;48:300,200" : "1:10;48:40";
    size_t begin = 0;
    int number = 0;
    while (begin <= text.size()) {
        size_t end = text.find(';', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string part = TrimBlanks(text.substr(begin, end - begin));
        begin = end + 1;
        // Nothing between two separators, or before the first or after the
        // last, is no key at all: "1:10;;48:40;" is "1:10;48:40".
        if (part.empty())
            continue;
        ++number;
        size_t colon = part.find(':');
        long frame   = 0;
        std::string f = colon == std::string::npos ? "" : TrimBlanks(part.substr(0, colon));
        auto [fend, ec] = std::from_chars(f.data(), f.data() + f.size(), frame);
        if (colon == std::string::npos || f.empty() || ec != std::errc()
            || fend != f.data() + f.size())
            throw UsageError(quoted + ": key " + std::to_string(number) + " '" + part
                             + "' is not FRAME:VALUE with a whole frame number, such as "
                             + example);
        if (!track.keys.empty() && frame <= track.keys.back().frame)
            throw UsageError(quoted + ": key " + std::to_string(number) + " is at frame "
                             + std::to_string(frame) + ", not after frame "
                             + std::to_string(track.keys.back().frame)
                             + "; give the keys in increasing frame order");
        ControlTrack::Key key = ParseText(d, part.substr(colon + 1), quoted, named);
        key.frame = frame;
        track.keys.push_back(key);
    }
    track.animated = true;
    store(std::move(track));
}



void
ModuleControls::setPoint(int32_t index, double x, double y, const SettingSource& from)
{
    definition(index, KindPoint, from);
    CheckPoint(x, y, what(index, from), "(" + ShortestText(x) + ", " + ShortestText(y) + ")");
    storeValue(index, refhost::PointControl {x, y}, false, from);
}

void
ModuleControls::setCentre(int32_t index, const SettingSource& from)
{
    definition(index, KindPoint, from);
    storeValue(index, refhost::PointControl {}, true, from);
}

void
ModuleControls::setNumber(int32_t index, double value, const SettingSource& from)
{
    const refhost::ParamDefinition& d = definition(index, KindFixedSlider, from);
    CheckSlider(d, value, what(index, from), ShortestText(value));
    storeValue(index, value, false, from);
}

void
ModuleControls::setChoice(int32_t index, long long number, const SettingSource& from)
{
    const refhost::ParamDefinition& d = definition(index, KindPopup, from);
    CheckChoiceNumber(d, number, what(index, from), std::to_string(number));
    storeValue(index, static_cast<int32_t>(number), false, from);
}

void
ModuleControls::setChoice(int32_t index, std::string_view name, const SettingSource& from)
{
    const refhost::ParamDefinition& d = definition(index, KindPopup, from);
    int32_t choice = FindChoice(*d.popup(), name);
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
    std::erase_if(m_tracks, [&](const ControlTrack& t) { return t.index == index; });
}



ResolvedControls
ModuleControls::resolve(std::optional<long> frame, int32_t frameWidth, int32_t frameHeight) const
{
    const Definitions& definitions = *m_definitions;
    ResolvedControls r;
    r.downsample = m_downsample;
    for (size_t i = 0; i < definitions.size(); ++i)
        r.values.set(static_cast<int32_t>(i + 1), refhost::DefaultValue(definitions[i]));
    for (const ControlTrack& t : m_tracks) {
        if (t.animated && !frame)
            throw UsageError(what(t.index, {t.source, "", ""})
                             + " has keyframes, which need frames: a frame sequence (--frames) "
                               "or tintpick stream");
        r.values.set(t.index, ValueAt(t, frame.value_or(0), frameWidth, frameHeight));
    }
    if (!m_tintpick)
        return r;

    r.effect = true;
    auto at  = [&](int32_t index) { return *r.values.find(index); };
    auto point = std::get<refhost::PointControl>(at(tp::ParamSamplePoint));
    r.x = point.x;
    r.y = point.y;
    r.radius = std::get<double>(at(tp::ParamSampleRadius));
    r.mode   = std::get<int32_t>(at(tp::ParamAverageMode));
    const auto& choices = definitions[tp::ParamAverageMode - 1].popup()->choices;
    if (r.mode >= 1 && size_t(r.mode) <= choices.size())
        r.modeName = choices[r.mode - 1];
    r.maintainAlpha = std::get<bool>(at(tp::ParamMaintainAlpha));
    r.blend         = std::get<double>(at(tp::ParamBlend));
    return r;
}

}  // namespace tintpick
