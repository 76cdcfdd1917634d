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
// static assertion (`HOST_INTERFACE_PIN`) at the bottom of this file, and so
// is every record's size; bytes between the pinned fields
// belong to the host and appear here only as reserved space.
//
// This header is shared by the effect module, the reference host, the
// bridges and the tests, and installed for module authors. It compiles as
// C11 and as C++17 with the same layout in both: the C view uses only
// plain C (tagged structs with typedefs, plain enums, `_Static_assert`);
// C++ additionally gives the enums their fixed underlying types. Nothing
// else redefines these layouts.
//
// What a module may rely on beyond the layouts (command order, empty layers,
// threads, handle blocks, what may be written when) is answered in
// docs/host-sdk.md, beside the check of `tintpick validate` that holds a
// module to each answer; the comments below give the short form.

#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define HOST_INTERFACE_ENUM(type) enum : type
#define HOST_INTERFACE_PIN(condition) static_assert(condition, #condition)
extern "C" {
#else
#define HOST_INTERFACE_ENUM(type) enum
#define HOST_INTERFACE_PIN(condition) _Static_assert(condition, #condition)
#endif

// ---------------------------------------------------------------------------
// Scalars and codes

typedef int32_t EffectCommand;
typedef int32_t ErrorCode;

// Signed 16.16 fixed point: value = raw / 65536.
typedef int32_t Fixed16;

// A handle points to a master pointer, which points to the host's block.
typedef void** Handle;

// Global setup comes first, release last; definitions, renders and About in
// between, in any number and order. Any other code may arrive too: the
// module returns ErrNone and touches nothing.
HOST_INTERFACE_ENUM(EffectCommand) {
    CmdAbout         = 0,
    CmdGlobalInit    = 1,
    CmdGlobalRelease = 3,
    CmdDefineParams  = 4,
    CmdRender        = 11,
};

HOST_INTERFACE_ENUM(ErrorCode) {
    ErrNone        = 0,
    ErrOutOfMemory = 4,
};

// Parameter kinds, the `kind` field of a ParamRecord.
HOST_INTERFACE_ENUM(int32_t) {
    KindLayer       = 0,
    KindFixedSlider = 2,
    KindCheckbox    = 4,
    KindPoint       = 6,
    KindPopup       = 7,
};

// Bits of HostOutput::flags.
HOST_INTERFACE_ENUM(uint32_t) {
    // The message text is an error for the host to show.
    OutFlagErrorMessage = 0x100,
};

// Bits of HostOutput::flags2.
HOST_INTERFACE_ENUM(uint32_t) {
    // The effect's output can be visible where its input has alpha 0.
    OutFlag2VisibleOverTransparent = 0x80,
};

// Bits of ParamRecord::flags.
HOST_INTERFACE_ENUM(uint32_t) {
    // The control starts collapsed in the host's control panel.
    ParamFlagStartCollapsed = 0x20,
};

// Code handed to stringOpen with the table reference.
HOST_INTERFACE_ENUM(int32_t) { StringTableOpenCode = 0x1049 };

// The four codes a module hands the registration callback for an effect:
// the characters e, F, K, T (first in the most significant byte), then 13
// and 17.
HOST_INTERFACE_ENUM(int32_t) {
    RegCodeEffectKind = 0x65464B54,
    RegCodeFirst      = 13,
    RegCodeSecond     = 17,
};

// ---------------------------------------------------------------------------
// Pixels and frames

// One pixel: alpha first. Read as a little-endian uint32 it is
// alpha + red << 8 + green << 16 + blue << 24.
typedef struct Pixel8 {
    uint8_t alpha;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
} Pixel8;

// A frame of Pixel8. Pixel (x, y) lies at data + y * rowBytes + 4 * x;
// rowBytes may exceed 4 * width and may be negative (rows stored bottom-up).
// The bytes outside the listed fields are the host's. A frame may be empty,
// width or height 0. At render the input layer and the output are of one
// size, each laid out on its own (rowBytes, padding and direction may differ).
typedef struct ImageBuffer {
    uint8_t hostReserved0[0x18];
    uint8_t* data;
    int32_t rowBytes;
    int32_t width;
    int32_t height;
    uint8_t hostReserved1[0x40 - 0x2C];
} ImageBuffer;

// A rectangle handed to copy, fill and iterate as their area. It is the
// host's record: the effect always passes null (the whole buffer). Bounds are
// left and top inclusive, right and bottom exclusive, in pixels.
typedef struct HostArea {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} HostArea;

// ---------------------------------------------------------------------------
// Parameter records

// Value area of KindPoint.
typedef struct PointValue {
    Fixed16 x;
    Fixed16 y;
    uint8_t reserved[3];
    uint8_t restrictToLayer;
    Fixed16 defaultX;
    Fixed16 defaultY;
} PointValue;

// Value area of KindFixedSlider.
typedef struct FixedSliderValue {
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
} FixedSliderValue;

// Value area of KindPopup.
typedef struct PopupValue {
    int32_t value;          // counted from 1
    int16_t choiceCount;
    int16_t defaultChoice;  // counted from 1
    const char* choices;    // "First|Second|..."
} PopupValue;

// Value area of KindCheckbox.
typedef struct CheckboxValue {
    int32_t value;  // 0 off, anything else on
    uint8_t defaultValue;
    uint8_t reserved1;
    int16_t reserved2;
    const char* label;
} CheckboxValue;

HOST_INTERFACE_ENUM(int32_t) { ParamNameCapacity = 32 };

// One parameter: a definition handed to addParam, or, at render time, the
// host's record of the parameter's current value.
typedef struct ParamRecord {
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
} ParamRecord;

// ---------------------------------------------------------------------------
// String tables

// The module's static table of localizable texts, read by the host's string
// service through the descriptor whose address the module hands stringOpen.
// Each text is "key=default text". The table ends with a record whose text
// is null and whose two marker words have all bits set.
typedef struct StringRecord {
    const char* text;
    uint64_t marker1;
    uint64_t marker2;
    uint64_t reserved;
} StringRecord;

typedef struct StringTableDescriptor {
    const char* identifier;
    int32_t recordCount;  // the texts and the end record
    int32_t reserved1;
    const StringRecord* records;
    uint64_t reserved2;
} StringTableDescriptor;

// ---------------------------------------------------------------------------
// Callbacks

typedef struct HostInput HostInput;

// The host copies what it keeps during the call, the texts behind a popup's
// choices and a checkbox's label included: the record may be reused at once.
typedef ErrorCode (*AddParamProc)(void* effectRef, int32_t index,
                                  ParamRecord* definition);
typedef ErrorCode (*StringOpenProc)(void** tableRef, int32_t code);
typedef const char* (*StringGetProc)(void* tableRef, int32_t index,
                                     int32_t reserved1, int32_t reserved2);
typedef void (*StringCloseProc)(void** tableRef);

// Called by iterate once per destination pixel, in no fixed order and from
// several threads at once: it writes only `destination` and keeps no state
// (the context is for reading).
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
// progressBase and progressFinal: the range of the host's progress count for
// this work, at its start and its end; the host may show it or not.
typedef ErrorCode (*IterateProc)(HostInput* in, int32_t progressBase,
                                 int32_t progressFinal,
                                 const ImageBuffer* source,
                                 const HostArea* area, void* context,
                                 PixelFunction function,
                                 ImageBuffer* destination);
// A block of at least `size` bytes, not promised to be zeroed, or null. The
// master pointer (*handle) is the host's: read it at each use, never write it.
typedef Handle (*NewHandleProc)(uint64_t size);
typedef void (*DisposeHandleProc)(Handle handle);
typedef double (*SquareRootProc)(double value);
// printf conventions, except that "%ld" takes a signed 32-bit integer.
typedef void (*FormatTextProc)(char* destination, const char* format, ...);
typedef void (*CopyTextProc)(char* destination, const char* source);

// Slots the host leaves unnamed are plain function pointers of its own.
typedef void (*HostSlot)(void);

typedef struct UtilityTable {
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
} UtilityTable;

// ---------------------------------------------------------------------------
// Host records

// The host's services are called on the thread of the command, while it
// runs, and from a pixel function on the thread iterate calls it on; never
// from threads of the module's own.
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
    // The horizontal factor of the frames rendered (1/2 at half size).
    // Points arrive in pixels of the layer as handed; slider values are
    // never scaled: a distance slider is multiplied by this factor.
    int32_t downsampleXNum;   // 0x11C, signed
    uint32_t downsampleXDen;  // 0x120, unsigned
    uint8_t hostReserved4[0x138 - 0x124];
    // The module's global data as it stored it at setup, handed back with
    // every command; at release the module disposes of it and sets this and
    // HostOutput's to null.
    Handle globalData;  // 0x138
    uint8_t hostReserved5[0x180 - 0x140];
};

