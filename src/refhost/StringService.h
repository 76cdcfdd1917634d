// StringService.h: the host's string service, with optional localization.
//
// At global initialisation a module hands `stringOpen` the address of its
// string-table descriptor. The service reads the table through it: records
// of "key=default text", ending at the end record (null text, both marker
// words all ones) or at the descriptor's count, whichever comes first, with
// the count and every text bounded. Each key resolves to its default text,
// or to the text a `Localization` gives for the key, so a translation can be
// tried without touching the module. The service then puts a reference to
// its own copy of the table in place of the descriptor's address; `stringGet`
// answers from that copy, so its pointers stay valid while the table is
// open, and `stringClose` drops it.
//
// The service never fails a lookup: an unknown reference or an index out
// of range gives an empty text and a diagnostic. `stringClose` accepts
// anything a failed `stringOpen` left behind, the descriptor's address
// included. All members are thread-safe.

#pragma once

#include "HostInterface.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace refhost {

class Diagnostics;

// Raised by `Localization::parse` and `load`, listing every malformed line
// as "source:line: problem".
class LocalizationError : public std::runtime_error {
public:
    // `malformed`: the file was read and some lines are not key=text;
    // otherwise it could not be read, or is too large.
    explicit LocalizationError(std::vector<std::string> problems, bool malformed = true);
    const std::vector<std::string>& problems() const { return m_problems; }
    bool malformed() const { return m_malformed; }

private:
    std::vector<std::string> m_problems;
    bool m_malformed;
};

// Texts by key, read from lines "key=text". Lines that are blank or start
// with '#' (after leading blanks) are ignored. The key is trimmed of
// surrounding blanks; the text is kept exactly as written after the first
// '=', less a trailing carriage return, so a one-blank text survives.
// A line without '=', with an empty key, or repeating a key is malformed.
class Localization {
public:
    static Localization parse(std::string_view content, std::string_view sourceName);

    // Reads and parses a file; a file that cannot be read, or one larger
    // than kMaxLocalizationBytes, raises LocalizationError too.
    static Localization load(const std::filesystem::path& path);
    // Some thousand times what a module's texts take; a larger file is a
    // mistake, and reading it whole would cost three times its size.
    static constexpr size_t kMaxLocalizationBytes = size_t{4} << 20;

    void set(std::string key, std::string text);
    const std::string* find(std::string_view key) const;
    std::size_t size() const { return m_texts.size(); }

private:
    std::map<std::string, std::string, std::less<>> m_texts;
};

// One text of an open table.
struct TableText {
    std::string key;   // empty when the record had no '='
    std::string text;  // the default text, or its localization
    bool localized = false;
};

class StringService {
public:
    explicit StringService(Diagnostics& diagnostics,
                           std::shared_ptr<const Localization> localization = nullptr);
    ~StringService();
    StringService(const StringService&)            = delete;
    StringService& operator=(const StringService&) = delete;

    // The three services, as the module calls them.
    ErrorCode open(void** tableRef, int32_t code);
    const char* get(void* tableRef, int32_t index);
    void close(void** tableRef);

    // The number of tables open now.
    std::size_t openCount() const;

    // The texts of an open table, or nothing for an unknown reference.
    std::optional<std::vector<TableText>> texts(void* tableRef) const;
    // The texts of every table open now, in no particular order (a module
    // usually opens one), for tools that show a module's texts by key.
    std::vector<std::vector<TableText>> openTables() const;

    // Records read from a descriptor at most; a larger count is cut to this.
    static constexpr int32_t MaxRecords = 4096;

private:
    struct OpenTable;

    Diagnostics& m_diagnostics;
    std::shared_ptr<const Localization> m_localization;
    mutable std::mutex m_mutex;
    std::unordered_map<const void*, std::unique_ptr<OpenTable>> m_open;
    // Descriptor addresses that a failed open left in a module's reference.
    std::unordered_set<const void*> m_failedOpens;
};

}  // namespace refhost
