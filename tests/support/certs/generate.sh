#!/bin/sh
# Regenerates the test certificates in this directory; run once, the results are committed.
#   ca.pem / ca.key      the test CA; tests point SSL_CERT_FILE at ca.pem
#   server.pem           signed by the CA for localhost and 127.0.0.1
#   other-host.pem       signed by the CA for other-host.invalid only (a name mismatch)
#   untrusted.pem        self-signed for localhost and 127.0.0.1 (an unknown issuer)
# All three server certificates share server.key. Valid for 100 years.
set -eu
cd "$(dirname "$0")"
days=36500
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days "$days" -subj "/CN=palaverly test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out server.key
sign() {  # name subject-alt-names
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$2" > "$1.ext"
  openssl req -new -key server.key -subj "/CN=palaverly test server" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days "$days" \
    -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}
sign server "DNS:localhost,IP:127.0.0.1"
sign other-host "DNS:other-host.invalid"
openssl req -x509 -key server.key -out untrusted.pem -days "$days" -subj "/CN=palaverly untrusted" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -addext "basicConstraints=critical,CA:FALSE"
rm -f ca.srl
