// ControlArguments.cpp: Python values to control settings.

#include "ControlArguments.h"

#include <pybind11/numpy.h>

#include "controls/ControlNames.h"
#include "controls/TintpickControls.h"

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace tintpick::python {

namespace {

// Tintpick's short names in Python's spelling: "maintain_alpha".
std::string
Alias(const TintpickControl& c)
{
    // FindControl compares this result with text it has already lower-cased, so a name in the
    // table with a capital letter would not be matched.
    std::string name = c.name;
    for (char& ch : name)
        if (ch == '-')
            ch = '_';
    return name;
}

// Gives the bare `__name__` without its module. Error messages show it, and IsBool compares it
// with a NumPy type name, so its form matters beyond wording.
std::string
TypeName(py::handle value)
{
    return py::str(py::type::handle_of(value).attr("__name__"));
}

// Python's bool is a subclass of int, so without this test True would pass as the number 1. Number
// and Whole both ask it first, and SetValue uses it to recognise a checkbox's value.
bool
IsBool(py::handle value)
{
    if (PyBool_Check(value.ptr()))
        return true;
    // NumPy's own booleans.
    return TypeName(value) == "bool_";
}

// A real number: int, float or a NumPy scalar, not a bool or a text.
std::optional<double>
Number(py::handle value)
{
    // Text and bytes are turned away before any conversion is tried. The number check lets through
    // more than real numbers, complex values for one, so the conversion below can still fail.
    if (IsBool(value) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())
        || !PyNumber_Check(value.ptr()))
        return std::nullopt;
    double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a legal value and the mark of a failed conversion, so only the pending Python
    // error tells them apart. It is cleared because the caller raises its own error, with the
    // control's name in it.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    // NaN and infinities come through as they are; the range is checked later, by the setters.
    return v;
}

// A whole number: int or a NumPy integer, not a bool.
std::optional<long long>
Whole(py::handle value)
{
    // A float has no `__index__`, so 2.0 is refused here rather than cut to 2.
    if (IsBool(value) || !PyIndex_Check(value.ptr()))
        return std::nullopt;
    // The call returns a new reference, which is why it is stolen and not borrowed. It is null
    // when the object's own `__index__` raised; that Python error then goes on to the caller
    // unchanged instead of becoming an empty result.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    // An integer too big for a long long sets this flag without raising a Python error. The value
    // is then held at the nearer end, so 2**70 becomes LLONG_MAX and as a control's index fails
    // the range check like any other large number.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow)
        return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

// Builds the list for the "no control named" message: the names first, then the keyword spellings
// that are not empty, then the aliases if the module has Tintpick's controls.
std::string
NamesOf(const ModuleControls& controls)
{
    std::string names = ControlNamesText(controls.definitions()), keywords;
    for (const refhost::ParamDefinition& d : controls.definitions()) {
        std::string keyword = KeywordName(ShownName(d));
        if (!keyword.empty())
            keywords += (keywords.empty() ? "" : ", ") + keyword;
    }
    if (!keywords.empty())
        names += " (as keywords: " + keywords + ")";
    if (controls.isTintpick()) {
        names += "; or by Tintpick's names";
        // Comparing addresses finds the first entry, which gets a blank where the others get a
        // comma. This works only while `c` is a reference into the table and not a copy.
        for (const TintpickControl& c : kTintpickControls)
            names += (&c == &kTintpickControls.front() ? " " : ", ") + Alias(c);
    }
    return names;
}

// The index of the control `key` names, and how to name it in messages.
int32_t
FindControl(const ModuleControls& controls, py::handle key, std::string& given)
{
    const ModuleControls::Definitions& definitions = controls.definitions();
    // Any key that is not a str must be a whole number. Whole refuses bools, so True does not name
    // control 1.
    if (!PyUnicode_Check(key.ptr())) {
        std::optional<long long> number = Whole(key);
        if (!number)
            throw py::type_error("a control is named by its name (a str) or its index (an int) "
                                 "as tintpick info shows them; got "
                                 + TypeName(key));
        // The test for less than 1 comes first, so the cast to size_t never sees a negative
        // number. With five controls, 0 and 6 are both refused.
        if (*number < 1 || size_t(*number) > definitions.size())
            throw py::type_error("control " + std::to_string(*number)
                                 + ": the module's controls are numbered 1 to "
                                 + std::to_string(definitions.size()));
        given = "control " + std::to_string(*number);
        return int32_t(*number);
    }
    // `given` keeps the caller's own spelling for messages, while `wanted` is the trimmed,
    // lower-case copy that the aliases are compared with.
    given = py::str(key);
    std::string wanted = LowerAscii(TrimBlanks(given));
    // Aliases are tried before the module's own names, so they win where both would match.
    if (controls.isTintpick())
        for (const TintpickControl& c : kTintpickControls)
            if (wanted == Alias(c))
                return c.index;
    // The keyword spelling is tried only when no control has the name itself. The result replaces
    // `found` whole, so the test for two matches below covers either lookup.
    ControlLookup found = FindControlNamed(definitions, given);
    if (!found.index)
        found = FindControlByKeyword(definitions, given);
    if (found.other)
        throw py::type_error("the module has two controls named '" + given + "' ("
                             + std::to_string(found.index) + " and " + std::to_string(found.other)
                             + "); give the index instead");
    if (!found.index)
        throw py::type_error("the module has no control named '" + given
                             + "'; its controls are " + NamesOf(controls));
    return found.index;
}

// Control `index` set to `value`; the type is checked here, the value by
// the controls, whose UsageError is Python's ValueError.
void
SetValue(ModuleControls& controls, int32_t index, py::handle value, const SettingSource& from)
{
    // `index` counts from 1 and must come from FindControl, which has checked it against these
    // definitions; nothing here checks it again.
    const refhost::ParamDefinition& d = controls.definitions()[size_t(index - 1)];
    const std::string& what           = from.what;
    try {
        switch (d.kind) {
        case KindPoint: {
            // Text is handled before pairs because a str is a sequence too: "ab" has length 2 and
            // would otherwise be read as x and y.
            if (PyUnicode_Check(value.ptr())) {
                if (!IsCentreText(py::str(value)))
                    throw py::value_error(what + " takes (x, y) in pixels or 'center'; got '"
                                          + std::string(py::str(value)) + "'");
                controls.setCentre(index, from);
                return;
            }
            // Both stay empty unless the value is a sequence of two. Bytes are kept out because
            // their items are ints: b"ab" would become the point (97, 98).
            std::optional<double> x, y;
            if (PySequence_Check(value.ptr()) && !PyBytes_Check(value.ptr())
                && PySequence_Size(value.ptr()) == 2) {
                py::sequence xy = py::reinterpret_borrow<py::sequence>(value);
                x = Number(xy[0]);
                y = Number(xy[1]);
            }
            // An object can look like a sequence and still have no length; the size call then
            // returns -1 and leaves a Python error pending, which must not linger behind the
            // result or the error raised next.
            PyErr_Clear();
            // This tests whether numbers were found, not their values, so (0, 0) is accepted.
            if (!x || !y)
                throw py::type_error(what + " takes (x, y), two numbers in pixels, or 'center'; got "
                                     + std::string(py::repr(value)));
            controls.setPoint(index, *x, *y, from);
            return;
        }
        case KindFixedSlider: {
            std::optional<double> v = Number(value);
            if (!v)
                throw py::type_error(what + " takes a number; got " + TypeName(value));
            controls.setNumber(index, *v, from);
            return;
        }
        case KindPopup: {
            if (PyUnicode_Check(value.ptr())) {
                controls.setChoice(index, std::string(py::str(value)), from);
                return;
            }
            // Whole refuses bools, so True is an error here and not choice 1. Whether the number
            // is within the choices is left to the setter.
            std::optional<long long> number = Whole(value);
            if (!number)
                throw py::type_error(what + " takes a choice's name or its number from 1; got "
                                     + TypeName(value));
            controls.setChoice(index, *number, from);
            return;
        }
        case KindCheckbox: {
            if (IsBool(value)) {
                controls.setSwitch(index, bool(PyObject_IsTrue(value.ptr())), from);
                return;
            }
            // Of the integers only 0 and 1 are taken: 2 is an error, not a truthy True.
            std::optional<long long> number = Whole(value);
            if (!number || (*number != 0 && *number != 1))
                throw py::type_error(what + " is a checkbox: it takes True or False; got "
                                     + std::string(py::repr(value)));
            controls.setSwitch(index, *number == 1, from);
            return;
        }
        default:
            throw py::type_error(what + " is a " + std::string(refhost::KindName(d.kind))
                                 + ", which cannot be set");
        }
    } catch (const UsageError& e) {
        // Only the library's UsageError is translated here; the type and value errors thrown in
        // the cases above pass through as they are.
        throw py::value_error(e.what());
    }
}

// `downsample` as (numerator, denominator): whole numbers, 1 <= n <= d.
refhost::Downsample
DownsampleArgument(py::handle downsample)
{
    // Builds the error without throwing it, so both checks below share one message and the repr is
    // made only on failure.
    auto fail = [&]() {
        return py::value_error("downsample takes (n, d), whole numbers with 1 <= n <= d, such "
                               "as (1, 2) for half resolution; got "
                               + std::string(py::repr(downsample)));
    };
    // A str is refused by type because "12" would pass as a sequence of two.
    if (!PySequence_Check(downsample.ptr()) || PyUnicode_Check(downsample.ptr())
        || PySequence_Size(downsample.ptr()) != 2) {
        PyErr_Clear();
        throw fail();
    }
    py::sequence nd = py::reinterpret_borrow<py::sequence>(downsample);
    // Whole takes no floats, so (1.0, 2.0) is refused although its values are whole.
    std::optional<long long> n = Whole(nd[0]), d = Whole(nd[1]);
    if (!n || !d || !IsDownsample(*n, *d))
        throw fail();
    return {int32_t(*n), uint32_t(*d)};
}

// Calls `f(key, value, inDict)` for each setting: those of the dict
// `arguments` (None for none), then the keywords.
template <typename F>
void
ForEachSetting(py::handle arguments, const py::dict& named, const F& f)
{
    if (!arguments.is_none()) {
        if (!PyDict_Check(arguments.ptr()))
            throw py::type_error("controls are given as a dict of names or indices to values; "
                                 "got "
                                 + TypeName(arguments));
        // The loop hands out borrowed handles, so a callback that keeps a key or value must take
        // its own reference, and none may change the dict while it is walked.
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(arguments))
            f(key, value, true);
    }
    for (auto [key, value] : named)
        f(key, value, false);
}

}  // namespace



