#!/usr/bin/env bash
# Builds the signed lab: a small DNS hierarchy signed with BIND's dnssec-keygen
# and dnssec-signzone, for the validation tests and the validation benchmark.
#
#   make-signed-lab.sh OUTDIR ROOT_ADDR TLD_ADDR CHILD_ADDR
#
# Zones (each with a key-signing and a zone-signing key; DS digest type in
# brackets):
#   .              RSASHA256 (8)        served on ROOT_ADDR; its KSK is the anchor
#   test.          ECDSAP256SHA256 (13) [2]   served on TLD_ADDR
#   alg8.test.     RSASHA256 (8)        [2]   all children on CHILD_ADDR
#   alg10.test.    RSASHA512 (10)       [4]
#   alg13.test.    ECDSAP256SHA256 (13) [2]   also: cname -> www.alg15.test. (signed);
#                                             stripped -> bare.alg13.test. (signed CNAME),
#                                             whose A is served without its RRSIG
#   alg14.test.    ECDSAP384SHA384 (14) [4]
#   alg15.test.    ED25519 (15)         [2]
#   ed448.test.    ED448 (16)           [2]   an algorithm the validator does not implement
#   wild.test.     ECDSAP256SHA256 (13) [2]   *.wild.test. A 192.0.2.99
#   badsig.test.   ECDSAP256SHA256 (13) [2]   the signature of www A is corrupted
#   expired.test.  ECDSAP256SHA256 (13) [2]   every signature expired in 2020
#   nokey.test.    ECDSAP256SHA256 (13) [2]   its DS stands for a key the zone does not publish
#   nocut.test.    ECDSAP256SHA256 (13) [2]   www.inner.nocut.test. A carries only an RRSIG by
#                                             inner.nocut.test., a name that is no zone cut
#   case.test.     ECDSAP256SHA256 (13) [2]   alpha A and MiXeD A: the NSEC of alpha names
#                                             MiXeD.case.test. in the case it was written
#   chain.test.    ECDSAP256SHA256 (13) [2]   c1 -> c2 -> ... -> c10 -> www: 10 signed CNAMEs
#   unsigned.test. unsigned, no DS            www A; alias -> www.alg13.test. (an unsigned CNAME;
#                                             its server also serves alg13.test. and so adds
#                                             the target's signed records to the answer)
# Every zone has www.<zone> A 192.0.2.<n> and ns.<zone> A <its server>.
#
# Outputs in OUTDIR: <zone>.zone for every zone ("root.zone" for the root),
# root.key (the anchor: "257 3 8 <base64>") and root.anchor (the same as a
# DNSKEY record, for other validators). Signatures are valid from an hour ago
# for 30 days, so the lab is made afresh for each run.
set -euo pipefail

out=$1 root_addr=$2 tld_addr=$3 child_addr=$4
mkdir -p "$out/keys"
cd "$out"

keygen() {  # zone algorithm [ksk]
  local flags=()
  [ "${3:-}" = ksk ] && flags=(-f KSK)
  local bits=()
  case $2 in RSASHA*) bits=(-b 2048) ;; esac
  dnssec-keygen -q -K keys -a "$2" "${bits[@]}" "${flags[@]}" -n ZONE "$1"
}

soa() {  # zone server-address
  cat <<ZONE
\$TTL 3600
$1 IN SOA ns.$1 hostmaster.$1 1 3600 600 86400 300
$1 IN NS ns.$1
ns.$1 IN A $2
ZONE
}

# signs keys/<zone> files into <file>.zone; extra dnssec-signzone options follow
sign() {  # zone file [options...]
  local zone=$1 file=$2
  shift 2
  dnssec-signzone -q -K keys -d keys -S -O full -o "$zone" -f "$file.zone" "$@" "$file.unsigned" >/dev/null
}

ds() {  # zone digest-algorithm (SHA-256 or SHA-384): the DS of the zone's KSK
  local ksk
  ksk=$(grep -l "key-signing key" keys/K"$1"+*.key | head -n1)
  dnssec-dsfromkey -a "$2" "$ksk"
}

n=10
child() {  # zone algorithm digest
  local zone=$1.test.
  keygen "$zone" "$2" ksk >/dev/null
  keygen "$zone" "$2" >/dev/null
  { soa "$zone" "$child_addr"; echo "www.$zone IN A 192.0.2.$n"; } > "$1.unsigned"
  n=$((n + 1))
  delegations+="$zone IN NS ns.$zone"$'\n'"ns.$zone IN A $child_addr"$'\n'
  digests+=("$zone $3")
}

