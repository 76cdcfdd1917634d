/* BrokenModule.c: a small well-formed effect module in C that commits one
 * fault, picked at build time with BROKEN_FAULT, for the validator to find.
 *
 * Without a fault it is "Invert": it keeps a string table behind a
 * global-data handle, takes its slider's name from the table, and defines
 * five controls: Strength (a slider, 0 to 100), Method (a popup), Alpha (a
 * checkbox, "Keep Alpha"), Split (a point) and Feather (a slider, 0 to 32
 * pixels at full resolution). Each render inverts the colours right of the
 * point's x, ramping in over the feather's width, mixed with the input by
 * the strength, in the way the popup picks: Iterate (the host's iterate
 * with a pixel function), Darken (the host's fill, then blend), Copy (the
 * host's copy, in two bands) or Loops (its own loops over the pixels). It
 * makes transparent pixels opaque, and says so at setup. The faults:
 *
 *   1 write past a record   render writes the byte after the output
 *                           ImageBuffer record
 *   2 missing release       global release neither closes the string table
 *                           nor disposes of the global handle
 *   3 crash on unknown      a command it does not know reads HostInput
 *   4 unbounded name copy   the slider's name is copied from the host's
 *                           text with copyText, whatever its length
 *   5 leak                  every render makes a handle it never disposes of
 *   6 padding write         render writes the padding after a row's pixels
 *   7 ignored failure       render reports success when its pixel service
 *                           fails
 *   8 exit in render        render calls exit(0)
 *   9 closes and loops      render closes every file descriptor, then loops
 *  10 loops                 render never returns
 *  11 constructor crash     a load-time constructor writes through null
 *  12 divides by the width  render divides by the output's width
 *  13 unwritten heap        a pixel comes from a malloc'd row never written
 *  14 unwritten handle      a pixel comes from a handle field never written
 *  15 thread during render  a thread of its own calls the host, joined
 *                           before render returns
 *  16 thread after render   a thread of its own calls the host after render
 *                           returned
 *  17 order-dependent       the pixel function keeps the last pixel in its
 *                           context and mixes it into the next
 *  18 shared scratch        render goes through one static buffer for every
 *                           render
 *  19 fewer controls        the second parameter definition leaves one out
 *  20 unknown command code  a command it does not know returns a code
 *  21 unwritten stack       a pixel comes from a local array never written
 *  22 double dispose        global release disposes of its handle twice
 *  23 wrong paramCount      paramCount leaves out the input layer
 *  24 unterminated name     the checkbox's name fills its field, no zero
 *  25 stack frame           render stages the frame in an array on its stack
 *  26 row recursion         render recurses once per row, a row on the stack
 *                           at each level
 *  27 packed stride         Loops steps rows by rowBytes / 4 whole pixels
 *  28 point unclamped       render reads the layer's pixel under the point,
 *                           wherever the point lies
 *  29 distance unscaled     the feather is not scaled by the resolution
 *  30 point scaled          the point is scaled by the resolution again
 *  31 last choice fails     the popup's last choice returns a code
 *  32 stale record          render keeps the first render's strength record
 *                           and reads it at every later render
 *  33 cache by address      render keeps its last output by the input's
 *                           address and hands it back for the same address
 *  34 every 256th           every 256th render is one level off
 *  35 assigns flags         setup assigns flags2 instead of adding its bit
 *  36 visible unflagged     setup does not say its output can be visible
 *                           where the layer is transparent
 *  37 chdir at setup        global setup moves the working directory to /
 *  38 rounding mode         render leaves the rounding mode toward zero
 *  39 ignores SIGTERM       global setup ignores SIGTERM
 *  40 umask at load         a load-time constructor sets the umask
 *  41 throws                render lets a C++ exception escape
 *  42 256 MiB scratch       every render touches 256 MiB of scratch
 *  43 1 GiB scratch         every render touches 1 GiB of scratch
 *  44 slow                  every render takes a tenth of a second, and is
 *                           otherwise right
 *  45 deadlock              render waits for a lock it already holds
 *  46 wrong id              the popup's id is 7, not its index
 *  47 about fails           About writes its text and returns code 7
 *  48 third render crashes  the third render of the process writes through
 *                           null
 *  49 exit at load          a load-time constructor calls exit(0)
 */

