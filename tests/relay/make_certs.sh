#!/bin/sh
# Makes a throwaway certificate authority and two service certificates
# signed by it in the folder $1:
#   ca.pem                         the authority, for SSL_CERT_FILE
#   localhost.pem, localhost.key   for DNS:localhost and IP:127.0.0.1
#   other.pem, other.key           for DNS:other.example only
# Nothing here is kept between test runs.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
q() { "$@" >/dev/null 2>&1 || { echo "make_certs: failed: $*" >&2; exit 1; }; }
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Ovela relay test CA" -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
issue() {
  name=$1 san=$2
  q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=$name" -keyout "$name.key" -out "$name.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$name.ext"
  q openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$name.ext" -out "$name.pem"
}
issue localhost "DNS:localhost,IP:127.0.0.1"
issue other "DNS:other.example"
