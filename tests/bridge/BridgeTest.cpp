// BridgeTest.cpp: the frei0r bridge as a frei0r host sees it, through
// dlopen and the f0r_* functions alone: what it declares, its parameters'
// defaults and clamping, frames rendered byte for byte as the reference
// host renders them, independent instances on two threads, the module's
// lifecycle, and every way of failing.
//
// Expected frames come from a reference-host session of this test's own,
// driven with the controls written out in pixels, so the bridge's mapping
// and its pixel conversion are both checked against the plain host.

#include "ProbeState.h"
#include "TextHelpers.h"

#include "refhost/Session.h"

#include <gtest/gtest.h>

extern "C" {
#include <frei0r.h>
}

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace tp = refhost::tintpick;

// The bridge's functions, resolved by name as a host resolves them.
struct Frei0r {
    void* library = nullptr;
    int (*init)()                                     = nullptr;
    void (*deinit)()                                  = nullptr;
    void (*pluginInfo)(f0r_plugin_info_t*)            = nullptr;
    void (*paramInfo)(f0r_param_info_t*, int)         = nullptr;
    f0r_instance_t (*construct)(unsigned, unsigned)   = nullptr;
    void (*destruct)(f0r_instance_t)                  = nullptr;
    void (*setParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*getParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;
    void (*update2)(f0r_instance_t, double, const uint32_t*, const uint32_t*, const uint32_t*,
                    uint32_t*) = nullptr;

    explicit Frei0r(const char* path = BRIDGE_PATH)
    {
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            throw std::runtime_error(dlerror());
        resolve(init, "f0r_init");
        resolve(deinit, "f0r_deinit");
        resolve(pluginInfo, "f0r_get_plugin_info");
        resolve(paramInfo, "f0r_get_param_info");
        resolve(construct, "f0r_construct");
        resolve(destruct, "f0r_destruct");
        resolve(setParam, "f0r_set_param_value");
        resolve(getParam, "f0r_get_param_value");
        resolve(update, "f0r_update");
        resolve(update2, "f0r_update2");
    }
    ~Frei0r() { dlclose(library); }

    template<class F>
    void resolve(F& f, const char* name)
    {
        f = reinterpret_cast<F>(dlsym(library, name));
        if (f == nullptr)
            throw std::runtime_error(std::string("the bridge does not export ") + name);
    }

    // Typed set and get.
    void set(f0r_instance_t i, int index, double v) { setParam(i, &v, index); }
    void set(f0r_instance_t i, int index, const char* text)
    {
        auto s = const_cast<f0r_param_string>(text);
        setParam(i, &s, index);
    }
    double getDouble(f0r_instance_t i, int index)
    {
        double v = -99;
        getParam(i, &v, index);
        return v;
    }
    f0r_param_position_t getPoint(f0r_instance_t i)
    {
        return {getDouble(i, 0), getDouble(i, 1)};
    }
    std::string getString(f0r_instance_t i, int index)
    {
        f0r_param_string s = nullptr;
        getParam(i, &s, index);
        return s != nullptr ? s : "(null)";
    }
};

// Everything written to stderr while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        m_path = testing::TempDir() + "/bridge-stderr." + std::to_string(getpid());
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        int fd  = open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() { finish(); }

    std::string finish()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
            m_saved = -1;
            m_text = ReadFile(m_path);
            unlink(m_path.c_str());
        }
        return m_text;
    }

private:
    std::string m_path, m_text;
    int m_saved = -1;
};

// A frame in frei0r's layout, bytes R, G, B, A, with colours and alphas
// all over the range, transparent and opaque patches included.
std::vector<uint32_t>
TestFrame(unsigned width, unsigned height, uint32_t seed)
{
    std::vector<uint32_t> frame(size_t(width) * height);
    uint32_t state = seed;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            uint8_t bytes[4] = {uint8_t(state >> 24), uint8_t(x * 255 / width),
                                uint8_t(y * 255 / height), uint8_t(state >> 8)};
            if (x < width / 4)
                bytes[3] = 0;
            else if (x >= width * 3 / 4)
                bytes[3] = 255;
            std::memcpy(&frame[size_t(y) * width + x], bytes, 4);
        }
    return frame;
}

