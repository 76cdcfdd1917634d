// ControlText.cpp: a module's controls set from text, as a user types
// values and keyframes (ModuleControls::setText). Apart from the rest so
// that a front end that sets only typed values (the frei0r bridge) does not
// link it.

#include "controls/ModuleControls.h"

#include "controls/ControlChecks.h"
#include "controls/ControlNames.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tintpick {

namespace {

bool
ParseDouble(const std::string& text, double& value)
{
    std::string t = TrimBlanks(text);
    if (t.empty())
        return false;
    // std::from_chars ignores the locale, so the decimal separator is always a point, and it takes
    // no leading plus sign.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The end test refuses trailing text such as "12px", and isfinite refuses the "inf" and "nan"
    // that from_chars accepts. `value` may have been written even when the answer is false, so use
    // it only after true.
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

// One value of control `d` as text, parsed and checked. `quoted` is how the
// user gave the whole setting, for messages; `what` names the control.
ControlTrack::Key
ParseText(const refhost::ParamDefinition& d, const std::string& text, const std::string& quoted,
          const std::string& what)
{
    ControlTrack::Key key;
    switch (d.kind) {
    case KindPoint: {
        // Tested before the comma split, since the word has no comma and would be refused there.
        // The request travels in the `center` flag; the point stored beside it is only the default
        // one.
        if (IsCentreText(text)) {
            key.center = true;
            key.value  = refhost::PointControl {};
            return key;
        }
        std::string t = LowerAscii(TrimBlanks(text));
        double x = 0, y = 0;
        size_t comma = t.find(',');
        // The missing comma must be tested first, because the substr calls rely on a real
        // position. The split is at the first comma, so "1,2,3" leaves "2,3" for y, which
        // ParseDouble refuses.
        if (comma == std::string::npos || !ParseDouble(t.substr(0, comma), x)
            || !ParseDouble(t.substr(comma + 1), y))
            throw UsageError(quoted + ": expected X,Y in pixels (such as 120,80) or 'center'"
                             + (text == quoted ? "" : "; got '" + text + "'"));
        if (!PointFits(x, y))
            throw UsageError(PointRangeMessage(what, TrimBlanks(text)));
        key.value = refhost::PointControl {x, y};
        return key;
    }
    case KindFixedSlider: {
        double v = 0;
        if (!ParseDouble(text, v))
            throw UsageError(quoted + ": expected a number"
                             + (text == quoted ? "" : "; got '" + text + "'"));
        // The refused value is shown with at least 3 decimals: on a slider with precision 0 and a
        // maximum of 100, 100.4 is echoed as "100.400" and not as a puzzling "100".
        if (!SliderFits(d, v))
            throw UsageError(SliderRangeMessage(
                d, what, FormatValue(v, std::max<int>(d.slider()->precision, 3))));
        key.value = v;
        return key;
    }
    case KindPopup: {
        std::string wanted = LowerAscii(TrimBlanks(text));
        long number = 0;
        auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), number);
        // Text that is a whole number from end to end is always taken as a choice's number, never
        // as its name. Anything else, such as "2x" or a number too large for long, falls through
        // to the search by name.
        if (!wanted.empty() && ec == std::errc() && end == wanted.data() + wanted.size()) {
            if (!ChoiceFits(d, number))
                throw UsageError(ChoiceRangeMessage(d, what, wanted));
            key.value = static_cast<int32_t>(number);
            return key;
        }
        // FindChoice numbers choices from 1, so 0 can serve as "no such choice" in this condition.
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
    // A colon means keyframes only for points and sliders. For other kinds the whole text is tried
    // as one value, so a popup choice with a colon in its name can still be picked.
    if (!keyable || text.find(':') == std::string::npos) {
        try {
            track.keys.push_back(ParseText(d, text, quoted, named));
        } catch (const UsageError&) {
            // Only text that failed as a value and holds both ':' and ';' is treated as an attempt
            // at keyframes. Any other failure keeps the more specific message from ParseText.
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
    // `begin` may equal the size: "1:10;" has 5 characters and leaves begin at 5, which yields one
    // last empty part. After the final part begin is the size plus 1, and the loop ends.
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
        // Empty parts are not counted, so in "1:10;;x" the message calls "x" key 2.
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
        // Comparing with the last key is enough, since the earlier ones already passed this test.
        // An equal frame is refused too, so no two keys share a frame.
        if (!track.keys.empty() && frame <= track.keys.back().frame)
            throw UsageError(quoted + ": key " + std::to_string(number) + " is at frame "
                             + std::to_string(frame) + ", not after frame "
                             + std::to_string(track.keys.back().frame)
                             + "; give the keys in increasing frame order");
        // Only the first colon separates frame from value. "1:2:3" hands "2:3" to ParseText, which
        // refuses it as a number.
        ControlTrack::Key key = ParseText(d, part.substr(colon + 1), quoted, named);
        key.frame = frame;
        track.keys.push_back(key);
    }
    // At least one key exists here: the text holds a colon, so some part was not empty and either
    // became a key or threw. A single "1:10" therefore also counts as animated.
    track.animated = true;
    // Reached only when every key has parsed, so a bad key late in the text stores nothing of the
    // earlier ones.
    store(std::move(track));
}

}  // namespace tintpick
