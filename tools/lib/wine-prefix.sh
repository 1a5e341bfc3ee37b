# Sourced by tools/test, tools/with-wine-prefix and tools/wine-run: what a
# Wine prefix's server directory is and the one way to take a prefix down.

# The root of the prefix's server directory: Debian's Wine takes it from the
# prefix's "wineserver" file, a name under TMPDIR
# (debian/patches/fixes/temporary-directory.patch); nothing when the prefix
# names none (it then shares the user's default root).
wine_server_root() {
    local name
    name=$(head -n1 "$1/wineserver" 2>/dev/null || true)
    case "$name" in
        wine-??????) echo "${TMPDIR:-/tmp}/$name" ;;
    esac
}

# Stops the prefix's wineserver, waits for it to save the registry and end,
# and removes the server's directory root; the prefix itself stays.
stop_wine_prefix() {
    local root
    root=$(wine_server_root "$1")
    WINEPREFIX="$1" wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$1" wineserver -w >/dev/null 2>&1 || true
    [ -z "$root" ] || rm -rf "$root"
}
