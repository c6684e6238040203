/*
 * Parses a search query into alternative groups of terms and scores how well an entry's name and
 * path keys match it, where lower is better and 0 is perfect. parseQuery splits groups at '|' and
 * terms at spaces or tabs, with double quotes keeping a phrase together, and classifyTerm turns
 * each token's operator marks into a TermKind. matchEntry requires every term of a group to hold
 * and keeps the best group's mean score. termScore answers 0 or no match for literal kinds and an
 * error ratio for fuzzy ones, found by bitapSearch through the bit-parallel or the
 * dynamic-programming matcher.
 */
#include "git/fuzzy_match.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace quorvel::git {

namespace {

// Only ASCII letters are folded, so every comparison here ignores case for A to Z and is
// byte-exact otherwise.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Tries the part at each offset in turn; an empty part is found in any text.
bool containsFold(std::string_view text, std::string_view part) {
    if (part.empty()) return true;
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (equalsFold(text.substr(i, part.size()), part)) return true;
    return false;
}

// Wu–Manber: bit i of R[d] is clear when pattern[0..i] matches the text
// ending here with at most d errors. Patterns up to 64 bytes.
// One query tries the same pattern against every entry of an index, so the
// pattern's masks are kept for the next call instead of built per text.
const std::array<std::uint64_t, 256>& patternMasks(std::string_view pattern) {
    // The cache is per thread, so the worker reuses one pattern's masks across a whole query walk;
    // the returned reference stays valid until this thread asks for a different pattern.
    thread_local std::string cachedPattern;
    thread_local std::array<std::uint64_t, 256> mask{};
    thread_local bool filled = false;
    if (filled && cachedPattern == pattern) return mask;
    mask.fill(~std::uint64_t{0});
    for (std::size_t i = 0; i < pattern.size(); ++i)
        mask[static_cast<unsigned char>(lower(pattern[i]))] &= ~(std::uint64_t{1} << i);
    cachedPattern.assign(pattern);
    filled = true;
    return mask;
}

std::optional<std::size_t> bitapWords(std::string_view text, std::string_view pattern, std::size_t maxErrors) {
    const std::size_t m = pattern.size();
    const auto& mask = patternMasks(pattern);
    // hit is the bit of the last pattern character; it is clear once the whole pattern matches
    // ending at the current text character.
    const std::uint64_t hit = std::uint64_t{1} << (m - 1);
    std::array<std::uint64_t, 65> r{};  // maxErrors <= m <= 64
    // Before any text, d errors can be d deleted pattern characters.
    for (std::size_t d = 0; d <= maxErrors; ++d) r[d] = d >= 64 ? 0 : (~std::uint64_t{0} << d);
    std::optional<std::size_t> best;
    // The caller caps maxErrors at m, so with maxErrors equal to m the pattern already matches
    // before any text at cost m: for "ab" with two errors allowed, best starts at 2.
    for (std::size_t d = 0; d <= maxErrors; ++d)
        if (!(r[d] & hit) && (!best || d < *best)) best = d;
    for (char c : text) {
        const std::uint64_t cm = mask[static_cast<unsigned char>(lower(c))];
        std::uint64_t previousOld = r[0];
        // Shifting a zero into bit 0 lets a match start at every text position.
        r[0] = (r[0] << 1) | cm;
        // previousOld carries r[d-1] from before this character, as the substitution and insertion
        // terms need, while r[d-1] is already updated for the deletion term.
        for (std::size_t d = 1; d <= maxErrors; ++d) {
            const std::uint64_t old = r[d];
            // match | substitution | insertion (text char extra) | deletion (pattern char skipped)
            r[d] = ((old << 1) | cm) & (previousOld << 1) & previousOld & (r[d - 1] << 1);
            previousOld = old;
        }
        // The first level with the hit bit clear is the fewest errors for a match ending here;
        // best keeps the fewest over all end positions.
        for (std::size_t d = 0; d <= maxErrors; ++d) {
            if (!(r[d] & hit)) {
                if (!best || d < *best) best = d;
                break;
            }
        }
        // No later position can beat an exact match, so the walk stops.
        if (best == std::size_t{0}) break;
    }
    return best;
}

// Sellers' dynamic programme: the same answer for longer patterns.
std::optional<std::size_t> sellers(std::string_view text, std::string_view pattern, std::size_t maxErrors) {
    const std::size_t m = pattern.size();
    // column[i] is the fewest edits between the first i pattern characters and some stretch of
    // text ending at the current character; starting from 0..m, best begins at m, the cost of
    // deleting the whole pattern.
    std::vector<std::size_t> column(m + 1);
    std::iota(column.begin(), column.end(), std::size_t{0});
    std::size_t best = column[m];
    for (char c : text) {
        std::size_t diagonal = column[0];  // a match may start anywhere: row 0 stays 0
        for (std::size_t i = 1; i <= m; ++i) {
            const std::size_t up = column[i];
            // The three costs are an extra text character, a skipped pattern character, and a
            // match or substitution. For "ab" over "xb" the column stays 0,1,2 after "x" and
            // becomes 0,1,1 after "b", so best is 1.
            column[i] = std::min({up + 1, column[i - 1] + 1, diagonal + (lower(pattern[i - 1]) == lower(c) ? 0 : 1)});
            diagonal = up;
        }
        best = std::min(best, column[m]);
    }
    if (best > maxErrors) return std::nullopt;
    return best;
}

constexpr double kNameWeight = 0.7;
constexpr double kPathWeight = 0.3;
constexpr double kPerfect = 0.001;  // a perfect key still ranks by its weight

// Score of a positive term in one text; nullopt when it does not match.
std::optional<double> termScore(const QueryTerm& term, std::string_view text, double threshold) {
    const std::string_view t = term.text;
    switch (term.kind) {
        // The literal kinds either hold with a perfect 0 or do not match, and they ignore the
        // threshold.
        case TermKind::exact: return equalsFold(text, t) ? std::optional<double>(0) : std::nullopt;
        case TermKind::includes: return containsFold(text, t) ? std::optional<double>(0) : std::nullopt;
        case TermKind::prefix:
            return text.size() >= t.size() && equalsFold(text.substr(0, t.size()), t) ? std::optional<double>(0)
                                                                                       : std::nullopt;
        case TermKind::suffix:
            return text.size() >= t.size() && equalsFold(text.substr(text.size() - t.size()), t)
                       ? std::optional<double>(0)
                       : std::nullopt;
        case TermKind::fuzzy: {
            // The error budget is the threshold share of the term length, rounded down: threshold
            // 0.3 and a 10-byte term allow 3 errors, and 2 errors then score 0.2. The epsilon
            // keeps a product that lands just under a whole number from losing an error.
            const auto maxErrors = static_cast<std::size_t>(std::floor(threshold * static_cast<double>(t.size()) + 1e-9));
            const auto errors = bitapSearch(text, t, maxErrors);
            if (!errors) return std::nullopt;
            return static_cast<double>(*errors) / static_cast<double>(t.size());
        }
        // Negated kinds are never scored here, because matchEntry routes them to negationHolds.
        default: return std::nullopt;
    }
}

bool isNegated(TermKind kind) {
    return kind == TermKind::notIncludes || kind == TermKind::notPrefix || kind == TermKind::notSuffix;
}

// A negated term holds for a text when its positive form does not match it.
bool negationHolds(const QueryTerm& term, std::string_view text) {
    // Any kind other than notIncludes or notPrefix is treated as notSuffix, so this is only called
    // after isNegated.
    QueryTerm positive{term.kind == TermKind::notIncludes ? TermKind::includes
                       : term.kind == TermKind::notPrefix ? TermKind::prefix
                                                          : TermKind::suffix,
                       term.text};
    return !termScore(positive, text, 0);
}

// The order of checks settles overlaps: "!^src" is notPrefix "src" ahead of the plain "!" rule,
// "!x$" is notSuffix "x", and "^a$" is prefix "a$" because prefix is tested before the trailing
// dollar. A lone "!" or "$" stays a fuzzy term.
QueryTerm classifyTerm(std::string token, bool quoted) {
    if (quoted) return {TermKind::fuzzy, std::move(token)};
    auto strip = [&](std::size_t front, std::size_t back) { return token.substr(front, token.size() - front - back); };
    const bool dollar = token.size() > 1 && token.back() == '$';
    if (token.rfind("!^", 0) == 0 && token.size() > 2) return {TermKind::notPrefix, strip(2, 0)};
    if (token[0] == '!' && dollar && token.size() > 2) return {TermKind::notSuffix, strip(1, 1)};
    if (token[0] == '!' && token.size() > 1) return {TermKind::notIncludes, strip(1, 0)};
    if (token[0] == '=' && token.size() > 1) return {TermKind::exact, strip(1, 0)};
    if (token[0] == '\'' && token.size() > 1) return {TermKind::includes, strip(1, 0)};
    if (token[0] == '^' && token.size() > 1) return {TermKind::prefix, strip(1, 0)};
    if (dollar) return {TermKind::suffix, strip(0, 1)};
    return {TermKind::fuzzy, std::move(token)};
}

}  // namespace

