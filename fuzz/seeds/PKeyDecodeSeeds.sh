#!/usr/bin/env bash
# Writes seeds of the PKeyDecode fuzz target into a corpus directory:
#   fuzz/seeds/PKeyDecodeSeeds.sh <corpus directory>
# The test command runs it into its scratch corpus before each fuzz run, so the
# private-key seeds are made afresh and never committed; the public and corrupt
# seeds it also writes are committed under fuzz/corpus/PKeyDecode.
# Each seed is one selector byte (0 private PEM, 1 private DER, 2 public PEM,
# 3 public DER) followed by the reader's input. Private seeds are DER or
# encrypted PEM, so that both readers and the pass-phrase path are reached.
set -euo pipefail
out=${1:?usage: $0 <corpus directory>}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

seed() { # name, selector, file
  { printf "\\x$(printf %02x "$2")"; cat "$3"; } >"$out/$1"
}

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/ec.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$tmp/rsa.pem" 2>/dev/null
openssl genpkey -algorithm ED25519 -out "$tmp/ed.pem" 2>/dev/null
for k in ec rsa ed; do
  openssl pkey -in "$tmp/$k.pem" -pubout -out "$tmp/$k.pub.pem"
  openssl pkey -in "$tmp/$k.pem" -pubout -outform DER -out "$tmp/$k.pub.der"
  seed "public-$k-pem" 2 "$tmp/$k.pub.pem"
  seed "public-$k-der" 3 "$tmp/$k.pub.der"
done
openssl pkey -in "$tmp/ec.pem" -outform DER -out "$tmp/ec.der"
openssl pkey -in "$tmp/ed.pem" -outform DER -out "$tmp/ed.der"
openssl pkey -in "$tmp/ec.pem" -aes-256-cbc -passout pass:seed -out "$tmp/ec.enc.pem"
openssl pkey -in "$tmp/ec.pem" -traditional -aes-256-cbc -passout pass:seed -out "$tmp/ec.enc.trad.pem"
seed throwaway-private-ec-der 1 "$tmp/ec.der"
seed throwaway-private-ec-encrypted-pem 0 "$tmp/ec.enc.pem"
seed throwaway-private-ec-encrypted-traditional-pem 0 "$tmp/ec.enc.trad.pem"
seed throwaway-private-ed25519-der 1 "$tmp/ed.der"
# Corrupted texts: a header with no body, a body cut short, a public key under a
# private header.
printf -- '-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n' >"$tmp/empty.pem"
seed corrupt-empty-private-pem 0 "$tmp/empty.pem"
head -c 120 "$tmp/rsa.pub.pem" >"$tmp/cut.pem"
seed corrupt-cut-public-pem 2 "$tmp/cut.pem"
sed 's/PUBLIC KEY/PRIVATE KEY/' "$tmp/ec.pub.pem" >"$tmp/swapped.pem"
seed corrupt-public-under-private-header 0 "$tmp/swapped.pem"
