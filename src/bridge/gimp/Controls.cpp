// Controls.cpp: procedure arguments from the module's definitions.

#include "Controls.h"

#include "bridge/common/ControlList.h"
#include "bridge/common/SettingNames.h"

#include "controls/ControlNames.h"
#include "controls/UsageError.h"

#include <cctype>
#include <cstring>

namespace tintpick::gimp {

namespace tb = tintpick::bridge;

namespace {

// GIMP takes argument names that start with a letter.
std::string
ArgumentName(const std::string& id)
{
    // The prefix goes on before a point's axis suffix, so an id "2-tone" would give
    // "control-2-tone-x" and "control-2-tone-y". The id must not be empty.
    return std::isalpha(static_cast<unsigned char>(id.front())) != 0 ? id : "control-" + id;
}



// Builds the help text of the controls that take one argument. The constructor writes a point's
// two texts itself, as each names its axis.
std::string
Describe(const refhost::ParamDefinition& d)
{
    const std::string name = ShownName(d);
    if (const auto* s = d.slider())
        return name + ": " + FormatValue(s->allowedMinimum, s->precision) + " to "
               + FormatValue(s->allowedMaximum, s->precision) + " (default "
               + FormatValue(s->defaultValue, s->precision) + ")";
    // Two choices A and B with the second as default read "Name: 1 A, 2 B (default 2)", the
    // numbers being those a script passes.
    if (const auto* p = d.popup()) {
        std::string text = name + ":";
        for (size_t i = 0; i < p->choices.size(); ++i)
            text += (i == 0 ? " " : ", ") + std::to_string(i + 1) + " " + p->choices[i];
        return text + " (default " + std::to_string(p->defaultChoice) + ")";
    }
    // The box's own label is added in brackets only when the control's name is not blank.
    if (const auto* c = d.checkbox())
        return name + (TrimBlanks(d.name).empty() ? "" : " (" + c->label + ")")
               + ": 0 off, 1 on (default " + (c->defaultValue ? "1" : "0") + ")";
    return name;
}

}  // namespace



GimpControls::GimpControls(std::shared_ptr<const std::vector<refhost::ParamDefinition>> definitions)
    : m_shared(std::move(definitions)), m_definitions(*m_shared),
      m_ids(tb::ControlIdentifiers(m_definitions))
{
    // Gathers the texts before any pointer is taken, since GimpParamDef holds bare pointers and
    // owns nothing.
    struct Argument {
        GimpPDBArgType type;
        std::string name, description;
    };
    std::vector<Argument> arguments;
    for (size_t i = 0; i < m_definitions.size(); ++i) {
        const refhost::ParamDefinition& d = m_definitions[i];
        const std::string name = ArgumentName(m_ids[i]);
        if (const auto* p = d.point()) {
            const std::string label = ShownName(d);
            arguments.push_back({GIMP_PDB_FLOAT, name + "-x",
                                 label + ": x in image pixels from the left (default "
                                     + FormatValue(p->defaultX, 1) + ")"});
            arguments.push_back({GIMP_PDB_FLOAT, name + "-y",
                                 label + ": y in image pixels from the top (default "
                                     + FormatValue(p->defaultY, 1) + ")"});
        } else if (d.slider() != nullptr) {
            arguments.push_back({GIMP_PDB_FLOAT, name, Describe(d)});
        } else {
            // Popups and checkboxes both travel as INT32; fromArguments() tells them apart again
            // by the definition.
            arguments.push_back({GIMP_PDB_INT32, name, Describe(d)});
        }
    }
    // Every text first, then pointers into them, which stay put.
    m_texts.reserve(2 * arguments.size());
    // Argument i has its name at 2 * i and its description at 2 * i + 1, which the next loop
    // relies on. A short std::string may hold its characters inside itself, so a vector that grew
    // later would leave the pointers dangling.
    for (const Argument& a : arguments) {
        m_texts.push_back(a.name);
        m_texts.push_back(a.description);
    }
    for (size_t i = 0; i < arguments.size(); ++i)
        m_arguments.push_back({arguments[i].type, const_cast<gchar*>(m_texts[2 * i].c_str()),
                               const_cast<gchar*>(m_texts[2 * i + 1].c_str())});
}



Values
GimpControls::defaults() const
{
    return tb::Defaults(m_definitions);
}



Values
GimpControls::fromArguments(const GimpParam* params, int count) const
{
    // The count is tested first because the loops below index params and m_arguments in step. A
    // point, a slider and a checkbox make four arguments, not three.
    if (count != int(m_arguments.size()))
        throw ArgumentError(
            "the procedure was called with " + std::to_string(count)
            + " arguments after the drawable, and the effect module loaded now takes "
            + std::to_string(m_arguments.size())
            + "; GIMP keeps the arguments the plug-in registered when it last read the module: "
              "if the module has changed, restart GIMP after touching the plug-in's file");
    // This tells floats from integers, so a call with the right count but another order of
    // controls can still be refused here.
    for (int i = 0; i < count; ++i)
        if (params[i].type != m_arguments[size_t(i)].type)
            throw ArgumentError("argument '" + std::string(m_arguments[size_t(i)].name)
                                + "' is not of the type the effect module's control takes; "
                                  "the module may have changed since GIMP registered the plug-in");
    Values values;
    // Counts arguments, not controls: a point moves it by two and the others by one, in the order
    // the constructor registered them, so it ends at count.
    int a = 0;
    for (const refhost::ParamDefinition& d : m_definitions) {
        if (d.point() != nullptr) {
            values.push_back(refhost::PointControl {params[a].data.d_float, params[a + 1].data.d_float});
            a += 2;
        } else if (d.slider() != nullptr) {
            values.push_back(params[a++].data.d_float);
        } else if (d.popup() != nullptr) {
            // The explicit int32_t picks the variant's popup alternative; the comparison below
            // gives a bool for a checkbox in the same way.
            values.push_back(int32_t(params[a++].data.d_int32));
        } else {
            values.push_back(params[a++].data.d_int32 != 0);
        }
    }
    // Only the shape has been tested so far; the ranges are left to the controls library.
    check(values);
    return values;
}



void
GimpControls::check(const Values& values) const
{
    // Resolves the values for a one-pixel layer and drops the result, since only the exception
    // matters. With zero offsets the points keep their image coordinates.
    forLayer(values, 0, 0, 1, 1);
}



refhost::ControlValues
GimpControls::forLayer(const Values& values, int offsetX, int offsetY, int32_t width,
                       int32_t height) const
{
    // The library's UsageError becomes an ArgumentError with the same text, the one type restore()
    // catches. A point at 24,48 in a layer at 10,-5 resolves to 14,53.
    try {
        return tb::Resolve(
            m_shared, values,
            [&](refhost::PointControl p) {
                return refhost::PointControl {p.x - offsetX, p.y - offsetY};
            },
            width, height);
    } catch (const UsageError& e) {
        throw ArgumentError(e.what());
    }
}



// The kept bytes: per control its kind (int32) and two doubles.
std::vector<uint8_t>
GimpControls::save(const Values& values) const
{
    // Each entry is 20 bytes, 4 for the kind and 8 for each double, written field by field so that
    // no struct padding gets in. The bytes are in the machine's own order.
    std::vector<uint8_t> bytes;
    auto put = [&](const void* p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    for (size_t i = 0; i < m_definitions.size(); ++i) {
        int32_t kind = m_definitions[i].kind;
        double a = 0, b = 0;
        // A point fills both doubles. Other values go into the first, which holds an int32 or a
        // bool exactly, and the second stays 0.
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, refhost::PointControl>) {
                    a = v.x;
                    b = v.y;
                } else {
                    a = double(v);
                }
            },
            values[i]);
        put(&kind, sizeof kind);
        put(&a, sizeof a);
        put(&b, sizeof b);
    }
    return bytes;
}



