// UsageError.h: a value the user gave that the user must correct.
//
// Raised for a control value outside its range, a control that does not
// exist, a malformed frame range or memory size: anything a front end
// reports as the user's mistake (the command exits 2, Python raises
// ValueError), before any frame is read.

#pragma once

#include <stdexcept>

namespace tintpick {

class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace tintpick
