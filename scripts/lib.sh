# shellcheck shell=bash
# Sourced by the scripts for what they share. The scripts run from the top of
# the checkout.

# The script's name, which its messages begin with.
scriptName=$(basename "$0")

# Stops the script with a message on standard error.
Fail() {
  echo "$scriptName: $*" >&2
  exit 1
}

# A suite that cannot run here is skipped, saying why; under CI (CI=true) a
# skipped suite fails the run instead.
SkipUnlessCi() {
  echo "Skipped $*."
  if [[ ${CI:-} == true ]]; then
    echo "A skipped suite fails under CI." >&2
    exit 1
  fi
}

# Makes a scratch folder, $scratch, which goes when the script ends:
#   MakeScratch [--at-exit FUNCTION] [PARENT]
# in PARENT (the system's temporary folder by default). FUNCTION, when
# given, runs at exit instead of RemoveScratch, for a script that must undo
# more (unmount) before the folder can go.
MakeScratch() {
  local atExit=RemoveScratch
  if [[ ${1:-} == --at-exit ]]; then
    atExit=$2
    shift 2
  fi
  if (($#)); then
    scratch=$(mktemp -d "$1/gorvale-$scriptName.XXXXXX")
  else
    scratch=$(mktemp -d)
  fi
  # shellcheck disable=SC2064 # the name of the function, fixed here
  trap "$atExit" EXIT
}
RemoveScratch() {
  rm -rf "$scratch"
}

# The emulator that runs the arm64 programs: user-mode qemu, linked
# statically, so that it runs alone in a root that holds nothing else. Debian
# 12 names it qemu-aarch64-static (qemu-user-static), Debian 13
# qemu-aarch64 (qemu-user, static there); cmake/aarch64-linux-gnu.cmake
# looks for the same two names. Empty where there is none.
QemuAarch64() {
  command -v qemu-aarch64-static || command -v qemu-aarch64 || true
}

# For a scratch folder that holds roots (MakeScratch --at-exit
# RemoveUnmountedScratch): a root is removed only once nothing is mounted in
# it, and never across a mount that might have stayed.
RemoveUnmountedScratch() {
  local mounts
  mounts=$(findmnt -rno TARGET)
  if grep -q "^$scratch/" <<<"$mounts"; then
    echo "$scriptName: $scratch still has mounts; left in place" >&2
    return 1
  fi
  rm -rf --one-file-system "$scratch"
}

# The mirror apt fetches Debian from: the first source of Debian's main
# archive, in one-line or deb822 form.
DebianMirror() {
  local files=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  local existing=()
  for file in "${files[@]}"; do [[ -f $file ]] && existing+=("$file"); done
  ((${#existing[@]})) || return 0
  awk '$1 == "deb" || $1 == "URIs:" {
      for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\/.*\/debian\/?$/) { print $i; exit }
    }' "${existing[@]}"
}

# The project's version, as the release build (build/release, which
# scripts/package makes) took it from project() in CMakeLists.txt.
ProjectVersion() {
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt 2>/dev/null)
  [[ -n $version ]] || Fail "no version in build/release; run scripts/package first"
  echo "$version"
}

# The name of one package that scripts/package writes into dist/, as
# cmake/Packaging.cmake names it from the project's version:
#   PackageName deb|tarball [amd64|arm64]    (the build machine's by default)
#   PackageName zip|source
PackageName() {
  local version arch
  version=$(ProjectVersion)
  case $1 in
    deb | tarball)
      arch=${2:-$(dpkg --print-architecture)}
      case $1:$arch in
        deb:amd64 | deb:arm64) echo "gorvale_$version-1_$arch.deb" ;;
        # The tarball is named with the kernel's name of the processor.
        tarball:amd64) echo "gorvale-$version-linux-x86_64.tar.gz" ;;
        tarball:arm64) echo "gorvale-$version-linux-aarch64.tar.gz" ;;
        *) Fail "no $1 for the processor $arch" ;;
      esac
      ;;
    zip) echo "gorvale-$version-win32.zip" ;;
    source) echo "gorvale-$version-source.tar.gz" ;;
    *) Fail "PackageName deb|tarball [amd64|arm64], PackageName zip|source; not $*" ;;
  esac
}

# The name of a package, as PackageName gives it, that dist/SHA256SUMS lists.
DistFile() {
  local name
  name=$(PackageName "$@")
  [[ -f dist/SHA256SUMS ]] || Fail "no dist/SHA256SUMS; run scripts/package first"
  grep -qxF "$name" <<<"$(cut -d" " -f3- dist/SHA256SUMS)" || Fail "dist/SHA256SUMS does not list $name"
  echo "$name"
}

# The reference the packages' programs are compared with: what the release
# build's own program (build/release/gorvale) prints and writes for the
# sample map, and prints without arguments, made in the folder given as
# doubled.map, console.txt and usage.txt.
ConvertSampleForReference() {
  local folder=$1 root=$PWD
  local program=$root/build/release/gorvale
  mkdir -p "$folder"
  (cd "$folder" && "$program" "$root/examples/sample.map" doubled.map >console.txt && "$program" >usage.txt) ||
    Fail "the release build did not convert the sample"
  [[ $(wc -c <"$folder/doubled.map") -gt 32 ]] || Fail "the release build converted nothing"
}

# The lines of README.md's shell block that a user follows, the block
# opening with "```sh NAME":
#   ReadmeBlock NAME
ReadmeBlock() {
  local lines
  lines=$(awk -v open="\`\`\`sh $1" '$0 == open { inside = 1; next } inside && $0 == "```" { exit } inside' README.md)
  [[ -n $lines ]] || Fail "README.md has no block \`\`\`sh $1"
  echo "$lines"
}
