// Instance.h: one frei0r effect instance.
//
// An instance is made for one frame size and holds its own parameter
// values, its own pair of frames in the effect's pixel layout and a share
// of the plug-in's one EffectHost. Nothing in it is shared with another
// instance, so different instances may be updated from different threads
// at once (the session renders in parallel). frei0r lets only one thread at
// a time into any one instance, but MLT, asked to slice a filter (its
// `threads` property), updates one instance from several threads at once,
// each with a horizontal strip of the frame: so updates of one instance
// take turns, and the first overlap is reported, because a disc sampled
// from a strip is not the disc of the frame.
//
// A frame goes through in three steps: frei0r's RGBA8888 (bytes R, G, B, A)
// is turned into the effect's Pixel8 (bytes A, R, G, B), the reference host
// renders it with the instance's controls, exactly as it does for the
// tintpick command, and the result is turned back. A render that fails
// leaves the output a copy of the input; the first failure is reported on
// stderr with its cause, later ones are counted and the count reported when
// the instance goes.

#pragma once

#include "EffectHost.h"
#include "Parameters.h"

#include "refhost/Frame.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tintpick::frei0r {

class Instance {
public:
    // Throws std::invalid_argument for a size the effect's frames cannot
    // have.
    Instance(std::shared_ptr<EffectHost> host, unsigned width, unsigned height);
    ~Instance();
    Instance(const Instance&)            = delete;
    Instance& operator=(const Instance&) = delete;

    // `param` points at the value of the parameter's frei0r type; an index
    // out of range is ignored.
    void setParam(f0r_param_t param, int index);
    void getParam(f0r_param_t param, int index) const;

    // `in` and `out` hold width * height pixels, top row first; they may be
    // the same buffer.
    void update(const uint32_t* in, uint32_t* out);

private:
    std::shared_ptr<EffectHost> m_host;
    int32_t m_width, m_height;
    ParamValues m_values;
    // Bad mode texts already reported, so that a host setting one per
    // frame does not fill the log.
    std::set<std::string> m_reportedModes;
    std::mutex m_updating;  // one update at a time, whatever the host does
    bool m_reportedOverlap = false;
    refhost::Frame m_input, m_output;
    uint64_t m_frames = 0, m_failedFrames = 0;
};

}  // namespace tintpick::frei0r