// The controls of one render, once in frei0r terms and once in pixels.
struct Case {
    f0r_param_position_t point;
    double radius;  // 0..1
    const char* mode;
    double maintainAlpha;
    double blend;
    tp::Controls expected;
};

// For a 96 x 64 frame.
const Case kCases[] = {
    {{0.25, 0.75}, 0.1, "all", 0, 0, {.x = 24, .y = 48, .radius = 20, .mode = tp::ModeAll}},
    {{0.5, 0.5}, 0.05, "skip-empty", 1, 0.3,
     {.x = 48, .y = 32, .radius = 10, .mode = tp::ModeSkipEmpty, .maintainAlpha = true,
      .blend = 0.3}},
    {{0.1, 0.9}, 0.02, "All Premultiplied", 0, 0.75,
     {.x = 9.6, .y = 57.6, .radius = 4, .mode = tp::ModeAllPremultiplied, .blend = 0.75}},
    {{0.8, 0.2}, 0.15, "including-alpha", 1, 0,
     {.x = 76.8, .y = 12.8, .radius = 30, .mode = tp::ModeIncludingAlpha,
      .maintainAlpha = true}},
    {{0.8, 0.2}, 0.15, "INCLUDING ALPHA", 0, 0.5,
     {.x = 76.8, .y = 12.8, .radius = 30, .mode = tp::ModeIncludingAlpha, .blend = 0.5}},
    {{0.3, 0.3}, 0.1, "all", 0, 1, {.x = 28.8, .y = 19.2, .radius = 20, .mode = tp::ModeAll,
                                    .blend = 1}},
};

class BridgeTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The bridge finds the module in its parent folder.
        unsetenv("TINTPICK_MODULE");
        s_bridge = new Frei0r;
        s_module = std::make_shared<refhost::Module>(TINTPICK_MODULE_PATH);
        s_session = new refhost::Session(s_module);
    }
    static void TearDownTestSuite()
    {
        delete s_session;
        s_module.reset();
        delete s_bridge;
    }
    void SetUp() override { ASSERT_EQ(f0r().init(), 1); }
    void TearDown() override
    {
        f0r().deinit();
        unsetenv("TINTPICK_MODULE");
    }

    static Frei0r& f0r() { return *s_bridge; }

    // What the reference host makes of `rgba` with these controls, in
    // frei0r's layout.
    static std::vector<uint32_t> Expected(const std::vector<uint32_t>& rgba, unsigned width,
                                          unsigned height, const tp::Controls& controls)
    {
        refhost::Frame input {int32_t(width), int32_t(height)};
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) {
                uint8_t b[4];
                std::memcpy(b, &rgba[size_t(y) * width + x], 4);
                input.at(int32_t(x), int32_t(y)) = refhost::MakePixel(b[3], b[0], b[1], b[2]);
            }
        refhost::Frame output = s_session->render(input, controls.values());
        std::vector<uint32_t> result(rgba.size());
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) {
                Pixel8 p         = output.at(int32_t(x), int32_t(y));
                uint8_t b[4]     = {p.red, p.green, p.blue, p.alpha};
                std::memcpy(&result[size_t(y) * width + x], b, 4);
            }
        return result;
    }

    static void Apply(f0r_instance_t instance, const Case& c)
    {
        f0r().set(instance, 0, c.point.x);
        f0r().set(instance, 1, c.point.y);
        f0r().set(instance, 2, c.radius);
        f0r().set(instance, 3, c.mode);
        f0r().set(instance, 4, c.maintainAlpha);
        f0r().set(instance, 5, c.blend);
    }

    static Frei0r* s_bridge;
    static std::shared_ptr<const refhost::Module> s_module;
    static refhost::Session* s_session;
};

Frei0r* BridgeTest::s_bridge;
std::shared_ptr<const refhost::Module> BridgeTest::s_module;
refhost::Session* BridgeTest::s_session;

