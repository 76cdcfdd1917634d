// Controls.cpp: properties from the module's definitions.

#include "Controls.h"

#include "bridge/common/ControlList.h"
#include "bridge/common/SettingNames.h"
#include "bridge/common/HostedEffect.h"

#include "controls/ControlNames.h"

#include <gegl-plugin.h>

#include <algorithm>
#include <cctype>

namespace tintpick::gegl {

namespace tb = tintpick::bridge;

namespace {

// GLib takes property names that start with a letter.
std::string
PropertyName(const std::string& id)
{
    // The cast to unsigned char matters because isalpha is undefined for a negative char. An id
    // must not be empty, since front() reads its first character. An id "2-tone" becomes
    // "control-2-tone".
    return std::isalpha(static_cast<unsigned char>(id.front())) != 0 ? id : "control-" + id;
}



// A text the type system keeps for the life of the process.
const gchar*
Kept(const std::string& text)
{
    // GLib copies the text into its intern table, so callers may pass a temporary such as label +
    // " X" that dies at the end of the statement.
    return g_intern_string(text.c_str());
}



// An enumeration of a popup's choices, valued from 1 as the module counts.
GType
ChoicesType(const refhost::PopupDefinition& popup, const std::string& id)
{
    // The type name is built from the control's id, each character that is not a letter or digit
    // becoming an underscore: "fill-mode" gives "TintpickChoicesfill_mode".
    std::string name = "TintpickChoices";
    for (char c : id)
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    // A GType name can be registered once in a process, so a type already there is reused, with
    // the choices it was first given.
    if (GType known = g_type_from_name(name.c_str()); known != 0)
        return known;
    // The extra zeroed entry ends the array, as GLib requires. The array is not freed here because
    // g_enum_register_static keeps the pointer rather than a copy.
    auto* values = g_new0(GEnumValue, popup.choices.size() + 1);
    for (size_t i = 0; i < popup.choices.size(); ++i) {
        values[i].value      = gint(i + 1);
        values[i].value_name = Kept(popup.choices[i]);
        // A choice whose text yields no identifier takes its number as nick, so the third one
        // would be "3".
        std::string nick     = tb::Identifier(popup.choices[i]);
        values[i].value_nick = Kept(nick.empty() ? std::to_string(i + 1) : nick);
    }
    return g_enum_register_static(Kept(name), values);
}

}  // namespace



// m_definitions refers to the vector m_shared owns, so m_shared must stay declared, and thus
// initialised, before it. m_ids runs parallel to the definitions.
GeglControls::GeglControls(std::shared_ptr<const std::vector<refhost::ParamDefinition>> definitions)
    : m_shared(std::move(definitions)), m_definitions(*m_shared),
      m_ids(tb::ControlIdentifiers(m_definitions))
{
}



void
GeglControls::install(GObjectClass* klass, guint firstId)
{
    m_firstId = firstId;
    // With G_PARAM_CONSTRUCT, GObject sets each property to its default while an object is made,
    // so set() already runs then, on the values InstanceInit has filled in.
    const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | GEGL_PARAM_PAD_INPUT);
    m_enums.assign(m_definitions.size(), 0);
    for (size_t i = 0; i < m_definitions.size(); ++i) {
        const refhost::ParamDefinition& d = m_definitions[i];
        const std::string name  = PropertyName(m_ids[i]);
        const std::string label = ShownName(d);
        // The id comes from the size of m_properties before the push, which set() and get() rely
        // on to find the entry again. With firstId 1, a point followed by a slider gives ids 1 and
        // 2 to the point and 3 to the slider.
        auto add = [&](GParamSpec* spec, int axis) {
            g_object_class_install_property(klass, guint(m_firstId + m_properties.size()), spec);
            m_properties.push_back({i, axis});
        };
        if (const auto* p = d.point()) {
            // The range runs below zero too, because a buffer's region may start at a negative
            // origin. The 0 to 1000 further down is only what a user interface offers.
            const double limit = tb::kMaxFrameSide;
            for (int axis = 0; axis < 2; ++axis) {
                const char* suffix = axis == 0 ? "x" : "y";
                GParamSpec* spec   = gegl_param_spec_double(
                    Kept(name + "-" + suffix), Kept(label + " " + (axis == 0 ? "X" : "Y")),
                    Kept(label + ": " + suffix + " in pixels of the buffer"), -limit, limit,
                    axis == 0 ? p->defaultX : p->defaultY, 0, 1000, 1.0, flags);
                gegl_param_spec_set_property_key(spec, "unit", "pixel-coordinate");
                gegl_param_spec_set_property_key(spec, "axis", suffix);
                gegl_param_spec_double_set_digits(GEGL_PARAM_SPEC_DOUBLE(spec), 1);
                add(spec, axis);
            }
        } else if (const auto* s = d.slider()) {
            GParamSpec* spec = gegl_param_spec_double(
                Kept(name), Kept(label),
                Kept(label + ": " + FormatValue(s->allowedMinimum, s->precision) + " to "
                     + FormatValue(s->allowedMaximum, s->precision)),
                s->allowedMinimum, s->allowedMaximum, s->defaultValue, s->sliderMinimum,
                s->sliderMaximum, 1.0, flags);
            // A negative precision counts as no decimal places.
            gegl_param_spec_double_set_digits(GEGL_PARAM_SPEC_DOUBLE(spec), std::max<int>(s->precision, 0));
            add(spec, 0);
        } else if (const auto* p = d.popup()) {
            m_enums[i] = ChoicesType(*p, m_ids[i]);
            // GLib refuses an enumeration property whose default is not one of its values, so the
            // default is held to 1 to N: a default of 0 becomes 1.
            add(g_param_spec_enum(Kept(name), Kept(label), Kept(label), m_enums[i],
                                  std::clamp<gint>(p->defaultChoice, 1, gint(p->choices.size())), flags),
                0);
        } else if (const auto* c = d.checkbox()) {
            add(g_param_spec_boolean(Kept(name), Kept(label), Kept(c->label), c->defaultValue, flags),
                0);
        }
    }
}



