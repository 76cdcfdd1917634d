// Plugin.cpp: the OBS Studio plug-in "tintpick", a video filter that hosts
// the effect module.
//
// The filter ("Tintpick" in a source's Filters, id "tintpick_filter") is
// for asynchronous sources, the ones whose frames come from the CPU (media
// files, capture cards, cameras, V4L2 and PipeWire captures): OBS offers it
// only on those. The module is found as ModuleLocation.h says, loaded and
// started on first use, and shared by every filter until OBS unloads the
// plug-in, when what the reference host noticed the module doing wrong is
// logged.

#include "Filter.h"

#include "bridge/common/HostedEffect.h"

#include <obs-module.h>

#include <string>

namespace tb = tintpick::bridge;
namespace to = tintpick::obs;

OBS_DECLARE_MODULE()

namespace {

std::shared_ptr<tb::HostedEffect>
EffectOrNull()
{
    try {
        return tb::SharedEffect(reinterpret_cast<const void*>(&to::Log));
    } catch (const std::exception&) {
        return nullptr;  // the filter says why, when one is made
    }
}



const char*
GetName(void*)
{
    static const std::string name = [] {
        auto effect = EffectOrNull();
        return effect ? effect->name() : std::string("Tintpick");
    }();
    return name.c_str();
}



void*
Create(obs_data_t* settings, obs_source_t* source)
{
    try {
        return new to::Filter(source, settings);
    } catch (const std::exception& e) {
        to::Log(LOG_ERROR, std::string("cannot make the filter: ") + e.what());
        return nullptr;
    }
}



void
Destroy(void* data)
{
    delete static_cast<to::Filter*>(data);
}



void
Update(void* data, obs_data_t* settings)
{
    static_cast<to::Filter*>(data)->update(settings);
}



void
Defaults(obs_data_t* settings)
{
    if (auto effect = EffectOrNull())
        to::ObsControls(effect->sharedDefinitions()).setDefaults(settings);
}



obs_properties_t*
Properties(void* data)
{
    if (data == nullptr)
        return obs_properties_create();
    return static_cast<to::Filter*>(data)->properties();
}



obs_source_frame*
FilterVideo(void* data, obs_source_frame* frame)
{
    return static_cast<to::Filter*>(data)->filter(frame);
}

}  // namespace



MODULE_EXPORT const char*
obs_module_description(void)
{
    return "Tintpick: an effect module, hosted on Tintpick's reference host, as a video filter";
}



bool
obs_module_load(void)
{
    obs_source_info info {};
    info.id             = "tintpick_filter";
    info.type           = OBS_SOURCE_TYPE_FILTER;
    info.output_flags   = OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC;
    info.get_name       = GetName;
    info.create         = Create;
    info.destroy        = Destroy;
    info.update         = Update;
    info.get_defaults   = Defaults;
    info.get_properties = Properties;
    info.filter_video   = FilterVideo;
    obs_register_source(&info);
    return true;
}



void
obs_module_unload(void)
{
    if (auto effect = tb::StartedSharedEffect())
        for (const std::string& noticed : effect->close())
            to::Log(LOG_WARNING, "the effect module did what a host should not have to put up with: "
                                     + noticed);
    tb::ReleaseSharedEffect();
}
