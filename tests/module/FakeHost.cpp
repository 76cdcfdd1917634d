// FakeHost.cpp: the recording host's services.

#include "FakeHost.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ostream>
#include <sstream>

namespace {

// Plays the host side of the module's calls: free functions log their arguments, then fail as
// scripted or do a little real work on memory the test owns. The FakeHost constructor puts them in
// the service tables and sets this pointer, through which they find the log, the scripted results
// and the handle blocks, so they may run only while a FakeHost exists. TestFrame and RenderParams
// supply the pixels and parameter records for a render, and the test afterwards reads the calls
// back.
FakeHost* g_current = nullptr;

// The reference points into the growing calls vector, so it holds only until the next logged call.
// A service must finish filling its entry before anything else can log.
Call&
Log(Service s)
{
    FakeHost* host = FakeHost::current();
    host->calls.push_back(Call(s));
    return host->calls.back();
}



// Rows are found by the signed rowBytes, so bottom-up frames need no special case. With rowBytes
// 24, pixel (2, 1) lies 24 + 8 = 32 bytes past data. The offset is computed in ptrdiff_t so that
// tall frames don't overflow 32 bits. Coordinates are not checked, and the result is writable even
// for a const buffer.
Pixel8*
PixelOf(const ImageBuffer* b, int32_t x, int32_t y)
{
    return reinterpret_cast<Pixel8*>(b->data + static_cast<ptrdiff_t>(y) * b->rowBytes
                                     + static_cast<ptrdiff_t>(x) * 4);
}



bool
SameSize(const ImageBuffer* a, const ImageBuffer* b)
{
    return a->width == b->width && a->height == b->height;
}



ErrorCode
AddParam(void* effectRef, int32_t index, ParamRecord* definition)
{
    Call& c        = Log(Service::AddParam);
    c.pointers[0]  = effectRef;
    c.integers[0]  = index;
    c.pointers[1]  = definition;
    // Copied by value, so the log keeps this call's contents even if the caller reuses the record
    // for its next parameter.
    c.definition   = *definition;
    return FakeHost::current()->nextResult(Service::AddParam);
}



ErrorCode
StringOpen(void** tableRef, int32_t code)
{
    FakeHost* host = FakeHost::current();
    Call& c        = Log(Service::StringOpen);
    c.pointers[0]  = tableRef;
    // Saved before openedRef can replace it below; on entry the reference holds the descriptor's
    // address.
    c.heldRef      = *tableRef;
    c.integers[0]  = code;
    // Set before the scripted result is taken, so a test can inspect the descriptor even when the
    // open is made to fail.
    host->descriptor = static_cast<const StringTableDescriptor*>(*tableRef);
    ErrorCode result = host->nextResult(Service::StringOpen);
    if (result == ErrNone && host->openedRef != nullptr)
        *tableRef = host->openedRef;
    return result;
}



// Looks the text up in the descriptor kept by StringOpen; tableRef is only logged. The result
// points into the module's own table or at the test's override, and no copy is made.
const char*
StringGet(void* tableRef, int32_t index, int32_t a, int32_t b)
{
    FakeHost* host = FakeHost::current();
    Call& c        = Log(Service::StringGet);
    c.pointers[0]  = tableRef;
    c.integers[0]  = index;
    c.integers[1]  = a;
    c.integers[2]  = b;
    // Overrides come before the range check, so they also work for indexes outside the table and
    // without a descriptor.
    auto found = host->textOverrides.find(index);
    if (found != host->textOverrides.end())
        return found->second;
    const StringTableDescriptor* d = host->descriptor;
    // The last record is never served: with a recordCount of 5, indexes 0 to 3 give a text and 4
    // gives an empty one.
    if (d == nullptr || index < 0 || index >= d->recordCount - 1)
        return "";
    const char* text = d->records[index].text;
    // Only the part after the first '=' is returned, so "a=b=c" gives "b=c"; a text without '=' is
    // returned whole.
    const char* eq   = std::strchr(text, '=');
    return eq != nullptr ? eq + 1 : text;
}



void
StringClose(void** tableRef)
{
    Call& c       = Log(Service::StringClose);
    c.pointers[0] = tableRef;
    c.heldRef     = *tableRef;
}



// Mixes all four channels, alpha included, with ratio as the 16.16 weight of second: 0 gives
// first, 65536 gives second. A scripted failure or a size mismatch returns before any pixel is
// written.
ErrorCode
Blend(void* effectRef, const ImageBuffer* first, const ImageBuffer* second,
      Fixed16 ratio, ImageBuffer* destination)
{
    Call& c       = Log(Service::Blend);
    c.pointers[0] = effectRef;
    c.pointers[1] = first;
    c.pointers[2] = second;
    c.integers[0] = ratio;
    c.pointers[3] = destination;
    ErrorCode result = FakeHost::current()->nextResult(Service::Blend);
    if (result != ErrNone)
        return result;
    if (!SameSize(first, destination) || !SameSize(second, destination))
        return -1;
    for (int32_t y = 0; y < destination->height; ++y)
        for (int32_t x = 0; x < destination->width; ++x) {
            const uint8_t* a = &PixelOf(first, x, y)->alpha;
            const uint8_t* b = &PixelOf(second, x, y)->alpha;
            // Collecting the whole pixel here before writing lets destination be the same buffer
            // as first or second.
            uint8_t mixed[4];
            // Adding 32768, half of 65536, rounds to nearest: 10 and 21 at ratio 32768 sum to
            // 1015808, plus 32768 is 1048576, and the shift gives 16.
            for (int k = 0; k < 4; ++k)
                mixed[k] = static_cast<uint8_t>(
                    (a[k] * int64_t(65536 - ratio) + b[k] * int64_t(ratio) + 32768) >> 16);
            std::memcpy(PixelOf(destination, x, y), mixed, 4);
        }
    return ErrNone;
}



// The two areas are logged but not applied: the whole frame is copied, which is why both sizes
// must match.
ErrorCode
Copy(void* effectRef, const ImageBuffer* source, ImageBuffer* destination,
     const HostArea* sourceArea, const HostArea* destinationArea)
{
    Call& c       = Log(Service::Copy);
    c.pointers[0] = effectRef;
    c.pointers[1] = source;
    c.pointers[2] = destination;
    c.pointers[3] = sourceArea;
    c.pointers[4] = destinationArea;
    ErrorCode result = FakeHost::current()->nextResult(Service::Copy);
    if (result != ErrNone)
        return result;
    if (!SameSize(source, destination))
        return -1;
    for (int32_t y = 0; y < destination->height; ++y)
        for (int32_t x = 0; x < destination->width; ++x)
            *PixelOf(destination, x, y) = *PixelOf(source, x, y);
    return ErrNone;
}



ErrorCode
Fill(void* effectRef, const Pixel8* colour, const HostArea* area,
     ImageBuffer* destination)
{
    Call& c       = Log(Service::Fill);
    c.pointers[0] = effectRef;
    c.pointers[1] = colour;
    c.pointers[2] = area;
    c.pointers[3] = destination;
    // Kept by value because the logged pointer may no longer be valid when the test reads it.
    c.colour      = *colour;
    ErrorCode result = FakeHost::current()->nextResult(Service::Fill);
    if (result != ErrNone)
        return result;
    for (int32_t y = 0; y < destination->height; ++y)
        for (int32_t x = 0; x < destination->width; ++x)
            *PixelOf(destination, x, y) = *colour;
    return ErrNone;
}



ErrorCode
Iterate(HostInput* in, int32_t progressBase, int32_t progressFinal,
        const ImageBuffer* source, const HostArea* area, void* context,
        PixelFunction function, ImageBuffer* destination)
{
    Call& c       = Log(Service::Iterate);
    c.pointers[0] = in;
    c.integers[0] = progressBase;
    c.integers[1] = progressFinal;
    c.pointers[1] = source;
    c.pointers[2] = area;
    c.pointers[3] = context;
    c.pointers[4] = destination;
    // The context is read as a Pixel8 before the scripted result is taken, so it must point to at
    // least one pixel's bytes even in a call meant to fail.
    c.colour      = *static_cast<const Pixel8*>(context);
    ErrorCode result = FakeHost::current()->nextResult(Service::Iterate);
    if (result != ErrNone)
        return result;
    if (!SameSize(source, destination))
        return -1;
    // Rows from the bottom, columns from the right: the host may call the
    // function in any order, and the module must not care.
    for (int32_t y = destination->height - 1; y >= 0; --y)
        for (int32_t x = destination->width - 1; x >= 0; --x) {
            // The first code other than ErrNone ends the walk and becomes the service's result;
            // pixels already written stay written.
            ErrorCode code = function(context, x, y, PixelOf(source, x, y),
                                      PixelOf(destination, x, y));
            if (code != ErrNone)
                return code;
        }
    return ErrNone;
}



Handle
NewHandle(uint64_t size)
{
    Call& c       = Log(Service::NewHandle);
    c.integers[0] = static_cast<int64_t>(size);
    FakeHost* host = FakeHost::current();
    if (host->nextResult(Service::NewHandle) != ErrNone)
        return nullptr;
    return host->allocate(size);
}



void
DisposeHandle(Handle handle)
{
    Call& c       = Log(Service::DisposeHandle);
    c.pointers[0] = handle;
    // The block's first eight bytes go into the log before it is freed, so a test can check what
    // the module left there. An unknown or already disposed handle fails the test without stopping
    // it.
    EXPECT_TRUE(FakeHost::current()->release(handle, c.blockOnDispose))
        << "disposeHandle was handed a handle the host never made";
}



double
SquareRoot(double value)
{
    Call& c = Log(Service::SquareRoot);
    c.real  = value;
    return std::sqrt(value);
}



// Formats "%ld" as a 32-bit value and "%%"; any other conversion is written
// as it stands, reading nothing.
void
FormatText(char* destination, const char* format, ...)
{
    Call& c       = Log(Service::FormatText);
    c.pointers[0] = destination;
    c.pointers[1] = format;
    c.text        = format;
    std::string result;
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            result += '%';
            ++p;
        } else if (p[0] == '%' && p[1] == 'l' && p[2] == 'd') {
            // Reads a 32-bit argument although the text says "%ld", so callers must pass int32
            // values. "v%ld.%ld" with 1 and 2 gives "v1.2" and logs both numbers.
            int32_t v = va_arg(args, int32_t);
            c.values.push_back(v);
            result += std::to_string(v);
            // Two steps here and one from the loop pass the three characters of "%ld".
            p += 2;
        } else {
            result += *p;
        }
    }
    va_end(args);
    // The extra byte is the terminating zero. No length is checked, so destination must have room
    // for the whole result.
    std::memcpy(destination, result.c_str(), result.size() + 1);
}



