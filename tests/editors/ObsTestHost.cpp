// ObsTestHost.cpp: libobs started headless, as OBS Studio starts it, to
// put frames through the Tintpick filter.
//
//   obs_test_host PLUGIN DATA_DIR JOB.json
//
// Starts libobs on the X display (run it under Xvfb; Mesa's software
// renderer gives OpenGL), loads the one plug-in PLUGIN with its data
// folder (not the system's plug-ins, whose front-end modules need a Qt
// application), and runs each case of the job in turn: an asynchronous
// source of its own outputs the case's frame (a file of the format's
// planes in tight rows) with the colour matrix OBS gives that format,
// through the Tintpick filter with the case's settings (or none), and a
// capture filter after it writes the frame as it left the filter chain
// (the same planes, tight) to the case's output. With "readback", the
// source as OBS then draws it (its texture, blending off) is read back
// into a file of RGBA rows; with "properties", the filter's properties
// (as OBS's properties dialog lists them, with each setting's value) are
// written one a line. Cases:
//   {"name", "format", "width", "height", "full_range", "flip", "input",
//    "output", "readback", "properties", "filter" (default true),
//    "settings" {...}}
// With "bench" instead of "cases", 1080p frames are fed at 60 per second
// for "seconds", with and without the filter, and the frames that came
// through and the graphics thread's time per frame are printed.
// Exits 0 when every case's frame came through, else 1 with the reason.

#include "ObsFormats.h"
#include "ObsPlanes.h"

#include <obs-module.h>
#include <obs-nix-platform.h>
#include <obs.h>
#include <util/platform.h>
#include <util/profiler.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using obstest::FormatNamed;
using obstest::PlaneShape;

struct Capture {
    std::mutex mutex;
    std::condition_variable arrived;
    uint64_t frames = 0;
    std::vector<uint8_t> bytes;  // the last frame's planes, tight
    std::string format;
    uint64_t lastIn = 0, filterNs = 0;  // bench: when a frame entered the chain, total time in it
};

Capture gCapture;

// The source: nothing of its own; frames come through obs_source_output_video.
const char* SourceName(void*) { return "Test frames"; }
void* SourceCreate(obs_data_t*, obs_source_t* source) { return source; }
void SourceDestroy(void*) {}

// The filters around the one tested: one stamps the time a frame enters
// the chain, the last copies it out.
const char* StampName(void*) { return "Test stamp"; }
const char* CaptureName(void*) { return "Test capture"; }
void* FilterCreate(obs_data_t*, obs_source_t* source) { return source; }
void FilterDestroy(void*) {}

obs_source_frame*
StampVideo(void*, obs_source_frame* frame)
{
    std::lock_guard lock(gCapture.mutex);
    gCapture.lastIn = os_gettime_ns();
    return frame;
}

obs_source_frame*
CaptureVideo(void*, obs_source_frame* frame)
{
    if (frame == nullptr)
        return frame;
    std::lock_guard lock(gCapture.mutex);
    if (!gCapture.format.empty()) {
        std::vector<PlaneShape> planes = obstest::PlanesOf(gCapture.format, frame->width, frame->height);
        gCapture.bytes.clear();
        for (size_t p = 0; p < planes.size(); ++p)
            for (size_t row = 0; row < planes[p].rows; ++row) {
                const uint8_t* src = frame->data[p] + row * frame->linesize[p];
                gCapture.bytes.insert(gCapture.bytes.end(), src, src + planes[p].rowBytes);
            }
    }
    if (gCapture.lastIn != 0)
        gCapture.filterNs += os_gettime_ns() - gCapture.lastIn;
    ++gCapture.frames;
    gCapture.arrived.notify_all();
    return frame;
}

void
RegisterTestTypes()
{
    obs_source_info source {};
    source.id           = "tintpick_test_frames";
    source.type         = OBS_SOURCE_TYPE_INPUT;
    source.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    source.get_name     = SourceName;
    source.create       = SourceCreate;
    source.destroy      = SourceDestroy;
    obs_register_source(&source);

    obs_source_info stamp {};
    stamp.id           = "tintpick_test_stamp";
    stamp.type         = OBS_SOURCE_TYPE_FILTER;
    stamp.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC;
    stamp.get_name     = StampName;
    stamp.create       = FilterCreate;
    stamp.destroy      = FilterDestroy;
    stamp.filter_video = StampVideo;
    obs_register_source(&stamp);

    obs_source_info capture = stamp;
    capture.id           = "tintpick_test_capture";
    capture.get_name     = CaptureName;
    capture.filter_video = CaptureVideo;
    obs_register_source(&capture);
}



std::vector<uint8_t>
ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void
WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
}