std::optional<std::size_t> bitapSearch(std::string_view text, std::string_view pattern, std::size_t maxErrors) {
    if (pattern.empty()) return 0;
    if (maxErrors >= pattern.size()) maxErrors = pattern.size();  // deleting the whole pattern always matches
    if (pattern.size() <= 64) return bitapWords(text, pattern, maxErrors);
    return sellers(text, pattern, maxErrors);
}

Query parseQuery(std::string_view query) {
    Query groups;
    QueryGroup current;
    std::size_t i = 0;
    auto finishGroup = [&] {
        // Empty groups, as from "a || b" or a leading '|', are dropped.
        if (!current.empty()) groups.push_back(std::move(current));
        current.clear();
    };
    while (i < query.size()) {
        const char c = query[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '|') {
            finishGroup();
            ++i;
            continue;
        }
        std::string token;
        bool quoted = false;
        // An operator prefix may precede a quoted phrase: ="a b", !"a b", ^"a b".
        std::size_t start = i;
        // Operator marks are skipped tentatively; if no closed quote follows, i returns to start
        // and the whole run is read as a plain token.
        while (i < query.size() && (query[i] == '=' || query[i] == '!' || query[i] == '^' || query[i] == '\''))
            ++i;
        if (i < query.size() && query[i] == '"') {
            const auto close = query.find('"', i + 1);
            if (close != std::string_view::npos) {
                std::string prefix(query.substr(start, i - start));
                std::string phrase(query.substr(i + 1, close - i - 1));
                i = close + 1;
                bool dollar = i < query.size() && query[i] == '$';
                if (dollar) ++i;
                token = prefix + phrase + (dollar ? "$" : "");
                // Only a bare phrase stays quoted, which classifyTerm keeps as one fuzzy term with
                // its spaces; with marks or a trailing dollar the rebuilt token is classified
                // normally, so ^"a b" becomes prefix "a b". An empty phrase adds nothing.
                quoted = prefix.empty() && !dollar;
                if (!token.empty()) current.push_back(classifyTerm(std::move(token), quoted));
                continue;
            }
        }
        i = start;
        while (i < query.size() && query[i] != ' ' && query[i] != '\t' && query[i] != '|') token += query[i++];
        current.push_back(classifyTerm(std::move(token), false));
    }
    finishGroup();
    return groups;
}

