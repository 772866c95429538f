#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need,
# then builds a static libcurl with only what the agent uses (see below).
# Safe to run again: apt-get skips what is already installed, and the libcurl
# step skips a version it has already built.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-16 libclang-rt-16-dev
  libssl-dev openssl
  libcurl4-openssl-dev curl ca-certificates
  dpkg-dev gpgv autoconf automake libtool
  libsqlite3-dev sqlite3
  nlohmann-json3-dev
  libboost-dev
  libpugixml-dev
  libplist-dev
  zlib1g-dev gzip
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libcpp-httplib-dev
  python3 nodejs procps
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -y
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A static libcurl with only what the agent uses.
#
# Debian's shared libcurl brings some twenty libraries into every process that
# links it (LDAP, Kerberos, SSH, RTMP with a second TLS stack, HTTP/2, IDN, PSL,
# brotli, zstd, SASL ...): about 4 MB of an idle agent's resident memory for
# code it never runs. The agent speaks HTTP/1.1 and HTTPS through OpenSSL, via
# proxies with Basic authentication, and reads gzip bodies. So we build the
# libcurl version apt offers from Debian's own source package (its security
# patches included) with just that, as a static library under
# $VELMORA_DEPS_DIR/curl-<Debian version>, which cmake/Curl.cmake prefers.
# When anything here fails the set-up still succeeds and the build links the
# system libcurl (libcurl4-openssl-dev) instead.
DEPS_DIR=${VELMORA_DEPS_DIR:-/opt/velmora-deps}
CURL_POOLS=(
  https://deb.debian.org/debian/pool/main/c/curl
  https://security.debian.org/debian-security/pool/updates/main/c/curl
)

# Prints the names of the files a .dsc lists (its Checksums-Sha256 section).
dsc_files() {
  awk '/^Checksums-Sha256:/ { on = 1; next } on && /^ / { print $3; next } { on = 0 }' "$1"
}

# Turns an ASCII-armoured OpenPGP key file into a binary keyring gpgv reads.
dearmor_keys() {
  awk '/^-----BEGIN PGP PUBLIC KEY BLOCK-----/ { inBlock = 1; inBody = 0; next }
       /^-----END PGP PUBLIC KEY BLOCK-----/ { inBlock = 0; next }
       inBlock && !inBody { if ($0 ~ /^[[:space:]]*$/) inBody = 1; next }
       inBlock && !/^=/ { print }' "$1" | base64 -d
}

# Notes how long the step since the last note took, for the closing line.
lap() {
  laps+="$1 $((SECONDS - lapStart)) s, "
  lapStart=$SECONDS
}

