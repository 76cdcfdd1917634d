// StringService.cpp

#include "refhost/StringService.h"

#include "refhost/BoundedText.h"
#include "refhost/Diagnostics.h"
#include "refhost/HostErrors.h"

#include <fstream>
#include <sstream>

namespace refhost {

namespace {

// Reads localization files into key-to-text maps and serves a module's string tables with those
// texts put over its defaults. Opening a table copies the module's records into a table the
// service owns, replaces the text of each key the localization knows, and swaps the caller's
// descriptor pointer for a reference. Lookup and closing then find the table by that reference
// alone. The open tables and the descriptors of failed opens are shared between threads under one
// mutex.
constexpr uint64_t kAllBits = ~uint64_t{0};

// A file of many malformed lines is said by its first ones.
constexpr size_t kMaxProblemsListed = 20;

// Returns a view into the same characters, so the result is valid only as long as the caller's
// text. A carriage return is dropped at the end only.
std::string_view
Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}



std::string
Address(const void* p)
{
    std::ostringstream s;
    s << p;
    return s.str();
}

}  // namespace



// The message is built in the base initialiser, which runs before problems is moved into the
// member. It holds one problem per line.
LocalizationError::LocalizationError(std::vector<std::string> problems, bool malformed)
    : std::runtime_error([&] {
          std::string all;
          for (const std::string& p : problems)
              all += (all.empty() ? "" : "\n") + p;
          return all;
      }()),
      m_problems(std::move(problems)),
      m_malformed(malformed)
{
}



// Goes on after a bad line so that one error can list several problems, but a single problem is
// enough to refuse the whole text: no partial result is returned.
Localization
Localization::parse(std::string_view content, std::string_view sourceName)
{
    Localization result;
    std::vector<std::string> problems;
    std::map<std::string, int, std::less<>> firstLine;
    int lineNumber = 0;
    while (!content.empty()) {
        ++lineNumber;
        std::size_t end       = content.find('\n');
        std::string_view line = content.substr(0, end);
        // Skips the newline too, if there is one. With "a=1\nb=2" the first pass finds it at 3 and
        // removes 4 characters; the second finds none and removes the remaining 3, which ends the
        // loop.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        // The text after the equals sign is kept untrimmed, so without this a file with CRLF line
        // ends would leave a carriage return in each text.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#')
            continue;
        auto where = [&] {
            return std::string(sourceName) + ":" + std::to_string(lineNumber) + ": ";
        };
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            problems.push_back(where() + "expected key=text");
            continue;
        }
        // Only the key is trimmed, and only the first equals sign divides: " title = a=b" gives
        // the key "title" and the text " a=b", with its leading space.
        std::string key(Trim(line.substr(0, equals)));
        if (key.empty()) {
            problems.push_back(where() + "empty key");
            continue;
        }
        // The number kept is that of the key's first line, so a third occurrence also points back
        // to the first.
        if (auto it = firstLine.find(key); it != firstLine.end()) {
            problems.push_back(where() + "key " + key + " repeats line "
                               + std::to_string(it->second));
            continue;
        }
        firstLine.emplace(key, lineNumber);
        result.set(std::move(key), std::string(line.substr(equals + 1)));
    }
    // With 25 problems the first 20 stay and a last entry says "and 5 more malformed lines".
    if (problems.size() > kMaxProblemsListed) {
        size_t more = problems.size() - kMaxProblemsListed;
        problems.resize(kMaxProblemsListed);
        problems.push_back("and " + std::to_string(more) + " more malformed lines");
    }
    if (!problems.empty())
        throw LocalizationError(std::move(problems));
    return result;
}



Localization
Localization::load(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw LocalizationError({path.string() + ": cannot be read"}, false);
    // Read up to one byte past the bound, so a larger file (or a FIFO that
    // never ends) costs no more than the bound to refuse.
    std::string content;
    char block[65536];
    // A short last block makes read fail but still leaves a count, hence the second test. A file
    // of 70000 bytes gives 65536, then 4464 with the stream failed, then 0, which ends the loop.
    while (file.read(block, sizeof block) || file.gcount() > 0) {
        content.append(block, static_cast<size_t>(file.gcount()));
        if (content.size() > kMaxLocalizationBytes)
            throw LocalizationError({path.string() + ": is larger than "
                                     + std::to_string(kMaxLocalizationBytes >> 20)
                                     + " MiB, the most a localization file may hold"},
                                    false);
    }
    // The loop ends in the same way at the end of the file and on a read error; only bad() tells
    // them apart, so that a file read halfway is not parsed as a whole one.
    if (file.bad())
        throw LocalizationError({path.string() + ": cannot be read"}, false);
    return parse(content, path.string());
}



void
Localization::set(std::string key, std::string text)
{
    m_texts.insert_or_assign(std::move(key), std::move(text));
}



// The pointer refers to the stored text itself, so it must not outlive this Localization.
const std::string*
Localization::find(std::string_view key) const
{
    auto it = m_texts.find(key);
    return it == m_texts.end() ? nullptr : &it->second;
}



// A table's own copy of the module's strings, so lookups do not go back to the descriptor. A
// text's position equals its record's index.
struct StringService::OpenTable {
    std::string identifier;
    std::vector<TableText> texts;
};



StringService::StringService(Diagnostics& diagnostics,
                             std::shared_ptr<const Localization> localization)
    : m_diagnostics(diagnostics), m_localization(std::move(localization))
{
}

// Defined here because destroying the owned tables needs the complete OpenTable, which the header
// only declares.
StringService::~StringService() = default;



