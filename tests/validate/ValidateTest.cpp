// tintpick validate, run as a module author runs it: the modules that keep
// the contract pass every check; each deliberately broken module fails the
// check named for its fault, with a finding that says what happened and a
// replay that reproduces it; the JSON report parses and holds every field.

#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Result = ProcessResult;

// Set by the build, and it loosens what this test expects: some findings are matched by fewer
// words, some cases are skipped, and the full runs in ValidateCatches get longer time limits.
constexpr bool kSanitized = TINTPICK_SANITIZED;

using tooltest::Tintpick;

// A JSON value and a strict reader of the subset a report uses: objects,
// arrays, strings with escapes, numbers, true, false, null. A malformed
// document fails the test.
struct Json {
    // Tells which of the fields below holds the value. The others keep their defaults, so a reader
    // that asks for the wrong one gets false, 0 or an empty text rather than an error.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool flag = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // Looks a key up without inserting it. An absent key gives a shared Null value, so chains such
    // as report["summary"]["checks"].number work at any depth and end in 0. This also means that
    // an absent flag reads as false, so a test that expects false cannot tell it from a missing
    // field.
    const Json& operator[](const std::string& key) const
    {
        static const Json missing;
        auto it = fields.find(key);
        return it == fields.end() ? missing : it->second;
    }
    bool has(const std::string& key) const { return fields.count(key) != 0; }
};

// Recursive descent over one string, with m_i as the shared cursor. Each helper moves the cursor
// past what it accepted and returns false at the first mismatch. A false result is passed straight
// up to read() with no backtracking, so what was parsed up to then stays in the output value.
class JsonReader {
public:
    // Keeps a reference, not a copy, so the string must outlive the reader.
    explicit JsonReader(const std::string& s) : m_s(s) {}
    bool read(Json& out)
    {
        bool ok = value(out);
        space();
        // One value must take up the whole text apart from white space. Anything printed after the
        // report, such as a stray message on standard output, therefore makes it malformed.
        return ok && m_i == m_s.size();
    }

private:
    void space()
    {
        // The cast matters because isspace is undefined for negative values, which a plain char
        // holding a UTF-8 byte may have.
        while (m_i < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_i])))
            ++m_i;
    }
    // Matches a fixed word at the cursor and moves only on success, so value() can try several
    // words in turn. It checks a prefix alone: in "truex" the x is left over, and the separator or
    // end check that follows rejects it.
    bool literal(const char* word)
    {
        size_t n = std::strlen(word);
        // Near the end of the text compare() takes the shorter rest, which then differs from the
        // word. It would throw for a start beyond the end, and value() has already ruled that out.
        if (m_s.compare(m_i, n, word) != 0)
            return false;
        m_i += n;
        return true;
    }
    // Reads a quoted text, appending to out, and leaves the cursor after the closing quote. Used
    // for object keys as well as values.
    bool string(std::string& out)
    {
        // At the end of the text the index equals size(), where std::string yields a zero
        // character. That matches no token, so a document cut short fails here and at the similar
        // lookups below.
        if (m_s[m_i] != '"')
            return false;
        for (++m_i; m_i < m_s.size(); ++m_i) {
            char c = m_s[m_i];
            if (c == '"') {
                ++m_i;
                return true;
            }
            // JSON wants control characters escaped, so a raw newline inside a text fails the
            // report. Without the cast, bytes of 0x80 and above could be negative and be refused
            // too.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            // Steps onto the character after the backslash; the loop's own increment then steps
            // over it. A backslash as the last character of the text is an error.
            if (++m_i >= m_s.size())
                return false;
            switch (m_s[m_i]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u':
                // The cursor is on the 'u', so its four digits must lie before the end. With the
                // 'u' at 10 the digits are 11 to 14: the cursor moves to 14 and the loop takes it
                // to 15.
                if (m_i + 4 >= m_s.size())
                    return false;
                // The code point is not decoded, and a question mark takes its place. An expected
                // text that the report would write with such an escape can therefore not be
                // compared literally.
                out += '?';
                m_i += 4;
                break;
            default: return false;
            }
        }
        // The text ended before a closing quote.
        return false;
    }
    // Picks the kind from the first character after white space and fills v in place. Objects and
    // arrays call back into it for what they hold, so nesting is limited by the stack alone.
    bool value(Json& v)
    {
        space();
        if (m_i >= m_s.size())
            return false;
        char c = m_s[m_i];
        if (c == '{') {
            v.kind = Json::Object;
            ++m_i;
            space();
            // The empty object is handled apart because the loop below insists on a key first. For
            // the same reason a comma before the closing brace is an error: string() finds no
            // quote there.
            if (m_s[m_i] == '}')
                return ++m_i, true;
            for (;;) {
                space();
                std::string key;
                if (!string(key))
                    return false;
                space();
                // The cursor moves even on a mismatch, possibly one beyond the end. That does no
                // harm, since a false return ends the parsing.
                if (m_s[m_i++] != ':')
                    return false;
                // Parses straight into the map's slot for the key, which saves copying whole
                // subtrees.
                if (!value(v.fields[key]))
                    return false;
                space();
                if (m_s[m_i] == ',') {
                    ++m_i;
                    continue;
                }
                // Without a comma the object has to close here, and any other character is an
                // error.
                return m_s[m_i++] == '}';
            }
        }
        if (c == '[') {
            v.kind = Json::Array;
            ++m_i;
            space();
            if (m_s[m_i] == ']')
                return ++m_i, true;
            for (;;) {
                // The element is added before it is parsed. Nested values grow their own vectors,
                // not this one, so the reference from back() stays valid during the call. For
                // "[1,]" a second element is added, value() then meets the bracket, and the
                // reading fails.
                v.items.emplace_back();
                if (!value(v.items.back()))
                    return false;
                space();
                if (m_s[m_i] == ',') {
                    ++m_i;
                    continue;
                }
                return m_s[m_i++] == ']';
            }
        }
        if (c == '"') {
            v.kind = Json::String;
            return string(v.text);
        }
        if (literal("true"))
            return v.kind = Json::Bool, v.flag = true, true;
        if (literal("false"))
            return v.kind = Json::Bool, v.flag = false, true;
        if (literal("null"))
            return v.kind = Json::Null, true;
        size_t used = 0;
        try {
            // stod reports in `used` how many characters it took. The substring keeps it from
            // copying the rest of the document for every number; 32 characters are the most a
            // number can span here.
            v.number = std::stod(m_s.substr(m_i, 32), &used);
        } catch (...) {
            // stod throws where no number starts, which is how unknown words and stray punctuation
            // end up, and also where the value is out of a double's range. Both count as
            // malformed.
            return false;
        }
        v.kind = Json::Number;
        m_i += used;
        return used > 0;
    }

    const std::string& m_s;
    // The next unread character. It goes beyond size() only on a path that returns false.
    size_t m_i = 0;
};

