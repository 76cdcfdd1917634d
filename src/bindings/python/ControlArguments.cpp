// ControlArguments.cpp: Python values to control settings.

#include "ControlArguments.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>

namespace py = pybind11;

namespace tintpick::python {

namespace tp = refhost::tintpick;

namespace {

// The largest magnitude a 16.16 point coordinate holds.
constexpr double kFixedLimit = 32768.0;

// Pairs a name with a control's index, counted from 1 like the numbers a caller may give. The name
// must be lower case, because FindControl lowers the caller's text before comparing.
struct Alias {
    const char* name;
    int32_t index;
};
constexpr Alias kTintpickAliases[] = {
    {"point", tp::ParamSamplePoint},        {"radius", tp::ParamSampleRadius},
    {"mode", tp::ParamAverageMode},         {"maintain_alpha", tp::ParamMaintainAlpha},
    {"blend", tp::ParamBlend},
};

// The type's bare name, without its module, for error messages and for IsBool. It reads a Python
// attribute, so the GIL must be held.
std::string
TypeName(py::handle value)
{
    return py::str(py::type::handle_of(value).attr("__name__"));
}

bool
IsBool(py::handle value)
{
    // Python's bool is a subclass of int, so without this test Number and Whole would take True as
    // 1.
    if (PyBool_Check(value.ptr()))
        return true;
    // NumPy's own booleans.
    return TypeName(value) == "bool_";
}

// A real number: int, float or a NumPy scalar, not a bool or a text.
std::optional<double>
Number(py::handle value)
{
    // PyNumber_Check accepts bools, so they are refused before it.
    if (IsBool(value) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())
        || !PyNumber_Check(value.ptr()))
        return std::nullopt;
    double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a valid result and the error return, so only a pending Python error tells them
    // apart. A complex number or an int too large for a double ends here, and the error is cleared
    // because the caller raises its own.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    // NaN and infinity come through as numbers; the callers have to refuse them.
    return v;
}

// A whole number: int or a NumPy integer, not a bool.
std::optional<long long>
Whole(py::handle value)
{
    // Only types with __index__ pass, so 2.0 is refused although its value is whole.
    if (IsBool(value) || !PyIndex_Check(value.ptr()))
        return std::nullopt;
    // PyNumber_Index returns a new reference, which is stolen here so that it is released once. If
    // the object's own __index__ raises, that exception goes on to the caller instead of becoming
    // an empty result.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // An int too large for 64 bits raises nothing here; it is pinned to the nearest end, so 10**30
    // becomes LLONG_MAX and then fails the callers' range tests.
    if (overflow)
        return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

// Gives the shortest text that reads back as the same double, whatever the locale: 0.1 gives "0.1"
// and 2.0 gives "2". AsFlags relies on this to pass values on as text without loss.
std::string
Shown(double value)
{
    char text[32];
    // The longest such text is 24 characters, so the buffer always suffices and ec needs no test.
    // No terminating zero is written, hence the string is built up to end.
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end);
}

std::string
NamesOf(const std::vector<refhost::ParamDefinition>& definitions, bool tintpick)
{
    std::string names;
    for (const auto& d : definitions)
        names += (names.empty() ? "" : ", ") + ("'" + ShownName(d) + "'");
    if (names.empty())
        names = "none";
    if (tintpick) {
        names += "; or by Tintpick's names";
        // The loop takes entries by reference so that the address can single out the first one,
        // which gets a space before it instead of a comma.
        for (const Alias& a : kTintpickAliases)
            names += std::string(&a == kTintpickAliases ? " " : ", ") + a.name;
    }
    return names;
}

// The index of the control `key` names, and how to name it in messages.
int32_t
FindControl(const std::vector<refhost::ParamDefinition>& definitions, bool tintpick,
            py::handle key, std::string& given)
{
    if (!PyUnicode_Check(key.ptr())) {
        std::optional<long long> number = Whole(key);
        if (!number)
            throw py::type_error("a control is named by its name (a str) or its index (an int) "
                                 "as tintpick info shows them; got "
                                 + TypeName(key));
        // The test for less than 1 comes first, so a negative number never reaches the cast to
        // size_t, where it would turn into a huge one.
        if (*number < 1 || size_t(*number) > definitions.size())
            throw py::type_error("control " + std::to_string(*number)
                                 + ": the module's controls are numbered 1 to "
                                 + std::to_string(definitions.size()));
        given = "control " + std::to_string(*number);
        return int32_t(*number);
    }
    // The caller's own spelling is kept in given for messages; only the copy in wanted is trimmed
    // and lowered for comparing.
    given = py::str(key);
    std::string wanted = LowerAscii(TrimBlanks(given));
    // These names are tried before the module's own, so they win if a control is shown under the
    // same one.
    if (tintpick)
        for (const Alias& a : kTintpickAliases)
            if (wanted == a.name)
                return a.index;
    // Indices count from 1, so 0 means not found. The search goes on after a match to notice a
    // second control with the same name, which is refused because picking either would be a guess.
    int32_t found = 0;
    for (size_t i = 0; i < definitions.size(); ++i)
        if (LowerAscii(ShownName(definitions[i])) == wanted) {
            if (found)
                throw py::type_error("the module has two controls named '" + given + "' ("
                                     + std::to_string(found) + " and " + std::to_string(i + 1)
                                     + "); give the index instead");
            found = int32_t(i + 1);
        }
    if (!found)
        throw py::type_error("the module has no control named '" + given
                             + "'; its controls are " + NamesOf(definitions, tintpick));
    return found;
}

// Turns one value into a Setting holding the type that belongs to the control's kind:
// PointControl, double, int32_t or bool. Resolve and AsFlags read the value back by that type, so
// a new kind must be added there too. `what` is the control's name as messages show it.
Setting
ParseValue(const refhost::ParamDefinition& d, int32_t index, py::handle value,
           const std::string& what)
{
    Setting s;
    s.index = index;
    switch (d.kind) {
    case KindPoint: {
        if (PyUnicode_Check(value.ptr())) {
            std::string t = LowerAscii(TrimBlanks(py::str(value)));
            if (t != "center" && t != "centre")
                throw py::value_error(what + " takes (x, y) in pixels or 'center'; got '"
                                      + std::string(py::str(value)) + "'");
            // The picture's size is not known here, so only the wish is recorded and the value is
            // a placeholder. Resolve works out the position, and AsFlags writes the word.
            s.center = true;
            s.value  = refhost::PointControl {};
            return s;
        }
        std::optional<double> x, y;
        // Bytes are kept out because they are sequences of ints: b"ab" would otherwise be read as
        // the point (97, 98).
        if (PySequence_Check(value.ptr()) && !PyBytes_Check(value.ptr())
            && PySequence_Size(value.ptr()) == 2) {
            py::sequence xy = py::reinterpret_borrow<py::sequence>(value);
            x = Number(xy[0]);
            y = Number(xy[1]);
        }
        // PySequence_Size leaves an error pending when an object has no length, such as a NumPy
        // array of no dimensions. It has to go before repr runs and another exception is raised.
        PyErr_Clear();
        if (!x || !y)
            throw py::type_error(what + " takes (x, y), two numbers in pixels, or 'center'; got "
                                 + std::string(py::repr(value)));
        // NaN compares false with everything, so the magnitude tests alone would let it through. A
        // coordinate of 32767.5 passes and 32768 is refused.
        if (!std::isfinite(*x) || !std::isfinite(*y) || std::fabs(*x) >= kFixedLimit
            || std::fabs(*y) >= kFixedLimit)
            throw py::value_error(what + " must lie within -32768 to 32767 pixels; got ("
                                  + Shown(*x) + ", " + Shown(*y) + ")");
        s.value = refhost::PointControl {*x, *y};
        return s;
    }
    case KindFixedSlider: {
        std::optional<double> v = Number(value);
        if (!v)
            throw py::type_error(what + " takes a number; got " + TypeName(value));
        const refhost::SliderDefinition& slider = *d.slider();
        // Written as a negated "inside" test so that NaN, which fails both comparisons, is
        // refused. Both ends of the range are allowed.
        if (!(*v >= slider.allowedMinimum && *v <= slider.allowedMaximum))
            throw py::value_error(what + " must be between "
                                  + FormatValue(slider.allowedMinimum, slider.precision) + " and "
                                  + FormatValue(slider.allowedMaximum, slider.precision)
                                  + "; got " + Shown(*v));
        s.value = *v;
        return s;
    }
    case KindPopup: {
        const refhost::PopupDefinition& popup = *d.popup();
        if (PyUnicode_Check(value.ptr())) {
            std::string text   = py::str(value);
            // Both sides go through ChoiceFlagName, so the text need only agree with a choice in
            // that form. The first match wins, and the stored value counts from 1: the second
            // choice gives 2.
            std::string wanted = ChoiceFlagName(text);
            for (size_t i = 0; i < popup.choices.size(); ++i)
                if (wanted == ChoiceFlagName(popup.choices[i])) {
                    s.value = int32_t(i + 1);
                    return s;
                }
            std::string names;
            for (const std::string& c : popup.choices)
                names += (names.empty() ? "" : ", ") + ChoiceFlagName(c);
            throw py::value_error(what + " has no choice '" + text + "'; choose one of " + names
                                  + " (or a number from 1)");
        }
        // Whole refuses bools, so True does not select choice 1.
        std::optional<long long> number = Whole(value);
        if (!number)
            throw py::type_error(what + " takes a choice's name or its number from 1; got "
                                 + TypeName(value));
        if (*number < 1 || size_t(*number) > popup.choices.size())
            throw py::value_error(what + " has choices 1 to "
                                  + std::to_string(popup.choices.size()) + "; got "
                                  + std::to_string(*number));
        s.value = int32_t(*number);
        return s;
    }
    case KindCheckbox: {
        // Bools are handled first because Whole refuses them. After that only the whole numbers 0
        // and 1 are taken; 2 and 1.0 are errors.
        if (IsBool(value)) {
            s.value = bool(PyObject_IsTrue(value.ptr()));
            return s;
        }
        std::optional<long long> number = Whole(value);
        if (!number || (*number != 0 && *number != 1))
            throw py::type_error(what + " is a checkbox: it takes True or False; got "
                                 + std::string(py::repr(value)));
        s.value = *number == 1;
        return s;
    }
    default:
        throw py::type_error(what + " is a " + std::string(refhost::KindName(d.kind))
                             + ", which cannot be set");
    }
}

}  // namespace



