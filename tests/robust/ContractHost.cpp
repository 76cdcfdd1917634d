// ContractHost.cpp: Tintpick's own checks on each call and after each
// command, over the kit's checking host.

#include "ContractHost.h"

#include "Tintpick.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace robust {

namespace {

// Set by run() for the length of one command and put back afterwards. Being per thread, it is null
// on a thread that is running no command, and a service called there skips all the checks below.
thread_local ContractHost* t_current = nullptr;

constexpr uint32_t kVersion  = 0x80E00;
// Splits the render paths. A blend control at or above this must take the copy path, one below it
// fill or iterate, and the blend service is for values strictly between 0 and this.
constexpr Fixed16 kFullBlend = 0xFFFF;
constexpr char kStartupFailure[] = "Tintpick could not be initialized.";

// The kit's services, the same for every host: a call on a thread with no
// command of ours goes straight to them.
UtilityTable g_kit {};
// These four services sit in the input record instead of the utility table, so g_kit does not
// cover them and each needs its own saved pointer.
AddParamProc g_kitAddParam       = nullptr;
StringOpenProc g_kitStringOpen   = nullptr;
StringGetProc g_kitStringGet     = nullptr;
StringCloseProc g_kitStringClose = nullptr;

// The module's own texts, what it falls back to where the string service
// gives none or it holds no string table: the defaults of its eight
// localized strings.
const char* const kDefaultTexts[8] = {
    ("Tintpick, v%ld.%ld#{cr}#{cr}Copyright #{copy} 2026-{{*CopyYear*}} Vantor."
     "#{cr}#{cr}Colorize a layer with color sampled from the layer.#{lf}"),
    "Sample Point",
    "Sample Radius",
    "Average Pixel Colors",
    "Skip Empty|All|All Premultiplied|Including Alpha",
    " ",
    "Maintain Original Alpha",
    "Blend With Original",
};

// Kinds and name texts of definitions 1 to 5.
constexpr int32_t kDefinitionKind[6] = {0, KindPoint, KindFixedSlider, KindPopup,
                                        KindCheckbox, KindFixedSlider};
// Indexed by definition id, giving the string index of its name. Ids start at 1, so entry 0 is
// only a filler. The gaps are the two texts that are not names: definition 3 has its name at 3 and
// its choices at 4, definition 4 its name at 5 and its label at 6.
constexpr int32_t kNameText[6] = {-1, 1, 2, 3, 5, 7};
constexpr int32_t kChoicesText = 4;
constexpr int32_t kLabelText   = 6;

// Compares the four bytes as one word. Going through memcpy keeps this valid for pixels at any
// alignment.
inline bool
SamePixel(const Pixel8& a, const Pixel8& b)
{
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

// True for UTF-8 bytes of the form 10xxxxxx, those that may not begin a character. In the pair
// 0xC3 0xA9, the first masks to 0xC0 and is a lead byte, the second masks to 0x80 and is a
// continuation.
bool
IsContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Whether `format` is one the About text may be formatted with: "%ld" twice
// and "%%" are its only conversions, and the result fits the message area
// with its zero.
bool
AboutFormatFits(const char* format)
{
    int conversions = 0;
    // Counts characters of the formatted result, not of the format. "v%ld.%ld" is eight characters
    // long but gives n = 4, for "v1.0".
    size_t n        = 0;
    for (const char* p = format; *p != '\0'; ++p, ++n) {
        // A lone '%' at the end falls through to the false return: p[1] is then the closing zero,
        // so p[2] is not read.
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            ++p;
        } else if (p[1] == 'l' && p[2] == 'd') {
            ++conversions;
            p += 2;  // "1" or "0": one character
        } else {
            return false;
        }
    }
    // The extra one is for the closing zero, so a result of exactly HostMessageCapacity characters
    // is refused.
    return conversions == 2 && n + 1 <= HostMessageCapacity;
}

// The colour a render must fill with, as far as the mode settles it.
bool
FillColourFits(int32_t mode, const Pixel8& colour)
{
    // Outside modes 1 to 4 nothing is sampled, so the colour is fixed to the last bit. Within them
    // the sampled colour cannot be foretold here, and only its alpha is held: 255 in modes 1 to 3,
    // free in mode 4.
    if (mode < 1 || mode > 4)
        return SamePixel(colour, Pixel8 {255, 0, 0, 0});
    return mode == 4 || colour.alpha == 255;
}

}  // namespace



// ---------------------------------------------------------------------------
// The services. Each logs itself through enter(), checks what Tintpick must
// do, and hands the call on to the kit's service, which checks what any
// module must do, answers as `decide` says and does the host's work.

struct Services {
    // Static, so that their addresses fit the plain function pointers of the host's records. They
    // have no object of their own and find their state through ContractHost::Current().
    static hostkit::ServiceType<AddParamProc> AddParam;
    static hostkit::ServiceType<StringOpenProc> StringOpen;
    static hostkit::ServiceType<StringGetProc> StringGet;
    static hostkit::ServiceType<StringCloseProc> StringClose;
    static hostkit::ServiceType<BlendProc> Blend;
    static hostkit::ServiceType<CopyProc> Copy;
    static hostkit::ServiceType<FillProc> Fill;
    static hostkit::ServiceType<IterateProc> Iterate;
    static hostkit::ServiceType<NewHandleProc> NewHandle;
    static hostkit::ServiceType<DisposeHandleProc> DisposeHandle;
    static hostkit::ServiceType<SquareRootProc> SquareRoot;
    static hostkit::ServiceType<FormatTextProc> FormatText;
    static hostkit::ServiceType<CopyTextProc> CopyText;