HOST_INTERFACE_ENUM(int32_t) { HostMessageCapacity = 0x190 - 0x64 };

typedef struct HostOutput {
    // The module's version, written at setup: major from bit 19 upward,
    // minor in bits 15 to 18, the host's own fields below.
    uint32_t version;  // 0x00
    uint8_t hostReserved0[0x28 - 0x04];
    Handle globalData;   // 0x28
    int32_t paramCount;  // 0x30
    uint8_t hostReserved1[0x60 - 0x34];
    uint32_t flags;                      // 0x60
    // A zero-terminated text: About, or an error with OutFlagErrorMessage.
    // It may hold the host's markup: #{cr} and #{lf} line breaks, #{copy}
    // the copyright sign, {{*CopyYear*}} the current year.
    char message[HostMessageCapacity];   // 0x64 up to 0x190
    uint32_t flags2;                     // 0x190
    uint8_t hostReserved2[0x200 - 0x194];
} HostOutput;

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

#ifdef __cplusplus
}  // extern "C"
#endif

// ---------------------------------------------------------------------------
// Layout pins

HOST_INTERFACE_PIN(sizeof(void*) == 8);  // the layout is that of a 64-bit process
HOST_INTERFACE_PIN(sizeof(Pixel8) == 4);
HOST_INTERFACE_PIN(offsetof(Pixel8, alpha) == 0 && offsetof(Pixel8, red) == 1
              && offsetof(Pixel8, green) == 2 && offsetof(Pixel8, blue) == 3);