# Succeeds when one of the given Debian patches (in debian/patches) changes a
# build input of configure or the library, apart from the few known ones
# about features this build leaves out.
changes_build_inputs() {
  local p
  for p in "$@"; do
    case $p in
      08_enable-zsh.patch | build-Divide-mit-krb5-gssapi-link-flags-between-LDFLAGS-a.patch | \
        Use-OpenLDAP-specific-functionality.patch) continue ;;
    esac
    if awk '$1 == "+++" { path = $2; sub(/^[^\/]*\//, "", path)
              if (path ~ /^(tests|docs)\//) next
              if (path ~ /(^|\/)(configure\.ac|acinclude\.m4|Makefile\.am|Makefile\.inc)$/ || path ~ /^m4\//) found = 1 }
            END { exit !found }' "debian/patches/$p"; then
      return 0
    fi
  done
  return 1
}

fetch() {
  curl -fsSL --proto '=https' --tlsv1.2 --retry 2 --connect-timeout 20 --max-time 300 -o "$2" "$1"
}

build_static_curl() {
  local version upstream prefix work stage pool f flavour started=$SECONDS
  local laps="" lapStart=$SECONDS
  version=$(apt-cache policy libcurl4 | awk '/Candidate:/ { print $2 }')
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    version=$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev)
  fi
  version=${version#*:}
  upstream=${version%-*}
  prefix="$DEPS_DIR/curl-$version"

  $SUDO mkdir -p "$DEPS_DIR"
  if [ -n "$SUDO" ]; then $SUDO chown "$(id -u):$(id -g)" "$DEPS_DIR"; fi
  # One set-up at a time builds; a second one waits, then finds it done.
  exec 9>"$DEPS_DIR/.curl.lock"
  flock 9
  if [ -f "$prefix/lib/libcurl.a" ]; then
    echo "static libcurl $version already in $prefix"
    return 0
  fi

  work=$(mktemp -d /tmp/velmora-curl-XXXXXX)
  # Installed aside in the same file system, then renamed into place whole:
  # a prefix that exists is complete.
  stage="$DEPS_DIR/.stage-curl-$$"
  # shellcheck disable=SC2064 # expand now: both are local
  trap "rm -rf '$work' '$stage'" EXIT
  cd "$work"
  echo "building a static libcurl $version into $prefix"

  # The files come over https straight from Debian's archive. The .dsc's own
  # signature is not checked (that needs the whole keyring of Debian's
  # developers); dpkg-source checks every file against the .dsc's SHA-256 sums,
  # and the upstream tarball is checked below against the upstream signing key
  # that the Debian packaging ships.
  for pool in "${CURL_POOLS[@]}"; do
    if fetch "$pool/curl_$version.dsc" "curl_$version.dsc" 2>/dev/null; then break; fi
    rm -f "curl_$version.dsc"
  done
  [ -f "curl_$version.dsc" ] || { echo "could not fetch curl_$version.dsc from ${CURL_POOLS[*]}" >&2; return 1; }
  for f in $(dsc_files "curl_$version.dsc"); do
    case $f in */* | .*) echo "unexpected file name in the .dsc: $f" >&2; return 1 ;; esac
    fetch "$pool/$f" "$f"
  done
  dpkg-source --require-strong-checksums -x "curl_$version.dsc" src > dpkg-source.log 2>&1 ||
    { cat dpkg-source.log >&2; return 1; }
  for f in "curl_$upstream".orig.tar.*.asc; do
    [ -f "$f" ] || continue
    dearmor_keys src/debian/upstream/signing-key.asc > upstream-keys.gpg
    gpgv --homedir "$work" --keyring "$work/upstream-keys.gpg" "$f" "${f%.asc}" > gpgv.log 2>&1 ||
      { cat gpgv.log >&2; return 1; }
  done
  lap "fetch and unpack"

  cd src
  local series applied
  series=$(grep -Ev '^[[:space:]]*(#|$)' debian/patches/series)
  applied=$(head -n -2 <<< "$series")
  # The last two patches of the series turn the tree into the GnuTLS and NSS
  # flavours; Debian takes them off again for its OpenSSL build, as we do.
  for flavour in $(tail -n 2 <<< "$series" | tac); do
    case $flavour in *gnutls* | *nss*) ;; *)
      echo "the series no longer ends in the TLS flavour patches ($flavour)" >&2
      return 1
      ;;
    esac
    patch -R -p1 -s < "debian/patches/$flavour"
  done

  # Debian makes the generated build files again because some of its patches
  # change configure.ac or a Makefile.am. Those it carries now concern only
  # what this build leaves out (zsh completion, Kerberos and LDAP link flags),
  # so the files generated upstream serve (maintainer mode is off, so make
  # never tries to regenerate them); any other patch that touches a build
  # input outside the tests and docs has them made again, as Debian does.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  : > "$work/build.log"
  if changes_build_inputs $applied; then
    autoreconf -fi >> "$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; return 1; }
    lap autoreconf
  fi
  ./configure --prefix="$prefix" --disable-shared --enable-static --with-pic \
    --disable-dependency-tracking \
    CFLAGS="$(dpkg-buildflags --get CFLAGS)" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)" \
    --with-openssl --with-zlib \
    --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
    --enable-http --enable-proxy --enable-threaded-resolver --enable-ipv6 --disable-ares \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-websockets \
    --disable-crypto-auth --disable-ntlm --disable-ntlm-wb --disable-tls-srp --without-gssapi \
    --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-nghttp2 \
    --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 --without-hyper \
    --without-libssh2 --without-libssh --without-wolfssh --without-librtmp --without-libgsasl \
    --disable-manual >> "$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; return 1; }
  lap configure
  make -j"$(nproc)" -C lib >> "$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; return 1; }
  lap make

  make -C lib install DESTDIR="$stage" >> "$work/build.log" 2>&1 &&
    make -C include install DESTDIR="$stage" >> "$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log" >&2; return 1; }
  rm -f "$stage$prefix"/lib/*.la
  echo "$version" > "$stage$prefix/debian-version"
  grep -E '^ *(Protocols|Features):' "$work/build.log" > "$stage$prefix/features" || true
  rm -rf "$prefix" # never complete here: it has no libcurl.a
  mv "$stage$prefix" "$prefix"
  echo "static libcurl $version built in $((SECONDS - started)) s (${laps%, })"
  sed 's/^ */  /' "$prefix/features"
}

# A subshell of its own so that a failure stops only this step.
set +e
(
  set -euo pipefail
  build_static_curl
)
status=$?
set -e
if [ "$status" -ne 0 ]; then
  echo "NOTE: the static libcurl could not be built (see above); the build uses the system libcurl." >&2
fi
