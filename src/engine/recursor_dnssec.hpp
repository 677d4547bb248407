// The engine's side of DNSSEC: whether an authoritative response's answer
// section is proven secure by a chain of trust from a trust anchor (RFC 4035
// section 5).
//
// For every answer RRSIG whose owner lies at or below its signer, and whose
// signer lies at or below the zone of the servers that answered (RFC 4035
// section 5.3.1: the signer is the zone holding the RRset), the keys of
// the signer's zone are authenticated label by label from the root's anchor:
// at each delegation the parent's keys must verify the child's DS RRset, a DS
// must match a DNSKEY, and that key must verify the child's DNSKEY RRset. The
// DS and DNSKEY RRsets are fetched by fresh resolutions through the engine
// with ResolutionPolicy::helper (nothing validated, nothing cached), which
// draw from the budget of exchanges of the client question. A zone
// without a DS RRset, or whose DS RRset names no algorithm and digest type
// implemented here (RFC 6840 section 5.2), and everything below it, is
// insecure: its RRSIGs are passed over. An RRset verified only as a wildcard
// expansion is not proven (the denial of a closer name is not checked).
// A proven RRset may be kept no longer than its signature allows (RFC 4035
// section 5.3.3). Within one client question each zone's keys are
// authenticated once: the keys proven, and the delegations proven insecure,
// are kept in the question's ResolutionBudget (ZoneKeyMemo) and a walk goes
// on below the deepest zone of its way already proven; a bogus or unfinished
// walk leaves nothing there. Nothing is kept beyond the question.
//
// Depth: the walk counts nesting, not labels. Every DS and DNSKEY lookup of a
// validation runs at the depth of the resolution that received the response,
// however many labels the signer has, so any signer name validates, and so
// does an answer at the deepest nesting the engine allows. The lookups never
// validate what they fetch, so a walk never starts another; a lookup the
// engine's own depth limit refuses (a glueless name server of a key lookup
// past that limit) fails the validation with ServFail. Every lookup is bounded by the
// question's deadline, all of them together by the question's budget of
// exchanges (a spent budget fails the validation with ServFail), and the walk
// by the signer's labels.
//
// Signature work: only a DNSKEY with the Zone Key flag (RFC 4034 section
// 2.1.1) of an implemented algorithm verifies, an RSA key only within the
// sizes of the rsa module (a DS standing for a key outside them, of any
// length, counts as a DS of an algorithm not implemented); one RRSIG, or one
// DS, is tried against at most 4 keys of its key tag; the digests of at most
// 8 DS records of a zone are computed, those whose key an RRSIG over the
// DNSKEY RRset names, and the DNSKEY RRset is checked once against all their
// keys (a DS whose keys of its tag are all refused is passed over, then
// confirmed by its digest only to tell an insecure zone, at most 8 of them);
// an RRset is put in canonical order once, when a check first needs it; the
// keys of each zone are authenticated once per question, whatever number of
// RRSIGs, lookups and responses meet it; and every check draws on the
// question's ResolutionBudget: once it is spent, the validation fails with
// ServFail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "codec/name.hpp"
#include "codec/rdata/dnssec.hpp"
#include "codec/record.hpp"

namespace dns {

struct Recursor;
struct UpstreamEngine;
class ResolutionBudget;
class AnswerScope;

// The authenticated DNSKEYs of one zone, with owned key bytes.
struct AuthenticatedKeys {
  std::vector<DNSKEY> keys;
  void deinit() noexcept;
};

// The parsed reply of one DNSKEY or DS lookup; `msg` borrows `packet`.
struct FetchedMessage {
  std::vector<std::uint8_t> packet;
  DnsMessage msg;
};

// An answer RRset proven secure, by owner and type, and how long it may be
// handed on and kept (RFC 4035 section 5.3.3): no longer than the smallest of
// its own TTL, the verifying RRSIG record's TTL and its Original TTL
// (`ttl_cap`), and no later than that RRSIG's expiration.
struct SecureRrset {
  DnsName owner;
  QType type{};
  std::uint32_t ttl_cap = 0;
  std::uint32_t expiration = 0;  // the verifying RRSIG's, in seconds since the epoch

  // The TTL for an RRset handed on at `now_unix`: ttl_cap, or the seconds
  // left until the expiration when they are fewer.
  [[nodiscard]] std::uint32_t ttlAt(std::int64_t now_unix) const noexcept;
};

// What one response proved: its answer RRsets that verified for their own
// names (a wildcard expansion is not among them).
struct ResponseVerdict {
  std::vector<SecureRrset> secure_rrsets;