// Each setting is looked up, checked against those already set, then set and noted. The first
// error leaves by exception and the half-filled controls are dropped with it.
ModuleControls
ControlsFromArguments(std::shared_ptr<const ModuleControls::Definitions> definitions,
                      py::handle arguments, const py::dict& named, py::handle downsample)
{
    ModuleControls controls(std::move(definitions));
    // The two lists run in parallel: givenAs[i] is the caller's spelling for the control
    // setIndices[i].
    std::vector<int32_t> setIndices;
    std::vector<std::string> givenAs;
    auto add = [&](py::handle key, py::handle value) {
        std::string given;
        int32_t index = FindControl(controls, key, given);
        std::string shown = ShownName(controls.definitions()[size_t(index - 1)]);
        std::string what  = "'" + shown + "'";
        // The caller's spelling is added only when it differs by more than case or outer blanks:
        // sample_radius gives "'Sample Radius' (sample_radius)", but "sample radius" gives just
        // "'Sample Radius'".
        if (LowerAscii(TrimBlanks(given)) != LowerAscii(shown))
            what += " (" + given + ")";
        // Repeats are found by index, since one control can arrive under different keys, such as
        // "Sample Radius" in the dict and sample_radius as a keyword. This runs before SetValue,
        // so the second value never overwrites the first.
        for (size_t i = 0; i < setIndices.size(); ++i)
            if (setIndices[i] == index)
                throw py::type_error("'" + shown + "' is set twice, as " + givenAs[i] + " and as "
                                     + given + "; give it once");
        SetValue(controls, index, value, SettingSource {given, what, ""});
        setIndices.push_back(index);
        givenAs.push_back(given);
    };
    ForEachSetting(arguments, named, [&](py::handle key, py::handle value, bool) {
        add(key, value);
    });
    controls.setDownsample(DownsampleArgument(downsample));
    return controls;
}