HOST_INTERFACE_PIN(sizeof(Fixed16) == 4 && sizeof(EffectCommand) == 4
              && sizeof(ErrorCode) == 4 && sizeof(Handle) == 8);

HOST_INTERFACE_PIN(sizeof(StringRecord) == 32);
HOST_INTERFACE_PIN(offsetof(StringRecord, text) == 0x00);
HOST_INTERFACE_PIN(offsetof(StringRecord, marker1) == 0x08);
HOST_INTERFACE_PIN(offsetof(StringRecord, marker2) == 0x10);
HOST_INTERFACE_PIN(offsetof(StringRecord, reserved) == 0x18);
HOST_INTERFACE_PIN(sizeof(StringTableDescriptor) == 32);
HOST_INTERFACE_PIN(offsetof(StringTableDescriptor, identifier) == 0x00);
HOST_INTERFACE_PIN(offsetof(StringTableDescriptor, recordCount) == 0x08);
HOST_INTERFACE_PIN(offsetof(StringTableDescriptor, reserved1) == 0x0C);
HOST_INTERFACE_PIN(offsetof(StringTableDescriptor, records) == 0x10);
HOST_INTERFACE_PIN(offsetof(StringTableDescriptor, reserved2) == 0x18);

HOST_INTERFACE_PIN(offsetof(ImageBuffer, hostReserved0) == 0x00);
HOST_INTERFACE_PIN(offsetof(ImageBuffer, data) == 0x18);
HOST_INTERFACE_PIN(offsetof(ImageBuffer, rowBytes) == 0x20);
HOST_INTERFACE_PIN(offsetof(ImageBuffer, width) == 0x24);
HOST_INTERFACE_PIN(offsetof(ImageBuffer, height) == 0x28);
HOST_INTERFACE_PIN(offsetof(ImageBuffer, hostReserved1) == 0x2C);

HOST_INTERFACE_PIN(sizeof(HostArea) == 16);
HOST_INTERFACE_PIN(offsetof(HostArea, left) == 0 && offsetof(HostArea, top) == 4
                   && offsetof(HostArea, right) == 8 && offsetof(HostArea, bottom) == 12);

HOST_INTERFACE_PIN(sizeof(PointValue) == 20);
HOST_INTERFACE_PIN(sizeof(FixedSliderValue) == 92);
HOST_INTERFACE_PIN(sizeof(PopupValue) == 16);
HOST_INTERFACE_PIN(sizeof(CheckboxValue) == 16);
HOST_INTERFACE_PIN(sizeof(ImageBuffer) == 0x40);  // a layer's buffer lives in a value area

HOST_INTERFACE_PIN(sizeof(ParamRecord) == 0xB0);
HOST_INTERFACE_PIN(offsetof(ParamRecord, id) == 0x00);
HOST_INTERFACE_PIN(offsetof(ParamRecord, unused0) == 0x04);
HOST_INTERFACE_PIN(offsetof(ParamRecord, kind) == 0x0C);
HOST_INTERFACE_PIN(offsetof(ParamRecord, name) == 0x10);
HOST_INTERFACE_PIN(offsetof(ParamRecord, flags) == 0x30);
HOST_INTERFACE_PIN(offsetof(ParamRecord, unused1) == 0x34);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u) == 0x38);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.layer) == 0x38);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.point.x) == 0x38);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.point.y) == 0x3C);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.point.reserved) == 0x40);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.point.restrictToLayer) == 0x43);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.point.defaultX) == 0x44);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.point.defaultY) == 0x48);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.slider.value) == 0x38);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.slider.valueText) == 0x3C);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.slider.valueNote) == 0x5C);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.slider.allowedMinimum) == 0x7C);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.slider.allowedMaximum) == 0x80);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.slider.sliderMinimum) == 0x84);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.slider.sliderMaximum) == 0x88);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.slider.defaultValue) == 0x8C);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.slider.precision) == 0x90);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.slider.displayFlags) == 0x92);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.popup.value) == 0x38);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.popup.choiceCount) == 0x3C);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.popup.defaultChoice) == 0x3E);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.popup.choices) == 0x40);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.checkbox.value) == 0x38);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.checkbox.defaultValue) == 0x3C);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.checkbox.reserved1) == 0x3D);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.checkbox.reserved2) == 0x3E);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.checkbox.label) == 0x40);
HOST_INTERFACE_PIN(offsetof(ParamRecord, u.raw) == 0x38);

