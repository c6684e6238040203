#!/usr/bin/env bash
# Static checks of the C++ in core/src and shell/src: clang-tidy with the
# repository's .clang-tidy, plus the coroutine rule that clang-tidy 14 lacks
# (a coroutine must not take reference parameters: they may dangle once it
# suspends), checked with clang-query. Only files changed since the merge base
# with main (on main: by its latest commit) are checked, unless --all is given.
#   scripts/clang-tidy.sh [--all] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
all=0
if [ "${1:-}" = --all ]; then all=1; shift; fi
build=${1:-build/asan}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
query=$(command -v clang-query-14 || command -v clang-query)
[ -f "$build/compile_commands.json" ] || cmake --preset asan >/dev/null

# The database names the sources CMake builds; GCC's precompiled header is not
# readable by clang, so the rewritten copy includes the header it was made from.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node - "$build/compile_commands.json" "$work/compile_commands.json" "$root/core/src/base/pch.hpp" <<'JS'
const fs = require("fs");
const [input, output, pch] = process.argv.slice(2);
const entries = JSON.parse(fs.readFileSync(input, "utf8"))
  .filter((e) => !e.file.endsWith(".hxx.cxx"))
  .map((e) => ({ ...e, command: e.command.replace(/-include \S+cmake_pch\.hxx/g, `-include ${pch}`).replace(/-Winvalid-pch/g, "") }));
fs.writeFileSync(output, JSON.stringify(entries));
fs.writeFileSync(output + ".files", entries.map((e) => e.file).join("\n") + "\n");
JS

if [ "$all" = 1 ]; then
  grep -E "^$root/(core|shell)/src/" "$work/compile_commands.json.files" | sort -u > "$work/files" || true
else
  base=$(git merge-base HEAD main 2>/dev/null || git merge-base HEAD origin/main 2>/dev/null || git rev-list --max-parents=0 HEAD)
  # On main itself: the files of the latest commit.
  [ "$base" != "$(git rev-parse HEAD)" ] || base=$(git rev-parse HEAD~1 2>/dev/null || echo "$base")
  # A changed header is checked through the source file of the same name.
  git diff --name-only --diff-filter=ACMR "$base" -- 'core/src/*.cpp' 'core/src/*.hpp' 'shell/src/*.cpp' 'shell/src/*.hpp' \
    | sed 's/\.hpp$/.cpp/' | sort -u | sed "s|^|$root/|" > "$work/wanted"
  grep -Fxf "$work/wanted" "$work/compile_commands.json.files" | sort -u > "$work/files" || true
fi
count=$(wc -l < "$work/files")
echo "clang-tidy: $count file(s)"
[ "$count" -gt 0 ] || exit 0

# Findings are reported for the checked files and their own headers only: what other
# changes include is checked when those files change (or with --all).
if [ "$all" = 1 ]; then filter="^$root/(core|shell)/src/"
else filter="^($(sed 's/\.cpp$//; s/[.[\*^$()+?{|]/\\&/g' "$work/files" | paste -sd '|'))\.(cpp|hpp)(:|$)"; fi

status=0
xargs -a "$work/files" -P "${QUORVEL_TIDY_JOBS:-2}" -n 1 \
  "$tidy" -p "$work" --quiet --header-filter="$filter" --extra-arg=-Wno-unknown-warning-option 2> "$work/tidy.err" || status=1
[ "$status" = 0 ] || grep -v "^[0-9]* warnings\? generated\|^Suppressed\|^Use -header-filter" "$work/tidy.err" || true

# Every co_return / co_await / co_yield whose function takes a reference parameter. Exempt:
# - bridge handlers' `Call&`, which the bridge keeps in the frame that awaits the handler
#   to its end;
# - references to classes that cannot be copied (the socket, the HTTP client, ...): the
#   long-lived services a coroutine works with, which could not be passed by value anyway.
# Values (strings, keys, JSON, ...) must be taken by value.
exempt='hasUnqualifiedDesugaredType(recordType(hasDeclaration(cxxRecordDecl(anyOf(hasName("::quorvel::bridge::Call"),
  hasMethod(cxxConstructorDecl(isCopyConstructor(), isDeleted())))))))'
matcher="stmt(anyOf(coreturnStmt(), coawaitExpr(), coyieldExpr()), forFunction(functionDecl(hasAnyParameter(
  hasType(referenceType(unless(pointee($exempt)))))).bind(\"coroutine\")))"
matcher=$(printf '%s' "$matcher" | tr -d '\n')
xargs -a "$work/files" "$query" -p "$work" -c "set output diag" -c "match $matcher" 2>/dev/null \
  | grep -E ": note: \"coroutine\" binds here" | sed 's/: note: .*//' | grep -E "$filter" | sort -u > "$work/coroutines" || true
if [ -s "$work/coroutines" ]; then
  status=1
  sed 's/$/: error: coroutine takes a reference parameter, which may dangle once it suspends [coroutine-reference-parameter]/' "$work/coroutines"
fi
[ "$status" = 0 ] && echo "clang-tidy: no findings"
exit "$status"
