// EffectHost.cpp: finding, starting and sharing the module.

#include "EffectHost.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tintpick::frei0r {

namespace fs = std::filesystem;

namespace {

constexpr char kModuleFile[]     = "Tintpick.so";
constexpr char kModuleVariable[] = "TINTPICK_MODULE";

struct PluginState {
    std::mutex mutex;
    int initCount = 0;
    std::shared_ptr<EffectHost> host;
    // Why the last start failed; empty when it has not.
    std::string failure;
    // The module's parameter texts once read. f0r_get_param_info hands out
    // pointers into them, so they are kept, unchanged, for the rest of the
    // load, across deinitialisations too.
    std::unique_ptr<const std::array<std::string, 2 * ParamCount>> texts;
    // The bridge's own file, found while the host's working folder is still
    // the one the bridge was loaded from.
    fs::path bridgeFile;
};

// Destroyed at unload, before the reference host's own globals (which were
// made at load, earlier): a host that never deinitialised still gets the
// module released then.
PluginState&
State()
{
    static PluginState state;
    return state;
}



// The file this code was loaded from. Called with the state's mutex held.
const fs::path&
BridgeFile(PluginState& s)
{
    if (s.bridgeFile.empty()) {
        Dl_info info {};
        if (dladdr(reinterpret_cast<const void*>(&BridgeFile), &info) != 0
            && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
            std::error_code ec;
            s.bridgeFile = fs::absolute(info.dli_fname, ec);
        }
    }
    return s.bridgeFile;
}



fs::path
FindModuleLocked(PluginState& s)
{
    if (const char* named = std::getenv(kModuleVariable); named != nullptr && named[0] != '\0')
        return named;
    const fs::path& bridge = BridgeFile(s);
    if (bridge.empty())
        throw HostUnavailable(std::string("cannot tell where the bridge was loaded from; set ")
                              + kModuleVariable + " to the path of " + kModuleFile);
    // Beside it; in its parent folder (the build tree); in the installed
    // module folder, <libdir>/tintpick seen from lib/frei0r-1.
    const fs::path folder = bridge.parent_path();
    const fs::path candidates[] = {
        folder / kModuleFile, folder.parent_path() / kModuleFile,
        (folder / TINTPICK_INSTALLED_MODULE_DIR / kModuleFile).lexically_normal()};
    std::error_code ec;
    for (const fs::path& candidate : candidates)
        if (fs::exists(candidate, ec))
            return candidate;
    throw HostUnavailable("no module " + std::string(kModuleFile) + " in "
                          + candidates[0].parent_path().string() + ", "
                          + candidates[1].parent_path().string() + " or "
                          + candidates[2].parent_path().string() + "; set " + kModuleVariable
                          + " to its path");
}

}  // namespace



void
Warn(const std::string& message)
{
    std::fprintf(stderr, "tintpick (frei0r): %s\n", message.c_str());
}



EffectHost::EffectHost(const fs::path& path) : m_path(path)
{
    std::shared_ptr<const refhost::Module> module;
    try {
        module    = std::make_shared<refhost::Module>(path);
        m_session = std::make_unique<refhost::Session>(module);
        m_params  = ParamModel::FromDefinitions(m_session->definitions());
    } catch (const refhost::LoadError& e) {
        // Names the file and the missing symbol, or carries the loader's
        // message.
        throw HostUnavailable(e.what());
    } catch (const refhost::CommandError& e) {
        // The command, the module's code and the message it flagged.
        throw HostUnavailable("the module " + path.string() + " failed to start: " + e.what());
    } catch (const ModelError& e) {
        throw HostUnavailable("the module " + path.string() + " is not the Tintpick effect: "
                              + e.what());
    } catch (const std::exception& e) {
        throw HostUnavailable("the module " + path.string() + ": " + e.what());
    }
}



EffectHost::~EffectHost()
{
    if (!m_session)
        return;
    try {
        m_session->close();
        for (const std::string& entry : m_session->diagnostics().entries())
            Warn("the host noticed: " + entry);
    } catch (...) {
        // Nothing can be reported from here; close() records before it throws.
    }
}



void
PluginInit()
{
    PluginState& s = State();
    std::lock_guard lock(s.mutex);
    ++s.initCount;
    BridgeFile(s);
}



void
PluginDeinit()
{
    std::shared_ptr<EffectHost> last;
    {
        PluginState& s = State();
        std::lock_guard lock(s.mutex);
        if (s.initCount > 0)
            --s.initCount;
        if (s.initCount > 0)
            return;
        last = std::move(s.host);
        s.failure.clear();
    }
    // The session closes here, outside the lock, unless an instance still
    // holds it; then it closes with that instance.
}



std::shared_ptr<EffectHost>
AcquireHost()
{
    PluginState& s = State();
    std::lock_guard lock(s.mutex);
    if (s.host)
        return s.host;
    if (!s.failure.empty())
        throw HostUnavailable(s.failure);
    try {
        s.host = std::make_shared<EffectHost>(FindModuleLocked(s));
    } catch (const HostUnavailable& e) {
        s.failure = e.what();
        throw;
    } catch (const std::exception& e) {
        s.failure = e.what();
        throw HostUnavailable(s.failure);
    }
    if (!s.texts) {
        auto texts = std::make_unique<std::array<std::string, 2 * ParamCount>>();
        for (int i = 0; i < ParamCount; ++i) {
            (*texts)[size_t(2 * i)]     = s.host->params().names[size_t(i)];
            (*texts)[size_t(2 * i + 1)] = s.host->params().explanations[size_t(i)];
        }
        s.texts = std::move(texts);
    }
    return s.host;
}



ParamTexts
TextsOf(int index)
{
    try {
        AcquireHost();
    } catch (const std::exception&) {
        // The bridge's own texts stand in; f0r_construct says why.
    }
    PluginState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.texts)
        return {kParams[size_t(index)].name, kParams[size_t(index)].explanation};
    return {(*s.texts)[size_t(2 * index)].c_str(), (*s.texts)[size_t(2 * index + 1)].c_str()};
}

}  // namespace tintpick::frei0r
