#!/bin/sh
# Recipe of the encrypted parameter-file fixtures, made with the OpenSSL
# command line, independently of the library: RC2-CBC, key = the first 16
# bytes of SHA-1 over the first four bytes of the pass phrase, zero IV,
# PKCS#5 padding. Run from this folder; the outputs are committed.
set -eu
key_of() { printf '%s' "$1" | head -c 4 | openssl dgst -sha1 -binary | head -c 16 | od -An -tx1 | tr -d ' \n'; }
KEY=$(key_of pel-nodra)
enc() { openssl enc -e -rc2-cbc -K "$KEY" -iv 0000000000000000 -provider legacy -provider default "$@"; }

# Plain texts of the given sizes: parameter lines, then comment filler.
make_plain() {
  n=$1
  {
    printf 'AO.x=12\r\nAO.y=-3\nAO.z=7\nAS.x=64\nAS.y=65\nAS.z=66\n// filler\n'
    i=0
    while [ $i -lt 900 ]; do printf 'k%04d=%d\n' $i $i; i=$((i + 1)); done
  } | head -c "$n" > "plain_$n.txt"
}
for n in 0 7 8 9 511 512 513 1016 1024 5000; do
  make_plain "$n"
  enc -in "plain_$n.txt" -out "enc_$n.bin"
done
# Not a whole number of 8-byte blocks.
head -c $(( $(wc -c < enc_5000.bin) - 3 )) enc_5000.bin > enc_truncated.bin
# A last block whose padding is not PKCS#5.
printf 'AO.x=1\nAS.x=2\n\001\002' > plain_badpad.txt
enc -nopad -in plain_badpad.txt -out enc_badpad.bin
# Another pass phrase: the key is wrong for the library's default.
KEY=$(key_of other-phrase)
enc -in plain_1024.txt -out enc_wrongkey.bin