delegations=""
digests=()
child alg8 RSASHA256 SHA-256
child alg10 RSASHA512 SHA-384
child alg13 ECDSAP256SHA256 SHA-256
child alg14 ECDSAP384SHA384 SHA-384
child alg15 ED25519 SHA-256
child ed448 ED448 SHA-256
child wild ECDSAP256SHA256 SHA-256
child badsig ECDSAP256SHA256 SHA-256
child expired ECDSAP256SHA256 SHA-256
child nokey ECDSAP256SHA256 SHA-256
child nocut ECDSAP256SHA256 SHA-256
child case ECDSAP256SHA256 SHA-256
child chain ECDSAP256SHA256 SHA-256
printf '%s\n' "alpha.case.test. IN A 192.0.2.31" "MiXeD.case.test. IN A 192.0.2.32" >> case.unsigned
for i in 1 2 3 4 5 6 7 8 9; do echo "c$i.chain.test. IN CNAME c$((i + 1)).chain.test." >> chain.unsigned; done
echo "c10.chain.test. IN CNAME www.chain.test." >> chain.unsigned
echo "cname.alg13.test. IN CNAME www.alg15.test." >> alg13.unsigned
printf '%s\n' "stripped.alg13.test. IN CNAME bare.alg13.test." "bare.alg13.test. IN A 192.0.2.98" >> alg13.unsigned
echo "*.wild.test. IN A 192.0.2.99" >> wild.unsigned

for zone in alg8 alg10 alg13 alg14 alg15 ed448 wild badsig nocut case chain; do sign "$zone.test." "$zone"; done
sign expired.test. expired -P -s 20200101000000 -e 20200201000000
# nokey: signed with its own keys, while test. publishes the DS of a key that
# is never published (generated apart, under another key directory).
mkdir -p stray
dnssec-keygen -q -K stray -a ECDSAP256SHA256 -f KSK -n ZONE nokey.test. >/dev/null
sign nokey.test. nokey
# Corrupt the signature over www.badsig.test. A: the first digit of its last
# base64 group changes.
awk '$1 == "www.badsig.test." && $4 == "RRSIG" && $5 == "A" {
       first = substr($NF, 1, 1); $NF = (first == "A" ? "B" : "A") substr($NF, 2) } { print }' \
  badsig.zone > badsig.tmp && mv badsig.tmp badsig.zone
# Strip the signature over bare.alg13.test. A: the name stays signed otherwise.
awk '!($1 == "bare.alg13.test." && $4 == "RRSIG" && $5 == "A")' alg13.zone > alg13.tmp && mv alg13.tmp alg13.zone
# A signer name that is no zone cut: inner.nocut.test. signs a record of nocut.test.
keygen inner.nocut.test. ECDSAP256SHA256 ksk >/dev/null
{ soa inner.nocut.test. "$child_addr"; echo "www.inner.nocut.test. IN A 192.0.2.77"; } > inner.unsigned
sign inner.nocut.test. inner -z
awk '$1 == "www.inner.nocut.test." && ($4 == "A" || ($4 == "RRSIG" && $5 == "A"))' inner.zone >> nocut.zone
rm -f inner.zone inner.unsigned

{ soa unsigned.test. "$child_addr"
  echo "www.unsigned.test. IN A 192.0.2.50"
  echo "alias.unsigned.test. IN CNAME www.alg13.test."; } > unsigned.test.zone
delegations+="unsigned.test. IN NS ns.unsigned.test."$'\n'"ns.unsigned.test. IN A $child_addr"$'\n'

# test.: delegations with their DS records.
keygen test. ECDSAP256SHA256 ksk >/dev/null
keygen test. ECDSAP256SHA256 >/dev/null
{ soa test. "$tld_addr"; printf '%s' "$delegations"
  for entry in "${digests[@]}"; do
    set -- $entry
    if [ "$1" = nokey.test. ]; then
      dnssec-dsfromkey -a "$2" "$(ls stray/Knokey.test.+*.key)"
    else
      ds "$1" "$2"
    fi
  done; } > test.unsigned
sign test. test

# The root: test. with its DS; the root's KSK is the trust anchor.
keygen . RSASHA256 ksk >/dev/null
keygen . RSASHA256 >/dev/null
{ cat <<ZONE
\$TTL 3600
. IN SOA a.root-servers.lab. hostmaster.root-servers.lab. 1 3600 600 86400 300
. IN NS a.root-servers.lab.
a.root-servers.lab. IN A $root_addr
test. IN NS ns.test.
ns.test. IN A $tld_addr
ZONE
  ds test. SHA-256; } > root.unsigned
sign . root

for zone in alg8 alg10 alg13 alg14 alg15 ed448 wild badsig expired nokey nocut case chain test; do mv "$zone.zone" "$zone.test.zone"; done
mv test.test.zone test.zone
root_ksk=$(grep -l "key-signing key" keys/K.+*.key | head -n1)
grep -v '^;' "$root_ksk" | sed -E 's/^[^ ]+ ([0-9]+ )?IN DNSKEY //' > root.key
grep -v '^;' "$root_ksk" > root.anchor
rm -f ./*.unsigned