#if BROKEN_FAULT == 9 || BROKEN_FAULT == 37 || BROKEN_FAULT == 39
#define _DEFAULT_SOURCE
#endif

#include <HostInterface.h>

#if BROKEN_FAULT == 8 || BROKEN_FAULT == 13 || BROKEN_FAULT == 42 || BROKEN_FAULT == 43 \
    || BROKEN_FAULT == 49
#include <stdlib.h>
#endif
#if BROKEN_FAULT == 9 || BROKEN_FAULT == 37
#include <unistd.h>
#endif
#if BROKEN_FAULT == 38
#include <fenv.h>
#endif
#if BROKEN_FAULT == 39
#include <signal.h>
#endif
#if BROKEN_FAULT == 40
#include <sys/stat.h>
#endif
#if BROKEN_FAULT == 41
/* BrokenThrow.cpp: throws a C++ exception through this C code. */
void BrokenThrow(void);
#endif
#if BROKEN_FAULT == 15 || BROKEN_FAULT == 16 || BROKEN_FAULT == 45
#include <pthread.h>
#endif
#if BROKEN_FAULT == 15 || BROKEN_FAULT == 16 || BROKEN_FAULT == 44
#include <time.h>
#endif

#ifndef BROKEN_FAULT
#define BROKEN_FAULT 0
#endif

#define BROKEN_EXPORT __attribute__((visibility("default")))

enum {
    ParamStrength = 1,
    ParamMethod   = 2,
    ParamAlpha    = 3,
    ParamSplit    = 4,
    ParamFeather  = 5,
    ParamTotal    = 6, /* the input layer and five controls */
};

enum { MethodIterate = 1, MethodDarken = 2, MethodCopy = 3, MethodLoops = 4 };

static const StringRecord kRecords[] = {
    {"$$$/Broken/Name=Strength", 0, 0, 0},
    {0, ~(uint64_t)0, ~(uint64_t)0, 0},
};
static const StringTableDescriptor kTable = {"Broken", 2, 0, kRecords, 0};

typedef struct Globals {
    void* tableRef;
    Pixel8 tint; /* never written: only fault 14 reads it */
} Globals;

/* What a render's pixels need. */
typedef struct Settings {
    int32_t strength; /* 0 to 100 */
    int32_t split;    /* columns left of it stay as they are */
    int32_t feather;  /* columns over which the inversion ramps in */
    int32_t keepAlpha;
    Pixel8 last; /* fault 17 only */
    Pixel8 key;  /* fault 28 only */
} Settings;

#if BROKEN_FAULT == 11
__attribute__((constructor)) static void
CrashOnLoad(void)
{
    volatile int* volatile nowhere = 0;
    *nowhere = 1;
}
#elif BROKEN_FAULT == 40
__attribute__((constructor)) static void
UmaskOnLoad(void)
{
    umask(077);
}
#elif BROKEN_FAULT == 49
__attribute__((constructor)) static void
ExitOnLoad(void)
{
    exit(0);
}
#endif

static Globals*
GlobalsOf(Handle h)
{
    return h != 0 && *h != 0 ? (Globals*)*h : 0;
}

static ErrorCode
Setup(HostInput* in, HostOutput* out)
{
    void* ref      = (void*)&kTable;
    ErrorCode code = in->stringOpen(&ref, StringTableOpenCode);
    if (code != ErrNone)
        return code;
    Handle h = in->utilities->newHandle(sizeof(Globals));
    if (h == 0) {
        in->stringClose(&ref);
        return ErrOutOfMemory;
    }
    ((Globals*)*h)->tableRef = ref;
    out->globalData          = h;
    /* Its renders make every pixel opaque unless alpha is kept. */
#if BROKEN_FAULT == 35
    out->flags2 = OutFlag2VisibleOverTransparent;
#elif BROKEN_FAULT != 36
    out->flags2 |= OutFlag2VisibleOverTransparent;
#endif
#if BROKEN_FAULT == 37
    if (chdir("/") != 0)
        return 1;
#elif BROKEN_FAULT == 39
    signal(SIGTERM, SIG_IGN);
#endif
    return ErrNone;
}

