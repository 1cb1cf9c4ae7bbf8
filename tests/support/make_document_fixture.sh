#!/usr/bin/env bash
# Makes the stored-document fixture for the document cipher's tests with the openssl command line
# alone (its PBKDF2 and its AES-256-CBC with PKCS #7 padding), so that the server's cipher is checked
# against an independent implementation of the stored format.
# Usage: make_document_fixture.sh [OUTPUT]  (default: tests/storage/fixtures/document_openssl.json)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/tests/storage/fixtures/document_openssl.json}
passphrase='fixture passphrase'
# The second text is exactly 32 bytes long, so its padding is a whole block of its own.
plaintexts=(
  '{"id":42,"license_key":"ABCD-EFGH","product_details":{"short_code":"demo"},"floating_users":5}'
  '{"id":7,"note":"exactly-32-b"}  '
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

b64() { openssl base64 -A <"$1"; }
hex() { od -An -v -tx1 <"$1" | tr -d ' \n'; }
json_text() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }

{
  printf '[\n'
  for i in "${!plaintexts[@]}"; do
    printf '%s' "${plaintexts[$i]}" >"$tmp/plain"
    openssl rand -out "$tmp/salt" 16
    openssl rand -out "$tmp/iv" 16
    openssl kdf -binary -out "$tmp/key" -keylen 32 -kdfopt digest:SHA256 \
      -kdfopt "pass:$passphrase" -kdfopt "hexsalt:$(hex "$tmp/salt")" -kdfopt iter:100000 PBKDF2
    openssl enc -aes-256-cbc -K "$(hex "$tmp/key")" -iv "$(hex "$tmp/iv")" \
      -in "$tmp/plain" -out "$tmp/ciphertext"
    [ "$i" -gt 0 ] && printf ',\n'
    printf '  {"key": %s, "salt": "%s", "iv": "%s", "ciphertext": "%s", "plaintext": %s}' \
      "$(json_text "$passphrase")" "$(b64 "$tmp/salt")" "$(b64 "$tmp/iv")" \
      "$(b64 "$tmp/ciphertext")" "$(json_text "${plaintexts[$i]}")"
  done
  printf '\n]\n'
} >"$out"
echo "wrote $out" >&2
