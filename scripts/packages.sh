# Debian packages the build, the tests and the demo need, and a function
# that installs the missing ones (as root, or through sudo).
BUILD_PACKAGES=(cmake make g++ pkg-config)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev netbase cups cups-client systemd groff-base man-db acl prometheus-node-exporter)
DEMO_PACKAGES=("${BUILD_PACKAGES[@]}" netbase)

ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
