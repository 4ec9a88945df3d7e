#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent: installs only what is missing. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config python3 clang llvm libclang-rt-14-dev lld
  # product dependencies
  libglib2.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  libgstreamer-plugins-bad1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-tools libxml2-dev libssl-dev openssl
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev iproute2 xvfb xauth
  # references used only by tests and benchmarks
  ffmpeg libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libyuv-dev
  libsrtp2-dev sip-tester coturn libsofia-sip-ua-dev
  libopenh264-dev
  # H.264 elements: avdec_h264 and x264enc as reference decoder and encoder (tests only)
  gstreamer1.0-libav gstreamer1.0-plugins-ugly
  # STUN: zlib's CRC-32 (product), libnice's STUN codec (benchmark reference)
  zlib1g-dev libnice-dev
  # BFCP: libre's codec and connection layer, tshark's dissectors (tests only)
  libre-dev tshark
  # localedef's sources: wire-text tests run under a decimal-comma locale
  locales
  # RTP elements: tshark reads our packets as RTP
  tshark
  # SIP authentication over GSSAPI (product), an in-test Kerberos KDC and NTLM (tests);
  # the DNS client's tests answer from dnsmasq
  libkrb5-dev gss-ntlmssp gss-ntlmssp-dev krb5-kdc krb5-admin-server dnsmasq-base
  # SIP transport: kamailio with TLS as registrar and proxy, socat as sipp's TLS front (tests only)
  kamailio kamailio-tls-modules kamailio-presence-modules socat
  # calls over an impaired network: per-second figures plotted as PNG (tests only)
  gnuplot-nox
  # presence documents and the bitrate history: xmllint checks the files we write
  libxml2-utils
  # device elements: X11 window lists (product); a window manager and X clients for the
  # window-sharing test under Xvfb
  libx11-dev libxtst-dev x11-apps wmctrl openbox
  # pop-up shape regions read back in the GUI tests
  libxext-dev
  # keep-awake: the X screensaver's state read back in its test
  libxss-dev
  # audio signal processing references: speexdsp's resampler, echo canceller and
  # preprocessor, webrtc's audio processing, sox's rate converter, espeak-ng speech (tests and
  # benchmarks only)
  libspeexdsp-dev libwebrtc-audio-processing-dev sox espeak-ng
  # the X11 video sinks of the video window ("directdrawsink")
  gstreamer1.0-x
  # media negotiation: real SIP phones whose offers the tests read
  baresip baresip-ffmpeg linphone-cli
  # RTP session: text2pcap turns our RTCP into a capture for tshark
  wireshark-common
  # JPEG decoder: libjpeg-turbo as reference (TurboJPEG API) and cjpeg to make test frames
  libturbojpeg0-dev libjpeg-turbo-progs
  # audio devices: ALSA and PulseAudio back ends (product); a private PulseAudio server, its
  # clients and ALSA's pulse plug-in for the device tests
  libasound2-dev libpulse-dev pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  # conference video UI: Clutter inside GTK, Mesa's software GL; its tests drive windows under
  # Xvfb with openbox, xdotool and xprop
  libclutter-1.0-dev libclutter-gtk-1.0-dev libclutter-gst-3.0-dev libgtkmm-3.0-dev libgl1-mesa-dri libffi-dev
  xdotool x11-utils
  # main window: a compositor and X tools for the layered pop-ups' tests, DejaVu as the GUI
  # font of the tests, image tools to compare window captures
  xcompmgr x11-xserver-utils imagemagick python3-pil fonts-dejavu-core
  # the program's GL check (GLX through libepoxy; glxinfo as its reference in the tests)
  libepoxy-dev mesa-utils
  # uiprobe's scene data
  libjson-glib-dev
  # a GUI test that hangs prints its threads' stacks before ctest's limit
  gdb
  # the notification-area icon: XEmbed tray (trayer in the tests), StatusNotifier item with its
  # D-Bus menu, and desktop notifications
  trayer libdbusmenu-glib-dev libdbusmenu-gtk3-dev libnotify-dev
  # a private message bus for the sleep-watch test
  dbus-daemon
  # artwork: the SVG pictures rasterised at build time
  librsvg2-bin
  # the accessibility bus and its registry, and a client on it (Debian's python3 with GObject
  # introspection) asking the program's windows what a screen reader asks
  at-spi2-core python3-gi gir1.2-atspi-2.0
  # the install and its Debian packages: cpack's dependency lookup (dpkg-shlibdeps, file), the
  # desktop entry's and the metainfo's validators, man for the manual pages, lintian on the
  # packages; another GStreamer program's device list (gst-device-monitor-1.0) from a private
  # PulseAudio server through GStreamer's PulseAudio plug-in
  dpkg-dev file desktop-file-utils appstream man-db lintian gstreamer1.0-plugins-base-apps
  gstreamer1.0-pulseaudio
)

# Packages of the list not installed now (one dpkg-query for all; it names only the
# packages it knows).
missing_packages() {
  local name s1 s2 s3 p
  local -A have=()
  while read -r name s1 s2 s3; do
    if [ "$s1 $s2 $s3" = "install ok installed" ]; then
      have[$name]=1
    fi
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
  for p in "${PACKAGES[@]}"; do
    if [ -z "${have[$p]:-}" ]; then
      echo "$p"
    fi
  done
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# de_DE.UTF-8, the decimal-comma locale the wire-text tests switch to.
ensure_locale() {
  if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
    echo "setup: adding the de_DE.UTF-8 locale"
    $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
  fi
}

mapfile -t missing < <(missing_packages)
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  ensure_locale
  exit 0
fi

echo "setup: installing ${missing[*]}"
# No questions: tshark's "may non-root users capture?" takes its default, no.
export DEBIAN_FRONTEND=noninteractive
# Servers such as coturn must not start as system services; the tests start their own.
# (POLICY_RC_D moves the file for the script's own test.)
policy_rc_d=${POLICY_RC_D:-/usr/sbin/policy-rc.d}
policy_added=""
if [ ! -e "$policy_rc_d" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy_rc_d" >/dev/null
  $SUDO chmod +x "$policy_rc_d"
  policy_added=1
fi
# The clean-up never decides the script's exit status.
cleanup() {
  if [ -n "$policy_added" ]; then
    $SUDO rm -f "$policy_rc_d" || true
  fi
}
trap cleanup EXIT

$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# Success means every package is there now, whatever apt-get reported.
mapfile -t missing < <(missing_packages)
if [ ${#missing[@]} -ne 0 ]; then
  echo "setup: still missing after the install: ${missing[*]}" >&2
  exit 1
fi
ensure_locale
echo "setup: done"
exit 0
