/*
 * Compiles a pattern with PCRE2 once into code_, then runs it on subjects. Every search goes
 * through match_at, which makes its own match data, runs the pattern with the chosen anchoring and
 * turns PCRE2's offsets into a Match: byte pairs over a view of the caller's subject, which must
 * outlive the Match. find_all calls match_at repeatedly from the end of each match, and replace
 * splices the callback's answers between the gaps that find_all leaves.
 */
#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/errors.hpp"

namespace core {

namespace {

// Owns match data sized for the pattern's groups; one is made per call, so concurrent searches on
// one Regex share no match data.
struct MatchData {
    pcre2_match_data* data;
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (!data) throw RuntimeError("out of memory creating regex match data");
    }
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

// For a pair (3, 7) this yields subject bytes 3 to 6. An unset or out-of-range group yields an
// empty view.
std::string_view Regex::Match::group(std::size_t index) const {
    if (!has(index)) return {};
    return subject.substr(groups[index].first, groups[index].second - groups[index].first);
}

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern) {
    uint32_t flags = PCRE2_UTF | PCRE2_UCP;
    if (options.caseless) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dotall) flags |= PCRE2_DOTALL;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), flags, &error_code,
                          &error_offset, nullptr);
    if (!code_) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error_code, buffer, sizeof buffer);
        // error_offset is the byte offset in the pattern where compilation stopped.
        throw ValueError("invalid regular expression at offset " + std::to_string(error_offset) + ": " +
                         reinterpret_cast<const char*>(buffer));
    }
    // JIT is an optimisation only: where it is unavailable the interpreter runs the pattern.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(code_); }

std::optional<Regex::Match> Regex::match_at(std::string_view subject, std::size_t start, Anchor anchor,
                                            bool utf_checked) const {
    MatchData md(code_);
    // StartAndEnd makes the match run from start to the subject's very end; Start pins only its
    // beginning.
    uint32_t flags = anchor == Anchor::StartAndEnd ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED)
                     : anchor == Anchor::Start     ? PCRE2_ANCHORED
                                                   : 0;
    // PCRE2's behaviour on invalid UTF-8 is undefined once the check is skipped, so true is passed
    // only for subjects already checked.
    if (utf_checked) flags |= PCRE2_NO_UTF_CHECK;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, flags,
                               md.data, nullptr);
    // No match is an answer, not an error; every other negative code throws with PCRE2's message.
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(rc, buffer, sizeof buffer);
        throw ValueError(std::string("regular expression match failed: ") + reinterpret_cast<const char*>(buffer));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.data);
    // The count is group 0 plus every capture group of the pattern, whether or not it matched.
    const uint32_t pairs = pcre2_get_ovector_count(md.data);
    Match m{subject, {}};
    m.groups.reserve(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
        const PCRE2_SIZE b = ovector[2 * i];
        const PCRE2_SIZE e = ovector[2 * i + 1];
        // A group that took no part, such as the second group of (a)|(b) when a matched, is stored
        // as npos, which has() reads as unset.
        if (b == PCRE2_UNSET) {
            m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
        } else {
            m.groups.emplace_back(b, e);
        }
    }
    return m;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
    // start equal to the size still searches, so an empty match at the end can be found.
    if (start > subject.size()) return std::nullopt;
    return match_at(subject, start, Anchor::None);
}

std::optional<Regex::Match> Regex::match_here(std::string_view valid_utf8_subject, std::size_t start) const {
    if (start > valid_utf8_subject.size()) return std::nullopt;
    return match_at(valid_utf8_subject, start, Anchor::Start, true);
}

bool Regex::full_match(std::string_view subject) const { return match_at(subject, 0, Anchor::StartAndEnd).has_value(); }

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t pos = 0;
    // pos equal to the size still searches, so a pattern that can match empty also yields the
    // empty match at the end.
    while (pos <= subject.size()) {
        // The first search checks the subject's UTF-8 once; the later ones start inside it.
        auto m = match_at(subject, pos, Anchor::None, !out.empty());
        if (!m) break;
        std::size_t next = m->end();
        // Without this step the next search would find the same empty match forever. For x* on
        // "ab": matches (0,0), (1,1) and (2,2), then the loop stops.
        if (m->end() == m->begin()) {
            // An empty match: step over one whole UTF-8 character.
            if (next >= subject.size()) {
                out.push_back(std::move(*m));
                break;
            }
            ++next;
            while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
        }
        out.push_back(std::move(*m));
        pos = next;
    }
    return out;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&)>& replacement) const {
    const auto matches = find_all(subject);
    if (matches.empty()) return std::string(subject);
    std::string out;
    out.reserve(subject.size());
    std::size_t copied = 0;
    for (const auto& m : matches) {
        // Matches are ordered and never overlap, so copied never passes m.begin().
        out.append(subject.substr(copied, m.begin() - copied));
        out += replacement(m);
        copied = m.end();
    }
    out.append(subject.substr(copied));
    return out;
}

}  // namespace core