// An instance, destroyed with the scope.
struct Instance {
    Frei0r& f;
    f0r_instance_t handle;
    Instance(Frei0r& frei0r, unsigned w, unsigned h) : f(frei0r), handle(frei0r.construct(w, h)) {}
    ~Instance()
    {
        if (handle != nullptr)
            f.destruct(handle);
    }
    operator f0r_instance_t() const { return handle; }
};



TEST_F(BridgeTest, DeclaresAFilterWithSixParametersNamedByTheModule)
{
    f0r_plugin_info_t info {};
    f0r().pluginInfo(&info);
    EXPECT_STREQ(info.name, "Tintpick");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    EXPECT_EQ(info.num_params, 6);

    struct Expected {
        const char* name;
        int type;
        const char* inExplanation;
    };
    const Expected expected[] = {
        // Two doubles for the point, as editors on MLT can set only those.
        {"Sample Point X", F0R_PARAM_DOUBLE, "default 0.5, the centre"},
        {"Sample Point Y", F0R_PARAM_DOUBLE, "top at 0"},
        {"Sample Radius", F0R_PARAM_DOUBLE, "divided by 200"},
        {"Average Pixel Colors", F0R_PARAM_STRING,
         "skip-empty, all, all-premultiplied or including-alpha"},
        // The checkbox's name is a blank: its label stands in.
        {"Maintain Original Alpha", F0R_PARAM_BOOL, "default off"},
        {"Blend With Original", F0R_PARAM_DOUBLE, "0 to 1"},
    };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        f0r_param_info_t p {};
        f0r().paramInfo(&p, i);
        EXPECT_STREQ(p.name, expected[i].name);
        EXPECT_EQ(p.type, expected[i].type);
        ASSERT_NE(p.explanation, nullptr);
        EXPECT_NE(std::string(p.explanation).find(expected[i].inExplanation), std::string::npos)
            << p.explanation;
    }
    f0r_param_info_t untouched {"x", 99, "y"};
    f0r().paramInfo(&untouched, 6);
    f0r().paramInfo(&untouched, -1);
    EXPECT_EQ(untouched.type, 99);
}



