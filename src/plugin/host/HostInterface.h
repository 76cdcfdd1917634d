// HostInterface.h: the byte-exact meeting point of a host application and
// an effect module.
//
// A module exports two plain C functions, `FilterMain` (one call per command)
// and `PluginDataEntryFunction` (registration). Everything else crosses
// through the records and callback tables declared here: the command and
// error codes, the host input and output records, parameter records with
// their value areas, image buffers of 8-bit pixels, and the host's table of
// utility services. The layout is that of a 64-bit little-endian process,
// and every offset the host and the module agree on is pinned by a
// `static_assert` at the bottom of this file; bytes between the pinned fields
// belong to the host and appear here only as reserved space.
//
// This header is shared by the effect module, the reference host, the
// bridges and the tests. Nothing else redefines these layouts.

#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---------------------------------------------------------------------------
// Scalars and codes

typedef int32_t EffectCommand;
typedef int32_t ErrorCode;

// Signed 16.16 fixed point: value = raw / 65536.
typedef int32_t Fixed16;

// A handle points to a master pointer, which points to the host's block.
typedef void** Handle;

enum : EffectCommand {
    CmdAbout         = 0,
    CmdGlobalInit    = 1,
    CmdGlobalRelease = 3,
    CmdDefineParams  = 4,
    CmdRender        = 11,
};

enum : ErrorCode {
    ErrNone        = 0,
    ErrOutOfMemory = 4,
};

// Parameter kinds, the `kind` field of a ParamRecord.
enum : int32_t {
    KindLayer       = 0,
    KindFixedSlider = 2,
    KindCheckbox    = 4,
    KindPoint       = 6,
    KindPopup       = 7,
};

// Bits of HostOutput::flags.
enum : uint32_t {
    // The message text is an error for the host to show.
    OutFlagErrorMessage = 0x100,
};

// Bits of HostOutput::flags2.
enum : uint32_t {
    // The effect's output can be visible where its input has alpha 0.
    OutFlag2VisibleOverTransparent = 0x80,
};

// Bits of ParamRecord::flags.
enum : uint32_t {
    // The control starts collapsed in the host's control panel.
    ParamFlagStartCollapsed = 0x20,
};

// Code handed to stringOpen with the table reference.
enum : int32_t { StringTableOpenCode = 0x1049 };

// The four codes a module hands the registration callback for an effect:
// the characters e, F, K, T (first in the most significant byte), then 13
// and 17.
enum : int32_t {
    RegCodeEffectKind = 0x65464B54,
    RegCodeFirst      = 13,
    RegCodeSecond     = 17,
};

// ---------------------------------------------------------------------------
// Pixels and frames

