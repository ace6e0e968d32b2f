#!/usr/bin/env bash
# Seals and opens documents with the built tool and checks that every broken
# input fails loudly: non-zero status, a message, nothing on standard output.
set -u
tool=${1:?usage: endpoint_doc_test.sh path/to/endpoint-doc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

key='c2VjcmV0LWtleS1mb3ItdGVzdHMtb25seS0zMi1ieXQ='
payload='{"api":["https://panel.example"],"sub":["sub.example"],"notice":"公告","update":{"version":"1.0.1","url":"https://dl.example/c"}}'

# expect_failure NAME STDIN ARGS... : the tool must fail with a message and print nothing.
expect_failure() {
  local name=$1 input=$2
  shift 2
  local status=0
  printf '%s' "$input" | "$tool" "$@" >"$work/out" 2>"$work/err" || status=$?
  [[ $status -ne 0 ]] || fail "$name: exit status 0"
  [[ ! -s $work/out ]] || fail "$name: wrote to standard output: $(cat "$work/out")"
  [[ -s $work/err ]] || fail "$name: no message on standard error"
}

# Round trip, with and without a fingerprint (separators do not matter).
doc=$(printf '%s' "$payload" | "$tool" seal --key "$key" --issued-at 1700000000) || fail "seal exited non-zero"
[[ $doc == '{"v":1,"t":1700000000,"d":"'*'"}' ]] || fail "unexpected envelope: $doc"
opened=$(printf '%s' "$doc" | "$tool" open --key "$key") || fail "open exited non-zero"
[[ $opened == "$payload" ]] || fail "round trip changed the payload: $opened"

fp_doc=$(printf '%s' "$payload" | "$tool" seal --key "$key" --fingerprint 'AB:CD:01') || fail "seal with fingerprint"
fp_opened=$(printf '%s' "$fp_doc" | "$tool" open --key "$key" --fingerprint abcd01) || fail "open with fingerprint"
[[ $fp_opened == "$payload" ]] || fail "fingerprint round trip: $fp_opened"

# A fresh nonce every time; the stamp defaults to now.
again=$(printf '%s' "$payload" | "$tool" seal --key "$key" --issued-at 1700000000)
[[ $again != "$doc" ]] || fail "two seals gave the same text"
before=$(date +%s)
stamped=$(printf '%s' "$payload" | "$tool" seal --key "$key")
t=$(sed -E 's/.*"t":(-?[0-9]+).*/\1/' <<<"$stamped")
[[ $t -ge $before ]] || fail "default stamp $t is before $before"

# The key can come from a file instead of the command line.
printf '%s\n' "$key" >"$work/key"
from_file=$(printf '%s' "$doc" | "$tool" open --key-file "$work/key") || fail "open with --key-file"
[[ $from_file == "$payload" ]] || fail "--key-file round trip"

# Broken inputs.
d=$(sed -E 's/.*"d":"([^"]*)".*/\1/' <<<"$doc")
tampered_d="${d:0:20}$([[ ${d:20:1} == A ]] && echo B || echo A)${d:21}"
short_d=$(head -c 28 /dev/zero | base64 -w0)
expect_failure "wrong key" "$doc" open --key "another-key"
expect_failure "missing fingerprint" "$fp_doc" open --key "$key"
expect_failure "tampered" "{\"v\":1,\"t\":1,\"d\":\"$tampered_d\"}" open --key "$key"
expect_failure "short ciphertext" "{\"v\":1,\"t\":1,\"d\":\"$short_d\"}" open --key "$key"
expect_failure "version 2" "{\"v\":2,\"t\":1,\"d\":\"$d\"}" open --key "$key"
expect_failure "no version" "{\"t\":1,\"d\":\"$d\"}" open --key "$key"
expect_failure "envelope not JSON" "not json" open --key "$key"
expect_failure "payload not JSON" "{\"api\":" seal --key "$key"
expect_failure "payload without API host" '{"api":[" "],"sub":["s"]}' seal --key "$key"
expect_failure "no key" "$payload" seal
expect_failure "odd fingerprint" "$payload" seal --key "$key" --fingerprint abc
expect_failure "bad stamp" "$payload" seal --key "$key" --issued-at soon
expect_failure "unknown command" "$payload" wrap --key "$key"
grep -q '密钥不对或内容被篡改' <(printf '%s' "$doc" | "$tool" open --key another-key 2>&1) ||
  fail "wrong key message does not say why"

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "endpoint-doc: all checks passed"