static ErrorCode
Release(HostInput* in, HostOutput* out)
{
#if BROKEN_FAULT == 2
    (void)in;
    (void)out;
    return ErrNone;
#else
    Globals* g = GlobalsOf(in->globalData);
    if (g == 0)
        return ErrNone;
    in->stringClose(&g->tableRef);
    in->utilities->disposeHandle(in->globalData);
#if BROKEN_FAULT == 22
    in->utilities->disposeHandle(in->globalData);
#endif
    in->globalData  = 0;
    out->globalData = 0;
    return ErrNone;
#endif
}

static ErrorCode
Define(HostInput* in, HostOutput* out)
{
#if BROKEN_FAULT == 19
    static int definitions = 0;
    int total = ++definitions == 1 ? ParamTotal : ParamTotal - 1;
#else
    int total = ParamTotal;
#endif
    ParamRecord d = {0};
    d.id   = ParamStrength;
    d.kind = KindFixedSlider;
    Globals* g       = GlobalsOf(in->globalData);
    const char* name = g != 0 ? in->stringGet(g->tableRef, 0, 0, 0) : 0;
    if (name == 0)
        name = "Strength";
#if BROKEN_FAULT == 4
    in->utilities->copyText(d.name, name);
#else
    char bounded[ParamNameCapacity];
    int i = 0;
    for (; i < ParamNameCapacity - 1 && name[i] != '\0'; ++i)
        bounded[i] = name[i];
    bounded[i] = '\0';
    in->utilities->copyText(d.name, bounded);
#endif
    d.u.slider.allowedMaximum = 100 << 16;
    d.u.slider.sliderMaximum  = 100 << 16;
    d.u.slider.defaultValue   = 100 << 16;
    d.u.slider.value          = 100 << 16;
    ErrorCode code = in->addParam(in->effectRef, -1, &d);
    if (code != ErrNone)
        return code;

    ParamRecord m = {0};
#if BROKEN_FAULT == 46
    m.id   = 7;
#else
    m.id   = ParamMethod;
#endif
    m.kind = KindPopup;
    in->utilities->copyText(m.name, "Method");
    m.u.popup.value         = MethodIterate;
    m.u.popup.choiceCount   = 4;
    m.u.popup.defaultChoice = MethodIterate;
    m.u.popup.choices       = "Iterate|Darken|Copy|Loops";
    if ((code = in->addParam(in->effectRef, -1, &m)) != ErrNone)
        return code;

    ParamRecord a = {0};
    a.id   = ParamAlpha;
    a.kind = KindCheckbox;
#if BROKEN_FAULT == 24
    for (int k = 0; k < ParamNameCapacity; ++k)
        a.name[k] = 'A';
#else
    in->utilities->copyText(a.name, "Alpha");
#endif
    a.u.checkbox.label = "Keep Alpha";
    if ((code = in->addParam(in->effectRef, -1, &a)) != ErrNone)
        return code;

    ParamRecord p = {0};
    p.id   = ParamSplit;
    p.kind = KindPoint;
    in->utilities->copyText(p.name, "Split");
    if ((code = in->addParam(in->effectRef, -1, &p)) != ErrNone)
        return code;

    if (total == ParamTotal) {
        ParamRecord f = {0};
        f.id   = ParamFeather;
        f.kind = KindFixedSlider;
        in->utilities->copyText(f.name, "Feather");
        f.u.slider.allowedMaximum = 32 << 16;
        f.u.slider.sliderMaximum  = 32 << 16;
        if ((code = in->addParam(in->effectRef, -1, &f)) != ErrNone)
            return code;
    }
#if BROKEN_FAULT == 23
    out->paramCount = total - 1;
#else
    out->paramCount = total;
#endif
    return ErrNone;
}

/* The inverted pixel, mixed with the source by the strength, ramping in
 * over the feather's columns. */
static Pixel8
Invert(const Settings* s, int32_t x, Pixel8 p)
{
    Pixel8 q = p;
    if (x >= s->split) {
        int32_t in       = x - s->split + 1;
        int32_t strength = s->feather > in ? s->strength * in / s->feather : s->strength;
        q.red   = (uint8_t)(p.red + ((255 - 2 * p.red) * strength) / 100);
        q.green = (uint8_t)(p.green + ((255 - 2 * p.green) * strength) / 100);
        q.blue  = (uint8_t)(p.blue + ((255 - 2 * p.blue) * strength) / 100);
    }
#if BROKEN_FAULT == 28
    q.red = (uint8_t)((q.red + s->key.red) / 2);
#endif
    if (!s->keepAlpha)
        q.alpha = 255;
    return q;
}

