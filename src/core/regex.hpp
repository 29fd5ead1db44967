#pragma once
// A small RAII wrapper over PCRE2 for the system's fixed patterns. Patterns are compiled once
// with UTF and UCP (so \w, \d and \s are Unicode-aware) and JIT-compiled when available.
// A Regex is immutable after construction and safe to share between threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace core {

class Regex {
  public:
    struct Match {
        std::string_view subject;
        // Byte offsets of the whole match (group 0) and each group; unset groups are npos.
        std::vector<std::pair<std::size_t, std::size_t>> groups;

        std::size_t begin() const { return groups[0].first; }
        std::size_t end() const { return groups[0].second; }
        bool has(std::size_t group) const {
            return group < groups.size() && groups[group].first != std::string_view::npos;
        }
        // The text of a group (empty when unset).
        std::string_view group(std::size_t index) const;
    };

    struct Options {
        bool caseless = false;
        bool multiline = false;
        bool dotall = false;
    };

    // Throws core::ValueError naming the offset when the pattern does not compile.
    explicit Regex(std::string_view pattern) : Regex(pattern, Options{}) {}
    Regex(std::string_view pattern, Options options);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    const std::string& pattern() const { return pattern_; }

    // The first match at or after byte `start`. Invalid UTF-8 in the subject throws core::ValueError.
    std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
    // True when the whole subject matches.
    bool full_match(std::string_view subject) const;
    // Every match from left to right, without overlaps.
    std::vector<Match> find_all(std::string_view subject) const;
    // `subject` with each match replaced by what `replacement` answers for it; replacements are
    // not scanned again. Answers the subject unchanged when nothing matched.
    std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& replacement) const;

  private:
    // `utf_checked`: the subject was already found to be valid UTF-8, so PCRE2 need not check it
    // again (its check reads the whole subject, which made a scan of n matches cost n times its
    // length).
    std::optional<Match> match_at(std::string_view subject, std::size_t start, bool anchored_full,
                                  bool utf_checked = false) const;

    std::string pattern_;
    pcre2_real_code_8* code_ = nullptr;
};

}  // namespace core