TEST_F(BridgeTest, DefaultsAreTheModulesInFrei0rTermsWithThePointAtTheCentre)
{
    // The point starts at the centre on every frame size: a host that
    // reads the defaults from an instance of another size (GStreamer makes
    // one at 640 x 480) still gets the centre.
    for (auto [w, h] : {std::pair {96u, 64u}, {40u, 64u}, {640u, 480u}, {7u, 3u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Instance instance(f0r(), w, h);
        ASSERT_NE(instance.handle, nullptr);
        f0r_param_position_t p = f0r().getPoint(instance);
        EXPECT_EQ(p.x, 0.5);
        EXPECT_EQ(p.y, 0.5);
        EXPECT_DOUBLE_EQ(f0r().getDouble(instance, 2), 10.0 / 200);
        EXPECT_EQ(f0r().getString(instance, 3), "skip-empty");
        EXPECT_EQ(f0r().getDouble(instance, 4), 0.0);
        EXPECT_EQ(f0r().getDouble(instance, 5), 0.0);
    }

    // Untouched, an instance renders as the reference host does with the
    // module's defaults and the point at the centre.
    Instance big(f0r(), 96, 64);
    auto in = TestFrame(96, 64, 5);
    std::vector<uint32_t> out(in.size());
    f0r().update(big, 0, in.data(), out.data());
    tp::Controls centre;
    centre.x = 48;
    centre.y = 32;
    EXPECT_EQ(out, Expected(in, 96, 64, centre));
    EXPECT_NE(out, Expected(in, 96, 64, tp::Controls {})) << "this frame cannot tell the centre from the module's 50, 50";
}



TEST_F(BridgeTest, ValuesAreClampedAndReadBackAsSet)
{
    Instance instance(f0r(), 96, 64);
    ASSERT_NE(instance.handle, nullptr);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct DoubleCase {
        int index;
        double set, got;
    };
    const DoubleCase doubles[] = {
        // The point: 0..1 on each axis, NaN the centre.
        {0, 0.3, 0.3}, {0, -2, 0}, {0, inf, 1}, {0, nan, 0.5},
        {1, 0.6, 0.6}, {1, 3, 1}, {1, -inf, 0}, {1, nan, 0.5},
        // Radius: 0..1 of 200 pixels, no smaller than the allowed 0.5.
        {2, 0.3, 0.3}, {2, 2.5, 1.0}, {2, inf, 1.0}, {2, 0, 0.5 / 200}, {2, -1, 0.5 / 200},
        {2, nan, 0.05},
        // Maintain alpha: a bool as a double.
        {4, 0.49, 0.0}, {4, 0.5, 1.0}, {4, 7, 1.0}, {4, -3, 0.0}, {4, 1, 1.0}, {4, nan, 0.0},
        // Blend.
        {5, 0.25, 0.25}, {5, 1.5, 1.0}, {5, -0.5, 0.0}, {5, 0.7, 0.7}, {5, nan, 0.0},
    };
    for (const DoubleCase& c : doubles) {
        SCOPED_TRACE("param " + std::to_string(c.index) + " set to " + std::to_string(c.set));
        f0r().set(instance, c.index, c.set);
        EXPECT_DOUBLE_EQ(f0r().getDouble(instance, c.index), c.got);
    }

    // Each axis is its own parameter: setting one leaves the other.
    f0r().set(instance, 0, 0.25);
    f0r().set(instance, 1, 0.75);
    f0r().set(instance, 0, nan);
    EXPECT_DOUBLE_EQ(f0r().getDouble(instance, 1), 0.75);

    StderrCapture err;
    struct ModeCase {
        const char* set;
        const char* got;
    };
    const ModeCase modes[] = {
        {"all", "all"},
        {"All Premultiplied", "all-premultiplied"},
        {"  INCLUDING-alpha ", "including-alpha"},
        {"Skip Empty", "skip-empty"},
        {"bogus", "skip-empty"},  // kept
        {"", "skip-empty"},
        {nullptr, "skip-empty"},
        {"bogus", "skip-empty"},
    };
    for (const ModeCase& c : modes) {
        SCOPED_TRACE(c.set != nullptr ? c.set : "(null)");
        f0r().set(instance, 3, c.set);
        EXPECT_EQ(f0r().getString(instance, 3), c.got);
    }
    std::string text = err.finish();
    // Each bad text once, however often it is set.
    EXPECT_EQ(Count(text, "no averaging mode 'bogus'"), 1u) << text;
    EXPECT_EQ(Count(text, "no averaging mode ''"), 1u) << text;
    EXPECT_NE(text.find("keeping skip-empty"), std::string::npos) << text;

    // The text is the bridge's copy: changing the caller's buffer after the
    // call changes nothing.
    char buffer[] = "all";
    f0r().set(instance, 3, buffer);
    std::strcpy(buffer, "xyz");
    EXPECT_EQ(f0r().getString(instance, 3), "all");

    // Indices out of range and null values are ignored.
    double v = 0.9;
    f0r().setParam(instance, &v, 6);
    f0r().setParam(instance, &v, -1);
    f0r().setParam(instance, nullptr, 2);
    EXPECT_DOUBLE_EQ(f0r().getDouble(instance, 2), 0.05);
}



TEST_F(BridgeTest, RendersAsTheReferenceHostDoes)
{
    const unsigned w = 96, h = 64;
    auto in          = TestFrame(w, h, 1);
    Instance instance(f0r(), w, h);
    ASSERT_NE(instance.handle, nullptr);
    std::vector<uint32_t> previous;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.mode) + " at " + std::to_string(c.point.x));
        Apply(instance, c);
        std::vector<uint32_t> out(in.size(), 0xDEADBEEF);
        f0r().update(instance, 40.0 * (&c - kCases), in.data(), out.data());
        std::vector<uint32_t> expected = Expected(in, w, h, c.expected);
        EXPECT_EQ(out, expected);
        // The cases differ, so a control that did not arrive would show.
        EXPECT_NE(out, previous);
        previous = out;

        // update2 and an update in place give the same frame.
        std::vector<uint32_t> out2(in.size());
        f0r().update2(instance, 0, in.data(), nullptr, nullptr, out2.data());
        EXPECT_EQ(out2, expected);
        std::vector<uint32_t> inPlace = in;
        f0r().update(instance, 0, inPlace.data(), inPlace.data());
        EXPECT_EQ(inPlace, expected);
    }
}



