#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, and passes its exit code on.
export WINEDEBUG=${WINEDEBUG:--all}
export DISPLAY=
exec wine "$@"