namespace {

// Narrower than Python's idea of a sequence: only lists, tuples and NumPy arrays can carry a value
// per frame.
bool
IsSequence(py::handle value)
{
    return (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())
            || py::isinstance<py::array>(value))
           && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr());
}

// Whether `value`, given for control `index`, holds one value a frame: a
// list, tuple or array of values, which for a point are pairs themselves.
bool
PerFrame(const ModuleControls& controls, int32_t index, py::handle value)
{
    if (!IsSequence(value))
        return false;
    // The other kinds take a single value, so a sequence given to them can only mean one value a
    // frame.
    if (controls.definitions()[size_t(index - 1)].kind != KindPoint)
        return true;
    // An array of shape (3, 2) holds three points, one a row; one of shape (2,) is a single point.
    if (py::isinstance<py::array>(value))
        return py::reinterpret_borrow<py::array>(value).ndim() == 2;
    py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    // The first item decides: [(1, 2), (3, 4)] varies, while (1, 2) is one fixed point. Text
    // counts as an item so that ["center", (3, 4)] works. An empty list is treated as fixed and
    // then refused by SetValue, as it is no pair.
    return py::len(items) > 0 && (IsSequence(items[0]) || PyUnicode_Check(items[0].ptr()));
}

}  // namespace



// Works in two passes: the first sorts the settings into fixed and varying, the second builds each
// frame's own dicts and hands them to ControlsFromArguments, so a frame gets the same checks as a
// single picture.
std::vector<ModuleControls>
ControlsForFrames(std::shared_ptr<const ModuleControls::Definitions> definitions,
                  py::handle arguments, const py::dict& named, py::handle downsample,
                  size_t frames)
{
    // Checked once as given, which also finds every name.
    ModuleControls probe(definitions);
    // Dict and keyword settings stay apart, so a control given in both is still seen as set twice
    // when the frames are built.
    py::dict fixedControls, fixedNamed;
    std::vector<std::pair<py::object, py::object>> varying;  // (key, values), dict first
    std::vector<bool> varyingInDict;
    auto sort = [&](py::handle key, py::handle value, bool inDict) {
        std::string given;
        int32_t index = FindControl(probe, key, given);
        if (!PerFrame(probe, index, value)) {
            (inDict ? fixedControls : fixedNamed)[key] = value;
            return;
        }
        // Checked before any frame is built; otherwise a short list would fail midway with an
        // index error and the surplus of a long one would go unnoticed.
        size_t count = py::len(value);
        if (count != frames)
            throw py::value_error("'" + ShownName(probe.definitions()[size_t(index - 1)]) + "' ("
                                  + given + ") gives " + std::to_string(count) + " values for "
                                  + std::to_string(frames)
                                  + " frames; give one value, or one a frame");
        // The callback's handles are borrowed, so owned references are stored for the second pass.
        varying.emplace_back(py::reinterpret_borrow<py::object>(key),
                             py::reinterpret_borrow<py::object>(value));
        varyingInDict.push_back(inDict);
    };
    ForEachSetting(arguments, named, sort);

    std::vector<ModuleControls> result;
    // With nothing varying there is one result whatever `frames` is; callers must not expect one a
    // frame then.
    result.reserve(varying.empty() ? 1 : frames);
    for (size_t t = 0; t < (varying.empty() ? 1 : frames); ++t) {
        // A real copy is needed: assigning a py::dict only shares the object, and one frame's
        // values would then end up in the fixed settings.
        auto copy = [](const py::dict& d) {
            return py::reinterpret_steal<py::dict>(PyDict_Copy(d.ptr()));
        };
        py::dict frameControls = copy(fixedControls), frameNamed = copy(fixedNamed);
        for (size_t i = 0; i < varying.size(); ++i) {
            // For a two-dimensional array this is row t, an array of two numbers that SetValue
            // reads as a pair.
            py::object value = py::reinterpret_borrow<py::sequence>(varying[i].second)[t];
            (varyingInDict[i] ? frameControls : frameNamed)[varying[i].first] = value;
        }
        try {
            result.push_back(ControlsFromArguments(definitions, frameControls, frameNamed,
                                                   downsample));
        } catch (const py::value_error& e) {
            // Frames are counted from 0 in messages. The error is thrown anew as the same class,
            // so Python still tells a wrong value from a wrong type.
            throw py::value_error("frame " + std::to_string(t) + ": " + e.what());
        } catch (const py::type_error& e) {
            throw py::type_error("frame " + std::to_string(t) + ": " + e.what());
        }
    }
    return result;
}

}  // namespace tintpick::python
