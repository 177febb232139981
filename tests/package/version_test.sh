#!/usr/bin/env bash
# Checks scripts/package-version in a scratch repository: along a branch
# whose commits all share one second (as a rebase makes them), every package
# version compares newer than its parent's for dpkg and than the last version
# without a commit count; a shallow clone, which miscounts, is refused.
# Usage: version_test.sh SOURCE_DIR
set -euo pipefail

script=$1/scripts/package-version
repo=$(mktemp -d)
trap 'rm -rf "$repo"' EXIT

fail() {
  echo "version_test: $*" >&2
  exit 1
}

cd "$repo"
git init -q -b main .
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.org GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.org
export GIT_AUTHOR_DATE='2026-12-13T04:02:46Z' GIT_COMMITTER_DATE='2026-12-13T04:02:46Z'
mkdir config
echo 'inline constexpr std::string_view kVersion = "0.2.1";' >config/app_config.hpp
git add config
git commit -q -m 0
previous=0.2.0+git20261213.040246.ed1d3b3
for i in $(seq 1 12); do
  version=$(bash "$script")
  dpkg --compare-versions "$version" gt "$previous" || fail "$version is not newer than $previous"
  [ "$(bash "$script" HEAD)" = "$version" ] || fail "HEAD named is not the default: $version"
  previous=$version
  git commit -q --allow-empty -m "$i"
done

git clone -q --depth 1 "file://$repo" shallow 2>/dev/null
if error=$(cd shallow && bash "$script" 2>&1); then
  fail "a shallow clone got a version: $error"
fi
grep -q shallow <<<"$error" || fail "a shallow clone fails without saying so: $error"
