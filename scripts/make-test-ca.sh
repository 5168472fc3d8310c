#!/usr/bin/env bash
# Creates a throwaway CA and a server certificate for 127.0.0.1, ::1 and localhost, for tests and
# demos only. Usage: scripts/make-test-ca.sh DIR
# Writes DIR/ca.pem (trust this one, e.g. as extra_ca_file), DIR/server.pem and DIR/server.key
# (give these to devserver), and DIR/other-ca.pem, a second CA that signed nothing we serve (a
# client that trusts only it must refuse the server). The CA keys are deleted at the end, so
# nothing else can ever be signed by these CAs.
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir="$1"
mkdir -p "$dir"
cd "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=Torvane throwaway test CA" -keyout "$work/ca.key" -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=Torvane unrelated test CA" -keyout "$work/other.key" -out other-ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=localhost" -keyout server.key -out "$work/server.csr" 2>/dev/null
# 127.0.0.1 is named once more as a DNS name: Wine's certificate name check matches DNS names
# only, not IP addresses. Clients that check IP addresses properly ignore that entry.
cat > "$work/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,DNS:127.0.0.1
EXT
openssl x509 -req -in "$work/server.csr" -CA ca.pem -CAkey "$work/ca.key" -CAcreateserial \
  -CAserial "$work/ca.srl" -days 30 -extfile "$work/server.ext" -out server.pem 2>/dev/null
chmod 600 server.key
echo "test CA in $(pwd): ca.pem, server.pem, server.key, other-ca.pem"
