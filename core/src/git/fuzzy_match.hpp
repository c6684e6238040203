// Approximate matching of file search queries against file names and paths.
//
// A plain term matches a text when some substring of it is within
// floor(threshold * term length) edits of the term (a bit-parallel Bitap
// search with errors; case-insensitive for ASCII); its score is
// edits / term length (0 perfect, 1 no match), wherever the match sits.
//
// Extended syntax: terms separated by spaces must all match, "|" separates
// alternatives, and a term may be prefixed "=" (exact), "'" (contains), "!"
// (does not contain), "^" (starts with), "!^" (does not start with), or
// suffixed "$" (ends with), "!…$" (does not end with). A term in double
// quotes may hold spaces.
//
// Keys: the name (weight 0.7) and the full path (weight 0.3). A positive term
// must match at least one key; a negated term must hold for every key. The
// score of a term is the weighted product over the keys it matched, of an
// alternative the mean of its positive terms, of an entry its best alternative.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::git {

// The fewest edits (insertions, deletions, substitutions) that turn `pattern`
// into some substring of `text`, if at most `maxErrors`. Case-insensitive for ASCII.
std::optional<std::size_t> bitapSearch(std::string_view text, std::string_view pattern, std::size_t maxErrors);

enum class TermKind { fuzzy, exact, includes, notIncludes, prefix, notPrefix, suffix, notSuffix };

struct QueryTerm {
    TermKind kind = TermKind::fuzzy;
    std::string text;
};
using QueryGroup = std::vector<QueryTerm>;  // all must match
using Query = std::vector<QueryGroup>;      // any may match

Query parseQuery(std::string_view query);

struct MatchKeys {
    std::string_view name;
    std::string_view path;
};

// The entry's score (lower is better), or nullopt when it does not match.
std::optional<double> matchEntry(const Query& query, const MatchKeys& keys, double threshold = 0.3);

}  // namespace quorvel::git