static ErrorCode
InvertPixel(void* context, int32_t x, int32_t y, const Pixel8* source, Pixel8* destination)
{
    (void)y;
#if BROKEN_FAULT == 17
    Settings* s = (Settings*)context;
    Pixel8 p    = Invert(s, x, *source);
    Pixel8 mix  = p;
    mix.red     = (uint8_t)((p.red + s->last.red) / 2);
    s->last     = p;
    *destination = mix;
#else
    *destination = Invert((const Settings*)context, x, *source);
#endif
    return ErrNone;
}

static Pixel8*
PixelOf(const ImageBuffer* b, int32_t x, int32_t y)
{
#if BROKEN_FAULT == 27
    return (Pixel8*)b->data + (ptrdiff_t)y * (b->rowBytes / 4) + x;
#else
    return (Pixel8*)(b->data + (ptrdiff_t)y * b->rowBytes + (ptrdiff_t)x * 4);
#endif
}

#if BROKEN_FAULT == 26
/* Inverts row `y` and the rows below it, one level of recursion a row. */
static void
InvertRows(const Settings* s, const ImageBuffer* input, ImageBuffer* output, int32_t y)
{
    if (y >= output->height)
        return;
    Pixel8 row[output->width];
    for (int32_t x = 0; x < output->width; ++x)
        row[x] = Invert(s, x, *PixelOf(input, x, y));
    InvertRows(s, input, output, y + 1);
    for (int32_t x = 0; x < output->width; ++x)
        *PixelOf(output, x, y) = row[x];
}
#endif

#if BROKEN_FAULT == 15 || BROKEN_FAULT == 16
static SquareRootProc g_squareRoot;

static void*
CallsTheHost(void* unused)
{
    (void)unused;
#if BROKEN_FAULT == 16
    struct timespec nap = {0, 10 * 1000 * 1000};
    nanosleep(&nap, 0);
#endif
    volatile double r = g_squareRoot(2.0);
    (void)r;
    return 0;
}
#endif

#if BROKEN_FAULT == 18
/* One buffer for every render, of whichever frame. */
static Pixel8 g_scratch[4 * 1024 * 1024];
#endif

static ErrorCode
Render(HostInput* in, ParamRecord** params, ImageBuffer* output)
{
    const ImageBuffer* input = &params[0]->u.layer;
    Settings s;
#if BROKEN_FAULT == 32
    static const ParamRecord* first = 0;
    if (first == 0)
        first = params[ParamStrength];
    s.strength = first->u.slider.value >> 16;
#else
    s.strength  = params[ParamStrength]->u.slider.value >> 16;
#endif
    s.keepAlpha = params[ParamAlpha]->u.checkbox.value != 0;
    /* The point is in pixels of the layer as handed; the feather is in
       pixels of the full resolution, scaled here by the host's factor. */
    int64_t num = in->downsampleXNum, den = in->downsampleXDen != 0 ? in->downsampleXDen : 1;
    (void)num;
    (void)den;
#if BROKEN_FAULT == 30
    s.split = (int32_t)(((int64_t)params[ParamSplit]->u.point.x * num / den) >> 16);
#else
    s.split = params[ParamSplit]->u.point.x >> 16;
#endif
#if BROKEN_FAULT == 29
    s.feather = params[ParamFeather]->u.slider.value >> 16;
#else
    s.feather = (int32_t)(((int64_t)params[ParamFeather]->u.slider.value * num / den) >> 16);
#endif
    s.last      = (Pixel8){0, 0, 0, 0};
    s.key       = (Pixel8){0, 0, 0, 0};
    int32_t method = params[ParamMethod]->u.popup.value;
#if BROKEN_FAULT == 28
    if (input->width > 0 && input->height > 0)
        s.key = *PixelOf(input, s.split, params[ParamSplit]->u.point.y >> 16);
#endif
#if BROKEN_FAULT == 31
    if (method == MethodLoops)
        return 13;
#endif
#if BROKEN_FAULT == 34
    static unsigned renders = 0;
    int glitch              = ++renders % 256 == 0;
#endif
#if BROKEN_FAULT == 33
    /* The last output, by the input's address. */
    static const uint8_t* lastInput = 0;
    static Pixel8 lastOutput[64 * 48];
    int64_t pixels = (int64_t)output->width * output->height;
    if (lastInput == input->data && pixels <= 64 * 48 && pixels > 0) {
        for (int32_t y = 0; y < output->height; ++y)
            for (int32_t x = 0; x < output->width; ++x)
                *PixelOf(output, x, y) = lastOutput[y * output->width + x];
        return ErrNone;
    }
#endif
#if BROKEN_FAULT == 48
    static int renders = 0;
    if (++renders == 3) {
        volatile int* volatile nowhere = 0;
        *nowhere = 1;
    }
#endif
#if BROKEN_FAULT == 44
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, 0);
#elif BROKEN_FAULT == 45
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&lock);
    pthread_mutex_lock(&lock);