void
CopyText(char* destination, const char* source)
{
    Call& c       = Log(Service::CopyText);
    c.pointers[0] = destination;
    c.pointers[1] = source;
    c.text        = source;
    std::strcpy(destination, source);
}

}  // namespace



FakeHost::FakeHost()
{
    EXPECT_EQ(g_current, nullptr) << "one FakeHost at a time";
    g_current         = this;
    in.addParam       = AddParam;
    in.stringOpen     = StringOpen;
    in.stringGet      = StringGet;
    in.stringClose    = StringClose;
    in.utilities      = &utilities;
    // A recognisable value for comparing with logged pointers; the services here never dereference
    // it.
    in.effectRef      = reinterpret_cast<void*>(0xEFFEC7);
    // One over one means full resolution; a test changes the fraction for a reduced preview.
    in.downsampleXNum = 1;
    in.downsampleXDen = 1;
    utilities.blend         = Blend;
    utilities.copy          = Copy;
    utilities.fill          = Fill;
    utilities.iterate       = Iterate;
    utilities.newHandle     = NewHandle;
    utilities.disposeHandle = DisposeHandle;
    utilities.squareRoot    = SquareRoot;
    utilities.formatText    = FormatText;
    utilities.copyText      = CopyText;
}



FakeHost::~FakeHost()
{
    g_current = nullptr;
}



