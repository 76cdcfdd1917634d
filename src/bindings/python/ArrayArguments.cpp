// ArrayArguments.cpp: checking an array and reading its layout.

#include "ArrayArguments.h"

#include "render/Renderer.h"

#include <algorithm>
#include <utility>

namespace py = pybind11;

namespace tintpick::python {

namespace {

// The dtypes taken, in this machine's byte order; made once, with the GIL
// held, and kept for the life of the process.
const std::vector<std::pair<py::dtype, ArraySample>>&
Dtypes()
{
    // The vector is never deleted, so no dtype reference is dropped after the interpreter has shut
    // down.
    static auto* dtypes = new std::vector<std::pair<py::dtype, ArraySample>> {
        {py::dtype("uint8"), ArraySample::UInt8},     {py::dtype("uint16"), ArraySample::UInt16},
        {py::dtype("float16"), ArraySample::Half},    {py::dtype("float32"), ArraySample::Float},
        {py::dtype("float64"), ArraySample::Double},
    };
    return *dtypes;
}

}  // namespace



std::string
ShapeText(const py::array& a)
{
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i)
            s += ", ";
        s += std::to_string(a.shape(i));
    }
    // One axis gets a trailing comma, as Python prints a tuple: (5,) but (2, 3). Host::render also
    // compares these texts to tell whether out and pixels have equal shapes, so different shapes
    // must never give the same text.
    return s + (a.ndim() == 1 ? ",)" : ")");
}



// Checks kind, dtype, shape and size in that order, then reads the layout. The result points into
// the array's memory without holding a reference, so the caller keeps the array alive while using
// it.
ArrayLayout
LayoutOf(py::handle object, const char* what)
{
    if (!py::isinstance<py::array>(object))
        throw py::type_error(std::string(what) + " must be a NumPy array; got "
                             + std::string(py::str(py::type::handle_of(object).attr("__name__"))));
    py::array a = py::reinterpret_borrow<py::array>(object);
    ArrayLayout layout;
    bool typed = false;
    // The byte order is part of the comparison: on a little-endian machine a big-endian uint16
    // array matches no entry and is refused.
    for (const auto& [dtype, sample] : Dtypes())
        if (a.dtype().equal(dtype)) {
            layout.type = sample;
            typed       = true;
            break;
        }
    if (!typed)
        throw py::type_error(std::string(what) + " has dtype " + std::string(py::str(a.dtype()))
                             + "; expected uint8, uint16, float16, float32 or float64 in this "
                               "machine's byte order");
    bool shaped = a.ndim() == 2 || (a.ndim() == 3 && a.shape(2) >= 1 && a.shape(2) <= 4);
    if (!shaped)
        throw py::value_error(std::string(what) + " has shape " + ShapeText(a)
                              + "; expected (H, W, 4) RGBA, (H, W, 3) RGB, (H, W, 2) grey and "
                                "alpha, or (H, W) or (H, W, 1) grey");
    layout.height   = a.shape(0);
    layout.width    = a.shape(1);
    layout.channels = a.ndim() == 2 ? 1 : int(a.shape(2));
    // This bound lets Host::render narrow both sides to int32_t, and keeps width * height * 4 far
    // inside 64 bits.
    if (layout.height < 1 || layout.width < 1 || layout.height > kMaxSide || layout.width > kMaxSide)
        throw py::value_error(std::string(what) + " has shape " + ShapeText(a)
                              + "; a picture has 1 to 65535 pixels on a side");
    // The const is cast away because one layout type serves input and output; writability is not
    // checked here but by the caller, for out.
    layout.data         = static_cast<std::byte*>(const_cast<void*>(a.data()));
    layout.rowStride    = a.strides(0);
    layout.pixelStride  = a.strides(1);
    layout.sampleStride = a.ndim() == 3 ? a.strides(2) : 0;
    return layout;
}



ByteSpan
SpanOf(const ArrayLayout& a)
{
    // Offsets from sample (0, 0, 0); high starts one sample in because the end is exclusive. For 2
    // rows of 3 RGBA uint8 pixels with strides -12, 4 and 1, low is -12 and high 1 + 8 + 3 = 12:
    // 24 bytes.
    int64_t low = 0, high = int64_t(ArraySampleSize(a.type));
    auto extend = [&](int64_t count, int64_t stride) {
        if (count > 1)
            (stride < 0 ? low : high) += (count - 1) * stride;
    };
    extend(a.height, a.rowStride);
    extend(a.width, a.pixelStride);
    extend(a.channels, a.sampleStride);
    return {a.data + low, a.data + high};
}



std::vector<size_t>
FramesOverwrittenByOthers(const std::vector<ArrayLayout>& in, const std::vector<ArrayLayout>& out)
{
    const size_t count = in.size();
    std::vector<ByteSpan> into(count);
    ByteSpan all {nullptr, nullptr};
    for (size_t t = 0; t < count; ++t) {
        into[t] = SpanOf(out[t]);
        all.first = t == 0 ? into[t].first : std::min(all.first, into[t].first);
        all.last  = t == 0 ? into[t].last : std::max(all.last, into[t].last);
    }
    // The output frames in the order of their bytes; when they lie apart
    // (as any batch of frames one after another does), those an input frame
    // meets are one run of that order, found by bisection.
    std::vector<size_t> order(count);
    for (size_t t = 0; t < count; ++t)
        order[t] = t;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return into[a].first < into[b].first; });
    bool apart = true;
    // With the order sorted by first byte, comparing neighbours is enough to prove all spans
    // disjoint. Ends are exclusive, so frames that touch count as apart.
    for (size_t i = 1; i < count && apart; ++i)
        apart = into[order[i - 1]].last <= into[order[i]].first;
    // Frames that interleave (a batch stacked along another axis) are not
    // told apart by their spans: only out = in itself, frame for frame, is
    // known to be safe among them.
    bool same = true;
    for (size_t t = 0; t < count && same; ++t)
        same = in[t].data == out[t].data && in[t].rowStride == out[t].rowStride
               && in[t].pixelStride == out[t].pixelStride
               && in[t].sampleStride == out[t].sampleStride;
    std::vector<size_t> overwritten;
    for (size_t u = 0; u < count; ++u) {
        ByteSpan from = SpanOf(in[u]);
        if (!from.meets(all))
            continue;
        // The answer when output spans overlap: every input frame that meets them is listed,
        // unless out is in itself.
        bool others = !same;
        if (apart) {
            // Disjoint sorted spans have ascending ends too, which both bisections need. For three
            // frames with out = pixels[::-1], input 0 meets output 2 and input 2 meets output 0,
            // so both are listed; input 1 meets only its own output and is not.
            auto begin = std::partition_point(order.begin(), order.end(),
                                              [&](size_t t) { return into[t].last <= from.first; });
            auto end   = std::partition_point(begin, order.end(),
                                              [&](size_t t) { return into[t].first < from.last; });
            others     = end - begin > 1 || (end - begin == 1 && *begin != u);
        }
        if (others)
            overwritten.push_back(u);
    }
    return overwritten;
}



std::vector<std::string>
InputWarnings(const InputCounts& counts)
{
    return OddSampleNotes({counts.clipped, counts.notANumber, counts.infinite});
}

}  // namespace tintpick::python
