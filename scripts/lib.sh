# shellcheck shell=bash
# Sourced by the scripts for what they share.

# A suite that cannot run here is skipped, saying why; under CI (CI=true) a
# skipped suite fails the run instead.
SkipUnlessCi() {
  echo "Skipped $*."
  if [[ ${CI:-} == true ]]; then
    echo "A skipped suite fails under CI." >&2
    exit 1
  fi
}