HOST_INTERFACE_PIN(sizeof(UtilityTable) == 0x180);
HOST_INTERFACE_PIN(offsetof(UtilityTable, hostSlots0) == 0x00);

HOST_INTERFACE_PIN(offsetof(UtilityTable, blend) == 0x30);
HOST_INTERFACE_PIN(offsetof(UtilityTable, hostSlot1) == 0x38);
HOST_INTERFACE_PIN(offsetof(UtilityTable, copy) == 0x40);
HOST_INTERFACE_PIN(offsetof(UtilityTable, fill) == 0x48);
HOST_INTERFACE_PIN(offsetof(UtilityTable, hostSlot2) == 0x50);
HOST_INTERFACE_PIN(offsetof(UtilityTable, iterate) == 0x58);
HOST_INTERFACE_PIN(offsetof(UtilityTable, hostSlots3) == 0x60);
HOST_INTERFACE_PIN(offsetof(UtilityTable, newHandle) == 0xA0);
HOST_INTERFACE_PIN(offsetof(UtilityTable, hostSlots4) == 0xA8);
HOST_INTERFACE_PIN(offsetof(UtilityTable, disposeHandle) == 0xB8);
HOST_INTERFACE_PIN(offsetof(UtilityTable, hostSlots5) == 0xC0);
HOST_INTERFACE_PIN(offsetof(UtilityTable, squareRoot) == 0x138);
HOST_INTERFACE_PIN(offsetof(UtilityTable, hostSlot6) == 0x140);
HOST_INTERFACE_PIN(offsetof(UtilityTable, formatText) == 0x148);
HOST_INTERFACE_PIN(offsetof(UtilityTable, copyText) == 0x150);
HOST_INTERFACE_PIN(offsetof(UtilityTable, hostSlots7) == 0x158);

HOST_INTERFACE_PIN(sizeof(HostInput) == 0x180);

HOST_INTERFACE_PIN(offsetof(HostInput, hostReserved0) == 0x00);
HOST_INTERFACE_PIN(offsetof(HostInput, addParam) == 0x10);
HOST_INTERFACE_PIN(offsetof(HostInput, hostReserved1) == 0x18);
HOST_INTERFACE_PIN(offsetof(HostInput, stringOpen) == 0x60);
HOST_INTERFACE_PIN(offsetof(HostInput, stringGet) == 0x68);
HOST_INTERFACE_PIN(offsetof(HostInput, stringClose) == 0x70);
HOST_INTERFACE_PIN(offsetof(HostInput, hostReserved2) == 0x78);
HOST_INTERFACE_PIN(offsetof(HostInput, utilities) == 0xB0);
HOST_INTERFACE_PIN(offsetof(HostInput, effectRef) == 0xB8);
HOST_INTERFACE_PIN(offsetof(HostInput, hostReserved3) == 0xC0);
HOST_INTERFACE_PIN(offsetof(HostInput, downsampleXNum) == 0x11C);
HOST_INTERFACE_PIN(offsetof(HostInput, downsampleXDen) == 0x120);
HOST_INTERFACE_PIN(offsetof(HostInput, hostReserved4) == 0x124);
HOST_INTERFACE_PIN(offsetof(HostInput, globalData) == 0x138);
HOST_INTERFACE_PIN(offsetof(HostInput, hostReserved5) == 0x140);

HOST_INTERFACE_PIN(sizeof(HostOutput) == 0x200);
HOST_INTERFACE_PIN(offsetof(HostOutput, version) == 0x000);
HOST_INTERFACE_PIN(offsetof(HostOutput, hostReserved0) == 0x004);
HOST_INTERFACE_PIN(offsetof(HostOutput, globalData) == 0x028);
HOST_INTERFACE_PIN(offsetof(HostOutput, paramCount) == 0x030);
HOST_INTERFACE_PIN(offsetof(HostOutput, hostReserved1) == 0x034);
HOST_INTERFACE_PIN(offsetof(HostOutput, flags) == 0x060);
HOST_INTERFACE_PIN(offsetof(HostOutput, message) == 0x064);
HOST_INTERFACE_PIN(offsetof(HostOutput, flags2) == 0x190);
HOST_INTERFACE_PIN(offsetof(HostOutput, hostReserved2) == 0x194);

#undef HOST_INTERFACE_ENUM
#undef HOST_INTERFACE_PIN