    // The module's pixel function, called through this to check each pixel
    // it makes.
    struct PixelCheck {
        // Iterate() builds one of these on its stack and passes it as the context in place of the
        // module's. `fill` is a copy of the colour taken before the first pixel, against which
        // later changes to the module's context show up. `reported` limits a run to one violation.
        ContractHost* host;
        void* context;
        PixelFunction function;
        Pixel8 fill;
        int32_t mode;
        bool reported;
    };
    static ErrorCode CheckedPixel(void* check, int32_t x, int32_t y, const Pixel8* source,
                                  Pixel8* destination);

    static const ImageBuffer* Layer(ContractHost* host)
    {
        // The address of the layer inside the kit's input parameter record. The render services
        // compare it by pointer, so an equal copy of the layer made by the module does not pass.
        return &host->m_host->record(ParamInput)->u.layer;
    }
};



// Checks one definition against the order and state left by earlier calls: ids must arrive as 1 to
// 5, and each needs a copyText into its own name field since the last addParam.
ErrorCode
Services::AddParam(void* effectRef, int32_t index, ParamRecord* definition)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kitAddParam(effectRef, index, definition);
    // enter() has already reported a refused call. It goes no further, so it changes nothing in
    // the kit, and the success code keeps it from counting as a failing service.
    if (!host->enter(Service::AddParam))
        return ErrNone;
    if (index != -1)
        host->violation("addParam was handed index %d, not -1", index);
    // With no record there is nothing of Tintpick's to check, and the code below reads its fields.
    // The kit decides what to answer.
    if (definition == nullptr)
        return g_kitAddParam(effectRef, index, definition);
    int32_t id = host->m_nextParamId;
    // The id test has to come first: it ends the chain for an id above 5, which would read past
    // the six entries of kDefinitionKind.
    if (definition->id != id || id > 5)
        host->violation("definition %d arrived with id %d", id, definition->id);
    else if (definition->kind != kDefinitionKind[id])
        host->violation("definition %d arrived with kind %d", id, definition->kind);
    // The name is compared only when the services really write. Otherwise copyText may have left
    // the field untouched, and its contents say nothing about the module.
    if (!host->m_pendingNameSet)
        host->violation("definition %d was added without its name copied", id);
    else if (host->m_pendingNameField != definition->name)
        host->violation("definition %d: copyText wrote the name elsewhere than its name field", id);
    else if (host->m_options.servicesWrite
             && std::strncmp(definition->name, host->m_pendingName.c_str(), 32) != 0)
        host->violation("definition %d: the name changed after it was copied", id);
    // Used up here even if the checks above or the kit's call fail, so the next definition needs a
    // copyText of its own.
    host->m_pendingNameSet = false;
    // The choices and the label reach the host as stringGet returned them.
    if (id == 3 || id == 4) {
        int32_t text     = id == 3 ? kChoicesText : kLabelText;
        const char* seen = id == 3 ? definition->u.popup.choices : definition->u.checkbox.label;
        const char* want = host->m_returned[text];
        // A text from the string service must come through as the same pointer. Where the service
        // gave none, the module uses its own default, whose address is unknown here, so the
        // characters are compared instead.
        if (want != nullptr ? seen != want
                            : (seen == nullptr || std::strcmp(kDefaultTexts[text], seen) != 0))
            host->violation("definition %d: its text is not the one the string service gave", id);
    }
    ErrorCode code = g_kitAddParam(effectRef, index, definition);
    if (code != ErrNone) {
        host->failed(code);
        return code;
    }
    // Moves on only after a success. Five good definitions therefore leave 6, the value
    // checkOutcome() looks for.
    ++host->m_nextParamId;
    return ErrNone;
}



ErrorCode
Services::StringOpen(void** tableRef, int32_t code)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kitStringOpen(tableRef, code);
    if (!host->enter(Service::StringOpen))
        return ErrNone;
    // Read before the kit's call, because the same slot is both input and output: it arrives
    // holding the descriptor and afterwards holds the reference to the open table.
    const auto* d = tableRef != nullptr ? static_cast<const StringTableDescriptor*>(*tableRef) : nullptr;
    if (d != nullptr && (d->identifier == nullptr || std::strcmp(d->identifier, "ZORV_Tintpick") != 0
                         || d->recordCount != 9))
        host->violation("stringOpen was not handed the module's string-table descriptor");
    ErrorCode result = g_kitStringOpen(tableRef, code);
    if (result == ErrNone) {
        host->m_tableOpened = *tableRef;
        return ErrNone;
    }
    // A failed open can still leave a reference behind. It is kept because the module must close
    // it when it is not null, which both StringClose() and checkSequence() check.
    host->m_openFailed       = true;
    host->m_leftByFailedOpen = *tableRef;
    host->failed(result);
    return result;
}



const char*
Services::StringGet(void* tableRef, int32_t index, int32_t a, int32_t b)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kitStringGet(tableRef, index, a, b);
    if (!host->enter(Service::StringGet))
        return "";
    // Noted in the entry that enter() has just added, so that the sequence checks can tell which
    // text was asked for. This comes before the range test, so a bad index is logged too.
    host->calls.back().stringIndex = index;
    // m_asked and m_returned have eight entries, so other indices go to the kit before either is
    // touched.
    if (index < 0 || index > 7)
        return g_kitStringGet(tableRef, index, a, b);
    if (host->m_asked[index])
        host->violation("stringGet was asked for index %d twice in one command", index);
    host->m_asked[index]    = true;
    const char* text        = g_kitStringGet(tableRef, index, a, b);
    // The pointer itself is kept, null included. AddParam(), FormatText() and CopyText() later use
    // it to tell whether the module should have used this text or its default.
    host->m_returned[index] = text;
    return text;
}



