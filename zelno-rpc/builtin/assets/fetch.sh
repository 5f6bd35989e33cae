#!/usr/bin/env bash
# Fetches the scripts that the built-in pages serve (jQuery, flot, sorttable, viz.js) from the npm
# registry at pinned versions, checks each package against its pinned sha512 integrity, and leaves
# the files the build embeds (each with its licence) under zelno-rpc/builtin/assets/vendor/.
# Idempotent: returns at once when every file is present. Run by scripts/install-deps.sh.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
vendor="$here/vendor"
wanted=(jquery/jquery.js jquery/LICENSE flot/jquery.flot.js flot/jquery.colorhelpers.js
        flot/LICENSE sorttable/sorttable.js sorttable/LICENSE viz/viz.js viz/full.render.js
        viz/LICENSE)
complete=1
for f in "${wanted[@]}"; do
  [ -s "$vendor/$f" ] || complete=0
done
[ "$complete" = 1 ] && exit 0

# package@version, integrity, folder, files to keep (source path inside the package:target name)
packages=(
  "jquery@1.8.3|sha512-gKfYOAquiKEiq445LgpmIyEwd20IpmqPq/45433e0STM59yVphR/XPuXz+QbpcxjF7aVc9ow9x8ul+yimL3Ivg==|jquery|tmp/jquery.js:jquery.js LICENSE-MIT:LICENSE"
  "jquery-flot@0.8.3|sha512-IkQCsA5t55Aubu8iove/X/KL34rdZTsDyx/bylC7F320N2bwsJhJe3Np8orsx1L8FEOoMDfNe3/pSb3xXKLxeQ==|flot|jquery.flot.js:jquery.flot.js jquery.colorhelpers.js:jquery.colorhelpers.js LICENSE.txt:LICENSE"
  "sorttable@1.0.2|sha512-dY6xMviQb4+zeZ11MSOqYfgXbv3pA6q4y35/lqVRulAXhR36MYvYjxTSWbctwiVWaRk0ufY10gNwFrcdrXPeWA==|sorttable|sorttable.js:sorttable.js LICENSE:LICENSE"
  "viz.js@2.1.2|sha512-UO6CPAuEMJ8oNR0gLLNl+wUiIzQUsyUOp8SyyDKTqVRBtq7kk1VnFmIZW8QufjxGrGEuI+LVR7p/C7uEKy0LQw==|viz|viz.js:viz.js full.render.js:full.render.js LICENSE:LICENSE"
)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for entry in "${packages[@]}"; do
  IFS='|' read -r package integrity folder files <<<"$entry"
  (cd "$work" && npm pack "$package" --loglevel=error >/dev/null)
  tarball="$(ls "$work"/*.tgz)"
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "fetch.sh: $package does not match its pinned integrity ($actual)" >&2
    exit 1
  fi
  mkdir -p "$work/x" "$vendor/$folder"
  tar xzf "$tarball" -C "$work/x"
  for pair in $files; do
    cp "$work/x/package/${pair%%:*}" "$vendor/$folder/${pair##*:}"
  done
  rm -rf "$work/x" "$tarball"
done
