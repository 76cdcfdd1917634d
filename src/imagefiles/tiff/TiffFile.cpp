// TiffFile.cpp: libtiff's client callbacks on a vector of bytes.

#include "TiffFile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tintpick {

namespace {

// Backs libtiff handles with a TiffStream in place of a file on disk. OpenTiff hands the stream's
// address to libtiff twice, as client data for the I/O callbacks and as user data for the message
// handlers, so reads, writes and seeks share its pos while errors and warnings land in its message
// fields. The stream and its byte vector must therefore outlive the handle, since closing a handle
// opened for writing can still write through WriteProc.
tmsize_t
ReadProc(thandle_t h, void* data, tmsize_t size)
{
    auto* s = static_cast<TiffStream*>(h);
    if (size < 0 || s->pos >= s->bytes->size())
        return 0;
    size_t n = std::min<size_t>(size_t(size), s->bytes->size() - s->pos);
    std::memcpy(data, s->bytes->data() + s->pos, n);
    s->pos += n;
    return tmsize_t(n);
}

tmsize_t
WriteProc(thandle_t h, void* data, tmsize_t size)
{
    auto* s = static_cast<TiffStream*>(h);
    if (size < 0)
        return -1;
    size_t end = size_t(s->pos) + size_t(size);
    // A write can start past the end after a seek, and resize then fills the gap with zero bytes.
    // A write inside the existing bytes replaces them in place and never shortens the vector.
    if (end > s->bytes->size())
        s->bytes->resize(end);
    std::memcpy(s->bytes->data() + s->pos, data, size_t(size));
    s->pos = end;
    return size;
}

toff_t
SeekProc(thandle_t h, toff_t offset, int whence)
{
    auto* s      = static_cast<TiffStream*>(h);
    int64_t base = whence == SEEK_CUR ? int64_t(s->pos)
                   : whence == SEEK_END ? int64_t(s->bytes->size())
                                        : 0;
    int64_t to   = base + int64_t(offset);
    // toff_t is unsigned, so a backward offset arrives wrapped and the cast above makes it
    // negative again. A target past the end is accepted: ReadProc then returns 0 and WriteProc
    // grows the vector.
    if (to < 0)
        return toff_t(-1);
    s->pos = uint64_t(to);
    return s->pos;
}

int
CloseProc(thandle_t)
{
    return 0;
}

toff_t
SizeProc(thandle_t h)
{
    return static_cast<TiffStream*>(h)->bytes->size();
}

int
MapProc(thandle_t, void**, toff_t*)
{
    return 0;  // no mapping: reads go through ReadProc
}

void
UnmapProc(thandle_t, void*, toff_t)
{
}

std::string
Format(const char* module, const char* fmt, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return module && *module ? std::string(module) + ": " + text : std::string(text);
}

int
OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    auto* s = static_cast<TiffStream*>(user);
    ++s->errors;
    if (s->error.empty())  // the first says why; the rest follow from it
        s->error = Format(module, fmt, ap);
    // Nonzero tells libtiff the message is dealt with, so it is not passed on to the process-wide
    // handlers.
    return 1;
}

int
OnWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    auto* s          = static_cast<TiffStream*>(user);
    std::string text = Format(module, fmt, ap);
    if (text.find("Premature EOF") != std::string::npos
        || text.find("Premature end of JPEG") != std::string::npos) {
        if (s->cutShort.empty())
            s->cutShort = text;
        return 1;
    }
    // Tags libtiff does not know are the tag reader's to keep or name.
    if (text.find("Unknown field with tag") != std::string::npos)
        return 1;
    if (s->notes)
        s->notes->push_back("libtiff: " + text);
    return 1;
}

// libtiff's process-wide handlers print to stderr; every handle here has
// its own, so those are silenced once.
void
SilenceGlobalHandlers()
{
    static bool done = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)done;
}

}  // namespace

// Returns null on failure, with whatever libtiff reported left in stream.error. The options are
// only needed during the open call, so they are freed on return.
TiffPtr
OpenTiff(const char* name, const char* mode, TiffStream& stream, uint64_t maxAlloc)
{
    SilenceGlobalHandlers();
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                          TIFFOpenOptionsFree);
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &stream);
    // tmsize_t is signed, so the limit is capped first; a larger value would turn negative in the
    // cast.
    if (maxAlloc)
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                            tmsize_t(std::min<uint64_t>(maxAlloc, INT64_MAX)));
    return TiffPtr(TIFFClientOpenExt(name, mode, &stream, ReadProc, WriteProc, SeekProc, CloseProc,
                                     SizeProc, MapProc, UnmapProc, options.get()));
}

}  // namespace tintpick