FakeHost*
FakeHost::current()
{
    return g_current;
}



// Replaces whatever was still queued for this service. With {ErrNone, -1} the first call succeeds,
// the second fails and later ones succeed.
void
FakeHost::script(Service s, std::vector<ErrorCode> results)
{
    m_scripted[s] = std::deque<ErrorCode>(results.begin(), results.end());
}



// Takes one entry off the queue per call, so each service must ask exactly once or the script
// shifts.
ErrorCode
FakeHost::nextResult(Service s)
{
    auto& queue = m_scripted[s];
    if (queue.empty())
        return ErrNone;
    ErrorCode result = queue.front();
    queue.pop_front();
    return result;
}



Handle
FakeHost::allocate(uint64_t size)
{
    auto block    = std::make_unique<Block>();
    block->bytes  = std::make_unique<uint8_t[]>(size);
    std::memset(block->bytes.get(), 0xA5, size);  // a block is not promised zero
    block->master = block->bytes.get();
    // The handle is the address of the master pointer inside the Block. Blocks are held through
    // unique_ptr so that this address stays put when m_blocks grows.
    Handle handle = &block->master;
    m_blocks.push_back(std::move(block));
    return handle;
}



// Matches by the address of the master pointer and reads through the block's own pointer, so it
// works even if the module overwrote the master. Returns false, leaving bytes untouched, when no
// live block matches.
bool
FakeHost::release(Handle h, uint8_t* bytes)
{
    for (auto it = m_blocks.begin(); it != m_blocks.end(); ++it) {
        if (&(*it)->master == h) {
            std::memcpy(bytes, (*it)->bytes.get(), 8);
            m_blocks.erase(it);
            return true;
        }
    }
    return false;
}



