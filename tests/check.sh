#!/usr/bin/env bash
# Build the kit and run every test: installs missing prerequisites first
# (as root), then configures, builds and tests with the default preset.
#
#   bash tests/check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
packaging/install-deps.sh
cmake --workflow --preset default
