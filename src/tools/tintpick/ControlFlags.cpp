// ControlFlags.cpp: resolving flags against the module's definitions.

#include "ControlFlags.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tintpick {

namespace tp = refhost::tintpick;

namespace {

// The largest magnitude a 16.16 point coordinate holds.
constexpr double kFixedLimit = 32768.0;

// Accepts blanks around the number but nothing else: "12px" fails because the parse must reach the
// end. from_chars ignores the locale, so the decimal sign is a point everywhere. It does read
// "inf" and "nan", hence the isfinite test. On failure `value` may already have been changed, so
// callers must not use it.
bool
ParseDouble(const std::string& text, double& value)
{
    std::string t = TrimBlanks(text);
    if (t.empty())
        return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return ec == std::errc() && end == t.data() + t.size() && std::isfinite(value);
}

// Tintpick's controls, by parameter index, and the flag that names each.
struct NamedControl {
    // Counted from 1, as the module numbers its parameters; the definition is at index - 1.
    int32_t index;
    int32_t kind;
    const char* flag;
};
// The order is tied to the `named` array in the EffectControls constructor, which is walked with
// the same subscript. A row added or moved here needs the same change there.
constexpr NamedControl kTintpickControls[] = {
    {tp::ParamSamplePoint, KindPoint, "--point"},
    {tp::ParamSampleRadius, KindFixedSlider, "--radius"},
    {tp::ParamAverageMode, KindPopup, "--mode"},
    {tp::ParamMaintainAlpha, KindCheckbox, "--maintain-alpha"},
    {tp::ParamBlend, KindFixedSlider, "--blend"},
};

// Recognises the controls by position and kind alone; names are not compared and further controls
// do not matter. The size test comes first, so a module with fewer parameters is refused without
// reading past its list. resolve() relies on this result when it picks value types by index.
bool
HasTintpickControls(const std::vector<refhost::ParamDefinition>& definitions)
{
    for (const NamedControl& c : kTintpickControls)
        if (size_t(c.index) > definitions.size() || definitions[c.index - 1].kind != c.kind)
            return false;
    return true;
}

// "'Sample Radius' (--radius)", or "control 3 (--set)" for a nameless one.
std::string
ControlName(const refhost::ParamDefinition& d, int32_t index, const std::string& source)
{
    std::string name = ShownName(d);
    return (name.empty() ? "control " + std::to_string(index) : "'" + name + "'") + " ("
           + source + ")";
}

void
CheckRange(const refhost::ParamDefinition& d, const std::string& what, double value)
{
    // Dereferenced without a test, so this may only be called for a control that has a slider
    // definition.
    const refhost::SliderDefinition& s = *d.slider();
    if (value < s.allowedMinimum || value > s.allowedMaximum)
        throw UsageError(what + " must be between " + FormatValue(s.allowedMinimum, s.precision)
                         + " and " + FormatValue(s.allowedMaximum, s.precision) + "; got "
                         + FormatValue(value, std::max<int>(s.precision, 3)));
}

// Ignores case and surrounding blanks. Any other word, also an empty text, returns false and
// leaves `value` untouched.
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

// One value of control `d`, parsed and checked. `quoted` is how the user
// gave the whole setting, for messages; `what` names the control.
ControlTrack::Key
ParseValue(const refhost::ParamDefinition& d, const std::string& text, const std::string& quoted,
           const std::string& what)
{
    ControlTrack::Key key;
    switch (d.kind) {
    case KindPoint: {
        std::string t = LowerAscii(TrimBlanks(text));
        if (t == "center" || t == "centre") {
            // The frame size is not known while flags are parsed, so only a mark is kept, with a
            // placeholder value. ValueAt turns it into the middle of the frame.
            key.center = true;
            key.value  = refhost::PointControl {};
            return key;
        }
        double x = 0, y = 0;
        size_t comma = t.find(',');
        if (comma == std::string::npos || !ParseDouble(t.substr(0, comma), x)
            || !ParseDouble(t.substr(comma + 1), y))
            throw UsageError(quoted + ": expected X,Y in pixels (such as 120,80) or 'center'"
                             + (text == quoted ? "" : "; got '" + text + "'"));
        // Rejected here, while the control's name is at hand for the message, because a 16.16
        // coordinate cannot hold a larger number.
        if (std::fabs(x) >= kFixedLimit || std::fabs(y) >= kFixedLimit)
            throw UsageError(what + " must lie within -32768 to 32767 pixels; got " + TrimBlanks(text));
        key.value = refhost::PointControl {x, y};
        return key;
    }
    case KindFixedSlider: {
        double v = 0;
        if (!ParseDouble(text, v))
            throw UsageError(quoted + ": expected a number"
                             + (text == quoted ? "" : "; got '" + text + "'"));
        CheckRange(d, what, v);
        key.value = v;
        return key;
    }
    case KindPopup: {
        const refhost::PopupDefinition& popup = *d.popup();
        std::string wanted = LowerAscii(TrimBlanks(text));
        long number = 0;
        auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), number);
        // A text that is a number throughout is a choice counted from 1, even if a choice's own
        // label is a number. Something like "3x3" stops short of the end and goes on to the names,
        // as does a number too large for a long.
        if (!wanted.empty() && ec == std::errc() && end == wanted.data() + wanted.size()) {
            if (number < 1 || size_t(number) > popup.choices.size())
                throw UsageError(what + " has choices 1 to " + std::to_string(popup.choices.size())
                                 + "; got " + wanted);
            key.value = static_cast<int32_t>(number);
            return key;
        }
        // Matches the flag spelling as well as the label itself, so a choice "Skip Empty" answers
        // to "skip-empty" and to "skip empty", in any case.
        for (size_t i = 0; i < popup.choices.size(); ++i)
            if (wanted == ChoiceFlagName(popup.choices[i]) || wanted == LowerAscii(TrimBlanks(popup.choices[i]))) {
                key.value = static_cast<int32_t>(i + 1);
                return key;
            }
        std::string names;
        for (const std::string& c : popup.choices)
            names += (names.empty() ? "" : ", ") + ChoiceFlagName(c);
        throw UsageError(what + " has no choice '" + TrimBlanks(text) + "'; choose one of " + names);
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

// A setting of control `index`: a plain value, or keyframes for a point or
// a slider. `flag` is the flag the user gave it with, `quoted` the flag and
// the text as the user typed them.
ControlTrack
ParseTrack(const std::vector<refhost::ParamDefinition>& definitions, int32_t index,
           const std::string& flag, const std::string& text, const std::string& quoted)
{
    const refhost::ParamDefinition& d = definitions[index - 1];
    ControlTrack track;
    track.index  = index;
    track.source = flag;
    std::string what = ControlName(d, index, flag);
    bool keyable = d.kind == KindPoint || d.kind == KindFixedSlider;
    // Without a colon the text is one plain value, stored as a single key whose track is not
    // marked animated. Such a track holds on every frame and also works without frames.
    if (!keyable || text.find(':') == std::string::npos) {
        try {
            track.keys.push_back(ParseValue(d, text, quoted, what));
        } catch (const UsageError&) {
            // The plain parse is tried first, so a popup choice with a colon in its label can
            // still be chosen. Only after it fails does a text with both ':' and ';' count as
            // attempted keyframes and get the clearer message.
            if (!keyable && text.find(':') != std::string::npos && text.find(';') != std::string::npos)
                throw UsageError(what + " cannot be animated: only points and sliders take "
                                        "FRAME:VALUE keys");
            throw;
        }
        return track;
    }
    std::string example = d.kind == KindPoint ? "1:100,80;48:300,200" : "1:10;48:40";
    size_t begin = 0;
    int number = 0;
    // `begin` may equal the size, which is the empty piece after a final ';'. The last piece sets
    // it to size + 1, and that ends the loop. A track leaving this loop has at least one key,
    // because the text holds a colon and so one piece is not blank.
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
        // Only the first colon separates frame from value. A piece without one gets an empty frame
        // text and fails the test below. A minus sign is accepted, so frames may be negative.
        std::string f = colon == std::string::npos ? "" : TrimBlanks(part.substr(0, colon));
        auto [fend, ec] = std::from_chars(f.data(), f.data() + f.size(), frame);
        if (colon == std::string::npos || f.empty() || ec != std::errc()
            || fend != f.data() + f.size())
            throw UsageError(quoted + ": key " + std::to_string(number) + " '" + part
                             + "' is not FRAME:VALUE with a whole frame number, such as "
                             + example);
        // Strictly rising frames let ValueAt search in one pass and keep it from dividing by zero
        // between two keys on the same frame.
        if (!track.keys.empty() && frame <= track.keys.back().frame)
            throw UsageError(quoted + ": key " + std::to_string(number) + " is at frame "
                             + std::to_string(frame) + ", not after frame "
                             + std::to_string(track.keys.back().frame)
                             + "; give the keys in increasing frame order");
        ControlTrack::Key key = ParseValue(d, part.substr(colon + 1), quoted, what);
        key.frame = frame;
        track.keys.push_back(key);
    }
    // Set even for a single key: "5:10" still counts as keyframes, so resolve() asks for a frame
    // although the value does not change.
    track.animated = true;
    return track;
}

// The control `name` designates: its index as `info` shows it, or its name.
int32_t
FindControl(const std::vector<refhost::ParamDefinition>& definitions, const std::string& name,
            const std::string& quoted)
{
    std::string wanted = TrimBlanks(name);
    long number = 0;
    auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), number);
    // Digits alone are read as an index, so a control whose name is a number can be reached only
    // by its index. A number too large for a long is looked up as a name instead.
    if (!wanted.empty() && ec == std::errc() && end == wanted.data() + wanted.size()) {
        if (number < 1 || size_t(number) > definitions.size())
            throw UsageError(quoted + ": the module's controls are numbered 1 to "
                             + std::to_string(definitions.size()) + " (see tintpick info)");
        return static_cast<int32_t>(number);
    }
    int32_t found = 0;
    // The search goes on after a hit, because two controls may share a name and picking the first
    // would silently set the wrong one. The error gives both indexes, which remain usable.
    for (size_t i = 0; i < definitions.size(); ++i)
        if (LowerAscii(ShownName(definitions[i])) == LowerAscii(wanted)) {
            if (found)
                throw UsageError(quoted + ": the module has two controls named '" + wanted
                                 + "' (" + std::to_string(found) + " and "
                                 + std::to_string(i + 1) + "); give the index instead");
            found = static_cast<int32_t>(i + 1);
        }
    if (!found) {
        std::string names;
        for (const auto& d : definitions)
            names += (names.empty() ? "" : ", ") + ("'" + ShownName(d) + "'");
        throw UsageError(quoted + ": the module has no control named '" + wanted + "'; its controls are "
                         + (names.empty() ? "none" : names));
    }
    return found;
}

}  // namespace



