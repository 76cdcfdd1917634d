// BrokenThrow.cpp: the C++ half of the broken module's fault 41, an
// exception thrown from a render that nothing in the module catches.

#include <stdexcept>

extern "C" void
BrokenThrow()
{
    throw std::runtime_error("the frame could not be inverted");
}
