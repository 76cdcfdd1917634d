// Controls.h: control values in user terms, and the records a render needs.
//
// A render hands the module one ParamRecord per parameter: the input layer
// at index 0, then one record per definition the module gave at parameter
// definition, in that order, each carrying the definition's id and kind and
// the control's current value. `ControlValues` holds values by parameter
// index in the units a user thinks in: a point in pixels, a slider's value
// (a blend of 0.5, a radius of 10), a popup's choice counted from 1, a
// checkbox on or off. Indices without a value take the definition's
// default. Values are not held to a definition's allowed range (a harness
// should be able to try any value); `RangeProblems` says which are out of
// range, for tools that want to refuse them.
//
// Fixed16 values are the user's value times 65536, rounded to nearest.

#pragma once

#include "HostInterface.h"
#include "refhost/ParamDefinition.h"

#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace refhost {

struct PointControl {
    double x = 0;  // pixels
    double y = 0;
};

// Point, slider value, popup choice (from 1), checkbox.
using ControlValue = std::variant<PointControl, double, int32_t, bool>;

class ControlValues {
public:
    ControlValues& set(int32_t index, ControlValue value);
    const ControlValue* find(int32_t index) const;
    const std::map<int32_t, ControlValue>& all() const { return m_values; }

private:
    std::map<int32_t, ControlValue> m_values;
};

// round(value * 65536); throws std::out_of_range when that does not fit a
// Fixed16 or the value is not a number.
Fixed16
ToFixed16(double value);

// The value a control has before the user touches it: the definition's
// default.
ControlValue
DefaultValue(const ParamDefinition& definition);

// The render's records: index 0 a layer record (its buffer left for the
// caller to set), then one per definition with id, kind, name, flags and
// the value fields set. Throws std::invalid_argument for a value whose type
// does not suit its definition's kind, or an index with no definition.
std::vector<ParamRecord>
BuildParamRecords(std::span<const ParamDefinition> definitions, const ControlValues& values);

// One message per value outside its definition's allowed range (slider),
// or outside 1 to the choice count (popup).
std::vector<std::string>
RangeProblems(std::span<const ParamDefinition> definitions, const ControlValues& values);

// The Tintpick effect's public parameter indices and averaging modes, and
// its five controls with their defaults, as a convenience over
// ControlValues for code that drives that effect.
namespace tintpick {

enum : int32_t {
    ParamSamplePoint   = 1,
    ParamSampleRadius  = 2,
    ParamAverageMode   = 3,
    ParamMaintainAlpha = 4,
    ParamBlend         = 5,
};

enum : int32_t {
    ModeSkipEmpty        = 1,
    ModeAll              = 2,
    ModeAllPremultiplied = 3,
    ModeIncludingAlpha   = 4,
};

struct Controls {
    double x             = 50;  // sample point, pixels
    double y             = 50;
    double radius        = 10;  // pixels at full resolution
    int32_t mode         = ModeSkipEmpty;
    bool maintainAlpha   = false;
    double blend         = 0;   // 0 to 1, the input's share

    ControlValues values() const;
};

}  // namespace tintpick

}  // namespace refhost