// Turns a popup label into what one types on the command line: " Skip Empty" becomes "skip-empty".
// Each inner space or underscore gives one hyphen, so two in a row give two.
std::string
ChoiceFlagName(const std::string& choice)
{
    std::string name;
    for (char c : TrimBlanks(choice)) {
        if (c == ' ' || c == '_')
            name += '-';
        else
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}



std::string
FormatValue(double value, int precision)
{
    char text[64];
    // The precision comes from the module and is held to 0 to 6 decimals. snprintf cuts a number
    // too long for the buffer instead of writing past it.
    std::snprintf(text, sizeof text, "%.*f", std::clamp(precision, 0, 6), value);
    return text;
}



refhost::Downsample
ParseDownsample(const std::string& text)
{
    // Returns the exception instead of throwing it, so that each failing test reads as a throw.
    auto fail = [&]() {
        return UsageError("--downsample '" + text
                          + "': expected N/D with whole numbers 1 <= N <= D, such as 1/2");
    };
    size_t slash = text.find('/');
    if (slash == std::string::npos)
        throw fail();
    std::string n = TrimBlanks(text.substr(0, slash)), d = TrimBlanks(text.substr(slash + 1));
    long long num = 0, den = 0;
    auto r1 = std::from_chars(n.data(), n.data() + n.size(), num);
    auto r2 = std::from_chars(d.data(), d.data() + d.size(), den);
    // Requiring num <= den and den <= 0x7FFFFFFF makes both casts below exact. Blanks around the
    // slash are accepted, and "2/4" is kept as it is, not reduced to 1/2.
    if (n.empty() || d.empty() || r1.ec != std::errc() || r1.ptr != n.data() + n.size()
        || r2.ec != std::errc() || r2.ptr != d.data() + d.size() || num < 1 || den < num
        || den > 0x7FFFFFFF)
        throw fail();
    return {static_cast<int32_t>(num), static_cast<uint32_t>(den)};
}



EffectControls::EffectControls(const std::vector<refhost::ParamDefinition>& definitions,
                               const ControlFlags& flags)
    : m_definitions(definitions)
    , m_tintpick(HasTintpickControls(definitions))
{
    // Compares control indexes, not flags, so --radius together with a --set of the same control
    // is refused whichever way it was named. One track per control is what lets resolve() apply
    // the tracks in any order.
    auto add = [&](ControlTrack track) {
        for (const ControlTrack& t : m_tracks)
            if (t.index == track.index)
                throw UsageError(ControlName(m_definitions[track.index - 1], track.index, t.source)
                                 + " is set twice, by " + t.source + " and by " + track.source
                                 + "; give it once");
        m_tracks.push_back(std::move(track));
    };

    // Runs parallel to kTintpickControls. The null stands for --maintain-alpha, which is a plain
    // switch without a text to parse.
    const std::optional<std::string>* named[] = {&flags.point, &flags.radius, &flags.mode,
                                                 nullptr, &flags.blend};
    for (size_t i = 0; i < std::size(kTintpickControls); ++i) {
        const NamedControl& c = kTintpickControls[i];
        bool given = named[i] ? bool(*named[i]) : flags.maintainAlpha;
        if (!given)
            continue;
        if (!m_tintpick)
            throw UsageError(std::string(c.flag)
                             + " sets a control of Tintpick, and this module does not have "
                               "Tintpick's controls; set its own with --set NAME=VALUE "
                               "(tintpick info lists them)");
        if (!named[i]) {
            ControlTrack track;
            track.index  = c.index;
            track.source = c.flag;
            // The flag can only switch the control on; switching it off takes --set with a value
            // such as "off".
            track.keys.push_back({0, refhost::ControlValue(true), false});
            add(std::move(track));
            continue;
        }
        const std::string& text = **named[i];
        add(ParseTrack(m_definitions, c.index, c.flag, text,
                       std::string(c.flag) + " '" + text + "'"));
    }

    for (const std::string& set : flags.sets) {
        std::string quoted = "--set '" + set + "'";
        // The first '=' separates name and value, so a control with '=' in its name has to be
        // given by index. The value may be empty here; ParseTrack judges it.
        size_t eq = set.find('=');
        if (eq == std::string::npos || TrimBlanks(set.substr(0, eq)).empty())
            throw UsageError(quoted + ": expected NAME=VALUE, NAME a control's name or index "
                                      "as tintpick info shows it");
        int32_t index = FindControl(m_definitions, set.substr(0, eq), quoted);
        add(ParseTrack(m_definitions, index, "--set", set.substr(eq + 1), quoted));
    }

    if (flags.downsample)
        m_downsample = ParseDownsample(*flags.downsample);
}



bool
EffectControls::animated() const
{
    return std::any_of(m_tracks.begin(), m_tracks.end(),
                       [](const ControlTrack& t) { return t.animated; });
}



refhost::ControlValue
ValueAt(const ControlTrack& track, long frame, int32_t frameWidth, int32_t frameHeight)
{
    // Resolves "center" for the given frame: 640 x 360 gives 320,180, and an odd width gives a
    // half pixel. Since it runs before interpolation, a track may move between the centre and
    // fixed points.
    auto value = [&](const ControlTrack::Key& k) -> refhost::ControlValue {
        if (k.center)
            return refhost::PointControl {frameWidth / 2.0, frameHeight / 2.0};
        return k.value;
    };
    const auto& keys = track.keys;
    // Returns the first key for a track with one key, whatever the frame, and for frames up to the
    // first key. From here on there are at least two keys.
    if (keys.size() == 1 || frame <= keys.front().frame)
        return value(keys.front());
    if (frame >= keys.back().frame)
        return value(keys.back());
    size_t i = 1;
    // Needs no bounds test: the frame lies strictly between the first and last key, so the loop
    // stops at the last key at the latest.
    while (keys[i].frame < frame)
        ++i;
    const ControlTrack::Key& a = keys[i - 1];
    const ControlTrack::Key& b = keys[i];
    // On a key's own frame the value is returned as given, without rounding from the arithmetic
    // below.
    if (b.frame == frame)
        return value(b);
    // v0 + (v1 - v0) * t, t = (f - f0) / (f1 - f0), in the control's own units.
    double t = double(frame - a.frame) / double(b.frame - a.frame);
    refhost::ControlValue va = value(a), vb = value(b);
    if (const auto* pa = std::get_if<refhost::PointControl>(&va)) {
        const auto& pb = std::get<refhost::PointControl>(vb);
        return refhost::PointControl {pa->x + (pb.x - pa->x) * t, pa->y + (pb.y - pa->y) * t};
    }
    // Only points and sliders can have several keys, as ParseTrack sees to, so what is not a point
    // is a double here.
    double da = std::get<double>(va), db = std::get<double>(vb);
    return da + (db - da) * t;
}



ResolvedControls
EffectControls::resolve(std::optional<long> frame, int32_t frameWidth, int32_t frameHeight) const
{
    ResolvedControls r;
    r.downsample = m_downsample;
    // Every control first gets its default, then the tracks overwrite the ones the user set. The
    // order must stay so, or the defaults would undo the settings.
    for (size_t i = 0; i < m_definitions.size(); ++i)
        r.values.set(static_cast<int32_t>(i + 1), refhost::DefaultValue(m_definitions[i]));
    for (const ControlTrack& t : m_tracks) {
        if (t.animated && !frame)
            throw UsageError(ControlName(m_definitions[t.index - 1], t.index, t.source)
                             + " has keyframes, which need frames: a frame sequence (--frames) "
                               "or tintpick stream");
        // Without a frame only tracks with a single plain value get this far, so the 0 has no
        // effect on the result.
        r.values.set(t.index, ValueAt(t, frame.value_or(0), frameWidth, frameHeight));
    }
    if (!m_tintpick)
        return r;

    r.effect = true;
    // Dereferences the lookup directly. That holds because the loop above stored a value for each
    // definition and HasTintpickControls found these indexes among them.
    auto at  = [&](int32_t index) { return *r.values.find(index); };
    auto point = std::get<refhost::PointControl>(at(tp::ParamSamplePoint));
    r.x = point.x;
    r.y = point.y;
    r.radius = std::get<double>(at(tp::ParamSampleRadius));
    r.mode   = std::get<int32_t>(at(tp::ParamAverageMode));
    const auto& choices = m_definitions[tp::ParamAverageMode - 1].popup()->choices;
    // The mode may be the module's own default, which ParseValue has not checked. Outside the
    // choices it keeps its number and modeName is left unset.
    if (r.mode >= 1 && size_t(r.mode) <= choices.size())
        r.modeName = choices[r.mode - 1];
    r.maintainAlpha = std::get<bool>(at(tp::ParamMaintainAlpha));
    r.blend         = std::get<double>(at(tp::ParamBlend));
    return r;
}

std::string
LowerAscii(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string
TrimBlanks(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    // A text of blanks alone has no first character to start from, and substr would throw on npos,
    // so it gives an empty string. Only spaces and tabs count as blanks; line breaks stay.
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string
ShownName(const refhost::ParamDefinition& d)
{
    std::string name = TrimBlanks(d.name);
    // A checkbox may carry its text in the label instead of the name. Messages and --set both use
    // this result, so such a control can be set by its label. With neither, the result is empty
    // and only the index reaches it.
    if (name.empty() && d.checkbox())
        name = TrimBlanks(d.checkbox()->label);
    return name;
}

}  // namespace tintpick
