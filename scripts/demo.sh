#!/bin/sh
# The main job that `make run` shows: for now the tool's smallest working form.
set -eu
VZDD=${1:-build/release/src/opt/vzdd/vzdd}
"$VZDD" -v