void
Services::StringClose(void** tableRef)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kitStringClose(tableRef);
    if (!host->enter(Service::StringClose))
        return;
    if (tableRef == nullptr) {
        host->violation("stringClose was handed no reference");
        return;
    }
    // The module must close a copy of the reference, not the one inside its global block. That the
    // block's own copy was cleared is checked in DisposeHandle().
    if (host->m_session->isHandleBlock(tableRef))
        host->violation("stringClose was handed the global block itself");
    // Taken before the kit's call, which gets the address of the slot and may change it.
    void* ref = *tableRef;
    if (host->m_command == CmdGlobalInit && host->m_openFailed
        && (ref != host->m_leftByFailedOpen || ref == nullptr))
        host->violation("stringClose after a failed stringOpen was handed %p, "
                        "not the non-null %p that stringOpen left",
                        ref, host->m_leftByFailedOpen);
    g_kitStringClose(tableRef);
}



ErrorCode
Services::Blend(void* effectRef, const ImageBuffer* first, const ImageBuffer* second,
                Fixed16 ratio, ImageBuffer* destination)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kit.blend(effectRef, first, second, ratio, destination);
    if (!host->enter(Service::Blend))
        return ErrNone;
    // The roles matter and not just the pair: the output, already filled, comes first and the
    // original layer second.
    if (first != host->m_host->outputBuffer() || second != Layer(host))
        host->violation("blend was not handed the output and the input layer as its sources");
    // The end points are ruled out because other paths cover them: at 0 the filled output is
    // already the result, and at full blend the layer is copied.
    if (ratio != host->m_controls.blend || ratio <= 0 || ratio >= kFullBlend)
        host->violation("blend was handed ratio 0x%x with the control at 0x%x", ratio,
                        host->m_controls.blend);
    if (!host->m_pixelServiceDone || host->m_blendDone)
        host->violation("blend was called without a fill or iterate before it, or twice");
    // Set before the kit's call, so that a blend which fails still counts as reached.
    // checkRenderSequence() relies on this to expect the blend in a failed render.
    host->m_blendDone = true;
    ErrorCode code    = g_kit.blend(effectRef, first, second, ratio, destination);
    if (code != ErrNone)
        host->failed(code);
    return code;
}



ErrorCode
Services::Copy(void* effectRef, const ImageBuffer* source, ImageBuffer* destination,
               const HostArea* sourceArea, const HostArea* destinationArea)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kit.copy(effectRef, source, destination, sourceArea, destinationArea);
    if (!host->enter(Service::Copy))
        return ErrNone;
    if (source != Layer(host))
        host->violation("copy was not handed the input layer as its source");
    if (sourceArea != nullptr || destinationArea != nullptr)
        host->violation("copy was handed an area");
    // Copying the layer unchanged is right only when the original is blended in fully. In that
    // case it must also be the first pixel service of the render.
    if (host->m_controls.blend < kFullBlend)
        host->violation("copy was called with the blend at 0x%x", host->m_controls.blend);
    if (host->m_pixelServiceDone)
        host->violation("copy was called after another pixel service");
    // Set whatever the kit answers: a second pixel service is wrong after a failed one too, and
    // squareRoot must not be called from here on.
    host->m_pixelServiceDone = true;
    ErrorCode code           = g_kit.copy(effectRef, source, destination, sourceArea, destinationArea);
    if (code != ErrNone)
        host->failed(code);
    return code;
}



ErrorCode
Services::Fill(void* effectRef, const Pixel8* colour, const HostArea* area,
               ImageBuffer* destination)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kit.fill(effectRef, colour, area, destination);
    if (!host->enter(Service::Fill))
        return ErrNone;
    if (colour == nullptr)
        return g_kit.fill(effectRef, colour, area, destination);
    if (area != nullptr)
        host->violation("fill was handed an area");
    // Fill writes one colour everywhere, alpha included, so it suits only a render that neither
    // keeps the source's alpha nor copies the layer. With maintained alpha, iterate is needed.
    if (host->m_controls.blend >= kFullBlend || host->m_controls.maintainAlpha != 0)
        host->violation("fill was called with blend 0x%x and maintained alpha %d",
                        host->m_controls.blend, host->m_controls.maintainAlpha);
    if (host->m_pixelServiceDone)
        host->violation("fill was called after another pixel service");
    host->m_pixelServiceDone = true;
    Pixel8 c                 = *colour;
    if (!FillColourFits(host->m_controls.mode, c))
        host->violation("fill colour (%d, %d, %d, %d) does not suit mode %d", c.alpha, c.red,
                        c.green, c.blue, host->m_controls.mode);
    ErrorCode code = g_kit.fill(effectRef, colour, area, destination);
    if (code != ErrNone)
        host->failed(code);
    return code;
}



// Runs the module's function with the module's own context, then compares the pixel it made with
// the one worked out here. The module's return code goes back to the kit unchanged, reported or
// not.
ErrorCode
Services::CheckedPixel(void* check, int32_t x, int32_t y, const Pixel8* source, Pixel8* destination)
{
    auto* c        = static_cast<PixelCheck*>(check);
    ErrorCode code = c->function(c->context, x, y, source, destination);
    if (c->reported)
        return code;
    Pixel8 want = c->fill;
    // Colour comes from the fill and alpha from the source, except in the mode that includes
    // alpha, where the two are multiplied. The added 1 keeps full alpha exact: source 255 with
    // fill alpha 128 gives 256 * 128 >> 8 = 128, and source 127 gives 128 * 128 >> 8 = 64.
    want.alpha  = c->mode != ModeIncludingAlpha ? source->alpha
                  : source->alpha == 0          ? 0
                                                : static_cast<uint8_t>(((source->alpha + 1u) * c->fill.alpha) >> 8);
    if (code != ErrNone || !SamePixel(*static_cast<const Pixel8*>(c->context), c->fill)
        || !SamePixel(*destination, want)) {
        c->host->violation("the pixel function at (%d, %d) returned %d, changed its context or made "
                           "(%d, %d, %d, %d)",
                           x, y, code, destination->alpha, destination->red, destination->green,
                           destination->blue);
        // One report is enough, since a wrong function would otherwise fail again at each pixel
        // and flood the list.
        c->reported = true;
    }
    return code;
}



