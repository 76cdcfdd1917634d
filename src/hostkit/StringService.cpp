// StringService.cpp: stringOpen, stringGet and stringClose, over the string
// tables the module describes.

#include "CheckedServices.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace hostkit {

namespace {

// Serves string tables by reference, from open to close. StringOpen checks the module's descriptor
// and files it in the session's m_tables under the reference it leaves with the module. StringGet
// looks that reference up and hands out a read-only copy of one text, padded to kLongText
// characters when the session asks for long texts. StringClose removes the entry. A session can
// also make an open or a get fail, and a reference left by a failed open is remembered so that
// closing it is accepted. The session's m_mutex guards these collections.
constexpr size_t kLongText = 300;

}  // namespace



ErrorCode
CheckedServices::StringOpen(void** tableRef, int32_t code)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::StringOpen);
        return kRefusedCode;
    }
    if (!host->enter(Service::StringOpen))
        return kRefusedCode;
    // A wrong code is reported but the call goes on, unlike the null reference below, without
    // which there is nothing to read or fill.
    if (code != StringTableOpenCode)
        host->violation("stringOpen was handed code " + std::to_string(code));
    if (tableRef == nullptr) {
        host->violation("stringOpen was handed no reference");
        return kRefusedCode;
    }
    // The reference works both ways: it comes in holding the descriptor's address and may go out
    // holding a token of the host's.
    const auto* d = static_cast<const StringTableDescriptor*>(*tableRef);
    std::string why;
    // The order matters, since each test makes the next one possible: recordCount must be at least
    // 1 and records non-null before the last record is read below.
    if (d == nullptr)
        why = "a null descriptor";
    else if (d->identifier == nullptr || !Terminated(d->identifier, 256))
        why = "a descriptor without a terminated identifier";
    else if (d->recordCount < 1 || d->recordCount > 65536 || d->records == nullptr)
        why = "a descriptor of " + std::to_string(d->recordCount) + " records";
    else {
        const StringRecord& end = d->records[d->recordCount - 1];
        if (end.text != nullptr || end.marker1 != ~uint64_t {0} || end.marker2 != ~uint64_t {0})
            why = "a table whose last record is not the end record";
        // The end record is left out, so a table of 3 records has texts 0 and 1. The '=' is
        // required because StringGet steps past it without testing for null. The loop stops at the
        // first bad text.
        for (int32_t i = 0; why.empty() && i + 1 < d->recordCount; ++i)
            if (d->records[i].text == nullptr || !Terminated(d->records[i].text, kTextBound)
                || std::strchr(d->records[i].text, '=') == nullptr)
                why = "text " + std::to_string(i) + ", which is not a terminated \"key=text\"";
    }
    if (!why.empty()) {
        host->violation("stringOpen was handed " + why);
        return kRefusedCode;
    }
    CheckingSession& s = host->m_session;
    Decision decision  = Decide(host, Service::StringOpen);
    // Makes a page whose address serves as a key. The owner of the pages must keep them as long as
    // the module may hold the reference.
    auto token         = [&] {
        auto pages = std::make_unique<GuardedPages>(1, GuardedPages::Against::End);
        pages->setNoAccess("a string-table reference of the host's, a token that is not to be read");
        return pages;
    };
    if (decision.code != ErrNone) {
        // What the host leaves in the reference; the module may close it.
        std::lock_guard lock(s.m_mutex);
        if (decision.ref == Decision::Ref::HostToken) {
            s.m_texts.push_back(token());
            *tableRef = s.m_texts.back()->data();
        } else if (decision.ref == Decision::Ref::Null) {
            *tableRef = nullptr;
        }
        // Records whatever the reference now holds: the token, null, or, when neither case
        // applied, the descriptor's address the module passed in.
        s.m_leftByFailedOpen.insert(*tableRef);
        // Takes the host's m_callsMutex while the session's m_mutex is held. Code that holds
        // m_callsMutex must therefore not wait for m_mutex, or the two could deadlock.
        Refuse(host, Service::StringOpen);
        return decision.code;
    }
    std::lock_guard lock(s.m_mutex);
    if (decision.ref == Decision::Ref::HostToken) {
        // The reference handed back is the host's own: an unreadable page.
        std::unique_ptr<GuardedPages> pages = token();
        void* ref                           = pages->data();
        // The table entry owns the token's pages, so erasing it in StringClose also releases them.
        s.m_tables.insert({ref, CheckingSession::Table {d, std::move(pages)}});
        *tableRef = ref;
    } else {
        // Without a token the descriptor's own address is the key, and the entry has no pages to
        // own.
        s.m_tables.insert({*tableRef, CheckingSession::Table {d, nullptr}});
    }
    return ErrNone;
}



