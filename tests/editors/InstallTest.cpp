// InstallTest.cpp: `cmake --install` into a fresh prefix, the prefix then
// moved elsewhere, and each application given only the installed folder
// as a user gives it (GIMP's plug-in path, GEGL_PATH beside GEGL's own
// folder, the OBS plug-in and its data folder): each plug-in must find the
// installed module, not the build tree's, and render as `tintpick render`
// does.

#include "AppRunners.h"
#include "EditorFixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace editortest;

// SetUp installs the build under one name, renames the prefix and renders the fixture by command
// into want.png. Each test then runs one application on the same picture and compares the result
// with it. The point, radius and mode below are repeated in each application's own spelling ("all"
// is 2 for GIMP and OBS), so a change here needs the same change in all three tests. Equal pixels
// don't show which module ran, so the GIMP and GEGL tests also look for the moved prefix's lib
// folder in the output.
const std::vector<std::string> kFlags = {"--point", "24,18", "--radius", "12", "--mode", "all"};

class InstallTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = TestFolder("install");
        WriteTranslucentFixture(m_dir / "translucent.png", 4);
        // Joining an absolute folder to a prefix drops the prefix, and CMake would install to that
        // folder despite --prefix. The skip therefore comes before the install, and it keeps the
        // test body from running too.
        for (const char* folder : {INSTALLED_GIMP, INSTALLED_GEGL, INSTALLED_OBS_BIN})
            if (fs::path(folder).is_absolute())
                GTEST_SKIP() << "this tree installs into " << folder
                             << ", outside the prefix (a TINTPICK_*_PLUGIN_DIR was set)";
        ProcessResult r = RunProcess(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix",
                                                     (m_dir / "first").string()});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        // Captured before the rename, so the paths in this text still say "first"; the GIMP test
        // expects that name.
        m_install = r.out;
        // A prefix moved whole still works: the bridges name the module
        // relative to themselves.
        fs::rename(m_dir / "first", m_dir / "prefix");
        m_prefix = m_dir / "prefix";
        TintpickRender(TINTPICK_EXE, m_dir / "translucent.png", m_dir / "want.png", kFlags);
    }

    fs::path m_dir, m_prefix;
    std::string m_install;
};



TEST_F(InstallTest, GimpFindsTheInstalledPlugInAndModule)
{
    EXPECT_NE(m_install.find("GIMP plug-in: " + (m_dir / "first" / INSTALLED_GIMP / "tintpick/tintpick").string()),
              std::string::npos)
        << m_install;
    const std::string in = (m_dir / "translucent.png").string(), out = (m_dir / "gimp.png").string();
    // The first expression renders and saves the picture. The second prints the procedure's help
    // text, which the last check searches for the module's path.
    ProcessResult r = RunGimp(
        GIMP_EXECUTABLE, m_dir / "profile", m_prefix / INSTALLED_GIMP,
        {"(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"" + in + "\" \"" + in
         + "\"))) (layer (car (gimp-image-get-active-layer image)))) (plug-in-tintpick "
           "RUN-NONINTERACTIVE image layer 24 18 12 2 0 0) (file-png-save2 RUN-NONINTERACTIVE "
           "image layer \"" + out + "\" \"" + out + "\" 0 9 0 0 0 0 0 0 1))",
         "(gimp-message (cadr (gimp-procedural-db-proc-info \"plug-in-tintpick\")))"});
    ASSERT_TRUE(fs::exists(out)) << r.out << r.err;
    EXPECT_EQ(Difference(ReadPicture(out), ReadPicture(m_dir / "want.png")), "");
    // The help text names the module the plug-in loaded.
    EXPECT_NE((r.out + r.err).find((m_prefix / "lib").string()), std::string::npos) << r.out << r.err;
}



TEST_F(InstallTest, GeglFindsTheInstalledOperationAndModule)
{
    // GEGL_PATH replaces GEGL's default search path, so its own folder must be listed too, or the
    // operations that load and save PNG would be missing.
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"GEGL_PATH", (m_prefix / INSTALLED_GEGL).string() + ":" + GEGL_SYSTEM_PLUGINS},
        {"XDG_DATA_HOME", (m_dir / "data").string()}};
    ProcessResult r = RunGegl(GEGL_EXECUTABLE,
                              {(m_dir / "translucent.png").string(), "-o", (m_dir / "gegl.png").string(),
                               "--", "tintpick:tintpick", "sample-point-x=24", "sample-point-y=18",
                               "sample-radius=12", "average-pixel-colors=all"},
                              environment);
    EXPECT_EQ(Difference(ReadPicture(m_dir / "gegl.png"), ReadPicture(m_dir / "want.png")), "") << r.err;
    r = RunGegl(GEGL_EXECUTABLE, {"--info", "tintpick:tintpick"}, environment);
    EXPECT_NE(r.out.find((m_prefix / "lib").string()), std::string::npos) << r.out;
}



TEST_F(InstallTest, ObsFindsTheInstalledFilterAndModule)
{
    const fs::path raw = m_dir / "frame.raw", out = m_dir / "frame.out";
    Picture p = ReadPicture(m_dir / "translucent.png");
    std::vector<uint8_t> bgra;
    // Samples are on a 16-bit scale where an 8-bit v is v * 257, so the division is exact: 32896 /
    // 257 = 128. The channel order 2, 1, 0, 3 turns RGBA into BGRA.
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c : {2, 1, 0, 3})
                bgra.push_back(uint8_t(p.at(x, y, c) / 257));
    // The temporary stream closes at the end of the statement, so the whole frame is written
    // before the host starts; job.json below relies on the same.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(bgra.data()),
                                               std::streamsize(bgra.size()));
    std::ofstream(m_dir / "job.json")
        << R"({"cases": [{"name": "installed", "format": "BGRA", "width": )" << p.width
        << R"(, "height": )" << p.height << R"(, "input": ")" << raw.string() << R"(", "output": ")"
        << out.string()
        << R"(", "settings": {"sample_point_x": 24, "sample_point_y": 18, "sample_radius": 12,
              "average_pixel_colors": 2}}]})";
    // No module is passed, unlike in ObsTest's failure cases, so the plug-in has to find one by
    // itself.
    ProcessResult r = RunObsHost(XVFB_RUN, OBS_TEST_HOST, m_prefix / INSTALLED_OBS_BIN / "tintpick.so",
                                 m_prefix / INSTALLED_OBS_DATA, m_dir / "job.json", m_dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::ifstream in(out, std::ios::binary);
    // A missing output file gives an empty vector, which fails the comparison below.
    std::vector<uint8_t> got {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Picture want = ReadPicture(m_dir / "want.png");
    std::vector<uint8_t> expected;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            for (int c : {2, 1, 0, 3})
                expected.push_back(uint8_t(want.at(x, y, c) / 257));
    EXPECT_TRUE(got == expected);
}

}  // namespace