// Reads the dict first, then the keyword arguments, and throws at the first bad entry, so a caller
// gets either all settings or none. It works on Python objects and needs the GIL.
std::vector<Setting>
ParseSettings(const std::vector<refhost::ParamDefinition>& definitions, bool tintpick,
              py::handle controls, const py::dict& named)
{
    std::vector<Setting> settings;
    std::vector<std::string> givenAs;
    auto add = [&](py::handle key, py::handle value) {
        std::string given;
        int32_t index = FindControl(definitions, tintpick, key, given);
        const refhost::ParamDefinition& d = definitions[size_t(index - 1)];
        std::string shown = ShownName(d);
        std::string what  = "'" + shown + "'";
        // Adds what the caller wrote when it differs from the shown name by more than case or
        // outer blanks, so a control shown as 'Size' and given as 2 reads: 'Size' (control 2).
        if (LowerAscii(TrimBlanks(given)) != LowerAscii(shown))
            what += " (" + given + ")";
        // Duplicates are found by index, not by key, so a name and a number for the same control
        // clash, also between the dict and the keywords. settings and givenAs grow together, so i
        // is valid in both.
        for (size_t i = 0; i < settings.size(); ++i)
            if (settings[i].index == index)
                throw py::type_error("'" + shown + "' is set twice, as " + givenAs[i] + " and as "
                                     + given + "; give it once");
        settings.push_back(ParseValue(d, index, value, what));
        givenAs.push_back(given);
    };
    if (!controls.is_none()) {
        if (!PyDict_Check(controls.ptr()))
            throw py::type_error("controls are given as a dict of names or indices to values; "
                                 "got "
                                 + TypeName(controls));
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(controls))
            add(key, value);
    }
    for (auto [key, value] : named)
        add(key, value);
    return settings;
}



