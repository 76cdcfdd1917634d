// GeglMipmapTest.cpp: the operation at a mipmap level, as GIMP asks for
// it on a zoomed-out canvas. GEGL renders the graph at half size from the
// input's level 1 (its pixels averaged 2 x 2); the operation must render
// that frame as a host at half resolution does: the point halved, the
// module told the frame is at 1/2 (so the radius covers the same part of
// the picture). Held against `tintpick render --downsample 1/2` of GEGL's
// own level-1 input. In-process, with GEGL started on a plug-in folder
// holding the build's operation.

#include "EditorFixtures.h"

#include <gegl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace editortest;

// The node's output at `scale`, as 8-bit RGBA rows.
std::vector<uint8_t>
Blit(GeglNode* node, double scale, int w, int h)
{
    GeglRectangle roi {0, 0, w, h};
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    gegl_node_blit(node, scale, &roi, babl_format("R'G'B'A u8"), rgba.data(), w * 4,
                   GEGL_BLIT_DEFAULT);
    return rgba;
}

TEST(GeglMipmap, HalfSizeRendersAsAHostAtHalfResolution)
{
    const fs::path dir = TestFolder("gegl-mipmap");
    fs::create_directories(dir / "data/gegl-0.4/plug-ins");
    fs::create_symlink(OPERATION_FILE, dir / "data/gegl-0.4/plug-ins/tintpick.so");
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    unsetenv("TINTPICK_MODULE");
    gegl_init(nullptr, nullptr);
    g_object_set(gegl_config(), "mipmap-rendering", TRUE, nullptr);

    GeglNode* graph = gegl_node_new();
    GeglNode* load  = gegl_node_new_child(graph, "operation", "gegl:load", "path", SAMPLE_PICTURE,
                                          nullptr);
    // Maintained alpha and a blend: every pixel of the result is its own.
    GeglNode* op = gegl_node_new_child(graph, "operation", "tintpick:tintpick", "sample-point-x",
                                       70.0, "sample-point-y", 305.0, "sample-radius", 40.0,
                                       "maintain-original-alpha", TRUE, "blend-with-original", 0.25,
                                       nullptr);
    gegl_node_link(load, op);
    const GeglRectangle box = gegl_node_get_bounding_box(op);
    const int w = box.width / 2, h = box.height / 2;
    WritePicture(dir / "level1.png", w, h, 4, Blit(load, 0.5, w, h));
    WritePicture(dir / "got.png", w, h, 4, Blit(op, 0.5, w, h));
    g_object_unref(graph);
    gegl_exit();

    TintpickRender(TINTPICK_EXE, dir / "level1.png", dir / "want.png",
                   {"--point", "35,152.5", "--radius", "40", "--maintain-alpha", "--blend", "0.25",
                    "--downsample", "1/2"});
    EXPECT_EQ(Difference(ReadPicture(dir / "got.png"), ReadPicture(dir / "want.png")), "");
}

}  // namespace
