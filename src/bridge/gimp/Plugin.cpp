// Plugin.cpp: the GIMP plug-in "tintpick", a host of the effect module.
//
// GIMP starts the plug-in's program to ask what it offers (query) and again
// for every use (run). Both load the module (ModuleLocation.h says where
// from) on the reference host: query to register one procedure,
// "plug-in-tintpick", under Filters/<the module's category>, with an
// argument per control (Controls.h); run to render the drawable it is
// given. Interactive runs show the dialog (Dialog.h), with the values of
// the last run; runs with the last values take them, non-interactive runs
// take the arguments.
//
// Everything that goes wrong is GIMP's error of the procedure: a module
// that cannot be found, loaded or started, a render the module fails, a
// drawable the effect cannot take, arguments of the wrong shape or out of
// range. The drawable is left as it was, and GIMP shows (or, in batch mode,
// prints) "Procedure execution of plug-in-tintpick failed: <why>". A module
// that crashes takes down this program only, and GIMP reports the plug-in
// crash. What the reference host noticed the module doing wrong without
// failing is shown as a message.

#include "Controls.h"
#include "Dialog.h"
#include "Drawable.h"

#include "bridge/common/HostedEffect.h"
#include "bridge/common/ModuleLocation.h"

#include <libgimp/gimp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb = tintpick::bridge;
namespace tg = tintpick::gimp;