// A frame of `format` in OBS's own layout, its rows padded, filled from
// `tight`.
struct OwnedFrame {
    obs_source_frame frame {};
    std::vector<std::vector<uint8_t>> planes;

    OwnedFrame(const std::string& format, uint32_t w, uint32_t h, bool fullRange, bool flip,
               const std::vector<uint8_t>& tight)
    {
        frame.format     = FormatNamed(format);
        frame.width      = w;
        frame.height     = h;
        frame.full_range = fullRange;
        frame.flip       = flip;
        video_format_get_parameters_for_format(VIDEO_CS_709,
                                               fullRange ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL,
                                               frame.format, frame.color_matrix,
                                               frame.color_range_min, frame.color_range_max);
        size_t at = 0;
        std::vector<PlaneShape> shapes = obstest::PlanesOf(format, w, h);
        planes.resize(shapes.size());
        for (size_t p = 0; p < shapes.size(); ++p) {
            // Rows padded, as OBS's own frames are.
            const size_t linesize = (shapes[p].rowBytes + 16 + 31) & ~size_t(31);
            planes[p].assign(linesize * shapes[p].rows, 0xA5);
            for (size_t row = 0; row < shapes[p].rows; ++row, at += shapes[p].rowBytes)
                if (at + shapes[p].rowBytes <= tight.size())
                    std::memcpy(planes[p].data() + row * linesize, tight.data() + at,
                                shapes[p].rowBytes);
            frame.data[p]     = planes[p].data();
            frame.linesize[p] = uint32_t(linesize);
        }
    }
};



// Waits until more than `seen` frames have come through; false on timeout.
bool
AwaitFrames(uint64_t seen, int milliseconds = 15000)
{
    std::unique_lock lock(gCapture.mutex);
    return gCapture.arrived.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                     [&] { return gCapture.frames > seen; });
}



// The source as OBS draws it, RGBA rows; empty on failure.
std::vector<uint8_t>
Readback(obs_source_t* source, uint32_t w, uint32_t h)
{
    std::vector<uint8_t> rgba;
    obs_enter_graphics();
    gs_texrender_t* render   = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
    gs_stagesurf_t* staging  = gs_stagesurface_create(w, h, GS_RGBA);
    if (gs_texrender_begin(render, w, h)) {
        vec4 clear {};
        gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
        gs_ortho(0.0f, float(w), 0.0f, float(h), -100.0f, 100.0f);
        gs_blend_state_push();
        gs_enable_blending(false);
        obs_source_video_render(source);
        gs_blend_state_pop();
        gs_texrender_end(render);
        gs_stage_texture(staging, gs_texrender_get_texture(render));
        uint8_t* data = nullptr;
        uint32_t linesize = 0;
        if (gs_stagesurface_map(staging, &data, &linesize)) {
            for (uint32_t y = 0; y < h; ++y)
                rgba.insert(rgba.end(), data + size_t(y) * linesize, data + size_t(y) * linesize + 4 * w);
            gs_stagesurface_unmap(staging);
        }
    }
    gs_stagesurface_destroy(staging);
    gs_texrender_destroy(render);
    obs_leave_graphics();
    return rgba;
}



// The filter's properties, one a line: name | label | type | range and
// step, or the list's choices | the setting's value.
std::vector<uint8_t>
PropertiesText(obs_source_t* filter)
{
    std::string text;
    obs_properties_t* properties = obs_source_properties(filter);
    obs_data_t* settings = obs_source_get_settings(filter);
    for (obs_property_t* p = obs_properties_first(properties); p != nullptr;) {
        const char* name = obs_property_name(p);
        text += std::string(name) + "|" + obs_property_description(p) + "|";
        char number[96];
        switch (obs_property_get_type(p)) {
        case OBS_PROPERTY_FLOAT:
            std::snprintf(number, sizeof number, "float %g..%g step %g|%g", obs_property_float_min(p),
                          obs_property_float_max(p), obs_property_float_step(p),
                          obs_data_get_double(settings, name));
            text += number;
            break;
        case OBS_PROPERTY_LIST:
            text += "list";
            for (size_t i = 0; i < obs_property_list_item_count(p); ++i)
                text += std::string(" ") + std::to_string(obs_property_list_item_int(p, i)) + "="
                        + obs_property_list_item_name(p, i);
            text += "|" + std::to_string(obs_data_get_int(settings, name));
            break;
        case OBS_PROPERTY_BOOL:
            text += std::string("bool|") + (obs_data_get_bool(settings, name) ? "true" : "false");
            break;
        case OBS_PROPERTY_TEXT: text += "text|"; break;
        default: text += "other|"; break;
        }
        text += "\n";
        if (!obs_property_next(&p))
            break;
    }
    obs_data_release(settings);
    obs_properties_destroy(properties);
    return {text.begin(), text.end()};
}



