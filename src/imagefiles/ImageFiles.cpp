// ImageFiles.cpp: between a file's own layout and the effect's 8-bit frame.

#include "ImageFiles.h"

#include "imagefiles/core/OutputPicture.h"
#include "imagefiles/core/SourceFile.h"
#include "imagefiles/memory/MemoryBudget.h"
#include "imagefiles/safewrite/SafeWrite.h"

#include <utility>

namespace tintpick {

namespace {

// Encoded straight into the temporary file where the codec streams.
void
Encode(const std::filesystem::path& path, ImageData image, Notes& notes)
{
    WriteFileSafely(path, [&](ByteSink& sink) { EncodeImage(path, image, notes, sink); });
}

// The layout of the picture to encode: `rendered` in the layout of
// `source`, as OutputLayout.h says.
OutputLayout
ChooseLayout(const std::filesystem::path& path, const refhost::Frame& rendered,
             const InputImage& source, Depth depth, const std::string& subsampling)
{
    std::string problem;
    FormatTraits traits = TraitsFor(path, problem);
    if (traits.name.empty())
        throw ImageError(path.string() + ": cannot write: " + problem);
    return ChooseOutputLayout(path, traits, rendered, source, depth, subsampling);
}

}  // namespace



InputImage
ReadImage(const std::filesystem::path& path)
{
    InputImage in;
    in.file                = DecodeFile(path, in.notes);
    const ImageData& file  = in.file;
    // Only a multi-part OpenEXR has parts to choose from; the others are
    // read whole, and said to be.
    if (std::string part = PartToRead(); !part.empty() && file.format != "openexr")
        in.notes.push_back("it is " + (file.format.empty() ? std::string("a file") : "a " + file.format + " file")
                           + ", which has no parts: the part asked for ('" + part
                           + "') is left aside, the picture read whole");
    in.layer               = Union(file.dataWindow, file.displayWindow);
    std::string name       = path == "-" ? "standard input" : path.string();
    if (in.layer.width > 65535 || in.layer.height > 65535)
        throw ImageError(name
                         + ": cannot read: its data and display windows together are larger "
                           "than 65535 pixels on a side");
    FrameShare* share = CurrentFrameShare::get();
    CheckFrameSize(name, uint64_t(in.layer.width), uint64_t(in.layer.height),
                   share ? 0 : sizeof(Pixel8), CurrentReadLimits());
    in.depth               = DepthName(file);
    ChannelRoles roles     = FindRoles(file);
    // The frame holds every channel but the others (Z, AOVs), which
    // writing copies from the file's samples; without them the samples
    // are not needed once the frame is made.
    bool others = false;
    for (int c = 0; c < int(file.channels.size()); ++c)
        others = others || !roles.isRole(c);
    if (share)
        share->decoded(file, in.layer, others, CodecThreads());
    in.frame = FrameOfFile(file, roles, in.layer, CodecThreads(), in.odd);
    if (!others)
        PixelBytes().swap(in.file.pixels);
    return in;
}



std::string
CheckWritable(const std::filesystem::path& path, Depth depth)
{
    std::string problem = CheckOutputPath(path);
    if (!problem.empty())
        return problem;
    FormatTraits traits = TraitsFor(path, problem);
    if (traits.name.empty())
        return problem;
    return DepthProblem(traits, depth);
}



Notes
WriteImage(const std::filesystem::path& path, const refhost::Frame& rendered,
           const InputImage& source, Depth depth, const std::string& subsampling)
{
    OutputLayout layout = ChooseLayout(path, rendered, source, depth, subsampling);
    Notes notes         = std::move(layout.notes);
    Encode(path, OutputPicture(std::move(layout), rendered, source, CodecThreads()), notes);
    return notes;
}

Notes
WriteImage(const std::filesystem::path& path, refhost::Frame&& rendered, const InputImage& source,
           Depth depth, const std::string& subsampling)
{
    OutputLayout layout = ChooseLayout(path, rendered, source, depth, subsampling);
    Notes notes         = std::move(layout.notes);
    ImageData out       = OutputPicture(std::move(layout), rendered, source, CodecThreads());
    rendered            = refhost::Frame();
    Encode(path, std::move(out), notes);
    return notes;
}



void
WritePicture(const std::filesystem::path& path, const refhost::Frame& picture)
{
    // Stands in for an input file. It has no pixels, which is enough because it has no extra
    // channels, and its sample type stays at the default of 8 bits. A picture that is not opaque
    // still gains an alpha channel where the format has one.
    InputImage plain;
    plain.file.channels      = {"R", "G", "B"};
    plain.file.dataWindow    = {0, 0, picture.width(), picture.height()};
    plain.file.displayWindow = plain.file.dataWindow;
    plain.layer              = plain.file.dataWindow;
    // The notes are dropped; failures still reach the caller as exceptions.
    WriteImage(path, picture, plain);
}

}  // namespace tintpick
