// The built module as the loader sees it: exactly two exported functions,
// no C++ runtime, no libraries beyond the C library, nothing run at load.

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// A minimal reader of a 64-bit little-endian ELF file's symbol tables.
class ElfFile {
public:
    explicit ElfFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        m_bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (m_bytes.size() < sizeof(Elf64_Ehdr)
            || std::memcmp(m_bytes.data(), ELFMAG, SELFMAG) != 0
            || m_bytes[EI_CLASS] != ELFCLASS64)
            throw std::runtime_error(path + " is not a 64-bit ELF file");
    }

    struct Symbol {
        std::string name;
        unsigned bind, type;
        bool defined;
    };

    // The symbols of the table of the given section type (SHT_DYNSYM or
    // SHT_SYMTAB), with their names from the linked string table.
    std::vector<Symbol> symbols(uint32_t tableType) const
    {
        std::vector<Symbol> result;
        const auto all = sections();
        for (const Elf64_Shdr& s : all) {
            if (s.sh_type != tableType)
                continue;
            const Elf64_Shdr& strings = all.at(s.sh_link);
            for (size_t off = s.sh_offset + sizeof(Elf64_Sym); off < s.sh_offset + s.sh_size;
                 off += sizeof(Elf64_Sym)) {
                Elf64_Sym sym = at<Elf64_Sym>(off);
                result.push_back({name(strings, sym.st_name),
                                  static_cast<unsigned>(ELF64_ST_BIND(sym.st_info)),
                                  static_cast<unsigned>(ELF64_ST_TYPE(sym.st_info)),
                                  sym.st_shndx != SHN_UNDEF});
            }
        }
        return result;
    }

    // DT_NEEDED entries of the dynamic section.
    std::vector<std::string> needed() const
    {
        std::vector<std::string> result;
        const auto all = sections();
        for (const Elf64_Shdr& s : all) {
            if (s.sh_type != SHT_DYNAMIC)
                continue;
            const Elf64_Shdr& strings = all.at(s.sh_link);
            for (size_t off = s.sh_offset; off < s.sh_offset + s.sh_size; off += sizeof(Elf64_Dyn)) {
                Elf64_Dyn d = at<Elf64_Dyn>(off);
                if (d.d_tag == DT_NEEDED)
                    result.push_back(name(strings, d.d_un.d_val));
            }
        }
        return result;
    }

private:
    template<class T> T at(size_t offset) const
    {
        if (offset + sizeof(T) > m_bytes.size())
            throw std::runtime_error("truncated ELF file");
        T v;
        std::memcpy(&v, m_bytes.data() + offset, sizeof v);
        return v;
    }

    std::vector<Elf64_Shdr> sections() const
    {
        auto header = at<Elf64_Ehdr>(0);
        std::vector<Elf64_Shdr> result;
        for (unsigned i = 0; i < header.e_shnum; ++i)
            result.push_back(at<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr)));
        return result;
    }

    std::string name(const Elf64_Shdr& strings, size_t offset) const
    {
        size_t start = strings.sh_offset + offset, end = start;
        while (end < m_bytes.size() && m_bytes[end] != 0)
            ++end;
        return std::string(m_bytes.begin() + start, m_bytes.begin() + end);
    }

    std::vector<char> m_bytes;
};

const ElfFile&
Module()
{
    static const ElfFile file(TINTPICK_MODULE_PATH);
    return file;
}

}  // namespace



TEST(ModuleFile, ExportsExactlyTheTwoEntryPoints)
{
    std::set<std::string> exported;
    for (const auto& s : Module().symbols(SHT_DYNSYM)) {
        if (!s.defined || s.bind == STB_LOCAL)
            continue;
        exported.insert(s.name);
        EXPECT_EQ(s.type, unsigned(STT_FUNC)) << s.name;
        EXPECT_EQ(s.bind, unsigned(STB_GLOBAL)) << s.name;
    }
    EXPECT_EQ(exported, (std::set<std::string> {"FilterMain", "PluginDataEntryFunction"}));
}



TEST(ModuleFile, NoCppRuntimeAndNothingRunAtLoad)
{
#if TINTPICK_SANITIZED
    GTEST_SKIP() << "sanitizer runtimes add their own imports and constructors";
#else
    EXPECT_TRUE(Module().needed().empty() || Module().needed() == std::vector<std::string> {"libc.so.6"})
        << "the module links nothing but, at most, the C library";
    // What it may take from outside: the C library's memory primitives and
    // the loader's own weak hooks. No allocation, no I/O, no C++ runtime.
    const std::set<std::string> allowed = {
        "memset", "memcpy", "memmove", "__cxa_finalize", "__gmon_start__",
        "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable", "__stack_chk_fail"};
    for (const auto& s : Module().symbols(SHT_DYNSYM)) {
        if (!s.defined && !s.name.empty()) {
            EXPECT_TRUE(allowed.count(s.name)) << "imports " << s.name;
        }
    }
    // Static constructors and destructors are emitted as _GLOBAL__sub_I_ and
    // _GLOBAL__sub_D_ functions.
    for (const auto& s : Module().symbols(SHT_SYMTAB))
        EXPECT_EQ(s.name.rfind("_GLOBAL__sub_", 0), std::string::npos) << s.name;
#endif
}