// Checks the arguments, then puts CheckedPixel() between the kit and the module's function, so
// that the kit still chooses the order of the pixels while each result is checked.
ErrorCode
Services::Iterate(HostInput* in, int32_t progressBase, int32_t progressFinal,
                  const ImageBuffer* source, const HostArea* area, void* context,
                  PixelFunction function, ImageBuffer* destination)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kit.iterate(in, progressBase, progressFinal, source, area, context, function,
                             destination);
    if (!host->enter(Service::Iterate))
        return ErrNone;
    const RenderControls& k = host->m_controls;
    int32_t height          = host->m_host->layer().buffer.height;
    if (destination != host->m_host->outputBuffer() || source != Layer(host))
        host->violation("iterate was not handed the input layer and the output buffer");
    if (area != nullptr)
        host->violation("iterate was handed an area");
    // The final progress is expected as the low 16 bits of the height read as signed. A height of
    // 600 stays 600, but 40000 becomes 40000 - 65536 = -25536.
    if (progressBase != 0 || progressFinal != static_cast<int16_t>(static_cast<uint16_t>(height)))
        host->violation("iterate was handed progress %d to %d for a layer %d high", progressBase,
                        progressFinal, height);
    if (k.blend >= kFullBlend || k.maintainAlpha == 0)
        host->violation("iterate was called with blend 0x%x and maintained alpha %d", k.blend,
                        k.maintainAlpha);
    if (host->m_pixelServiceDone)
        host->violation("iterate was called after another pixel service");
    host->m_pixelServiceDone = true;
    // Stops short of the kit, because both pointers are used right away: the context is read just
    // below, and CheckedPixel() would call the function.
    if (context == nullptr || function == nullptr) {
        host->violation("iterate was handed no context or no function");
        return ErrNone;
    }
    PixelCheck check {host, context, function, {}, k.mode, false};
    // Takes the first four bytes of the module's context to be its fill colour. The module must
    // therefore keep the colour at the start of whatever it passes.
    std::memcpy(&check.fill, context, 4);
    if (!FillColourFits(k.mode, check.fill))
        host->violation("iterate's fill colour (%d, %d, %d, %d) does not suit mode %d",
                        check.fill.alpha, check.fill.red, check.fill.green, check.fill.blue, k.mode);
    // `check` lives in this stack frame, so the kit must be done with it when the call returns.
    ErrorCode code = g_kit.iterate(in, progressBase, progressFinal, source, area, &check,
                                   CheckedPixel, destination);
    if (code != ErrNone)
        host->failed(code);
    return code;
}



Handle
Services::NewHandle(uint64_t size)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kit.newHandle(size);
    if (!host->enter(Service::NewHandle))
        return nullptr;
    // The block holds just the string-table reference, which checkOutcome() compares with the one
    // stringOpen left.
    if (size != 8)
        host->violation("newHandle was asked for %llu bytes, not 8",
                        static_cast<unsigned long long>(size));
    Handle handle = g_kit.newHandle(size);
    // The service has no error code of its own, so a null handle is recorded as out of memory.
    // That is then the code the command must return.
    if (handle == nullptr) {
        host->failed(ErrOutOfMemory);
        return nullptr;
    }
    host->m_handleMade = handle;
    return handle;
}



void
Services::DisposeHandle(Handle handle)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kit.disposeHandle(handle);
    if (!host->enter(Service::DisposeHandle))
        return;
    // Whether the handle is live and its master unchanged is the kit's to
    // check.
    if (host->m_session->isLiveHandle(handle) && host->m_session->isHandleBlock(*handle)
        && *static_cast<const uint64_t*>(*handle) != 0)
        host->violation("disposeHandle: the block's table reference was not cleared");
    g_kit.disposeHandle(handle);
}



// Accepts only squared distances that lie within the disc of the current controls. The limit comes
// from run(), which widens the squared radius by a hair so that rounding in the module's sum does
// not count against it.
double
Services::SquareRoot(double value)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kit.squareRoot(value);
    if (!host->enter(Service::SquareRoot))
        return 0;
    ++host->m_squareRoots;
    if (!std::isfinite(value) || value < 0 || !(value < host->m_discLimit))
        host->violation("squareRoot was handed %.17g with the disc's radius at %.17g", value,
                        EffectiveRadius(host->m_controls));
    // Sampling has to be over before any pixel service runs.
    if (host->m_pixelServiceDone)
        host->violation("squareRoot was called after the output was written");
    return g_kit.squareRoot(value);
}