// A malformed report is recorded as a failure but does not stop the test: the caller gets whatever
// was read up to the error. Callers therefore still check for null before they use a check they
// look up.
Json
ParseReport(const Result& r)
{
    Json report;
    EXPECT_TRUE(JsonReader(r.out).read(report)) << "not JSON:\n" << r.out << r.err;
    return report;
}

// Returns the first check of that name, or null. The pointer leads into the report, so the report
// must stay alive and unchanged while it is used.
const Json*
FindCheck(const Json& report, const std::string& name)
{
    for (const Json& c : report["checks"].items)
        if (c["name"].text == name)
            return &c;
    return nullptr;
}

// The fault is given by its name in the file, not by its BROKEN_FAULT number: "leak" gives
// broken_leak.so in the folder the build passes in.
std::string
BrokenModule(const std::string& fault)
{
    return std::string(BROKEN_MODULE_DIR) + "/broken_" + fault + ".so";
}

// ---------------------------------------------------------------------------

struct PassingCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the suite.
    std::string name;
    std::string module;
};

// GoogleTest finds this overload through the argument's type and uses it in its messages;
// otherwise it would print the struct as raw bytes.
void
PrintTo(const PassingCase& c, std::ostream* os)
{
    *os << c.name;
}

class ValidatePasses : public testing::TestWithParam<PassingCase> {};

