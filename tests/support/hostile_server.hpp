// Hostile and broken name servers for resolution tests: what an attacker, or a
// server that is plainly broken, sends back instead of an honest reply.
//
// Each misbehaviour is built on an honest authority: the handler answers as
// that authority would and then spoils the reply in one way. Handlers serve
// the engine's upstream seam (CannedUpstream) and loopback ScriptedServers
// alike; the wire misbehaviours (other senders, delays, what comes over TCP)
// exist only on loopback.
//
//   upstream.serve("198.51.100.66", test::misbehaving(Misbehaviour::qr_clear, attacker));
//   net.serve("127.53.6.6", test::onTheWire(WireMisbehaviour::wrong_id_first, attacker));
#pragma once

#include <cstdint>
#include <string>

#include "support/mini_authority.hpp"
#include "support/scripted_server.hpp"

namespace dns::test {

enum class Misbehaviour {
  honest,                 // the authority's own reply
  silent,                 // never answers
  wrong_id,               // the reply with another message ID
  qr_clear,               // the reply with QR clear
  opcode_notify,          // the reply with opcode NOTIFY
  other_question_name,    // the reply, its question another name of the zone
  other_question_type,    // the reply, its question for AAAA
  other_question_class,   // the reply, its question of class CH
  no_question,            // the reply without its question (QDCOUNT 0)
  garbage,                // the query's ID followed by bytes that mean nothing
  undecodable_body,       // a proper header and question, then a record that is not there
  pointer_loop,           // a proper header and question, then an owner name pointing at itself
  opt_in_answer,          // an OPT record in the answer section, before the answer
  chaos_in_answer,        // a CH-class record of the name asked, with the answer
  foreign_record,         // with the answer, www.victim.test A 6.6.6.6 (86400 s)
  referral_to_itself,     // a referral to the zone the server was asked as
  referral_upwards,       // a referral to "test."
  referral_sideways,      // a referral to victim.test, its glue the server itself
  truncated_tcp_silent,   // TC set over UDP; over TCP nothing at all
  truncated_tcp_answers,  // TC set over UDP; over TCP the honest reply
};

// A handler that answers for `honest` (whose zone is `zone`) with `kind`.
// `self` is the address the handler is served on (for sideways glue).
Handler misbehaving(Misbehaviour kind, const MiniAuthority& honest, const std::string& zone,
                    const std::string& self);

enum class WireMisbehaviour {
  wrong_id_first,            // a reply with another ID, then the honest reply 30 ms later
  other_port_first,          // the honest reply from another port, then from the server
  other_address_only,        // the honest reply from another address, nothing else
  other_question_first,      // a reply to another question, then the honest reply
  tcp_other_message_first,   // TC over UDP; over TCP a reply to another question, then the honest one
  tcp_accepts_but_is_silent, // TC over UDP; over TCP the connection stays open and quiet
  tcp_closes_at_once,        // TC over UDP; over TCP the connection is closed unanswered
};

// A script for a loopback server that answers for `honest` with `kind`.
ScriptHandler onTheWire(WireMisbehaviour kind, const MiniAuthority& honest);

}  // namespace dns::test