void
Services::FormatText(char* destination, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ContractHost* host = ContractHost::Current();
    if (host == nullptr) {
        // Variable arguments cannot be passed on to another variadic function, so the kit's list
        // form is used here and below instead of g_kit.formatText. Each way out must end the list.
        hostkit::FormatTextList(destination, format, args);
        va_end(args);
        return;
    }
    if (!host->enter(Service::FormatText)) {
        va_end(args);
        return;
    }
    if (destination != host->m_out->message)
        host->violation("formatText was not handed the message area");
    // Checked before any argument is read: with a format that does not take two values, reading
    // two below would be undefined.
    if (format == nullptr || !AboutFormatFits(format)) {
        host->violation("formatText was handed a format that does not take two %%ld "
                        "or does not fit the message area");
        va_end(args);
        return;
    }
    // A localized text that fits must be the one used; one that does not,
    // or a null one, gives way to the module's own.
    const char* localized = host->m_returned[0];
    std::string want = localized != nullptr && AboutFormatFits(localized)
                           ? std::string(localized)
                           : kDefaultTexts[0];
    if (want != format)
        host->violation("formatText was handed \"%s\", not \"%s\"", format, want.c_str());
    va_list values;
    // Reading values uses up the list, so the version is read from a copy and `args` stays at its
    // start for the formatting.
    va_copy(values, args);
    int major = va_arg(values, int);
    int minor = va_arg(values, int);
    va_end(values);
    if (major != 1 || minor != 0)
        host->violation("formatText was handed the version %d.%d", major, minor);
    // Formats only into the real message area, whose size the check above assumed. Any other
    // destination has been reported and is left unwritten.
    if (destination == host->m_out->message)
        hostkit::FormatTextList(destination, format, args);
    va_end(args);
}



// Serves two commands with different rules: at start-up it may carry only the failure text, while
// in parameter definition it carries the name of the definition that m_nextParamId says is due.
void
Services::CopyText(char* destination, const char* source)
{
    ContractHost* host = ContractHost::Current();
    if (host == nullptr)
        return g_kit.copyText(destination, source);
    if (!host->enter(Service::CopyText))
        return;
    if (destination == nullptr || source == nullptr) {
        host->violation("copyText was handed a null text");
        return;
    }
    size_t length = std::strlen(source);
    if (host->m_command == CmdGlobalInit) {
        if (destination != host->m_out->message || std::strcmp(source, kStartupFailure) != 0) {
            host->violation("copyText at start-up was not the failure message into the message area");
            return;
        }
    } else {
        // A name: the text the string service gave (or the default), cut to
        // the last character boundary that leaves room for the zero.
        int32_t id = host->m_nextParamId;
        // Also guards the read of kNameText, which ends at definition 5.
        if (id > 5) {
            host->violation("copyText after the last definition");
            return;
        }
        if (host->m_pendingNameSet)
            host->violation("definition %d: copyText called twice", id);
        int32_t index   = kNameText[id];
        std::string full = host->m_returned[index] != nullptr ? host->m_returned[index]
                                                              : kDefaultTexts[index];
        // Returns before the kit's call, which would write the name and its zero past the end of
        // the field.
        if (length >= ParamNameCapacity) {
            host->violation("definition %d: a name of %zu bytes would overrun the name field", id,
                            length);
            return;
        }
        bool prefix = full.compare(0, length, source) == 0;
        bool whole  = prefix && length == full.size();
        // A shortened name is accepted only if the full one does not fit, and only if the first
        // byte left out begins a character, so that none is split.
        bool cut    = prefix && length < full.size() && full.size() >= ParamNameCapacity
                   && (length == 0 || !IsContinuation(full[length]));
        // The cut must also be the longest possible: each later length that would still fit must
        // fall inside a character. If the last two bytes before ParamNameCapacity form one
        // character, cutting just before it passes, but cutting one byte earlier fails, because
        // the character's lead byte is a boundary that also fits.
        for (size_t i = length + 1; cut && i < ParamNameCapacity; ++i)
            cut = IsContinuation(full[i]);
        if (!whole && !cut)
            host->violation("definition %d: name \"%s\" is not \"%s\" or its cut", id, source,
                            full.c_str());
        // Left for AddParam(). The text is copied and not just pointed at, so that a later change
        // to the field can be seen.
        host->m_pendingNameSet   = true;
        host->m_pendingNameField = destination;
        host->m_pendingName      = source;
    }
    g_kit.copyText(destination, source);
}



// ---------------------------------------------------------------------------
// The host

ContractHost*
ContractHost::Current()
{
    return t_current;
}



void
ContractHost::violation(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // Text beyond the buffer is cut off, not overrun.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_session->violation("command " + std::to_string(m_command) + ": " + text);
}



std::vector<std::string>
ContractHost::violations() const
{
    return m_session->violations();
}



ContractHost::ContractHost(FilterMainProc filterMain, FrameShape layer, FrameShape output,
                           Options options)
    : m_options(options),
      m_emptyHandle(std::make_unique<void*>(nullptr))
{
    hostkit::HostOptions kit;
    kit.seed = options.patternSeed;
    // The records are held to Tintpick's own fields here, more narrowly
    // than the kit holds any module.
    kit.watchRecords     = false;
    kit.servicesWrite    = options.servicesWrite;
    kit.abortOnViolation = options.abortOnViolation;
    kit.iterateOrder     = options.iterateBackwards ? hostkit::IterateOrder::Backwards
                                                    : hostkit::IterateOrder::Rows;
    // The callback holds this object's address, so the host must stay where it is for as long as
    // the session lives.
    kit.decide           = [this](const hostkit::CallInfo& c) { return decideFor(c); };
    // This host keeps the addresses of the kit's records, and the module's
    // process state is not its business.
    kit.freshRecords   = false;
    kit.watchProcess   = false;
    kit.measureRenders = false;
    m_session            = std::make_unique<hostkit::CheckingSession>(filterMain, kit);
    // The host knows the module's five controls: a render needs no
    // parameter definition first.
    std::vector<ParamRecord> definitions(5);
    // Only id and kind are filled in; the rest stays zero, and the values come from setControls().
    for (int32_t i = 0; i < 5; ++i) {
        std::memset(&definitions[i], 0, sizeof(ParamRecord));
        definitions[i].id   = i + 1;
        definitions[i].kind = kDefinitionKind[i + 1];
    }
    m_session->setDefinitions(std::move(definitions));
    m_host = std::make_unique<hostkit::CommandHost>(*m_session, layer, output);
    m_host->placeRenderRecords();
    m_in  = m_host->input();
    m_out = m_host->hostOutput();
    // Needs m_in and the utility table in place, and must come before any command, or the module
    // would reach the kit's services unchecked.
    installServices();
    setControls(m_controls);
}



