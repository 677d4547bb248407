#include "engine/recursor_dnssec.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "base/heap_resource.hpp"
#include "dnssec/canonical.hpp"
#include "dnssec/keytag.hpp"
#include "dnssec/trust_anchor.hpp"
#include "dnssec/validator.hpp"
#include "engine/recursor.hpp"
#include "engine/recursor_policy.hpp"
#include "engine/recursor_result_builder.hpp"
#include "engine/resolution_budget.hpp"

namespace dns {
namespace {

using OptionalKeys = std::optional<AuthenticatedKeys>;

// fetchMessage with every failure but OutOfMemory turned into none.
Result<std::optional<FetchedMessage>> fetchMessageOptional(Recursor& recursor, const UpstreamEngine& upstream,
                                                           const DnsName& name, QType qtype, std::uint8_t depth,
                                                           ResolutionBudget& budget) {
  auto fetched = fetchMessage(recursor, upstream, name, qtype, depth, budget);
  if (fetched) return std::optional<FetchedMessage>(std::move(*fetched));
  if (fetched.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  return std::optional<FetchedMessage>();
}

Result<AuthenticatedKeys> copyOwnedSingleDnskey(const DNSKEY& key) {
  DNS_ASSIGN_OR_RETURN(DNSKEY owned, key.copyOwned());
  AuthenticatedKeys keys;
  try {
    keys.keys.push_back(std::move(owned));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return keys;
}

// RFC 4034 section 2.1.1: a DNSKEY whose Zone Key flag (bit 7) is clear
// holds some other kind of key and never verifies an RRSIG.
constexpr std::uint16_t kZoneKeyFlag = 0x0100;

// The keys one RRSIG, or one DS, is tried against. Keys share a key tag by
// chance only (RFC 4034 appendix B), rarely more than two in a zone; a DNSKEY
// RRset of many keys sharing one is work forced on the validator, each
// further key one more signature check or digest.
constexpr std::size_t kMaxKeysPerTag = 4;

// The key may verify: a zone key of an implemented algorithm, within the
// sizes the validator uses.
bool mayVerify(const DNSKEY& key) {
  return (key.flags & kZoneKeyFlag) != 0 && isImplementedKey(key.algorithm, key.public_key);
}

// An RRset put in canonical order (RFC 4034 section 6.3) when its first
// check needs it, and then once for all its checks: for an RRset of hundreds
// of records the order costs more than a check, and an RRset none of whose
// RRSIGs names a key of the list needs no order at all.
class CanonicalOnDemand {
 public:
  explicit CanonicalOnDemand(std::span<const DnsRecord> rrset) : rrset_(rrset) {}

  // The ordered RRset; null when it cannot be ordered (then nothing verifies
  // it). Error: OutOfMemory.
  Result<const CanonicalRRset*> get() {
    if (!canonical_ && !unordered_) {
      auto canonical = CanonicalRRset::init(rrset_);
      if (canonical) {
        canonical_.emplace(std::move(*canonical));
      } else if (canonical.error() == Error::OutOfMemory) {
        return std::unexpected(Error::OutOfMemory);
      } else {
        unordered_ = true;
      }
    }
    return canonical_ ? &*canonical_ : nullptr;
  }

 private:
  std::span<const DnsRecord> rrset_;
  std::optional<CanonicalRRset> canonical_;
  bool unordered_ = false;
};

// One RRSIG against the first kMaxKeysPerTag keys of the list that may
// verify and match its algorithm and key tag (`tags` holds the key tag of
// each key), each check taken from the question's budget. Errors of a check
// other than OutOfMemory move on to the next key; ServFail once the budget is
// spent.
Result<bool> verifyRrsigWithKeys(const RRSIG& rrsig, CanonicalOnDemand& rrset, std::span<const DNSKEY> keys,
                                 std::span<const std::uint16_t> tags, std::int64_t now_unix,
                                 ResolutionBudget& budget) {
  std::size_t tried = 0;
  for (std::size_t index = 0; index < keys.size(); ++index) {
    const DNSKEY& key = keys[index];
    if (key.algorithm != rrsig.algorithm || tags[index] != rrsig.keytag || !mayVerify(key)) continue;
    if (tried++ == kMaxKeysPerTag) break;
    DNS_ASSIGN_OR_RETURN(const CanonicalRRset* canonical, rrset.get());
    if (canonical == nullptr) return false;
    if (!budget.takeVerification()) return std::unexpected(Error::ServFail);
    auto verdict = verifyRRSIG(rrsig, key.public_key, *canonical, now_unix);
    if (!verdict && verdict.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    if (verdict && *verdict) return true;
  }
  return false;
}

// The key tag of each key, computed once for all the RRSIGs and DS records
// that look for one. Error: OutOfMemory.
template <typename Keys, typename KeyOf>
Result<std::vector<std::uint16_t>> keyTagsOf(const Keys& keys, KeyOf key_of) {
  std::vector<std::uint16_t> tags;
  try {
    tags.reserve(keys.size());
    for (const auto& item : keys) {
      const DNSKEY* key = key_of(item);
      tags.push_back(key != nullptr ? computeKeytag(*key) : 0);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return tags;
}

// Copies of one RRSIG cost nothing more to judge than the first: they name
// the same zone to authenticate and verify (or fail) alike. A response may
// carry as many copies as fit, and walking the signer's chain and verifying
// again for each would let one response cost the engine work in proportion.

// Both answer RRSIGs cover the same RRset (owner, class, type covered) and
// name the same signer. The RRset is judged once for each signer that may
// hold it: proveRrsetWithKeys tries every RRSIG of the RRset with the
// signer's keys at once, so judging it again for a second RRSIG of that
// signer (a copy, or the other key of a rollover) could only repeat the
// verdict.
bool judgedAsEarlier(const DnsRecord& record, const RRSIG& rrsig, const DnsRecord& earlier) {
  const RRSIG* other = earlier.rdata.get<RRSIG>();
  return other != nullptr && earlier.section == Section::answer && earlier.rtype == QType::rrsig &&
         other->type_covered == rrsig.type_covered && earlier.rclass == record.rclass &&
         earlier.name.eql(record.name) && other->signer_name.eql(rrsig.signer_name);
}

// Both RRSIGs are the same in every field verification reads, so they verify
// alike; `a` and `b` cover the same RRset.
bool verifiesAsEarlier(const RRSIG& a, const RRSIG& b) {
  return a.type_covered == b.type_covered && a.algorithm == b.algorithm && a.labels == b.labels &&
         a.original_ttl == b.original_ttl && a.sig_expiration == b.sig_expiration &&
         a.sig_inception == b.sig_inception && a.keytag == b.keytag && a.signer_name.eql(b.signer_name) &&
         a.signature == b.signature;
}

// The answer RRSIG `records[index]` is judged with one before it.
bool repeatsEarlierJudgement(std::span<const DnsRecord> records, std::size_t index, const RRSIG& rrsig) {
  return std::ranges::any_of(records.first(index), [&](const DnsRecord& earlier) {
    return judgedAsEarlier(records[index], rrsig, earlier);
  });
}

// What the signatures of one RRset show.
enum class ProofKind : std::uint8_t {
  unverified,          // no RRSIG verified with the keys
  wildcard_expansion,  // only a signature over a wildcard the owner was expanded from
  proven,              // a signature over the owner's own RRset
};

struct RrsetProof {
  ProofKind kind = ProofKind::unverified;
  // For `proven`: the verifying RRSIG's ttlCap and expiration.
  std::uint32_t ttl_cap = 0;
  std::uint32_t expiration = 0;
};

// RFC 4035 section 5.3.3: an RRset a signature proved, and that signature,
// are handed on with no more than the smallest of the RRset's TTL, the RRSIG
// record's TTL and the Original TTL (the seconds left until the expiration are
// counted apart, when the answer is handed on).
std::uint32_t ttlCap(std::span<const DnsRecord> rrset, const DnsRecord& rrsig_record, const RRSIG& rrsig) {
  std::uint32_t cap = std::min(effectiveTtl(rrsig_record.ttl), rrsig.original_ttl);
  for (const DnsRecord& record : rrset) cap = std::min(cap, effectiveTtl(record.ttl));
  return cap;
}

// The best proof any answer RRSIG of `records` covering `rrset` gives with
// `keys`. A signature of a wildcard expansion does not end the search: an
// RRSIG over the owner's own data may follow. Errors: ServFail (the budget
// of checks is spent), OutOfMemory.
Result<RrsetProof> proveRrsetWithKeys(std::span<const DnsRecord> records, std::span<const DnsRecord> rrset,
                                      std::span<const DNSKEY> keys, std::int64_t now_unix,
                                      ResolutionBudget& budget) {
  if (rrset.empty() || keys.empty()) return RrsetProof{};
  const DnsRecord& first = rrset.front();
  CanonicalOnDemand canonical(rrset);
  DNS_ASSIGN_OR_RETURN(const std::vector<std::uint16_t> tags,
                       keyTagsOf(keys, [](const DNSKEY& key) { return &key; }));
  RrsetProof proof;
  std::vector<const RRSIG*> tried;
  for (const DnsRecord& record : records) {
    if (record.section != Section::answer || record.rtype != QType::rrsig) continue;
    const RRSIG* rrsig = record.rdata.get<RRSIG>();
    if (rrsig == nullptr || QType{rrsig->type_covered} != first.rtype || record.rclass != first.rclass ||
        !record.name.eql(first.name)) {
      continue;
    }
    if (std::ranges::any_of(tried, [&](const RRSIG* earlier) { return verifiesAsEarlier(*earlier, *rrsig); })) {
      continue;  // a copy: it verifies as the one tried before
    }
    try {
      tried.push_back(rrsig);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    DNS_ASSIGN_OR_RETURN(const bool verified, verifyRrsigWithKeys(*rrsig, canonical, keys, tags, now_unix, budget));
    if (!verified) continue;
    if (!isWildcardExpansion(rrsig->labels, first.name)) {
      return RrsetProof{ProofKind::proven, ttlCap(rrset, record, *rrsig), rrsig->sig_expiration};
    }
    proof.kind = ProofKind::wildcard_expansion;
  }
  return proof;
}

// Whether some DS of the RRset names an algorithm and a digest type we
// implement. When none does, the zone cannot be proven either way and counts
// as insecure (RFC 4035 section 5.2); when one does, its key must be found.
bool namesImplementedDs(std::span<const DnsRecord> ds_rrset) {
  return std::ranges::any_of(ds_rrset, [](const DnsRecord& record) {
    const DS* ds = record.rdata.get<DS>();
    return ds != nullptr && isImplementedDs(*ds);
  });
}

// The keys of the DNSKEY RRset that `ds` may stand for: the first
// kMaxKeysPerTag of its key tag and algorithm (`tags` holds the key tag of
// each record), found without computing a digest.
struct KeysOfDs {
  std::array<const DNSKEY*, kMaxKeysPerTag> keys{};
  std::size_t count = 0;

  [[nodiscard]] std::span<const DNSKEY* const> all() const { return std::span(keys).first(count); }
  // Some key of its tag is one the validator can use.
  [[nodiscard]] bool anyUsable() const {
    return std::ranges::any_of(all(),
                               [](const DNSKEY* key) { return isImplementedKey(key->algorithm, key->public_key); });
  }
  // Every key of its tag is one the validator refuses (an RSA key outside the
  // sizes used): the DS cannot lead to a usable key, whatever its digest.
  [[nodiscard]] bool onlyUnusable() const { return count > 0 && !anyUsable(); }
};

KeysOfDs keysOfDs(const DS& ds, std::span<const DnsRecord> dnskey_rrset, std::span<const std::uint16_t> tags) {
  KeysOfDs found;
  for (std::size_t index = 0; index < dnskey_rrset.size() && found.count < kMaxKeysPerTag; ++index) {
    const DNSKEY* key = dnskey_rrset[index].rdata.get<DNSKEY>();
    if (key != nullptr && key->algorithm == ds.algorithm && tags[index] == ds.keytag) found.keys[found.count++] = key;
  }
  return found;
}

// The key among `candidates` whose digest `ds` holds, if any. A key the
// validator cannot use is found too, however long.
const DNSKEY* keyWithDigestOf(const DS& ds, std::span<const DNSKEY* const> candidates, const DnsName& zone) {
  const auto match =
      std::ranges::find_if(candidates, [&](const DNSKEY* key) { return dsDigestMatches(ds, *key, zone); });
  return match == candidates.end() ? nullptr : *match;
}

// The DS records of one zone a walk considers. A zone publishes one or two
// DS records for each key-signing key, so two or four during a rollover; a
// DS RRset of hundreds would make each walk compute as many digests. 8, as
// PowerDNS Recursor's max-ds-per-zone.
constexpr std::size_t kMaxDsPerZone = 8;

// An algorithm and key tag an RRSIG names.
struct KeyName {
  std::uint8_t algorithm = 0;
  std::uint16_t keytag = 0;
  friend bool operator==(const KeyName&, const KeyName&) = default;
};

// The keys that the answer RRSIGs of `records` over the DNSKEY RRset of
// `zone` name, each once: only such a key can sign the RRset. Error:
// OutOfMemory.
Result<std::vector<KeyName>> signersOfDnskeyRrset(std::span<const DnsRecord> records, const DnsName& zone) {
  std::vector<KeyName> named;
  try {
    for (const DnsRecord& record : records) {
      if (record.section != Section::answer || record.rtype != QType::rrsig) continue;
      const RRSIG* rrsig = record.rdata.get<RRSIG>();
      if (rrsig == nullptr || QType{rrsig->type_covered} != QType::dnskey || !record.name.eql(zone)) continue;
      const KeyName key{rrsig->algorithm, rrsig->keytag};
      if (std::ranges::find(named, key) == named.end()) named.push_back(key);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return named;
}

// What the DS RRset of a zone holds, looked at by key tag and algorithm.
struct DsSurvey {
  // Keys that a DS of an RRSIG-named key stands for, digests checked: at
  // most kMaxDsPerZone DS records' digests are computed for them.
  std::vector<DNSKEY> keys_of_ds;
  std::vector<const DNSKEY*> found;
  std::size_t digested = 0;
  bool cap_reached = false;
  // Some implemented DS may stand for a key the validator can use, or for a
  // key that is missing: the zone is not insecure.
  bool usable_ds = false;
  // The DS records whose every key of their tag is one the validator
  // refuses; their digests are computed only to tell an insecure zone.
  std::vector<std::pair<const DS*, KeysOfDs>> unusable;
};

// Looks at the implemented DS records that an RRSIG over the DNSKEY RRset
// names (or that none does). A DS that cannot lead to a usable key is set
// aside without a digest and without counting toward kMaxDsPerZone, so that
// such records never hide one that can (RFC 6840 section 5.2). Only a key
// an RRSIG names can sign the RRset, so only those DS records' digests are
// computed. Error: OutOfMemory.
VoidResult surveyDs(std::span<const DnsRecord> ds_rrset, std::span<const DnsRecord> dnskey_rrset,
                    std::span<const std::uint16_t> tags, std::span<const KeyName> named, bool named_by_rrsig,
                    const DnsName& zone, DsSurvey& survey) {
  try {
    for (const DnsRecord& record : ds_rrset) {
      const DS* ds = record.rdata.get<DS>();
      if (ds == nullptr || !isImplementedDs(*ds)) continue;
      const bool is_named = std::ranges::find(named, KeyName{ds->algorithm, ds->keytag}) != named.end();
      if (is_named != named_by_rrsig) continue;
      const KeysOfDs candidates = keysOfDs(*ds, dnskey_rrset, tags);
      if (candidates.onlyUnusable()) {
        survey.unusable.emplace_back(ds, candidates);
        continue;
      }
      if (!named_by_rrsig || candidates.count == 0) {
        survey.usable_ds = true;
        continue;
      }
      if (survey.digested == kMaxDsPerZone) {
        survey.cap_reached = true;
        break;
      }
      ++survey.digested;
      const DNSKEY* key = keyWithDigestOf(*ds, candidates.all(), zone);
      if (key != nullptr && !isImplementedKey(key->algorithm, key->public_key)) {
        // Its tag is shared with a usable key, but it stands for the other.
        survey.unusable.emplace_back(ds, candidates);
        continue;
      }
      survey.usable_ds = true;
      if (key == nullptr || std::ranges::find(survey.found, key) != survey.found.end()) continue;
      survey.found.push_back(key);
      survey.keys_of_ds.push_back(*key);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

// Every DS set aside stands for a key the validator refuses, by its digest
// as well as its tag: a DNSKEY RRset forged to hold a refused key of a DS's
// tag must not make a zone insecure. At most kMaxDsPerZone digests are
// confirmed; a zone with more such DS records is not proven insecure.
bool standsOnlyForUnusableKeys(const DsSurvey& survey, const DnsName& zone) {
  if (survey.unusable.size() > kMaxDsPerZone) return false;
  return std::ranges::all_of(survey.unusable, [&](const auto& entry) {
    return keyWithDigestOf(*entry.first, entry.second.all(), zone) != nullptr;
  });
}

// RFC 4035 section 5.2: a DNSKEY that a DS stands for must sign the whole
// DNSKEY RRset; such a key authenticates every key of the RRset. A DS whose
// every key of its tag may not verify (an RSA key outside the sizes used)
// counts as a DS of an algorithm not implemented: when every DS is either,
// the zone is insecure (RFC 6840 section 5.2). At most kMaxDsPerZone DS
// records that may lead to a usable key have their digests computed, first
// those whose key an RRSIG over the DNSKEY RRset names, and the RRset is
// checked once against all their keys, so that it is put in canonical order
// once. When that cap is reached before a key signs the RRset, the zone is
// bogus, never insecure.
Result<OptionalKeys> authenticateDnskeyRrsetAgainstDs(std::span<const DnsRecord> records,
                                                      std::span<const DnsRecord> dnskey_rrset,
                                                      std::span<const DnsRecord> ds_rrset, const DnsName& zone,
                                                      std::int64_t now_unix, ResolutionBudget& budget) {
  DNS_ASSIGN_OR_RETURN(const std::vector<KeyName> named, signersOfDnskeyRrset(records, zone));
  DNS_ASSIGN_OR_RETURN(const std::vector<std::uint16_t> tags,
                       keyTagsOf(dnskey_rrset, [](const DnsRecord& record) { return record.rdata.get<DNSKEY>(); }));
  DsSurvey survey;
  DNS_RETURN_IF_ERROR(surveyDs(ds_rrset, dnskey_rrset, tags, named, true, zone, survey));
  if (!survey.keys_of_ds.empty()) {
    DNS_ASSIGN_OR_RETURN(const bool signs_rrset,
                         validateRrsetWithKeys(records, dnskey_rrset, survey.keys_of_ds, now_unix, budget));
    if (signs_rrset) {
      DNS_ASSIGN_OR_RETURN(AuthenticatedKeys keys, copyOwnedDnskeys(dnskey_rrset));
      return OptionalKeys(std::move(keys));
    }
  }
  // The other DS records can only show that some DS may stand for a usable
  // or a missing key; no digest is computed for them.
  if (!survey.usable_ds && !survey.cap_reached) {
    DNS_RETURN_IF_ERROR(surveyDs(ds_rrset, dnskey_rrset, tags, named, false, zone, survey));
  }
  if (survey.usable_ds || survey.cap_reached || !standsOnlyForUnusableKeys(survey, zone)) {
    return std::unexpected(Error::DnssecBogus);
  }
  return OptionalKeys();
}

// Keys the question has proven before, their bytes shared. Error:
// OutOfMemory.
Result<OptionalKeys> sharedKeys(const std::vector<DNSKEY>& known) {
  try {
    return OptionalKeys(AuthenticatedKeys{.keys = known});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The zone has an anchor: its DNSKEY RRset when the anchor signs it, else the
// anchor alone.
Result<OptionalKeys> authenticateTrustedZoneKeys(Recursor& recursor, const UpstreamEngine& upstream,
                                                 const DnsName& zone, std::uint8_t depth, ResolutionBudget& budget,
                                                 const DNSKEY& anchor, std::int64_t now_unix) {
  DNS_ASSIGN_OR_RETURN(const std::optional<FetchedMessage> reply,
                       fetchMessageOptional(recursor, upstream, zone, QType::dnskey, depth, budget));
  if (reply) {
    DNS_ASSIGN_OR_RETURN(const std::vector<DnsRecord> rrset,
                         collectAnswerRrset(reply->msg.records, zone, QClass::in, QType::dnskey));
    DNS_ASSIGN_OR_RETURN(const bool signed_by_anchor,
                         validateRrsetWithKeys(reply->msg.records, rrset, std::span<const DNSKEY>(&anchor, 1), now_unix,
                                               budget));
    if (signed_by_anchor) {
      DNS_ASSIGN_OR_RETURN(AuthenticatedKeys keys, copyOwnedDnskeys(rrset));
      budget.zoneKeys().remember(zone, std::span<const DNSKEY>(keys.keys));
      return OptionalKeys(std::move(keys));
    }
  }
  // Not remembered: the next walk asks for the zone's DNSKEY RRset again.
  return copyOwnedSingleDnskey(anchor);
}

// The zone has no anchor: from the keys of the closest anchored zone above it,
// down one label at a time (`below_anchor` holds those names, the zone first).
// A loop rather than a recursion: a name may have up to 127 labels.
Result<OptionalKeys> authenticateDelegatedZoneKeys(Recursor& recursor, const UpstreamEngine& upstream,
                                                   std::span<const DnsName> below_anchor, OptionalKeys keys,
                                                   std::uint8_t depth, ResolutionBudget& budget,
                                                   std::int64_t now_unix) {
  for (auto zone = below_anchor.rbegin(); zone != below_anchor.rend() && keys; ++zone) {
    // Below an insecure zone everything is insecure: the loop ends with none.
    DNS_ASSIGN_OR_RETURN(keys,
                         authenticateZoneWithParentKeys(recursor, upstream, *zone, depth, budget, *keys, now_unix));
    // Proven, secure or insecure, for the rest of the question; an error
    // above leaves nothing behind.
    if (keys) {
      budget.zoneKeys().remember(*zone, std::span<const DNSKEY>(keys->keys));
    } else {
      budget.zoneKeys().remember(*zone, std::nullopt);
    }
  }
  return keys;
}

// `zone` and its ancestors below the closest one with a trust anchor, the zone
// first; `anchored` becomes that ancestor, or stays none when no name up to
// the root has an anchor.
Result<std::vector<DnsName>> namesBelowAnchor(const TrustAnchorStore& store, const DnsName& zone,
                                              std::optional<DnsName>& anchored) {
  std::vector<DnsName> below;
  try {
    for (DnsName name = zone; !name.isEmpty(); name.chopOff()) {
      if (store.trustedKey(name)) {
        anchored = name;
        break;
      }
      if (name.isRoot()) break;
      below.push_back(name);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return below;
}

// RFC 4035 section 5.3.1: the signer must be the zone that holds the RRset,
// so the owner lies at or below it; and the servers of `answer_zone` speak for
// no zone above their own cut, so the signer lies at or below that.
bool signerMayHoldRrset(const DnsName& owner, const DnsName& signer, const DnsName& answer_zone) {
  return owner.isPartOf(signer) && signer.isPartOf(answer_zone);
}

// Notes a proven RRset; proven twice, it keeps the smaller cap and the
// earlier expiration.
void noteSecure(ResponseVerdict& verdict, const DnsName& owner, QType type, const RrsetProof& proof) {
  for (SecureRrset& rrset : verdict.secure_rrsets) {
    if (rrset.type == type && rrset.owner.eql(owner)) {
      rrset.ttl_cap = std::min(rrset.ttl_cap, proof.ttl_cap);
      rrset.expiration = std::min(rrset.expiration, proof.expiration);
      return;
    }
  }
  verdict.secure_rrsets.push_back(SecureRrset{owner, type, proof.ttl_cap, proof.expiration});
}

// The type of the RRset a record belongs to for its TTL: an RRSIG goes with
// the RRset it covers (RFC 4035 section 5.3.3).
QType rrsetTypeOf(const DnsRecord& record) {
  if (const RRSIG* rrsig = record.rdata.get<RRSIG>(); rrsig != nullptr && record.rtype == QType::rrsig) {
    return QType{rrsig->type_covered};
  }
  return record.rtype;
}

// The keys of every signer of one response, each looked up once for the
// response, so that its RRsets of one zone (a chain of CNAMEs) cost one
// walk of the chain of trust, or none when the question has proven the zone
// (ZoneKeyMemo). Also a signer the question's memo had no room for is
// walked once per response.
class SignersOfResponse {
 public:
  // The signer's keys, none for an insecure signer. The pointer stays valid
  // until the next call. Errors: those of authenticateZoneKeys.
  Result<const OptionalKeys*> keysOf(Recursor& recursor, const UpstreamEngine& upstream, const DnsName& signer,
                                     std::uint8_t depth, ResolutionBudget& budget, std::int64_t now_unix) {
    for (const auto& [name, keys] : walked_) {
      if (name.eql(signer)) return &keys;
    }
    DNS_ASSIGN_OR_RETURN(OptionalKeys keys, authenticateZoneKeys(recursor, upstream, signer, depth, budget, now_unix));
    try {
      walked_.emplace_back(signer, std::move(keys));
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    return &walked_.back().second;
  }

 private:
  std::vector<std::pair<DnsName, OptionalKeys>> walked_;
};

}  // namespace

void AuthenticatedKeys::deinit() noexcept {
  for (DNSKEY& key : keys) key.deinitOwned();
  std::vector<DNSKEY>().swap(keys);
}

std::uint32_t SecureRrset::ttlAt(std::int64_t now_unix) const noexcept {
  // The times compare as verifyRRSIG compares them.
  const auto now = static_cast<std::uint32_t>(now_unix);
  const std::uint32_t left = expiration >= now ? expiration - now : 0;
  return std::min(ttl_cap, left);
}

bool ResponseVerdict::proves(const DnsName& owner, QType type) const noexcept {
  for (const SecureRrset& rrset : secure_rrsets) {
    if (rrset.type == type && rrset.owner.eql(owner)) return true;
  }
  return false;
}

bool ResponseVerdict::provesAnswer(const DnsMessage& response, const DnsName& name, QType qtype) const {
  if (response.header.rcode() != RCode::no_error) return false;
  const AnswerScope scope = AnswerScope::of(response, name, qtype);
  bool answered = false;
  for (const DnsRecord& record : response.records) {
    if (record.rtype == QType::rrsig || !scope.contains(record)) continue;
    if (!proves(record.name, record.rtype)) return false;
    answered = true;
  }
  return answered;
}

bool ResponseVerdict::provesCname(const DnsMessage& response, const DnsRecord& cname) const noexcept {
  return response.header.rcode() == RCode::no_error && proves(cname.name, QType::cname);
}

Result<DnsMessage> ResponseVerdict::withTtlCaps(const DnsMessage& response, std::int64_t now_unix) const {
  try {
    DnsMessage capped{.header = response.header,
                      .question_name = response.question_name,
                      .question_type = response.question_type,
                      .question_class = response.question_class,
                      .records = std::pmr::vector<DnsRecord>(response.records, heapResource())};
    for (DnsRecord& record : capped.records) {
      if (record.section != Section::answer) continue;
      const QType type = rrsetTypeOf(record);
      for (const SecureRrset& rrset : secure_rrsets) {
        if (rrset.type == type && rrset.owner.eql(record.name)) {
          record.ttl = std::min(effectiveTtl(record.ttl), rrset.ttlAt(now_unix));
        }
      }
    }
    return capped;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

Result<bool> validateResponseWithTransport(Recursor& recursor, const UpstreamEngine& upstream,
                                           const DnsMessage& response) {
  ResolutionBudget budget;
  DNS_ASSIGN_OR_RETURN(const ResponseVerdict verdict,
                       validateResponseRrsets(recursor, upstream, response, DnsName::root(), 0, budget));
  return verdict.secure();
}

Result<ResponseVerdict> validateResponseRrsets(Recursor& recursor, const UpstreamEngine& upstream,
                                               const DnsMessage& response, const DnsName& answer_zone,
                                               std::uint8_t depth, ResolutionBudget& budget,
                                               const AnswerScope* judged) {
  const std::int64_t now_unix = recursor.io.wallSeconds();
  ResponseVerdict verdict;
  SignersOfResponse signers;
  const std::span<const DnsRecord> records = response.records;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const DnsRecord& record = records[index];
    if (record.section != Section::answer || record.rtype != QType::rrsig) continue;
    const RRSIG* rrsig = record.rdata.get<RRSIG>();
    // RFC 4035 section 5.3.1: the signer's zone must hold the RRset. A
    // signature of any other zone is no part of the answer, whether it
    // verifies or not: it neither proves the RRset nor makes it bogus.
    if (rrsig == nullptr || !signerMayHoldRrset(record.name, rrsig->signer_name, answer_zone)) continue;
    if (judged != nullptr && !judged->contains(record)) continue;
    // The verdict does not hang on the order of the RRsets or of their
    // RRSIGs: every signer that may hold an RRset judges it, also one that
    // comes after another signer proved it, and a signer whose chain is bogus,
    // or whose keys verify none of the RRset's RRSIGs, makes it bogus. RFC
    // 4035 section 5.3.3 leaves conflicting RRSIGs of one RRset to local
    // policy; only one zone holds an RRset (section 5.3.1), so a signature
    // of an enclosing zone over data below a cut does not outweigh the zone
    // that holds it.
    if (repeatsEarlierJudgement(records, index, *rrsig)) continue;
    const QType covered{rrsig->type_covered};
    DNS_ASSIGN_OR_RETURN(const std::vector<DnsRecord> rrset,
                         collectAnswerRrset(response.records, record.name, record.rclass, covered));
    if (rrset.empty()) continue;
    DNS_ASSIGN_OR_RETURN(const OptionalKeys* keys,
                         signers.keysOf(recursor, upstream, rrsig->signer_name, depth, budget, now_unix));
    if (!*keys) continue;  // an insecure signer proves nothing either way
    DNS_ASSIGN_OR_RETURN(const RrsetProof proof,
                         proveRrsetWithKeys(response.records, rrset, (*keys)->keys, now_unix, budget));
    if (proof.kind == ProofKind::unverified) return std::unexpected(Error::DnssecBogus);
    // RFC 4035 section 5.3.4: an expansion is proven only together with the
    // NSEC or NSEC3 proof that no closer name exists, which is not checked
    // here. Without it a replayed wildcard signature would vouch for any name
    // of the zone, so the expansion is answered but not proven.
    if (proof.kind == ProofKind::wildcard_expansion) continue;
    try {
      noteSecure(verdict, record.name, covered, proof);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
  return verdict;
}

Result<std::vector<DnsRecord>> collectAnswerRrset(std::span<const DnsRecord> records, const DnsName& owner,
                                                  QClass rclass, QType rtype) {
  std::vector<DnsRecord> rrset;
  try {
    for (const DnsRecord& record : records) {
      if (record.section == Section::answer && record.rtype == rtype && record.rclass == rclass &&
          record.name.eql(owner)) {
        rrset.push_back(record);
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return rrset;
}

Result<OptionalKeys> authenticateZoneKeys(Recursor& recursor, const UpstreamEngine& upstream, const DnsName& zone,
                                          std::uint8_t depth, ResolutionBudget& budget, std::int64_t now_unix) {
  std::optional<DnsName> anchored;
  DNS_ASSIGN_OR_RETURN(const std::vector<DnsName> below_anchor,
                       namesBelowAnchor(recursor.trust_store, zone, anchored));
  if (!anchored) return OptionalKeys();
  // The walk goes on below the deepest zone of the way that the question
  // has proven already; below one proven insecure, everything is insecure.
  const std::span<const DnsName> way(below_anchor);
  for (std::size_t index = 0; index < way.size(); ++index) {
    const ZoneKeyMemo::Zone* known = budget.zoneKeys().find(way[index]);
    if (known == nullptr) continue;
    if (!known->keys) return OptionalKeys();
    DNS_ASSIGN_OR_RETURN(OptionalKeys keys, sharedKeys(*known->keys));
    return authenticateDelegatedZoneKeys(recursor, upstream, way.first(index), std::move(keys), depth, budget,
                                         now_unix);
  }
  OptionalKeys keys;
  if (const ZoneKeyMemo::Zone* known = budget.zoneKeys().find(*anchored); known != nullptr && known->keys) {
    DNS_ASSIGN_OR_RETURN(keys, sharedKeys(*known->keys));
  } else {
    const std::optional<DNSKEY> anchor = recursor.trust_store.trustedKey(*anchored);
    DNS_ASSIGN_OR_RETURN(keys,
                         authenticateTrustedZoneKeys(recursor, upstream, *anchored, depth, budget, *anchor, now_unix));
  }
  return authenticateDelegatedZoneKeys(recursor, upstream, way, std::move(keys), depth, budget, now_unix);
}

Result<OptionalKeys> authenticateZoneWithParentKeys(Recursor& recursor, const UpstreamEngine& upstream,
                                                    const DnsName& zone, std::uint8_t depth, ResolutionBudget& budget,
                                                    const AuthenticatedKeys& parent_keys, std::int64_t now_unix) {
  DNS_ASSIGN_OR_RETURN(const FetchedMessage ds_reply,
                       fetchMessage(recursor, upstream, zone, QType::ds, depth, budget));
  DNS_ASSIGN_OR_RETURN(const std::vector<DnsRecord> ds_rrset,
                       collectAnswerRrset(ds_reply.msg.records, zone, QClass::in, QType::ds));
  if (ds_rrset.empty()) return OptionalKeys();  // an insecure delegation (RFC 4035 section 5.2)
  DNS_ASSIGN_OR_RETURN(const bool ds_verified,
                       validateRrsetWithKeys(ds_reply.msg.records, ds_rrset, parent_keys.keys, now_unix, budget));
  if (!ds_verified) return std::unexpected(Error::DnssecBogus);
  if (!namesImplementedDs(ds_rrset)) return OptionalKeys();  // no usable chain (RFC 6840 section 5.2)

  DNS_ASSIGN_OR_RETURN(const FetchedMessage key_reply,
                       fetchMessage(recursor, upstream, zone, QType::dnskey, depth, budget));
  DNS_ASSIGN_OR_RETURN(const std::vector<DnsRecord> dnskey_rrset,
                       collectAnswerRrset(key_reply.msg.records, zone, QClass::in, QType::dnskey));
  if (dnskey_rrset.empty()) return std::unexpected(Error::DnssecBogus);
  return authenticateDnskeyRrsetAgainstDs(key_reply.msg.records, dnskey_rrset, ds_rrset, zone, now_unix, budget);
}

Result<bool> validateRrsetWithKeys(std::span<const DnsRecord> records, std::span<const DnsRecord> rrset,
                                   std::span<const DNSKEY> keys, std::int64_t now_unix, ResolutionBudget& budget) {
  DNS_ASSIGN_OR_RETURN(const RrsetProof proof, proveRrsetWithKeys(records, rrset, keys, now_unix, budget));
  return proof.kind != ProofKind::unverified;
}

Result<FetchedMessage> fetchMessage(Recursor& recursor, const UpstreamEngine& upstream, const DnsName& name,
                                    QType qtype, std::uint8_t depth, ResolutionBudget& budget) {
  auto result =
      recursor.resolveFromNetworkWithPolicy(upstream, name, qtype, depth, ResolutionPolicy::helper, &budget);
  if (!result) {
    return std::unexpected(result.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::ServFail);
  }
  FetchedMessage fetched;
  fetched.packet = std::move(result->packet);
  auto msg = DnsMessage::parse(fetched.packet);
  if (!msg) return std::unexpected(msg.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::ServFail);
  fetched.msg = std::move(*msg);
  return fetched;
}

Result<AuthenticatedKeys> copyOwnedDnskeys(std::span<const DnsRecord> records) {
  AuthenticatedKeys keys;
  try {
    for (const DnsRecord& record : records) {
      const DNSKEY* key = record.rdata.get<DNSKEY>();
      if (key == nullptr) continue;
      DNS_ASSIGN_OR_RETURN(DNSKEY owned, key->copyOwned());
      keys.keys.push_back(std::move(owned));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return keys;
}

}  // namespace dns