TEST_F(BridgeTest, InstancesAreIndependentAlsoOnTwoThreads)
{
    Instance a(f0r(), 96, 64), b(f0r(), 64, 48);
    ASSERT_NE(a.handle, nullptr);
    ASSERT_NE(b.handle, nullptr);
    Apply(a, kCases[1]);  // maintained alpha: the host's parallel iterate
    Apply(b, kCases[3]);
    EXPECT_EQ(f0r().getString(a, 3), "skip-empty");
    EXPECT_EQ(f0r().getString(b, 3), "including-alpha");
    EXPECT_DOUBLE_EQ(f0r().getDouble(a, 5), 0.3);
    EXPECT_DOUBLE_EQ(f0r().getDouble(b, 5), 0.0);

    auto inA = TestFrame(96, 64, 2), inB = TestFrame(64, 48, 3);
    auto expectedA = Expected(inA, 96, 64, kCases[1].expected);
    auto expectedB = Expected(inB, 64, 48,
                              {.x = 0.8 * 64, .y = 0.2 * 48, .radius = 30,
                               .mode = tp::ModeIncludingAlpha, .maintainAlpha = true});
    int badA = 0, badB = 0;
    auto run = [&](f0r_instance_t instance, const std::vector<uint32_t>& in,
                   const std::vector<uint32_t>& expected, int& bad) {
        std::vector<uint32_t> out(in.size());
        for (int frame = 0; frame < 40; ++frame) {
            std::fill(out.begin(), out.end(), 0);
            f0r().update(instance, frame, in.data(), out.data());
            bad += out != expected;
        }
    };
    std::thread ta(run, a.handle, std::cref(inA), std::cref(expectedA), std::ref(badA));
    std::thread tb(run, b.handle, std::cref(inB), std::cref(expectedB), std::ref(badB));
    ta.join();
    tb.join();
    EXPECT_EQ(badA, 0);
    EXPECT_EQ(badB, 0);
}



TEST_F(BridgeTest, OneInstanceUpdatedFromSeveralThreadsAtOnceStaysRight)
{
    // MLT does this when asked to slice a filter: four threads in one
    // instance at once. The updates take turns, so none sees another's
    // frame, and the overlap is reported once.
    Instance instance(f0r(), 96, 64);
    ASSERT_NE(instance.handle, nullptr);
    Apply(instance, kCases[3]);
    std::vector<std::vector<uint32_t>> inputs, expected;
    for (uint32_t seed = 10; seed < 14; ++seed) {
        inputs.push_back(TestFrame(96, 64, seed));
        expected.push_back(Expected(inputs.back(), 96, 64, kCases[3].expected));
    }
    StderrCapture err;
    std::vector<int> bad(inputs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < inputs.size(); ++t)
        threads.emplace_back([&, t] {
            std::vector<uint32_t> out(inputs[t].size());
            for (int frame = 0; frame < 30; ++frame) {
                f0r().update(instance, frame, inputs[t].data(), out.data());
                bad[t] += out != expected[t];
            }
        });
    for (auto& t : threads)
        t.join();
    std::string text = err.finish();
    for (size_t t = 0; t < bad.size(); ++t)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    EXPECT_LE(Count(text, "from several threads at once"), 1u) << text;
}



TEST_F(BridgeTest, RefusesFramesTheEffectCannotTake)
{
    StderrCapture err;
    EXPECT_EQ(f0r().construct(0, 64), nullptr);
    EXPECT_EQ(f0r().construct(96, 40000), nullptr);
    std::string text = err.finish();
    EXPECT_NE(text.find("no instance for 0x64"), std::string::npos) << text;
    EXPECT_NE(text.find("height of 40000"), std::string::npos) << text;
}