// Does not release the module's global data or look for leaks. A test that wants either has to
// call finish() first.
ContractHost::~ContractHost() = default;



// Saves the kit's pointers before overwriting them. The other way round, each service would save
// itself and call itself without end.
void
ContractHost::installServices()
{
    UtilityTable* table = m_host->utilities();
    g_kit               = *table;
    g_kitAddParam       = m_in->addParam;
    g_kitStringOpen     = m_in->stringOpen;
    g_kitStringGet      = m_in->stringGet;
    g_kitStringClose    = m_in->stringClose;
    table->blend         = Services::Blend;
    table->copy          = Services::Copy;
    table->fill          = Services::Fill;
    table->iterate       = Services::Iterate;
    table->newHandle     = Services::NewHandle;
    table->disposeHandle = Services::DisposeHandle;
    table->squareRoot    = Services::SquareRoot;
    table->formatText    = Services::FormatText;
    table->copyText      = Services::CopyText;
    m_in->addParam       = Services::AddParam;
    m_in->stringOpen     = Services::StringOpen;
    m_in->stringGet      = Services::StringGet;
    m_in->stringClose    = Services::StringClose;
}



void
ContractHost::setControls(const RenderControls& controls)
{
    m_controls = controls;
    // One setting per control, in the order of the definitions.
    m_host->setControls({{controls.x, controls.y},
                         {controls.radius, 0},
                         {controls.mode, 0},
                         {controls.maintainAlpha, 0},
                         {controls.blend, 0}});
    m_host->setDownsample(controls.downsampleXNum, controls.downsampleXDen);
}



// The radius control is 16.16 fixed point and is scaled by the horizontal downsampling. A control
// of 655360 is 10.0; at 1/2 it gives 0.5 * 10 + 0.8 = 5.8. A zero denominator counts as no
// scaling, and the result is never below 0.5.
double
EffectiveRadius(const RenderControls& k)
{
    double factor = k.downsampleXDen == 0 ? 1.0
                                          : static_cast<double>(k.downsampleXNum)
                                                / static_cast<double>(k.downsampleXDen);
    double r = factor * (static_cast<double>(k.radius) / 65536.0) + 0.8;
    return r < 0.5 ? 0.5 : r;
}



// Lists the bytes a command may change, given its result; checkOutcome() reports changes outside
// them. A failed start-up may touch only the flags and the message, and a render nothing in these
// records.
std::vector<ContractHost::Range>
ContractHost::allowedWrites(EffectCommand command, ErrorCode result) const
{
    switch (command) {
    case CmdGlobalInit:
        if (result == ErrNone)
            return {{&m_out->version, 4}, {&m_out->globalData, 8}, {&m_out->flags2, 4},
                    {&m_in->globalData, 8}};
        return {{&m_out->flags, 4}, {m_out->message, HostMessageCapacity}};
    case CmdAbout: return {{m_out->message, HostMessageCapacity}};
    case CmdDefineParams:
        if (result == ErrNone)
            return {{&m_out->paramCount, 4}};
        return {};
    case CmdGlobalRelease:
        // Reads m_globals as it was before the command, so this must be called before
        // checkOutcome() clears it.
        if (m_globals != nullptr)
            return {{&m_out->globalData, 8}, {&m_in->globalData, 8}};
        return {};
    default: return {};
    }
}



// Logs the call first and judges it second, so refused calls appear in the sequence too and
// calls.back() is valid in each service. A false result means the service must do nothing more.
bool
ContractHost::enter(Service s)
{
    calls.push_back(Call {s});
    // After the first failure a command must make no further calls. Start-up is the exception,
    // since it still has to close its table and set its message.
    if (m_commandFailed
        && !(m_command == CmdGlobalInit && (s == Service::StringClose || s == Service::CopyText))) {
        violation("%s was called after a service had failed", ServiceName(s));
        return false;
    }
    bool allowed = false;
    switch (m_command) {
    case CmdAbout: allowed = s == Service::StringGet || s == Service::FormatText; break;
    case CmdGlobalInit:
        allowed = s == Service::StringOpen || s == Service::NewHandle
                  || (m_commandFailed && (s == Service::StringClose || s == Service::CopyText));
        break;
    case CmdGlobalRelease:
        allowed = s == Service::StringClose || s == Service::DisposeHandle;
        break;
    case CmdDefineParams:
        allowed = s == Service::StringGet || s == Service::CopyText || s == Service::AddParam;
        break;
    case CmdRender:
        allowed = s == Service::SquareRoot || s == Service::Fill || s == Service::Copy
                  || s == Service::Blend || s == Service::Iterate;
        break;
    default: break;
    }
    if (!allowed) {
        violation("%s is no service of this command", ServiceName(s));
        return false;
    }
    return true;
}



// Marks the call just logged, and keeps only the first code for the command. Failures during the
// clean-up that follows do not change what the module has to return.
void
ContractHost::failed(ErrorCode code)
{
    calls.back().failed = true;
    calls.back().code   = code;
    if (!m_commandFailed) {
        m_commandFailed = true;
        m_firstCode     = code;
    }
}



hostkit::Decision
ContractHost::decideFor(const hostkit::CallInfo& call)
{
    if (!decide)
        return {};
    // The service has already gone through enter(), so the last log entry is the call being
    // decided and size() - 1 is its position, from 0.
    return decide(CallInfo {call.service, calls.size() - 1, call.stringIndex});
}