size_t
FakeHost::liveHandles() const
{
    return m_blocks.size();
}



std::vector<Service>
FakeHost::sequence() const
{
    std::vector<Service> result;
    for (const Call& c : calls)
        result.push_back(c.service);
    return result;
}



size_t
FakeHost::count(Service s) const
{
    size_t n = 0;
    for (const Call& c : calls)
        n += c.service == s;
    return n;
}



const Call&
FakeHost::only(Service s) const
{
    // Returned when nothing matched, so that a failed expectation doesn't also crash the test on a
    // null reference.
    static const Call none(s);
    const Call* found = nullptr;
    for (const Call& c : calls)
        if (c.service == s) {
            // Does not stop the search: with several matches the test fails and the last one is
            // returned.
            EXPECT_EQ(found, nullptr) << ServiceName(s) << " called more than once";
            found = &c;
        }
    EXPECT_NE(found, nullptr) << ServiceName(s) << " never called";
    return found != nullptr ? *found : none;
}



TestFrame::TestFrame(int32_t width, int32_t height, Layout layout, Guard guard)
{
    int32_t stride = width * 4 + (layout == Layout::Padded ? 12 : 0);
    size_t rows    = height > 0 ? static_cast<size_t>(height) : 0;
    // Bytes from the lowest pixel byte to the end of the highest pixel.
    size_t span = rows == 0 ? 0 : (rows - 1) * stride + static_cast<size_t>(width) * 4;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages and adds one, so an empty frame still has a body. A span of 36 with
    // 4096-byte pages gives 8192.
    size_t body = (span + page - 1) / page * page + page;
    m_mappingSize = body + 2 * page;
    m_mapping = mmap(nullptr, m_mappingSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m_mapping, MAP_FAILED);
    uint8_t* base = static_cast<uint8_t*>(m_mapping);
    // Unreadable pages at both ends; the pixels sit against one of them.
    mprotect(base, page, PROT_NONE);
    mprotect(base + page + body, page, PROT_NONE);
    // A known filler makes stray writes into padding or around the pixels detectable, and marks
    // pixels never written.
    std::memset(base + page, 0xEE, body);
    uint8_t* low = guard == Guard::After ? base + page + body - span
                 : guard == Guard::Before ? base + page
                                          : base + page + (body - span) / 2;
    buffer.width    = width;
    buffer.height   = height;
    buffer.rowBytes = layout == Layout::BottomUp ? -stride : stride;
    // Bottom-up, row 0 is the highest in memory and the negative rowBytes steps down from it.
    // Without rows, rows - 1 would wrap around, so data stays at low.
    buffer.data     = layout == Layout::BottomUp && rows > 0
                          ? low + (rows - 1) * stride
                          : low;
}



