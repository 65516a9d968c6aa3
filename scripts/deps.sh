# Sourced by run.sh and test.sh: installs the Debian packages the build and
# the tests need, only when some are missing.
MALVORN_BUILD_PACKAGES=(
  g++ cmake make pkg-config
  libpcre2-dev zlib1g-dev libbz2-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libre2-dev libfmt-dev libtsl-ordered-map-dev
  libcli11-dev
)
MALVORN_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  cron php8.2-cli php-getid3 php-pear php-phpseclib3 python3 openssl util-linux ca-certificates
)

malvorn_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then sudo=(sudo -n); else
      echo "error: packages missing (${missing[*]}) and not root" >&2; return 1; fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq </dev/null >&2 || return 1
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >&2 || return 1
}