namespace {

constexpr char kProcedure[] = "plug-in-tintpick";

// The arguments every filter takes first.
const GimpParamDef kBaseArguments[] = {
    {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
     const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
    {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
    {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable")},
};
constexpr int kBaseCount = 3;



std::shared_ptr<tb::HostedEffect>
Effect()
{
    return tb::SharedEffect(reinterpret_cast<const void*>(&Effect));
}



// The About text's paragraphs: the last is what the effect does, one that
// starts with "Copyright" its copyright.
std::vector<std::string>
Paragraphs(const std::string& text)
{
    std::vector<std::string> paragraphs;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\n\n", start);
        std::string p = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!p.empty() && (p.front() == '\n' || p.front() == ' '))
            p.erase(p.begin());
        if (!p.empty())
            paragraphs.push_back(p);
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return paragraphs;
}



void
Query()
{
    std::vector<GimpParamDef> arguments(std::begin(kBaseArguments), std::end(kBaseArguments));
    std::unique_ptr<tg::GimpControls> controls;
    std::string name = "Tintpick", category = "Generate", blurb, help, copyright = "Tintpick";
    try {
        std::shared_ptr<tb::HostedEffect> effect = Effect();
        controls = std::make_unique<tg::GimpControls>(effect->sharedDefinitions());
        arguments.insert(arguments.end(), controls->arguments().begin(),
                         controls->arguments().end());
        name = effect->name();
        if (!effect->category().empty())
            category = effect->category();
        std::vector<std::string> about = Paragraphs(effect->about());
        blurb = about.empty() ? name : about.back();
        for (const std::string& p : about)
            if (p.rfind("Copyright", 0) == 0)
                copyright = p;
        help = effect->about() + "\n\nThe effect module " + effect->path().string()
               + ", hosted on Tintpick's reference host. Its controls follow the drawable, in "
                 "the module's order: a point as x and y in image pixels, a slider in its own "
                 "units, a popup's choice from 1, a checkbox as 0 or 1.";
    } catch (const std::exception& e) {
        // Registered without controls: a run then says why.
        g_printerr("tintpick: %s\n", e.what());
        blurb = "The effect module could not be read when GIMP registered this filter: "
                + std::string(e.what());
        help = blurb;
    }
    gimp_install_procedure(kProcedure, blurb.c_str(), help.c_str(), name.c_str(),
                           copyright.c_str(), "2026", (name + "...").c_str(), "RGB*, GRAY*",
                           GIMP_PLUGIN, gint(arguments.size()), 0, arguments.data(), nullptr);
    gimp_plugin_menu_register(kProcedure, ("<Image>/Filters/" + category).c_str());
    tb::ReleaseSharedEffect();
}



std::optional<tg::Values>
LastValues(const tg::GimpControls& controls)
{
    gint size = gimp_get_data_size(kProcedure);
    if (size <= 0)
        return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    gimp_get_data(kProcedure, bytes.data());
    return controls.restore(bytes);
}



// What the reference host noticed the module doing wrong, for the user.
void
ReportNoticed(tb::HostedEffect& effect)
{
    std::vector<std::string> noticed = effect.close();
    if (noticed.empty())
        return;
    std::string text = "The effect module " + effect.path().filename().string()
                       + " did what a host should not have to put up with:";
    for (const std::string& entry : noticed)
        text += "\n" + entry;
    gimp_message(text.c_str());
}



void
Run(const gchar*, gint nparams, const GimpParam* params, gint* nreturn, GimpParam** returned)
{
    static GimpParam values[2];
    static std::string message;
    *nreturn = 1;
    *returned = values;
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = GIMP_PDB_SUCCESS;
    auto fail = [&](GimpPDBStatusType status, const std::string& why) {
        message = why;
        values[0].data.d_status = status;
        values[1].type = GIMP_PDB_STRING;
        values[1].data.d_string = const_cast<gchar*>(message.c_str());
        *nreturn = 2;
    };
    if (nparams < kBaseCount) {
        fail(GIMP_PDB_CALLING_ERROR, "the procedure takes at least a run mode, an image and a drawable");
        return;
    }
    const auto mode    = GimpRunMode(params[0].data.d_int32);
    const gint32 image = params[1].data.d_image;
    const gint32 drawable = params[2].data.d_drawable;

    gegl_init(nullptr, nullptr);
    gimp_plugin_enable_precision();

    std::shared_ptr<tb::HostedEffect> effect;
    try {
        effect = Effect();
        tg::GimpControls controls(effect->sharedDefinitions());
        tg::Values chosen;
        if (mode == GIMP_RUN_NONINTERACTIVE)
            chosen = controls.fromArguments(params + kBaseCount, nparams - kBaseCount);
        else
            chosen = LastValues(controls).value_or(controls.defaults());

        tg::DrawablePixels pixels = tg::ReadDrawable(drawable);
        if (mode == GIMP_RUN_INTERACTIVE && !tg::RunDialog(*effect, controls, chosen, pixels, image)) {
            values[0].data.d_status = GIMP_PDB_CANCEL;
            ReportNoticed(*effect);
            return;
        }
        controls.check(chosen);

        gimp_progress_init((effect->name() + "...").c_str());
        refhost::Frame result(pixels.width, pixels.height);
        effect->render(pixels.frame, result,
                       controls.forLayer(chosen, pixels.offsetX, pixels.offsetY, pixels.width,
                                         pixels.height));
        gimp_progress_update(0.5);
        for (const std::string& note : tg::WriteDrawable(pixels, result))
            gimp_message((effect->name() + ": " + note).c_str());
        gimp_progress_update(1.0);

        std::vector<uint8_t> kept = controls.save(chosen);
        gimp_set_data(kProcedure, kept.data(), guint32(kept.size()));
        if (mode != GIMP_RUN_NONINTERACTIVE)
            gimp_displays_flush();
    } catch (const tg::ArgumentError& e) {
        fail(GIMP_PDB_CALLING_ERROR, e.what());
    } catch (const std::bad_alloc&) {
        fail(GIMP_PDB_EXECUTION_ERROR,
             "not enough memory for the effect's copies of the layer (about 16 bytes a pixel of it)");
    } catch (const std::exception& e) {
        fail(GIMP_PDB_EXECUTION_ERROR, e.what());
    }
    if (effect)
        ReportNoticed(*effect);
    effect.reset();
    tb::ReleaseSharedEffect();
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, Query, Run};

MAIN()
