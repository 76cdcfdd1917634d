// ImageCodecs.cpp: choosing a codec and opening its library on first need.

#include "ImageCodecs.h"

#include "SideLibrary.h"
#include "imagefiles/core/CodecPlugin.h"
#include "imagefiles/isolate/ChildReader.h"
#include "imagefiles/memory/AddressSpace.h"
#include "imagefiles/memory/MemoryBudget.h"
#include "imagefiles/core/SourceFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tintpick {

namespace {

struct Library {
    Library(const char* name, const char* codec) : file(name), codec(codec) {}
    const char* file;
    const char* codec;  // FrameCost.h's name for it
    std::mutex mutex;
    std::atomic<const CodecPlugin*> plugin {nullptr};
};

Library gPng("tintpick_png.so", "png");
Library gExr("tintpick_exr.so", "openexr");
Library gJpeg("tintpick_jpeg.so", "jpeg");
Library gDpx("tintpick_dpx.so", "dpx");
Library gTiff("tintpick_tiff.so", "tiff");
Library gWebp("tintpick_webp.so", "webp");
Library gGif("tintpick_gif.so", "gif");
Library gGeneral("tintpick_oiio.so", "general");
Library* const kLibraries[] = {&gPng, &gExr, &gJpeg, &gDpx, &gTiff, &gWebp, &gGif, &gGeneral};

std::atomic<unsigned> gThreadsPerFile {1}, gThreadsInAll {1};

std::mutex gPartMutex;
std::string gPart;

void
GiveThreads(const CodecPlugin& plugin)
{
    if (plugin.setThreads)
        plugin.setThreads(gThreadsPerFile, gThreadsInAll);
}

// Opens the library on first need. A failure is not kept: the next file
// tries again, since what failed may have been the moment's (room under an
// address-space limit) rather than the library's.
const CodecPlugin&
Load(Library& library, const std::filesystem::path& forFile)
{
    if (const CodecPlugin* loaded = library.plugin.load(std::memory_order_acquire))
        return *loaded;
    std::lock_guard lock(library.mutex);
    if (const CodecPlugin* loaded = library.plugin.load(std::memory_order_acquire))
        return *loaded;
    auto fail = [&](const std::string& why) {
        return ImageError(forFile.string() + ": cannot load the image library "
                          + std::string(library.file) + ": " + why);
    };
    // A library that cannot map itself and start its threads within the
    // address-space limit would end the process from inside its loading.
    uint64_t needs = LibraryAddressSpace(library.codec);
    if (std::optional<AddressSpace> space = AddressSpaceLeft(); space && space->left() < needs)
        throw fail("it maps about " + FormatBytes(needs) + " as it loads, and " + space->name
                   + " of " + FormatBytes(space->limit) + " leaves " + FormatBytes(space->left()));
    std::string error;
    using Entry = const CodecPlugin* (*)();
    auto entry  = reinterpret_cast<Entry>(SideLibrarySymbol(library.file, "TintpickCodecPlugin",
                                                            error));
    if (!entry)
        throw fail(error);
    const CodecPlugin* plugin = entry();
    if (!plugin || plugin->version != kCodecPluginVersion)
        throw fail(std::string(library.file) + " is not a codec library of this version of tintpick");
    GiveThreads(*plugin);
    library.plugin.store(plugin, std::memory_order_release);  // kept open for the life of the process
    return *plugin;
}

bool
LowerExtensionIs(const std::filesystem::path& path, const char* ext)
{
    std::string e = path.extension().string();
    for (char& c : e)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return e == ext;
}

const CodecPlugin&
ForWriting(const std::filesystem::path& path)
{
    if (LowerExtensionIs(path, ".png"))
        return Load(gPng, path);
    if (LowerExtensionIs(path, ".exr"))
        return Load(gExr, path);
    if (LowerExtensionIs(path, ".jpg") || LowerExtensionIs(path, ".jpeg"))
        return Load(gJpeg, path);
    if (LowerExtensionIs(path, ".dpx"))
        return Load(gDpx, path);
    if (LowerExtensionIs(path, ".tif") || LowerExtensionIs(path, ".tiff"))
        return Load(gTiff, path);
    if (LowerExtensionIs(path, ".webp"))
        return Load(gWebp, path);
    if (LowerExtensionIs(path, ".gif"))
        return Load(gGif, path);
    return Load(gGeneral, path);
}

}  // namespace



FormatTraits
TraitsFor(const std::filesystem::path& path, std::string& problem)
{
    return ForWriting(path).traits(path, problem);
}



