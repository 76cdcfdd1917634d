// Texts.cpp: the module's string table and the lookup of its texts.

#include "Texts.h"

namespace {

// ---------------------------------------------------------------------------
// The string table: eight "key=default" texts, an end record, a descriptor
// and a pointer to the descriptor. All of it is constant data, laid out at
// compile time, so loading the module runs nothing.

constexpr char kTextAbout[] =
    "$$$/Vantor/Tintpick/LStr/0000="
    "Tintpick, v%ld.%ld"
    "#{cr}#{cr}"
    "Copyright #{copy} 2026-{{*CopyYear*}} Vantor."
    "#{cr}#{cr}"
    "Colorize a layer with color sampled from the layer."
    "#{lf}";
constexpr char kTextSamplePoint[] = "$$$/Vantor/Tintpick/LStr/0001=Sample Point";
constexpr char kTextSampleRadius[] = "$$$/Vantor/Tintpick/LStr/0002=Sample Radius";
constexpr char kTextAverageMode[] =
    "$$$/Vantor/Tintpick/LStr/0003=Average Pixel Colors";
constexpr char kTextAverageChoices[] =
    "$$$/Vantor/Tintpick/LStr/0004="
    "Skip Empty|All|All Premultiplied|Including Alpha";
constexpr char kTextMaintainName[] = "$$$/Vantor/Tintpick/LStr/0005= ";
constexpr char kTextMaintainLabel[] =
    "$$$/Vantor/Tintpick/LStr/0006=Maintain Original Alpha";
constexpr char kTextBlend[] = "$$$/Vantor/Tintpick/LStr/0007=Blend With Original";

constexpr uint64_t kAllBits = ~uint64_t{0};

constexpr StringRecord kStringRecords[TextCount + 1] = {
    {kTextAbout, 0, 0, 0},
    {kTextSamplePoint, 0, 0, 0},
    {kTextSampleRadius, 0, 0, 0},
    {kTextAverageMode, 0, 0, 0},
    {kTextAverageChoices, 0, 0, 0},
    {kTextMaintainName, 0, 0, 0},
    {kTextMaintainLabel, 0, 0, 0},
    {kTextBlend, 0, 0, 0},
    {nullptr, kAllBits, kAllBits, 0},
};

constexpr StringTableDescriptor kStringTable = {
    "ZORV_Tintpick", TextCount + 1, 0, kStringRecords, 0};

// The starting value of the table reference handed to stringOpen.
constexpr const StringTableDescriptor* kStringTableAddress = &kStringTable;

// Every key is "$$$/Vantor/Tintpick/LStr/NNNN=", 30 characters.
constexpr int kKeyLength = 30;

constexpr bool
KeysHaveOneLength()
{
    for (int i = 0; i < TextCount; ++i)
        if (kStringRecords[i].text[kKeyLength - 1] != '=')
            return false;
    return true;
}
static_assert(KeysHaveOneLength());

}  // namespace



EffectGlobals*
Globals(Handle handle)
{
    if (handle == nullptr || *handle == nullptr)
        return nullptr;
    return static_cast<EffectGlobals*>(*handle);
}



const StringTableDescriptor*
StringTableAddress()
{
    return kStringTableAddress;
}



const char*
DefaultText(int32_t index)
{
    if (index < 0 || index >= TextCount)
        return "";
    return kStringRecords[index].text + kKeyLength;
}



const char*
FetchText(HostInput* in, int32_t index)
{
    EffectGlobals* globals = Globals(in->globalData);
    if (globals == nullptr)
        return DefaultText(index);
    const char* text = in->stringGet(globals->tableRef, index, 0, 0);
    return text != nullptr ? text : DefaultText(index);
}