obs_source_t*
MakeChain(obs_data_t* settings, bool withFilter, bool stamp)
{
    obs_source_t* source = obs_source_create("tintpick_test_frames", "frames", nullptr, nullptr);
    obs_source_set_async_unbuffered(source, true);
    // Filters run in the order they were added.
    if (stamp) {
        obs_source_t* s = obs_source_create("tintpick_test_stamp", "stamp", nullptr, nullptr);
        obs_source_filter_add(source, s);
        obs_source_release(s);
    }
    if (withFilter) {
        obs_source_t* tintpick = obs_source_create("tintpick_filter", "Tintpick", settings, nullptr);
        if (tintpick == nullptr)
            throw std::runtime_error("OBS made no tintpick_filter: the plug-in did not register it");
        obs_source_filter_add(source, tintpick);
        obs_source_release(tintpick);
    }
    obs_source_t* capture = obs_source_create("tintpick_test_capture", "capture", nullptr, nullptr);
    obs_source_filter_add(source, capture);
    obs_source_release(capture);
    obs_set_output_source(0, source);
    return source;
}



void
DropChain(obs_source_t* source)
{
    obs_set_output_source(0, nullptr);
    obs_source_remove(source);
    obs_source_release(source);
}



bool
RunCase(obs_data_t* c)
{
    const std::string name   = obs_data_get_string(c, "name");
    const std::string format = obs_data_get_string(c, "format");
    const auto w = uint32_t(obs_data_get_int(c, "width")), h = uint32_t(obs_data_get_int(c, "height"));
    obs_data_set_default_bool(c, "filter", true);
    obs_data_t* settings = obs_data_get_obj(c, "settings");
    if (settings == nullptr)
        settings = obs_data_create();
    OwnedFrame frame(format, w, h, obs_data_get_bool(c, "full_range"), obs_data_get_bool(c, "flip"),
                     ReadFile(obs_data_get_string(c, "input")));
    obs_source_t* source = MakeChain(settings, obs_data_get_bool(c, "filter"), false);
    obs_data_release(settings);

    uint64_t seen;
    {
        std::lock_guard lock(gCapture.mutex);
        gCapture.format = format;
        seen = gCapture.frames;
    }
    frame.frame.timestamp = os_gettime_ns();
    obs_source_output_video(source, &frame.frame);
    bool ok = AwaitFrames(seen);
    if (!ok) {
        std::fprintf(stderr, "%s: the frame did not come through the filter chain\n", name.c_str());
    } else {
        std::lock_guard lock(gCapture.mutex);
        WriteFile(obs_data_get_string(c, "output"), gCapture.bytes);
    }
    const std::string readback = obs_data_get_string(c, "readback");
    if (ok && !readback.empty()) {
        // The texture is made from the frame right after the filters ran;
        // a few ticks later it is the one drawn.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        std::vector<uint8_t> rgba = Readback(source, w, h);
        ok = !rgba.empty();
        if (ok)
            WriteFile(readback, rgba);
        else
            std::fprintf(stderr, "%s: no readback\n", name.c_str());
    }
    const std::string properties = obs_data_get_string(c, "properties");
    if (!properties.empty()) {
        obs_source_t* tintpick = obs_source_get_filter_by_name(source, "Tintpick");
        if (tintpick != nullptr) {
            WriteFile(properties, PropertiesText(tintpick));
            obs_source_release(tintpick);
        }
    }
    DropChain(source);
    return ok;
}



// The graphics thread's mean time per frame, in milliseconds, over the
// profiler's record so far.
double
GraphicsThreadMs()
{
    double ms = -1;
    profiler_snapshot_t* snap = profile_snapshot_create();
    profiler_snapshot_enumerate_roots(
        snap,
        [](void* param, profiler_snapshot_entry_t* entry) {
            const char* n = profiler_snapshot_entry_name(entry);
            if (n != nullptr && std::strncmp(n, "obs_graphics_thread", 19) == 0) {
                uint64_t count = profiler_snapshot_entry_overall_count(entry);
                profiler_time_entries_t* times = profiler_snapshot_entry_times(entry);
                double total = 0;
                uint64_t calls = 0;
                for (size_t i = 0; i < times->num; ++i) {
                    total += double(times->array[i].time_delta) * double(times->array[i].count);
                    calls += times->array[i].count;
                }
                (void)count;
                *static_cast<double*>(param) = calls > 0 ? total / double(calls) / 1000.0 : -1;
                return false;
            }
            return true;
        },
        &ms);
    profile_snapshot_free(snap);
    return ms;
}