std::optional<Values>
GimpControls::restore(const std::vector<uint8_t>& bytes) const
{
    // Must match what save() writes: three controls take 60 bytes. Testing the size first keeps
    // the reads below within the vector.
    constexpr size_t kEntry = sizeof(int32_t) + 2 * sizeof(double);
    if (bytes.size() != kEntry * m_definitions.size())
        return std::nullopt;
    Values values;
    for (size_t i = 0; i < m_definitions.size(); ++i) {
        int32_t kind;
        double a, b;
        // Copied with memcpy because the doubles do not sit on 8-byte boundaries: the first starts
        // at byte 4.
        std::memcpy(&kind, bytes.data() + i * kEntry, sizeof kind);
        std::memcpy(&a, bytes.data() + i * kEntry + sizeof kind, sizeof a);
        std::memcpy(&b, bytes.data() + i * kEntry + sizeof kind + sizeof a, sizeof b);
        const refhost::ParamDefinition& d = m_definitions[i];
        // The size alone cannot tell apart two modules with as many controls; the kind at each
        // position narrows that down.
        if (kind != d.kind)
            return std::nullopt;
        // Turns the doubles back into the alternative each control takes, so a popup's 2.0 is
        // choice 2 again and a checkbox is on for anything but 0.
        if (d.point() != nullptr)
            values.push_back(refhost::PointControl {a, b});
        else if (d.slider() != nullptr)
            values.push_back(a);
        else if (d.popup() != nullptr)
            values.push_back(int32_t(a));
        else
            values.push_back(a != 0);
    }
    // Kinds may match while a range has changed, so a kept value can now be out of bounds. That
    // gives nothing, as other unsuitable bytes do, instead of an exception.
    try {
        check(values);
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
    return values;
}

}  // namespace tintpick::gimp
