#!/usr/bin/env bash
# Runs a Windows program under Wine with the caller's QT_* variables passed
# on. Wine hides every QT_* variable of the Unix side from Windows programs
# (a host's Qt settings would break them) and passes WINEQT_* as QT_* instead;
# without this, QT_QPA_PLATFORM=offscreen silently means the windows platform.
#   scripts/windows/wine-run.sh PROGRAM.exe [ARGS...]   (also ctest's emulator)
set -euo pipefail
# Qt's offscreen platform on Windows reads fonts from QT_QPA_FONTDIR alone;
# the windows platform would find them in the system's font folder.
if [[ "${QT_QPA_PLATFORM:-}" == offscreen && -z "${QT_QPA_FONTDIR:-}" ]]; then
  export QT_QPA_FONTDIR='C:\windows\Fonts'
fi
for name in $(compgen -e); do
  [[ $name == QT_* ]] && export "WINE$name=${!name}"
done
exec wine "$@"
