// InfoCommand.cpp: tintpick info, what the module tells a host.

#include "Command.h"

#include "render/Json.h"

#include "refhost/Markup.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace tintpick {

namespace {

// A text on one line: line breaks as \n.
std::string
OneLine(const std::string& text)
{
    std::string s;
    // Each break becomes two visible characters, so a text with CR LF shows \r\n and stays on its
    // table row.
    for (char c : text)
        s += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
    return s;
}

}  // namespace

// Gathers what the module reports first, then prints it in one of two forms, JSON or tables, from
// the same values. The JSON branch returns early, so a field added to one form has to be added to
// the other by hand.
int
RunInfo(const CommonOptions& common, bool keys)
{
    LoadedModule loaded = LoadModule(common.module, common.localization);
    refhost::RegistrationResult reg = loaded.module->registrations();
    refhost::AboutText aboutText    = loaded.session->about();
    auto definitions                = loaded.session->definitions();
    std::vector<refhost::TableText> strings;
    // The open tables are joined in order into one list, and the index shown later is the position
    // in that list, not in its own table. With tables of 3 and 2 texts, the second table's first
    // text has index 3. Without `keys` the list stays empty and is not printed.
    if (keys)
        for (const auto& table : loaded.session->strings().openTables())
            strings.insert(strings.end(), table.begin(), table.end());
    std::vector<std::string> warnings = HostWarnings(loaded);
    // Warnings go to standard error, so standard output still holds nothing but the JSON document
    // when that is asked for. The same list is repeated there under hostWarnings.
    PrintHostWarnings(warnings);

    if (common.json) {
        JsonWriter j;
        j.beginObject();
        j.key("module").value(loaded.module->path().string());
        j.key("registrations").beginArray();
        for (const auto& r : reg.entries) {
            j.beginObject();
            j.key("nameKey").value(r.nameKey);
            j.key("name").value(DefaultOf(r.nameKey));
            j.key("identifierName").value(r.identifierName);
            j.key("categoryKey").value(r.categoryKey);
            j.key("category").value(DefaultOf(r.categoryKey));
            j.key("entryPoint").value(r.entryPointName);
            // The order within this array is its only labelling, so readers depend on it. The
            // four-character code is passed as the stored value here; only the table also spells
            // it as text.
            j.key("codes").beginArray().value(r.fourCharCode).value(r.fixedCodeA)
                .value(r.fixedCodeB).value(r.extraValue).endArray();
            j.endObject();
        }
        j.endArray();
        j.key("about").value(aboutText.rendered);
        j.key("aboutRaw").value(aboutText.raw);
        j.key("controls").beginArray();
        for (const auto& d : *definitions) {
            j.beginObject();
            // The index is worked out from the element's address, which needs `d` to be a
            // reference into the vector; a copy would give nonsense. The first definition is 0 + 1
            // = 1, the numbering that ControlTrack uses too.
            j.key("index").value(int64_t(&d - definitions->data() + 1));
            j.key("id").value(d.id);
            j.key("name").value(d.name);
            j.key("kind").value(refhost::KindName(d.kind));
            j.key("flags").value(d.flags);
            // Each accessor doubles as the test for its kind: the first that returns non-null
            // picks the fields. A control matching none of them keeps just the common keys above.
            if (auto* p = d.point()) {
                j.key("default").beginArray().value(p->defaultX).value(p->defaultY).endArray();
            } else if (auto* s = d.slider()) {
                j.key("allowed").beginArray().value(s->allowedMinimum).value(s->allowedMaximum)
                    .endArray();
                j.key("slider").beginArray().value(s->sliderMinimum).value(s->sliderMaximum)
                    .endArray();
                j.key("default").value(s->defaultValue);
                j.key("precision").value(int64_t(s->precision));
                // True only when displayFlags is exactly 1, the same test the table uses for
                // "shown as percent".
                j.key("percent").value(s->displayFlags == 1);
            } else if (auto* p = d.popup()) {
                // The default is a choice number counted from 1, while a JSON array is indexed
                // from 0, so default 1 means the first element of choices.
                j.key("default").value(int64_t(p->defaultChoice));
                j.key("choices").beginArray();
                for (const auto& c : p->choices)
                    j.value(c);
                j.endArray();
            } else if (auto* c = d.checkbox()) {
                j.key("default").value(c->defaultValue);
                j.key("label").value(c->label);
            }
            j.endObject();
        }
        j.endArray();
        // Written even when there are no warnings, as an empty array, whereas strings below
        // appears only with `keys`.
        j.key("hostWarnings").beginArray();
        for (const std::string& w : warnings)
            j.value(w);
        j.endArray();
        if (keys) {
            j.key("strings").beginArray();
            for (const auto& t : strings) {
                j.beginObject();
                // Counted from 0, unlike the controls' index, which starts at 1.
                j.key("index").value(int64_t(&t - strings.data()));
                j.key("key").value(t.key);
                j.key("text").value(t.text);
                j.key("localized").value(t.localized);
                j.endObject();
            }
            j.endArray();
        }
        j.endObject();
        // The document is built in memory and written in one go, so an exception while building it
        // leaves no partial JSON on standard output.
        std::cout << j.str();
        return ExitOk;
    }

    std::printf("Module  %s\n\nRegistration\n", loaded.module->path().c_str());
    for (const auto& r : reg.entries) {
        std::printf("  Name          %s   (key %s)\n", DefaultOf(r.nameKey).c_str(),
                    r.nameKey.c_str());
        std::printf("  Identifier    %s\n", r.identifierName.c_str());
        std::printf("  Category      %s   (key %s)\n", DefaultOf(r.categoryKey).c_str(),
                    r.categoryKey.c_str());
        std::printf("  Entry point   %s\n", r.entryPointName.c_str());
        // The cast gives %X the unsigned argument it expects, so a negative code prints as its
        // eight hex digits.
        std::printf("  Codes         0x%08X '%s', %d, %d, %d\n", uint32_t(r.fourCharCode),
                    FourChars(r.fourCharCode).c_str(), r.fixedCodeA, r.fixedCodeB, r.extraValue);
    }
    std::printf("\nAbout\n");
    std::string about = aboutText.rendered;
    // Trailing breaks and spaces are dropped so that the indenting below adds no blank lines at
    // the end. The empty test must come first, since back() on an empty string is undefined.
    while (!about.empty() && (about.back() == '\n' || about.back() == ' '))
        about.pop_back();
    std::string indented = "  ";
    // The indent is repeated after each break, so "a\nb" prints as two lines that both start two
    // spaces in.
    for (char c : about)
        indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
    std::printf("%s\n\nControls\n", indented.c_str());
    std::printf("  %-2s %-22s %-9s %-15s %-15s %-10s %s\n", "#", "Name", "Kind", "Range", "Slider",
                "Default", "Choices / label / flags");
    for (const auto& d : *definitions) {
        // Fresh for each control; a column that does not apply to its kind stays empty and printf
        // pads it, which keeps the later columns aligned.
        std::string range, slider, def, extra;
        if (auto* p = d.point()) {
            def = FormatValue(p->defaultX, 1) + ", " + FormatValue(p->defaultY, 1);
            extra = "pixels of the input";
        } else if (auto* s = d.slider()) {
            // Limits and default share the slider's own precision, so the three can be compared
            // digit for digit.
            range  = FormatValue(s->allowedMinimum, s->precision) + " - "
                    + FormatValue(s->allowedMaximum, s->precision);
            slider = FormatValue(s->sliderMinimum, s->precision) + " - "
                     + FormatValue(s->sliderMaximum, s->precision);
            def    = FormatValue(s->defaultValue, s->precision);
            if (s->displayFlags == 1)
                extra = "shown as percent";
        } else if (auto* p = d.popup()) {
            range = "1 - " + std::to_string(p->choiceCount);
            def   = std::to_string(p->defaultChoice);
            // The separator goes in only once there is text before it: two choices A and B give "A
            // | B".
            for (const auto& c : p->choices)
                extra += (extra.empty() ? "" : " | ") + c;
        } else if (auto* c = d.checkbox()) {
            def   = c->defaultValue ? "on" : "off";
            extra = "label: " + c->label;
        }
        // Applies to any kind of control, so it is appended to whatever the kind put in `extra`,
        // with "; " only when that is not empty.
        if (d.flags & ParamFlagStartCollapsed)
            extra += std::string(extra.empty() ? "" : "; ") + "starts collapsed";
        // The pointer difference is a signed size, hence %zd. The quoted name is a temporary that
        // lives until printf returns, so its c_str() stays valid for the call.
        std::printf("  %-2zd %-22s %-9s %-15s %-15s %-10s %s\n", &d - definitions->data() + 1,
                    ("\"" + d.name + "\"").c_str(), refhost::KindName(d.kind), range.c_str(),
                    slider.c_str(), def.c_str(), extra.c_str());
    }
    if (keys) {
        std::printf("\nStrings (index, key, text)\n");
        for (const auto& t : strings)
            std::printf("  %-2zd %-34s \"%s\"%s\n", &t - strings.data(), t.key.c_str(),
                        OneLine(t.text).c_str(), t.localized ? "   (localized)" : "");
    }
    return ExitOk;
}

}  // namespace tintpick