bool
Bench(obs_data_t* b)
{
    const std::string format = obs_data_get_string(b, "format");
    const auto w = uint32_t(obs_data_get_int(b, "width")), h = uint32_t(obs_data_get_int(b, "height"));
    const double seconds = obs_data_get_double(b, "seconds");
    obs_data_t* settings = obs_data_get_obj(b, "settings");
    if (settings == nullptr)
        settings = obs_data_create();
    std::vector<uint8_t> tight = ReadFile(obs_data_get_string(b, "input"));
    for (bool withFilter : {false, true, false, true}) {
        OwnedFrame frame(format, w, h, false, false, tight);
        obs_source_t* source = MakeChain(settings, withFilter, true);
        {
            std::lock_guard lock(gCapture.mutex);
            gCapture.format.clear();
            gCapture.frames = 0;
            gCapture.filterNs = 0;
            gCapture.lastIn = 0;
        }
        // Settle, then start the profiler's record afresh.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        profiler_free();
        profiler_start();
        const auto start = std::chrono::steady_clock::now();
        const int frames = int(seconds * 60);
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1000000 / 60));
            frame.frame.timestamp = os_gettime_ns();
            obs_source_output_video(source, &frame.frame);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        uint64_t through, filterNs;
        {
            std::lock_guard lock(gCapture.mutex);
            through  = gCapture.frames;
            filterNs = gCapture.filterNs;
        }
        std::printf("%s %s %ux%u: %llu of %d frames came through; chain %.3f ms a frame; "
                    "graphics thread %.3f ms a frame\n",
                    withFilter ? "filter" : "none", format.c_str(), w, h,
                    (unsigned long long)through, frames,
                    through > 0 ? double(filterNs) / double(through) / 1e6 : 0.0, GraphicsThreadMs());
        std::fflush(stdout);
        DropChain(source);
    }
    obs_data_release(settings);
    return true;
}

}  // namespace



int
main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PLUGIN DATA_DIR JOB.json\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no X display (run under Xvfb)\n");
        return 2;
    }
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(display);
    profiler_start();
    profiler_name_store_t* names = profiler_name_store_create();
    if (!obs_startup("en-US", nullptr, names)) {
        std::fprintf(stderr, "libobs did not start\n");
        return 1;
    }
    obs_data_t* job = obs_data_create_from_json_file(argv[3]);
    obs_data_t* bench = job != nullptr ? obs_data_get_obj(job, "bench") : nullptr;
    obs_video_info video {};
    video.graphics_module = "libobs-opengl";
    video.fps_num = 60;
    video.fps_den = 1;
    video.base_width = video.output_width = bench != nullptr ? uint32_t(obs_data_get_int(bench, "width")) : 640;
    video.base_height = video.output_height = bench != nullptr ? uint32_t(obs_data_get_int(bench, "height")) : 480;
    video.output_format  = VIDEO_FORMAT_NV12;
    video.gpu_conversion = true;
    video.colorspace     = VIDEO_CS_709;
    video.range          = VIDEO_RANGE_PARTIAL;
    video.scale_type     = OBS_SCALE_BICUBIC;
    int reset = obs_reset_video(&video);
    bool ok   = reset == OBS_VIDEO_SUCCESS && job != nullptr;
    if (reset != OBS_VIDEO_SUCCESS)
        std::fprintf(stderr, "libobs could not start video (%d)\n", reset);
    if (job == nullptr)
        std::fprintf(stderr, "cannot read the job %s\n", argv[3]);

    obs_module_t* module = nullptr;
    if (ok) {
        int opened = obs_open_module(&module, argv[1], argv[2]);
        if (opened != MODULE_SUCCESS || !obs_init_module(module)) {
            std::fprintf(stderr, "the plug-in %s did not load (%d)\n", argv[1], opened);
            ok = false;
        }
    }
    if (ok) {
        RegisterTestTypes();
        try {
            if (bench != nullptr) {
                ok = Bench(bench);
            } else {
                obs_data_array_t* cases = obs_data_get_array(job, "cases");
                for (size_t i = 0; i < obs_data_array_count(cases); ++i) {
                    obs_data_t* c = obs_data_array_item(cases, i);
                    ok = RunCase(c) && ok;
                    obs_data_release(c);
                }
                obs_data_array_release(cases);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ok = false;
        }
    }
    if (bench != nullptr)
        obs_data_release(bench);
    if (job != nullptr)
        obs_data_release(job);
    obs_shutdown();
    profiler_stop();
    profiler_free();
    profiler_name_store_free(names);
    XCloseDisplay(display);
    std::fprintf(stderr, "blocks still allocated: %ld\n", bnum_allocs());
    return ok ? 0 : 1;
}
