#!/usr/bin/env bash
# Builds the web dashboard into dashboard/build, which the gateway embeds. Without Node.js it says
# so and leaves the gateway to embed the placeholder page. Cheap when nothing changed: `npm ci` runs
# only when package-lock.json changed since the last install, and the bundle is rebuilt only when a
# source is newer than it.
set -euo pipefail
cd "${BASH_SOURCE[0]%/*}/../dashboard"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "dashboard: Node.js/npm not found, so the dashboard is not built; the gateway embeds the" \
       "placeholder page (or an earlier build in dashboard/build). scripts/install-deps.sh installs Node.js."
  exit 0
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 18 ]; then
  echo "dashboard: Node.js $(node --version) is too old (18 or newer needed), so the dashboard is not built"
  exit 0
fi

lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.qv-lock-sha256
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  echo "dashboard: npm ci"
  npm ci --no-audit --no-fund --prefer-offline --loglevel=error
  echo "$lock_sum" >"$stamp"
fi

# The gateway sends these gzip copies to browsers that take gzip, so no request pays for compressing.
gzip_assets() {
  local f
  for f in build/assets/*.js build/assets/*.css; do
    [ -f "$f" ] || continue
    # Written, not kept with the asset's time (as `gzip -k` would): a copy that looked older than the
    # embedded tree would not make the build embed it again.
    if [ ! -f "$f.gz" ] || [ "$f" -nt "$f.gz" ]; then gzip -9 -n -c "$f" >"$f.gz.part" && mv -f "$f.gz.part" "$f.gz"; fi
  done
}

if [ -f build/index.html ] && [ -z "$(find src public index.html vite.config.ts tsconfig.json package-lock.json \
     -newer build/index.html -print -quit)" ]; then
  gzip_assets
  exit 0
fi
echo "dashboard: building"
npm run --silent build -- --logLevel warn
gzip_assets