  // At least one answer RRset was proven secure.
  [[nodiscard]] bool secure() const noexcept { return !secure_rrsets.empty(); }
  // The RRset (owner ignoring ASCII case, type) was proven secure.
  [[nodiscard]] bool proves(const DnsName& owner, QType type) const noexcept;
  // Every RRset of `response` that answers (name, qtype) (its AnswerScope,
  // RRSIGs aside) was proven secure, there is at least one, and the RCODE is
  // NOERROR. Proof of other RRsets in the same response vouches for none of
  // them, and no signature covers the RCODE: a proven RRset replayed under
  // NXDOMAIN or SERVFAIL proves nothing about that reply.
  [[nodiscard]] bool provesAnswer(const DnsMessage& response, const DnsName& name, QType qtype) const;
  // The CNAME record `cname` of `response` was proven secure and the RCODE is
  // NOERROR.
  [[nodiscard]] bool provesCname(const DnsMessage& response, const DnsRecord& cname) const noexcept;
  // A copy of `response` in which every answer record of a proven RRset, and
  // every answer RRSIG covering one, has a TTL of at most that RRset's
  // ttlAt(now_unix), `now_unix` being when the copy is handed on (RFC 4035
  // section 5.3.3). Error: OutOfMemory.
  [[nodiscard]] Result<DnsMessage> withTtlCaps(const DnsMessage& response, std::int64_t now_unix) const;
};

// Whether at least one answer RRset of `response` is proven secure and none
// failed; an RRset verified only as a wildcard expansion counts as neither.
// Errors: DnssecBogus (an RRset, DS RRset or DNSKEY RRset that does not verify
// with authenticated keys), ServFail (a lookup below the root failed, or the
// walk went too deep), OutOfMemory.
[[nodiscard]] Result<bool> validateResponseWithTransport(Recursor& recursor, const UpstreamEngine& upstream,
                                                         const DnsMessage& response);

// The same, naming every answer RRset that was proven secure, for a response
// from the servers of `answer_zone` (RFC 4035 section 5.3.1): an RRSIG counts
// only when its signer lies at or below `answer_zone` and its owner at or
// below the signer; any other is passed over, as no zone that holds the
// RRset. Each RRset is judged by every signer that may hold it, so the
// verdict does not depend on the order of the RRsets or of their RRSIGs: one
// such signer whose chain is bogus, or whose keys verify none of its RRSIGs,
// makes it bogus, even when another signer proved it. `depth` is the
// nesting depth of the resolution that received the response; every DS and
// DNSKEY lookup draws from `budget`, that of the client question. With `judged`, only the RRSIGs it contains are walked:
// the RRsets the resolution goes on with, so that a response carrying a
// long chain the resolution asks for link by link is not judged whole at
// every link. validateResponseWithTransport takes the root as
// `answer_zone`, depth 0, a budget of its own and judges every RRset.
[[nodiscard]] Result<ResponseVerdict> validateResponseRrsets(Recursor& recursor, const UpstreamEngine& upstream,
                                                             const DnsMessage& response,
                                                             const DnsName& answer_zone, std::uint8_t depth,
                                                             ResolutionBudget& budget,
                                                             const AnswerScope* judged = nullptr);

// Copies of the answer-section records of `records` with this owner (ignoring
// ASCII case), class and type, in order. Error: OutOfMemory.
[[nodiscard]] Result<std::vector<DnsRecord>> collectAnswerRrset(std::span<const DnsRecord> records,
                                                                const DnsName& owner, QClass rclass, QType rtype);

// The authenticated keys of `zone`, or none when the zone is insecure: from
// the closest trust anchor at or above it, label by label down to it, each
// lookup at engine depth `depth` drawing from `budget`. Errors: ServFail,
// DnssecBogus, OutOfMemory.
[[nodiscard]] Result<std::optional<AuthenticatedKeys>> authenticateZoneKeys(Recursor& recursor,
                                                                          const UpstreamEngine& upstream,
                                                                          const DnsName& zone, std::uint8_t depth,
                                                                          ResolutionBudget& budget,
                                                                          std::int64_t now_unix);

// The keys of the delegated `zone` authenticated with its parent's keys, or
// none when the parent publishes no DS for it; its lookups draw from
// `budget`. Errors: ServFail, DnssecBogus, OutOfMemory.
[[nodiscard]] Result<std::optional<AuthenticatedKeys>> authenticateZoneWithParentKeys(
    Recursor& recursor, const UpstreamEngine& upstream, const DnsName& zone, std::uint8_t depth,
    ResolutionBudget& budget, const AuthenticatedKeys& parent_keys, std::int64_t now_unix);

// Whether some answer RRSIG of `records` covering `rrset` verifies with one of
// `keys` (matched by algorithm and key tag), each check taken from `budget`.
// Errors: ServFail (the budget of checks is spent), OutOfMemory.
[[nodiscard]] Result<bool> validateRrsetWithKeys(std::span<const DnsRecord> records,
                                                 std::span<const DnsRecord> rrset, std::span<const DNSKEY> keys,
                                                 std::int64_t now_unix, ResolutionBudget& budget);

// The reply to (name, qtype) by a helper resolution at engine depth `depth`
// drawing from `budget`, parsed. Its RCODE and flags are not looked at.
// Errors: ServFail (any failure but running out of memory, a spent budget
// among them), OutOfMemory.
[[nodiscard]] Result<FetchedMessage> fetchMessage(Recursor& recursor, const UpstreamEngine& upstream,
                                                  const DnsName& name, QType qtype, std::uint8_t depth,
                                                  ResolutionBudget& budget);

// Owned copies of every DNSKEY record of `records`, in order. Error: OutOfMemory.
[[nodiscard]] Result<AuthenticatedKeys> copyOwnedDnskeys(std::span<const DnsRecord> records);

}  // namespace dns
