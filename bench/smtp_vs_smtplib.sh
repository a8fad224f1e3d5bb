#!/usr/bin/env bash
# The dispatcher (bench/smtp_send) against Python's smtplib (bench/reference_smtplib.py): COUNT
# messages, each with a 20 KB PDF, over one STARTTLS connection to the loopback test server
# (tests/dispatch/smtp_server.py, python3-aiosmtpd) with no pause between sends. Prints, for 100 and
# 1,000 messages, the wall time per message and the client's own CPU time per message (medians of
# RUNS alternating rounds after a warm-up) and the largest peak resident memory from /usr/bin/time -v;
# flat memory means the two peaks barely differ.
# Usage: bench/smtp_vs_smtplib.sh [build folder, default build]   (RUNS=3 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-3}
out=bench/out/smtp
mkdir -p "$out/mail"

if [[ ! -f $out/server.pem ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/ca.key" -out "$out/ca.pem" -days 30 \
    -subj "/CN=Bench CA" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$out/server.key" -out "$out/server.csr" -subj "/CN=localhost" 2>/dev/null
  echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$out/server.ext"
  openssl x509 -req -in "$out/server.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial \
    -out "$out/server.pem" -days 30 -extfile "$out/server.ext" 2>/dev/null
fi
# 20 KB of seeded bytes behind a PDF header: what matters on the wire is the size.
/usr/bin/python3 -c 'import random, sys; sys.stdout.buffer.write(b"%PDF-1.4\n" + random.Random(1).randbytes(20471))' \
  >"$out/invoice.pdf"
export SSL_CERT_FILE=$out/ca.pem

coproc SERVER { exec /usr/bin/python3 tests/dispatch/smtp_server.py starttls "$out/server.pem" "$out/server.key" "$out/mail" 2>"$out/server.err"; }
read -r port <&"${SERVER[0]}"
trap 'exec {SERVER[1]}>&-; wait' EXIT

# run NAME COUNT: one timed run; appends "ms_per_message peak_kib cpu_ms_per_message" to $out/NAME-COUNT.txt
run() {
  local name=$1 count=$2 cmd
  if [[ $name == oskel ]]; then cmd=("$build/bench/smtp_send"); else cmd=(/usr/bin/python3 bench/reference_smtplib.py); fi
  rm -rf "$out/mail" && mkdir -p "$out/mail"
  /usr/bin/time -v -o "$out/time.txt" "${cmd[@]}" 127.0.0.1 "$port" "$out/invoice.pdf" "$count" >"$out/run.txt"
  local ms kib cpu
  ms=$(sed -E 's/.*: ([0-9.]+) ms per message/\1/' "$out/run.txt")
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/time.txt")
  cpu=$(awk -F': ' -v n="$count" '/User time|System time/ {s += $2} END {printf "%.3f", 1000 * s / n}' "$out/time.txt")
  echo "$ms $kib $cpu" >>"$out/$name-$count.txt"
}

rm -f "$out"/oskel-*.txt "$out"/smtplib-*.txt
for count in 100 1000; do
  run oskel "$count" >/dev/null; run smtplib "$count" >/dev/null  # warm-up, not counted
  rm -f "$out"/oskel-$count.txt "$out"/smtplib-$count.txt
  for ((i = 0; i < runs; i++)); do run oskel "$count"; run smtplib "$count"; done
done

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
printf '| client | messages | ms per message (median of %d) | client CPU ms per message | peak RSS |\n| --- | ---: | ---: | ---: | ---: |\n' "$runs"
for name in oskel smtplib; do
  for count in 100 1000; do
    ms=$(cut -d' ' -f1 "$out/$name-$count.txt" | median)
    kib=$(cut -d' ' -f2 "$out/$name-$count.txt" | sort -n | tail -1)
    cpu=$(cut -d' ' -f3 "$out/$name-$count.txt" | median)
    label=$([[ $name == oskel ]] && echo "dispatcher" || echo "Python smtplib (comparison)")
    printf '| %s | %s | %s | %s | %s MiB |\n' "$label" "$count" "$ms" "$cpu" "$(awk -v k="$kib" 'BEGIN {printf "%.1f", k / 1024}')"
  done
done
