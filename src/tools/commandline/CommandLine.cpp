// CommandLine.cpp: the help's layout.

#include "tools/commandline/CommandLine.h"

#include <memory>
#include <string>

namespace tintpick {

namespace {

// Help with each option's default at the end of its description, in words
// where the default is not a plain value, rather than squeezed beside the
// option's type.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override
    {
        std::string opts;
        if (opt->get_type_size() != 0 && !opt->get_type_name().empty())
            opts += " " + get_label(opt->get_type_name());
        if (opt->get_required())
            opts += " " + get_label("REQUIRED");
        return opts;
    }

    std::string make_option_desc(const CLI::Option* opt) const override
    {
        std::string desc = opt->get_description();
        if (!opt->get_default_str().empty())
            desc += " (default: " + opt->get_default_str() + ")";
        return desc;
    }
};

}  // namespace

std::shared_ptr<CLI::Formatter>
MakeHelpFormatter()
{
    return std::make_shared<HelpFormatter>();
}

}  // namespace tintpick
