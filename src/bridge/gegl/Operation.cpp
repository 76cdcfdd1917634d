// Operation.cpp: the GEGL operation "tintpick:tintpick", a host of the
// effect module (the one name whatever module it hosts, as the other
// bridges keep theirs, so that a script stays valid; its title is the
// module's name).
//
// GEGL loads this file from a plug-in folder and registers the operation's
// type; the first time any program asks GEGL for an operation by name, the
// type's class is made, and with it the module is found (ModuleLocation.h),
// loaded and started once for the process, and its controls become the
// operation's properties (Controls.h). A module that cannot be had leaves
// the operation without properties, says why in its description and in a
// warning, and fails every process with that reason.
//
// The effect needs the whole layer: the operation asks for the whole of
// its input's extent whatever part is wanted, keeps the whole result
// (its cached region is the whole extent), and does not let GEGL split it
// into tiles or threads. Each process reads the input at 8 bits a channel,
// "R'G'B'A u8" in the input's colour space (babl converts from whatever
// GEGL holds: linear float becomes its perceptual encoding, as in GIMP),
// renders it on the reference host and writes "R'G'B'A u8"; the region's
// top-left is the frame's, so a point is in the buffer's coordinates. At a
// mipmap level L (a zoomed-out view in GIMP) the frame is the input at that
// level and the module renders as a host at 1/2^L resolution.
//
// A render that fails is GEGL's failure of the operation: a warning with
// the reason (GLib's "tintpick-WARNING"), and an output left transparent
// rather than a copy of the input.

#include "Controls.h"

#include "bridge/common/EffectProcess.h"
#include "bridge/common/HostedEffect.h"
#include "bridge/common/ModuleLocation.h"
#include "bridge/common/RgbaRows.h"

#include <gegl-plugin.h>

#include <babl/babl.h>

#include <memory>
#include <string>

namespace tb = tintpick::bridge;
namespace tg = tintpick::gegl;

