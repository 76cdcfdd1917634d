// HostedEffect.cpp: loading, starting, rendering and sharing the module.

#include "HostedEffect.h"

#include "ModuleLocation.h"

#include <mutex>

namespace tintpick::bridge {

namespace fs = std::filesystem;

// Splits at the first equals sign, so "$$$/A=B=C" gives "B=C". A key without one comes back whole,
// and one that ends in it gives an empty text.
std::string
TextOfKey(const std::string& key)
{
    size_t eq = key.find('=');
    return eq == std::string::npos ? key : key.substr(eq + 1);
}



void
CheckFrameSize(int64_t width, int64_t height)
{
    // Both limits are inclusive: 1 and 32767 pass, 0 and 32768 throw.
    if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide)
        throw RenderFailed("a picture of " + std::to_string(width) + " x "
                           + std::to_string(height) + " pixels; the effect takes 1 to "
                           + std::to_string(kMaxFrameSide) + " pixels a side");
}



// Registration texts are taken before the session is made, and definitions before the About text.
// Whatever standard exception a step raises leaves as EffectUnavailable, so callers have one type
// to catch.
HostedEffect::HostedEffect(const fs::path& path) : m_path(path)
{
    try {
        auto module = std::make_shared<refhost::Module>(path);
        refhost::RegistrationResult registered = module->registrations();
        m_session     = std::make_unique<refhost::Session>(module);
        m_definitions = m_session->definitions();
        if (!registered.entries.empty()) {
            m_name     = TextOfKey(registered.entries.front().nameKey);
            m_category = TextOfKey(registered.entries.front().categoryKey);
        }
        // The inner try keeps a CommandError from the About command away from the outer handlers,
        // which would turn it into a failed start; m_about then stays empty.
        try {
            m_about = m_session->about().rendered;
        } catch (const refhost::CommandError&) {
            // An effect without an About text is still an effect.
        }
    } catch (const refhost::LoadError& e) {
        // Names the file and the missing symbol, or carries the loader's
        // own message.
        throw EffectUnavailable(e.what());
    } catch (const refhost::CommandError& e) {
        throw EffectUnavailable("the effect module " + path.string()
                                + " failed to start: " + e.what());
    } catch (const std::exception& e) {
        throw EffectUnavailable("the effect module " + path.string() + ": " + e.what());
    }
    // Reached with no registrations or with a first name whose text is empty; a module at
    // /x/Tintpick.so is then called "Tintpick".
    if (m_name.empty())
        m_name = path.stem().string();
}



HostedEffect::~HostedEffect()
{
    // An exception leaving a destructor would end the application's process.
    try {
        close();
    } catch (...) {
        // Nothing can be reported from a destructor; close() records first.
    }
}



void
HostedEffect::render(const refhost::Frame& input, refhost::Frame& output,
                     const refhost::ControlValues& values, refhost::Downsample downsample)
{
    // Checked ahead of the try, so a bad size throws before the session is asked for anything.
    CheckFrameSize(input.width(), input.height());
    try {
        m_session->render(input, output, values, downsample);
    } catch (const refhost::CommandError& e) {
        // The command, the module's code and the message it flagged.
        throw RenderFailed("the effect module " + m_path.filename().string() + " failed: "
                           + e.what());
    } catch (const std::exception& e) {
        throw RenderFailed(e.what());
    }
}



std::vector<std::string>
HostedEffect::close()
{
    if (!m_session || !m_session->isOpen())
        return {};
    try {
        m_session->close();
    } catch (const std::exception& e) {
        std::vector<std::string> noticed = m_session->diagnostics().entries();
        noticed.push_back(std::string("global release failed: ") + e.what());
        return noticed;
    }
    return m_session->diagnostics().entries();
}



namespace {

// The mutex guards both other fields. At most one of them is set: a failure is stored only while
// effect is null, and release clears both.
struct Shared {
    std::mutex mutex;
    std::shared_ptr<HostedEffect> effect;
    std::string failure;
};

Shared&
SharedState()
{
    static Shared shared;
    return shared;
}

}  // namespace



// The lock is held through the whole load, so threads that arrive together wait and share one
// instance. The anchor matters only to the call that loads.
std::shared_ptr<HostedEffect>
SharedEffect(const void* anchor)
{
    Shared& s = SharedState();
    std::lock_guard lock(s.mutex);
    if (s.effect)
        return s.effect;
    if (!s.failure.empty())
        throw EffectUnavailable(s.failure);
    try {
        s.effect = std::make_shared<HostedEffect>(FindModule(BridgeFile(anchor)));
    } catch (const std::exception& e) {
        s.failure = e.what();
        throw EffectUnavailable(s.failure);
    }
    return s.effect;
}



std::shared_ptr<HostedEffect>
StartedSharedEffect()
{
    Shared& s = SharedState();
    std::lock_guard lock(s.mutex);
    // Copied under the lock, so the caller's share keeps the effect alive through a later release.
    return s.effect;
}



void
ReleaseSharedEffect()
{
    // Declared before the lock so that it is destroyed after the unlock: if this is the last
    // holder, the module's global release runs without the mutex held.
    std::shared_ptr<HostedEffect> last;
    Shared& s = SharedState();
    std::lock_guard lock(s.mutex);
    last = std::move(s.effect);
    s.failure.clear();
}

}  // namespace tintpick::bridge