// One pixel: alpha first. Read as a little-endian uint32 it is
// alpha + red << 8 + green << 16 + blue << 24.
struct Pixel8 {
    uint8_t alpha;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// A frame of Pixel8. Pixel (x, y) lies at data + y * rowBytes + 4 * x;
// rowBytes may exceed 4 * width and may be negative (rows stored bottom-up).
// The bytes outside the listed fields are the host's.
struct ImageBuffer {
    uint8_t hostReserved0[0x18];
    uint8_t* data;
    int32_t rowBytes;
    int32_t width;
    int32_t height;
    uint8_t hostReserved1[0x40 - 0x2C];
};

// A rectangle handed to copy, fill and iterate as their area. It is the
// host's record: the effect always passes null (the whole buffer). Bounds are
// left and top inclusive, right and bottom exclusive, in pixels.
struct HostArea {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// ---------------------------------------------------------------------------
// Parameter records

// Value area of KindPoint.
struct PointValue {
    Fixed16 x;
    Fixed16 y;
    uint8_t reserved[3];
    uint8_t restrictToLayer;
    Fixed16 defaultX;
    Fixed16 defaultY;
};

// Value area of KindFixedSlider.
struct FixedSliderValue {
    Fixed16 value;
    char valueText[32];
    char valueNote[32];
    Fixed16 allowedMinimum;
    Fixed16 allowedMaximum;
    Fixed16 sliderMinimum;
    Fixed16 sliderMaximum;
    Fixed16 defaultValue;
    int16_t precision;
    int16_t displayFlags;  // 1: shown as a percentage of 1.0
};

// Value area of KindPopup.
struct PopupValue {
    int32_t value;          // counted from 1
    int16_t choiceCount;
    int16_t defaultChoice;  // counted from 1
    const char* choices;    // "First|Second|..."
};

// Value area of KindCheckbox.
struct CheckboxValue {
    int32_t value;  // 0 off, anything else on
    uint8_t defaultValue;
    uint8_t reserved1;
    int16_t reserved2;
    const char* label;
};

enum : int32_t { ParamNameCapacity = 32 };

// One parameter: a definition handed to addParam, or, at render time, the
// host's record of the parameter's current value.
struct ParamRecord {
    int32_t id;
    uint8_t unused0[8];
    int32_t kind;
    char name[ParamNameCapacity];
    uint32_t flags;
    uint8_t unused1[4];
    union {
        ImageBuffer layer;
        PointValue point;
        FixedSliderValue slider;
        PopupValue popup;
        CheckboxValue checkbox;
        uint8_t raw[120];
    } u;
};

// ---------------------------------------------------------------------------
// String tables

// The module's static table of localizable texts, read by the host's string
// service through the descriptor whose address the module hands stringOpen.
// Each text is "key=default text". The table ends with a record whose text
// is null and whose two marker words have all bits set.
struct StringRecord {
    const char* text;
    uint64_t marker1;
    uint64_t marker2;
    uint64_t reserved;
};

struct StringTableDescriptor {
    const char* identifier;
    int32_t recordCount;  // the texts and the end record
    int32_t reserved1;
    const StringRecord* records;
    uint64_t reserved2;
};

// ---------------------------------------------------------------------------
// Callbacks

struct HostInput;

typedef ErrorCode (*AddParamProc)(void* effectRef, int32_t index,
                                  ParamRecord* definition);
typedef ErrorCode (*StringOpenProc)(void** tableRef, int32_t code);
typedef const char* (*StringGetProc)(void* tableRef, int32_t index,
                                     int32_t reserved1, int32_t reserved2);
typedef void (*StringCloseProc)(void** tableRef);

typedef ErrorCode (*PixelFunction)(void* context, int32_t x, int32_t y,
                                   const Pixel8* source, Pixel8* destination);

typedef ErrorCode (*BlendProc)(void* effectRef, const ImageBuffer* first,
                               const ImageBuffer* second, Fixed16 ratio,
                               ImageBuffer* destination);
typedef ErrorCode (*CopyProc)(void* effectRef, const ImageBuffer* source,
                              ImageBuffer* destination,
                              const HostArea* sourceArea,
                              const HostArea* destinationArea);
typedef ErrorCode (*FillProc)(void* effectRef, const Pixel8* colour,
                              const HostArea* area, ImageBuffer* destination);
typedef ErrorCode (*IterateProc)(HostInput* in, int32_t progressBase,
                                 int32_t progressFinal,
                                 const ImageBuffer* source,
                                 const HostArea* area, void* context,
                                 PixelFunction function,
                                 ImageBuffer* destination);
typedef Handle (*NewHandleProc)(uint64_t size);
typedef void (*DisposeHandleProc)(Handle handle);
typedef double (*SquareRootProc)(double value);
// printf conventions, except that "%ld" takes a signed 32-bit integer.
typedef void (*FormatTextProc)(char* destination, const char* format, ...);
typedef void (*CopyTextProc)(char* destination, const char* source);

// Slots the host leaves unnamed are plain function pointers of its own.
typedef void (*HostSlot)(void);

struct UtilityTable {
    HostSlot hostSlots0[6];  // 0x00
    BlendProc blend;         // 0x30
    HostSlot hostSlot1;      // 0x38
    CopyProc copy;           // 0x40
    FillProc fill;           // 0x48
    HostSlot hostSlot2;      // 0x50
    IterateProc iterate;     // 0x58
    HostSlot hostSlots3[8];  // 0x60
    NewHandleProc newHandle; // 0xA0
    HostSlot hostSlots4[2];  // 0xA8
    DisposeHandleProc disposeHandle;  // 0xB8
    HostSlot hostSlots5[15];          // 0xC0
    SquareRootProc squareRoot;        // 0x138
    HostSlot hostSlot6;               // 0x140
    FormatTextProc formatText;        // 0x148
    CopyTextProc copyText;            // 0x150
    HostSlot hostSlots7[5];           // 0x158
};

// ---------------------------------------------------------------------------
// Host records

struct HostInput {
    uint8_t hostReserved0[0x10];
    AddParamProc addParam;  // 0x10
    uint8_t hostReserved1[0x60 - 0x18];
    StringOpenProc stringOpen;    // 0x60
    StringGetProc stringGet;      // 0x68
    StringCloseProc stringClose;  // 0x70
    uint8_t hostReserved2[0xB0 - 0x78];
    UtilityTable* utilities;  // 0xB0
    void* effectRef;          // 0xB8
    uint8_t hostReserved3[0x11C - 0xC0];
    int32_t downsampleXNum;   // 0x11C, signed
    uint32_t downsampleXDen;  // 0x120, unsigned
    uint8_t hostReserved4[0x138 - 0x124];
    Handle globalData;  // 0x138
    uint8_t hostReserved5[0x180 - 0x140];
};

enum : int32_t { HostMessageCapacity = 0x190 - 0x64 };

struct HostOutput {
    uint32_t version;  // 0x00
    uint8_t hostReserved0[0x28 - 0x04];
    Handle globalData;   // 0x28
    int32_t paramCount;  // 0x30
    uint8_t hostReserved1[0x60 - 0x34];
    uint32_t flags;                      // 0x60
    char message[HostMessageCapacity];   // 0x64 up to 0x190
    uint32_t flags2;                     // 0x190
    uint8_t hostReserved2[0x200 - 0x194];
};

// ---------------------------------------------------------------------------
// Exports

// The command entry: params[0] is the input layer, params[1..5] the effect's
// controls; output is the frame to produce at CmdRender.
typedef ErrorCode (*FilterMainProc)(EffectCommand command, HostInput* in,
                                    HostOutput* out, ParamRecord** params,
                                    ImageBuffer* output);

// The host's registration callback, called once per effect the module holds.
typedef int32_t (*RegisterCallback)(void* hostRef, const char* nameKey,
                                    const char* identifierName,
                                    const char* categoryKey,
                                    const char* entryPointName,
                                    int32_t fourCharCode, int32_t fixedCodeA,
                                    int32_t fixedCodeB, int32_t extraValue);

typedef int32_t (*PluginDataEntryProc)(void* hostRef,
                                       RegisterCallback callback);

}  // extern "C"

// ---------------------------------------------------------------------------
// Layout pins

static_assert(sizeof(void*) == 8, "the host interface is that of a 64-bit process");
static_assert(sizeof(Pixel8) == 4);
static_assert(offsetof(Pixel8, alpha) == 0 && offsetof(Pixel8, red) == 1
              && offsetof(Pixel8, green) == 2 && offsetof(Pixel8, blue) == 3);
static_assert(sizeof(Fixed16) == 4 && sizeof(EffectCommand) == 4
              && sizeof(ErrorCode) == 4 && sizeof(Handle) == 8);

static_assert(sizeof(StringRecord) == 32);
static_assert(offsetof(StringRecord, text) == 0x00);
static_assert(offsetof(StringRecord, marker1) == 0x08);
static_assert(offsetof(StringRecord, marker2) == 0x10);
static_assert(offsetof(StringRecord, reserved) == 0x18);
static_assert(sizeof(StringTableDescriptor) == 32);
static_assert(offsetof(StringTableDescriptor, identifier) == 0x00);
static_assert(offsetof(StringTableDescriptor, recordCount) == 0x08);
static_assert(offsetof(StringTableDescriptor, reserved1) == 0x0C);
static_assert(offsetof(StringTableDescriptor, records) == 0x10);
static_assert(offsetof(StringTableDescriptor, reserved2) == 0x18);

static_assert(offsetof(ImageBuffer, data) == 0x18);
static_assert(offsetof(ImageBuffer, rowBytes) == 0x20);
static_assert(offsetof(ImageBuffer, width) == 0x24);
static_assert(offsetof(ImageBuffer, height) == 0x28);
static_assert(sizeof(ImageBuffer) <= 120, "a layer's buffer lives in a value area");

static_assert(sizeof(ParamRecord) == 0xB0);
static_assert(offsetof(ParamRecord, id) == 0x00);
static_assert(offsetof(ParamRecord, unused0) == 0x04);
static_assert(offsetof(ParamRecord, kind) == 0x0C);
static_assert(offsetof(ParamRecord, name) == 0x10);
static_assert(offsetof(ParamRecord, flags) == 0x30);
static_assert(offsetof(ParamRecord, unused1) == 0x34);
static_assert(offsetof(ParamRecord, u) == 0x38);
static_assert(offsetof(ParamRecord, u.layer) == 0x38);
static_assert(offsetof(ParamRecord, u.point.x) == 0x38);
static_assert(offsetof(ParamRecord, u.point.y) == 0x3C);
static_assert(offsetof(ParamRecord, u.point.reserved) == 0x40);
static_assert(offsetof(ParamRecord, u.point.restrictToLayer) == 0x43);
static_assert(offsetof(ParamRecord, u.point.defaultX) == 0x44);
static_assert(offsetof(ParamRecord, u.point.defaultY) == 0x48);
static_assert(offsetof(ParamRecord, u.slider.value) == 0x38);
static_assert(offsetof(ParamRecord, u.slider.valueText) == 0x3C);
static_assert(offsetof(ParamRecord, u.slider.valueNote) == 0x5C);
static_assert(offsetof(ParamRecord, u.slider.allowedMinimum) == 0x7C);
static_assert(offsetof(ParamRecord, u.slider.allowedMaximum) == 0x80);
static_assert(offsetof(ParamRecord, u.slider.sliderMinimum) == 0x84);
static_assert(offsetof(ParamRecord, u.slider.sliderMaximum) == 0x88);
static_assert(offsetof(ParamRecord, u.slider.defaultValue) == 0x8C);
static_assert(offsetof(ParamRecord, u.slider.precision) == 0x90);
static_assert(offsetof(ParamRecord, u.slider.displayFlags) == 0x92);
static_assert(offsetof(ParamRecord, u.popup.value) == 0x38);
static_assert(offsetof(ParamRecord, u.popup.choiceCount) == 0x3C);
static_assert(offsetof(ParamRecord, u.popup.defaultChoice) == 0x3E);
static_assert(offsetof(ParamRecord, u.popup.choices) == 0x40);
static_assert(offsetof(ParamRecord, u.checkbox.value) == 0x38);
static_assert(offsetof(ParamRecord, u.checkbox.defaultValue) == 0x3C);
static_assert(offsetof(ParamRecord, u.checkbox.reserved1) == 0x3D);
static_assert(offsetof(ParamRecord, u.checkbox.reserved2) == 0x3E);
static_assert(offsetof(ParamRecord, u.checkbox.label) == 0x40);

static_assert(offsetof(UtilityTable, blend) == 0x30);
static_assert(offsetof(UtilityTable, copy) == 0x40);
static_assert(offsetof(UtilityTable, fill) == 0x48);
static_assert(offsetof(UtilityTable, iterate) == 0x58);
static_assert(offsetof(UtilityTable, newHandle) == 0xA0);
static_assert(offsetof(UtilityTable, disposeHandle) == 0xB8);
static_assert(offsetof(UtilityTable, squareRoot) == 0x138);
static_assert(offsetof(UtilityTable, formatText) == 0x148);
static_assert(offsetof(UtilityTable, copyText) == 0x150);

static_assert(offsetof(HostInput, addParam) == 0x10);
static_assert(offsetof(HostInput, stringOpen) == 0x60);
static_assert(offsetof(HostInput, stringGet) == 0x68);
static_assert(offsetof(HostInput, stringClose) == 0x70);
static_assert(offsetof(HostInput, utilities) == 0xB0);
static_assert(offsetof(HostInput, effectRef) == 0xB8);
static_assert(offsetof(HostInput, downsampleXNum) == 0x11C);
static_assert(offsetof(HostInput, downsampleXDen) == 0x120);
static_assert(offsetof(HostInput, globalData) == 0x138);

static_assert(offsetof(HostOutput, version) == 0x000);
static_assert(offsetof(HostOutput, globalData) == 0x028);
static_assert(offsetof(HostOutput, paramCount) == 0x030);
static_assert(offsetof(HostOutput, flags) == 0x060);
static_assert(offsetof(HostOutput, message) == 0x064);
static_assert(offsetof(HostOutput, flags2) == 0x190);