const char*
CheckedServices::StringGet(void* tableRef, int32_t index, int32_t a, int32_t b)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::StringGet);
        return nullptr;
    }
    if (!host->enter(Service::StringGet))
        return nullptr;
    CheckingSession& s = host->m_session;
    const StringTableDescriptor* d = nullptr;
    {
        // The lock covers only the lookup. The descriptor is the module's memory and is read after
        // the lock is gone, so it has to stay valid while the table is open.
        std::lock_guard lock(s.m_mutex);
        auto it = s.m_tables.find(tableRef);
        if (it != s.m_tables.end())
            d = it->second.descriptor;
    }
    if (d == nullptr) {
        host->violation("stringGet was handed " + Hex(tableRef) + ", which is no open string table");
        return nullptr;
    }
    if (a != 0 || b != 0)
        host->violation("stringGet was handed " + std::to_string(a) + " and " + std::to_string(b)
                        + " where 0 and 0 are due");
    // The end record is not a text: with recordCount 3, indexes 0 and 1 are served and 2 is
    // refused.
    if (index < 0 || index + 1 >= d->recordCount) {
        host->violation("stringGet was asked for text " + std::to_string(index) + " of a table of "
                        + std::to_string(d->recordCount - 1));
        return nullptr;
    }
    Decision decision = Decide(host, Service::StringGet, index);
    if (decision.code != ErrNone) {
        Refuse(host, Service::StringGet);
        return nullptr;
    }
    // The text starts after the first '=', so "key=a=b" gives "a=b". A text chosen by the decision
    // is used as it is and is not padded either.
    std::string text = decision.useText ? decision.text : std::strchr(d->records[index].text, '=') + 1;
    // A text of 5 characters gets 295 more; one of 300 or longer is left alone.
    if (!decision.useText && s.options().longTexts && text.size() < kLongText)
        text += std::string(kLongText - text.size(), 'W');  // as many '|' as before
    // Sized to the text and its terminator exactly, and filled before it is made read-only.
    auto pages = std::make_unique<GuardedPages>(text.size() + 1, GuardedPages::Against::End);
    std::memcpy(pages->data(), text.c_str(), text.size() + 1);
    pages->name("a text stringGet handed out");
    pages->setReadOnly(true, "a text stringGet handed out, which is read-only");
    const char* out = reinterpret_cast<const char*>(pages->data());
    std::lock_guard lock(s.m_mutex);
    // The session keeps the copy, so the pointer handed out outlives StringClose, which erases
    // only the table. Moving the owner does not move the pages, so out stays valid.
    s.m_texts.push_back(std::move(pages));
    if (decision.useText)
        s.m_otherTexts.insert(out);
    return out;
}



void
CheckedServices::StringClose(void** tableRef)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::StringClose);
        return;
    }
    if (!host->enter(Service::StringClose))
        return;
    if (tableRef == nullptr) {
        host->violation("stringClose was handed no reference");
        return;
    }
    CheckingSession& s = host->m_session;
    std::unique_lock lock(s.m_mutex);
    // Looked up before the open tables. The entry is erased, so a reference left by one failed
    // open is accepted once.
    if (auto left = s.m_leftByFailedOpen.find(*tableRef); left != s.m_leftByFailedOpen.end()) {
        s.m_leftByFailedOpen.erase(left);
        return;
    }
    if (auto open = s.m_tables.find(*tableRef); open != s.m_tables.end()) {
        s.m_tables.erase(open);
        return;
    }
    // The lookups are over, so the report is made without holding the session's lock.
    lock.unlock();
    host->violation("stringClose was handed " + Hex(*tableRef)
                    + ", which is no open string table (closed twice?)");
}

}  // namespace hostkit
