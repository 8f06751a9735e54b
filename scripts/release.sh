#!/usr/bin/env bash
# Builds the release package of the Windows build and checks it:
#   build/release/ORVANTE-<version>.zip and ORVANTE-<version>.zip.sha256
#
# The sources are the commit HEAD, taken with `git archive` into a clean folder
# (uncommitted changes are left out) and built there from scratch. Every file
# of the package gets the commit's time (SOURCE_DATE_EPOCH) and fixed
# permissions, and the ZIP holds them in byte order of their paths without
# extra attributes, so two runs on the same commit give the same bytes.
# Then scripts/check-package.sh checks the ZIP (RELEASE_CHECK=0 skips it).
#
#   RELEASE_DIR   where the package goes (default build/release)
#   JOBS          parallel build jobs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
out=$(realpath -m "${RELEASE_DIR:-build/release}")

bash scripts/setup.sh

work=$out/work
rm -rf "$work"
mkdir -p "$work/source"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  commit=$(git rev-parse --short=12 HEAD)
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
  if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release: uncommitted changes are not in the package: it is built from commit $commit"
  fi
  git archive --format=tar HEAD | tar -x -C "$work/source"
else
  # A source folder without its history (an unpacked source archive): the
  # folder as it is, without its build folders, with the time stamp given.
  commit="(no git checkout)"
  SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-0}
  echo "release: not a git checkout: building the folder as it is, time stamps from SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
  tar -c --exclude=./build --exclude=./.git . | tar -x -C "$work/source"
fi
export SOURCE_DATE_EPOCH

echo "release: building commit $commit in $work/source (at ${SECONDS}s)"
log=$work/build.log
if ! (cd "$work/source" &&
  cmake --preset windows -DORVANTE_TESTS=OFF &&
  cmake --build --preset windows -j "$JOBS" --target ORVANTE NVRegion orvante-host orvante-plcsim orvante-trace) \
  >"$log" 2>&1; then
  tail -40 "$log"
  echo "release: the build failed (whole log: $log)"
  exit 1
fi
build=$work/source/build/windows
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "release: no project version in $build/CMakeCache.txt"; exit 1; }
name=ORVANTE-$version

cmake --install "$build" --prefix "$work/$name" >>"$log" 2>&1 || {
  tail -20 "$log"
  echo "release: the install failed"
  exit 1
}
find "$work/$name" -type d -exec chmod 755 {} +
find "$work/$name" -type f -exec chmod 644 {} +
find "$work/$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$out"
zip=$out/$name.zip
rm -f "$zip"
(cd "$work" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -9 -q "$zip" -@)
(cd "$out" && sha256sum "$name.zip" >"$name.zip.sha256")
echo "release: $zip ($(stat -c %s "$zip") bytes, from commit $commit)"
cat "$out/$name.zip.sha256"

if [ "${RELEASE_CHECK:-1}" != 0 ]; then
  bash scripts/check-package.sh "$zip" "$version"
fi
echo "release.sh took ${SECONDS}s"