// Runs one command: resets the state kept per command, makes this host current for the services,
// lets the kit call the module, then checks the outcome. m_globals is left alone, since it carries
// the module's data from one command to the next.
ErrorCode
ContractHost::run(EffectCommand command, NoGlobals noGlobals)
{
    // A second start-up would replace m_globals, and the first handle could then no longer be
    // released.
    if (command == CmdGlobalInit && m_globals != nullptr) {
        violation("harness: global initialisation sent while the module holds global data");
        return ErrNone;
    }
    setControls(m_controls);
    if (!m_layerCounted) {
        // Before the kit makes the layer read-only at the first command.
        m_layerCounted          = true;
        const GuardedFrame& lay = m_host->layer();
        for (int32_t y = 0; lay.buffer.width > 0 && y < lay.buffer.height; ++y)
            for (int32_t x = 0; x < lay.buffer.width; ++x)
                m_layerOpaquePixels += lay.at(x, y)->alpha != 0;
    }

    calls.clear();
    if (command == CmdRender) {
        double r    = EffectiveRadius(m_controls);
        // For r = 5.8 the limit is 33.64 and a tiny margin above it.
        m_discLimit = r * r * (1 + 1e-12);
        // The module calls squareRoot once for each position of its disc
        // it weighs: room for them all in the log at once.
        if (r < 1024) {
            // With r = 5.8 the side is 2 * 6 + 1 = 13, so 169 positions. In mode 1 the layer's own
            // pixel count is a second bound: a 10 by 10 layer brings it down to 100. The 8 added
            // leaves room for the other calls.
            double side         = 2 * std::trunc(r + 1) + 1;
            const ImageBuffer& l = m_host->layer().buffer;
            double positions    = m_controls.mode == 1 ? std::min(side * side, double(l.width) * l.height)
                                                       : side * side;
            calls.reserve(static_cast<size_t>(positions) + 8);
        }
    }
    m_command          = command;
    m_commandFailed    = false;
    m_firstCode        = ErrNone;
    m_leftByFailedOpen = nullptr;
    m_openFailed       = false;
    m_handleMade       = nullptr;
    m_tableOpened      = nullptr;
    m_pendingNameSet   = false;
    m_pendingNameField = nullptr;
    m_nextParamId      = 1;
    m_squareRoots      = 0;
    m_pixelServiceDone = false;
    m_blendDone        = false;
    for (int i = 0; i < 8; ++i) {
        m_returned[i] = nullptr;
        m_asked[i]    = false;
    }
    // The module must add its flags to those already there, so the values from before the command
    // are needed for the comparison.
    m_oldFlags  = m_out->flags;
    m_oldFlags2 = m_out->flags2;

    // Kept and restored instead of set to null, so that a run inside another host's run on the
    // same thread gives the outer one its place back.
    ContractHost* previous = t_current;
    t_current              = this;
    ErrorCode result = m_host->run(command, noGlobals == NoGlobals::EmptyHandle ? m_emptyHandle.get()
                                                                                 : nullptr);
    checkOutcome(command, result);
    t_current = previous;
    return result;
}



// Compares result, memory and state with what the logged services call for. m_globals still
// describes the time before the command until the end, where start-up sets it and release clears
// it; the write and sequence checks depend on that.
void
ContractHost::checkOutcome(EffectCommand command, ErrorCode result)
{
    ErrorCode expected = m_commandFailed ? m_firstCode : ErrNone;
    if (result != expected)
        violation("returned %d; the first failing service gave %d", result, expected);
    for (const hostkit::ByteChange& c : m_host->arena().changes(allowedWrites(command, result), 4))
        violation("command %d wrote %s (0x%02x, was 0x%02x)", command, c.where.c_str(), c.now, c.was);
    if (*m_emptyHandle != nullptr)
        violation("the module wrote through the host's empty handle");
    checkSequence(command);

    if (command == CmdGlobalInit) {
        if (result == ErrNone) {
            // The null test comes first because the next branch reads through the handle to
            // compare the block's contents.
            if (m_handleMade == nullptr || m_in->globalData != m_handleMade
                || m_out->globalData != m_handleMade)
                violation("a successful start-up did not store its new handle in both records");
            else if (std::memcmp(*m_handleMade, &m_tableOpened, sizeof m_tableOpened) != 0)
                violation("the global block does not hold the table reference stringOpen left");
            if (m_out->version != kVersion || m_out->flags2 != (m_oldFlags2 | OutFlag2VisibleOverTransparent))
                violation("a successful start-up left version 0x%x and flags2 0x%x", m_out->version,
                          m_out->flags2);
            m_globals = m_handleMade;
        } else {
            // newHandle is the last service of start-up that can fail, so a start-up that got its
            // handle has no reason to fail.
            if (m_handleMade != nullptr)
                violation("a failed start-up kept the handle it was given");
            if (m_out->flags != (m_oldFlags | OutFlagErrorMessage))
                violation("a failed start-up left flags 0x%x", m_out->flags);
            if (m_tableOpened != nullptr && m_session->isOpenTable(m_tableOpened))
                violation("a failed start-up left its string table open");
        }
    } else if (command == CmdGlobalRelease && m_globals != nullptr) {
        if (m_in->globalData != nullptr || m_out->globalData != nullptr)
            violation("release left the global-data fields set");
        // Asks the kit about the old address without reading through it, as the handle should be
        // gone by now.
        if (m_session->isLiveHandle(m_globals))
            violation("release did not dispose of the global handle");
        m_globals = nullptr;
    } else if (command == CmdDefineParams && result == ErrNone) {
        if (m_out->paramCount != ParamCount || m_nextParamId != 6)
            violation("parameter definition ended with paramCount %d after %d definitions",
                      m_out->paramCount, m_nextParamId - 1);
    }
}