TEST_F(BridgeTest, AModuleThatCannotBeUsedMakesConstructReturnNull)
{
    struct Failure {
        const char* module;
        std::vector<std::string> reported;
    };
    const Failure failures[] = {
        {"/nonexistent/Tintpick.so", {"/nonexistent/Tintpick.so", "No such file"}},
        {NO_ENTRY_MODULE_PATH, {NO_ENTRY_MODULE_PATH, "does not export FilterMain"}},
        {BAD_INIT_MODULE, {"failed to start", "global init", "code 7",
                           "Bad module could not start."}},
        {PROBE_MODULE_PATH, {"is not the Tintpick effect"}},  // it defines no controls
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.module);
        setenv("TINTPICK_MODULE", f.module, 1);
        f0r().deinit();  // forget the last module
        ASSERT_EQ(f0r().init(), 1);
        StderrCapture err;
        EXPECT_EQ(f0r().construct(96, 64), nullptr);
        // The reason is kept, and given again.
        EXPECT_EQ(f0r().construct(96, 64), nullptr);
        // Parameter info still answers, with the bridge's own texts.
        f0r_param_info_t p {};
        f0r().paramInfo(&p, 2);
        EXPECT_EQ(p.type, F0R_PARAM_DOUBLE);
        EXPECT_NE(p.name, nullptr);
        std::string text = err.finish();
        EXPECT_EQ(Count(text, "no instance for 96x64"), 2u) << text;
        for (const std::string& fragment : f.reported)
            EXPECT_NE(text.find(fragment), std::string::npos) << fragment << " in " << text;
    }

    // After a deinitialisation the module is looked for afresh.
    unsetenv("TINTPICK_MODULE");
    f0r().deinit();
    ASSERT_EQ(f0r().init(), 1);
    Instance good(f0r(), 96, 64);
    EXPECT_NE(good.handle, nullptr);
}



TEST_F(BridgeTest, AFailingRenderPassesTheFrameThroughAndSaysSoOnce)
{
    setenv("TINTPICK_MODULE", BAD_RENDER_MODULE, 1);
    f0r().deinit();
    ASSERT_EQ(f0r().init(), 1);
    auto in = TestFrame(96, 64, 4);
    StderrCapture err;
    {
        Instance instance(f0r(), 96, 64);
        ASSERT_NE(instance.handle, nullptr);
        for (int frame = 0; frame < 3; ++frame) {
            std::vector<uint32_t> out(in.size(), 0x12345678);
            f0r().update(instance, frame, in.data(), out.data());
            EXPECT_EQ(out, in);
        }
    }
    std::string text = err.finish();
    EXPECT_EQ(Count(text, "the render failed"), 1u) << text;
    EXPECT_NE(text.find("code -50"), std::string::npos) << text;
    EXPECT_NE(text.find("3 of 3 frames failed"), std::string::npos) << text;
}



// A copy of the bridge loaded on its own, as ffmpeg loads the plug-in for a
// graph: frames large enough (from 1 MiB) for the host's pixel services to
// run on worker threads, then the copy deinitialised and unloaded while
// those threads live on. ffmpeg and GStreamer themselves run in the release
// build only; this is their run's part that is the bridge's own, in the
// test process, where the sanitizers see it.
TEST_F(BridgeTest, ACopyRendersLargeFramesInParallelAndUnloadsCleanly)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the host's worker threads are TBB's, which is not built with ThreadSanitizer "
                    "(the other builds run this)";