// Terms within a group must all hold, and groups are alternatives: the lowest group score wins,
// and nullopt means no group matched, as for a query with no groups.
std::optional<double> matchEntry(const Query& query, const MatchKeys& keys, double threshold) {
    std::optional<double> best;
    for (const auto& group : query) {
        double sum = 0;
        std::size_t positives = 0;
        bool matched = true;
        for (const auto& term : group) {
            if (isNegated(term.kind)) {
                // A negated term must hold for both keys, so a match in either the name or the
                // path rules the entry out; it adds nothing to the score.
                if (!negationHolds(term, keys.name) || !negationHolds(term, keys.path)) {
                    matched = false;
                    break;
                }
                continue;
            }
            const auto inName = termScore(term, keys.name, threshold);
            const auto inPath = termScore(term, keys.path, threshold);
            if (!inName && !inPath) {
                matched = false;
                break;
            }
            // Each factor is at most 1 and a missing key leaves its factor at 1, so matching both
            // keys never scores worse than matching one.
            double score = 1;
            if (inName) score *= std::pow(std::max(*inName, kPerfect), kNameWeight);
            if (inPath) score *= std::pow(std::max(*inPath, kPerfect), kPathWeight);
            sum += score;
            ++positives;
        }
        if (!matched) continue;
        // A group of only negated terms scores 0, the best possible.
        const double score = positives ? sum / static_cast<double>(positives) : 0;
        if (!best || score < *best) best = score;
    }
    return best;
}

}  // namespace quorvel::git
