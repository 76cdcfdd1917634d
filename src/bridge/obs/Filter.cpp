// Filter.cpp: settings in, frames through the effect, failures out.

#include "Filter.h"

#include "FrameFormats.h"

#include "bridge/common/ModuleLocation.h"

#include <cstdlib>


#include <util/base.h>

namespace tintpick::obs {

namespace tb = tintpick::bridge;

// The message is passed as an argument and not as the format, so a percent sign in a failure's
// text or a source's name is printed as it is. The constructor also uses this function's address
// to find the module and the bridge's files.
void
Log(int level, const std::string& message)
{
    blog(level, "[tintpick] %s", message.c_str());
}



bool
InProcess()
{
    // The variable is read anew at each call, and only the exact text "1" counts: "true" or "01"
    // leaves the renders in the separate process.
    const char* chosen = std::getenv("TINTPICK_IN_PROCESS");
    return chosen != nullptr && std::string(chosen) == "1";
}



// Nothing derived from std::exception leaves the set-up: the reason is kept and the filter exists
// without an effect. The steps build on each other, so a failure to start the process still leaves
// m_controls, and the settings can be shown and edited.
Filter::Filter(obs_source_t* context, obs_data_t* settings) : m_context(context)
{
    try {
        m_effect   = tb::SharedEffect(reinterpret_cast<const void*>(&Log));
        m_controls = std::make_unique<ObsControls>(m_effect->sharedDefinitions());
        if (!InProcess())
            // A live frame has two seconds and half a second for each
            // million pixels, far beyond what the effect takes; a new
            // process five more to start the module.
            m_process = std::make_unique<tb::EffectProcess>(
                tb::FindEffectProcess(tb::BridgeFile(reinterpret_cast<const void*>(&Log))),
                m_effect->path(), 2, 0.5, 5);
    } catch (const std::exception& e) {
        // Said with the first frame, which then comes out black.
        m_unavailable = e.what();
    }
    // The first frame needs control values, so the settings are read once here. Without controls
    // this does nothing.
    update(settings);
}



Filter::~Filter()
{
    std::lock_guard lock(m_failureMutex);
    // A single failure was already logged in full by failed(), so a summary is written only from
    // the second on.
    if (m_failedFrames > 1)
        Log(LOG_WARNING, std::to_string(m_failedFrames) + " of " + std::to_string(m_frames)
                             + " frames of " + obs_source_get_name(m_context)
                             + " could not be rendered: " + m_failure);
}



void
Filter::update(obs_data_t* settings)
{
    if (!m_controls)
        return;
    std::vector<std::string> problems;
    // The settings are read before the mutex is taken, so the video thread waits only for the move
    // and, at most once, for the warnings.
    refhost::ControlValues values = m_controls->read(settings, problems);
    std::lock_guard lock(m_valuesMutex);
    m_values = std::move(values);
    if (!problems.empty() && !m_reportedSettings) {
        m_reportedSettings = true;
        for (const std::string& p : problems)
            Log(LOG_WARNING, std::string(obs_source_get_name(m_context))
                                 + ": a setting outside its control's range was held to it: " + p);
    }
}



obs_properties_t*
Filter::properties()
{
    obs_properties_t* properties = obs_properties_create();
    std::string failure;
    {
        // The reason is copied out, so that the mutex is not held during the calls into OBS below.
        std::lock_guard lock(m_failureMutex);
        failure = m_failure;
    }
    if (!failure.empty()) {
        obs_property_t* p = obs_properties_add_text(properties, "tintpick_problem",
                                                    ("The effect does not render: " + failure).c_str(),
                                                    OBS_TEXT_INFO);
        obs_property_text_set_info_type(p, OBS_TEXT_INFO_ERROR);
        obs_property_text_set_info_word_wrap(p, true);
    }
    if (m_controls)
        m_controls->addProperties(properties, m_width.load(), m_height.load());
    return properties;
}



// Called for each frame that fails. A repeat of the same reason is only counted, which keeps a
// lasting failure from filling the log at the frame rate.
void
Filter::failed(const std::string& why)
{
    std::lock_guard lock(m_failureMutex);
    ++m_failedFrames;
    if (why == m_failure)
        return;
    // The count already includes the present frame, which failed for the new reason, hence the one
    // taken off: after five failures the sixth, with another reason, logs 5.
    if (m_failedFrames > 1 && !m_failure.empty())
        Log(LOG_WARNING, std::to_string(m_failedFrames - 1) + " frames could not be rendered: "
                             + m_failure);
    m_failure = why;
    Log(LOG_ERROR, std::string(obs_source_get_name(m_context))
                       + ": frames come out transparent black, not rendered: " + why);
}



obs_source_frame*
Filter::filter(obs_source_frame* frame)
{
    if (frame == nullptr)
        return frame;
    {
        std::lock_guard lock(m_failureMutex);
        ++m_frames;
    }
    // A new frame size changes the point's range: the properties are
    // shown again with it.
    const bool wider  = m_width.exchange(frame->width) != frame->width;
    // Both sizes are exchanged in statements of their own, since inside the || below a changed
    // width would skip the exchange of the height.
    const bool taller = m_height.exchange(frame->height) != frame->height;
    if (wider || taller)
        obs_source_update_properties(m_context);
    // Whatever is thrown from here on ends in failed() and then in the blanking below. The locks
    // taken inside are released before the handler runs, so failed() can take m_failureMutex
    // again.
    try {
        if (!Supported(frame->format))
            throw tb::RenderFailed("OBS frames in " + FormatName(frame->format)
                                   + " are not among the formats the filter converts");
        tb::CheckFrameSize(frame->width, frame->height);
        const auto w = int32_t(frame->width), h = int32_t(frame->height);
        // The pair is kept from frame to frame, and both are always made together, so m_input's
        // size also speaks for m_output.
        if (m_input.width() != w || m_input.height() != h) {
            m_input  = refhost::Frame(w, h);
            m_output = refhost::Frame(w, h);
        }
        if (!m_effect || (!m_process && !InProcess()))
            throw tb::RenderFailed(m_unavailable);
        ReadFrame(*frame, m_input);
        refhost::ControlValues values;
        {
            // The values are copied so that a change of settings does not have to wait for a whole
            // render.
            std::lock_guard lock(m_valuesMutex);
            values = m_values;
        }
        if (m_process)
            m_process->render(m_input, m_output, values);
        else
            m_effect->render(m_input, m_output, values);
        // The scan stops at the first pixel that is not opaque and is not made again after the
        // warning. Until then it covers every frame of a format without alpha.
        if (!m_reportedAlpha && !HasAlpha(frame->format)) {
            for (int32_t y = 0; y < h && !m_reportedAlpha; ++y)
                for (const Pixel8& p : m_output.row(y))
                    if (p.alpha != 255) {
                        m_reportedAlpha = true;
                        Log(LOG_WARNING, std::string(obs_source_get_name(m_context))
                                             + ": the result is not opaque, and "
                                             + FormatName(frame->format)
                                             + " frames hold no alpha: the colour is kept, the "
                                               "alpha left out");
                        break;
                    }
        }
        // With the input beside the result, YUV and grey frames keep the stored samples of pixels
        // the effect left alone.
        WriteFrame(m_output, &m_input, *frame);
        std::lock_guard lock(m_failureMutex);
        if (!m_failure.empty()) {
            Log(LOG_INFO, std::string(obs_source_get_name(m_context)) + ": renders again after "
                              + std::to_string(m_failedFrames) + " frames that could not be");
            m_failure.clear();
            m_failedFrames = 0;
        }
        return frame;
    } catch (const std::exception& e) {
        failed(e.what());
    }
    // The sizes differ when the frame was refused before the buffers were made for it. Writing
    // then would run over rows of another size.
    if (Supported(frame->format) && m_input.width() == int32_t(frame->width)
        && m_input.height() == int32_t(frame->height)) {
        // No original is given to the write, so each pixel is stored, even one that was black
        // before.
        m_output.fill(refhost::MakePixel(0, 0, 0, 0));
        WriteFrame(m_output, nullptr, *frame);
        return frame;
    }
    // A frame the filter cannot even blank is not shown.
    obs_source_release_frame(obs_filter_get_parent(m_context), frame);
    return nullptr;
}

}  // namespace tintpick::obs
