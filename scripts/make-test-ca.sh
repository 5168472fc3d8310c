#!/usr/bin/env bash
# Creates a throwaway CA and a server certificate for 127.0.0.1, ::1 and localhost, for tests and
# demos only. Usage: scripts/make-test-ca.sh DIR
# Writes DIR/ca.pem (trust this one, e.g. as extra_ca_file), DIR/server.pem and DIR/server.key
# (give these to devserver), and DIR/other-ca.pem, a second CA that signed nothing we serve (a
# client that trusts only it must refuse the server). Three more certificates of ca.pem for
# server.key, each of which a client must refuse: DIR/wrong-host.pem (names only
# wrong-host.invalid), DIR/expired.pem (valid in January 2020) and DIR/not-yet-valid.pem (valid
# from 2099). The CA keys are deleted at the end, so nothing else can ever be signed by these CAs.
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
sed 's/^subjectAltName=.*/subjectAltName=DNS:wrong-host.invalid/' "$work/server.ext" \
  > "$work/wrong-host.ext"
openssl x509 -req -in "$work/server.csr" -CA ca.pem -CAkey "$work/ca.key" -CAserial "$work/ca.srl" \
  -days 30 -extfile "$work/wrong-host.ext" -out wrong-host.pem 2>/dev/null
# Dates in the past or the future need openssl's CA command and its small database.
touch "$work/index.txt"
cat > "$work/ca.cnf" <<CNF
[ca]
default_ca = dated
[dated]
database = $work/index.txt
new_certs_dir = $work
serial = $work/dated.srl
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
for dates in "expired 20200101000000Z 20200201000000Z" \
             "not-yet-valid 20990101000000Z 20990201000000Z"; do
  read -r name start end <<<"$dates"
  openssl ca -batch -notext -config "$work/ca.cnf" -cert ca.pem -keyfile "$work/ca.key" \
    -create_serial -in "$work/server.csr" -startdate "$start" -enddate "$end" \
    -extfile "$work/server.ext" -out "$name.pem" 2>/dev/null
done
chmod 600 server.key
echo "test CA in $(pwd): ca.pem, server.pem, server.key, other-ca.pem," \
  "wrong-host.pem, expired.pem, not-yet-valid.pem"
