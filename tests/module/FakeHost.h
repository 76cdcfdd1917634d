// FakeHost.h: a recording host for the module's own tests.
//
// Every service the module calls is logged with its arguments, in order,
// and can be scripted to fail at a chosen call. The services do just enough
// real work for results to be checked: the string service resolves the
// module's own table, handles are real master pointers, squareRoot is exact,
// and the pixel services work on simple buffers one pixel at a time.
//
// The services that carry no context reach the host through one global
// pointer, so a test has at most one FakeHost alive at a time.

#pragma once

#include "HostInterface.h"
#include "HostService.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One call as the module made it. Fields not used by a service stay zero.
struct Call {
    explicit Call(Service s) : service(s) {}
    Service service;
    const void* pointers[5] = {};  // pointer arguments, in order
    int64_t integers[4]     = {};  // integer arguments, in order
    double real             = 0;   // squareRoot's argument
    void* heldRef           = nullptr;  // *tableRef on entry (open, close)
    std::string text;               // copyText's source, formatText's format
    std::vector<int32_t> values;    // formatText's values, read as int32
    ParamRecord definition {};      // addParam's record, as it was then
    Pixel8 colour {};               // fill's colour, iterate's context
    uint8_t blockOnDispose[8] {};   // disposeHandle: the block's bytes
};

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    HostInput in {};
    HostOutput out {};
    UtilityTable utilities {};
    std::vector<Call> calls;

    // The results of the next calls of a service, in order; once used up,
    // the service succeeds. For newHandle a non-zero entry means null.
    void script(Service s, std::vector<ErrorCode> results);

    // When set, a successful stringOpen puts this in place of the
    // descriptor's address.
    void* openedRef = nullptr;
    // Texts stringGet returns instead of the table's, by index (null allowed).
    std::map<int32_t, const char*> textOverrides;

    // The descriptor stringOpen was handed, as the module laid it out.
    const StringTableDescriptor* descriptor = nullptr;

    std::vector<Service> sequence() const;
    size_t count(Service s) const;
    const Call& only(Service s) const;  // fails the test unless exactly one
    size_t liveHandles() const;

    // Used by the services.
    static FakeHost* current();
    ErrorCode nextResult(Service s);
    Handle allocate(uint64_t size);
    bool release(Handle h, uint8_t* bytes);

private:
    std::map<Service, std::deque<ErrorCode>> m_scripted;
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        void* master;
    };
    std::vector<std::unique_ptr<Block>> m_blocks;
};

// A frame of Pixel8 with its own storage, for layers and outputs. Rows can
// be padded or stored bottom-up, and the pixel memory can be placed right
// after or right before an unreadable page, so that any read before the
// first or past the last pixel byte faults.
class TestFrame {
public:
    enum class Layout { Packed, Padded, BottomUp };
    enum class Guard { None, Before, After };

    TestFrame(int32_t width, int32_t height, Layout layout = Layout::Packed,
              Guard guard = Guard::None);
    ~TestFrame();
    TestFrame(const TestFrame&) = delete;
    TestFrame& operator=(const TestFrame&) = delete;

    ImageBuffer buffer {};
    Pixel8& at(int32_t x, int32_t y);
    const Pixel8& at(int32_t x, int32_t y) const;
    void fillWith(Pixel8 p);

private:
    void* m_mapping      = nullptr;
    size_t m_mappingSize = 0;
};

// The six parameter records of a render, with the controls' defaults.
struct RenderParams {
    ParamRecord records[6] {};
    ParamRecord* pointers[6] {};

    explicit RenderParams(const ImageBuffer& layer);
    void setPoint(double x, double y);
    void setRadius(Fixed16 raw);
    void setMode(int32_t mode);
    void setMaintainAlpha(int32_t value);
    void setBlend(Fixed16 raw);
};

inline bool
operator==(const Pixel8& a, const Pixel8& b)
{
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green
           && a.blue == b.blue;
}

// (alpha, red, green, blue), as colours are written in the tests.
inline Pixel8
Argb(int a, int r, int g, int b)
{
    return Pixel8 {static_cast<uint8_t>(a), static_cast<uint8_t>(r),
                   static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
}

std::string ToString(const Pixel8& p);

// Lets GoogleTest print pixels in failure messages.
void PrintTo(const Pixel8& p, std::ostream* os);