#endif
    const unsigned w = 640, h = 480;
    const std::string copy = testing::TempDir() + "/bridge-copy." + std::to_string(getpid()) + ".so";
    std::filesystem::copy_file(BRIDGE_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    setenv("TINTPICK_MODULE", TINTPICK_MODULE_PATH, 1);
    const auto in = TestFrame(w, h, 9);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("load " + std::to_string(round + 1));
        Frei0r bridge(copy.c_str());
        ASSERT_EQ(bridge.init(), 1);
        f0r_instance_t instance = bridge.construct(w, h);
        ASSERT_NE(instance, nullptr);
        std::vector<uint32_t> out(in.size());
        bridge.update(instance, 0, in.data(), out.data());
        tp::Controls centre;
        centre.x = w / 2.0;
        centre.y = h / 2.0;
        EXPECT_EQ(out, Expected(in, w, h, centre));
        bridge.set(instance, 0, 0.25);
        bridge.set(instance, 2, 0.1);
        bridge.set(instance, 3, "all");
        bridge.set(instance, 5, 0.5);
        bridge.update(instance, 0.04, in.data(), out.data());
        EXPECT_EQ(out, Expected(in, w, h,
                                {.x = 160, .y = 240, .radius = 20, .mode = tp::ModeAll, .blend = 0.5}));
        bridge.destruct(instance);
        bridge.deinit();
    }
    std::filesystem::remove(copy);
}

// The probe module counts its global initialisations and releases.
class BridgeLifecycleTest : public BridgeTest {
protected:
    void SetUp() override
    {
        m_library = dlopen(PROBE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << dlerror();
        m_probe = static_cast<ProbeState*>(dlsym(m_library, "ProbeControl"));
        ASSERT_NE(m_probe, nullptr);
        *m_probe = {};
        // The five controls, of the kinds the bridge maps.
        const int32_t kinds[] = {KindPoint, KindFixedSlider, KindPopup, KindCheckbox,
                                 KindFixedSlider};
        m_probe->definitionCount = 5;
        for (int32_t i = 0; i < 5; ++i) {
            ParamRecord& d = m_probe->definitions[i];
            d.id           = i + 1;
            d.kind         = kinds[i];
            m_probe->indices[i] = -1;
            std::strcpy(d.name, "Probe");
            if (kinds[i] == KindFixedSlider)
                d.u.slider.allowedMaximum = 1 << 16;
            if (kinds[i] == KindPopup) {
                d.u.popup.choiceCount = 2;
                std::strcpy(m_probe->choices[i], "One|Two");
            }
        }
        setenv("TINTPICK_MODULE", PROBE_MODULE_PATH, 1);
    }
    void TearDown() override
    {
        unsetenv("TINTPICK_MODULE");
        dlclose(m_library);
    }

    void* m_library     = nullptr;
    ProbeState* m_probe = nullptr;
};



TEST_F(BridgeLifecycleTest, TheModuleStartsOnceAndIsReleasedAfterTheLastUse)
{
    // As ffmpeg does for two filters naming the plug-in: two inits on the
    // one loaded file.
    ASSERT_EQ(f0r().init(), 1);
    ASSERT_EQ(f0r().init(), 1);
    EXPECT_EQ(m_probe->initCount, 0) << "f0r_init loads nothing";

    std::vector<f0r_instance_t> made(8);
    std::vector<std::thread> threads;
    for (auto& slot : made)
        threads.emplace_back([&] { slot = f0r().construct(32, 32); });
    for (auto& t : threads)
        t.join();
    for (f0r_instance_t i : made)
        EXPECT_NE(i, nullptr);
    EXPECT_EQ(m_probe->initCount, 1);

    for (size_t i = 1; i < made.size(); ++i)
        f0r().destruct(made[i]);
    f0r().deinit();
    EXPECT_EQ(m_probe->releaseCount, 0) << "one init is still outstanding";
    f0r().deinit();
    EXPECT_EQ(m_probe->releaseCount, 0) << "an instance still holds the module";
    f0r().destruct(made[0]);
    EXPECT_EQ(m_probe->releaseCount, 1);

    // A new cycle starts the module afresh.
    ASSERT_EQ(f0r().init(), 1);
    Instance again(f0r(), 32, 32);
    EXPECT_NE(again.handle, nullptr);
    EXPECT_EQ(m_probe->initCount, 2);
    f0r().deinit();  // the instance still holds it
    EXPECT_EQ(m_probe->releaseCount, 1);
    ASSERT_EQ(f0r().init(), 1);  // for the fixture's TearDown
}

}  // namespace
