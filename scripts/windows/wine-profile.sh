# Sourced by the Wine checks: where the prefix's user keeps the installed
# program (`app`) and its data folder (`data`), and which version the
# installer registered. WINEPREFIX is the caller's.
user_dir="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}"
[[ -d "$user_dir" ]] || user_dir="$(ls -d "$WINEPREFIX"/drive_c/users/* | grep -v Public | head -1)"
app="$user_dir/AppData/Local/Programs/Warvel"
data="$user_dir/AppData/Roaming/Warvel"
installed_version() {
  wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Warvel' /v DisplayVersion 2>/dev/null \
    | tr -d '\r' | awk '/DisplayVersion/ {print $3}'
}