refhost::Downsample
DownsampleArgument(py::handle downsample)
{
    auto fail = [&]() {
        return py::value_error("downsample takes (n, d), whole numbers with 1 <= n <= d, such "
                               "as (1, 2) for half resolution; got "
                               + std::string(py::repr(downsample)));
    };
    // A failed PySequence_Size leaves an error pending, which is cleared before fail() calls repr.
    if (!PySequence_Check(downsample.ptr()) || PyUnicode_Check(downsample.ptr())
        || PySequence_Size(downsample.ptr()) != 2) {
        PyErr_Clear();
        throw fail();
    }
    py::sequence nd = py::reinterpret_borrow<py::sequence>(downsample);
    std::optional<long long> n = Whole(nd[0]), d = Whole(nd[1]);
    // Only d needs the upper limit: n is at most d, so both casts below fit. (1, 2) passes, while
    // (3, 2) and (0, 2) are refused.
    if (!n || !d || *n < 1 || *d < *n || *d > 0x7FFFFFFF)
        throw fail();
    return {int32_t(*n), uint32_t(*d)};
}



// Gives every control its default, then lays the settings over them. It touches no Python object,
// which lets Host::render call it with the GIL released.
ResolvedControls
Resolve(const std::vector<refhost::ParamDefinition>& definitions, bool tintpick,
        const std::vector<Setting>& settings, refhost::Downsample downsample, int32_t width,
        int32_t height)
{
    ResolvedControls r;
    r.downsample = downsample;
    for (size_t i = 0; i < definitions.size(); ++i)
        r.values.set(int32_t(i + 1), refhost::DefaultValue(definitions[i]));
    // Halving with 2.0 keeps the half pixel of odd sizes: 1920 by 1081 gives (960, 540.5).
    for (const Setting& s : settings)
        r.values.set(s.index, s.center ? refhost::PointControl {width / 2.0, height / 2.0}
                                       : s.value);
    if (!tintpick)
        return r;
    r.effect   = true;
    // find's result is used unchecked, which holds only because the first loop gave each defined
    // index a value. With tintpick set, definitions must therefore contain these controls, with
    // the kinds read below.
    auto at    = [&](int32_t index) { return *r.values.find(index); };
    auto point = std::get<refhost::PointControl>(at(tp::ParamSamplePoint));
    r.x        = point.x;
    r.y        = point.y;
    r.radius   = std::get<double>(at(tp::ParamSampleRadius));
    r.mode     = std::get<int32_t>(at(tp::ParamAverageMode));
    const auto& choices = definitions[tp::ParamAverageMode - 1].popup()->choices;
    // A mode outside the list leaves modeName unset instead of reading past the choices.
    if (r.mode >= 1 && size_t(r.mode) <= choices.size())
        r.modeName = choices[size_t(r.mode - 1)];
    r.maintainAlpha = std::get<bool>(at(tp::ParamMaintainAlpha));
    r.blend         = std::get<double>(at(tp::ParamBlend));
    return r;
}



// Writes the settings as index=value texts, the form EffectControls takes them in for file
// renders. A point (10.5, 20) on control 1 becomes "1=10.5,20". Controls that were not set get no
// entry.
ControlFlags
AsFlags(const std::vector<Setting>& settings, refhost::Downsample downsample)
{
    ControlFlags flags;
    for (const Setting& s : settings) {
        std::string value;
        // Tested before the value's type, since a centred point also holds a PointControl, whose
        // placeholder would be written as a real position.
        if (s.center)
            value = "center";
        else if (const auto* p = std::get_if<refhost::PointControl>(&s.value))
            value = Shown(p->x) + "," + Shown(p->y);
        else if (const auto* d = std::get_if<double>(&s.value))
            value = Shown(*d);
        else if (const auto* i = std::get_if<int32_t>(&s.value))
            value = std::to_string(*i);
        else
            value = std::get<bool>(s.value) ? "on" : "off";
        flags.sets.push_back(std::to_string(s.index) + "=" + value);
    }
    flags.downsample = std::to_string(downsample.numerator) + "/"
                       + std::to_string(downsample.denominator);
    return flags;
}

}  // namespace tintpick::python
