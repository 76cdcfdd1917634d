// BoundedText.cpp

#include "refhost/BoundedText.h"

#include <cstring>

namespace refhost {

// Copies a module's text into an owned string; strnlen stops at the limit, so no byte beyond it is
// read.
BoundedText
ReadBoundedText(const char* p, std::size_t limit)
{
    BoundedText result;
    if (p == nullptr)
        return result;
    std::size_t length = strnlen(p, limit);
    result.text.assign(p, length);
    result.terminated = length < limit;
    return result;
}

}  // namespace refhost
