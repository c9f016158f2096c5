#!/usr/bin/env bash
# Sourced by the scripts that run the program or its tests under Wine 64:
#   . scripts/wine-prefix.sh; wine_prefix_ready DIR
# exports WINEPREFIX=DIR and the quiet Wine settings, and makes the prefix the first time:
# Wine's windows managed by Wine itself (without a window manager an activated window otherwise
# takes seconds to go away) and the Windows UI faces the layouts ask for mapped onto the fonts
# that install-deps.sh installs, so that text is drawn with the same fonts on every machine.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

wine_prefix_ready() {
  export WINEPREFIX="$1"
  export WINEDEBUG=-all
  export WINEARCH=win64
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  [ -f "$WINEPREFIX/.tovik-ready" ] && return 0
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
  local reg="$WINEPREFIX/tovik-settings.reg"
  cat >"$reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Segoe UI"="Liberation Sans"
"Tahoma"="Liberation Sans"
"Arial"="Liberation Sans"
"Microsoft Sans Serif"="Liberation Sans"
"MS Shell Dlg"="Liberation Sans"
"MS Shell Dlg 2"="Liberation Sans"
"Microsoft YaHei UI"="WenQuanYi Micro Hei"
"Microsoft YaHei"="WenQuanYi Micro Hei"
"SimSun"="WenQuanYi Micro Hei"
"Microsoft JhengHei UI"="WenQuanYi Micro Hei"
"Microsoft JhengHei"="WenQuanYi Micro Hei"
"PMingLiU"="WenQuanYi Micro Hei"
"Meiryo UI"="IPAPGothic"
"Meiryo"="IPAPGothic"
"MS UI Gothic"="IPAPGothic"
REG
  "$wine" regedit "$reg" >/dev/null 2>&1 || true
  "$wineserver" -w
  touch "$WINEPREFIX/.tovik-ready"
}

# Starts a virtual display (Xvfb) on the first free display number from 90 on, exports DISPLAY
# and sets xvfb_pid; the caller stops it.
start_virtual_display() {
  local display=90
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
  done
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$display"
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.05
  done
}