#endif
#if BROKEN_FAULT == 38
    fesetround(FE_TOWARDZERO);
#elif BROKEN_FAULT == 41
    if (output->width > 0)
        BrokenThrow();
#elif BROKEN_FAULT == 42 || BROKEN_FAULT == 43
    {
        size_t scratch = (size_t)(BROKEN_FAULT == 42 ? 256 : 1024) << 20;
        volatile uint8_t* block = (volatile uint8_t*)malloc(scratch);
        if (block == 0)
            return ErrOutOfMemory;
        /* Every page, through a volatile pointer: no compiler may leave it
           out. */
        for (size_t at = 0; at < scratch; at += 4096)
            block[at] = 1;
        free((void*)block);
    }
#endif
#if BROKEN_FAULT == 25
    if (output->width > 0 && output->height > 0) {
        /* The whole frame, staged on the stack. */
        Pixel8 staged[(size_t)output->width * (size_t)output->height];
        for (int32_t y = 0; y < output->height; ++y)
            for (int32_t x = 0; x < output->width; ++x)
                staged[(size_t)y * output->width + x] = Invert(&s, x, *PixelOf(input, x, y));
        for (int32_t y = 0; y < output->height; ++y)
            for (int32_t x = 0; x < output->width; ++x)
                *PixelOf(output, x, y) = staged[(size_t)y * output->width + x];
        return ErrNone;
    }
#elif BROKEN_FAULT == 26
    if (output->width > 0 && output->height > 0) {
        InvertRows(&s, input, output, 0);
        return ErrNone;
    }
#endif

#if BROKEN_FAULT == 1
    ((uint8_t*)output)[sizeof(ImageBuffer)] ^= 0x01;
#elif BROKEN_FAULT == 5
    if (in->utilities->newHandle(64) == 0)
        return ErrOutOfMemory;
#elif BROKEN_FAULT == 6
    int32_t stride = output->rowBytes < 0 ? -output->rowBytes : output->rowBytes;
    uint8_t* lowest = output->rowBytes < 0
                          ? output->data + (ptrdiff_t)(output->height - 1) * output->rowBytes
                          : output->data;
    if (stride > 4 * output->width && output->height > 1)
        lowest[4 * output->width] ^= 0x01;
#elif BROKEN_FAULT == 8
    exit(0);
#elif BROKEN_FAULT == 9
    for (int fd = 0; fd < 4096; ++fd)
        close(fd);
    for (volatile int forever = 1; forever;) {
    }
#elif BROKEN_FAULT == 10
    for (volatile int forever = 1; forever;) {
    }
#elif BROKEN_FAULT == 12
    /* A step across the frame, per pixel of width. */
    volatile int32_t step = 65536 / output->width;
    (void)step;
#elif BROKEN_FAULT == 15 || BROKEN_FAULT == 16
    g_squareRoot = in->utilities->squareRoot;
    pthread_t thread;
    if (pthread_create(&thread, 0, CallsTheHost, 0) == 0) {
#if BROKEN_FAULT == 15
        pthread_join(thread, 0);
#else
        pthread_detach(thread);
#endif
    }
#endif

#if BROKEN_FAULT == 18
    if ((int64_t)output->width * output->height <= 4 * 1024 * 1024) {
        for (int32_t y = 0; y < output->height; ++y)
            for (int32_t x = 0; x < output->width; ++x)
                g_scratch[(int64_t)y * output->width + x] = *PixelOf(input, x, y);
        for (int32_t y = 0; y < output->height; ++y)
            for (int32_t x = 0; x < output->width; ++x)
                *PixelOf(output, x, y) = Invert(&s, x, g_scratch[(int64_t)y * output->width + x]);
        return ErrNone;
    }