Values
GeglControls::defaults() const
{
    return tb::Defaults(m_definitions);
}



bool
GeglControls::set(Values& values, guint id, const GValue* value) const
{
    // An id outside the installed run gives false, which the operation turns into GObject's
    // invalid-property warning.
    if (id < m_firstId || id - m_firstId >= m_properties.size())
        return false;
    const Property& p           = m_properties[id - m_firstId];
    // The alternative already held decides how the GValue is read, so a value keeps the type
    // defaults() gave it. The vector must hold one value per control, as the index is not checked.
    refhost::ControlValue& held = values[p.control];
    if (auto* point = std::get_if<refhost::PointControl>(&held))
        (p.axis == 0 ? point->x : point->y) = g_value_get_double(value);
    else if (std::holds_alternative<double>(held))
        held = g_value_get_double(value);
    else if (std::holds_alternative<int32_t>(held))
        held = int32_t(g_value_get_enum(value));
    else
        held = bool(g_value_get_boolean(value));
    return true;
}



bool
GeglControls::get(const Values& values, guint id, GValue* value) const
{
    if (id < m_firstId || id - m_firstId >= m_properties.size())
        return false;
    const Property& p                 = m_properties[id - m_firstId];
    // The same choice by held type as in set(), so that both use the GValue accessor of the
    // property's installed type.
    const refhost::ControlValue& held = values[p.control];
    if (const auto* point = std::get_if<refhost::PointControl>(&held))
        g_value_set_double(value, p.axis == 0 ? point->x : point->y);
    else if (const auto* d = std::get_if<double>(&held))
        g_value_set_double(value, *d);
    else if (const auto* choice = std::get_if<int32_t>(&held))
        g_value_set_enum(value, *choice);
    else
        g_value_set_boolean(value, std::get<bool>(held));
    return true;
}



refhost::ControlValues
GeglControls::forRegion(const Values& values, int originX, int originY, int level, int32_t width,
                        int32_t height) const
{
    // The origin is already in the level's pixels, so a point is scaled first and shifted after:
    // at level 2 with originX 10, x = 100 becomes 100 / 4 - 10 = 15. The shift needs a small level
    // that is not negative; Process passes 0 to 15.
    const double scale = 1.0 / double(1 << level);
    // Only points go through this mapping. The reduced resolution reaches the module separately,
    // as the Downsample that Process gives to render().
    return tb::Resolve(
        m_shared, values,
        [&](refhost::PointControl p) {
            return refhost::PointControl {p.x * scale - originX, p.y * scale - originY};
        },
        width, height);
}

}  // namespace tintpick::gegl