namespace {

struct TintpickOp {
    GeglOperationFilter parent;
    tg::Values* values;
};

struct TintpickOpClass {
    GeglOperationFilterClass parent;
};

// The class's state: the effect and its controls, or why there is none.
struct ClassState {
    std::shared_ptr<tb::HostedEffect> effect;
    // Renders run here: a module that crashes or hangs costs the render,
    // not GEGL's process (GIMP, or the gegl command).
    std::unique_ptr<tb::EffectProcess> process;
    std::unique_ptr<tg::GeglControls> controls;
    std::string failure;
};

ClassState&
State()
{
    static ClassState state;
    return state;
}

GType gTintpickType = 0;
gpointer gParentClass = nullptr;



void
InstanceInit(GTypeInstance* instance, gpointer)
{
    auto* self   = reinterpret_cast<TintpickOp*>(instance);
    self->values = new tg::Values(State().controls ? State().controls->defaults() : tg::Values());
}



void
Finalize(GObject* object)
{
    auto* self = reinterpret_cast<TintpickOp*>(object);
    delete self->values;
    self->values = nullptr;
    G_OBJECT_CLASS(gParentClass)->finalize(object);
}



void
SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec)
{
    auto* self = reinterpret_cast<TintpickOp*>(object);
    if (!State().controls || !State().controls->set(*self->values, id, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}



void
GetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    auto* self = reinterpret_cast<TintpickOp*>(object);
    if (!State().controls || !State().controls->get(*self->values, id, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}



const Babl*
EightBit(GeglOperation* operation)
{
    return babl_format_with_space("R'G'B'A u8", gegl_operation_get_source_space(operation, "input"));
}



void
Prepare(GeglOperation* operation)
{
    const Babl* format = EightBit(operation);
    gegl_operation_set_format(operation, "input", format);
    gegl_operation_set_format(operation, "output", format);
}



GeglRectangle
WholeInput(GeglOperation* operation)
{
    const GeglRectangle* box = gegl_operation_source_get_bounding_box(operation, "input");
    return box != nullptr ? *box : GeglRectangle {0, 0, 0, 0};
}



GeglRectangle
RequiredForOutput(GeglOperation* operation, const gchar*, const GeglRectangle*)
{
    return WholeInput(operation);
}



GeglRectangle
CachedRegion(GeglOperation* operation, const GeglRectangle*)
{
    return WholeInput(operation);
}



gboolean
Process(GeglOperation* operation, GeglBuffer* input, GeglBuffer* output, const GeglRectangle*,
        gint level)
{
    auto* self = reinterpret_cast<TintpickOp*>(operation);
    ClassState& state = State();
    // The whole input at this level.
    const GeglRectangle whole = WholeInput(operation);
    const int shift = level > 0 && level < 16 ? level : 0;
    GeglRectangle area {whole.x >> shift, whole.y >> shift, whole.width >> shift,
                        whole.height >> shift};
    area.width  = std::max(area.width, whole.width > 0 ? 1 : 0);
    area.height = std::max(area.height, whole.height > 0 ? 1 : 0);
    if (area.width == 0 || area.height == 0)
        return TRUE;
    try {
        if (!state.effect || !state.process)
            throw tb::RenderFailed(state.failure);
        tb::CheckFrameSize(area.width, area.height);
        const Babl* format = EightBit(operation);
        std::vector<uint8_t> rgba(size_t(area.width) * area.height * 4);
        gegl_buffer_get(input, &area, 1.0 / double(1 << shift), format, rgba.data(),
                        area.width * 4, GEGL_ABYSS_NONE);
        refhost::Frame in(area.width, area.height), out(area.width, area.height);
        tb::RowsToFrame(rgba.data(), size_t(area.width) * 4, {}, in);
        state.process->render(in, out,
                             state.controls->forRegion(*self->values, area.x, area.y, shift, area.width,
                                                       area.height),
                             refhost::Downsample {1, uint32_t(1) << shift});
        tb::FrameToRows(out, rgba.data(), size_t(area.width) * 4, {});
        gegl_buffer_set(output, &area, shift, format, rgba.data(), area.width * 4);
        return TRUE;
    } catch (const std::bad_alloc&) {
        g_warning("%s failed: not enough memory for the effect's copies of a %d x %d buffer",
                  gegl_operation_get_name(operation), area.width, area.height);
        gegl_buffer_clear(output, &area);
        return FALSE;
    } catch (const std::exception& e) {
        g_warning("%s failed: %s", gegl_operation_get_name(operation), e.what());
        gegl_buffer_clear(output, &area);
        return FALSE;
    }
}



void
ClassInit(gpointer klass, gpointer)
{
    gParentClass = g_type_class_peek_parent(klass);
    auto* objectClass    = G_OBJECT_CLASS(klass);
    auto* operationClass = GEGL_OPERATION_CLASS(klass);
    auto* filterClass    = GEGL_OPERATION_FILTER_CLASS(klass);
    objectClass->finalize     = Finalize;
    objectClass->set_property = SetProperty;
    objectClass->get_property = GetProperty;
    operationClass->prepare                 = Prepare;
    operationClass->get_required_for_output = RequiredForOutput;
    operationClass->get_cached_region       = CachedRegion;
    operationClass->threaded                = FALSE;
    filterClass->process                    = Process;

    ClassState& state = State();
    const char* name = "tintpick:tintpick";
    std::string title = "Tintpick", description;
    try {
        state.effect   = tb::SharedEffect(reinterpret_cast<const void*>(&ClassInit));
        state.controls = std::make_unique<tg::GeglControls>(state.effect->sharedDefinitions());
        state.controls->install(objectClass, 1);
        // A whole picture at a time, however large: a minute and a second
        // for each million pixels, far beyond what the effect takes.
        state.process = std::make_unique<tb::EffectProcess>(
            tb::FindEffectProcess(tb::BridgeFile(reinterpret_cast<const void*>(&ClassInit))),
            state.effect->path(), 60, 1);
        title       = state.effect->name();
        description = state.effect->about() + "\n(the effect module "
                      + state.effect->path().string() + ", hosted on Tintpick's reference host)";
    } catch (const std::exception& e) {
        state.failure = std::string("the effect module cannot be used: ") + e.what();
        description   = state.failure;
        g_warning("%s: %s", name, state.failure.c_str());
    }
    gegl_operation_class_set_keys(operationClass, "name", name, "title",
                                  g_intern_string(title.c_str()), "categories", "render:color",
                                  "description", g_intern_string(description.c_str()), nullptr);
}

const GeglModuleInfo kModuleInfo = {GEGL_MODULE_ABI_VERSION};

}  // namespace



extern "C" G_MODULE_EXPORT const GeglModuleInfo*
gegl_module_query(GTypeModule*)
{
    return &kModuleInfo;
}



extern "C" G_MODULE_EXPORT gboolean
gegl_module_register(GTypeModule* module)
{
    const GTypeInfo info = {
        sizeof(TintpickOpClass), nullptr, nullptr, ClassInit, nullptr, nullptr,
        sizeof(TintpickOp),      0,       InstanceInit, nullptr,
    };
    gTintpickType = gegl_module_register_type(module, GEGL_TYPE_OPERATION_FILTER,
                                              "GeglOpTintpick", &info, GTypeFlags(0));
    return TRUE;
}
