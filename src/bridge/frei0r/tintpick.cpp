// tintpick.cpp: the frei0r filter "tintpick", a host of the Tintpick effect
// module on the inside.
//
// These are the plug-in's only exports, the functions frei0r.h declares.
// They catch everything: no C++ exception crosses into a C host. Each
// instance is an `Instance`; the module behind them all is the plug-in's
// one `EffectHost` (see EffectHost.h for when it starts and stops).
//
// f0r_init always succeeds: it does not load the module (see EffectHost.h),
// so it has nothing to fail on, and a host such as ffmpeg would drop the
// plug-in with no reason given if it did. A module that cannot be loaded or
// started makes f0r_construct return null, with the cause on stderr.

#include "EffectHost.h"
#include "Instance.h"
#include "MltPreviewScale.h"
#include "Parameters.h"

#include <exception>
#include <string>

namespace tf = tintpick::frei0r;

#define TINTPICK_F0R_EXPORT extern "C" __attribute__((visibility("default")))

TINTPICK_F0R_EXPORT int
f0r_init()
{
    try {
        tf::PluginInit();
    } catch (...) {
        // Only the bridge's own path can fail to be found here, and that
        // is reported when the module is looked for.
    }
    return 1;
}



TINTPICK_F0R_EXPORT void
f0r_deinit()
{
    try {
        tf::PluginDeinit();
    } catch (...) {
    }
}



TINTPICK_F0R_EXPORT void
f0r_get_plugin_info(f0r_plugin_info_t* info)
{
    if (info == nullptr)
        return;
    info->name           = "Tintpick";
    info->author         = "Tintpick developers";
    info->plugin_type    = F0R_PLUGIN_TYPE_FILTER;
    info->color_model    = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version  = 1;
    info->minor_version  = 0;
    info->num_params     = tf::ParamCount;
    info->explanation    = "Fills the frame with the weighted mean colour of a disc around a "
                           "sample point, through the Tintpick effect module";
}



TINTPICK_F0R_EXPORT void
f0r_get_param_info(f0r_param_info_t* info, int param_index)
{
    if (info == nullptr || param_index < 0 || param_index >= tf::ParamCount)
        return;
    tf::ParamTexts texts = tf::TextsOf(param_index);
    info->name           = texts.name;
    info->type           = tf::kParams[size_t(param_index)].type;
    info->explanation    = texts.explanation;
}



TINTPICK_F0R_EXPORT f0r_instance_t
f0r_construct(unsigned int width, unsigned int height)
{
    try {
        tf::CheckMltPreviewScale();
        return new tf::Instance(tf::AcquireHost(), width, height);
    } catch (const std::exception& e) {
        tf::Warn("no instance for " + std::to_string(width) + "x" + std::to_string(height) + ": "
                 + e.what());
    }
    return nullptr;
}



TINTPICK_F0R_EXPORT void
f0r_destruct(f0r_instance_t instance)
{
    delete static_cast<tf::Instance*>(instance);
}



TINTPICK_F0R_EXPORT void
f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    if (instance == nullptr)
        return;
    try {
        static_cast<tf::Instance*>(instance)->setParam(param, param_index);
    } catch (const std::exception& e) {
        tf::Warn("parameter " + std::to_string(param_index) + " not set: " + e.what());
    }
}



TINTPICK_F0R_EXPORT void
f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    if (instance != nullptr)
        static_cast<const tf::Instance*>(instance)->getParam(param, param_index);
}



TINTPICK_F0R_EXPORT void
f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe, uint32_t* outframe)
{
    // The effect is the same at every time; the time (seconds in frei0r's
    // words, milliseconds from ffmpeg) does not enter.
    if (instance != nullptr)
        static_cast<tf::Instance*>(instance)->update(inframe, outframe);
}



TINTPICK_F0R_EXPORT void
f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
            const uint32_t* /*inframe2*/, const uint32_t* /*inframe3*/, uint32_t* outframe)
{
    f0r_update(instance, time, inframe1, outframe);
}