ImageData
DecodeFile(const std::filesystem::path& path, Notes& notes)
{
    SourceFile source = ReadSource(path, CurrentReadLimits(), gThreadsPerFile);
    // Said at once, without loading a library to find it out.
    if (source.bytes.empty()) {
        if (source.regular)
            throw ImageError(source.name + ": cannot read: the file is empty");
        if (path == "-")
            throw ImageError(source.name + ": cannot read: nothing came on it");
        throw ImageError(source.name + ": cannot read: it is a FIFO (named pipe), and its "
                         "writer closed it without writing anything");
    }
    {
        std::lock_guard lock(gPartMutex);
        source.part = gPart;
    }
    const std::vector<std::byte>& head = source.bytes;
    auto starts = [&](const void* magic, size_t size) {
        return head.size() >= 8 && std::memcmp(head.data(), magic, size) == 0;
    };
    static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    static const unsigned char kExrMagic[4]     = {0x76, 0x2F, 0x31, 0x01};
    static const unsigned char kJpegMagic[3]    = {0xFF, 0xD8, 0xFF};
    // Each size a codec declares goes to this thread's frame share.
    auto readBy = [&](const char* reader) {
        source.declared = nullptr;
        if (FrameShare* share = CurrentFrameShare::get())
            source.declared = [share, reader, &source](uint64_t w, uint64_t h, uint64_t bpp) {
                share->declared(reader, source.bytes.size(), w, h, bpp, gThreadsPerFile);
            };
    };
    if (starts(kPngSignature, 8)) {
        readBy("png");
        return Load(gPng, path).decode(source, notes);
    }
    Library* library = nullptr;
    const char* reader = "";
    if (starts(kExrMagic, sizeof kExrMagic))
        library = &gExr, reader = "openexr";
    else if (starts(kJpegMagic, sizeof kJpegMagic))
        library = &gJpeg, reader = "jpeg";
    else if (starts("SDPX", 4) || starts("XPDS", 4))
        library = &gDpx, reader = "dpx";
    else if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
        library = &gTiff, reader = "tiff";
    else if (starts("RIFF", 4) && head.size() >= 12 && std::memcmp(head.data() + 8, "WEBP", 4) == 0)
        library = &gWebp, reader = "webp";
    if (library) {
        try {
            readBy(reader);
            return Load(*library, path).decode(source, notes);
        } catch (const std::domain_error&) {
            // Deep, subsampled, CMYK or palette: the general codec reads those.
        }
    }
    readBy("");
    // Not our code, nor fuzzed here: in a reader process (ChildReader.h).
    if (ReadersIsolated()) {
        std::string error;
        std::string program = SideFilePath("tintpick_reader", error);
        std::string library = program.empty() ? std::string() : SideFilePath(gGeneral.file, error);
        if (library.empty())
            throw ImageError(source.name + ": cannot read: " + error);
        return DecodeInChild(program, library, source, gThreadsPerFile, notes);
    }
    return Load(gGeneral, path).decode(source, notes);
}



std::vector<std::byte>
EncodeImage(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    try {
        return ForWriting(path).encode(path, image, notes);
    } catch (const std::domain_error&) {
        // A layout the focused codec does not write: the general one does.
        if (FrameShare* share = CurrentFrameShare::get())
            share->budget().takeForGood("general", LibraryFootprint("general"));
        return Load(gGeneral, path).encode(path, image, notes);
    }
}

void
EncodeImage(const std::filesystem::path& path, const ImageData& image, Notes& notes,
            ByteSink& sink)
{
    const CodecPlugin& codec = ForWriting(path);
    if (!codec.encodeTo) {
        sink.write(EncodeImage(path, image, notes));
        return;
    }
    try {
        codec.encodeTo(path, image, notes, sink);
    } catch (const std::domain_error&) {
        if (FrameShare* share = CurrentFrameShare::get())
            share->budget().takeForGood("general", LibraryFootprint("general"));
        sink.write(Load(gGeneral, path).encode(path, image, notes));
    }
}

bool
GeneralCodecLoaded()
{
    return gGeneral.plugin.load() != nullptr;
}




void
SetCodecThreads(unsigned perFile, unsigned inAll)
{
    gThreadsPerFile = std::max(1u, perFile);
    gThreadsInAll   = std::max(gThreadsPerFile.load(), inAll);
    for (Library* library : kLibraries)
        if (const CodecPlugin* plugin = library->plugin.load())
            GiveThreads(*plugin);
}

unsigned
CodecThreads()
{
    return gThreadsPerFile;
}

std::string
PartToRead()
{
    std::lock_guard lock(gPartMutex);
    return gPart;
}

void
SetPartToRead(const std::string& part)
{
    std::lock_guard lock(gPartMutex);
    gPart = part;
}

}  // namespace tintpick