// Runs the full validation with no check selected. Beyond the overall verdict it looks at every
// check's entry, so a report that claims success while a check holds a finding, or lacks its
// expectation or its time, fails too.
TEST_P(ValidatePasses, EveryCheckPassesAndTheJsonReportSaysSo)
{
    Result r = Tintpick({"validate", GetParam().module, "--json"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    Json report = ParseReport(r);
    EXPECT_TRUE(report["passed"].flag);
    EXPECT_EQ(report["module"].text, GetParam().module);
    // The number of checks the validator has. Adding or removing one means changing it here, in
    // the summary below and in the test of a file that is no module.
    ASSERT_EQ(report["checks"].items.size(), 13u) << r.out;
    for (const Json& c : report["checks"].items) {
        EXPECT_TRUE(c["passed"].flag) << c["name"].text << " failed:\n" << r.out;
        EXPECT_TRUE(c["findings"].items.empty()) << c["name"].text;
        EXPECT_FALSE(c["expected"].text.empty()) << c["name"].text;
        EXPECT_EQ(c["seconds"].kind, Json::Number) << c["name"].text;
    }
    EXPECT_EQ(report["summary"]["checks"].number, 13);
    EXPECT_EQ(report["summary"]["passed"].number, 13);
    EXPECT_EQ(report["summary"]["failed"].number, 0);
    // The checks did their work: renders ran, calls were failed in turn.
    const Json* failable = FindCheck(report, "failable-calls");
    ASSERT_NE(failable, nullptr);
    // The notes are where a passing check says what it did, so an empty list would suggest that it
    // passed without doing anything.
    ASSERT_FALSE((*failable)["notes"].items.empty());
}

// The last module comes from the same family as the faulty ones below but has no fault. If it
// fails, the findings of the broken cases cannot be put down to their faults.
INSTANTIATE_TEST_SUITE_P(Validate, ValidatePasses,
                         testing::Values(PassingCase {"Tintpick", TINTPICK_MODULE_FILE},
                                         PassingCase {"CExampleDim", DIM_MODULE_FILE},
                                         PassingCase {"BrokenModuleWithoutItsFault",
                                                      BrokenModule("none")}),
                         [](const testing::TestParamInfo<PassingCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------

struct BrokenCase {
    // Used in the test's name, with "Quick" added for the second variant, so no case may be named
    // like another one plus that suffix.
    std::string name;
    std::string fault;  // the module's file: broken_<fault>.so
    std::string check;  // the check that must fail
    // Pieces of one finding of that check that name the fault.
    std::vector<std::string> finding;
    // False for faults that act while the module is being loaded. There "exports" is itself the
    // failing check, so the test cannot ask that it pass.
    bool loads = true;  // exports and registration still pass
    // Such a module uses up its whole time limit. The limit is set to 3 seconds, and the expected
    // texts quote that number, so the two must change together.
    bool hangs = false; // run with a short --check-timeout
    // Why this build cannot show the fault, or empty.
    std::string skip = {};
};

// The tool is built with ThreadSanitizer (this test process, which only
// runs it, is not: RunProcess.h).
#if TINTPICK_THREAD_SANITIZER
constexpr bool kThreadSanitizer = true;
#else
// False leaves the skip reasons that depend on it empty, and an empty reason means that the case
// runs.
constexpr bool kThreadSanitizer = false;
#endif

// The test first runs all checks in one go. A validator that ends during concurrent-renders leaves
// no report at all, even for the check the case is about, so such cases are skipped as a whole.
constexpr char kInProcess[] =
    "ThreadSanitizer's build runs concurrent-renders in the validator's own process, where the "
    "module's crash or its race on a static ends the validator before any report";
// For the faults that overflow the stack. Their expected finding names the render thread's stack,
// which needs that thread to exist.
constexpr char kNoRenderThread[] =
    "ThreadSanitizer cannot start the render thread of the host's stack in a forked child, so the "
    "render overflows the child's own stack, unnamed";

// One table for both variants of every case, built at the first call, so it does not depend on the
// order in which globals are initialised.
const std::vector<BrokenCase>&
BrokenCases()
{
    // The fields are positional, so a case with a skip reason must also spell out loads and hangs
    // before it. Numbers in the texts follow from the module. Its second definition without
    // Feather gives 4 controls against 5. A paramCount without the input layer is 6 - 1 = 5. The
    // popup's last choice returns 13. Changing these in the module breaks the matching texts here.
    static const std::vector<BrokenCase> cases {
        {"WritePastARecord", "write_past_record", "canaries",
         {"the module wrote output ImageBuffer+0x40 (past its end)"}},
        {"MissingRelease", "missing_release", "global-setup-release",
         {"were not disposed of after global release"}},
        // SIGSEGV, or SIGABRT where a sanitizer catches the fault first.
        {"CrashOnUnknownCommand", "crash_on_unknown", "unknown-commands",
         {"during: command 2 with every record unreadable"}},
        {"UnboundedNameCopy", "unbounded_name_copy", "param-definitions",
         {"copyText was handed a text of 301 bytes for a field of 32 (a name field)"}},
        {"Leak", "leak", "leaks", {"makes handles it never disposes of"}},
        {"PaddingWrite", "padding_write", "renders", {", outside the output's pixels"}},
        {"IgnoredFailure", "ignored_failure", "failable-calls",
         {"iterate failed, yet the command returned ErrNone (success)"}},
        {"ExitInARender", "exit_in_render", "renders",
         {"the module ended the process with exit code", "during: render 64x48"}, true, false,
         kThreadSanitizer ? "ThreadSanitizer's build runs concurrent-renders in the validator's "
                            "own process, which the module's exit() ends before any report"
                          : ""},
        {"ClosesItsDescriptorsAndLoops", "closes_and_loops", "renders",
         {"did not finish within 3 s during: render 64x48"}, true, true},
        {"LoopsInARender", "loops", "renders",
         {"did not finish within 3 s during: render 64x48", "of CPU (a loop?)"}, true, true},
        {"DeadlocksInARender", "deadlock", "renders",
         {"did not finish within 3 s during: render 64x48", "of CPU (waiting: a deadlock, or a sleep?)"},
         true, true},
        // A signal, or exit code 1 where UndefinedBehaviorSanitizer reports
        // the fault first.
        {"CrashesInALoadTimeConstructor", "constructor_crash", "exports",
         {kSanitized ? "during: loading the module" : "the process crashed with SIGSEGV during: loading the module"},
         false},
        {"DividesByTheWidth", "divides_by_width", "renders",
         {kSanitized ? "during: render 0x5" : "the process crashed with SIGFPE during: render 0x5"}},
        {"ReadsAMallocBlockItNeverWrote", "unwritten_heap", "renders",
         {"output pixel (0, 0) reads memory it never wrote"}, true, false,
         kSanitized ? "a sanitizer's allocator fills new blocks with its own byte" : ""},
        {"ReadsAHandleFieldItNeverWrote", "unwritten_handle", "renders",
         {"output pixel (0, 0) reads memory it never wrote"}},
        {"ReadsALocalArrayItNeverWrote", "unwritten_stack", "renders",
         {"output pixel (0, 0) reads memory it never wrote"}},
        {"CallsTheHostFromItsThreadDuringARender", "thread_during_render", "renders",
         {"squareRoot was called on a thread the host gave no command"}, true, false,
         kThreadSanitizer ? "ThreadSanitizer cannot start the module's thread in a forked child" : ""},
        {"CallsTheHostFromItsThreadAfterARender", "thread_after_render", "renders",
         {"squareRoot was called on a thread the host gave no command"}, true, false,
         kThreadSanitizer ? "ThreadSanitizer cannot start the module's thread in a forked child" : ""},
        {"PixelFunctionDependsOnCallOrder", "order_dependent", "renders",
         {"depends on the order of the pixel function's calls"}},
        {"SharesAStaticScratchBuffer", "shared_scratch", "concurrent-renders",
         {"renders of different frames at the same time disturb each other"}, true, false,
         kThreadSanitizer ? "ThreadSanitizer stops the validator at the race itself" : ""},
        {"FewerControlsAtTheSecondDefinition", "fewer_controls", "param-definitions",
         {"this parameter definition gave 4 control(s), the first 5"}},
        {"ErrorCodeForAnUnknownCommand", "unknown_command_code", "unknown-commands",
         {"command 2 returned code 31", "must return ErrNone and do nothing"}},
        {"DisposesOfItsHandleTwice", "double_dispose", "global-setup-release",
         {"which is no live handle (disposed of twice?)"}},
        {"ParamCountLeavesOutTheInputLayer", "wrong_param_count", "param-definitions",
         {"paramCount is 5 after 5 definitions (the input layer counts too: 6)"}},
        {"NameWithoutItsZero", "unterminated_name", "param-definitions",
         {"definition 3: the name field holds no terminating zero within its 32 bytes"}},
        {"AboutReturnsAnErrorCode", "about_fails", "about", {"About returned code 7"}},
        {"AnIdThatIsNotItsIndex", "wrong_id", "param-definitions",
         {"definition 2: id 7 where its index, 2, is due"}},
        // Faults a render of production size, a layout, a point off the
        // layer or a resolution shows.
        {"StagesTheFrameOnItsStack", "stack_frame", "renders",
         {"during: render 3840x2160", "the room below the render thread's stack of 8 MiB"}, true,
         false, kThreadSanitizer ? kNoRenderThread : ""},
        {"RecursesOncePerRow", "row_recursion", "renders",
         {"during: render 3840x2160", "the room below the render thread's stack of 8 MiB"}, true,
         false, kThreadSanitizer ? kNoRenderThread : ""},
        {"StepsRowsByWholePixels", "packed_stride", "renders",
         {"2 bytes of padding a row", "outside the output's pixels"}},
        {"ReadsThePixelUnderAPointOffTheLayer", "point_unclamped", "renders",
         {"points outside the layer", "outside its 64 x 48 pixels"}},
        {"LeavesADistanceSliderUnscaled", "distance_unscaled", "resolution",
         {"control 5 ('Feather'), a slider", "does not scale this slider by the host's resolution"}},
        {"ScalesAPointAgain", "point_scaled", "resolution",
         {"control 4 ('Split'), a point", "scales the point by downsampleX"}},
        {"FailsAtThePopupsLastChoice", "last_choice", "renders",
         {"control 2 at choice 4", "returned code 13"}},
        // Faults of state kept between renders.
        {"KeepsARecordOfAnEarlierRender", "stale_record", "renders",
         {"crashed with SIGSEGV", "ParamRecord 1 of an earlier render"}, true, false,
         kThreadSanitizer ? kInProcess : ""},
        {"CachesResultsByBufferAddress", "cache_by_address", "sequence",
         {"gives that frame's picture", "keeps results by the buffers' addresses"}, true, false,
         kThreadSanitizer ? kInProcess : ""},
        {"GoesWrongEvery256thRender", "every_256th", "sequence",
         {"in buffers of its own, with the same pixels and controls", "a counter"}, true, false,
         kThreadSanitizer ? kInProcess : ""},
        // Flags, process state, exceptions and memory.
        {"AssignsItsFlags", "assigns_flags", "global-setup-release",
         {"out->flags2 holds 0x80: the host's bits 0x20000004 were cleared"}},
        {"DrawsOverTransparentPixelsUnannounced", "visible_unflagged", "renders",
         {"where the input layer is fully transparent", "OutFlag2VisibleOverTransparent"}},
        {"MovesTheWorkingDirectory", "chdir_at_setup", "global-setup-release",
         {"global setup: the module changed the working directory", "it is now /)"}},
        {"LeavesTheRoundingModeChanged", "rounding_mode", "renders",
         {"the floating-point rounding mode (from to nearest to toward zero)"}},
        {"IgnoresSigterm", "ignores_sigterm", "global-setup-release", {"the handling of SIGTERM"}},
        {"SetsTheUmaskAtLoad", "umask_at_load", "exports",
         {"loading the module (its load-time constructors) changed the umask", "to 077)"}, false},
        {"LetsAnExceptionEscape", "throws", "renders",
         {"a C++ exception escaped FilterMain: std::runtime_error (\"the frame could not be inverted\")"}},
        {"Touches256MiBARender", "scratch_256m", "renders",
         {"MiB of memory beyond the host's frames, past a render's budget of 64"}},
        {"CrashesAtItsThirdRender", "third_render_crashes", "renders",
         {"the process crashed with SIGSEGV during: render", "a write at 0x0, which is no memory the "
                                                             "host handed out, in broken_third_render_crashes.so"},
         true, false, kSanitized ? "a sanitizer's build reports the fault itself, first" : ""},
        {"ExitsInALoadTimeConstructor", "exit_at_load", "exports",
         {"the module ended the process with exit code 0 during: loading the module"}, false},
        {"Touches1GiBARender", "scratch_1g", "renders",
         {"MiB of memory beyond the host's frames, past a render's budget of 64"}},
        // Faults an outsider's module made, written from the documents.
        // Without stopping at the success, the render that followed, with
        // controls never defined, crashed and hid which call had failed.
        {"IgnoresAFailedAddParam", "ignores_failed_add", "failable-calls",
         {"when addParam (failable call ", "addParam failed, yet the command returned ErrNone (success)"}},
        {"KeepsARendersControlsInAStatic", "controls_in_static", "concurrent-renders",
         {"renders of different frames at the same time disturb each other",
          "a render's controls kept in a static"}, true, false,
         kThreadSanitizer ? "ThreadSanitizer stops the validator at the race itself" : ""},
        {"ChangesTheLocaleAtSetup", "locale_at_setup", "global-setup-release",
         {"global setup: the module changed the process's locale (it was \""}},
        {"LeavesAThreadRunningPastRelease", "thread_outlives", "global-setup-release",
         {"during: unloading the module after its last global release"}, true, false,
         kThreadSanitizer ? "ThreadSanitizer cannot start the module's thread in a forked child" : ""},
    };
    return cases;
}

void
PrintTo(const BrokenCase& c, std::ostream* os)
{
    *os << c.name << " (caught by " << c.check << ")";
}

// Whether one finding of the check holds every piece.
bool
Names(const Json& check, const std::vector<std::string>& pieces)
{
    // All pieces have to be in the same finding: two findings that hold one piece each do not
    // count. An empty list of pieces would match any finding at all.
    for (const Json& f : check["findings"].items) {
        bool all = true;
        for (const std::string& piece : pieces)
            all = all && f["happened"].text.find(piece) != std::string::npos;
        if (all)
            return true;
    }
    return false;
}

// Used in failure messages: the pieces a and b come out as 'a', 'b'.
std::string
Joined(const std::vector<std::string>& pieces)
{
    std::string text;
    for (const std::string& p : pieces)
        text += (text.empty() ? "'" : ", '") + p + "'";
    return text;
}

// The parameter pairs a case with a flag for --quick, so every fault must be caught by the short
// run as well as by the full one.
class ValidateCatches : public testing::TestWithParam<std::tuple<BrokenCase, bool>> {};

// Runs all checks and looks for the expected finding in the JSON report. The full variant then
// runs the failing check by itself and looks for the same words in the text report.
TEST_P(ValidateCatches, TheNamedCheckFailsWithAFindingAndAReplay)
{
    const auto& [c, quick] = GetParam();
    // GTEST_SKIP returns from the test, so the tool is not started for a case this build cannot
    // show.
    if (!c.skip.empty())
        GTEST_SKIP() << c.skip;
    std::string module = BrokenModule(c.fault);
    std::vector<std::string> args {"validate", module, "--json"};
    if (quick)
        args.push_back("--quick");
    // The hanging cases come first on purpose: in a sanitizer's build they still need the 3
    // seconds their texts quote, not the longer limits.
    if (c.hangs)
        args.insert(args.end(), {"--check-timeout", "3"});
    else if (kSanitized)
        // A sanitizer's build renders many times slower, on a machine
        // running many tests: the limits are the checks' concern, not this
        // test's.
        args.insert(args.end(), {"--check-timeout", "120", "--timeout", "900"});
    Result r = Tintpick(args);
    // Code 1 means that the validation ran and something failed. Codes 2 and 3, tested further
    // down, stand for a wrong command line and an unusable module path, so a mistyped file name
    // cannot pass for a caught fault.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    Json report = ParseReport(r);
    EXPECT_FALSE(report["passed"].flag);
    const Json* check = FindCheck(report, c.check);
    ASSERT_NE(check, nullptr) << r.out;
    EXPECT_FALSE((*check)["passed"].flag) << r.out;
    // rfind with position 0 compares at the very start alone, so this asks that the replay begin
    // with the command; options may follow. It is checked for all findings of the check, not just
    // the expected one.
    for (const Json& f : (*check)["findings"].items)
        EXPECT_EQ(f["replay"].text.rfind("tintpick validate " + module + " --check " + c.check, 0), 0u)
            << f["replay"].text;
    EXPECT_TRUE(Names(*check, c.finding))
        << "no finding of " << c.check << " says " << Joined(c.finding) << ":\n" << r.out;
    // The module still loads and registers: only its fault is reported.
    if (c.loads) {
        // Shows that the fault stays confined: a module that failed to load would also fail the
        // expected check, but for the wrong reason.
        EXPECT_TRUE((*FindCheck(report, "exports"))["passed"].flag) << r.out;
        EXPECT_TRUE((*FindCheck(report, "registration"))["passed"].flag) << r.out;
    }
    if (quick)
        return;

    // The check alone, as the replay runs it, finds the same.
    std::vector<std::string> alone {"validate", module, "--check", c.check};
    // The replay needs the same short limit, because the same pieces, with their 3 seconds, are
    // searched for again.
    if (c.hangs)
        alone.insert(alone.end(), {"--check-timeout", "3"});
    Result again = Tintpick(alone);
    EXPECT_EQ(again.code, 1) << again.out;
    EXPECT_NE(again.out.find("FAIL  " + c.check), std::string::npos) << again.out;
    // Looser than Names(): in the text report the pieces are looked for anywhere in the output,
    // not within one finding.
    for (const std::string& piece : c.finding)
        EXPECT_NE(again.out.find(piece), std::string::npos) << again.out;
    // Proves that --check ran nothing else.
    EXPECT_NE(again.out.find("1 checks: 0 passed, 1 failed"), std::string::npos) << again.out;
}

// Combine with Bool makes two tests of each row, for example Leak and LeakQuick.
INSTANTIATE_TEST_SUITE_P(
    Validate, ValidateCatches, testing::Combine(testing::ValuesIn(BrokenCases()), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<BrokenCase, bool>>& info) {
        return std::get<0>(info.param).name + (std::get<1>(info.param) ? "Quick" : "");
    });

// ---------------------------------------------------------------------------

TEST(Validate, TheTextReportGivesExpectedHappenedAndReplay)
{
    std::string module = BrokenModule("missing_release");
    // One check that passes and one that fails, so that both forms of the text report appear in a
    // single run.
    Result r = Tintpick({"validate", module, "--quick", "--check", "global-setup-release",
                    "--check", "exports"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("PASS  exports"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAIL  global-setup-release"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("expected: global setup and release succeed"), std::string::npos) << r.out;
    // The size is that of the module's Globals on a 64-bit build: a pointer of 8 bytes and a pixel
    // of 4 make 12, padded to 16 for the pointer's alignment. Adding a field there can change this
    // text and the matching warning further down.
    EXPECT_NE(r.out.find("happened: 1 handle(s) of 16 bytes made by newHandle were not disposed of"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("replay:   tintpick validate " + module
                         + " --check global-setup-release --no-fork"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 checks: 1 passed, 1 failed"), std::string::npos) << r.out;
}

TEST(Validate, AFailedCallIsReplayedAlone)
{
    // Without its release the module leaves its handle behind whichever
    // call fails after setup; each finding names its call, and the replay
    // of one finds it again, alone, in this process.
    std::string module = BrokenModule("missing_release");
    // Here the leak serves as a fault that shows up whichever call is made to fail, which gives
    // findings with a call number to replay.
    Result r = Tintpick({"validate", module, "--json", "--check", "failable-calls"});
    Json report = ParseReport(r);
    const Json* check = FindCheck(report, "failable-calls");
    ASSERT_NE(check, nullptr) << r.out;
    ASSERT_FALSE((*check)["findings"].items.empty()) << r.out;
    // Any finding would do. The last one belongs to a call further into the session, so a replay
    // that ignored its number would be more likely to show.
    const Json& finding = (*check)["findings"].items.back();
    std::string replay  = finding["replay"].text;
    size_t at = replay.find("--fail-call ");
    ASSERT_NE(at, std::string::npos) << replay;
    // 12 is the length of "--fail-call " with its space. In "--fail-call 7 --no-fork" the number
    // starts at at + 12 and the next space follows one character later, which gives "7". With no
    // space after it, the count becomes huge and substr stops at the end of the text.
    std::string call = replay.substr(at + 12, replay.find(' ', at + 12) - at - 12);

    Result again = Tintpick({"validate", module, "--check", "failable-calls", "--fail-call", call,
                        "--no-fork"});
    EXPECT_EQ(again.code, 1) << again.out;
    // The whole sentence has to come back, not just some finding, since other calls fail with
    // findings of their own.
    EXPECT_NE(again.out.find(finding["happened"].text), std::string::npos)
        << "the replay did not find: " << finding["happened"].text << "\n" << again.out;
}

TEST(Validate, AFileThatIsNoModuleFailsItsExportsAndRunsNothingElse)
{
    // The process id keeps test processes that run at the same time from writing or removing each
    // other's file.
    std::string path = testing::TempDir() + "/not-a-module." + std::to_string(getpid()) + ".so";
    // The stream is a temporary, destroyed at the end of this statement, so the text is written
    // and the file closed before the tool opens it.
    std::ofstream(path) << "not a shared object\n";
    Result r = Tintpick({"validate", path, "--json"});
    // Removed before the assertions, since a failing ASSERT would return and leave the file
    // behind.
    std::remove(path.c_str());
    EXPECT_EQ(r.code, 1);
    Json report = ParseReport(r);
    const Json* exports = FindCheck(report, "exports");
    ASSERT_NE(exports, nullptr);
    // An ASSERT because the next line indexes the first finding.
    ASSERT_EQ((*exports)["findings"].items.size(), 1u);
    EXPECT_NE((*exports)["findings"].items[0]["happened"].text.find("could not be loaded"),
              std::string::npos);
    const Json* renders = FindCheck(report, "renders");
    ASSERT_NE(renders, nullptr);
    EXPECT_NE((*renders)["findings"].items[0]["happened"].text.find("not run"), std::string::npos);
    // Checks that could not run count as failed, not as passed or left out, so the total is all
    // 13.
    EXPECT_EQ(report["summary"]["failed"].number, 13);
}

// Covers the two codes for runs that do not get as far as validating: 2 where an option is wrong
// and 3 where the module path is. The messages go to standard error, so a JSON report on standard
// output is not mixed with them.
TEST(Validate, UsageErrorsNameTheProblem)
{
    Result r = Tintpick({"validate", TINTPICK_MODULE_FILE, "--check", "colours"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--check 'colours' is no check; the checks are exports, registration"),
              std::string::npos) << r.err;
    r = Tintpick({"validate", TINTPICK_MODULE_FILE, "--fail-call", "3"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--fail-call goes with --check failable-calls alone"), std::string::npos)
        << r.err;
    r = Tintpick({"validate", "Nowhere.so"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("cannot find the module 'Nowhere.so'"), std::string::npos) << r.err;

    // A negative call: the number it takes, not the validator's range.
    r = Tintpick({"validate", TINTPICK_MODULE_FILE, "--check", "failable-calls", "--fail-call", "-3"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--fail-call: takes a call number counted from 0, as a report's replay "
                         "gives it, not '-3'"),
              std::string::npos) << r.err;
    // Keeps the message to the one problem; a full usage text printed along with it would exceed
    // this.
    EXPECT_LT(r.err.size(), 300u) << r.err;
    r = Tintpick({"validate", TINTPICK_MODULE_FILE, "--timeout", "0"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--timeout: takes a number of seconds above 0, not '0'"), std::string::npos)
        << r.err;

    // A folder is not a module, and is named as such.
    r = Tintpick({"validate", BROKEN_MODULE_DIR});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find(std::string(BROKEN_MODULE_DIR) + " is a folder, not a module file"),
              std::string::npos) << r.err;
}

// What the reference host notices without failing the module is shown by
// render and info too, as warnings; the command still succeeds.
struct NoticedCase {
    std::string fault;
    // The beginning of the host's message, not just any part of it: the test puts it right behind
    // the tool's warning prefix.
    std::string warning;
};

void
PrintTo(const NoticedCase& c, std::ostream* os)
{
    *os << c.fault;
}

// Covers the commands that use a module without judging it, so their exit code must stay 0 in
// spite of the warning.
class HostWarnings : public testing::TestWithParam<NoticedCase> {};

TEST_P(HostWarnings, RenderAndInfoShowWhatTheHostNoticed)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << "render runs the reference host's worker threads, which are not built "
                        "with ThreadSanitizer (the other builds run this)";
    const NoticedCase& c = GetParam();
    std::string module   = BrokenModule(c.fault);
    std::string output   = testing::TempDir() + "/noticed." + c.fault + "." + std::to_string(getpid()) + ".png";
    // The info and render commands must print the same line, so one string serves for both.
    std::string warning  = "tintpick: warning: the host noticed: " + c.warning;
    Result info = Tintpick({"info", "--module", module});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.err.find(warning), std::string::npos) << info.err;
    Result json = Tintpick({"info", "--module", module, "--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    Json report = ParseReport(json);
    // The JSON list holds other warnings too, perhaps, and its entries need not start with the
    // prefix, so any entry containing the text will do.
    bool listed = false;
    for (const Json& w : report["hostWarnings"].items)
        listed = listed || w.text.find(c.warning) != std::string::npos;
    EXPECT_TRUE(listed) << json.out;
    Result render = Tintpick({"render", SAMPLE_PICTURE, output, "--module", module});
    // Only the command's messages matter here, so the picture is deleted unread, before an
    // expectation can fail.
    std::remove(output.c_str());
    EXPECT_EQ(render.code, 0) << render.err;
    EXPECT_NE(render.err.find(warning), std::string::npos) << render.err;
}

// The fault names double as test names, which works because they consist of lower-case letters and
// underscores. In wrong_param_count, 5 definitions and the input layer make 6, one more than the
// paramCount of 5.
INSTANTIATE_TEST_SUITE_P(
    Tool, HostWarnings,
    testing::Values(NoticedCase {"double_dispose", "disposeHandle: handle 0x"},
                    NoticedCase {"wrong_param_count",
                                 "define params: paramCount 5 but 5 definitions and the input layer"},
                    NoticedCase {"unterminated_name",
                                 "addParam: definition 3: name has no terminating zero within its 32 bytes"},
                    NoticedCase {"missing_release", "leak: handle of 16 bytes made during global init"}),
    [](const testing::TestParamInfo<NoticedCase>& info) { return info.param.fault; });

// A number that is too high is known only once a session's calls have been counted, so unlike a
// negative one it ends as a failed check with code 1, not as a usage error with code 2.
TEST(Validate, ACallPastTheLastFailableCallIsReportedAsNotRun)
{
    Result r = Tintpick({"validate", BrokenModule("none"), "--check", "failable-calls",
                         "--fail-call", "99"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("not run: --fail-call 99 is past the last failable call; a session makes "),
              std::string::npos) << r.out;
}

TEST(Validate, TheRunsTimeLimitEndsItWhateverTheModuleDoes)
{
    // A module that closes every descriptor and loops: its check is killed
    // when the run's limit comes, and every check left is not run.
    auto start = std::chrono::steady_clock::now();
    // --timeout limits the whole run, where --check-timeout limits one check. The module suits
    // this because it closes its descriptors, so it can tell nobody anything more once it loops.
    Result r   = Tintpick({"validate", BrokenModule("closes_and_loops"), "--json", "--timeout", "3"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Far above the 3 seconds, to leave room for start-up and a busy machine, yet low enough to
    // notice a limit that is not applied.
    EXPECT_LT(took, 20) << "the run outlived its limit of 3 s";
    Json report = ParseReport(r);
    const Json* renders = FindCheck(report, "renders");
    ASSERT_NE(renders, nullptr);
    // No number of seconds is expected here, unlike in the hanging cases, because the limit that
    // ends the check is that of the run.
    EXPECT_TRUE(Names(*renders, {"did not finish within", "during: render", "(killed)"})) << r.out;
    // With the run's time used up these must still be in the report, marked as not run, rather
    // than be missing from it.
    for (const char* later : {"canaries", "failable-calls", "leaks", "concurrent-renders"}) {
        const Json* check = FindCheck(report, later);
        ASSERT_NE(check, nullptr);
        EXPECT_TRUE(Names(*check, {"not run:"})) << later << ":\n" << r.out;
    }
}

TEST(Validate, ASlowModuleIsToldFromAHungOneAndTheChecksAfterItRun)
{
    // Renders of a tenth of a second each: the renders and sequence checks
    // fit their work to the limit and pass, saying how long a render takes;
    // leaks cannot end in time, and is told as slow, not hung, so the
    // check after it still runs.
    Result r = Tintpick({"validate", BrokenModule("slow"), "--json", "--check-timeout", "1.5",
                         "--check", "renders", "--check", "sequence", "--check", "leaks",
                         "--check", "canaries"});
    // The exit code is not looked at, since leaks is expected to fail while the other three pass.
    Json report = ParseReport(r);
    // At a tenth of a second a render, 1.5 seconds leave room for about 15 renders in a check, so
    // these pass only if they cut their work down. canaries is asked for after leaks and shows
    // that the run went on.
    for (const char* passes : {"renders", "sequence", "canaries"}) {
        const Json* check = FindCheck(report, passes);
        ASSERT_NE(check, nullptr) << r.out;
        EXPECT_TRUE((*check)["passed"].flag) << passes << ":\n" << r.out;
    }
    // Each render sleeps a tenth of a second; a busy machine adds to that.
    double pace = 0;
    // sscanf returns 1 once the words before the number match and the number is read. If no note
    // matches, pace stays 0 and the lower bound below fails.
    for (const Json& n : (*FindCheck(report, "renders"))["notes"].items)
        if (std::sscanf(n.text.c_str(), "the module takes about %lf ms a render", &pace) == 1)
            break;
    // nanosleep lasts at least the 100 ms asked for unless a signal interrupts it, so a smaller
    // figure would mean a wrong measurement. The upper bound allows ten times that.
    EXPECT_GE(pace, 100) << r.out;
    EXPECT_LT(pace, 1000) << r.out;
    const Json* leaks = FindCheck(report, "leaks");
    ASSERT_NE(leaks, nullptr);
    EXPECT_TRUE(Names(*leaks, {"(killed): the module was still answering", "slow rather than hung"}))
        << r.out;
}

TEST(Validate, AReplayInThisProcessKeepsItsOutputAndNamesTheStep)
{
    // The module crashes the validator itself: what was printed before,
    // and the step it crashed in, are out already.
    Result r = Tintpick({"validate", BrokenModule("crash_on_unknown"), "--check", "unknown-commands",
                         "--no-fork"});
    // A signal, or a sanitizer's exit code where its handler takes the signal.
    EXPECT_NE(r.code, 0) << r.out << r.err;
    // Output still waiting in a buffer is lost in a crash, so finding the header here shows that
    // it was written out beforehand.
    EXPECT_NE(r.out.find("tintpick validate " + BrokenModule("crash_on_unknown")), std::string::npos)
        << r.out;
    // The step is expected on standard error, apart from the report.
    EXPECT_NE(r.err.find("step:     command 2 with every record unreadable"), std::string::npos)
        << r.err;

    // An exit() inside the module does not pass for the validator's own
    // exit code.
    r = Tintpick({"validate", BrokenModule("exit_in_render"), "--check", "renders", "--no-fork"});
    // The module calls exit(0), which unaltered would look like a validation that passed.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the module ended the process with exit() during: render 64x48"),
              std::string::npos) << r.err;
}

}  // namespace