// Builds the one list of calls that fits the command, its failures and whether global data is
// held, and requires the log to match it exactly. Calls without a string index are expected to
// carry -1.
void
ContractHost::checkSequence(EffectCommand command)
{
    if (command == CmdDefineParams)
        return checkDefineParamsSequence();
    if (command == CmdRender)
        return checkRenderSequence();
    std::vector<std::pair<Service, int32_t>> want;
    bool held = m_globals != nullptr;
    switch (command) {
    case CmdGlobalInit:
        want.push_back({Service::StringOpen, -1});
        if (!m_openFailed)
            want.push_back({Service::NewHandle, -1});
        if (m_commandFailed) {
            // If open fails and leaves null, the list is stringOpen, copyText. If newHandle fails,
            // it is stringOpen, newHandle, stringClose, copyText, since the table did open.
            if (m_openFailed ? m_leftByFailedOpen != nullptr : m_tableOpened != nullptr)
                want.push_back({Service::StringClose, -1});
            want.push_back({Service::CopyText, -1});
        }
        break;
    case CmdAbout:
        if (held)
            want.push_back({Service::StringGet, 0});
        want.push_back({Service::FormatText, -1});
        break;
    case CmdGlobalRelease:
        if (held) {
            want.push_back({Service::StringClose, -1});
            want.push_back({Service::DisposeHandle, -1});
        }
        break;
    default: break;
    }
    bool same = want.size() == calls.size();
    for (size_t i = 0; same && i < want.size(); ++i)
        same = calls[i].service == want[i].first && calls[i].stringIndex == want[i].second;
    if (!same) {
        std::string seen;
        for (const Call& c : calls)
            seen += std::string(ServiceName(c.service)) + " ";
        violation("the service calls were: %s", seen.c_str());
    }
}



// With global data held, each name is fetched, copied and added, with one more fetch in
// definitions 3 and 4: 17 calls in all. Without it there is no table to ask, and only the 10
// copies and additions remain.
void
ContractHost::checkDefineParamsSequence()
{
    std::vector<std::pair<Service, int32_t>> want;
    bool held = m_globals != nullptr;
    for (int32_t id = 1; id <= 5; ++id) {
        if (held)
            want.push_back({Service::StringGet, kNameText[id]});
        want.push_back({Service::CopyText, -1});
        if (held && id == 3)
            want.push_back({Service::StringGet, kChoicesText});
        if (held && id == 4)
            want.push_back({Service::StringGet, kLabelText});
        want.push_back({Service::AddParam, -1});
        // The call at this position is the addParam just expected. If it failed, the module must
        // stop there, and so does the list.
        if (want.size() <= calls.size() && calls[want.size() - 1].failed)
            break;
    }
    bool same = want.size() == calls.size();
    for (size_t i = 0; same && i < want.size(); ++i)
        same = calls[i].service == want[i].first && calls[i].stringIndex == want[i].second;
    if (!same)
        violation("parameter definition made %zu service calls out of the order of the "
                  "definitions (%zu expected)", calls.size(), want.size());
}



// Leaves out the squareRoot calls, whose number depends on the disc and the layer, and compares
// the order of the rest. The square roots are only held to bounds afterwards.
void
ContractHost::checkRenderSequence()
{
    const RenderControls& k = m_controls;
    std::vector<Service> pixelCalls;
    for (const Call& c : calls)
        if (c.service != Service::SquareRoot)
            pixelCalls.push_back(c.service);
    std::vector<Service> want;
    if (k.blend >= kFullBlend) {
        want = {Service::Copy};
    } else {
        want = {k.maintainAlpha != 0 ? Service::Iterate : Service::Fill};
        // A blend of 0 ends after the fill or iterate. In a failed render the blend belongs in the
        // list only if it was reached: a failing fill gives just fill, a failing blend gives fill,
        // blend.
        if (!m_commandFailed && k.blend > 0)
            want.push_back(Service::Blend);
        if (m_commandFailed && m_blendDone)
            want.push_back(Service::Blend);
    }
    if (pixelCalls != want)
        violation("the render's pixel services were not those of its path (%zu calls, %zu expected)",
                  pixelCalls.size(), want.size());
    bool sampled = k.blend < kFullBlend && k.mode >= 1 && k.mode <= 4;
    if (!sampled && m_squareRoots != 0)
        violation("%llu squareRoot calls on a path that samples nothing",
                  static_cast<unsigned long long>(m_squareRoots));
    // In this mode transparent pixels must be passed over before their distance is worked out, so
    // the layer's count of other pixels is an upper bound.
    if (k.mode == ModeSkipEmpty && m_squareRoots > m_layerOpaquePixels)
        violation("%llu squareRoot calls for a layer of %zu pixels that are not transparent",
                  static_cast<unsigned long long>(m_squareRoots), m_layerOpaquePixels);
}



// Sends the release if the module still holds global data, then looks for leaks. The order
// matters, as data still held would count as one. Calling it again sends no second release,
// because the first one clears m_globals.
void
ContractHost::finish()
{
    if (m_globals != nullptr) {
        // The test's own decisions are set aside so that a failure it injects cannot strike the
        // clean-up, and put back afterwards.
        auto saved = std::move(decide);
        decide     = nullptr;
        run(CmdGlobalRelease);
        decide = std::move(saved);
    }
    if (size_t left = m_session->liveHandles(); left != 0)
        violation("%zu handles made by newHandle were never disposed of", left);
    if (size_t left = m_session->openTables(); left != 0)
        violation("%zu string tables were left open", left);
}

}  // namespace robust
