# SPDX-License-Identifier: Apache-2.0
# Test support (sourced, not run): a private cupsd in a directory of the
# caller's, with its own ServerRoot, ServerBin (the distribution's daemon,
# filter and notifier programs, its socket backend and the caller's
# backends), spool, log,
# state and cache directories, listening on a Unix socket only. Needs root.
#   cupsd_start DIR [cups-files.conf lines]   starts it; sets CUPSD_PID and
#                                             CUPS_SOCK (give it to the CUPS
#                                             tools as -h or CUPS_SERVER)
#   cupsd_backend DIR FILE NAME               installs FILE as the backend
#                                             NAME, root's, 0755 (run as lp)
#   stop_pid PID                              TERM, up to 5 s, then KILL
#                                             (nothing for an empty PID)
# The caller stops CUPSD_PID when done. Returns non-zero when cupsd refuses
# the configuration or does not start (its output: DIR/cupsd.out; its log:
# DIR/log/error_log).

stop_pid() {
    local pid=$1 i
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cupsd_backend() {
    mkdir -p "$1/bin/backend"
    install -o root -g root -m 755 "$2" "$1/bin/backend/$3"
}

cupsd_start() {
    local dir=$1 d i
    shift
    mkdir -p "$dir/etc" "$dir/bin/backend" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log"
    for d in daemon filter notifier; do
        [ -e "/usr/lib/cups/$d" ] && [ ! -e "$dir/bin/$d" ] && ln -s "/usr/lib/cups/$d" "$dir/bin/$d"
    done
    # Of CUPS's own backends only socket: the others (snmp, dnssd) would
    # search the network when a device list is asked for.
    [ -e "$dir/bin/backend/socket" ] || ln -s /usr/lib/cups/backend/socket "$dir/bin/backend/socket"
    # A Unix socket path holds at most 107 bytes.
    CUPS_SOCK=$dir/cups.sock
    {
        cat <<EOF
ServerRoot $dir/etc
ServerBin $dir/bin
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ServerKeychain $dir/etc/ssl
Printcap $dir/etc/printcap
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
User lp
Group lp
SystemGroup root
EOF
        printf '%s\n' "$@"
    } >"$dir/cups-files.conf"
    cat >"$dir/cupsd.conf" <<EOF
LogLevel debug
# Never rotated: the checks read the whole log of the run.
MaxLogSize 0
Listen $CUPS_SOCK
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
ErrorPolicy retry-job
JobRetryInterval 2
JobRetryLimit 50
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
    local cupsd
    cupsd=$(command -v cupsd || echo /usr/sbin/cupsd)
    "$cupsd" -t -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/cupsd.out" 2>&1 || return 1
    "$cupsd" -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >>"$dir/cupsd.out" 2>&1 &
    CUPSD_PID=$!
    for i in $(seq 200); do
        lpstat -h "$CUPS_SOCK" -r 2>/dev/null | grep -q 'scheduler is running' && return 0
        kill -0 "$CUPSD_PID" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
