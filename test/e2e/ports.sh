# Sourced by the end-to-end scripts. pick_ports NAME... sets each named variable to a loopback
# port nobody listens on, all different. Ports come from below the kernel's ephemeral range: a
# port inside it can be taken by any outgoing connection (ours, CometBFT's, another test's)
# between the check and the bind.

_ports_used=" "
_ports_top=$(awk '{print $1 - 1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32767)
[ "${_ports_top:-0}" -gt 12000 ] || _ports_top=32767

pick_ports() {
  local name p found
  for name in "$@"; do
    found=
    for _ in $(seq 1 500); do
      p=$((10000 + RANDOM % (_ports_top - 10000)))
      case "$_ports_used" in *" $p "*) continue ;; esac
      if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
        found=$p
        break
      fi
    done
    [ -n "$found" ] || { echo "no free port found" >&2; return 1; }
    _ports_used+="$found "
    printf -v "$name" '%s' "$found"
  done
}