#endif

    ErrorCode code = ErrNone;
    switch (method) {
    case MethodDarken: {
        Pixel8 black = {255, 0, 0, 0};
        code         = in->utilities->fill(in->effectRef, &black, 0, output);
        if (code != ErrNone)
            break;
        Fixed16 keep = (Fixed16)(((int64_t)(100 - s.strength) << 16) / 100);
        code         = in->utilities->blend(in->effectRef, output, input, keep, output);
        break;
    }
    case MethodCopy: {
        /* In two bands, through the host's areas. */
        int32_t half    = output->height / 2;
        HostArea top    = {0, 0, output->width, half};
        HostArea bottom = {0, half, output->width, output->height};
        code = in->utilities->copy(in->effectRef, input, output, &top, &top);
        if (code == ErrNone)
            code = in->utilities->copy(in->effectRef, input, output, &bottom, &bottom);
        break;
    }
    case MethodLoops:
        for (int32_t y = 0; y < output->height; ++y)
            for (int32_t x = 0; x < output->width; ++x)
                *PixelOf(output, x, y) = Invert(&s, x, *PixelOf(input, x, y));
        break;
    default:
        code = in->utilities->iterate(in, 0, output->height, input, 0, &s, InvertPixel, output);
        break;
    }
#if BROKEN_FAULT == 7
    (void)code;
    code = ErrNone;
#endif
    if (code != ErrNone || output->width <= 0 || output->height <= 0)
        return code;

#if BROKEN_FAULT == 13
    {
        Pixel8* row = (Pixel8*)malloc((size_t)output->width * sizeof(Pixel8));
        if (row == 0)
            return ErrOutOfMemory;
        for (int32_t x = 1; x < output->width; ++x)
            row[x] = *PixelOf(output, x, 0);
        for (int32_t x = 0; x < output->width; ++x)
            *PixelOf(output, x, 0) = row[x];
        free(row);
    }
#elif BROKEN_FAULT == 14
    *PixelOf(output, 0, 0) = GlobalsOf(in->globalData)->tint;
#elif BROKEN_FAULT == 21
    {
        volatile Pixel8 row[64];
        int32_t n = output->width < 64 ? output->width : 64;
        for (int32_t x = 1; x < n; ++x)
            row[x] = *PixelOf(output, x, 0);
        for (int32_t x = 0; x < n; ++x)
            *PixelOf(output, x, 0) = row[x];
    }
#elif BROKEN_FAULT == 34
    if (glitch)
        PixelOf(output, 0, 0)->red ^= 1;
#elif BROKEN_FAULT == 33
    if ((int64_t)output->width * output->height <= 64 * 48) {
        lastInput = input->data;
        for (int32_t y = 0; y < output->height; ++y)
            for (int32_t x = 0; x < output->width; ++x)
                lastOutput[y * output->width + x] = *PixelOf(output, x, y);
    }
#endif
    return ErrNone;
}

BROKEN_EXPORT ErrorCode
FilterMain(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord** params,
           ImageBuffer* output)
{
    switch (command) {
    case CmdAbout:
        in->utilities->formatText(out->message, "Broken %ld.%ld", 1, 0);
        return BROKEN_FAULT == 47 ? 7 : ErrNone;
    case CmdGlobalInit: return Setup(in, out);
    case CmdGlobalRelease: return Release(in, out);
    case CmdDefineParams: return Define(in, out);
    case CmdRender: return Render(in, params, output);
    default:
#if BROKEN_FAULT == 3
        return in->effectRef != 0 ? ErrNone : 1;
#elif BROKEN_FAULT == 20
        return 31;
#else
        return ErrNone;
#endif
    }
}

BROKEN_EXPORT int32_t
PluginDataEntryFunction(void* hostRef, RegisterCallback callback)
{
    return callback(hostRef, "$$$/Broken/Name=Broken", "Broken", "$$$/Broken/Category=Tests",
                    "FilterMain", RegCodeEffectKind, RegCodeFirst, RegCodeSecond, 0);
}