// *tableRef is both input and output: it comes in as the descriptor and leaves as the table's
// reference. On failure it is left as it was, which is why close() must recognise the descriptors
// of failed opens.
ErrorCode
StringService::open(void** tableRef, int32_t code)
{
    if (tableRef == nullptr) {
        m_diagnostics.report("stringOpen: null table reference");
        return ErrHostNullArgument;
    }
    const auto* descriptor = static_cast<const StringTableDescriptor*>(*tableRef);
    // Each refusal past the null check goes through here, so that the descriptor, even a null one,
    // is remembered and a later close of it raises no report.
    auto fail = [&](const std::string& why) {
        m_diagnostics.report("stringOpen: " + why);
        std::lock_guard lock(m_mutex);
        m_failedOpens.insert(descriptor);
        return ErrHostBadStringTable;
    };
    if (code != StringTableOpenCode)
        return fail("unknown code " + std::to_string(code));
    if (descriptor == nullptr)
        return fail("null descriptor");
    if (descriptor->recordCount < 0)
        return fail("negative record count");
    // Null records are accepted when the count is 0, as nothing is then read from them.
    if (descriptor->recordCount > 0 && descriptor->records == nullptr)
        return fail("null records");

    // Built without the lock, since no other thread can reach the table until it is put into
    // m_open below.
    auto table        = std::make_unique<OpenTable>();
    table->identifier = ReadBoundedText(descriptor->identifier, 256).text;
    int32_t count     = descriptor->recordCount;
    if (count > MaxRecords) {
        m_diagnostics.report("stringOpen: record count " + std::to_string(count)
                             + " cut to " + std::to_string(MaxRecords));
        count = MaxRecords;
    }
    bool ended = false;
    for (int32_t i = 0; i < count; ++i) {
        const StringRecord& record = descriptor->records[i];
        // The end record needs all three marks. A null text alone is an ordinary record: it is
        // reported and kept as an empty entry, so that the indices after it do not shift.
        if (record.text == nullptr && record.marker1 == kAllBits
            && record.marker2 == kAllBits) {
            ended = true;
            break;
        }
        std::string where = "stringOpen: record " + std::to_string(i) + ": ";
        TableText entry;
        if (record.text == nullptr) {
            m_diagnostics.report(where + "null text");
        } else {
            BoundedText raw = ReadBoundedText(record.text, MaxModuleText);
            if (!raw.terminated)
                m_diagnostics.report(where + "text cut at "
                                     + std::to_string(MaxModuleText) + " bytes");
            // The first equals sign divides, so "ok=Yes=No" has the key "ok" and the default
            // "Yes=No". A text without one is kept whole and, having no key, cannot be localized.
            std::size_t equals = raw.text.find('=');
            if (equals == std::string::npos) {
                m_diagnostics.report(where + "no key=default form");
                entry.text = std::move(raw.text);
            } else {
                entry.key  = raw.text.substr(0, equals);
                entry.text = raw.text.substr(equals + 1);
            }
        }
        if (m_localization && !entry.key.empty()) {
            if (const std::string* text = m_localization->find(entry.key)) {
                entry.text      = *text;
                entry.localized = true;
            }
        }
        table->texts.push_back(std::move(entry));
    }
    // Only a report: the table still opens with the texts read so far. A count of 0 also ends up
    // here, as the loop never looks for an end record.
    if (!ended)
        m_diagnostics.report("stringOpen: no end record within "
                             + std::to_string(count) + " records");

    std::lock_guard lock(m_mutex);
    // The address is taken before the pointer is moved into the map, because table is null
    // afterwards.
    void* reference = table.get();
    m_open.emplace(reference, std::move(table));
    *tableRef = reference;
    return ErrNone;
}



const char*
StringService::get(void* tableRef, int32_t index)
{
    {
        // The lock covers the lookup only and is gone before anything is reported. The returned
        // pointer leads into the table's own text, so it is valid only until that table is closed.
        std::lock_guard lock(m_mutex);
        auto it = m_open.find(tableRef);
        if (it != m_open.end()) {
            const std::vector<TableText>& texts = it->second->texts;
            if (index >= 0 && static_cast<std::size_t>(index) < texts.size())
                return texts[static_cast<std::size_t>(index)].text.c_str();
        } else {
            // From here on null marks an unknown reference, which selects the report below; a
            // known table with a bad index keeps its reference.
            tableRef = nullptr;
        }
    }
    if (tableRef == nullptr)
        m_diagnostics.report("stringGet: unknown table reference");
    else
        m_diagnostics.report("stringGet: index " + std::to_string(index) + " out of range");
    return "";
}



void
StringService::close(void** tableRef)
{
    if (tableRef == nullptr) {
        m_diagnostics.report("stringClose: null address");
        return;
    }
    // Declared outside the locked block so that the table's texts are freed after the mutex is
    // released. The erase in the failed-open case works once: the next close of the same
    // descriptor is reported, unless another open of it has failed.
    std::unique_ptr<OpenTable> closed;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_open.find(*tableRef);
        if (it != m_open.end()) {
            closed = std::move(it->second);
            m_open.erase(it);
            return;
        }
        // What a failed open left is accepted quietly.
        if (m_failedOpens.erase(*tableRef) > 0)
            return;
    }
    m_diagnostics.report("stringClose: unknown table reference " + Address(*tableRef));
}



std::size_t
StringService::openCount() const
{
    std::lock_guard lock(m_mutex);
    return m_open.size();
}



std::optional<std::vector<TableText>>
StringService::texts(void* tableRef) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_open.find(tableRef);
    if (it == m_open.end())
        return std::nullopt;
    // Returns a copy made under the lock, which stays valid after the table is closed.
    return it->second->texts;
}



std::vector<std::vector<TableText>>
StringService::openTables() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<TableText>> tables;
    for (const auto& [ref, table] : m_open)
        tables.push_back(table->texts);
    return tables;
}

}  // namespace refhost