TestFrame::~TestFrame()
{
    if (m_mapping != MAP_FAILED && m_mapping != nullptr)
        munmap(m_mapping, m_mappingSize);
}



Pixel8&
TestFrame::at(int32_t x, int32_t y)
{
    return *PixelOf(&buffer, x, y);
}



const Pixel8&
TestFrame::at(int32_t x, int32_t y) const
{
    return *PixelOf(&buffer, x, y);
}



// Goes through at(), so row padding keeps its filler bytes.
void
TestFrame::fillWith(Pixel8 p)
{
    for (int32_t y = 0; y < buffer.height; ++y)
        for (int32_t x = 0; x < buffer.width; ++x)
            at(x, y) = p;
}



// The pointers lead to this object's own records, so it should be passed by reference: a copy
// would still point at the original's. The layer's description is copied but its pixels are
// shared, so the frame must outlive this object.
RenderParams::RenderParams(const ImageBuffer& layer)
{
    for (int i = 0; i < 6; ++i) {
        records[i].id = i;
        pointers[i]   = &records[i];
    }
    records[0].kind    = KindLayer;
    records[0].u.layer = layer;
    records[1].kind    = KindPoint;
    records[2].kind    = KindFixedSlider;
    records[3].kind    = KindPopup;
    records[4].kind    = KindCheckbox;
    records[5].kind    = KindFixedSlider;
    setPoint(50, 50);
    setRadius(10 << 16);
    setMode(1);
    setMaintainAlpha(0);
    setBlend(0);
}



// Converts pixels to 16.16 fixed point, rounding to the nearest step: 2.5 becomes 163840.
void
RenderParams::setPoint(double x, double y)
{
    records[1].u.point.x = static_cast<Fixed16>(std::lround(x * 65536.0));
    records[1].u.point.y = static_cast<Fixed16>(std::lround(y * 65536.0));
}



// Takes the raw 16.16 value, unlike setPoint, so tests can set exact bit patterns; 10.5 pixels is
// 688128.
void
RenderParams::setRadius(Fixed16 raw)
{
    records[2].u.slider.value = raw;
}



// Stored unchecked, so a test can also pass modes outside the popup's range.
void
RenderParams::setMode(int32_t mode)
{
    records[3].u.popup.value = mode;
}



void
RenderParams::setMaintainAlpha(int32_t value)
{
    records[4].u.checkbox.value = value;
}



void
RenderParams::setBlend(Fixed16 raw)
{
    records[5].u.slider.value = raw;
}



std::string
ToString(const Pixel8& p)
{
    std::ostringstream s;
    // Without the int conversions the stream would print the channels as characters, 65 as "A".
    s << "(" << int(p.alpha) << ", " << int(p.red) << ", " << int(p.green)
      << ", " << int(p.blue) << ")";
    return s.str();
}



// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Pixel8.
void
PrintTo(const Pixel8& p, std::ostream* os)
{
    *os << ToString(p);
}
