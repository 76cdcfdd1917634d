// ArrayArguments.cpp: checking an array and reading its layout.

#include "ArrayArguments.h"

#include <utility>

namespace py = pybind11;

namespace tintpick::python {

namespace {

// The dtypes taken, in this machine's byte order; made once, with the GIL
// held, and kept for the life of the process.
const std::vector<std::pair<py::dtype, ArraySample>>&
Dtypes()
{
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
    return s + (a.ndim() == 1 ? ",)" : ")");
}



ArrayLayout
LayoutOf(py::handle object, const char* what)
{
    if (!py::isinstance<py::array>(object))
        throw py::type_error(std::string(what) + " must be a NumPy array; got "
                             + std::string(py::str(py::type::handle_of(object).attr("__name__"))));
    py::array a = py::reinterpret_borrow<py::array>(object);
    ArrayLayout layout;
    bool typed = false;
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
    if (layout.height < 1 || layout.width < 1 || layout.height > kMaxSide || layout.width > kMaxSide)
        throw py::value_error(std::string(what) + " has shape " + ShapeText(a)
                              + "; a picture has 1 to 65535 pixels on a side");
    layout.data         = static_cast<std::byte*>(const_cast<void*>(a.data()));
    layout.rowStride    = a.strides(0);
    layout.pixelStride  = a.strides(1);
    layout.sampleStride = a.ndim() == 3 ? a.strides(2) : 0;
    return layout;
}



std::vector<std::string>
InputWarnings(const InputCounts& counts)
{
    std::vector<std::string> warnings;
    if (counts.clipped > 0)
        warnings.push_back(std::to_string(counts.clipped)
                           + " pixels hold values outside 0..1, clipped to 0..1");
    if (counts.notANumber > 0)
        warnings.push_back(std::to_string(counts.notANumber)
                           + " pixels hold NaN (not a number), taken as 0");
    if (counts.infinite > 0)
        warnings.push_back(std::to_string(counts.infinite)
                           + " pixels hold infinities, taken as 1 (+inf) or 0 (-inf)");
    return warnings;
}

}  // namespace tintpick::python
